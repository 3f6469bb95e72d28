/*
 * Drives the hub client over real loopback connections and checks which server keys it accepts,
 * what it leaves on disk and how its calls end. The fixture gives each test a client identity and
 * an empty directory for the pin file; a test then starts a FakeHub, connects with Dial (pin read
 * from a file, recorded on first use) or DialPinned (pin passed in) and issues RPCs. A wrong pin
 * does not fail the dial, so verdicts are read from the status of the first Ping, and the hub's
 * log shows which calls arrived. Two tests put another peer in the hub's place: an openssl
 * s_server process and a relay that can stall.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "internal/api/hub/client.h"
#include "internal/api/hub/tls.h"
#include "internal/base/files.h"
#include "internal/metricsx/requests.h"
#include "internal/pki/pki.h"
#include "tests/support/fakehub/fakehub.h"
#include "tests/support/fakehub/stall_relay.h"

// POSIX leaves it to the program to declare environ. It is handed to posix_spawnp below so that
// the openssl child inherits this process's environment.
extern char** environ;

namespace drovantis::api {
namespace {

namespace v1 = ::drovantis::v1;
using testsupport::FakeHub;
using testsupport::Reply;
using namespace std::chrono_literals;

// Matched as a substring of the status message, so any text gRPC puts around it does not matter.
constexpr const char* kMismatch = "spki mismatch: tls: SPKI сервера не совпадает с пином (возможен MITM)";
// The verdict when there is no pin to compare with. The tests expect IsSPKIMismatch to be false
// for it, since no key was found to differ.
constexpr const char* kNoPin = "tls: нет ожидаемого пина сервера";

// Makes one Ping and returns its raw status for the caller to judge. The deadline is a point in
// time fixed before the call, so the limit covers connecting and the handshake as well as the RPC
// itself.
grpc::Status Ping(Client& c, std::chrono::milliseconds limit = 5s) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + limit);
  v1::PingRequest req;
  v1::PingResponse resp;
  return c.Node().Ping(&ctx, req, &resp);
}

// After a hub restart the first call may still meet the old, dying
// connection; the one after it shows what the new handshake decided.
grpc::Status PingUntil(Client& c, const std::function<bool(const grpc::Status&)>& done) {
  grpc::Status st;
  // Gives up after 50 attempts and returns the last status whether or not done accepted it, so
  // callers still have to check the result.
  for (int i = 0; i < 50; ++i) {
    st = Ping(c, 2s);
    if (done(st)) break;
    std::this_thread::sleep_for(50ms);
  }
  return st;
}

// Gives "<missing>" for any read failure, which keeps an absent file distinct from an empty one in
// comparisons.
std::string FileText(const std::filesystem::path& p) {
  auto r = base::ReadFile(p.string());
  return r ? *r : "<missing>";
}

// Shared setup for the hub client tests. The directory is new for each test, so the first Dial to
// PinPath() finds no recorded pin.
class HubClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto id = pki::Generate("node");
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    id_ = std::move(*id);
    // The process id and the test name keep tests that run at the same time in separate processes
    // from sharing a pin file.
    dir_ = std::filesystem::temp_directory_path() / ("hubclient-" + std::to_string(getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused: a directory left by an aborted run could hold an old pin and turn a
    // first use into a mismatch.
    std::filesystem::remove_all(dir_);
    // The name of a parameterised test contains a slash, as in "Name/IPv4", so more than one
    // directory level may have to be made.
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns null after recording a failure, because a fatal assertion cannot be used in a function
  // that returns a value. Tests therefore assert on the pointer before using it.
  std::unique_ptr<FakeHub> StartHub(FakeHub::Options o = {}) {
    auto hub = FakeHub::Start(o);
    EXPECT_TRUE(hub.has_value()) << hub.error().Message();
    return hub ? std::move(*hub) : nullptr;
  }

  std::string PinPath() const { return (dir_ / "server.pin").string(); }

  // The identity the client presents in the handshake; one test compares its key with the
  // certificate the hub received.
  pki::Identity id_;
  std::filesystem::path dir_;
};

// Runs the same scenario over IPv4 and IPv6 loopback, with the host as the parameter.
class HubClientLoopback : public HubClientTest, public ::testing::WithParamInterface<const char*> {};

// Walks one pin file through its life: recorded on first use, held against a new key by the
// running client and by a fresh one, then matched again when the old key returns. The steps build
// on each other, so their order matters.
TEST_P(HubClientLoopback, FirstUseRecordsPinAndASwappedKeyIsRefused) {
  FakeHub::Options o;
  o.host = GetParam();
  auto hub = StartHub(o);
  ASSERT_TRUE(hub);
  // A copy of the key has to be kept here, as SwapKey replaces the hub's own and the last step
  // needs the first one back.
  auto first_key = std::make_shared<const pki::Identity>(hub->Key());
  const std::string first_pin = hub->Pin();

  auto c = Dial(hub->Addr(), PinPath(), id_);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  auto st = Ping(**c);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(FileText(PinPath()), first_pin);
  EXPECT_EQ(first_pin.size(), 64u);
  struct stat sb {};
  ASSERT_EQ(stat(PinPath().c_str(), &sb), 0);
  // The mode also carries the file type bits, so it is masked down to the permissions before the
  // comparison with owner read and write.
  EXPECT_EQ(sb.st_mode & 0777, 0600);

  // The same client reconnecting to another key: the recorded pin holds.
  ASSERT_TRUE(hub->SwapKey().has_value());
  // Only a mismatch ends the loop; other failures from the connection being torn down are passed
  // over.
  st = PingUntil(**c, [](const grpc::Status& s) { return IsSPKIMismatch(s); });
  // A handshake refused by the pin check reaches the caller as a failure to connect, hence
  // UNAVAILABLE, and the reason is found in the message alone.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_NE(st.error_message().find(kMismatch), std::string::npos) << st.error_message();
  // A refusal must leave the file as it was. If the new key were written here, the next Dial would
  // accept it.
  EXPECT_EQ(FileText(PinPath()), first_pin);

  // A fresh Dial reads the recorded pin and refuses the new key too.
  auto again = Dial(hub->Addr(), PinPath(), id_);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(IsSPKIMismatch(Ping(**again)));
  EXPECT_EQ(FileText(PinPath()), first_pin);

  // The client survives the failures: the old key back, the call goes through.
  ASSERT_TRUE(hub->SwapKey(first_key).has_value());
  st = PingUntil(**c, [](const grpc::Status& s) { return s.ok(); });
  EXPECT_TRUE(st.ok()) << st.error_message();
}

INSTANTIATE_TEST_SUITE_P(Hosts, HubClientLoopback, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) { return std::string(info.param[0] == ':' ? "IPv6" : "IPv4"); });

// Runs each source of a pin against the same hub and checks three things: the call's status,
// whether it counts as a mismatch, and what the pin file holds afterwards.
TEST_F(HubClientTest, PinSourcesAndTheirVerdicts) {
  auto hub = StartHub();
  ASSERT_TRUE(hub);
  const std::string pin = hub->Pin();
  std::string upper = pin;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The parent directory does not exist, so a first-use pin cannot be stored there. The call must
  // then fail and no file may appear.
  const std::string missing_dir_pin = (dir_ / "no-such-dir" / "server.pin").string();

  struct Case {
    const char* name;
    std::optional<std::string> pinned;     // DialPinned with this pin
    std::optional<std::string> file_text;  // else Dial, the file holding this (nullopt: absent)
    std::string path;                      // Dial's path (default: dir/server.pin)
    std::string want_error;                // empty: the call succeeds
    std::string want_file;                 // file content afterwards ("<missing>" when absent)
  };
  const std::string file = PinPath();
  // The comparison is exact to the byte: a trailing newline or upper case is a mismatch, and the
  // file is not rewritten to fit. An empty file counts as a first use and receives the pin, while
  // an empty string given to DialPinned is refused.
  const Case cases[] = {
      {"pinned, exact", pin, {}, "", "", ""},
      {"pinned with a line end", pin + "\n", {}, "", kMismatch, ""},
      {"pinned in upper case", upper, {}, "", kMismatch, ""},
      {"pinned, empty", std::string(), {}, "", kNoPin, ""},
      {"file with a line end", {}, pin + "\n", file, kMismatch, pin + "\n"},
      {"file in upper case", {}, upper, file, kMismatch, upper},
      {"empty file counts as none", {}, std::string(), file, "", pin},
      {"absent file", {}, std::nullopt, file, "", pin},
      {"empty path", {}, std::nullopt, "", kNoPin, "<missing>"},
      {"directory missing", {}, std::nullopt, missing_dir_pin, "server.pin", "<missing>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one directory, so the pin recorded by an earlier row has to go, or "absent
    // file" would not start without one.
    std::filesystem::remove(file);
    if (c.file_text) {
      ASSERT_TRUE(base::WriteFile(file, *c.file_text, 0600).has_value());
    }
    // The path is passed on as it stands, so an empty one really reaches Dial empty. Both
    // functions return a client in every row, even where the pin cannot match or be stored.
    auto client = c.pinned ? DialPinned(hub->Addr(), *c.pinned, id_) : Dial(hub->Addr(), c.path, id_);
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    auto st = Ping(**client);
    if (c.want_error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error_message();
    } else {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
      EXPECT_NE(st.error_message().find(c.want_error), std::string::npos) << st.error_message();
      // Checked in both directions: a missing pin or a failed write must not be reported as a
      // changed server key.
      EXPECT_EQ(IsSPKIMismatch(st), c.want_error == kMismatch);
    }
    // Rows with a given pin use no file, and an empty path names none, so there is nothing to read
    // back for them.
    if (!c.pinned && !c.path.empty()) {
      EXPECT_EQ(FileText(c.path), c.want_file);
    }
  }
}

// A pin file that exists but cannot be read must not pass for a first use, which would replace the
// recorded trust. Unlike a wrong pin, this stops Dial itself.
TEST_F(HubClientTest, UnreadablePinFileFailsTheDial) {
  auto hub = StartHub();
  ASSERT_TRUE(hub);
  // A directory in place of the file: an error other than absence, read
  // as the agent's state files are.
  auto c = Dial(hub->Addr(), dir_.string(), id_);
  ASSERT_FALSE(c.has_value());
  auto direct = base::ReadStateFile(dir_.string());
  ASSERT_FALSE(direct.has_value());
  // Equal messages show that the read error reaches the caller unchanged.
  EXPECT_EQ(c.error().Message(), direct.error().Message());
  EXPECT_EQ(hub->Count(), 0u);
}

// An expired leaf followed by an unrelated certificate: only the leaf's key
// decides, and neither its dates nor its name (it is not 127.0.0.1) matter.
TEST_F(HubClientTest, LeafAloneDecides) {
  // Built directly with OpenSSL because the test needs control over the validity dates and the
  // subject.
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_NE(pkey, nullptr);
  X509* x = X509_new();
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  // Offsets are in seconds from now: valid from two days ago (-172800) until one day ago (-86400),
  // so already expired.
  X509_gmtime_adj(X509_getm_notBefore(x), -2 * 86400);
  X509_gmtime_adj(X509_getm_notAfter(x), -86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("elsewhere.example"), -1, -1, 0);
  // Issuer equal to subject, together with signing by its own key below, makes the certificate
  // self-signed.
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, pkey);
  // Ed25519 takes no separate digest, hence the null argument. Signing comes after the fields are
  // set because the signature covers them.
  ASSERT_GT(X509_sign(x, pkey, nullptr), 0);
  auto expired = std::make_shared<pki::Identity>();
  // Priv holds the 32-byte private key followed by the 32-byte public key. The length is both
  // input and output, so it is set again before the second call.
  size_t n = 32;
  EVP_PKEY_get_raw_private_key(pkey, expired->Priv.data(), &n);
  n = 32;
  EVP_PKEY_get_raw_public_key(pkey, expired->Priv.data() + 32, &n);
  // Given a null pointer, i2d_X509 allocates the buffer itself; the bytes are copied into DER
  // before it is released with OPENSSL_free.
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  expired->DER.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  // CertPtr takes over x, so it is not freed here. The key can be released next, since the
  // certificate holds its own reference to it.
  expired->Cert = pki::CertPtr(x, X509_free);
  EVP_PKEY_free(pkey);

  auto other = pki::Generate("other");
  ASSERT_TRUE(other.has_value());
  FakeHub::Options o;
  o.key = expired;
  o.extra_chain_pem = other->CertPEM();
  auto hub = StartHub(o);
  ASSERT_TRUE(hub);

  auto leaf = DialPinned(hub->Addr(), hub->Pin(), id_);
  ASSERT_TRUE(leaf.has_value());
  auto st = Ping(**leaf);
  EXPECT_TRUE(st.ok()) << st.error_message();

  // The second certificate's key is really in the chain the hub sends, yet pinning it must fail: a
  // match further down the chain would let a server present a leaf of its choice.
  auto second = DialPinned(hub->Addr(), *PinFromDER(other->DER), id_);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(IsSPKIMismatch(Ping(**second)));
}

// Checks what arrives at the hub rather than what the client returns: field presence, the client
// certificate and the cluster metadata, all read from the hub's request log.
TEST_F(HubClientTest, HubSeesClientCertificateMetadataAndPresence) {
  auto hub = StartHub();
  ASSERT_TRUE(hub);
  auto c = DialPinned(hub->Addr(), hub->Pin(), id_);
  ASSERT_TRUE(c.has_value());

  // Each call gets its own ClientContext, as gRPC does not allow one to be reused for a second
  // call.
  auto set_dns_off = [&] {
    grpc::ClientContext ctx;
    v1::SetSelfSettingsRequest req;
    req.set_node_id("prod");
    req.set_profile_dns(false);
    v1::SetSettingsResponse resp;
    return (*c)->Node().SetSelfSettings(&ctx, req, &resp);
  };
  // The three calls differ in the cluster alone: none set yet, then "prod", then cleared again.
  // The hub's log keeps their order.
  ASSERT_TRUE(set_dns_off().ok());
  (*c)->SetCluster("prod");
  ASSERT_TRUE(set_dns_off().ok());
  (*c)->SetCluster("");
  ASSERT_TRUE(set_dns_off().ok());

  auto reqs = hub->Requests("SetSelfSettings");
  ASSERT_EQ(reqs.size(), 3u);
  const auto& got = reqs[0].As<v1::SetSelfSettingsRequest>();
  // A false that was set must arrive as set, and untouched fields as unset, so that the hub can
  // tell "off" from "not mentioned".
  EXPECT_TRUE(got.has_profile_dns());
  EXPECT_FALSE(got.profile_dns());
  EXPECT_FALSE(got.has_profile_enabled());
  EXPECT_FALSE(got.has_profile_lan());
  EXPECT_FALSE(got.has_exit_use());
  EXPECT_FALSE(got.has_exit_preferred());

  // The certificates are compared by their key pins, which avoids depending on how the PEM text is
  // laid out.
  auto cert_pin = PinFromPEM(reqs[0].peer_cert_pem);
  ASSERT_TRUE(cert_pin.has_value()) << "no client certificate reached the hub";
  EXPECT_EQ(*cert_pin, *PinFromDER(id_.DER));

  auto cluster_of = [](const testsupport::HubRequest& r) {
    auto [b, e] = r.metadata.equal_range(std::string(kClusterMetadataKey));
    return b == e ? std::string("<none>") : b->second;
  };
  EXPECT_EQ(cluster_of(reqs[0]), "<none>");
  EXPECT_EQ(cluster_of(reqs[1]), "prod");
  EXPECT_EQ(cluster_of(reqs[2]), "<none>");

  // The Admin side: the agent's own RPCs answer from the script, the rest
  // are not served.
  v1::ListNodesResponse nodes;
  nodes.add_nodes()->set_name("spoke-1");
  hub->Answer("ListNodes", Reply::With(nodes));
  grpc::ClientContext list_ctx;
  v1::ListNodesResponse listed;
  ASSERT_TRUE((*c)->Admin().ListNodes(&list_ctx, v1::ListNodesRequest(), &listed).ok());
  ASSERT_EQ(listed.nodes_size(), 1);
  EXPECT_EQ(listed.nodes(0).name(), "spoke-1");
  grpc::ClientContext status_ctx;
  v1::ClusterStatusResponse cluster_status;
  EXPECT_EQ((*c)->Admin().ClusterStatus(&status_ctx, v1::ClusterStatusRequest(), &cluster_status).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
}

// The trace lists the newest call first: the second Ping, which succeeded, is at index 0 and the
// scripted failure at index 1.
TEST_F(HubClientTest, CallsAreRecordedForTheRequestTrace) {
  auto hub = StartHub();
  ASSERT_TRUE(hub);
  hub->AnswerOnce("Ping", Reply::Error(grpc::StatusCode::UNIMPLEMENTED));
  auto c = DialPinned(hub->Addr(), hub->Pin(), id_);
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(Ping(**c).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  ASSERT_TRUE(Ping(**c).ok());
  auto recent = metricsx::RecentRPCs();
  // A lower bound, because the trace is not tied to one client and may also hold calls made by
  // earlier tests.
  ASSERT_GE(recent.size(), 2u);
  EXPECT_EQ(recent[0].method, "/drovantis.v1.Node/Ping");
  EXPECT_EQ(recent[0].status, "OK");
  EXPECT_EQ(recent[1].status, "UNIMPLEMENTED");
  EXPECT_GT(recent[0].duration.count(), 0);
}

TEST_F(HubClientTest, CloseCancelsCallsInFlightAndRefusesLaterOnes) {
  auto hub = StartHub();
  ASSERT_TRUE(hub);
  // The answer is held back for 30 s, so a call that ends within the 5 s allowed below was
  // cancelled and not answered.
  hub->Answer("FetchConfig", Reply{grpc::Status::OK, nullptr, 30s});
  auto c = DialPinned(hub->Addr(), hub->Pin(), id_);
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(Ping(**c).ok());

  // The stub call blocks, so it runs on another thread while this one closes the client.
  auto in_flight = std::async(std::launch::async, [&] {
    grpc::ClientContext ctx;
    v1::FetchRequest req;
    v1::FetchResponse resp;
    return (*c)->Node().FetchConfig(&ctx, req, &resp);
  });
  // Without this wait Close could come first, and the call would be refused as a later one instead
  // of cancelled in flight.
  ASSERT_TRUE(hub->WaitFor("FetchConfig", 1));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE((*c)->Close().has_value());
  ASSERT_EQ(in_flight.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(in_flight.get().error_code(), grpc::StatusCode::CANCELLED);

  auto later = Ping(**c);
  EXPECT_EQ(later.error_code(), grpc::StatusCode::CANCELLED);
  // The one Ping counted is the call made before Close; the later one has to be turned away on the
  // client's side.
  EXPECT_EQ(hub->Count("Ping"), 1u) << "a call after Close reached the hub";
  EXPECT_TRUE((*c)->Closed());
  // Closing twice is reported as an error and does not pass silently.
  EXPECT_FALSE((*c)->Close().has_value());
}

// CallContext carries a base::Context into a gRPC call. The two halves check that an expired
// timeout and an explicit cancel come out as different status codes.
TEST_F(HubClientTest, CallContextCarriesDeadlineAndCancellation) {
  auto hub = StartHub();
  ASSERT_TRUE(hub);
  hub->Answer("Ping", Reply{grpc::Status::OK, nullptr, 30s});
  auto c = DialPinned(hub->Addr(), hub->Pin(), id_);
  ASSERT_TRUE(c.has_value());
  v1::PingRequest req;
  v1::PingResponse resp;

  // 300 ms against an answer held for 30 s: the deadline must end the call first.
  auto [limited, stop_limited] = base::Context::WithTimeout(base::Context::Background(), 300ms);
  {
    CallContext call(limited);
    EXPECT_EQ((*c)->Node().Ping(call, req, &resp).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  }
  stop_limited();

  // The limited call may have ended before it reached the hub (a slow
  // handshake on a loaded machine): cancel once this call is there.
  const size_t reached = hub->Count("Ping");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto t0 = std::chrono::steady_clock::now();
  // cancel comes from a structured binding; the init-capture gives the lambda its own copy of it.
  auto canceller = std::async(std::launch::async, [&, cancel = cancel] {
    hub->WaitFor("Ping", reached + 1);
    cancel();
  });
  {
    CallContext call(ctx);
    EXPECT_EQ((*c)->Node().Ping(call, req, &resp).error_code(), grpc::StatusCode::CANCELLED);
  }
  // Far below the 30 s the hub would take, so the cancellation and not the reply ended the call.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  canceller.get();
}

// openssl s_server as a plain TLS peer, started without a shell.
class OpenSSLServer {
 public:
  // Writes the certificate and key where s_server can read them, picks a port and spawns the
  // process. It returns without waiting for the server to listen; callers use Ready for that.
  OpenSSLServer(const std::filesystem::path& dir, const pki::Identity& key, std::vector<std::string> protocol_args) {
    auto cert = (dir / "srv.crt").string(), priv = (dir / "srv.key").string();
    EXPECT_TRUE(base::WriteFile(cert, key.CertPEM(), 0600).has_value());
    EXPECT_TRUE(base::WriteFile(priv, key.PrivateKeyPEM(), 0600).has_value());
    port_ = FreePort();
    std::vector<std::string> args{"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port_),
                                  "-cert",   cert,       "-key",   priv};
    args.insert(args.end(), protocol_args.begin(), protocol_args.end());
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change or go away before the spawn.
    // The list has to end in a null pointer.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input, output and error all go to /dev/null, which keeps the child off the test's
    // terminal and out of its log.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // On failure pid_ becomes -1, which makes Ready return false at once and the destructor skip
    // the kill.
    if (posix_spawnp(&pid_, "openssl", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~OpenSSLServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      // Reaps the killed child, so no zombie stays behind and the process is gone before the next
      // server starts.
      waitpid(pid_, nullptr, 0);
    }
  }
  // Waits until the port accepts connections.
  bool Ready() const {
    // Up to 100 attempts with 50 ms between them, about 5 s of pauses. Each attempt opens a new
    // socket, because one whose connect failed cannot be relied on for another try.
    for (int i = 0; pid_ > 0 && i < 100; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port_));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      close(fd);
      if (ok) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // Binding to port 0 lets the kernel choose a free port; getsockname then reads the number back
  // in network byte order.
  static int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
  }
  int port_ = 0;
  pid_t pid_ = -1;
};

// Trust on first use shows whether a handshake got as far as the pin check:
// against TLS 1.2 it must not, against TLS 1.3 (the control) it does.
TEST_F(HubClientTest, ServerOfferingOnlyTLS12IsRefused) {
  auto key = pki::Generate("old-hub");
  ASSERT_TRUE(key.has_value());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool reaches_pin_check;
  };
  // Both rows use the same key and offer h2 through ALPN, so the protocol version is the one
  // difference between them.
  const Case cases[] = {
      {"tls 1.2 only", {"-tls1_2", "-alpn", "h2"}, false},
      {"tls 1.3 control", {"-tls1_3", "-alpn", "h2"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenSSLServer srv(dir_, *key, c.args);
    ASSERT_TRUE(srv.Ready());
    // Each row must begin as a first use, or the pin file left by another row would say nothing
    // about this handshake.
    std::filesystem::remove(PinPath());
    auto client = Dial(srv.Addr(), PinPath(), id_);
    ASSERT_TRUE(client.has_value());
    // s_server is no gRPC server, so the Ping fails in both rows and its status cannot tell them
    // apart; the pin file does. The short limit keeps the control row from waiting long.
    auto st = Ping(**client, 2s);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(base::FileExists(PinPath()), c.reaches_pin_check) << st.error_message();
    if (c.reaches_pin_check) {
      EXPECT_EQ(FileText(PinPath()), *PinFromDER(key->DER));
    }
  }
}

// One slow test: an idle connection whose hub stops answering is dropped
// after one unanswered keepalive ping (10 s idle, 3 s to answer).
TEST_F(HubClientTest, KeepaliveNoticesAHubThatStopsAnswering) {
  auto hub = StartHub();
  ASSERT_TRUE(hub);
  // The client connects to the relay but pins the hub's key. The successful Ping shows that the
  // relay passes the hub's own handshake through.
  auto relay = testsupport::StallRelay::Start(hub->Addr());
  ASSERT_TRUE(relay.has_value());
  auto c = DialPinned((*relay)->Addr(), hub->Pin(), id_);
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(Ping(**c).ok());
  auto conn = (*c)->Conn();
  // Passing false reads the state without asking the channel to connect, so the check does not
  // disturb what is being measured.
  ASSERT_EQ(conn->GetState(false), GRPC_CHANNEL_READY);

  (*relay)->Stall();
  auto t0 = std::chrono::steady_clock::now();
  // Returns as soon as the channel leaves READY, or after 20 s if it does not, in which case the
  // state check below fails.
  conn->WaitForStateChange(GRPC_CHANNEL_READY, std::chrono::system_clock::now() + 20s);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_NE(conn->GetState(false), GRPC_CHANNEL_READY);
  // 10 s idle plus 3 s for the answer puts the drop near 13 s. The lower bound is 9 s because the
  // idle time is counted from activity slightly before t0; the upper one leaves room for a slow
  // machine.
  EXPECT_GE(took, 9s) << "dropped before any ping was due";
  EXPECT_LE(took, 16s);
}

}  // namespace
}  // namespace drovantis::api
