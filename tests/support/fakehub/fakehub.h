// A hub control server for tests: TLS 1.3 gRPC with a key that tests can
// swap, the client certificate requested but not verified, every Node RPC
// and the Admin RPCs the agent calls (ListNodes, RemoveNode, AuthValidate;
// the rest UNIMPLEMENTED).  Each RPC answers from a script or, for a hub
// started with a FakeCluster, from that cluster's state; every request is
// logged with its metadata and the client's certificate.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include "internal/base/error.h"
#include "internal/pki/pki.h"
#include "tests/support/fakehub/cluster.h"

namespace drovantis::testsupport {

// One request as the hub received it.  `method` is the RPC name alone
// ("FetchConfig"), `service` "Node" or "Admin".
struct HubRequest {
  std::string service;
  std::string method;
  std::shared_ptr<const google::protobuf::Message> message;
  std::multimap<std::string, std::string> metadata;
  std::string peer_cert_pem;  // the client's leaf certificate; empty without one
  std::string peer;           // transport address, e.g. "ipv4:127.0.0.1:40000"

  template <class T>
  const T& As() const { return dynamic_cast<const T&>(*message); }
};

// One scripted answer.  Without a response the RPC answers its empty
// response message; a status other than OK is returned instead of it.
struct Reply {
  grpc::Status status;
  std::shared_ptr<const google::protobuf::Message> response;
  std::chrono::milliseconds delay{0};

  template <class T>
  static Reply With(const T& msg) { return Reply{grpc::Status::OK, std::make_shared<T>(msg), {}}; }
  static Reply Error(grpc::StatusCode code, std::string message = "scripted failure") {
    return Reply{grpc::Status(code, std::move(message)), nullptr, {}};
  }
};

using Handler = std::function<Reply(const HubRequest&)>;

class FakeHub {
 public:
  struct Options {
    std::string host = "127.0.0.1";  // or "::1"
    int port = 0;                    // 0: an ephemeral port
    std::shared_ptr<const pki::Identity> key;  // null: a fresh one
    std::string extra_chain_pem;  // certificates sent after the leaf
    // Several hubs may share one cluster; each adds itself to its hub
    // list under name, with its own address and pin.
    std::shared_ptr<FakeCluster> cluster;
    std::string name = "hub";
    std::string role = "hub";
  };

  static base::Result<std::unique_ptr<FakeHub>> Start(Options opts);
  static base::Result<std::unique_ptr<FakeHub>> Start() { return Start(Options{}); }
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  std::string Addr() const;  // "127.0.0.1:port" or "[::1]:port"
  int Port() const;
  std::string Pin() const;   // pin of the key in use
  const pki::Identity& Key() const;

  // Restarts the server on the same port with another key (fresh when
  // null); connections in place are dropped and the log is kept.
  base::Status SwapKey(std::shared_ptr<const pki::Identity> key = nullptr);
  // Stops serving; in-flight calls are cancelled and delays cut short.
  void Stop();
  // Serves again on the same port with the same key after Stop.
  base::Status Restart();
  const std::string& Name() const;
  std::shared_ptr<FakeCluster> Cluster() const;

  // Every request of method waits d before it is answered (scripted or
  // not); zero removes the delay.
  void SetDelay(std::string_view method, std::chrono::milliseconds d);

  // Scripts, by RPC name: queued one-shot answers first, then the handler,
  // then the standing answer, then the cluster's answer, then the empty
  // response.  A standing error answer is a per-RPC fault.
  void Answer(std::string_view method, Reply r);
  void AnswerOnce(std::string_view method, Reply r);
  void Handle(std::string_view method, Handler h);
  void ClearScripts();

  std::vector<HubRequest> Requests(std::string_view method = {}) const;
  size_t Count(std::string_view method = {}) const;
  // True once at least n requests of method (any, when empty) arrived.
  bool WaitFor(std::string_view method, size_t n,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void ClearLog();

  struct Impl;

 private:
  explicit FakeHub(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace drovantis::testsupport
