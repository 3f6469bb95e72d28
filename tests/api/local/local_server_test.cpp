#include "internal/api/local/local_server.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "internal/api/local/handler.h"
#include "internal/base/command.h"
#include "tests/api/local/local_support.h"

namespace drovantis::api {
namespace {

using base::Json;
using namespace std::chrono_literals;
using testing::LineClient;
using testing::Serving;
using testing::StubHandler;
using testing::TempDir;

// A gate that a handler waits on until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

std::shared_ptr<StubHandler> scriptedHandler(std::shared_ptr<Gate> gate = nullptr) {
  return std::make_shared<StubHandler>(
      [gate](const RequestContext& rc, const std::string& method, const Json& params) -> base::Result<Json> {
        if (method == "ok") return Json{{"b", 2}, {"a", "<&>"}};
        if (method == "fail") return base::Failf("нет связи \xff");
        if (method == "nil") return Json();
        if (method == "nan") return Json{{"x", std::nan("")}};
        if (method == "echo") return Json{{"params", params}};
        if (method == "peer") return Json{{"uid", rc.Peer.Uid}, {"pid", rc.Peer.Pid}, {"known", rc.Peer.Known}};
        if (method == "slow") {
          gate->Wait();
          return Json{{"late", true}};
        }
        if (method == "pause" || method == "speedtest") {
          std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(params["ms"].get<double>())));
          return Json{{"paused", true}};
        }
        return base::Failf("unknown {}", method);
      });
}

struct Fixture {
  TempDir dir;
  LocalServer srv;
  explicit Fixture(std::shared_ptr<LocalHandler> h = scriptedHandler(), base::Clock::duration limit = {},
                   base::Clock::duration hb = {}) {
    srv.path = dir.Sub("agent.sock");
    srv.handler = std::move(h);
    srv.broker = std::make_shared<api::broker>();
    srv.reqTimeout = limit;
    srv.hbInterval = hb;
  }
};

TEST(LocalServer, AnswersByteExact) {
  Fixture f;
  Serving s(f.srv);
  LineClient c(f.srv.path);
  ASSERT_TRUE(c.Ok());
  struct Case {
    std::string send;
    std::string want;
  };
  const Case cases[] = {
      {R"({"id":1,"method":"ok"})", R"({"id":1,"result":{"a":"\u003c\u0026\u003e","b":2},"error":""})"},
      {R"({"id":2,"method":"fail"})", R"({"id":2,"result":null,"error":"нет связи \ufffd"})"},
      {R"({"id":3,"method":"nil"})", R"({"id":3,"result":null,"error":""})"},
      {R"({"id":4,"method":"nan"})",
       R"({"id":4,"result":null,"error":"local: marshal: json: unsupported value: NaN"})"},
      {R"({"id":5,"method":"echo","params":{"n":3,"f":0.5,"s":"\u2028","z":null}})",
       R"({"id":5,"result":{"params":{"f":0.5,"n":3,"s":"\u2028","z":null}},"error":""})"},
      {R"({"id":6,"method":"echo","params":null})", R"({"id":6,"result":{"params":{}},"error":""})"},
      {R"({"id":7,"method":"echo"})", R"({"id":7,"result":{"params":{}},"error":""})"},
      {R"({"id":5,"method":""})", R"({"id":0,"result":null,"error":"local: пустой method"})"},
  };
  for (const auto& cs : cases) {
    c.Send(cs.send + "\n");
    EXPECT_EQ(c.Line(), cs.want) << cs.send;
  }
  // Unparsable lines are answered with id 0 and the connection goes on.
  c.Send("\n");
  EXPECT_TRUE(c.Line().starts_with(R"({"id":0,"result":null,"error":"local: неверный запрос: )"));
  c.Send("{\"id\":8,\n");
  EXPECT_TRUE(c.Line().starts_with(R"({"id":0,"result":null,"error":"local: неверный запрос: )"));
  // Two requests in one write come back in order.
  c.Send("{\"id\":10,\"method\":\"ok\"}\n{\"id\":11,\"method\":\"nil\"}\n");
  EXPECT_EQ(c.Line(), R"({"id":10,"result":{"a":"\u003c\u0026\u003e","b":2},"error":""})");
  EXPECT_EQ(c.Line(), R"({"id":11,"result":null,"error":""})");
  // The handler sees who is calling.
  c.Send("{\"id\":12,\"method\":\"peer\"}\n");
  EXPECT_EQ(c.Line(), fmt::format(R"({{"id":12,"result":{{"known":true,"pid":{},"uid":{}}},"error":""}})", ::getpid(),
                                  ::geteuid()));
  // A last line without its line feed is never answered.
  c.Send(R"({"id":13,"method":"ok"})");
  c.Conn().CloseWrite();
  EXPECT_EQ(c.Line(), "<eof>");
}

// The methods that never wait are answered on the loop: a request stuck
// on the only worker holds up neither them nor their order on its own
// connection.
TEST(LocalServer, InlineMethodsPassAStuckWorker) {
  auto gate = std::make_shared<Gate>();
  auto h = NewLocalHandlerDefault({{"alpha", "spoke"}, {"beta", "spoke"}}, nullptr, "");
  h->SetKnownHubs("alpha", {HubInfo{"h1", "primary", "192.0.2.1:443", "192.0.2.1:51820", true}}, "h1");
  h->Ping = [gate](const std::string&, const std::string&, int64_t, int64_t) -> base::Result<Json> {
    gate->Wait();
    return Json{{"pinged", true}};
  };
  Fixture f(h, 20s);
  f.srv.workers = 1;
  Serving s(f.srv);
  LineClient stuck(f.srv.path), other(f.srv.path);
  // The ping takes the one worker; the list after it on the same
  // connection waits for the ping's answer.
  stuck.Send(
      "{\"id\":1,\"method\":\"ping\",\"params\":{\"__cluster\":\"alpha\"}}\n"
      "{\"id\":2,\"method\":\"list_clusters\"}\n");
  std::this_thread::sleep_for(100ms);
  other.Send("{\"id\":3,\"method\":\"list_clusters\"}\n");
  EXPECT_EQ(other.Line(2s), R"({"id":3,"result":{"clusters":["alpha","beta"],"default":""},"error":""})");
  other.Send("{\"id\":4,\"method\":\"status\"}\n");
  EXPECT_TRUE(other.Line(2s).starts_with(R"({"id":4,"result":{"clusters":[{"connected":false,"default":false,)"));
  other.Send("{\"id\":5,\"method\":\"show_diag\",\"params\":{\"kind\":\"hubs\",\"__cluster\":\"alpha\"}}\n");
  EXPECT_TRUE(
      other.Line(2s).starts_with(R"({"id":5,"result":{"cluster":"alpha","hubs":[{"control_ep":"192.0.2.1:443")"));
  for (const char* m : {"timers_info", "log_info"}) {
    other.Send(fmt::format("{{\"id\":6,\"method\":\"{}\"}}\n", m));
    EXPECT_TRUE(other.Line(2s).starts_with(R"({"id":6,"result":{)")) << m;
  }
  // A bad line is answered there too; a method for the workers waits.
  other.Send("{\"id\":\n");
  EXPECT_TRUE(other.Line(2s).starts_with(R"({"id":0,"result":null,"error":"local: неверный запрос: )"));
  other.Send("{\"id\":7,\"method\":\"get_settings\",\"params\":{\"__cluster\":\"alpha\"}}\n");
  EXPECT_EQ(other.Line(300ms).rfind("<error: ", 0), 0u) << "answered while the only worker was busy";
  gate->Open();
  EXPECT_EQ(stuck.Line(), R"({"id":1,"result":{"pinged":true},"error":""})");
  EXPECT_EQ(stuck.Line(), R"({"id":2,"result":{"clusters":["alpha","beta"],"default":""},"error":""})");
  EXPECT_EQ(other.Line(), R"j({"id":7,"result":null,"error":"get_settings: демон не поддерживает"})j");
}

// Connections are dealt out to several loops; each loop answers its own,
// from the workers and as event streams, and stopping ends them all.
TEST(LocalServer, SeveralLoopsServeTheirConnections) {
  Fixture f;
  f.srv.loops = 3;
  auto s = std::make_unique<Serving>(f.srv);
  std::vector<std::unique_ptr<LineClient>> askers, subs;
  for (int i = 0; i < 6; i++) {
    subs.push_back(std::make_unique<LineClient>(f.srv.path));
    askers.push_back(std::make_unique<LineClient>(f.srv.path));
  }
  for (auto& c : subs) {
    c->Send("{\"id\":1,\"method\":\"subscribe\"}\n");
    ASSERT_EQ(c->Line(), R"({"id":1,"result":{"ok":true},"error":""})");
  }
  for (int round = 0; round < 3; round++) {
    for (size_t i = 0; i < askers.size(); i++) askers[i]->Send(fmt::format("{{\"id\":{},\"method\":\"nil\"}}\n", i));
    for (size_t i = 0; i < askers.size(); i++)
      EXPECT_EQ(askers[i]->Line(), fmt::format(R"({{"id":{},"result":null,"error":""}})", i));
  }
  f.srv.PublishEvent("cluster.up", Json{{"cluster", "a"}});
  for (auto& c : subs) EXPECT_EQ(c->Line(), R"({"data":{"cluster":"a"},"event":"cluster.up"})");
  EXPECT_TRUE(s->Stop());
  for (auto& c : askers) EXPECT_EQ(c->Line(), "<eof>");
  for (auto& c : subs) EXPECT_EQ(c->Line(), "<eof>");
}

TEST(LocalServer, NoHandler) {
  Fixture f(nullptr);
  Serving s(f.srv);
  LineClient c(f.srv.path);
  c.Send("{\"id\":4,\"method\":\"status\"}\n");
  EXPECT_EQ(c.Line(), R"({"id":4,"result":null,"error":"local: нет обработчика"})");
}

TEST(LocalServer, TimeoutAnsweredOnceAndLateResultDropped) {
  auto gate = std::make_shared<Gate>();
  Fixture f(scriptedHandler(gate), 300ms);
  Serving s(f.srv);
  LineClient c(f.srv.path);
  c.Send("{\"id\":1,\"method\":\"slow\"}\n");
  EXPECT_EQ(c.Line(), R"j({"id":1,"result":null,"error":"local: timeout (обработка запроса зависла)"})j");
  c.Send("{\"id\":2,\"method\":\"nil\"}\n");
  EXPECT_EQ(c.Line(), R"({"id":2,"result":null,"error":""})");
  gate->Open();
  c.Send("{\"id\":3,\"method\":\"nil\"}\n");
  EXPECT_EQ(c.Line(), R"({"id":3,"result":null,"error":""})");
  c.Conn().CloseWrite();
  EXPECT_EQ(c.Line(), "<eof>");
}

// A speed test runs under a limit of its own (2 x phase + 30 s), longer
// than the server's; its request is waited for as long, others are not.
TEST(LocalServer, SpeedtestRequestHasTheTestsOwnLimit) {
  Fixture f(scriptedHandler(), 300ms);
  Serving s(f.srv);
  LineClient c(f.srv.path);
  c.Send(R"({"id":1,"method":"speedtest","params":{"ms":900,"duration":15}})"
         "\n");
  EXPECT_EQ(c.Line(), R"({"id":1,"result":{"paused":true},"error":""})");
  c.Send(R"({"id":2,"method":"pause","params":{"ms":900}})"
         "\n");
  EXPECT_EQ(c.Line(), R"j({"id":2,"result":null,"error":"local: timeout (обработка запроса зависла)"})j");

  struct Case {
    const char* method;
    Json params;
    int64_t wantS;  // 0: the server's own limit
  } cases[] = {
      {"speedtest", Json{{"duration", 15}}, 60},  {"speedtest", Json::object(), 40},
      {"speedtest", Json{{"duration", 2.9}}, 34}, {"speedtest", Json{{"duration", 0}}, 40},
      {"speedtest", Json{{"duration", 600}}, 60}, {"speedtest", Json{{"duration", "15"}}, 40},
      {"ping", Json{{"duration", 15}}, 0},
  };
  for (const auto& cs : cases) {
    EXPECT_EQ(MethodLimit(cs.method, cs.params), std::chrono::seconds(cs.wantS)) << cs.method << cs.params.dump();
  }
}

// The connection deadline starts before the line is read; an answer must
// not be lost because the client was idle for most of it.
TEST(LocalServer, AnswerAfterIdleClientIsDelivered) {
  Fixture f(scriptedHandler(), 600ms);
  Serving s(f.srv);
  LineClient c(f.srv.path);
  std::this_thread::sleep_for(400ms);  // the client idles before asking
  c.Send("{\"id\":1,\"method\":\"pause\",\"params\":{\"ms\":400}}\n");
  EXPECT_EQ(c.Line(), R"({"id":1,"result":{"paused":true},"error":""})");
}

TEST(LocalServer, IdleConnectionGetsReadErrorAndCloses) {
  Fixture f(scriptedHandler(), 100ms);
  Serving s(f.srv);
  LineClient c(f.srv.path);
  // The server's own answer cannot leave after its deadline either; the
  // connection just ends.
  EXPECT_EQ(c.Line(), "<eof>");
}

TEST(LocalServer, OverlongLineRefusedAndClosed) {
  Fixture f;
  Serving s(f.srv);
  LineClient c(f.srv.path);
  std::thread writer([&] {
    std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 80; i++) {  // 5 MiB, no line feed
      if (!c.Conn().WriteAll(chunk)) break;
    }
  });
  EXPECT_EQ(c.Line(), fmt::format(R"({{"id":0,"result":null,"error":"{}"}})", kLineTooLong));
  // The unread rest of the line makes the close a reset rather than an end.
  auto end = c.Line();
  EXPECT_TRUE(end == "<eof>" || end.find("connection reset by peer") != std::string::npos) << end;
  writer.join();
}

TEST(LocalServer, SubscribeStreamsEventsAndHeartbeats) {
  Fixture f(scriptedHandler(), {}, 40ms);
  Serving s(f.srv);
  LineClient c(f.srv.path);
  c.Send("{\"id\":9,\"method\":\"subscribe\"}\n");
  EXPECT_EQ(c.Line(), R"({"id":9,"result":{"ok":true},"error":""})");
  // Requests on a subscribed connection are not answered.
  c.Send("{\"id\":10,\"method\":\"ok\"}\n");
  f.srv.PublishEvent("cluster.up", Json{{"cluster", "a<b"}});
  f.srv.PublishEvent("exit.toggle", Json{{"on", true}});
  std::vector<std::string> events;
  int heartbeats = 0;
  while (events.size() < 2 || heartbeats < 2) {
    std::string line = c.Line();
    ASSERT_FALSE(line.starts_with("<")) << line;
    if (line == R"({"data":{},"event":"heartbeat"})")
      heartbeats++;
    else
      events.push_back(line);
  }
  EXPECT_EQ(events, (std::vector<std::string>{R"({"data":{"cluster":"a\u003cb"},"event":"cluster.up"})",
                                              R"({"data":{"on":true},"event":"exit.toggle"})"}));
  // Ending the client's side ends the stream.
  c.Conn().CloseWrite();
  for (;;) {
    std::string line = c.Line();
    if (line == "<eof>") break;
    ASSERT_EQ(line, R"({"data":{},"event":"heartbeat"})");
  }
}

// A subscriber that stops reading fills its queue and is dropped; a reading
// subscriber gets every event and the publisher never waits.
TEST(LocalServer, StalledSubscriberDropped) {
  Fixture f;
  Serving s(f.srv);
  LineClient stalled(f.srv.path), reader(f.srv.path);
  for (auto* c : {&stalled, &reader}) {
    c->Send("{\"id\":1,\"method\":\"subscribe\"}\n");
    ASSERT_EQ(c->Line(), R"({"id":1,"result":{"ok":true},"error":""})");
  }
  // Frames far larger than a socket buffer, so that the stalled one's
  // queue fills after a few of them.
  const std::string blob(64 * 1024, 'p');
  const int total = 150;
  for (int i = 0; i < total; i++) {
    f.srv.PublishEvent("exit.state", Json{{"seq", i}, {"blob", blob}});
    auto line = reader.Line();
    ASSERT_TRUE(line.find(fmt::format("\"seq\":{}", i)) != std::string::npos) << line.substr(0, 80);
  }
  // The stalled one now reads what it was given: a prefix, then the end.
  int got = 0;
  for (;;) {
    auto line = stalled.Line();
    if (line.ends_with("<eof>")) break;  // a frame cut short by a write deadline counts as none
    ASSERT_TRUE(line.find(fmt::format("\"seq\":{}", got)) != std::string::npos) << line.substr(0, 80);
    got++;
  }
  EXPECT_GT(got, 0);
  EXPECT_LT(got, total);
  // The reader is still subscribed.
  f.srv.PublishEvent("cluster.down", Json{{"cluster", "x"}});
  EXPECT_EQ(reader.Line(), R"({"data":{"cluster":"x"},"event":"cluster.down"})");
}

TEST(LocalServer, SocketPathOwnership) {
  Fixture first;
  Serving s1(first.srv);
  LineClient probe(first.srv.path);
  ASSERT_TRUE(probe.Ok());

  // A second server on the same path is refused and the first goes on.
  LocalServer second;
  second.path = first.srv.path;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto st = second.Serve(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            fmt::format("local: демон уже запущен (сокет {} занят другим процесом)", first.srv.path));
  cancel();
  probe.Send("{\"id\":1,\"method\":\"nil\"}\n");
  EXPECT_EQ(probe.Line(), R"({"id":1,"result":null,"error":""})");

  // Stopping removes the socket file and ends Serve without error.
  EXPECT_TRUE(s1.Stop());
  struct stat sb {};
  EXPECT_NE(::lstat(first.srv.path.c_str(), &sb), 0);

  // A socket left behind by a crash is replaced.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, first.srv.path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  {
    Serving s3(first.srv);
    LineClient c(first.srv.path);
    c.Send("{\"id\":2,\"method\":\"nil\"}\n");
    EXPECT_EQ(c.Line(), R"({"id":2,"result":null,"error":""})");
  }

  // Anything but a socket is left alone, and serving fails.
  { std::ofstream(first.srv.path) << "keep me"; }
  LocalServer third;
  third.path = first.srv.path;
  auto [ctx3, cancel3] = base::Context::WithCancel(base::Context::Background());
  auto st3 = third.Serve(ctx3);
  cancel3();
  ASSERT_FALSE(st3);
  EXPECT_TRUE(st3.error().Message().starts_with("local: listen " + first.srv.path + ": ")) << st3.error().Message();
  std::ifstream in(first.srv.path);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "keep me");
}

TEST(LocalServer, DarwinModeWithoutGroup) {
  const char* was = std::getenv("OSTYPE");
  std::string saved = was ? was : "";
  ::setenv("OSTYPE", "darwin", 1);
  {
    Fixture f;
    Serving s(f.srv);
    struct stat sb {};
    ASSERT_EQ(::stat(f.srv.path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0666u);
    EXPECT_EQ(sb.st_gid, ::getegid());
  }
  if (was)
    ::setenv("OSTYPE", saved.c_str(), 1);
  else
    ::unsetenv("OSTYPE");
}

TEST(LocalServer, GroupAndModeAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // The group is made when missing and, as on an installed agent, stays:
  // other test processes may be serving sockets of that group right now.
  Fixture f;
  Serving s(f.srv);
  struct stat sb {};
  ASSERT_EQ(::stat(f.srv.path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0660u);
  const group* g = ::getgrnam(kSocketGroup);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(sb.st_gid, g->gr_gid);
}

}  // namespace
}  // namespace drovantis::api
