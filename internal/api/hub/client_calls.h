// What a Client shares with the interceptors of its channel: the cluster
// metadata and the calls in flight (so that Close can cancel them).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <unordered_set>

#include <grpcpp/client_context.h>
#include <grpcpp/support/client_interceptor.h>

#include "internal/api/hub/client.h"
#include "internal/base/mutex.h"

namespace drovantis::api {

struct Client::State {
  // The metadata a call carries; empty when no cluster is set.
  std::string ClusterMetadata() const;
  // Registers a starting call; false once the client is closed.
  bool Begin(grpc::ClientContext* ctx) EXCLUDES(calls_mu);
  void End(grpc::ClientContext* ctx) EXCLUDES(calls_mu);
  // Marks the client closed and cancels the calls in flight; false when it
  // was closed already.
  bool CloseAndCancel() EXCLUDES(calls_mu);
  bool IsClosed() const EXCLUDES(calls_mu);

  // Written by SetCluster on any thread, read by each call's interceptor.
  mutable base::SharedMutex cluster_mu;
  std::string cluster GUARDED_BY(cluster_mu);

  // The callers' threads and gRPC's (a call ending) meet here.
  mutable base::Mutex calls_mu;
  bool closed GUARDED_BY(calls_mu) = false;
  std::unordered_set<grpc::ClientContext*> calls GUARDED_BY(calls_mu);
};

std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> NewCallInterceptorFactory(
    std::shared_ptr<Client::State> state);

}  // namespace drovantis::api
