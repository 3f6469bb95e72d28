// Identity rotation against the fake hub's own check: the signature must
// come from the enrolled key, the version must be the next one, and a
// refused rotation must leave the old identity working.
#include <algorithm>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "internal/agent/control/enrol.h"
#include "internal/agent/profile/identity_files.h"
#include "tests/agent/local/support.h"
#include "tests/support/fakehub/fakehub.h"

namespace drovantis::agent {
namespace {

namespace fs = std::filesystem;
namespace v1 = ::drovantis::v1;
using testing::DataDir;
using testing::LogCapture;
using testing::ModeOf;
using testing::ReadAll;
using testsupport::FakeCluster;
using testsupport::FakeHub;
using testsupport::Reply;

// A node enrolled in cluster "alpha" through a real join; clients are
// dialled with the identity files as they are now.
class Rotate : public ::testing::Test {
 protected:
  // The hub has to be up before the join, because the join token carries its address and a secret
  // issued by the same cluster. A failed ASSERT here makes gtest skip the test body, so tests may
  // take node_ and dir_ as filled in.
  void SetUp() override {
    log_ = testing::CaptureLogs("info");
    cluster_ = std::make_shared<FakeCluster>("alpha");
    hub_ = StartHub("hub-1");
    agentJoinCtx jc{data_.Path(), "", {}, ""};
    auto id = agentJoin(base::Context::Background(), jc, api::Token{"peer", hub_->Addr(), "alpha", cluster_->IssueSecret()});
    ASSERT_TRUE(id) << id.error().Message();
    node_ = *id;
    dir_ = data_.Cluster("alpha");
  }

  // Each hub started here shares cluster_, so a second hub works on the same node records as the
  // first. The check is an EXPECT because a fatal gtest assertion can only be used in a function
  // returning void; a failed start therefore yields a null pointer.
  std::unique_ptr<FakeHub> StartHub(const std::string& name) {
    FakeHub::Options o;
    o.cluster = cluster_;
    o.name = name;
    auto h = FakeHub::Start(o);
    EXPECT_TRUE(h) << h.error().Message();
    return h ? std::move(*h) : nullptr;
  }

  // Reads the files again on each call, so calls before and after a rotation give two different
  // identities. The path is a prefix to which ".cert" and ".key" belong.
  pki::Identity FilesIdentity() {
    auto id = LoadOrCreateIdentity(dir_ + "/identity");
    EXPECT_TRUE(id) << id.error().Message();
    return *id;
  }
  // The identity is the caller's choice and not what the files hold at that moment, which lets a
  // test dial with the old identity after a rotation.
  api::ClientPtr ClientTo(const FakeHub& hub, const pki::Identity& id) {
    auto c = api::DialPinned(hub.Addr(), hub.Pin(), id);
    EXPECT_TRUE(c);
    return *c;
  }
  // Serves as the proof that an identity is accepted: the response is dropped and just the status
  // counts. The five-second limit keeps an unanswered call from hanging the test.
  grpc::Status Fetch(const api::ClientPtr& c) {
    v1::FetchRequest req;
    req.set_node_id(node_);
    v1::FetchResponse resp;
    api::CallContext call(base::Context::Background(), std::chrono::seconds(5));
    return c->Node().FetchConfig(call, req, &resp);
  }
  // Looks at the names directly in the profile directory, without descending. Directory order is
  // unspecified, so a caller that compares more than emptiness has to sort the result.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string n = e.path().filename();
      if (n.find(".rotate") != std::string::npos || n.find(".tmp") != std::string::npos) out.push_back(n);
    }
    return out;
  }

  DataDir data_;
  std::shared_ptr<LogCapture> log_;
  std::shared_ptr<FakeCluster> cluster_;
  std::unique_ptr<FakeHub> hub_;
  std::string node_, dir_;
};

TEST_F(Rotate, AcceptedByTheHubsOwnCheck) {
  // Starting from 4 instead of the 0 left by the join shows that the announced version is derived
  // from the argument: 4 is passed in and 5 must be sent.
  cluster_->SetIdentityVersion(node_, 4);
  // Must be read before the rotation replaces the files; the checks below need the old certificate
  // and a client that still uses it.
  pki::Identity old = FilesIdentity();
  auto cl = ClientTo(*hub_, old);
  auto st = agentRotateIdentity(base::Context::Background(), cl, node_, dir_, 4, nullptr);
  ASSERT_TRUE(st) << st.error().Message();

  auto sent = hub_->Requests("RotateIdentity");
  ASSERT_EQ(sent.size(), 1u);
  const auto& req = sent[0].As<v1::RotateIdentityRequest>();
  EXPECT_EQ(req.identity_version(), 5u);
  EXPECT_EQ(req.node_id(), node_);
  EXPECT_EQ(req.new_identity_pub().size(), 32u);
  // The logged version is the new one, 5, and not the 4 passed by the caller.
  EXPECT_NE(log_->Text().find("identity: ротация выполнена (version=5, grace=3600s)"), std::string::npos);

  // The files now hold the identity the hub accepted, named after the node.
  pki::Identity now = FilesIdentity();
  EXPECT_NE(now.DER, old.DER);
  // The digest is computed from the certificate just read back from disk, so this ties the hub's
  // record to the files and not merely to the request.
  EXPECT_EQ(cluster_->NodeByID(node_)->identity_pub, testsupport::SPKIDigestOfPEM(now.CertPEM()));
  EXPECT_EQ(cluster_->NodeByID(node_)->identity_version, 5u);
  // OpenSSL writes at most 63 characters plus the terminating zero here, so a longer name would be
  // cut and fail the comparison.
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(now.Cert.get()), NID_commonName, cn, sizeof cn);
  EXPECT_EQ(std::string(cn), node_);
  EXPECT_EQ(ModeOf(dir_ + "/identity.cert"), 0600u);
  EXPECT_EQ(ModeOf(dir_ + "/identity.key"), 0600u);
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_TRUE(Fetch(ClientTo(*hub_, now)).ok());

  // Only the identity in force may announce the next one.
  auto again = agentRotateIdentity(base::Context::Background(), ClientTo(*hub_, old), node_, dir_, 5, nullptr);
  // Version 5 is the one the cluster now holds, so the number is right and the old client identity
  // is what differs from an acceptable call.
  EXPECT_FALSE(again);
}

TEST_F(Rotate, RefusedRotationKeepsTheOldIdentityWorking) {
  // The raw text of both files is kept, so the comparison after each refusal notices a change to
  // either half of the pair.
  const std::string cert = ReadAll(dir_ + "/identity.cert");
  const std::string key = ReadAll(dir_ + "/identity.key");
  pki::Identity old = FilesIdentity();
  // The script runs just before the call, version is passed as the current one, and want is the
  // start of the expected error text.
  struct Case {
    const char* name;
    uint32_t version;
    std::function<void()> script;
    const char* want;
  };
  // The cluster still holds version 0 after the join, so passing 7 announces 8 where 1 would be
  // next. Stopping the hub has to be the last case, since it stays down until the restart after
  // the loop.
  const Case cases[] = {
      {"stale version", 7, [] {}, "rotate: rpc error: code = FAILED_PRECONDITION"},
      {"hub refuses", 0,
       [this] { hub_->AnswerOnce("RotateIdentity", Reply::Error(grpc::StatusCode::PERMISSION_DENIED, "no")); },
       "rotate: rpc error: code = PERMISSION_DENIED desc = no"},
      {"hub gone", 0, [this] { hub_->Stop(); }, "rotate: rpc error: code = UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs before the client is dialled. With the hub stopped, ClientTo still expects the dial to
    // succeed, so the outage has to show up in the call itself as UNAVAILABLE.
    c.script();
    auto st = agentRotateIdentity(base::Context::Background(), ClientTo(*hub_, old), node_, dir_, c.version, nullptr);
    ASSERT_FALSE(st);
    // A result of 0 from rfind with position 0 means "starts with", which leaves the rest of the
    // gRPC text free.
    EXPECT_EQ(st.error().Message().rfind(c.want, 0), 0u) << st.error().Message();
    EXPECT_EQ(ReadAll(dir_ + "/identity.cert"), cert);
    EXPECT_EQ(ReadAll(dir_ + "/identity.key"), key);
    EXPECT_TRUE(Leftovers().empty());
  }
  // Undoes the Stop of the last case; without it the fetch would fail whatever identity it used.
  ASSERT_TRUE(hub_->Restart());
  EXPECT_TRUE(Fetch(ClientTo(*hub_, old)).ok());
  // None of the three attempts may have moved the stored version.
  EXPECT_EQ(cluster_->NodeByID(node_)->identity_version, 0u);
}

TEST_F(Rotate, TheNewPairWaitsBesideTheOldUntilTheHubAgrees) {
  const std::string cert = ReadAll(dir_ + "/identity.cert");
  std::vector<std::string> during;
  std::string certDuring;
  // The handler sees the directory while the hub has the request but has not answered, which is
  // the one moment the waiting pair can be observed from outside.
  hub_->Handle("RotateIdentity", [&](const testsupport::HubRequest& r) {
    during = Leftovers();
    certDuring = ReadAll(dir_ + "/identity.cert");
    // What waits on disk is the certificate being announced.
    pki::Identity announced;
    announced.DER = r.As<v1::RotateIdentityRequest>().new_cert();
    EXPECT_EQ(ReadAll(dir_ + "/identity.cert.rotate"), announced.CertPEM());
    return Reply::Error(grpc::StatusCode::UNAVAILABLE, "later");
  });
  // The scripted refusal also makes the call clean up, so the same run shows the waiting pair
  // present during the call and gone after it.
  ASSERT_FALSE(agentRotateIdentity(base::Context::Background(), ClientTo(*hub_, FilesIdentity()), node_, dir_, 0, nullptr));
  std::sort(during.begin(), during.end());
  EXPECT_EQ(during, (std::vector<std::string>{"identity.cert.rotate", "identity.key.rotate"}));
  EXPECT_EQ(certDuring, cert);
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(Rotate, UnreadableIdentityIsReportedBeforeAnyCall) {
  // Dialled while both files are still there, because FilesIdentity needs the key that the next
  // line removes.
  auto cl = ClientTo(*hub_, FilesIdentity());
  fs::remove(dir_ + "/identity.key");
  auto st = agentRotateIdentity(base::Context::Background(), cl, node_, dir_, 0, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("rotate: загрузить identity: ", 0), 0u) << st.error().Message();
  fs::remove(dir_ + "/identity.cert");
  // A null client is enough here: the missing certificate has to be reported before the client is
  // used.
  st = agentRotateIdentity(base::Context::Background(), nullptr, node_, dir_, 0, nullptr);
  EXPECT_EQ(st.error().Message().rfind("rotate: прочитать cert: ", 0), 0u) << st.error().Message();
  EXPECT_EQ(hub_->Count("RotateIdentity"), 0u);
}

TEST_F(Rotate, AProfileRotatesAtTheMasterAndUsesTheNewIdentityNext) {
  // Both hubs belong to one cluster and could handle the request, so the per-hub counts below are
  // what tells which one was asked.
  auto master = StartHub("hub-2");
  cluster_->SetMaster("hub-2");
  SpokeProfile p;
  p.cluster = "alpha";
  p.dir = dir_;
  p.id = FilesIdentity();
  // The profile is connected to hub-1 while hub-2 is the master, so the client passed in leads to
  // the wrong hub and the rotation has to reach the master through knownHubs.
  p.lastAddr = hub_->Addr();
  p.masterHub = "hub-2";
  p.knownHubs = {{"hub-1", "hub", hub_->Addr(), "", hub_->Pin(), true},
                 {"hub-2", "hub", master->Addr(), "", master->Pin(), true}};
  auto st = agentRotateIdentity(base::Context::Background(), ClientTo(*hub_, p.id), node_, dir_, 0, &p);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(master->Count("RotateIdentity"), 1u);
  EXPECT_EQ(hub_->Count("RotateIdentity"), 0u);
  // The rotation replaces the identity in the profile as well as on disk; the next call dials with
  // p.id and depends on that.
  EXPECT_EQ(p.id.DER, FilesIdentity().DER);

  // With the control connection on the master, the given client carries it.
  p.lastAddr = master->Addr();
  st = agentRotateIdentity(base::Context::Background(), ClientTo(*master, p.id), node_, dir_, 1, &p);
  ASSERT_TRUE(st) << st.error().Message();
  // The count is cumulative: one call from the first rotation and one from this one, which moved
  // the version from 1 to 2.
  EXPECT_EQ(master->Count("RotateIdentity"), 2u);
  EXPECT_EQ(cluster_->NodeByID(node_)->identity_version, 2u);
}

}  // namespace
}  // namespace drovantis::agent
