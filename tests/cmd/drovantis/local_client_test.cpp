// The client end of the control socket against a scripted agent: request
// ids, answer decoding, the agent closing early, late and batched answers,
// forwarding with HOME and the cluster, the read limit, closing, and a dial
// refused for permissions.
#include "internal/api/local/local_client.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/cmd/drovantis/support.h"

namespace drovantis::client::testing {
namespace {

using api::Local;

class LocalTest : public ClientTest {
 protected:
  std::unique_ptr<Local> Connect(api::LocalLimits limits = {}) {
    auto cl = Local::LocalConnect(agent_->Path(), limits);
    EXPECT_TRUE(cl.has_value());
    return cl ? std::move(*cl) : nullptr;
  }
  base::Result<base::Json> Call(Local& cl, const std::string& method, Json params = Json::object()) {
    return cl.Call(base::Context::Background(), method, params);
  }
};

TEST_F(LocalTest, NumbersRequestsPerConnectionAndEncodesThemInOrder) {
  Serve({Answer("status", Json{{"n", 1}})});
  auto cl = Connect();
  for (int i = 0; i < 3; i++) ASSERT_TRUE(Call(*cl, "status", Json{{"b", 1}, {"a", "x<y"}}));
  auto second = Connect();
  ASSERT_TRUE(Call(*second, "status"));
  auto reqs = agent_->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0]["id"], 1);
  EXPECT_EQ(reqs[2]["id"], 3);
  EXPECT_EQ(reqs[3]["id"], 1);  // a new connection starts again
  EXPECT_EQ(reqs[0]["params"], (Json{{"a", "x<y"}, {"b", 1}}));
  auto line = api::encodeRequest(7, "status", Json{{"b", 1}, {"a", "x<y"}});
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"id":7,"method":"status","params":{"a":"x\u003cy","b":1}})");
}

TEST_F(LocalTest, AnswerShapes) {
  struct Case {
    std::string raw;
    bool ok;
    std::string result;  // dump of the result, or the error text
  };
  std::vector<Case> cases = {
      {R"({"id":1,"result":null,"error":""})", true, "null"},
      {"{}", true, "null"},
      {R"({"id":1,"result":{"n":3,"big":18446744073709551615},"error":""})", true,
       R"({"big":1.8446744073709552e+19,"n":3.0})"},
      {R"({"id":1,"result":null,"error":"нужен --cluster <name>"})", false, "нужен --cluster <name>"},
      {R"({"id":0,"result":null,"error":"local: пустой method"})", false, "local: пустой method"},
      {"", false, "local: ответ: "},
      {"not json", false, "local: ответ: "},
      {R"({"id":1,"result":[1],"error":""})", false, "local: ответ: "},
      {R"({"id":1.0,"result":null,"error":""})", false, "local: ответ: "},
      {R"({"id":1,"result":null,"error":7})", false, "local: ответ: "},
  };
  std::vector<FakeRule> rules;
  for (const auto& c : cases) {
    FakeRule r;
    r.raw = true;
    r.rawLine = c.raw;
    r.times = 1;
    rules.push_back(r);
  }
  Serve(rules);
  for (const auto& c : cases) {
    auto cl = Connect();  // each case on a fresh connection: ids start at 1
    auto res = Call(*cl, "status");
    ASSERT_EQ(res.has_value(), c.ok) << c.raw;
    if (c.ok) {
      EXPECT_EQ(res->dump(), c.result) << c.raw;
    } else if (c.result.ends_with(": ")) {
      EXPECT_TRUE(res.error().Message().starts_with(c.result)) << c.raw << " → " << res.error().Message();
    } else {
      EXPECT_EQ(res.error().Message(), c.result);
    }
  }
}

TEST_F(LocalTest, AgentClosingBeforeAnsweringAndUnterminatedAnswer) {
  FakeRule closes;
  closes.method = "ping";
  closes.close = true;
  FakeRule unterminated;
  unterminated.method = "status";
  unterminated.raw = true;
  unterminated.rawLine = R"({"id":1,"result":{"ok":true},"error":""})";
  unterminated.rawNoNewline = true;
  Serve({closes, unterminated});
  auto cl = Connect();
  auto res = Call(*cl, "ping");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "local: read: демон закрыл соединение без ответа");
  auto cl2 = Connect();
  auto got = Call(*cl2, "status");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)["ok"], true);
}

TEST_F(LocalTest, LateAnswerIsSkippedAndBatchedAnswerWaitsInTheBuffer) {
  FakeRule first = Answer("first", Json{{"n", 1}});
  first.nextResult = Json{{"n", 2}};
  first.withNext = true;
  FakeRule late = Answer("late", Json{{"n", 3}});
  late.stale = true;
  Serve({first, late});
  auto cl = Connect();
  auto a = Call(*cl, "first");
  auto b = Call(*cl, "second");  // already answered in the first write
  auto c = Call(*cl, "late");    // preceded by an answer carrying id 2
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ((*a)["n"], 1.0);
  EXPECT_EQ((*b)["n"], 2.0);
  EXPECT_EQ((*c)["n"], 3.0);
  EXPECT_EQ(cl->LastId(), 3);
}

TEST_F(LocalTest, ReadLimitGivesOneReadPrefix) {
  FakeRule slow = Answer("status", Json::object());
  slow.delayMs = 400;
  Serve({slow});
  auto cl = Connect({std::chrono::seconds(1), std::chrono::milliseconds(100)});
  auto res = Call(*cl, "status");
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Message().starts_with("local: read: ")) << res.error().Message();
  EXPECT_EQ(res.error().Message().find("local: read: local: read: "), std::string::npos) << res.error().Message();
  EXPECT_TRUE(res.error().Is(base::ErrorKind::kTimeout));
}

TEST_F(LocalTest, ForwardAdminCarriesHomeAndTheCluster) {
  Serve({Answer("forward_admin", Json{{"result", Json::object()}})});
  struct Case {
    Json args;
    const char* env;  // DROVANTIS_CLUSTER, nullptr = unset
    const char* want; // "__cluster" sent, nullptr = none
  };
  std::vector<Case> cases = {
      {Json{{"__cluster", "b"}}, "a", "b"},
      {Json::object(), "a", "a"},
      {Json{{"__cluster", ""}}, "a", "a"},
      {Json::object(), nullptr, nullptr},
  };
  setenv("HOME", "/home/op", 1);
  for (const auto& c : cases) {
    if (c.env) setenv("DROVANTIS_CLUSTER", c.env, 1);
    else unsetenv("DROVANTIS_CLUSTER");
    auto cl = Connect();
    ASSERT_TRUE(cl->ForwardAdmin(base::Context::Background(), "ListNodes", c.args));
  }
  unsetenv("DROVANTIS_CLUSTER");
  unsetenv("HOME");
  auto cl = Connect();
  ASSERT_TRUE(cl->ForwardAdmin(base::Context::Background(), "ListNodes", Json::object()));
  auto sent = Sent("forward_admin");
  ASSERT_EQ(sent.size(), cases.size() + 1);
  for (size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(sent[i]["method"], "ListNodes");
    EXPECT_EQ(sent[i]["home"], "/home/op");
    EXPECT_EQ(sent[i]["args"], cases[i].args);  // "__cluster" stays in args
    if (cases[i].want) EXPECT_EQ(sent[i]["__cluster"], cases[i].want);
    else EXPECT_FALSE(sent[i].contains("__cluster"));
  }
  EXPECT_EQ(sent.back()["home"], "");
}

TEST_F(LocalTest, DialFailureAndClose) {
  auto missing = Local::LocalConnect(dir_ / "none.sock");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("local: dial " + (dir_ / "none.sock") + ": "));
  Serve({Answer("status", Json::object())});
  auto cl = Connect();
  EXPECT_TRUE(cl->Close());
  EXPECT_TRUE(cl->Close());  // a second close does nothing
  EXPECT_FALSE(Call(*cl, "status"));
}

// clientFd finds the descriptor whose peer is the socket at path: the
// client end of a Local connected to it.
int clientFd(const std::string& path) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename());
    sockaddr_un peer{};
    socklen_t len = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sun_family == AF_UNIX &&
        path == peer.sun_path) {
      return fd;
    }
  }
  return -1;
}

// Nothing but this test's thread opens descriptors here (the listener is
// never served), so the number closed under the client stays free.
TEST(LocalCloseTest, ReportsTheFailureOfClosing) {
  Scratch dir;
  std::string path = dir / "quiet.sock";
  int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(lfd, 4), 0);
  auto cl = Local::LocalConnect(path);
  ASSERT_TRUE(cl);
  int fd = clientFd(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::close(fd), 0);  // gone behind the client's back
  auto st = (*cl)->Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "close unix " + path + ": " + "bad file descriptor");
  EXPECT_TRUE((*cl)->Close());  // and only once
  ::close(lfd);
}

// DialAs connects to path as the given user, in a child process when that
// needs dropping root, and gives the error text ("" when it connected).
std::string DialAs(const std::string& path, uid_t uid) {
  if (geteuid() != 0) {
    auto cl = api::Local::LocalConnect(path);
    return cl ? "" : cl.error().Message();
  }
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string msg = "could not drop root";
    if (setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0) {
      auto cl = api::Local::LocalConnect(path);
      msg = cl ? "" : cl.error().Message();
    }
    (void)!write(fds[1], msg.data(), msg.size());
    _exit(0);
  }
  close(fds[1]);
  std::string msg;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) msg.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return msg;
}

// A user outside the socket's group is told which group may use the
// socket; other dial failures stay as they were.
TEST(LocalDial, PermissionDeniedNamesTheSocketGroup) {
  Scratch dir;
  ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
  const std::string path = dir / "agent.sock";
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  const uid_t nobody = 65534;

  std::string denied = DialAs(path, geteuid() == 0 ? nobody : geteuid());
  EXPECT_TRUE(denied.starts_with("local: dial " + path + ": ")) << denied;
  EXPECT_NE(denied.find("permission denied"), std::string::npos) << denied;
  EXPECT_NE(denied.find("группе drovantis"), std::string::npos) << denied;

  std::string missing = DialAs(dir / "none.sock", geteuid() == 0 ? nobody : geteuid());
  EXPECT_NE(missing.find("no such file or directory"), std::string::npos) << missing;
  EXPECT_EQ(missing.find("группе"), std::string::npos) << missing;
  close(fd);
}

}  // namespace
}  // namespace drovantis::client::testing
