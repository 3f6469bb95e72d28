/*
 * Drives the userspace datapath through its public calls, first without a session and then as a
 * real tunnel. The first test gives no listen port, so the answers come from the stored
 * configuration alone. The namespace tests join two network namespaces with a veth pair, run one
 * datapath in each, and judge the tunnel by pinging through it. Each side is brought up inside its
 * own namespace by ensuring the interface and then applying a spec that names the other side's key
 * and endpoint. These tests need root and are skipped without it.
 */
#include "internal/dataplane/userspace/userspace.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/netns/netns.h"

namespace drovantis::dataplane {
namespace {

using testsupport::NetNs;
using testsupport::RunIn;
using testsupport::RunInNs;
using testsupport::VethPair;

WGKeypair Keys() {
  auto k = GenerateWGKeypair();
  EXPECT_TRUE(k);
  return *k;
}

PeerSpec Peer(const WGKeypair& k, std::vector<std::string> allowed, std::string endpoint = "", bool remove = false) {
  PeerSpec p;
  p.PublicKey = k.PubBase64();
  p.AllowedIPs = std::move(allowed);
  p.Endpoint = std::move(endpoint);
  p.Direct = true;
  p.Remove = remove;
  return p;
}

TEST(UserspaceDP, WithoutSessionAnswersFromTheConfiguration) {
  auto dp = NewUserspaceDP("drovantis7");
  auto ctx = base::Context::Background();
  // Before any configuration the state is an error, while handshakes and counters answer with
  // empty maps.
  auto before = dp->CurrentState(ctx);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().Message(), "userspace: интерфейс drovantis7 не инициализирован");
  EXPECT_TRUE(dp->Handshakes(ctx)->empty());
  EXPECT_TRUE(dp->Counters(ctx)->empty());

  WGKeypair a = Keys(), b = Keys(), gone = Keys();
  InterfaceSpec spec;
  spec.Name = "drovantis7";
  spec.ListenPort = 0;  // nothing opens until a port is known
  spec.PrivateKey.assign(a.Priv.begin(), a.Priv.end());
  // One spec carries both a peer to keep and one marked for removal, so the count of one below
  // shows that the mark is honoured.
  spec.Peers = {Peer(b, {"10.7.0.2/32"}, "192.0.2.1:51820"), Peer(gone, {"10.7.0.3/32"}, "", true)};
  ASSERT_TRUE(dp->ApplyConfig(ctx, spec));
  auto st = dp->CurrentState(ctx);
  ASSERT_TRUE(st);
  ASSERT_EQ(st->Peers.size(), 1u) << "removed peers are not reported";
  EXPECT_EQ(st->Peers[0].PublicKey, b.PubBase64());
  EXPECT_EQ(st->Peers[0].Endpoint, "192.0.2.1:51820");
  EXPECT_EQ(st->Peers[0].LastHandshake, 0);
  EXPECT_EQ(st->Name, "drovantis7");
  // The public key is left empty in this state although a private key was configured.
  EXPECT_TRUE(st->PublicKey.empty());
  EXPECT_EQ(dp->IfaceName(), "drovantis7");
  EXPECT_EQ((*dp->Handshakes(ctx))[b.PubBase64()].LastHandshake, 0);
  // With no session open, these calls must succeed quietly, so callers need not know whether the
  // tunnel is up. Rotation reports 0 because there are no sockets to rotate.
  EXPECT_TRUE(dp->SendProbe(ctx, b.PubBase64()));
  EXPECT_TRUE(dp->SetPeerEndpoint(ctx, b.PubBase64(), "192.0.2.9:1"));
  EXPECT_TRUE(dp->SetPeerAllowed(ctx, b.PubBase64(), {}));
  EXPECT_TRUE(dp->BFDStats(ctx)->empty());
  EXPECT_FALSE(dp->PeerDirectAlive(b.PubBase64()));
  EXPECT_EQ(dp->RotateHubSocksAll(), 0);
  dp->KickHandshakes();
  dp->RekeyAll();
  EXPECT_EQ(dp->Name(), "userspace");
  EXPECT_TRUE(dp->SupportsTrustSrc());
  // Close must work when nothing was opened, and again after that.
  EXPECT_TRUE(dp->Close());
  EXPECT_TRUE(dp->Close());
  EXPECT_TRUE(dp->CurrentState(ctx)) << "Close keeps the stored state";
  EXPECT_NE(CapabilityOf<HubSocksRotator>(dp.get()), nullptr);
}

// Two namespaces over a veth; each runs a userspace tunnel through the
// Datapath contract alone.
class UserspaceDPNetns : public ::testing::Test {
 protected:
  // The namespaces have to exist before the veth pair that joins them.
  void SetUp() override {
    if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root (network namespaces)";
    a_ = std::make_unique<NetNs>("usa");
    b_ = std::make_unique<NetNs>("usb");
    link_ = std::make_unique<VethPair>(*a_, "10.66.0.1/24", *b_, "10.66.0.2/24");
    ka_ = Keys();
    kb_ = Keys();
    // The two specs mirror each other: each side lists the other's key, tunnel address and veth
    // address.
    spec_a_ = SpecFor(ka_, kb_, "10.77.0.1/24", "10.77.0.2/32", "10.66.0.2:51820");
    spec_b_ = SpecFor(kb_, ka_, "10.77.0.2/24", "10.77.0.1/32", "10.66.0.1:51820");
  }

  static InterfaceSpec SpecFor(const WGKeypair& self, const WGKeypair& peer, std::string addr, std::string allowed,
                               std::string endpoint) {
    InterfaceSpec s;
    s.Name = "drovantis0";
    s.ListenPort = 51820;
    s.PrivateKey.assign(self.Priv.begin(), self.Priv.end());
    s.Address = std::move(addr);
    // The peer is allowed its own /32 and also the whole tunnel network.
    PeerSpec p = Peer(peer, {std::move(allowed), "10.77.0.0/24"}, std::move(endpoint));
    p.Keepalive = 5;
    s.Peers = {p};
    return s;
  }

  // Sockets and devices belong to the network namespace of the thread that creates them, so both
  // calls run inside ns. An ASSERT in the lambda leaves just the lambda.
  void Apply(const NetNs& ns, UserspaceDP& dp, const InterfaceSpec& spec) {
    ASSERT_TRUE(RunInNs(ns, [&] {
      auto ctx = base::Context::Background();
      ASSERT_TRUE(dp.EnsureInterface(ctx));
      auto st = dp.ApplyConfig(ctx, spec);
      ASSERT_TRUE(st) << st.error().Message();
    }));
  }

  // The first packets may be lost while the handshake is still running, so one answer in ten tries
  // is enough. Each try waits at most a second for its reply, which bounds a dead tunnel to about
  // ten seconds.
  bool PingBtoA() {
    for (int i = 0; i < 10; i++) {
      if (RunIn(*b_, {"ping", "-c", "1", "-W", "1", "10.77.0.1"}).exit_code == 0) return true;
    }
    return false;
  }

  // Members are destroyed in reverse order, so the link goes away before the namespaces it
  // connects.
  std::unique_ptr<NetNs> a_, b_;
  std::unique_ptr<VethPair> link_;
  WGKeypair ka_, kb_;
  InterfaceSpec spec_a_, spec_b_;
};

TEST_F(UserspaceDPNetns, TunnelUpDownAndUpAgain) {
  // Both devices can have the same name because they live in different namespaces.
  auto dpa = NewUserspaceDP("drovantis0");
  auto dpb = NewUserspaceDP("drovantis0");
  Apply(*a_, *dpa, spec_a_);
  Apply(*b_, *dpb, spec_b_);
  ASSERT_TRUE(PingBtoA());

  auto ctx = base::Context::Background();
  const std::string pa = ka_.PubBase64();
  auto counters = dpb->Counters(ctx);
  ASSERT_TRUE(counters);
  // The maps are keyed by the remote peer's public key, so side b looks itself up under a's key.
  // An answered ping needs traffic both ways, hence both counters.
  EXPECT_GT((*counters)[pa].Rx, 0u);
  EXPECT_GT((*counters)[pa].Tx, 0u);
  EXPECT_GT((*dpb->Handshakes(ctx))[pa].LastHandshake, 0);
  auto st = dpb->CurrentState(ctx);
  ASSERT_TRUE(st);
  ASSERT_EQ(st->Peers.size(), 1u);
  EXPECT_GT(st->Peers[0].LastHandshake, 0);
  EXPECT_EQ(dpb->IfaceName(), "drovantis0");

  // A second apply hands the spec to the running session and opens nothing new.
  Apply(*b_, *dpb, spec_b_);
  ASSERT_TRUE(PingBtoA());

  ASSERT_TRUE(dpb->Close());
  EXPECT_NE(RunIn(*b_, {"ping", "-c", "1", "-W", "1", "10.77.0.1"}).exit_code, 0);
  EXPECT_NE(RunIn(*b_, {"ip", "link", "show", "drovantis0"}).exit_code, 0) << "Close removes the TUN device";

  // The same object is used again after Close while side a keeps running, so a has to accept a new
  // handshake from a peer it already knows.
  Apply(*b_, *dpb, spec_b_);
  EXPECT_TRUE(PingBtoA()) << "the tunnel comes back after Close";
  (void)dpa->Close();
  (void)dpb->Close();
}

// In full-tunnel mode the peer's allowed networks hold the default route;
// the host's own default route must stay as it was, or the tunnel's
// datagrams would loop into the tunnel and the host would be left without
// one once the tunnel closes.
TEST_F(UserspaceDPNetns, FullTunnelLeavesTheHostDefaultRouteAlone) {
  ASSERT_EQ(RunIn(*a_, {"ip", "route", "add", "default", "via", "10.66.0.2"}).exit_code, 0);
  auto defaultRoute = [&] { return RunIn(*a_, {"ip", "route", "show", "default"}).out; };
  const std::string before = defaultRoute();
  // Without this check the later comparisons could pass on two empty strings.
  ASSERT_NE(before.find("via 10.66.0.2"), std::string::npos) << before;

  // Only side a gets the default network; side b keeps its ordinary spec.
  InterfaceSpec full = spec_a_;
  full.Peers[0].AllowedIPs = {"0.0.0.0/0"};
  auto dpa = NewUserspaceDP("drovantis0");
  auto dpb = NewUserspaceDP("drovantis0");
  Apply(*a_, *dpa, full);
  Apply(*b_, *dpb, spec_b_);
  ASSERT_TRUE(PingBtoA());
  // Checking while the tunnel is up catches a route that was replaced, and checking again after
  // Close catches one that was removed.
  EXPECT_EQ(defaultRoute(), before);
  ASSERT_TRUE(dpa->Close());
  EXPECT_EQ(defaultRoute(), before);
  (void)dpb->Close();
}

}  // namespace
}  // namespace drovantis::dataplane
