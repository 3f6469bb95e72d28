// Sync passes against the fake hub with a real userspace tunnel: the spoke
// runs in one namespace, a userspace hub in another, joined by a veth.
// Routes go through the real route commands inside the spoke's namespace;
// NAT, firewall and split DNS are recorded stand-ins.
#include <gtest/gtest.h>

#include "internal/agent/profile/profile.h"
#include "internal/agent/sync/sync.h"
#include "internal/dataplane/host/routes.h"
#include "internal/dataplane/userspace/userspace.h"
#include "tests/agent/sync/fakes.h"
#include "tests/agent/sync/sync_fixture.h"
#include "tests/support/netns/netns.h"

namespace drovantis::agent {
namespace {

using testing::HostNetScope;
using testing::HubAnswer;
using testsupport::NetNs;
using testsupport::Reply;
using testsupport::RunIn;
using testsupport::RunInNs;

// NsDatapath runs the tunnel's set-up and shut-down inside ns, so that its
// TUN device and sockets (and the tasks serving them) belong there.
class NsDatapath : public dataplane::Datapath {
 public:
  // Keeps a reference to the namespace, not a copy, so ns must outlive this object. The inner
  // back-end is shared.
  NsDatapath(const NetNs& ns, std::shared_ptr<dataplane::Datapath> inner) : ns_(ns), in_(std::move(inner)) {}

  base::Status ApplyConfig(const base::ContextPtr& ctx, const dataplane::InterfaceSpec& spec) override {
    return InNs([&] { return in_->ApplyConfig(ctx, spec); });
  }
  base::Status EnsureInterface(const base::ContextPtr& ctx) override {
    return InNs([&] { return in_->EnsureInterface(ctx); });
  }
  base::Status Close() override {
    return InNs([&] { return in_->Close(); });
  }
  // From here on the calls go straight to the inner back-end without entering the namespace: they
  // work on a device and sockets that already exist, and a Linux socket stays in the namespace it
  // was created in.
  base::Result<dataplane::BFDStatsByPeer> BFDStats(const base::ContextPtr& c) override { return in_->BFDStats(c); }
  base::Result<dataplane::CountersByPeer> Counters(const base::ContextPtr& c) override { return in_->Counters(c); }
  base::Result<dataplane::State> CurrentState(const base::ContextPtr& c) override { return in_->CurrentState(c); }
  base::Result<dataplane::HandshakesByPeer> Handshakes(const base::ContextPtr& c) override {
    return in_->Handshakes(c);
  }
  std::string IfaceName() override { return in_->IfaceName(); }
  std::string Name() override { return in_->Name(); }
  void RekeyAll() override { in_->RekeyAll(); }
  base::Status SendProbe(const base::ContextPtr& c, const std::string& k) override { return in_->SendProbe(c, k); }
  base::Status SetPeerAllowed(const base::ContextPtr& c, const std::string& k,
                              const std::vector<std::string>& a) override {
    return in_->SetPeerAllowed(c, k, a);
  }
  base::Status SetPeerEndpoint(const base::ContextPtr& c, const std::string& k, const std::string& e) override {
    return in_->SetPeerEndpoint(c, k, e);
  }
  bool SupportsTrustSrc() override { return in_->SupportsTrustSrc(); }

 private:
  // Two things can fail here, and entering the namespace comes first: if that fails, its error is
  // returned. Otherwise the result is whatever fn returned, carried out through the captured
  // local.
  base::Status InNs(const std::function<base::Status()>& fn) {
    base::Status out = base::Ok();
    auto entered = RunInNs(ns_, [&] { out = fn(); });
    if (!entered) return entered;
    return out;
  }
  const NetNs& ns_;
  std::shared_ptr<dataplane::Datapath> in_;
};

dataplane::WGKeypair Keys() {
  auto k = dataplane::GenerateWGKeypair();
  EXPECT_TRUE(k);
  return *k;
}

class SyncNetns : public ::testing::Test {
 protected:
  // Builds from the bottom up: the namespaces, the veth between them, both key pairs, the hub's
  // tunnel, and last the fake hub with the spoke's profile. Each step uses what the earlier ones
  // made.
  void SetUp() override {
    RequireRoot();
    hubNs_ = std::make_unique<NetNs>("snh");
    spokeNs_ = std::make_unique<NetNs>("sns");
    link_ = std::make_unique<testsupport::VethPair>(*hubNs_, "192.168.68.1/24", *spokeNs_, "192.168.68.2/24");
    hk_ = Keys();
    sk_ = Keys();

    dataplane::InterfaceSpec hs;
    hs.Name = "dhub2";
    hs.Server = true;
    hs.ListenPort = 51820;
    hs.PrivateKey.assign(hk_.Priv.begin(), hk_.Priv.end());
    hs.Address = "10.68.0.1/24";
    // The keys cross over: the hub's tunnel gets the spoke's public key here, and the spoke learns
    // the hub's from Answer. The /32 must match the address that Answer hands out, or the hub
    // would drop the spoke's packets as coming from a source not allowed for that peer.
    dataplane::PeerSpec spoke;
    spoke.Name = "spoke-1";
    spoke.PublicKey = sk_.PubBase64();
    spoke.AllowedIPs = {"10.68.0.2/32"};
    hs.Peers = {spoke};
    hubDp_ = dataplane::NewUserspaceDP(hs.Name);
    ASSERT_TRUE(RunInNs(*hubNs_, [&] {
      auto st = hubDp_->ApplyConfig(base::Context::Background(), hs);
      ASSERT_TRUE(st) << st.error().Message();
    }));

    const NetNs* ns = spokeNs_.get();
    // Replaces the route step of the pass with the real one, run inside the spoke's namespace;
    // otherwise the routes would land in the namespace of the test process. The hook takes the
    // interface before the spec, while ApplySpokeRoutes takes it after.
    host_ = std::make_unique<HostNetScope>(
        [ns](const dataplane::SpokeRoutesState& prev, const std::string& iface, const dataplane::InterfaceSpec& spec) {
          // Starting from prev means that a failed entry into the namespace hands back the old
          // route state unchanged.
          dataplane::SpokeRoutesState out = prev;
          EXPECT_TRUE(RunInNs(*ns, [&] { out = dataplane::ApplySpokeRoutes(prev, spec, iface); }));
          return out;
        });
    // Started and dialled outside both namespaces, so fetches and reports do not cross the veth
    // and keep working whatever the spoke's routes do.
    hub_ = testing::StartHub();
    ASSERT_TRUE(hub_);
    std::shared_ptr<dataplane::Datapath> inner = dataplane::NewUserspaceDP("drovantis0");
    spokeDp_ = std::make_shared<NsDatapath>(*spokeNs_, inner);
    p_ = testing::NewProfile(dir_.Path(), spokeDp_, testing::ClientFor(*hub_));
  }

  // Runs even when SetUp stopped at a failed ASSERT, hence the null checks. The tunnels are closed
  // here, while the namespaces still exist; the members that own those are destroyed after this
  // returns.
  void TearDown() override {
    if (spokeDp_) (void)spokeDp_->Close();
    if (hubDp_) (void)hubDp_->Close();
    host_.reset();
  }

  // Queues one answer and runs one pass with a 5 s limit. On success the new etag becomes the one
  // the next fetch sends, while a failed pass leaves the old one in place. The fetch after "e1"
  // therefore carries "e1".
  base::Status Pass(const v1::FetchResponse& answer) {
    hub_->AnswerOnce("FetchConfig", Reply::With(answer));
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
    auto st = syncOnce(*p_, ctx, sk_);
    cancel();
    if (st) p_->etag = p_->lastEtag;
    return st;
  }

  v1::FetchResponse Answer(const std::string& etag) {
    return HubAnswer(etag, hk_.PubBase64(), "192.168.68.1:51820", "10.68.0.0/24", "10.68.0.2/24");
  }

  std::string InSpoke(const std::vector<std::string>& argv) { return RunIn(*spokeNs_, argv).out; }

  // The first packets can be lost while the tunnel's handshake is still running, so up to 15 pings
  // are tried, each waiting at most a second for its reply. The first reply ends the loop.
  bool PingHub() {
    for (int i = 0; i < 15; i++) {
      if (RunIn(*spokeNs_, {"ping", "-c", "1", "-W", "1", "10.68.0.1"}).exit_code == 0) return true;
    }
    return false;
  }

  // Members are destroyed in reverse order of declaration, so the profile and the back-ends go
  // before the namespaces they refer to, and the temporary directory goes last.
  testing::TempDir dir_;
  std::unique_ptr<NetNs> hubNs_, spokeNs_;
  std::unique_ptr<testsupport::VethPair> link_;
  dataplane::WGKeypair hk_, sk_;
  std::shared_ptr<dataplane::Datapath> hubDp_, spokeDp_;
  std::unique_ptr<HostNetScope> host_;
  std::unique_ptr<testsupport::FakeHub> hub_;
  SpokeProfilePtr p_;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Three passes on one profile, each starting from the state the last one left: a plain tunnel on a
// node that is an exit, then full tunnel through the hub, then back to the subnet alone.
TEST_F(SyncNetns, TunnelRoutesExitNatAndDnsFollowTheHub) {
  auto first = Answer("e1");
  first.set_exit_node(true);
  first.set_internal_domain("corp.internal");
  first.set_dns_server("10.68.0.1");
  auto st = Pass(first);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(PingHub()) << "the delta brought the tunnel up";
  EXPECT_TRUE(Has(InSpoke({"ip", "-4", "route", "show"}), "10.68.0.0/24 dev drovantis0"));
  EXPECT_TRUE(Has(InSpoke({"ip", "-4", "addr", "show", "dev", "drovantis0"}), "10.68.0.2"));
  EXPECT_EQ(hub_->Count("ReportStatus"), 1u);
  EXPECT_EQ(host_->nat->Lines(), std::vector<std::string>{"enable drovantis0"});
  EXPECT_EQ(host_->dns->Lines(), std::vector<std::string>{"apply drovantis0 corp.internal 10.68.0.1"});

  // A new etag whose hub peer carries the default route, with this node's
  // exit intent on and the node no longer an exit: full tunnel, NAT off.
  auto exit = Answer("e2");
  exit.set_exit_use("on");
  exit.mutable_delta()->mutable_add(0)->set_allowed_ips("10.68.0.0/24,0.0.0.0/0");
  st = Pass(exit);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(hub_->Requests("FetchConfig").back().As<v1::FetchRequest>().etag(), "e1");
  // In full tunnel the default route sits in table 100 and is reached through an ip rule, so both
  // are checked; either one alone would not steer traffic.
  EXPECT_TRUE(Has(InSpoke({"ip", "-4", "route", "show", "table", "100"}), "default dev drovantis0"));
  EXPECT_TRUE(Has(InSpoke({"ip", "rule", "show"}), "lookup 100"));
  EXPECT_EQ(host_->nat->Lines().back(), "disable");
  EXPECT_TRUE(PingHub()) << "the underlay still reaches the hub in full tunnel";

  // The hub turns the exit intent off: the default route leaves the tunnel.
  auto off = Answer("e3");
  off.set_exit_use("off");
  off.mutable_delta()->mutable_add(0)->set_allowed_ips("10.68.0.0/24,0.0.0.0/0");
  st = Pass(off);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(Has(InSpoke({"ip", "-4", "route", "show", "table", "100"}), "default dev drovantis0"));
  EXPECT_TRUE(Has(InSpoke({"ip", "-4", "route", "show"}), "10.68.0.0/24 dev drovantis0"));
  auto applied = lastSpecOf(*p_);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->Peers[0].AllowedIPs, std::vector<std::string>{"10.68.0.0/24"});
  EXPECT_TRUE(PingHub());
  // One report for each of the three passes that succeeded.
  EXPECT_EQ(hub_->Count("ReportStatus"), 3u);
}

// The check on hub values comes before anything is applied, so a bad answer costs the pass but not
// the tunnel. The one report counted is from the first pass, and the etag stays at "e1", so the
// refused answer does not count as taken.
TEST_F(SyncNetns, ARefusedHubValueKeepsTheRunningTunnelAndSendsNoReport) {
  ASSERT_TRUE(Pass(Answer("e1")));
  ASSERT_TRUE(PingHub());
  auto bad = Answer("e2");
  bad.set_address("10.68.0.9/24; ip link del drovantis0");
  EXPECT_FALSE(Pass(bad));
  EXPECT_EQ(hub_->Count("ReportStatus"), 1u);
  EXPECT_EQ(p_->lastEtag, "e1");
  EXPECT_TRUE(PingHub()) << "the previous tunnel stays in force";
}

}  // namespace
}  // namespace drovantis::agent
