// The sync pass against the fake hub, with an in-memory back-end: what is
// applied, what is reported, and that a pass failing before the report
// sends none.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/agent/agent.h"
#include "internal/agent/control/control.h"
#include "internal/agent/profile/profile.h"
#include "internal/agent/sync/sync.h"
#include "internal/base/files.h"
#include "tests/agent/sync/fakes.h"
#include "tests/agent/sync/sync_fixture.h"
#include "tests/support/agent/support.h"

namespace drovantis::agent {
namespace {

using testing::FakeDatapath;
using testing::HostNetScope;
using testing::HubAnswer;
using testing::Reports;
using testsupport::Reply;

// Used here as plain text: it goes in as the hub peer's key and must come back unchanged as that
// peer's name in the report.
constexpr const char* kHubPub = "aHViLWtleS1ub3QtdXNlZC1oZXJlLWJ5LXRoZS1mYWtlLWRwPQ==";

// The members are public because the lambdas in FailuresBeforeTheReportSendNone reach them through
// a SyncPass reference. C++ does not allow that for protected members, even from a test class
// derived from this one.
class SyncPass : public ::testing::Test {
 public:
  // Replaces the hub, back-end, profile and keys, so it can be called again within a test to get
  // fresh counters and an empty etag. The data directory and the host recorder are not replaced
  // and carry over.
  void SetUp() override {
    hub_ = testing::StartHub();
    ASSERT_TRUE(hub_);
    dp_ = std::make_shared<FakeDatapath>();
    p_ = testing::NewProfile(dir_.Path(), dp_, testing::ClientFor(*hub_));
    auto k = dataplane::GenerateWGKeypair();
    ASSERT_TRUE(k);
    kp_ = *k;
  }
  // The profile registry is global to the process. A second cluster left in it would make later
  // passes fail on an overlapping subnet.
  void TearDown() override {
    base::MutexLock lk(ProfilesMu);
    agentProfiles.clear();
  }

  // Queues the answer for one fetch and runs a pass; the overload without an argument queues
  // nothing and relies on what the test has scripted.
  base::Status Pass(const v1::FetchResponse& answer) {
    hub_->AnswerOnce("FetchConfig", Reply::With(answer));
    return Pass();
  }
  // Runs one pass under a 5 s limit and leaves p_->etag alone, even on success. Unless a test
  // moves it by hand, each fetch goes out with the same etag as before.
  base::Status Pass() {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
    auto st = syncOnce(*p_, ctx, kp_);
    cancel();
    return st;
  }

  HostNetScope host_;
  testing::TempDir dir_;
  std::unique_ptr<testsupport::FakeHub> hub_;
  std::shared_ptr<FakeDatapath> dp_;
  SpokeProfilePtr p_;
  dataplane::WGKeypair kp_;
};

// A failure that repeats on every pass (a fetch that keeps failing, a P2P
// port that stays taken) is told once per 30 s per cluster, then with the
// count of the passes it held back; a good pass lets the next failure
// through at once.
TEST(PassWarnings, OncePerWindowPerClusterWithTheCount) {
  auto log = std::make_shared<testing::LogCapture>();
  logx::Init(logx::Options{"info", false, log});
  // A clock in seconds that the test moves by hand, so the 30 s window passes without waiting.
  int64_t now = 1000;
  setControlClockForTest([&] { return now; });
  SpokeProfile a, b;
  a.cluster = "a";
  b.cluster = "b";
  const std::string fa = "sync[a]: fetch: connection refused", fb = "sync[b]: fetch: connection refused";
  // The clock runs from 1000 to 1035. The warning at 1000 is told, the 29 from 1001 to 1029 are
  // held back, the one at 1030 is told with that count, and 1031 to 1035 are held again. That
  // makes two lines per cluster, each cluster keeping its own window.
  for (int pass = 0; pass < 36; ++pass, ++now) {
    warnPass(a, fa);
    warnPass(b, fb);
  }
  // The second line starts with the same text and adds the count, so it is included in these two.
  EXPECT_EQ(log->Count(fa), 2u) << log->Text();
  EXPECT_EQ(log->Count(fb), 2u);
  EXPECT_EQ(log->Count(fa + " (повторов за 30 с: 29)"), 1u) << log->Text();
  warnPass(a, "sync[a]: udp: P2P-порт 20258 занят");  // another warning is told at once
  EXPECT_EQ(log->Count("P2P-порт 20258 занят"), 1u);
  // The clock stands at 1036, six seconds into the window opened at 1030. Without the clearing
  // this warning would be held back; with it, the count rises to three.
  clearPassWarnings(a);
  warnPass(a, fa);
  EXPECT_EQ(log->Count(fa), 3u);
  // The clock function holds a reference to the local variable, so it has to be removed before the
  // test returns.
  setControlClockForTest({});
}

// Each row breaks the pass at a different step and checks the same outcome: the exact error text,
// whether it is hard, no report, and no etag recorded. The hard ones are the two where no answer
// was obtained, a missing connection and a failed fetch; failures after the fetch are not hard.
TEST_F(SyncPass, FailuresBeforeTheReportSendNone) {
  struct Case {
    const char* name;
    // Called after the fresh SetUp and before the pass. It may change the profile, the hub's
    // script, the back-end or the answer itself.
    std::function<void(SyncPass&, v1::FetchResponse&)> arrange;
    bool hard;
    std::string error;
  };
  const Case cases[] = {
      {"no connection", [](SyncPass& t, v1::FetchResponse&) { t.p_->client = nullptr; }, true, "sync: нет соединения"},
      {"failed fetch",
       [](SyncPass& t, v1::FetchResponse&) {
         t.hub_->AnswerOnce("FetchConfig", Reply::Error(grpc::StatusCode::UNAVAILABLE, "down"));
       },
       true, "fetch: rpc error: code = UNAVAILABLE desc = down"},
      {"refused subnet",
       [](SyncPass&, v1::FetchResponse&) {
         auto other = std::make_shared<SpokeProfile>();
         other->cluster = "c2";
         other->subnet = "10.67.0.0/16";
         base::MutexLock lk(ProfilesMu);
         agentProfiles["c2"] = other;
       },
       false, "FR-AGENT-10: подсеть 10.67.0.0/24 конфликтует с другим кластером"},
      {"failed apply", [](SyncPass& t, v1::FetchResponse&) { t.dp_->failApply = true; }, false,
       "apply: engine refused"},
      {"failed interface", [](SyncPass& t, v1::FetchResponse&) { t.dp_->failEnsure = true; }, false, "iface: no tun"},
      {"bad address from the hub", [](SyncPass&, v1::FetchResponse& a) { a.set_address("10.67.0.2 dev lo"); }, false,
       "адрес \"10.67.0.2 dev lo\" некорректен"},
      {"no data-plane state", [](SyncPass& t, v1::FetchResponse&) { t.dp_->failState = true; }, false,
       "sync[c1]: нет data-plane состояния"},
  };
  for (const auto& c : cases) {
    // The framework has already run SetUp once. It is repeated so that each row begins with an
    // empty etag, no applied spec and zero counts at the hub.
    SetUp();
    // The recorder belongs to the test object and outlives the row, so openings noted in an
    // earlier row are cleared by hand.
    host_.fw->Clear();
    v1::FetchResponse answer = HubAnswer("e1", kHubPub);
    c.arrange(*this, answer);
    // Queued after what arrange queued, so a scripted failure answers first.
    hub_->AnswerOnce("FetchConfig", Reply::With(answer));
    auto st = Pass();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.error) << c.name;
    EXPECT_EQ(isHardSyncErr(st.error()), c.hard) << c.name;
    EXPECT_EQ(hub_->Count("ReportStatus"), 0u) << c.name;
    // An etag recorded by a failed pass would mark the answer as taken although the pass did not
    // finish.
    EXPECT_TRUE(p_->lastEtag.empty()) << c.name;
    // The missing state is noticed after the apply, so this row alone leaves an applied spec
    // behind. It is picked out by its error text.
    bool applied = c.error == "sync[c1]: нет data-plane состояния";
    EXPECT_EQ(lastSpecOf(*p_).has_value(), applied) << c.name << ": applied only when the failure comes after it";
    // Takes the second cluster out of the registry again; otherwise the rows after the refused
    // subnet would fail for that reason instead of their own.
    TearDown();
  }
}

// Before the first apply the back-end has no state: an info line, not a
// warning.  Once a tunnel was applied, a missing state is a fault.
TEST_F(SyncPass, NoStateBeforeTheTunnelIsUp) {
  auto log = testing::CaptureLogs("info");
  // An answer without any peers to add: the pass applies nothing, reaches the status step and
  // finds no state there.
  v1::FetchResponse empty;
  empty.set_etag("e0");
  empty.set_profile_enabled(true);
  auto st = Pass(empty);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "sync[c1]: нет data-plane состояния");
  EXPECT_EQ(log->Count("INF sync[c1]: status: нет состояния (интерфейс ещё не поднят)"), 1u) << log->Text();
  EXPECT_EQ(log->Count("WRN sync[c1]: status:"), 0u) << log->Text();

  ASSERT_TRUE(Pass(HubAnswer("e1", kHubPub)));
  // The same answer as before, but a tunnel has been applied in between. That alone turns the info
  // line into a warning, and the info count stays at one.
  dp_->failState = true;
  ASSERT_FALSE(Pass(empty));
  EXPECT_EQ(log->Count("WRN sync[c1]: status: userspace: интерфейс drovantis0 не инициализирован"), 1u) << log->Text();
  EXPECT_EQ(log->Count("нет состояния (интерфейс ещё не поднят)"), 1u);
}

TEST_F(SyncPass, RefusedSubnetFailsAgainOnTheSameAnswer) {
  auto other = std::make_shared<SpokeProfile>();
  other->subnet = "10.67.0.128/25";
  {
    base::MutexLock lk(ProfilesMu);
    agentProfiles["c2"] = other;
  }
  auto answer = HubAnswer("e1", kHubPub);
  // Sent twice because the first refusal must not be remembered as an answer already handled,
  // which would let the second pass through as unchanged.
  EXPECT_FALSE(Pass(answer));
  EXPECT_FALSE(Pass(answer));
  EXPECT_EQ(dp_->applies, 0);
  EXPECT_EQ(hub_->Count("ReportStatus"), 0u);
}

// Follows one profile through four passes: a first configuration, the same one again, one with
// another peer, and one that has nothing but a removal. The counters of the back-end and of the
// route step show which of them did work.
TEST_F(SyncPass, DeltaAppliedReportedAndAnUnchangedOneRunsNothing) {
  auto answer = HubAnswer("e1", kHubPub);
  answer.set_iface("drovantis7");
  ASSERT_TRUE(Pass(answer));
  ASSERT_TRUE(dp_->applied);
  EXPECT_EQ(dp_->applied->Name, "drovantis0") << "the hub's interface name is ignored";
  // The mapping leaves these two at zero, so the values seen here were filled in by the pass
  // between mapping and applying.
  EXPECT_EQ(dp_->applied->FallbackS, 30);
  EXPECT_EQ(dp_->applied->RxStaleS, 5);
  ASSERT_EQ(dp_->applied->Peers.size(), 1u);
  EXPECT_EQ(dp_->applied->Peers[0].AllowedIPs, std::vector<std::string>{"10.67.0.0/24"});
  EXPECT_EQ(p_->subnet, "10.67.0.0/24");
  EXPECT_EQ(p_->wgAddr, "10.67.0.2/24");
  EXPECT_EQ(p_->lastHubEndpoint, "192.0.2.1:51820");
  EXPECT_EQ(p_->lastEtag, "e1");
  EXPECT_EQ(*host_.routeApplies, 1);
  // The first opening carries the listen port from HubAnswer; the second is tied to the tunnel
  // interface.
  EXPECT_EQ(host_.fw->Lines(), (std::vector<std::string>{"allow 20002/udp", "allow 51999/udp@drovantis0"}));

  auto fetch = hub_->Requests("FetchConfig").back().As<v1::FetchRequest>();
  EXPECT_EQ(fetch.node_id(), "spoke-1");
  EXPECT_EQ(fetch.etag(), "");
  auto reports = Reports(*hub_);
  ASSERT_EQ(reports.size(), 1u);
  const auto& r = reports[0];
  EXPECT_EQ(r.node_id(), "spoke-1");
  // The report begins with an entry for the node itself, with zero traffic, and the tunnel's peers
  // follow. One peer therefore gives two entries, and the later configuration with two peers gives
  // three.
  ASSERT_EQ(r.peers_size(), 2);
  EXPECT_EQ(r.peers(0).peer(), "node:spoke-1");
  EXPECT_EQ(r.peers(0).rx(), 0u);
  EXPECT_EQ(r.peers(1).peer(), kHubPub);
  EXPECT_EQ(r.peers(1).latest_handshake(), 1700000000u);
  EXPECT_EQ(r.peers(1).rx(), 10u);
  EXPECT_EQ(r.peers(1).tx(), 20u);
  EXPECT_TRUE(r.chains_capable());
  EXPECT_FALSE(r.obfuscation_staged());
  EXPECT_TRUE(r.cluster_config_staged().empty());

  // The same configuration again: no back-end call, no route change.
  p_->etag = p_->lastEtag;
  ASSERT_TRUE(Pass(answer));
  EXPECT_EQ(dp_->applies, 1);
  EXPECT_EQ(*host_.routeApplies, 1);
  // The test moved the etag by hand before this pass, which is why the fetch now carries "e1"
  // where the first one sent an empty text.
  EXPECT_EQ(hub_->Requests("FetchConfig").back().As<v1::FetchRequest>().etag(), "e1");

  // A new etag with another peer re-applies.
  auto next = HubAnswer("e2", kHubPub);
  auto* peer = next.mutable_delta()->add_add();
  peer->set_name("peer-3");
  peer->set_pubkey("cGVlci0z");
  peer->set_allowed_ips("10.67.0.3/32");
  peer->set_direct(true);
  ASSERT_TRUE(Pass(next));
  EXPECT_EQ(dp_->applies, 2);
  EXPECT_EQ(dp_->applied->Peers.size(), 2u);
  EXPECT_EQ(p_->lastEtag, "e2");
  EXPECT_EQ(Reports(*hub_).back().peers_size(), 3);

  // A delta without additions changes nothing, whatever it removes.
  auto removing = HubAnswer("e3", kHubPub);
  removing.mutable_delta()->clear_add();
  removing.mutable_delta()->add_remove("peer-3");
  ASSERT_TRUE(Pass(removing));
  EXPECT_EQ(dp_->applies, 2);
  // The removal named a peer that is in the tunnel, yet both peers are still in the last spec: a
  // peer leaves when a later answer's additions no longer list it, not by being named as removed.
  EXPECT_EQ(lastSpecOf(*p_)->Peers.size(), 2u);
  EXPECT_EQ(host_.fw->Lines().size(), 2u) << "openings are made once";
}

// Follows one change from staged to committed. While staged, the node stores it and says so in
// every report but goes on with the old values; once the hub sends it in the ordinary fields it
// takes effect and the acknowledgement stops.
TEST_F(SyncPass, StagedSettingsAcknowledgedUntilCommitted) {
  const std::string next = R"({"Jc":6,"H1":99})";
  auto answer = HubAnswer("e1", kHubPub);
  answer.set_obfuscation_next(next);
  (*answer.mutable_cluster_config_next())["DROVANTIS_BFD_LOSS"] = "7";
  ASSERT_TRUE(Pass(answer));
  auto r = Reports(*hub_).back();
  EXPECT_TRUE(r.obfuscation_staged());
  EXPECT_EQ(r.cluster_config_staged(), "DROVANTIS_BFD_LOSS");
  // Stored exactly as received, which lets it be compared later with the text the hub commits.
  EXPECT_EQ(*base::ReadFile(p_->dir + "/obfs.next"), next);

  // A lost report does not stall the commit: the next one acknowledges again.
  hub_->AnswerOnce("ReportStatus", Reply::Error(grpc::StatusCode::UNAVAILABLE, "lost"));
  // The failed report fails the whole pass. The staged settings survive it, so the next pass
  // acknowledges both again.
  auto lost = Pass(answer);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Message(), "status: rpc error: code = UNAVAILABLE desc = lost");
  ASSERT_TRUE(Pass(answer));
  r = Reports(*hub_).back();
  EXPECT_EQ(r.cluster_config_staged(), "DROVANTIS_BFD_LOSS");
  EXPECT_TRUE(r.obfuscation_staged());
  // Still the old value: 7 has been sent as the next setting and is not yet in the cluster's
  // current configuration.
  EXPECT_EQ(params(*p_).bfdLoss, 3);

  // Committed: the value is in force and obfs.next goes once the hub's
  // obfuscation is the staged text.
  auto committed = HubAnswer("e2", kHubPub);
  committed.set_obfuscation(next);
  (*committed.mutable_cluster_config())["DROVANTIS_BFD_LOSS"] = "7";
  committed.set_cluster_config_version(2);
  ASSERT_TRUE(Pass(committed));
  r = Reports(*hub_).back();
  EXPECT_FALSE(r.obfuscation_staged());
  EXPECT_TRUE(r.cluster_config_staged().empty());
  EXPECT_FALSE(base::FileExists(p_->dir + "/obfs.next"));
  EXPECT_EQ(params(*p_).bfdLoss, 7);
  EXPECT_EQ(dp_->applied->Obfusc.Jc, 6u) << "the obfuscation in force comes from the hub's field";
}

// The epoch and the new name take effect although the answer keeps the etag "e1", so neither
// depends on the configuration having changed.
TEST_F(SyncPass, EpochRenameAndRemoval) {
  auto answer = HubAnswer("e1", kHubPub);
  answer.set_dataplane_epoch(7);
  ASSERT_TRUE(Pass(answer));
  EXPECT_EQ(dp_->rekeys, 0) << "the first epoch seen only logs";
  answer.set_dataplane_epoch(8);
  ASSERT_TRUE(Pass(answer));
  EXPECT_EQ(dp_->rekeys, 1);
  // With 7 remembered, 8 is higher and causes one rekey; 3 is lower, causes none and does not
  // replace the remembered 8. An answer that falls behind cannot make a later 8 look new.
  answer.set_dataplane_epoch(3);
  ASSERT_TRUE(Pass(answer));
  EXPECT_EQ(dp_->rekeys, 1);
  EXPECT_EQ(p_->lastDpEpoch, 8);

  answer.set_node_id("spoke-renamed");
  ASSERT_TRUE(Pass(answer));
  // The new name is held in memory and written to node.name. The pass that brings it still reports
  // under the old name, and the next fetch is the first to use the new one.
  EXPECT_EQ(nodeNameOf(*p_), "spoke-renamed");
  EXPECT_EQ(*base::ReadFile(p_->dir + "/node.name"), "spoke-renamed");
  EXPECT_EQ(Reports(*hub_).back().node_id(), "spoke-1") << "the report carries the name the pass began with";
  answer.set_etag("e9");
  ASSERT_TRUE(Pass(answer));
  EXPECT_EQ(hub_->Requests("FetchConfig").back().As<v1::FetchRequest>().node_id(), "spoke-renamed");

  // Removal ends the pass with an error that is not hard and sets a flag on the profile. The etag
  // of that answer is not recorded, so "e9" remains.
  answer.set_removed(true);
  answer.set_etag("e10");
  auto st = Pass(answer);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "узел удалён из кластера \"c1\"");
  EXPECT_FALSE(isHardSyncErr(st.error()));
  EXPECT_TRUE(p_->removed);
  EXPECT_EQ(p_->lastEtag, "e9");
}

TEST_F(SyncPass, DisabledProfileKeepsTheDeltaAndReportsOnlyItself) {
  // Both flags are set so that the profile starts out as one already taken down. The pass then
  // shows the resting state, not the switch from enabled to disabled.
  p_->clusterProfileEnabled = false;
  p_->appliedDisabled = true;
  auto answer = HubAnswer("e1", kHubPub);
  answer.set_profile_enabled(false);
  // An exit role and a DNS zone are asked for on purpose: without them the empty NAT and DNS
  // records below would prove nothing.
  answer.set_exit_node(true);
  answer.set_internal_domain("corp.internal");
  answer.set_dns_server("10.67.0.1");
  ASSERT_TRUE(Pass(answer));
  EXPECT_EQ(dp_->applies, 0);
  {
    // The peers are kept in the raw spec, read under its lock, although no apply took place. The
    // block ends before the later checks so that the lock is not held through them.
    base::MutexLock lk(p_->liveMu);
    ASSERT_TRUE(p_->lastRawSpec);
    EXPECT_EQ(p_->lastRawSpec->Peers.size(), 1u);
  }
  EXPECT_TRUE(host_.nat->Lines().empty()) << "no NAT for a disabled profile";
  EXPECT_TRUE(host_.dns->Lines().empty()) << "no zone for a disabled profile";
  auto r = Reports(*hub_).back();
  // Just the node's own entry: the peers that were kept are not in a tunnel and are left out.
  ASSERT_EQ(r.peers_size(), 1);
  EXPECT_EQ(r.peers(0).peer(), "node:spoke-1");
  EXPECT_EQ(r.local_candidates_size(), 0);
  EXPECT_TRUE(r.exit_active().empty());
}

TEST_F(SyncPass, KnownHubsAndExitCandidates) {
  auto answer = HubAnswer("e1", kHubPub);
  auto* h1 = answer.add_hub_endpoints();
  h1->set_name("hub-a");
  h1->set_role("hub");
  // This entry does not set its enabled field and is still expected to be enabled, so an absent
  // value counts as true. The second hub switches it off explicitly.
  h1->set_control_ep("192.0.2.1:7443");
  h1->set_dataplane_ep("192.0.2.1:51820");
  h1->set_master(true);
  auto* h2 = answer.add_hub_endpoints();
  h2->set_name("hub-b");
  h2->set_role("observer");
  h2->set_enabled(false);
  answer.add_exit_candidates("exit-1");
  answer.set_hub_endpoint("198.51.100.1:51820");
  // The hub peer's own endpoint is emptied so that the choice falls between the master's tunnel
  // endpoint and hub_endpoint, which are given different addresses to tell them apart.
  answer.mutable_delta()->mutable_add(0)->set_endpoint("");
  ASSERT_TRUE(Pass(answer));
  ASSERT_EQ(p_->knownHubs.size(), 2u);
  EXPECT_EQ(p_->masterHub, "hub-a");
  EXPECT_TRUE(p_->knownHubs[0].Enabled);
  EXPECT_FALSE(p_->knownHubs[1].Enabled);
  EXPECT_EQ(p_->lastHubEndpoint, "192.0.2.1:51820") << "the master's tunnel endpoint wins over hub_endpoint";
  // The second hub is disabled and has no tunnel endpoint, so it adds nothing to this list.
  EXPECT_EQ(p_->hubEndpoints, std::vector<std::string>{"192.0.2.1:51820"});
  // Read back from the profile's directory, which shows that the master was also stored on disk.
  EXPECT_EQ(loadKnownHubs(p_->dir).master, "hub-a");
  EXPECT_EQ(p_->exitCandidates, std::vector<std::string>{"exit-1"});

  // A list without a master keeps the master.
  answer.mutable_hub_endpoints(0)->set_master(false);
  ASSERT_TRUE(Pass(answer));
  EXPECT_EQ(p_->masterHub, "hub-a");
}

// Every fetch repeats the hub list; the cache files are written when it
// or the master moved, not on every pass (an atomic write gives the file a
// new inode).
TEST_F(SyncPass, KnownHubsAreWrittenOnlyWhenTheyMove) {
  auto answer = HubAnswer("e1", kHubPub);
  auto* h = answer.add_hub_endpoints();
  h->set_name("hub-a");
  h->set_role("hub");
  h->set_control_ep("192.0.2.1:7443");
  h->set_master(true);
  const std::string json = base::JoinPath(p_->dir, "hubs.json"), master = base::JoinPath(p_->dir, "hubs.master");
  // Gives 0 for a file that cannot be read, so the two ASSERT_NE checks also prove that both files
  // exist. An atomic write creates the new file while the old one is still there, so a replaced
  // file cannot have the same number.
  auto inode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  ASSERT_TRUE(Pass(answer));
  const auto first = inode(json), firstMaster = inode(master);
  ASSERT_NE(first, 0u);
  ASSERT_NE(firstMaster, 0u);
  ASSERT_TRUE(Pass(answer));
  EXPECT_EQ(inode(json), first) << "an unchanged list is not written again";
  EXPECT_EQ(inode(master), firstMaster);

  // One changed control endpoint is enough for the list to be written again, and reading it back
  // shows the new value rather than just a new file.
  answer.mutable_hub_endpoints(0)->set_control_ep("192.0.2.9:7443");
  ASSERT_TRUE(Pass(answer));
  EXPECT_NE(inode(json), first);
  EXPECT_EQ(loadKnownHubs(p_->dir).hubs.at(0).ControlEp, "192.0.2.9:7443");
}

TEST_F(SyncPass, TheReportHasALimitOfItsOwn) {
  // With less than 1.5 s left for the pass the hub RTT is not measured, and a
  // report the hub takes 1.5 s to answer still goes through.
  p_->hubActive = "hub-a";
  // The delay is longer than the 1400 ms given to the whole pass below. If the report shared the
  // deadline of the pass, it would fail.
  hub_->SetDelay("ReportStatus", std::chrono::milliseconds(1500));
  hub_->AnswerOnce("FetchConfig", Reply::With(HubAnswer("e1", kHubPub)));
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(1400));
  auto st = syncOnce(*p_, ctx, kp_);
  cancel();
  ASSERT_TRUE(st) << st.error().Message();
  // Zero means not measured: the pass began with 1400 ms, already under the 1.5 s the measurement
  // asks for. The report still went out and names the active hub.
  EXPECT_EQ(p_->lastHubRttAt, 0);
  EXPECT_EQ(Reports(*hub_).back().hub_active(), "hub-a");

  hub_->SetDelay("ReportStatus", std::chrono::milliseconds(0));
  // This pass has the usual 5 s, and the delay is gone, so there is time for the measurement.
  ASSERT_TRUE(Pass(HubAnswer("e2", kHubPub)));
  EXPECT_GT(p_->lastHubRttAt, 0) << "with budget left it is measured";
}

TEST_F(SyncPass, EventsWhenCandidatesAndSettingsChange) {
  // Guards the list against events published from another thread, both while they are recorded and
  // when they are read at the end.
  std::mutex mu;
  std::vector<std::pair<std::string, base::Json>> events;
  SetPublisher([&](const std::string& name, const base::Json& data) {
    std::lock_guard<std::mutex> lk(mu);
    events.push_back({name, data});
  });
  auto answer = HubAnswer("e1", kHubPub);
  answer.add_exit_candidates("exit-1");
  answer.set_exit_use("on");
  // The first pass publishes two events, one for the candidates and one for the exit intent. The
  // second brings the same answer and publishes none. The third changes the LAN flag alone and
  // gives the last settings event.
  ASSERT_TRUE(Pass(answer));
  ASSERT_TRUE(Pass(answer));
  answer.set_profile_lan(false);
  ASSERT_TRUE(Pass(answer));
  // The publisher is global and refers to this test's local variables, so it is taken out before
  // they go.
  SetPublisher(nullptr);

  std::lock_guard<std::mutex> lk(mu);
  std::vector<std::string> names;
  for (const auto& [n, _] : events) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"exit.candidates", "settings.changed", "settings.changed"}))
      << "nothing is published for an answer that changed nothing";
  // The payloads are compared whole, so an extra or missing key fails too. In the settings event
  // the preferred exit is an empty text because the answer did not name one.
  EXPECT_EQ(events[0].second, (base::Json{{"cluster", "c1"}, {"candidates", {"exit-1"}}}));
  EXPECT_EQ(events[1].second,
            (base::Json{{"cluster", "c1"}, {"exit_use", "on"}, {"exit_preferred", ""}, {"profile_enabled", true}}));
  EXPECT_FALSE(p_->clusterProfileLan);
}

}  // namespace
}  // namespace drovantis::agent
