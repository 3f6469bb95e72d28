// The client against an agent that answers badly: a line without end, a
// huge one, one that trickles in, texts holding NUL bytes; and its own
// arguments echoed back in errors.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "internal/api/local/local_client.h"
#include "tests/cmd/drovantis/support.h"

namespace drovantis::client::testing {
namespace {

using api::Local;
using Clock = std::chrono::steady_clock;

// Trickler answers every connection with one byte every 10 ms, never a
// line feed, until the client goes away.
class Trickler {
 public:
  explicit Trickler(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path_.copy(a.sun_path, sizeof a.sun_path - 1);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char req[256];
      (void)::recv(c, req, sizeof req, 0);
      while (!stop_ && ::send(c, "x", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::close(c);
    });
  }
  ~Trickler() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(ClientTest, AnswersTheClientCannotTake) {
  const size_t cap = api::LocalLimits{}.answerBytes;
  struct Case {
    std::string what;
    std::string raw;
    bool newline;
    std::string error;
  };
  const std::vector<Case> cases = {
      // A line beyond the cap ends the call once the cap is passed, not
      // when the agent stops sending.
      {"no newline", R"({"id":1,"result":{"s":")" + std::string(cap, 'a'), false,
       fmt::format("local: read: ответ длиннее {} байт", cap)},
      {"huge line", R"({"id":1,"result":{"s":")" + std::string(cap, 'a') + R"("},"error":""})", true,
       fmt::format("local: read: ответ длиннее {} байт", cap)},
      {"NUL in a result text", R"({"id":1,"result":{"clusters":["a\u0000b"]},"error":""})", true,
       "local: ответ: текст с байтом NUL"},
      {"NUL in a key", R"({"id":1,"result":{"a\u0000":1},"error":""})", true, "local: ответ: текст с байтом NUL"},
      {"NUL in the error", R"({"id":1,"result":null,"error":"bad\u0000"})", true, "local: ответ: текст с байтом NUL"},
  };
  std::vector<FakeRule> rules;
  for (const auto& c : cases) {
    FakeRule r;
    r.raw = true;
    r.rawLine = c.raw;
    r.rawNoNewline = !c.newline;
    r.delayMs = 0;
    r.times = 1;
    rules.push_back(r);
  }
  Serve(rules);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cl = Local::LocalConnect(agent_->Path(), {std::chrono::seconds(5), std::chrono::seconds(20)});
    ASSERT_TRUE(cl);
    const auto start = Clock::now();
    auto res = (*cl)->Call(base::Context::Background(), "status", Json::object());
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(), c.error);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  }
}

// The read limit holds for the whole answer: bytes that keep coming one
// at a time do not stretch it.
TEST_F(ClientTest, ATricklingAnswerEndsAtTheReadLimit) {
  Trickler slow(dir_ / "slow.sock");
  ASSERT_TRUE(slow.ok());
  auto cl = Local::LocalConnect(dir_ / "slow.sock", {std::chrono::seconds(1), std::chrono::milliseconds(500)});
  ASSERT_TRUE(cl);
  const auto start = Clock::now();
  auto res = (*cl)->Call(base::Context::Background(), "status", Json::object());
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(base::ErrorKind::kTimeout)) << res.error().Message();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
}

// A view never prints an answer it cannot render: the command fails with
// status 1 instead of printing nothing and succeeding.
TEST_F(ClientTest, AnswersWithNulBytesFailTheCommand) {
  FakeRule nul;
  nul.raw = true;
  nul.rawLine = R"({"id":1,"result":{"clusters":[{"cluster":"a\u0000b","role":"spoke"}],"default":"a\u0000b",)"
                R"("target":"a\u0000b","rtt_ms":1},"error":""})";
  Serve({nul});
  for (std::vector<std::string> args : {std::vector<std::string>{"cluster", "ls"}, {"show", "brief"}, {"ping", "x"}}) {
    SCOPED_TRACE(args[0]);
    Ran r = Run(args);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(r.out.find('\0'), std::string::npos);
    EXPECT_NE(r.err.find("байтом NUL"), std::string::npos) << r.err;
  }
}

// What the client repeats of its arguments is clipped and escaped, as the
// agent does with the texts it logs.
TEST_F(ClientTest, EchoedArgumentsAreClippedAndEscaped) {
  Serve({Failing("status", "x")});
  const std::string huge(1 << 20, 'z');
  const std::string title = "\x1b]0;owned\x07";
  struct Case {
    std::vector<std::string> args;
    std::string want;  // a part of standard error
  } cases[] = {
      {{huge}, "The following argument was not expected: " + std::string(256, 'z') + "…"},
      {{"show", title}, "The following argument was not expected: \\x1b]0;owned\\x07"},
      {{"help", title + huge}, "help: неизвестная команда"},
      {{"show", "brief", title}, "\\x1b]0;owned\\x07"},
      {{"show",
        "\xc2\x9b"
        "31m"},
       "\\u009b31m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Ran r = Run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err.substr(0, 600);
    EXPECT_LT(r.err.size(), 2048u);
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.err.find('\x07'), std::string::npos);
    EXPECT_EQ(r.err.find("\xc2\x9b"), std::string::npos);
  }
}

}  // namespace
}  // namespace drovantis::client::testing
