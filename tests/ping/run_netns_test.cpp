// Echo runs against a host in a namespace of their own: answered, ignored,
// dropped, refused with an unreachable answer, and two runs to one host at
// once, one of which the host never answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/ping/ping.h"
#include "tests/support/netns/netns.h"

namespace drovantis::ping {
namespace {

using namespace std::chrono_literals;
using testsupport::NetNs;
using testsupport::RunIn;

constexpr const char* kTarget = "10.81.0.2";

void Nft(const NetNs& ns, std::vector<std::string> words) {
  words.insert(words.begin(), "nft");
  auto r = RunIn(ns, words);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// InputFilter gives ns an input chain to which a test adds one rule.
void InputFilter(const NetNs& ns, std::vector<std::string> rule) {
  Nft(ns, {"add", "table", "inet", "t"});
  Nft(ns, {"add", "chain", "inet", "t", "in", "{", "type", "filter", "hook", "input", "priority", "0", ";", "}"});
  rule.insert(rule.begin(), {"add", "rule", "inet", "t", "in"});
  Nft(ns, rule);
}

class EchoRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root (network namespaces)";
    prober_ = std::make_unique<NetNs>("ping-a");
    target_ = std::make_unique<NetNs>("ping-b");
    link_ = std::make_unique<testsupport::VethPair>(*prober_, "10.81.0.1/24", *target_, "10.81.0.2/24");
  }

  base::Result<Result> RunFromProber(const std::string& addr, int count, int wait) {
    base::Result<Result> r = base::Fail(base::Errorf("not run"));
    EXPECT_TRUE(testsupport::RunInNs(*prober_, [&] { r = ping::Run("drovantis3", addr, count, wait); }));
    return r;
  }

  std::unique_ptr<NetNs> prober_, target_;
  std::unique_ptr<testsupport::VethPair> link_;
};

TEST_F(EchoRun, AnsweredIgnoredAndDropped) {
  auto ok = RunFromProber(kTarget, 3, 1);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Target, kTarget);
  EXPECT_EQ(ok->Addr, kTarget);
  EXPECT_EQ(ok->Iface, "drovantis3");
  EXPECT_EQ(ok->Sent, 3);
  EXPECT_EQ(ok->Received, 3);
  EXPECT_EQ(ok->LossPct, 0);
  EXPECT_GT(ok->Min, 0);
  EXPECT_LE(ok->Min, ok->Avg);
  EXPECT_LE(ok->Avg, ok->Max);

  // Count 0 means 4 echoes.
  auto dflt = RunFromProber(kTarget, 0, 1);
  ASSERT_TRUE(dflt);
  EXPECT_EQ(dflt->Sent, 4);
  EXPECT_EQ(dflt->Received, 4);

  // The second echo of each run is dropped: one lost of three.
  InputFilter(*target_, {"icmp", "type", "echo-request", "icmp", "sequence", "2", "drop"});
  auto partial = RunFromProber(kTarget, 3, 1);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->Received, 2);
  EXPECT_EQ(partial->LossPct, 33);

  Nft(*target_, {"flush", "chain", "inet", "t", "in"});
  Nft(*target_, {"add", "rule", "inet", "t", "in", "icmp", "type", "echo-request", "drop"});
  auto dropped = RunFromProber(kTarget, 2, 1);
  ASSERT_TRUE(dropped) << "lost echoes are no error";
  EXPECT_EQ(dropped->Received, 0);
  EXPECT_EQ(dropped->LossPct, 100);
  EXPECT_EQ(dropped->Min, 0);
  EXPECT_EQ(dropped->Avg, 0);
  EXPECT_EQ(dropped->Max, 0);

  Nft(*target_, {"flush", "ruleset"});
  ASSERT_EQ(RunIn(*target_, {"sysctl", "-w", "net.ipv4.icmp_echo_ignore_all=1"}).exit_code, 0);
  auto ignored = RunFromProber(kTarget, 2, 1);
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->Received, 0);
  EXPECT_EQ(ignored->LossPct, 100);
}

TEST_F(EchoRun, UnreachableEndsTheWaitAtOnce) {
  InputFilter(*target_, {"icmp", "type", "echo-request", "reject", "with", "icmp", "type", "host-unreachable"});
  auto start = std::chrono::steady_clock::now();
  auto r = RunFromProber(kTarget, 2, 10);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Received, 0);
  EXPECT_EQ(r->LossPct, 100);
  EXPECT_LT(took, 5s) << "each echo would otherwise wait its 10 s";
}

TEST_F(EchoRun, ConcurrentRunsKeepTheirRepliesApart) {
  constexpr uint16_t kSilenced = 0x5A5A;
  InputFilter(*target_, {"icmp", "type", "echo-request", "icmp", "id", std::to_string(kSilenced), "drop"});
  std::atomic<bool> silencedDone{false};
  base::Result<Result> silenced = base::Fail(base::Errorf("not run"));
  int answeredRuns = 0, wrongCounts = 0;
  std::thread quiet([&] {
    EXPECT_TRUE(testsupport::RunInNs(*prober_, [&] {
      silenced = ping_detail::RunWithID("", kTarget, 2, 1, kSilenced, false);
    }));
    silencedDone = true;
  });
  // The other run echoes with the same sequence numbers all the while.
  ASSERT_TRUE(testsupport::RunInNs(*prober_, [&] {
    while (!silencedDone) {
      auto r = ping_detail::RunWithID("", kTarget, 2, 1, kSilenced + 1, false);
      ++answeredRuns;
      if (!r || r->Received != 2) ++wrongCounts;
    }
  }));
  quiet.join();
  ASSERT_TRUE(silenced) << silenced.error().Message();
  EXPECT_EQ(silenced->Received, 0) << "replies of the other run were counted";
  EXPECT_GT(answeredRuns, 1);
  EXPECT_EQ(wrongCounts, 0);
}

TEST_F(EchoRun, BoundRunLeavesOnlyByItsDevice) {
  // The first echo on a fresh link waits for its carrier and ARP, which a
  // loaded machine can stretch past the 1 s these runs allow; what is
  // tested is where a bound run leaves, so the link answers first.
  bool answered = false;
  for (int i = 0; i < 10 && !answered; ++i) {
    auto r = RunFromProber(kTarget, 1, 1);
    answered = r && r->Received == 1;
  }
  ASSERT_TRUE(answered) << "the link never answered";
  auto viaLink = testsupport::RunInNs(*prober_, [&] {
    auto r = RunBound(link_->NameA(), kTarget, 1, 1);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Received, 1);
    auto wrong = RunBound("lo", kTarget, 1, 1);
    ASSERT_TRUE(wrong) << wrong.error().Message();
    EXPECT_EQ(wrong->Received, 0);
    auto missing = RunBound("nosuchdev0", kTarget, 1, 1);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Message().starts_with("ping 10.81.0.2: raw icmp: ")) << missing.error().Message();
  });
  EXPECT_TRUE(viaLink);
}

TEST(EchoRunOpen, BadAddressFailsTheRun) {
  auto r = ping::Run("", "no-such-host.invalid", 1, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("ping no-such-host.invalid: raw icmp: ")) << r.error().Message();
}

}  // namespace
}  // namespace drovantis::ping
