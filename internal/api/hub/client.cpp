/*
 * Opens the hub connection and ties the life of its calls to it. Dial takes the pin from a file
 * and DialPinned from its caller; both wrap it in a PinCheck and go through DialWithTLS, which
 * makes that check the one test of the server's certificate. The Client and the channel's
 * interceptors share one State, so closing the Client reaches the calls the interceptors have
 * registered there. CallContext joins a base::Context to a single gRPC call through a small shared
 * link, so that either side may end first.
 */
#include "internal/api/hub/client.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/channel_arguments.h>

#include "internal/api/hub/client_calls.h"
#include "internal/api/hub/client_pin.h"
#include "internal/api/hub/tls.h"
#include "internal/base/mutex.h"

namespace drovantis::api {
namespace {

namespace gx = grpc::experimental;

// Bridges gRPC's certificate verification to PinCheck. The check is shared by pointer because gRPC
// owns the verifier and may keep it for the life of the credentials.
class PinVerifier : public gx::ExternalCertificateVerifier {
 public:
  explicit PinVerifier(std::shared_ptr<PinCheck> check) : check_(std::move(check)) {}

  bool Verify(gx::TlsCustomVerificationCheckRequest* request, std::function<void(grpc::Status)>,
              grpc::Status* sync_status) override {
    // Only the leaf counts: the rest of a chain, dates and names play no part.
    grpc::string_ref leaf = request->peer_cert();
    auto st = check_->Check(std::string_view(leaf.data(), leaf.size()));
    *sync_status = st ? grpc::Status::OK : grpc::Status(grpc::StatusCode::UNAUTHENTICATED, st.error().Message());
    // True tells gRPC that the verdict is already in sync_status, so the callback is left unused.
    // It does not mean that the certificate was accepted.
    return true;
  }

  // Verify finishes before it returns, so there is never a pending check to cancel.
  void Cancel(gx::TlsCustomVerificationCheckRequest*) override {}

 private:
  std::shared_ptr<PinCheck> check_;
};

std::shared_ptr<grpc::ChannelCredentials> ClientTLS(const pki::Identity& id, const std::shared_ptr<PinCheck>& check) {
  auto provider = std::make_shared<gx::StaticDataCertificateProvider>(
      std::vector<gx::IdentityKeyCertPair>{{id.PrivateKeyPEM(), id.CertPEM()}});
  gx::TlsChannelCredentialsOptions opts;
  opts.set_certificate_provider(provider);
  // Without this the provider's key and certificate would not be presented to the hub as the
  // client identity.
  opts.watch_identity_key_cert_pairs();
  // gRPC's own chain and host name checks are turned off because the hub is proved by its pin.
  // That leaves the verifier set below as the sole check of the server, so it must stay in place.
  opts.set_verify_server_certs(false);
  opts.set_check_call_host(false);
  opts.set_certificate_verifier(gx::ExternalCertificateVerifier::Create<PinVerifier>(check));
  return gx::TlsCredentials(opts);
}

grpc::ChannelArguments ChannelArgs() {
  grpc::ChannelArguments args;
  // A ping goes out after 10 s of silence and must be answered within 3 s, so a dead link shows
  // after about 13 s. The two settings that follow keep pings going with no call open and lift the
  // limit on pings sent without data.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 3000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // The calls are small and a second apart: estimating the bandwidth with
  // a ping after each reply buys nothing and wakes both ends.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  // One connection per Client, never shared with another Client's channel
  // to the same address (which may expect another pin).
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return args;
}

base::Result<ClientPtr> DialWithTLS(std::string_view addr, const pki::Identity& id, std::shared_ptr<PinCheck> check) {
  if (auto st = EnsureTLS13(); !st) return base::Fail(base::Wrapf(st.error(), "dial {}: ", addr));
  if (addr.empty()) return base::Failf("dial {}: missing address", addr);
  if (!id.Cert) return base::Failf("dial {}: tls: нет сертификата узла", addr);
  auto creds = ClientTLS(id, check);
  if (!creds) return base::Failf("dial {}: tls: credentials refused", addr);

  // One State goes to both the interceptor factory and the Client; with separate ones, Close would
  // find no calls to cancel.
  auto state = std::make_shared<Client::State>();
  std::vector<std::unique_ptr<gx::ClientInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(NewCallInterceptorFactory(state));
  auto conn = gx::CreateCustomChannelWithInterceptors(std::string(addr), creds, ChannelArgs(), std::move(interceptors));
  if (!conn) return base::Failf("dial {}: channel not created", addr);
  return std::make_shared<Client>(std::move(conn), std::move(state));
}

}  // namespace

Client::Client(std::shared_ptr<grpc::Channel> conn, std::shared_ptr<State> state)
    : conn_(std::move(conn)),
      state_(std::move(state)),
      node_(::drovantis::v1::Node::NewStub(conn_)),
      admin_(::drovantis::v1::Admin::NewStub(conn_)) {}

// Calls still in flight are cancelled when the last reference goes; after an explicit Close this
// does nothing more.
Client::~Client() { state_->CloseAndCancel(); }

std::unique_ptr<RaftTransportClient> Client::NewRaftTransportClient() const {
  return ::drovantis::v1::RaftTransport::NewStub(conn_);
}

void Client::SetCluster(std::string name) {
  base::WriterLock lock(state_->cluster_mu);
  state_->cluster = std::move(name);
}

base::Status Client::Close() {
  // Only the first Close succeeds; a repeated one gets this error and cancels nothing again.
  if (!state_->CloseAndCancel()) return base::Failf("the client connection is closing");
  return base::Ok();
}

bool Client::Closed() const { return state_->IsClosed(); }

base::Result<ClientPtr> Dial(std::string_view addr, const std::string& pin_path, const pki::Identity& id) {
  auto pin = ReadPin(pin_path);
  if (!pin) return base::Fail(pin.error());
  return DialWithTLS(addr, id, std::make_shared<PinCheck>(*pin, pin_path));
}

base::Result<ClientPtr> DialPinned(std::string_view addr, std::string_view want, const pki::Identity& id) {
  return DialWithTLS(addr, id, std::make_shared<PinCheck>(std::string(want), std::string()));
}

bool Retryable(grpc::StatusCode code) {
  return code == grpc::StatusCode::CANCELLED || code == grpc::StatusCode::UNAVAILABLE;
}

std::string StatusCodeName(grpc::StatusCode code) {
  // Indexed by the numeric gRPC code, so the order must not change: code 14 gives "UNAVAILABLE"
  // and 16, the last entry, "UNAUTHENTICATED".
  static constexpr const char* kNames[] = {
      "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
      "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
      "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
      "DATA_LOSS", "UNAUTHENTICATED"};
  int n = static_cast<int>(code);
  if (n >= 0 && n < static_cast<int>(std::size(kNames))) return kNames[n];
  return std::to_string(n);
}

base::Error StatusError(const grpc::Status& st) {
  return base::Errorf("rpc error: code = {} desc = {}", StatusCodeName(st.error_code()), st.error_message())
      .WithRpcCode(static_cast<int>(st.error_code()));
}

// The link outlives neither side: the context's callback only cancels while
// the call context still exists.
struct CallContext::Link {
  base::Mutex mu;
  // Cleared by the call context's destructor, used by the context's
  // callback on whichever thread ends the context.
  grpc::ClientContext* call GUARDED_BY(mu) = nullptr;
};

CallContext::CallContext(const base::ContextPtr& ctx) { Bind(ctx, std::nullopt); }

CallContext::CallContext(const base::ContextPtr& ctx, base::Clock::duration limit) {
  Bind(ctx, base::Clock::now() + limit);
}

void CallContext::Bind(const base::ContextPtr& ctx, std::optional<base::Clock::time_point> limit) {
  ctx_ = ctx;
  std::optional<base::Clock::time_point> deadline = limit;
  if (ctx_) {
    // The earlier deadline wins: with 5 s left on the context and a limit of 2 s, the call gets 2
    // s.
    if (auto d = ctx_->Deadline(); d && (!deadline || *d < *deadline)) deadline = d;
  }
  if (deadline) {
    // The deadline is kept on base::Clock while gRPC is given system time, so the time left is
    // what gets carried over. A deadline already passed gives a negative rest and a call that
    // expires at once.
    auto left = *deadline - base::Clock::now();
    grpc_.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  if (!ctx_) return;
  link_ = std::make_shared<Link>();
  {
    base::MutexLock lock(link_->mu);
    // Set before the callback is registered, so that a callback firing straight away finds the
    // call to cancel.
    link_->call = &grpc_;
  }
  const bool timed = deadline.has_value();
  // A raw pointer, because a shared one stored in the context's own callback would make the
  // context keep itself alive.
  base::Context* raw = ctx_.get();
  on_done_id_ = ctx_->OnDone([link = link_, raw, timed] {
    // A passed deadline is the call's own deadline too: let gRPC end the
    // call with DEADLINE_EXCEEDED rather than racing it with a cancel.
    auto err = raw->Err();
    if (timed && err && err->Is(base::ErrorKind::kDeadline)) return;
    base::MutexLock lock(link->mu);
    if (link->call != nullptr) link->call->TryCancel();
  });
}

CallContext::~CallContext() {
  if (!link_) return;
  {
    base::MutexLock lock(link_->mu);
    // Taking the lock waits out a callback that is inside TryCancel, and clearing the pointer
    // turns any later one into a no-op. Both must happen before grpc_ is destroyed.
    link_->call = nullptr;
  }
  ctx_->RemoveOnDone(on_done_id_);
}

}  // namespace drovantis::api
