// Single passes of the spoke loop against two fake hubs of one cluster:
// a new uplink, the move off a hub that BFD shows dead, a hard sync error
// whose failover works against an ordinary one that ends the pass, and
// the exit toggle's re-apply.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/agent/control/control.h"
#include "internal/agent/exit/exit_intent.h"
#include "internal/agent/hubs/hub_select_env.h"
#include "internal/agent/loop/spoke_loop.h"
#include "internal/agent/profile/seams.h"
#include "tests/agent/direct/fake_datapath.h"
#include "tests/agent/loop/host_fakes.h"
#include "tests/agent/profile/support.h"
#include "tests/support/fakehub/fakehub.h"

namespace drovantis::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Reply;

constexpr const char* kHubPub = "aHViaHViaHViaHViaHViaHViaHViaHViaHViaHViaHU=";
constexpr const char* kEp1 = "198.51.100.7:51820";
constexpr const char* kEp2 = "198.51.100.8:51820";

dataplane::InterfaceSpec Tunnel() {
  dataplane::InterfaceSpec s;
  s.Name = "drovantis0";
  s.Address = "10.77.0.2/24";
  dataplane::PeerSpec hub;
  hub.Name = "hub-1";
  hub.PublicKey = kHubPub;
  hub.AllowedIPs = {"10.77.0.0/24"};
  hub.Endpoint = kEp1;
  s.Peers = {hub};
  return s;
}

class SpokePass : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = testing::CaptureLogs("debug");
    testing::ClearRegistry();
    backends_.Install(seams_);
    for (const char* name : {"hub-1", "hub-2"}) {
      testsupport::FakeHub::Options o;
      o.cluster = cluster_;
      o.name = name;
      auto h = testsupport::FakeHub::Start(o);
      ASSERT_TRUE(h) << h.error().Message();
      hubs_.push_back(std::move(*h));
    }
    HubSelectEnv env;
    env.ping = [](const std::string&, const std::string&) { return 10.0; };
    env.probeUDP = [this](const std::string& host, int port, base::Duration) {
      const bool ok = udpAlive_.contains(host + ":" + std::to_string(port));
      return dataplane::ProbeResult{ok, ok ? "" : "connection refused"};
    };
    env.hubReachable = [this](SpokeProfile&, const base::ContextPtr&, const KnownHub& h) {
      return !unreachable_.contains(h.Name);
    };
    setHubSelectEnvForTest(env);
    h_ = api::NewLocalHandlerDefault({}, nullptr, dir_.Path() + "/default.cluster");
    p_ = Start();
  }
  void TearDown() override {
    setHubSelectEnvForTest({});
    testing::ClearRegistry();
  }

  // Start: the profile as a few passes leave it: a tunnel applied through
  // hub-1, the control connection on hub-1, one full fetch behind it.
  SpokeProfilePtr Start() {
    dir_.Complete("c");
    auto p = loadSpokeProfile(dir_.Path(), "c", "userspace", ExitParams{});
    EXPECT_TRUE(p) << p.error().Message();
    SpokeProfilePtr sp = *p;
    h_->AddCluster(api::ClusterRef{"c", "spoke"});
    {
      std::lock_guard<std::mutex> lk(ProfilesMu);
      agentProfiles["c"] = sp;
    }
    sp->knownHubs = {Known(0), Known(1)};
    sp->masterHub = sp->hubActive = "hub-1";
    sp->hubEvaluated = true;
    sp->subnet = "10.77.0.0/24";
    sp->lastHubEndpoint = kEp1;
    {
      std::lock_guard<std::mutex> lk(sp->liveMu);
      sp->lastRawSpec = sp->lastSpec = Tunnel();
    }
    sp->appliedToggleOff = exitToggleOff(*sp);
    sp->etag = sp->lastEtag = "e1";
    auto cl = api::DialPinned(Hub(0).Addr(), Hub(0).Pin(), sp->id);
    EXPECT_TRUE(cl);
    adoptControl(*sp, *cl, Hub(0).Addr(), h_.get());
    for (auto& h : hubs_) h->Answer("FetchConfig", Reply::With(Answer("e2")));
    return sp;
  }
  testsupport::FakeHub& Hub(size_t i) { return *hubs_.at(i); }
  KnownHub Known(size_t i) { return KnownHub{Hub(i).Name(), "hub", Hub(i).Addr(), "", Hub(i).Pin(), true}; }
  // Answer: no change of the tunnel, the two hubs with master the leader.
  v1::FetchResponse Answer(const std::string& etag, const std::string& master = "hub-1") {
    v1::FetchResponse r;
    r.set_etag(etag);
    r.set_profile_enabled(true);
    r.set_profile_dns(true);
    r.set_profile_lan(true);
    for (size_t i = 0; i < hubs_.size(); ++i) {
      auto* e = r.add_hub_endpoints();
      e->set_name(Hub(i).Name());
      e->set_role("hub");
      e->set_control_ep(Hub(i).Addr());
      e->set_pin(Hub(i).Pin());
      e->set_master(Hub(i).Name() == master);
    }
    return r;
  }
  // The etag the last fetch to hub i carried.
  std::string SentEtag(size_t i) {
    auto reqs = Hub(i).Requests("FetchConfig");
    return reqs.empty() ? "<none>" : reqs.back().As<v1::FetchRequest>().etag();
  }
  PassNext Pass() { return spokePass(p_, base::Context::Background(), h_.get()); }
  size_t Applies() { return std::dynamic_pointer_cast<testing::FakeDatapath>(p_->dp)->Applied().size(); }
  void WithBFD() {
    supParams t = params(*p_);
    t.bfdEnabled = true;
    p_->curParams = std::make_shared<const supParams>(t);
  }
  // BFD shows hub-1 dead: its last reply is a minute old.
  void Hub1DeadByBFD() {
    auto dp = std::make_shared<monitor::testing::FakeDatapath>();
    const int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    dp->SetBFD(kHubPub, dataplane::BFDPeerStats{1'000'000, now - 60'000'000'000, 0, 1});
    p_->dp = dp;
  }

  testing::TuningEnv tuning_;
  testing::DataDir dir_;
  HostNetSeams seams_;
  testing::HostFakes hosts_{seams_};
  testing::FakeBackends backends_;
  std::shared_ptr<testing::LogCapture> log_;
  std::shared_ptr<testsupport::FakeCluster> cluster_ = std::make_shared<testsupport::FakeCluster>("c");
  std::vector<std::unique_ptr<testsupport::FakeHub>> hubs_;
  std::set<std::string> udpAlive_, unreachable_;
  std::shared_ptr<api::LocalHandlerImpl> h_;
  SpokeProfilePtr p_;
};

TEST_F(SpokePass, AQuietPassRunsToItsEnd) {
  EXPECT_EQ(Pass(), PassNext::kWaitTickOrPoke);
  EXPECT_EQ(SentEtag(0), "e1");
  EXPECT_EQ(p_->etag, "e2");
  EXPECT_EQ(Applies(), 0u) << "nothing changed";
  EXPECT_FALSE(p_->lastProbeOk) << "the hub probe ran: its entry point does not answer";
}

TEST_F(SpokePass, ANewUplinkKeyCallsNetworkChanged) {
  p_->routes.HostKey = "eth0|192.0.2.10";
  p_->hubEndpointOverride = kEp2;
  const uint64_t epoch = p_->netEpoch;
  Pass();
  EXPECT_EQ(p_->routes.HostKey, hosts_.hostKey);
  EXPECT_GT(p_->netEpoch, epoch);
  EXPECT_TRUE(p_->hubEndpointOverride.empty()) << "what the old uplink taught is gone";

  // The same key again, and a first key after none: no change of network.
  const uint64_t after = p_->netEpoch;
  Pass();
  p_->routes.HostKey.clear();
  Pass();
  EXPECT_EQ(p_->netEpoch, after);
}

TEST_F(SpokePass, APrimaryChosenInsideTheSyncClearsTheEtag) {
  p_->hubActive.clear();
  unreachable_ = {"hub-1"};
  Hub(1).Stop();  // the control connection stays where it is
  EXPECT_EQ(Pass(), PassNext::kWaitTickOrPoke);
  EXPECT_EQ(p_->hubActive, "hub-2");
  EXPECT_EQ(p_->etag, "") << "the next fetch asks for the whole configuration";
}

TEST_F(SpokePass, HardErrorWithFailoverGoesOnOrdinaryErrorEndsThePass) {
  // The toggle changed: only a pass that reaches its end re-applies.
  ASSERT_TRUE(base::WriteFile(dir_.Path() + "/exit.toggle", "on", 0600));

  Hub(0).AnswerOnce("ReportStatus", Reply::Error(grpc::StatusCode::UNAVAILABLE, "busy"));
  EXPECT_EQ(Pass(), PassNext::kWaitTick);
  EXPECT_EQ(log_->Count("WRN sync[c]: status: rpc error: code = UNAVAILABLE desc = busy"), 1u) << log_->Text();
  EXPECT_EQ(p_->lastAddr, Hub(0).Addr()) << "no failover for an ordinary error";
  EXPECT_EQ(p_->etag, "e1");
  EXPECT_EQ(Applies(), 0u) << "steps after the sync did not run";
  EXPECT_EQ(log_->Count("client-toggle изменился"), 0u);

  Hub(0).AnswerOnce("FetchConfig", Reply::Error(grpc::StatusCode::UNAVAILABLE, "down"));
  EXPECT_EQ(Pass(), PassNext::kWaitTickOrPoke);
  EXPECT_EQ(p_->lastAddr, Hub(1).Addr());
  EXPECT_EQ(p_->etag, "") << "the next fetch, from the new hub, asks for everything";
  EXPECT_EQ(log_->Count("sync[c]: client-toggle изменился, переприменяем конфиг"), 1u);
  EXPECT_EQ(Applies(), 1u);
  EXPECT_EQ(p_->appliedToggleOff, false);

  // Applied: the next pass leaves the toggle alone.
  Pass();
  EXPECT_EQ(SentEtag(1), "");
  EXPECT_EQ(log_->Count("client-toggle изменился"), 1u);
  fs::remove(dir_.Path() + "/exit.toggle");
  Pass();
  EXPECT_EQ(log_->Count("sync[c]: client-toggle изменился, переприменяем конфиг"), 2u) << "toggled back";
  EXPECT_EQ(p_->appliedToggleOff, true);
}

TEST_F(SpokePass, DeadHubByBFD) {
  WithBFD();
  Hub1DeadByBFD();

  // Another entry point of the hub answers: the hub peer moves there, the
  // etag is cleared, and with the override in force there is no failover.
  p_->hubEndpoints = {kEp1, kEp2};
  udpAlive_ = {kEp2};
  EXPECT_EQ(Pass(), PassNext::kWaitTickOrPoke);
  EXPECT_EQ(p_->hubEndpointOverride, kEp2);
  EXPECT_EQ(SentEtag(0), "");
  EXPECT_EQ(p_->lastAddr, Hub(0).Addr());
  EXPECT_EQ(log_->Count("INF sync[c]: hub data-plane мёртв по BFD — форсируем failover"), 1u);
}

TEST_F(SpokePass, DeadHubByBFDFailsOver) {
  WithBFD();
  Hub1DeadByBFD();
  EXPECT_EQ(Pass(), PassNext::kWaitTickOrPoke);
  EXPECT_EQ(p_->lastAddr, Hub(1).Addr());
  EXPECT_EQ(SentEtag(1), "") << "the etag was cleared before the sync";
  EXPECT_EQ(Hub(0).Count("FetchConfig"), 0u);
}

TEST_F(SpokePass, DeadHubByBFDWithNowhereToGoRetriesSoon) {
  WithBFD();
  Hub1DeadByBFD();
  Hub(1).Stop();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Pass(), PassNext::kAtOnce);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(p_->lastAddr, Hub(0).Addr());
  EXPECT_EQ(Hub(0).Count("FetchConfig"), 0u) << "no sync while the control connection sits on the dead hub";
  EXPECT_EQ(p_->etag, "e1");

  // A control connection elsewhere: the pass goes on to sync, etag cleared.
  p_->knownHubs[0].ControlEp = "127.0.0.1:1";
  EXPECT_EQ(Pass(), PassNext::kWaitTickOrPoke);
  EXPECT_EQ(SentEtag(0), "");
}

}  // namespace
}  // namespace drovantis::agent
