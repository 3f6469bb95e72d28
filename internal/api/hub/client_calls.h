// What a Client shares with the interceptors of its channel: the cluster
// metadata and the calls in flight (so that Close can cancel them).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>

#include <grpcpp/client_context.h>
#include <grpcpp/support/client_interceptor.h>

#include "internal/api/hub/client.h"

namespace drovantis::api {

struct Client::State {
  // The metadata a call carries; empty when no cluster is set.
  std::string ClusterMetadata() const;
  // Registers a starting call; false once the client is closed.
  bool Begin(grpc::ClientContext* ctx);
  void End(grpc::ClientContext* ctx);
  // Marks the client closed and cancels the calls in flight; false when it
  // was closed already.
  bool CloseAndCancel();
  bool IsClosed() const;

  mutable std::shared_mutex cluster_mu;
  std::string cluster;

  mutable std::mutex calls_mu;
  bool closed = false;
  std::unordered_set<grpc::ClientContext*> calls;
};

std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> NewCallInterceptorFactory(
    std::shared_ptr<Client::State> state);

}  // namespace drovantis::api
