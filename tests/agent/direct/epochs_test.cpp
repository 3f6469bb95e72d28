// Network epochs: the stored counter and its bumps, the hold length, and
// which rises of a peer's epoch withdraw and later give back its direct
// path, with a chosen clock.
#include "internal/agent/direct/epochs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/agent/direct/supervision.h"
#include "internal/base/files.h"
#include "tests/agent/direct/supervision_fake.h"

namespace drovantis::agent {
namespace {

using testing::SwitchingDatapath;
using Call = SwitchingDatapath::Call;

// A fixed start makes the boundaries exact: a 15-second hold that begins here ends at kT0 + 15.
constexpr int64_t kT0 = 1'700'000'000;

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X characters in place, so the template must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/epochs-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets the hold variable for one scope, with null meaning unset. The destructor unsets it and does
// not bring back an earlier value, so after a nested use the variable is gone.
class HoldEnv {
 public:
  explicit HoldEnv(const char* v) {
    if (v) {
      ::setenv("DROVANTIS_P2P_HOLD_S", v, 1);
    } else {
      ::unsetenv("DROVANTIS_P2P_HOLD_S");
    }
  }
  ~HoldEnv() { ::unsetenv("DROVANTIS_P2P_HOLD_S"); }
};

TEST(NetEpoch, BumpsFromTheStoredValueAndSurvivesARestart) {
  TempDir dir;
  SpokeProfile p;
  p.dir = dir.path();
  EXPECT_EQ(loadNetEpoch(p.dir), 0u);
  // With no file the counter loads as 0, yet the first bump gives 2; after that each bump adds
  // one.
  EXPECT_EQ(bumpNetEpoch(p), 2u);
  EXPECT_EQ(bumpNetEpoch(p), 3u);
  EXPECT_EQ(bumpNetEpoch(p), 4u);
  EXPECT_EQ(p.netEpoch, 4u);
  EXPECT_EQ(*base::ReadFile(p.dir + "/net.epoch"), "4");
  struct stat st {};
  ASSERT_EQ(::stat((p.dir + "/net.epoch").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second profile on the same directory stands for a restart: its counter in memory is 0, but
  // the bump continues from the stored 4 to 5.
  SpokeProfile restarted;
  restarted.dir = dir.path();
  EXPECT_EQ(restarted.netEpoch, 0u) << "reported as 0 until the next change";
  EXPECT_EQ(bumpNetEpoch(restarted), 5u);

  // Without a directory nothing can be stored, so the second bump starts over and gives 2 again
  // instead of 3.
  SpokeProfile noDir;
  EXPECT_EQ(bumpNetEpoch(noDir), 2u);
  EXPECT_EQ(bumpNetEpoch(noDir), 2u);
}

TEST(NetEpoch, StoredTextReadsAsANumberOrZero) {
  TempDir dir;
  // Surrounding white space is accepted. The largest 64-bit value is kept, while one more reads as
  // 0 and is not clamped; signs, trailing letters and hex also give 0.
  const std::pair<const char*, uint64_t> cases[] = {
      {" 7\n", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 0},
      {"", 0},
      {"-1", 0},
      {"+3", 0},
      {"3x", 0},
      {"0x10", 0},
  };
  for (const auto& [text, want] : cases) {
    ASSERT_TRUE(writeProfileFile(dir.path(), "net.epoch", text));
    EXPECT_EQ(loadNetEpoch(dir.path()), want) << '"' << text << '"';
  }
  EXPECT_EQ(loadNetEpoch(dir.path() + "/missing"), 0u);
}

TEST(NetEpoch, HoldLengthFromTheEnvironment) {
  // Zero is a valid length and differs from unset. Negative or partly numeric text falls back to
  // 15, so "4s" is not read as 4.
  const std::pair<const char*, int64_t> cases[] = {
      {nullptr, 15}, {"0", 0}, {"40", 40}, {"-3", 15}, {"abc", 15}, {"4s", 15},
  };
  for (const auto& [v, want] : cases) {
    HoldEnv env(v);
    EXPECT_EQ(peerHoldS(), want) << (v ? v : "(unset)");
  }
}

// An empty addr leaves AllowedIPs empty. The endpoint is the same for each peer, as these tests
// tell peers apart by name, key and address.
dataplane::PeerSpec peer(const std::string& name, const std::string& key, bool direct, const std::string& addr) {
  dataplane::PeerSpec s;
  s.Name = name;
  s.PublicKey = key;
  s.Direct = direct;
  if (!addr.empty()) s.AllowedIPs = {addr};
  s.Endpoint = "198.51.100.7:51820";
  return s;
}

// Drives the epoch and release functions on one profile with a hand-moved clock; the datapath
// records the route changes they ask for.
class Holds : public ::testing::Test {
 protected:
  void SetUp() override {
    p_.cluster = "c1";
    p_.nodeName = "self";
    p_.dp = dp_;
    dataplane::InterfaceSpec spec;
    // The node's own entry is marked direct on purpose, so that its name is what must exclude it,
    // while "hub" is excluded by not being direct.
    spec.Peers = {peer("node-b", "keyB-0123456789", true, "10.77.0.2/32"),
                  peer("node-c", "keyC-0123456789", true, "10.77.0.3/32"),
                  peer("hub", "keyH-0123456789", false, "10.77.0.0/24"), peer("self", "keyS", true, "10.77.0.1/32")};
    p_.lastSpec = spec;
    p_.lastRawSpec = spec;
  }
  void epochs(std::map<std::string, uint64_t> e) { applyPeerNetEpochs(p_, ctx_, e, now_); }
  void release() { releaseHeldPeers(p_, ctx_, now_); }
  // Holds are keyed by public key, whereas epochs arrive keyed by node name, so expectations here
  // use keys.
  std::vector<std::string> held() {
    std::vector<std::string> keys;
    for (const auto& [k, _] : p_.peerHeldUntil) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  // Unsets the variable for the fixture's lifetime, so the 15-second default applies whatever
  // environment the tests are started from.
  HoldEnv env_{nullptr};
  base::ContextPtr ctx_ = base::Context::Background();
  std::shared_ptr<SwitchingDatapath> dp_ = std::make_shared<SwitchingDatapath>();
  SpokeProfile p_;
  int64_t now_ = kT0;
};

TEST_F(Holds, OnlyARiseOfADirectPeersEpochWithdraws) {
  struct Step {
    const char* what;
    std::map<std::string, uint64_t> epochs;
    std::vector<std::string> withdrawn;
  };
  // The steps share one profile and depend on their order. The lower epoch 2 is remembered without
  // a withdrawal, which is why 4 counts as a rise the second time.
  const Step steps[] = {
      {"first sighting is only remembered", {{"node-b", 3}, {"hub", 1}, {"self", 1}}, {}},
      {"the same epoch again", {{"node-b", 3}}, {}},
      {"a rise", {{"node-b", 4}}, {"keyB-0123456789"}},
      {"a lower one", {{"node-b", 2}}, {}},
      {"the old value after a lower one rises again", {{"node-b", 4}}, {"keyB-0123456789"}},
      {"epoch 0 is no news", {{"node-b", 0}}, {}},
      {"a relayed peer, the node itself, an unknown name", {{"hub", 9}, {"self", 9}, {"node-x", 9}}, {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // Drops the calls recorded so far, so each step is compared with its own withdrawals.
    dp_->Clear();
    epochs(s.epochs);
    std::vector<Call> want;
    // A withdrawal is a call that sets the peer's allowed addresses to an empty list.
    for (const auto& k : s.withdrawn) want.push_back({k, {}});
    EXPECT_EQ(dp_->Allowed(), want);
  }
  // The later report of epoch 0 has not overwritten the remembered 4.
  EXPECT_EQ(p_.peerNetEpoch.at("node-b"), 4u);
  EXPECT_EQ(held(), (std::vector<std::string>{"keyB-0123456789"}));
  EXPECT_EQ(p_.peerHeldUntil.at("keyB-0123456789"), now_ + 15);
  EXPECT_TRUE(directDisabled(p_, "keyB-0123456789")) << "an apply during the hold keeps it";
  EXPECT_FALSE(directDisabled(p_, "keyC-0123456789"));
}

TEST_F(Holds, RefusedWithdrawalHoldsNothing) {
  epochs({{"node-b", 1}});
  dp_->FailAllowed(true);
  epochs({{"node-b", 2}});
  EXPECT_TRUE(held().empty());
  dp_->FailAllowed(false);
  // Epoch 3 is above both 1 and 2, so it is a rise whether or not the refused attempt left 2
  // remembered.
  epochs({{"node-b", 3}});
  EXPECT_EQ(held(), (std::vector<std::string>{"keyB-0123456789"}));
}

TEST_F(Holds, GivenBackOnAFreshHandshakeOrAtTheEndOfTheHold) {
  epochs({{"node-b", 1}, {"node-c", 1}});
  epochs({{"node-b", 2}, {"node-c", 2}});
  ASSERT_EQ(held().size(), 2u);
  // The applied tunnel lacks the held peers' addresses; the hub's has them.
  p_.lastSpec->Peers[0].AllowedIPs.clear();
  dp_->Clear();

  now_ += 5;
  // Five seconds into the hold, a handshake 11 seconds old does not end it and one 10 seconds old
  // does. The latter dates from kT0 - 5, so it may even precede the withdrawal.
  dp_->SetHandshake("keyB-0123456789", now_ - 11);
  dp_->SetHandshake("keyC-0123456789", now_ - 10);
  release();
  EXPECT_EQ(dp_->Allowed(), (std::vector<Call>{{"keyC-0123456789", {"10.77.0.3/32"}}}));
  EXPECT_EQ(dp_->Kicks(), 1);
  EXPECT_EQ(held(), (std::vector<std::string>{"keyB-0123456789"}));

  // Checks both sides of the deadline: at 14 seconds node-b is still held, at exactly 15 it is
  // released without a new handshake.
  now_ = kT0 + 14;
  release();
  EXPECT_EQ(held().size(), 1u);
  now_ = kT0 + 15;
  release();
  EXPECT_TRUE(held().empty());
  EXPECT_EQ(dp_->Allowed().back(), (Call{"keyB-0123456789", {"10.77.0.2/32"}}));
  EXPECT_FALSE(directDisabled(p_, "keyB-0123456789"));
}

TEST_F(Holds, ZeroHoldWithdrawsAndGivesBackInOnePass) {
  // Overrides the unset default from the fixture. The hold then ends at the moment it starts, so a
  // release at the same now_ already gives the route back.
  HoldEnv zero("0");
  epochs({{"node-b", 1}});
  epochs({{"node-b", 2}});
  release();
  EXPECT_EQ(dp_->Allowed(), (std::vector<Call>{{"keyB-0123456789", {}}, {"keyB-0123456789", {"10.77.0.2/32"}}}));
  EXPECT_TRUE(held().empty());
}

// A peer that supervision has put on relay leaves the hold without its
// route, and a refused give-back leaves the hold too: in both cases the
// next apply or supervision sets the route again.
TEST_F(Holds, HoldEndsWithoutTheRouteWhenItCannotOrMustNotBeGivenBack) {
  // Supervision's own record says node-b is relayed, so the end of its hold must not restore the
  // direct route.
  directSupPeer relayed;
  relayed.pub = "keyB-0123456789";
  relayed.wgAddr = "10.77.0.2/32";
  relayed.cands = {"198.51.100.7:51820"};
  relayed.direct = false;
  p_.directSup[relayed.pub] = relayed;
  epochs({{"node-b", 1}, {"node-c", 1}});
  epochs({{"node-b", 2}, {"node-c", 2}});
  dp_->Clear();
  // Set after the withdrawals have succeeded, so that it is the give-back of node-c that gets
  // refused.
  dp_->FailAllowed(true);
  now_ += 15;
  release();
  EXPECT_TRUE(held().empty());
  dp_->FailAllowed(false);
  EXPECT_TRUE(dp_->Allowed().empty());
  // The hold is gone, so the answer now comes from the supervision record alone; node-c has no
  // such record and is enabled again.
  EXPECT_TRUE(directDisabled(p_, "keyB-0123456789")) << "still relayed by supervision";
  EXPECT_FALSE(directDisabled(p_, "keyC-0123456789"));
}

TEST_F(Holds, NothingWithoutADataPlaneOrAnAppliedTunnel) {
  SpokeProfile bare;
  bare.nodeName = "self";
  applyPeerNetEpochs(bare, ctx_, {{"node-b", 1}}, now_);
  applyPeerNetEpochs(bare, ctx_, {{"node-b", 2}}, now_);
  // Not even the epoch is remembered, so the next report once a data plane exists is a first
  // sighting and withdraws nothing.
  EXPECT_TRUE(bare.peerNetEpoch.empty());
  p_.lastSpec.reset();
  epochs({{"node-b", 1}});
  epochs({{"node-b", 2}});
  EXPECT_TRUE(p_.peerNetEpoch.empty());
  EXPECT_TRUE(dp_->Allowed().empty());
}

}  // namespace
}  // namespace drovantis::agent
