// Joining a cluster against a fake hub: the profile directory a join
// writes, every way it fails leaving nothing behind, and identity rotation
// as the hub's own check sees it.
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agent/control/enrol.h"
#include "internal/api/hub/tls.h"
#include "internal/base/base64.h"
#include "tests/agent/local/support.h"
#include "tests/support/fakehub/fakehub.h"

namespace drovantis::agent {
namespace {

namespace fs = std::filesystem;
using testing::DataDir;
using testing::LogCapture;
using testing::ModeOf;
using testing::ReadAll;
using testsupport::FakeCluster;
using testsupport::FakeHub;
using testsupport::Reply;

// One data directory and one hub of cluster "alpha" (10.7.0.0/24).
struct Env {
  // Starts the hub and points the join context at the data directory. A failed start is reported
  // with EXPECT because the ASSERT macros return from the function and cannot be used in a
  // constructor.
  Env() {
    log_ = testing::CaptureLogs("debug");
    cluster_ = std::make_shared<FakeCluster>("alpha", "10.7.0.0/24");
    FakeHub::Options o;
    o.cluster = cluster_;
    o.name = "hub-1";
    auto h = FakeHub::Start(o);
    EXPECT_TRUE(h) << h.error().Message();
    hub_ = std::move(*h);
    jc_.dataDir = data_.Path();
  }
  // Profiles and join limits are process-wide. A profile left behind could make a later test's
  // join fail for an overlapping subnet, and shortened limits would carry over too.
  ~Env() {
    base::MutexLock lk(ProfilesMu);
    for (const auto& c : registered_) agentProfiles.erase(c);
    setJoinLimitsForTest(JoinLimits{});
  }

  // Builds a token for this hub around any secret, so a test can pass a forged one; Invite has the
  // cluster issue a new one at each call.
  api::Token TokenFor(const std::string& secret) const { return api::Token{"peer", hub_->Addr(), "alpha", secret}; }
  api::Token Invite() const { return TokenFor(cluster_->IssueSecret()); }

  // A running profile of another cluster holding subnet.
  void RunningProfile(const std::string& name, const std::string& subnet) {
    // Only the name and the subnet are filled in and no hub stands behind the profile: it exists
    // for the overlap check to find.
    auto p = std::make_shared<SpokeProfile>();
    p->cluster = name;
    p->subnet = subnet;
    base::MutexLock lk(ProfilesMu);
    agentProfiles[name] = p;
    registered_.push_back(name);
  }

  // Members are destroyed in reverse order, so the hub goes before the cluster it serves, and the
  // data directory goes last.
  DataDir data_;
  std::shared_ptr<LogCapture> log_;
  std::shared_ptr<FakeCluster> cluster_;
  std::unique_ptr<FakeHub> hub_;
  agentJoinCtx jc_;
  // Names put into agentProfiles by RunningProfile, which the destructor takes out again.
  std::vector<std::string> registered_;
};

// Env is a class of its own so that the failure table can build a new one for each row, while
// these tests reach its members directly.
class Enrol : public ::testing::Test, public Env {};

// Joins with a real invite token, then compares the files of the profile with what the hub stored
// about the node, and finally joins a second cluster from the same data directory.
TEST_F(Enrol, JoinWritesACompleteProfileTheHubKnows) {
  auto tok = api::ParseToken(cluster_->InviteToken(hub_->Addr()));
  ASSERT_TRUE(tok) << tok.error().Message();
  auto id = agentJoin(base::Context::Background(), jc_, *tok);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, "node-1");
  const std::string dir = data_.Cluster("alpha");
  EXPECT_EQ(ModeOf(dir), 0750u);
  for (const char* f : {"identity.cert", "identity.key", "wg.key", "server.pin", "server.addr", "node.name", "iface"}) {
    EXPECT_EQ(ModeOf(dir + "/" + f), 0600u) << f;
  }
  EXPECT_EQ(ReadAll(dir + "/server.addr"), hub_->Addr());
  EXPECT_EQ(ReadAll(dir + "/node.name"), "node-1");
  EXPECT_EQ(ReadAll(dir + "/iface"), "drovantis0");
  EXPECT_EQ(ReadAll(dir + "/server.pin"), hub_->Pin());

  // What the hub recorded is what the directory holds.
  auto node = cluster_->NodeByID("node-1");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->identity_pub.size(), 32u);
  // The hub keeps the 32-byte digest of the identity's public key, so it can be recomputed from
  // the certificate on disk.
  EXPECT_EQ(node->identity_pub, testsupport::SPKIDigestOfPEM(ReadAll(dir + "/identity.cert")));
  // This call makes a new key when the file holds none, but a new key could not equal the one the
  // hub recorded, so the comparison still proves that wg.key was written by the join.
  auto kp = LoadOrGenWGKeyFile(dir, "wg.key");
  ASSERT_TRUE(kp);
  EXPECT_EQ(node->wg_pub, base::EncodeBase64(kp->Pub));
  EXPECT_EQ(node->iface, "drovantis0");
  // The subnet fetch presented the same identity.
  EXPECT_EQ(hub_->Count("FetchConfig"), 1u);
  EXPECT_NE(log_->Text().find("doJoinEnroll: dial " + hub_->Addr()), std::string::npos);
  EXPECT_NE(log_->Text().find("joined as node-1 (node_id=node-1)"), std::string::npos);

  // A second cluster takes the next free pair of names.
  auto beta = std::make_shared<FakeCluster>("beta", "10.8.0.0/24");
  FakeHub::Options o;
  o.cluster = beta;
  auto hb = FakeHub::Start(o);
  ASSERT_TRUE(hb);
  auto id2 =
      agentJoin(base::Context::Background(), jc_, api::Token{"peer", (*hb)->Addr(), "beta", beta->IssueSecret()});
  ASSERT_TRUE(id2) << id2.error().Message();
  // The first profile took drovantis0 and the number after it, so the next pair begins at 2, not
  // at 1.
  EXPECT_EQ(ReadAll(data_.Cluster("beta") + "/iface"), "drovantis2");
  // Each profile has an identity of its own.
  EXPECT_NE(ReadAll(data_.Cluster("beta") + "/identity.cert"), ReadAll(dir + "/identity.cert"));
}

// Each row spoils the join at a different point and then checks the error and that the clusters
// directory is empty.
TEST(EnrolFailure, FailedJoinsLeaveNothingBehind) {
  struct Case {
    const char* name;
    // Runs before the join: it may change the hub, the limits or the running profiles, and returns
    // the token to join with.
    std::function<api::Token(Env&)> prepare;
    std::string want;  // prefix of the error
  };
  const Case cases[] = {
      {"bad secret", [](Env& t) { return t.TokenFor("forged"); }, "enroll: rpc error: code = PERMISSION_DENIED"},
      {"hub gone",
       [](Env& t) {
         api::Token tok = t.Invite();
         t.hub_->Stop();
         return tok;
       },
       "enroll: rpc error: code = UNAVAILABLE"},
      {"hub answers late",
       [](Env& t) {
         // The reply comes after 3 s, so the 10 s limit could not expire first; it is the one of
         // 300 ms that ends the call. The destructor of Env puts the default limits back.
         setJoinLimitsForTest(JoinLimits{std::chrono::milliseconds(300), std::chrono::seconds(10)});
         t.hub_->SetDelay("Enroll", std::chrono::seconds(3));
         return t.Invite();
       },
       "enroll: rpc error: code = DEADLINE_EXCEEDED"},
      {"no node identifier",
       [](Env& t) {
         // An empty reply is a success with default fields, so the call itself works but carries
         // no node_id.
         t.hub_->AnswerOnce("Enroll", Reply{});
         return t.Invite();
       },
       "enroll: хаб не выдал node_id"},
      {"overlapping subnet",
       [](Env& t) {
         t.RunningProfile("other", "10.7.0.0/16");
         return t.Invite();
       },
       "FR-AGENT-10: подсеть 10.7.0.0/24 конфликтует с другим подключённым кластером (join отклонён)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Env per row gives each case its own hub and directory and undoes the changes of the
    // row before.
    Env t;
    api::Token tok = c.prepare(t);
    auto id = agentJoin(base::Context::Background(), t.jc_, tok);
    ASSERT_FALSE(id);
    // Searching from position 0 only makes this a prefix test, as the tail of a gRPC error may
    // vary.
    EXPECT_EQ(id.error().Message().rfind(c.want, 0), 0u) << id.error().Message();
    EXPECT_FALSE(fs::exists(t.data_.Cluster("alpha")));
    // Checking the parent as well catches a partly written directory left under another name.
    EXPECT_TRUE(fs::is_empty(t.data_.Clusters()));
  }
}

// A join refused on this side must not use up the invite: once the overlap is gone, the same token
// has to work.
TEST_F(Enrol, TheSameTokenJoinsAfterAFailure) {
  RunningProfile("other", "10.7.0.0/16");
  api::Token tok = Invite();
  ASSERT_FALSE(agentJoin(base::Context::Background(), jc_, tok));
  EXPECT_EQ(cluster_->Nodes().size(), 1u);  // the hub keeps the refused node
  {
    base::MutexLock lk(ProfilesMu);
    agentProfiles["other"]->subnet = "10.9.0.0/16";
  }
  auto id = agentJoin(base::Context::Background(), jc_, tok);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_TRUE(fs::exists(data_.Cluster("alpha") + "/iface"));
}

// Runs two joins of alpha and one of beta at the same time: one alpha join must lose, and beta
// must not get alpha's interface.
TEST_F(Enrol, ConcurrentJoinsNeverShareADirectoryOrAnInterface) {
  auto beta = std::make_shared<FakeCluster>("beta", "10.8.0.0/24");
  FakeHub::Options o;
  o.cluster = beta;
  auto hb = FakeHub::Start(o);
  ASSERT_TRUE(hb);
  // The delay keeps the first alpha join busy at the hub long enough for the second to meet it
  // halfway.
  hub_->SetDelay("Enroll", std::chrono::milliseconds(200));
  // The two alpha tokens have different secrets, so the refusal cannot come from a secret used
  // twice.
  const api::Token toks[] = {Invite(), Invite(), {"peer", (*hb)->Addr(), "beta", beta->IssueSecret()}};
  base::Result<std::string> got[3];
  std::vector<std::thread> ts;
  // Each thread writes its own element of got, and the results are read after all the joins of the
  // threads, so they need no lock.
  for (int i = 0; i < 3; ++i)
    ts.emplace_back([&, i] { got[i] = agentJoin(base::Context::Background(), jc_, toks[i]); });
  for (auto& t : ts) t.join();
  // Exactly one of the two must succeed, but either may be first, so the loser is picked out
  // afterwards.
  ASSERT_NE(got[0].has_value(), got[1].has_value());
  const auto& refused = got[0] ? got[1] : got[0];
  EXPECT_EQ(refused.error().Message(), "agentJoin: кластер \"alpha\" уже подключён");
  ASSERT_TRUE(got[2]) << got[2].error().Message();
  EXPECT_TRUE(fs::exists(data_.Cluster("alpha") + "/iface"));
  EXPECT_NE(ReadAll(data_.Cluster("alpha") + "/iface"), ReadAll(data_.Cluster("beta") + "/iface"));
}

TEST_F(Enrol, ASubnetFetchThatFailsDoesNotStopTheJoin) {
  // The same overlap as in the failure table, but here the fetch fails, so the join never learns
  // the subnet and cannot object.
  RunningProfile("other", "10.7.0.0/16");
  hub_->AnswerOnce("FetchConfig", Reply::Error(grpc::StatusCode::UNAVAILABLE));
  auto id = agentJoin(base::Context::Background(), jc_, Invite());
  ASSERT_TRUE(id) << id.error().Message();  // the first sync catches the overlap
  EXPECT_EQ(ReadAll(data_.Cluster("alpha") + "/iface"), "drovantis0");
}

TEST_F(Enrol, RefusedBeforeTouchingAnything) {
  data_.MakeCluster("alpha", {});  // even an empty directory is a joined cluster
  auto id = agentJoin(base::Context::Background(), jc_, Invite());
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message(), "agentJoin: кластер \"alpha\" уже подключён");
  EXPECT_TRUE(fs::is_empty(data_.Cluster("alpha")));

  // As path parts, ".." and "a/b" would lead away from a direct child of the clusters directory,
  // and an empty name would mean that directory itself.
  for (const char* bad : {"..", "a/b", "", "x\ny"}) {
    auto r = agentJoin(base::Context::Background(), jc_, api::Token{"peer", hub_->Addr(), bad, "s"});
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().Message().find("недопустимое имя кластера"), std::string::npos) << r.error().Message();
  }
  // Neither kind of refusal got as far as the hub.
  EXPECT_EQ(hub_->Count("Enroll"), 0u);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(data_.Clusters())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"alpha"});
}

// joinPeer enrols with the identity it is given and registers a client with the handler, which the
// test then uses for real calls.
TEST_F(Enrol, TheLocalJoinRegistersItsClientForTheNewCluster) {
  auto handler = api::NewLocalHandlerDefault({}, nullptr, data_.Path() + "/default.cluster");
  auto node = pki::Generate("node");
  ASSERT_TRUE(node);
  auto id = joinPeer(base::Context::Background(), jc_, *node, handler.get(), Invite());
  ASSERT_TRUE(id) << id.error().Message();
  api::ClientPtr cl = handler->ClientFor("alpha");
  ASSERT_NE(cl, nullptr);
  EXPECT_EQ(handler->GetClient(), cl);
  // It speaks as the node, pinned to the hub the join met.
  auto ping = [](const api::ClientPtr& c) {
    ::drovantis::v1::PingResponse resp;
    api::CallContext call(base::Context::Background(), std::chrono::seconds(5));
    return c->Node().Ping(call, {}, &resp);
  };
  ASSERT_TRUE(ping(cl).ok());
  // The hub saw the certificate of the node itself, so the join made no separate identity for this
  // client.
  EXPECT_EQ(testsupport::SPKIDigestOfPEM(hub_->Requests("Ping").back().peer_cert_pem),
            testsupport::SPKIDigestOfPEM(node->CertPEM()));

  // A second cluster's hub has a key of its own; its client works too.
  auto beta = std::make_shared<FakeCluster>("beta", "10.8.0.0/24");
  FakeHub::Options o;
  o.cluster = beta;
  auto hb = FakeHub::Start(o);
  ASSERT_TRUE(hb);
  ASSERT_TRUE(joinPeer(base::Context::Background(), jc_, *node, handler.get(),
                       api::Token{"peer", (*hb)->Addr(), "beta", beta->IssueSecret()}));
  api::ClientPtr cb = handler->ClientFor("beta");
  ASSERT_NE(cb, cl);
  EXPECT_TRUE(ping(cb).ok());
  // Adding beta changes the handler's current client but leaves the one for alpha in place.
  EXPECT_EQ(handler->ClientFor("alpha"), cl);

  // A failed join registers nothing.
  auto again =
      joinPeer(base::Context::Background(), jc_, *node, handler.get(), api::Token{"peer", hub_->Addr(), "gamma", "x"});
  ASSERT_FALSE(again);
  // The secret "x" was never issued for this hub, so the join fails and beta's client stays the
  // current one.
  EXPECT_EQ(handler->GetClient(), cb);
  EXPECT_EQ(handler->ClientFor("gamma"), cb);  // the most recent, as for any cluster without one
}

// Checks the overlap test alone, with profiles put straight into the shared map and taken out at
// the end, as there is no Env to do it.
TEST(SubnetConflicts, OverlapAcrossRunningProfiles) {
  auto add = [](const std::string& name, const std::string& subnet) {
    auto p = std::make_shared<SpokeProfile>();
    p->cluster = name;
    p->subnet = subnet;
    base::MutexLock lk(ProfilesMu);
    agentProfiles[name] = p;
  };
  add("a", "10.7.0.0/16");
  // An empty subnet and one that cannot be parsed must be passed over, not taken for a conflict.
  add("b", "");
  add("c", "garbage");
  struct Case {
    const char* cidr;
    const char* skip;
    bool want;
  };
  const Case cases[] = {
      {"10.7.0.0/24", "", true}, {"10.7.0.0/24", "a", false}, {"10.6.255.0/24", "", false},
      {"10.0.0.0/8", "", true},  {"not a subnet", "", false}, {"10.7.0.0/31", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(subnetConflicts(c.cidr, c.skip), c.want) << c.cidr << " skip " << c.skip;
  base::MutexLock lk(ProfilesMu);
  for (const char* n : {"a", "b", "c"}) agentProfiles.erase(n);
}

}  // namespace
}  // namespace drovantis::agent
