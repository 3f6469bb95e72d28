/*
 * Runs a gRPC server inside the test process, records each call it serves, and answers from
 * scripts, else from the cluster, else with an empty message. The service classes hand their calls
 * to Impl::Serve, which records the call, waits out any delay and then looks for a script. Server
 * threads and the test share the log, scripts and delays under mu, and cv wakes waiters when a
 * call is logged or the hub stops. Listen and Shutdown leave the log and scripts alone, so these
 * outlast Restart and SwapKey, which also come back on the same port.
 */
#include "tests/support/fakehub/fakehub.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include <optional>

#include "drovantis/v1/drovantis.grpc.pb.h"
#include "internal/api/hub/tls.h"

namespace drovantis::testsupport {
namespace v1 = ::drovantis::v1;
namespace gx = grpc::experimental;

// The services keep a raw pointer to this object, so it must stay at one address for as long as
// they exist.
struct FakeHub::Impl {
  Options opts;
  std::shared_ptr<const pki::Identity> key;
  std::string pin;
  int port = 0;
  // Both services are declared before server, so that they are destroyed after it: gRPC uses them
  // until the server is gone.
  std::unique_ptr<grpc::Service> node;
  std::unique_ptr<grpc::Service> admin;
  std::unique_ptr<grpc::Server> server;

  // mu guards the members that follow it. Those above belong to starting and stopping and are used
  // without it.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  std::vector<HubRequest> log;
  // Script looks in once, then handlers, then standing. The keys are method names without the
  // service.
  std::map<std::string, std::deque<Reply>, std::less<>> once;
  std::map<std::string, Handler, std::less<>> handlers;
  std::map<std::string, Reply, std::less<>> standing;
  std::map<std::string, std::chrono::milliseconds, std::less<>> delays;

  base::Status Listen(int want_port);
  void Shutdown();

  template <class Req, class Resp>
  grpc::Status Serve(grpc::ServerContext* ctx, const char* service, const char* method,
                     const Req* req, Resp* resp);
  HubRequest Record(grpc::ServerContext* ctx, const char* service, const char* method,
                    const google::protobuf::Message& req);
  // The scripted answer; none when nothing is scripted for the method.
  std::optional<Reply> Script(const HubRequest& r);
  std::chrono::milliseconds DelayOf(const std::string& method);
  // False when the hub stopped or the call ended during the delay.
  bool Pause(grpc::ServerContext* ctx, std::chrono::milliseconds d);
};

namespace {

// gRPC offers the client's certificate as a property of the connection; the result is empty when
// the client presented none.
std::string PeerCertificate(const grpc::ServerContext* ctx) {
  auto auth = ctx->auth_context();
  if (!auth) return {};
  auto values = auth->FindPropertyValues("x509_pem_cert");
  if (values.empty()) return {};
  return std::string(values.front().data(), values.front().size());
}

// Defines an override that passes the call on with its service and method names as text, so the
// name in the list is also the key for scripts and delays. The class needs a hub_ member.
#define FAKEHUB_RPC(Service, Method, Req, Resp)                                        \
  grpc::Status Method(grpc::ServerContext* ctx, const v1::Req* req, v1::Resp* resp)    \
      override {                                                                       \
    return hub_->Serve(ctx, #Service, #Method, req, resp);                             \
  }

// An RPC missing from this list keeps the generated base's answer, UNIMPLEMENTED, and is neither
// recorded nor scriptable; a line here adds it.
class NodeService final : public v1::Node::Service {
 public:
  explicit NodeService(FakeHub::Impl* hub) : hub_(hub) {}
  FAKEHUB_RPC(Node, Enroll, EnrollRequest, EnrollResponse)
  FAKEHUB_RPC(Node, FetchConfig, FetchRequest, FetchResponse)
  FAKEHUB_RPC(Node, Ping, PingRequest, PingResponse)
  FAKEHUB_RPC(Node, ReportStatus, ReportStatusRequest, ReportStatusResponse)
  FAKEHUB_RPC(Node, PullStatus, PullStatusRequest, PullStatusResponse)
  FAKEHUB_RPC(Node, RotateIdentity, RotateIdentityRequest, RotateIdentityResponse)
  FAKEHUB_RPC(Node, ForwardAdmin, AdminForwardRequest, AdminForwardResponse)
  FAKEHUB_RPC(Node, SetSelfSettings, SetSelfSettingsRequest, SetSettingsResponse)

 private:
  FakeHub::Impl* hub_;
};

class AdminService final : public v1::Admin::Service {
 public:
  explicit AdminService(FakeHub::Impl* hub) : hub_(hub) {}
  FAKEHUB_RPC(Admin, ListNodes, ListNodesRequest, ListNodesResponse)
  FAKEHUB_RPC(Admin, RemoveNode, RemoveNodeRequest, RemoveNodeResponse)
  FAKEHUB_RPC(Admin, AuthValidate, AuthValidateRequest, AuthValidateResponse)

 private:
  FakeHub::Impl* hub_;
};

#undef FAKEHUB_RPC

// extra_chain follows the hub's own certificate in the PEM, so clients receive it as the rest of
// the chain. The provider is static: another key needs another server, which is why SwapKey
// restarts.
std::shared_ptr<grpc::ServerCredentials> ServerTLS(const pki::Identity& key,
                                                   const std::string& extra_chain) {
  auto provider = std::make_shared<gx::StaticDataCertificateProvider>(
      std::vector<gx::IdentityKeyCertPair>{{key.PrivateKeyPEM(), key.CertPEM() + extra_chain}});
  gx::TlsServerCredentialsOptions opts(provider);
  // Makes the server take its key and certificate from the provider.
  opts.watch_identity_key_cert_pairs();
  // The hub checks the node's identity against its own records, not
  // against a certificate authority.
  opts.set_cert_request_type(GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_BUT_DONT_VERIFY);
  return gx::TlsServerCredentials(opts);
}

// An IPv6 host needs brackets to set its colons apart from the port's: "::1" and 53 give
// "[::1]:53".
std::string HostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace

base::Status FakeHub::Impl::Listen(int want_port) {
  if (auto st = api::EnsureTLS13(); !st) return st;
  node = std::make_unique<NodeService>(this);
  admin = std::make_unique<AdminService>(this);
  grpc::ServerBuilder b;
  int selected = 0;
  // With want_port 0 the system picks a port. gRPC writes the bound port to selected when the
  // server starts and leaves 0 when the bind fails, hence the test below.
  b.AddListeningPort(HostPort(opts.host, want_port), ServerTLS(*key, opts.extra_chain_pem), &selected);
  b.RegisterService(node.get());
  b.RegisterService(admin.get());
  // Accept the agent's idle keepalive pings (every 10 s) without strikes.
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  b.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 1000);
  b.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 1);
  server = b.BuildAndStart();
  if (!server || selected == 0) {
    server.reset();
    return base::Failf("fakehub: cannot listen on {}", HostPort(opts.host, want_port));
  }
  // Kept after a shutdown, so that a later Listen can ask for the same port even if the first one
  // was chosen by the system.
  port = selected;
  std::lock_guard lock(mu);
  // An earlier Shutdown left this true, which would end each delayed call at once.
  stopping = false;
  return base::Ok();
}

// May be called again, or before any server runs: it then finds no server to stop.
void FakeHub::Impl::Shutdown() {
  {
    std::lock_guard lock(mu);
    // Must come before server->Shutdown, which waits for running calls: a call held in Pause sees
    // the flag and returns, instead of using up its delay.
    stopping = true;
  }
  cv.notify_all();
  if (server) {
    // Calls still running after two seconds are cancelled. Wait returns when the handlers are
    // done, and only then may the services go.
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server->Wait();
    server.reset();
  }
  node.reset();
  admin.reset();
}

HubRequest FakeHub::Impl::Record(grpc::ServerContext* ctx, const char* service,
                                 const char* method, const google::protobuf::Message& req) {
  HubRequest r;
  r.service = service;
  r.method = method;
  // gRPC owns req only for the length of the call, while the log is read later, so the log needs a
  // copy.
  std::shared_ptr<google::protobuf::Message> copy(req.New());
  copy->CopyFrom(req);
  r.message = std::move(copy);
  for (const auto& [k, v] : ctx->client_metadata()) {
    r.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  r.peer_cert_pem = PeerCertificate(ctx);
  r.peer = ctx->peer();
  {
    std::lock_guard lock(mu);
    log.push_back(r);
  }
  // The call is logged and announced before any delay or answer, so WaitFor can return while the
  // client is still waiting.
  cv.notify_all();
  return r;
}

std::chrono::milliseconds FakeHub::Impl::DelayOf(const std::string& method) {
  std::lock_guard lock(mu);
  auto it = delays.find(method);
  return it == delays.end() ? std::chrono::milliseconds(0) : it->second;
}

std::optional<Reply> FakeHub::Impl::Script(const HubRequest& r) {
  Handler h;
  {
    std::lock_guard lock(mu);
    // A method's queue stays in the map after its last reply was taken, so finding it is not
    // enough.
    if (auto it = once.find(r.method); it != once.end() && !it->second.empty()) {
      Reply rep = std::move(it->second.front());
      it->second.pop_front();
      return rep;
    }
    if (auto it = handlers.find(r.method); it != handlers.end()) {
      // Copied, so that Handle or ClearScripts may replace the stored handler while this one runs.
      h = it->second;
    } else if (auto st = standing.find(r.method); st != standing.end()) {
      return st->second;
    }
  }
  if (h) return h(r);  // outside the lock: handlers may call back into the hub
  return std::nullopt;
}

// Waits in slices because a client's cancellation does not notify cv: 50 ms becomes at most 20, 20
// and 10 when nothing wakes it. A wakeup for a logged call only repeats the checks, since the end
// time is fixed at the start.
bool FakeHub::Impl::Pause(grpc::ServerContext* ctx, std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  std::unique_lock lock(mu);
  while (!stopping && !ctx->IsCancelled()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - now,
                                                                    std::chrono::milliseconds(20)));
  }
  return false;
}

// The delay from SetDelay runs before a script is chosen and the reply's own delay after, so the
// two add up. A call that ends during the first leaves a queued AnswerOnce reply for the next
// call; one that ends during the second has used it up.
template <class Req, class Resp>
grpc::Status FakeHub::Impl::Serve(grpc::ServerContext* ctx, const char* service,
                                  const char* method, const Req* req, Resp* resp) {
  HubRequest r = Record(ctx, service, method, *req);
  if (auto d = DelayOf(r.method); d.count() > 0 && !Pause(ctx, d)) {
    return grpc::Status(grpc::StatusCode::CANCELLED, "fakehub: call ended during the delay");
  }
  std::optional<Reply> scripted = Script(r);
  if (!scripted) {
    if (opts.cluster) return opts.cluster->Serve(r, opts.name, resp);
    return grpc::Status::OK;
  }
  Reply rep = std::move(*scripted);
  if (rep.delay.count() > 0 && !Pause(ctx, rep.delay)) {
    return grpc::Status(grpc::StatusCode::CANCELLED, "fakehub: call ended during the delay");
  }
  // A status other than OK wins over a response in the same reply.
  if (!rep.status.ok()) return rep.status;
  if (rep.response) {
    // CopyFrom needs both messages to be of one type, so a reply scripted for the wrong method
    // becomes an error that names both.
    if (rep.response->GetDescriptor() != resp->GetDescriptor()) {
      return grpc::Status(grpc::StatusCode::INTERNAL,
                          std::string("fakehub: scripted ") + rep.response->GetTypeName() +
                              " for " + method);
    }
    resp->CopyFrom(*rep.response);
  }
  return grpc::Status::OK;
}

FakeHub::FakeHub(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeHub::~FakeHub() { Stop(); }

base::Result<std::unique_ptr<FakeHub>> FakeHub::Start(Options opts) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(opts);
  impl->key = impl->opts.key;
  if (!impl->key) {
    auto id = pki::Generate("hub");
    if (!id) return base::Fail(id.error());
    impl->key = std::make_shared<const pki::Identity>(std::move(*id));
  }
  auto pin = api::PinFromDER(impl->key->DER);
  if (!pin) return base::Fail(pin.error());
  impl->pin = *pin;
  // The key and pin must be in place by now, as clients can connect as soon as this returns.
  if (auto st = impl->Listen(impl->opts.port); !st) return base::Fail(st.error());
  std::unique_ptr<FakeHub> hub(new FakeHub(std::move(impl)));
  // Done after Listen, because the address holds the port chosen there. A hub that failed to start
  // never enters the cluster's list.
  if (hub->impl_->opts.cluster) {
    v1::HubEndpoint e;
    e.set_name(hub->impl_->opts.name);
    e.set_role(hub->impl_->opts.role);
    e.set_control_ep(hub->Addr());
    e.set_pin(hub->Pin());
    hub->impl_->opts.cluster->AddHub(e);
  }
  return hub;
}

std::string FakeHub::Addr() const { return HostPort(impl_->opts.host, impl_->port); }
int FakeHub::Port() const { return impl_->port; }
std::string FakeHub::Pin() const { return impl_->pin; }
const pki::Identity& FakeHub::Key() const { return *impl_->key; }

// A null key means a fresh one. Key and pin are prepared before the shutdown, so a failure up to
// that point leaves the old server running.
base::Status FakeHub::SwapKey(std::shared_ptr<const pki::Identity> key) {
  if (!key) {
    auto id = pki::Generate("hub");
    if (!id) return base::Fail(id.error());
    key = std::make_shared<const pki::Identity>(std::move(*id));
  }
  auto pin = api::PinFromDER(key->DER);
  if (!pin) return base::Fail(pin.error());
  impl_->Shutdown();
  impl_->key = std::move(key);
  impl_->pin = *pin;
  // The cluster learns the new pin before the server is back, so whoever fetches from this hub
  // afterwards gets the pin it now uses.
  if (impl_->opts.cluster) impl_->opts.cluster->UpdateHub(impl_->opts.name, Addr(), impl_->pin);
  return impl_->Listen(impl_->port);
}

void FakeHub::Stop() { impl_->Shutdown(); }

// Also brings back a hub that was stopped, with its former key and port.
base::Status FakeHub::Restart() {
  impl_->Shutdown();
  return impl_->Listen(impl_->port);
}

const std::string& FakeHub::Name() const { return impl_->opts.name; }
std::shared_ptr<FakeCluster> FakeHub::Cluster() const { return impl_->opts.cluster; }

// Zero or a negative delay removes the entry.
void FakeHub::SetDelay(std::string_view method, std::chrono::milliseconds d) {
  std::lock_guard lock(impl_->mu);
  if (d.count() <= 0) {
    impl_->delays.erase(std::string(method));
  } else {
    impl_->delays.insert_or_assign(std::string(method), d);
  }
}

// Serves each call to the method until replaced or cleared, but only while no queued reply or
// handler comes first.
void FakeHub::Answer(std::string_view method, Reply r) {
  std::lock_guard lock(impl_->mu);
  impl_->standing.insert_or_assign(std::string(method), std::move(r));
}

// Replies are used in the order they were added, one per call; after the last, the method falls
// back to its handler, standing reply or cluster.
void FakeHub::AnswerOnce(std::string_view method, Reply r) {
  std::lock_guard lock(impl_->mu);
  impl_->once[std::string(method)].push_back(std::move(r));
}

void FakeHub::Handle(std::string_view method, Handler h) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers.insert_or_assign(std::string(method), std::move(h));
}

// Delays and the log stay; SetDelay with zero and ClearLog remove those.
void FakeHub::ClearScripts() {
  std::lock_guard lock(impl_->mu);
  impl_->once.clear();
  impl_->handlers.clear();
  impl_->standing.clear();
}

// An empty method selects the calls to all methods, here and in Count and WaitFor.
std::vector<HubRequest> FakeHub::Requests(std::string_view method) const {
  std::lock_guard lock(impl_->mu);
  std::vector<HubRequest> out;
  for (const auto& r : impl_->log) {
    if (method.empty() || r.method == method) out.push_back(r);
  }
  return out;
}

size_t FakeHub::Count(std::string_view method) const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (const auto& r : impl_->log) n += (method.empty() || r.method == method) ? 1 : 0;
  return n;
}

// Counts what the log holds, including calls made before the wait: with one call logged and n of
// 2, the next one ends it. Call ClearLog first to wait for new calls only. False means the time
// ran out.
bool FakeHub::WaitFor(std::string_view method, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    size_t have = 0;
    for (const auto& r : impl_->log) have += (method.empty() || r.method == method) ? 1 : 0;
    return have >= n;
  });
}

void FakeHub::ClearLog() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

}  // namespace drovantis::testsupport
