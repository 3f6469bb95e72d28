// ping and speedtest: the params sent, the text of their results, and the
// progress line drawn while they run.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <streambuf>

#include "cmd/drovantis/admin/admin.h"
#include "cmd/drovantis/admin/progress.h"
#include "tests/cmd/drovantis/support.h"

namespace drovantis::client::testing {
namespace {

// Checks ping and speedtest at three levels: whole commands run against a fake agent, the render
// functions called directly, and the progress line written to a buffer shared between threads.
// Command tests load an answer with Serve, call Run, then compare the output and the recorded
// params. Direct rendering goes through render::setOut, which is reset with nullptr before the
// local stream dies. The progress test waits for a draw to show up in SyncBuf instead of sleeping
// for a guessed time.
TEST_F(ClientTest, PingAndSpeedtestSendTheirOptions) {
  // A bare error is enough of an answer here, since this test is about the params sent and not the
  // result text.
  Serve({Answer("ping", Json{{"error", "x"}}), Answer("speedtest", Json{{"error", "x"}})});
  struct Case {
    std::vector<std::string> args;
    std::string method;
    Json sent;
  };
  // The short command lines pin the defaults. --rate is given in millions: 50 goes out as
  // 50000000, while 0 stays 0.
  std::vector<Case> cases = {
      {{"ping", "n1"}, "ping", {{"name", "n1"}, {"count", 4}, {"wait", 1}}},
      {{"--cluster", "prod", "ping", "n1", "--count", "2", "--wait", "3"}, "ping",
       {{"name", "n1"}, {"count", 2}, {"wait", 3}, {"__cluster", "prod"}}},
      {{"speedtest", "n1"}, "speedtest",
       {{"name", "n1"}, {"duration", 5}, {"size", 1300}, {"direction", "both"}, {"rate", 0}}},
      // the limits are the agent's: the client passes the numbers on
      {{"speedtest", "n1", "--rate", "50", "--direction", "tx", "--duration", "30", "--size", "9000", "--cluster",
        "t"},
       "speedtest",
       {{"name", "n1"}, {"duration", 30}, {"size", 9000}, {"direction", "tx"}, {"rate", 50000000}, {"__cluster", "t"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = Run(c.args);
    // An answer's error text is printed; a ping that got no reply fails.
    EXPECT_EQ(r.code, c.method == "ping" ? 1 : 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "x\n");
    EXPECT_EQ(Sent(c.method).back(), c.sent);
  }
  // Nobody listens on this socket, so getting the --direction message instead of a connection
  // error shows that the value is checked before dialing.
  auto bad = RunIn(dir_ / "nobody.sock", {"speedtest", "n1", "--direction", "up"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "speedtest: --direction должен быть tx|rx|both\n");
}

TEST_F(ClientTest, PingText) {
  // The path "hub" is shown as "relay". Times get two decimals, so 1.234 becomes 1.23 and 10
  // becomes 10.00.
  Json full = {{"target", "n1"},  {"addr", "10.99.0.7"}, {"via", "hub-1"}, {"path", "hub"},
               {"iface", "drovantis0"}, {"sent", 4}, {"received", 3}, {"loss_pct", 25.0},
               {"rtt_min", 1.234},  {"rtt_avg", 2.5},   {"rtt_max", 10}};
  Json lost = {{"target", "n2"}, {"addr", "10.99.0.8"}, {"via", "hub-1"}, {"iface", "drovantis0"},
               {"sent", 4},      {"received", 0},      {"loss_pct", 100}};
  // loss_pct is left out on purpose: the text must then say 0%.
  Json direct = {{"target", "n3"}, {"addr", "10.99.0.9"}, {"via", "n3"}, {"path", "direct"},
                 {"iface", "drovantis1"}, {"sent", 1}, {"received", 1}, {"rtt_min", 0.5}, {"rtt_avg", 0.5},
                 {"rtt_max", 0.5}};
  Serve({Answer("ping", full)});
  EXPECT_EQ(Run({"ping", "n1"}).out,
            "pong n1 (10.99.0.7) · via hub-1 (relay) · iface drovantis0 · 4 пакета, потеря 25%\n"
            "rtt min/avg/max = 1.23/2.50/10.00 ms\n");
  EXPECT_TRUE(Run({"ping", "n1", "--json"}).out.starts_with("{\"addr\":\"10.99.0.7\",\"iface\":\"drovantis0\","));

  // Nothing answered: the same lines, and the status says it failed.
  agent_ = std::make_unique<FakeAgent>(dir_ / "lost.sock");
  // The first agent already holds a full answer for ping; this fresh one knows only the lost one.
  Serve({Answer("ping", lost)});
  // The failing status must not depend on the output form, and the result is still printed to
  // standard output in both.
  for (std::vector<std::string> args : {std::vector<std::string>{"ping", "n2"}, {"ping", "n2", "--json"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.code, 1) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("10.99.0.8"), std::string::npos) << r.out;
  }

  std::ostringstream s;
  render::setOut(&s);
  admin::renderPing(lost);  // a via without a path shows no via part
  admin::renderPing(direct);
  render::setOut(nullptr);
  // The lost ping has no rtt fields and so no rtt line.
  EXPECT_EQ(s.str(),
            "pong n2 (10.99.0.8) · iface drovantis0 · 4 пакета, потеря 100%\n"
            "pong n3 (10.99.0.9) · via n3 (direct) · iface drovantis1 · 1 пакета, потеря 0%\n"
            "rtt min/avg/max = 0.50/0.50/0.50 ms\n");
}

TEST_F(ClientTest, SpeedtestText) {
  // The figures exercise the rounding: packet rates are cut (9050.7 to 9050), while loss is
  // rounded to one decimal (0.26 to 0.3) and speeds to two (1030.456 to 1030.46). An rtt_after_ms
  // of 0 is still printed.
  Json both = Json::parse(R"({
    "target": "n1", "addr": "10.99.0.7", "via": "hub-1", "path": "hub", "iface": "drovantis0", "kind": "udp",
    "direction": "both", "size": 1300, "duration_s": 5.04, "rtt_before_ms": 1.5, "rtt_after_ms": 0,
    "tx": {"mbps": 94.123, "wire_mbps": 97.5, "pkt_per_sec": 9050.7, "loss_pct": 0.26, "packets": 45000},
    "rx": {"mbps": 1000, "wire_mbps": 1030.456, "pkt_per_sec": 96000, "loss_pct": 0}
  })");
  // An rx that is not an object drops its line without an error, absent tx numbers print as zero,
  // and with no rtt fields the rtt line goes too.
  Json txOnly = {{"target", "n2"}, {"addr", "10.99.0.8"}, {"iface", "drovantis0"}, {"kind", "udp"},
                 {"size", 1400},   {"duration_s", 2},     {"tx", {{"mbps", 1}}}, {"rx", "not a map"}};
  Serve({Answer("speedtest", both)});
  auto r = Run({"speedtest", "n1"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "speedtest n1 (10.99.0.7) · via hub-1 (relay) · iface drovantis0 · udp\n"
            "tx: 94.12 Mbit/s · wire 97.50 Mbit/s · 9050 pkt/s · loss 0.3%\n"
            "rx: 1000.00 Mbit/s · wire 1030.46 Mbit/s · 96000 pkt/s · loss 0.0%\n"
            "rtt before/after = 1.50/0.00 ms\n"
            "size 1300 B · 5.0 с\n");
  std::ostringstream s;
  render::setOut(&s);
  admin::renderSpeedtest(txOnly);
  // With an error in the result, its text is the whole output, with no header or size line.
  admin::renderSpeedtest(Json{{"error", "speedtest: узел не отвечает"}});
  render::setOut(nullptr);
  EXPECT_EQ(s.str(),
            "speedtest n2 (10.99.0.8) · iface drovantis0 · udp\n"
            "tx: 1.00 Mbit/s · wire 0.00 Mbit/s · 0 pkt/s · loss 0.0%\n"
            "size 1400 B · 2.0 с\n"
            "speedtest: узел не отвечает\n");
}

// A writer that the progress thread and the test may use at once; it tells
// the test when something was written.
class SyncBuf : public std::streambuf {
 public:
  // Returns a copy made under the lock, so the caller can search it while the other thread keeps
  // writing.
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  // Searches everything written so far, so text that arrived before the call counts at once.
  // Returns false if the part has not appeared within the limit.
  bool WaitFor(const std::string& part, std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return text_.find(part) != std::string::npos; });
  }

 protected:
  // The buffer sets up no put area, so single characters arrive here one by one and longer runs go
  // through xsputn; both end in put.
  int overflow(int c) override {
    if (c != EOF) put(std::string(1, static_cast<char>(c)));
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    put(std::string(s, static_cast<size_t>(n)));
    return n;
  }

 private:
  void put(const std::string& s) {
    {
      std::lock_guard lk(mu_);
      text_ += s;
    }
    // Notified after the lock is released, so a woken WaitFor can take mu_ straight away.
    cv_.notify_all();
  }
  // Guards text_; every read and write of it holds this lock.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

TEST(ProgressTest, DrawsWhileWaitingAndWipesTheLine) {
  using namespace std::chrono_literals;
  // Declared before the Progress that writes to it, so it outlives the drawing thread.
  SyncBuf buf;
  std::ostream term(&buf);
  {
    // 11 is the expected length in seconds, shown after "≈". The first 5ms is the delay before the
    // first draw, kept short so the test is quick.
    admin::Progress p(&term, "speedtest n1", 11, 5ms, 5ms);
    ASSERT_TRUE(buf.WaitFor("\rspeedtest n1: 0 с из ≈11 с", 10s)) << buf.Text();
    // The destructor still runs after this at the end of the block, so stopping must be fine to
    // follow with destruction.
    p.Stop();
  }
  std::string text = buf.Text();
  // Carriage return plus erase-to-end-of-line: the last thing written must leave the line blank
  // for the result.
  EXPECT_TRUE(text.ends_with("\r\033[K")) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);

  // a request done before the first draw leaves nothing behind
  SyncBuf quiet;
  std::ostream quietTerm(&quiet);
  { admin::Progress p(&quietTerm, "ping n1", 4, std::chrono::hours(1)); }
  // Not even the wipe sequence may appear when nothing was drawn. The one-hour delay also means
  // the destructor has to end the wait early, or the test would hang.
  EXPECT_EQ(quiet.Text(), "");
  // no terminal: --json, or output that is not standard output on a terminal
  EXPECT_EQ(admin::progressTerminal(true), nullptr);
  std::ostringstream s;
  render::setOut(&s);
  // Output is redirected to a string stream here, so there is no terminal to draw on even without
  // --json.
  EXPECT_EQ(admin::progressTerminal(false), nullptr);
  render::setOut(nullptr);
}

}  // namespace
}  // namespace drovantis::client::testing
