// The node's one connection to a hub control endpoint: gRPC over TLS 1.3,
// the node's identity certificate as client certificate, and the hub proved
// by the SHA-256 pin of its certificate's SubjectPublicKeyInfo alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "drovantis/v1/drovantis.grpc.pb.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pki/pki.h"

namespace drovantis::api {

using NodeClient = ::drovantis::v1::Node::StubInterface;
using AdminClient = ::drovantis::v1::Admin::StubInterface;
using RaftTransportClient = ::drovantis::v1::RaftTransport::StubInterface;

// Metadata key that carries the cluster name when SetCluster gave one.
inline constexpr std::string_view kClusterMetadataKey = "drovantis-cluster";

// The error value "spki mismatch" that every pin mismatch wraps.
const base::Error& ErrSPKIMismatch();
// True when a call failed because the hub's key did not match the pin.
bool IsSPKIMismatch(const grpc::Status& st);
bool IsSPKIMismatch(const base::Error& err);

class Client {
 public:
  struct State;  // shared with the interceptors of the channel
  Client(std::shared_ptr<grpc::Channel> conn, std::shared_ptr<State> state);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Stubs of the two services; safe to use from several threads at once.
  NodeClient& Node() { return *node_; }
  AdminClient& Admin() { return *admin_; }
  std::shared_ptr<grpc::Channel> Conn() const { return conn_; }
  std::unique_ptr<RaftTransportClient> NewRaftTransportClient() const;

  // Later calls carry the name as cluster metadata; empty stops it.
  void SetCluster(std::string name);

  // Cancels the calls in flight and makes every later call fail with
  // CANCELLED.  The connection itself goes when the last reference to the
  // Client is dropped (gRPC channels cannot be closed explicitly).
  base::Status Close();
  bool Closed() const;

 private:
  std::shared_ptr<grpc::Channel> conn_;
  std::shared_ptr<State> state_;
  std::unique_ptr<NodeClient> node_;
  std::unique_ptr<AdminClient> admin_;
};

using ClientPtr = std::shared_ptr<Client>;

// Dial trusts the hub whose pin is in the file at pin_path; a missing or
// empty file trusts the first hub that completes a handshake and records its
// pin there (64 lower-case hex characters, no line end, mode 0600).  Nothing
// goes over the network until the first call.
base::Result<ClientPtr> Dial(std::string_view addr, const std::string& pin_path,
                             const pki::Identity& id);
// DialPinned trusts only the hub whose pin is want; nothing is written.
base::Result<ClientPtr> DialPinned(std::string_view addr, std::string_view want,
                                   const pki::Identity& id);

// The status codes worth another try: CANCELLED and UNAVAILABLE.
bool Retryable(grpc::StatusCode code);
inline bool Retryable(const grpc::Status& st) { return Retryable(st.error_code()); }
// "rpc error: code = UNAVAILABLE desc = ...", carrying the code as RpcCode().
base::Error StatusError(const grpc::Status& st);
// "UNAVAILABLE", "CANCELLED", ...; the number for codes outside the set.
std::string StatusCodeName(grpc::StatusCode code);

// A gRPC call context bound to a base::Context: the call gets the
// context's deadline and is cancelled when the context ends.
class CallContext {
 public:
  explicit CallContext(const base::ContextPtr& ctx);
  CallContext(const base::ContextPtr& ctx, base::Clock::duration limit);
  ~CallContext();
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  grpc::ClientContext* get() { return &grpc_; }
  operator grpc::ClientContext*() { return &grpc_; }

 private:
  struct Link;
  void Bind(const base::ContextPtr& ctx, std::optional<base::Clock::time_point> limit);
  grpc::ClientContext grpc_;
  base::ContextPtr ctx_;
  std::shared_ptr<Link> link_;
  uint64_t on_done_id_ = 0;
};

}  // namespace drovantis::api
