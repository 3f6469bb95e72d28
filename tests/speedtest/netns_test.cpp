// Tests between two namespaces over veth.  The responder's end is named
// drovantis0, so the default acceptance takes it as a tunnel; a second
// link with an ordinary name stands for a LAN.  Loss is injected with nft
// on the receiving side's input, where a drop does not fail the sender.
#include "tests/support/netns/netns.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/speedtest/speedtest.h"
#include "tests/support/speedtest/ns_responder.h"

namespace drovantis::speedtest {
namespace {

using namespace std::chrono_literals;
using testsupport::NetNs;
using testsupport::NsResponder;

constexpr const char* kTunnelAddr = "10.91.0.2";
constexpr const char* kLanAddr = "10.92.0.2";

// Link creates a veth pair from inside the namespaces, so the host never
// sees either name.
void Link(const NetNs& a, const std::string& nameA, const std::string& addrA, const NetNs& b, const std::string& nameB,
          const std::string& addrB) {
  auto must = [](const std::vector<std::string>& args) {
    auto st = testsupport::Ip(args);
    if (!st) throw std::runtime_error(st.error().Message());
  };
  must({"-n", b.Name(), "link", "add", nameB, "type", "veth", "peer", "name", nameA, "netns", a.Name()});
  must({"-n", a.Name(), "addr", "add", addrA, "dev", nameA});
  must({"-n", b.Name(), "addr", "add", addrB, "dev", nameB});
  must({"-n", a.Name(), "link", "set", nameA, "up"});
  must({"-n", b.Name(), "link", "set", nameB, "up"});
}

void Nft(const NetNs& ns, const std::string& rules) {
  auto r = testsupport::RunIn(ns, {"nft", rules});
  if (r.exit_code != 0) throw std::runtime_error("nft: " + r.err);
}

class SpeedtestNs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root (network namespaces)";
    client_ = std::make_unique<NetNs>("stc");
    server_ = std::make_unique<NetNs>("sts");
    Link(*client_, "vtun", "10.91.0.1/24", *server_, "drovantis0", "10.91.0.2/24");
    Link(*client_, "vlan", "10.92.0.1/24", *server_, "lan0", "10.92.0.2/24");
  }

  base::Result<Result> RunFromClient(Options o) {
    base::Result<Result> out = base::Fail(base::Errorf("not run"));
    auto st = testsupport::RunInNs(*client_, [&] { out = speedtest::Run(base::Context::Background(), o); });
    if (!st) return base::Fail(st.error());
    return out;
  }

  std::unique_ptr<NetNs> client_, server_;
};

TEST_F(SpeedtestNs, RatesLandWithinThreePercent) {
  for (uint64_t rate : {10000000ull, 100000000ull, 500000000ull}) {
    SCOPED_TRACE(rate);
    NsResponder r(*server_);
    auto res =
        RunFromClient(Options{.Addr = kTunnelAddr, .Duration = 2s, .Size = 1300, .Direction = "both", .RateBps = rate});
    ASSERT_TRUE(res) << res.error().Message();
    ASSERT_TRUE(res->Tx && res->Rx);
    double want = double(rate) / 1e6;
    EXPECT_NEAR(res->Tx->Mbps, want, want * 0.03);
    EXPECT_NEAR(res->Rx->Mbps, want, want * 0.03);
    EXPECT_LT(res->Tx->LossPct, 0.5);
    EXPECT_LT(res->Rx->LossPct, 0.5);
  }
}

TEST_F(SpeedtestNs, InjectedLossShowsInLossPct) {
  // 5% of DATA dropped on the way in, at each end.
  Nft(*server_,
      "add table inet st; add chain inet st in { type filter hook input priority 0; }; "
      "add rule inet st in udp dport 51999 @th,104,8 4 numgen random mod 100 < 5 drop");
  Nft(*client_,
      "add table inet st; add chain inet st in { type filter hook input priority 0; }; "
      "add rule inet st in udp sport 51999 @th,104,8 4 numgen random mod 100 < 5 drop");
  NsResponder r(*server_);
  auto res = RunFromClient(
      Options{.Addr = kTunnelAddr, .Duration = 2s, .Size = 1000, .Direction = "both", .RateBps = 40000000});
  ASSERT_TRUE(res) << res.error().Message();
  ASSERT_TRUE(res->Tx && res->Rx);
  EXPECT_NEAR(res->Tx->LossPct, 5, 1.5);
  EXPECT_NEAR(res->Rx->LossPct, 5, 1.5);
}

TEST_F(SpeedtestNs, OneLostReportAndStopBackKeepTheResult) {
  // The first REPORT and the first STOPBACK never reach the client.
  Nft(*client_,
      "add table inet st; add chain inet st in { type filter hook input priority 0; }; "
      "add rule inet st in udp sport 51999 @th,104,8 6 quota until 100 bytes counter drop; "
      "add rule inet st in udp sport 51999 @th,104,8 7 quota until 60 bytes counter drop");
  NsResponder r(*server_);
  auto res = RunFromClient(
      Options{.Addr = kTunnelAddr, .Duration = 1s, .Size = 1000, .Direction = "both", .RateBps = 20000000});
  ASSERT_TRUE(res) << res.error().Message();
  ASSERT_TRUE(res->Tx && res->Rx);
  EXPECT_LT(res->Tx->LossPct, 0.5);
  // DATA that came while the client still asked for its REPORT counts.
  EXPECT_LT(res->Rx->LossPct, 0.5);
  EXPECT_NEAR(res->Rx->Mbps, 20, 1);
  auto list = testsupport::RunIn(*client_, {"nft", "list", "table", "inet", "st"});
  // Exactly one REPORT (92 bytes) and one STOPBACK (52 bytes) were dropped.
  EXPECT_NE(list.out.find("counter packets 1 bytes 92 drop"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("counter packets 1 bytes 52 drop"), std::string::npos) << list.out;
}

TEST_F(SpeedtestNs, HelloFromAnOrdinaryInterfaceGetsNothing) {
  NsResponder r(*server_);
  auto res = RunFromClient(Options{.Addr = kLanAddr, .Duration = 200ms, .Direction = "tx"});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Message().starts_with("speedtest: нет ответа (порт 51999 открыт на цели?)"))
      << res.error().Message();
  // The same responder serves the tunnel side.
  auto ok = RunFromClient(Options{.Addr = kTunnelAddr, .Duration = 200ms, .Direction = "tx", .RateBps = 1000000});
  EXPECT_TRUE(ok) << ok.error().Message();
}

}  // namespace
}  // namespace drovantis::speedtest
