/*
 * Tests how the local handler forwards admin calls to a cluster's hub and how it stores the access
 * tokens sent along with them. Each test calls forwardAdmin or authSet on a handler connected to
 * one or more FakeHubs, then compares the JSON or error returned with what the hubs recorded.
 * Scripted replies supply failures, results and token verdicts. Which hub is asked depends on the
 * named cluster or, without one, on the clients set so far, so the order of SetClientFor calls
 * matters in several tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "internal/api/local/handler.h"
#include "internal/api/local/pat.h"
#include "internal/base/files.h"
#include "tests/api/local/local_support.h"
#include "tests/support/fakehub/fakehub.h"

namespace drovantis::api {
namespace {

using base::Json;
using testing::TempDir;
using testsupport::FakeHub;
using testsupport::HubRequest;
using testsupport::Reply;
using namespace std::chrono_literals;
namespace v1 = ::drovantis::v1;

// Folds a result into one string so that a table can hold successes and errors side by side.
// Errors get a leading "!", which no encoded JSON value starts with.
std::string text(const base::Result<Json>& r) {
  if (!r) return "!" + r.error().Message();
  auto e = base::EncodeJSON(*r);
  return e ? *e : "<unencodable>";
}

Reply forwardResult(const std::string& json) {
  v1::AdminForwardResponse resp;
  resp.set_result_json(json);
  return Reply::With(resp);
}

// A rejected token is a successful reply with valid set to false, not a gRPC error.
Reply validation(bool valid, const std::string& name) {
  v1::AuthValidateResponse resp;
  resp.set_valid(valid);
  resp.set_name(name);
  return Reply::With(resp);
}

// Provides a handler that knows one cluster, "a", and is connected to its hub. Tests that need
// more clusters add them or build a handler of their own.
class Forwarding : public ::testing::Test {
 protected:
  void SetUp() override {
    auto id = pki::Generate("node");
    ASSERT_TRUE(id);
    id_ = *id;
    hubA_ = startHub();
    ASSERT_TRUE(hubA_);
    h_ = NewLocalHandlerDefault({{"a", "spoke"}}, nullptr, "");
    h_->SetClientFor("a", dial(*hubA_));
    // The caller is this very process, with its real user and group, which also owns the temporary
    // home that the token files go into. A default PeerCred stands for an unknown caller.
    rc_ = RequestContext{base::Context::Background(), PeerCred{true, ::geteuid(), ::getegid(), ::getpid()}};
  }

  std::unique_ptr<FakeHub> startHub() {
    auto hub = FakeHub::Start();
    EXPECT_TRUE(hub) << hub.error().Message();
    return hub ? std::move(*hub) : nullptr;
  }
  // Pins the hub's current key directly, so these tests need no pin file.
  ClientPtr dial(const FakeHub& hub) {
    auto c = DialPinned(hub.Addr(), hub.Pin(), id_);
    EXPECT_TRUE(c);
    return *c;
  }
  std::string patOf(const HubRequest& r) { return r.As<v1::AdminForwardRequest>().pat(); }

  pki::Identity id_;
  std::unique_ptr<FakeHub> hubA_;
  std::shared_ptr<LocalHandlerImpl> h_;
  RequestContext rc_;
  // Stands in for the caller's home directory, so that the tests leave the real one alone.
  TempDir home_;
};

TEST_F(Forwarding, ReadOnlyMethodRetriedWithPauses) {
  std::mutex mu;
  // Written by the hub's handler while a call is served and read by the test afterwards; mu guards
  // both.
  std::vector<base::Clock::time_point> at;
  hubA_->Handle("ForwardAdmin", [&](const HubRequest&) {
    std::lock_guard lk(mu);
    at.push_back(base::Clock::now());
    // The size already includes the current call, so the first two calls fail and the third is
    // answered.
    if (at.size() <= 2) return Reply::Error(grpc::StatusCode::UNAVAILABLE);
    return forwardResult(R"({"nodes":[{"name":"n1","port":51820}],"total":1})");
  });
  auto r = h_->forwardAdmin(rc_, Json{{"method", "ListNodes"}});
  EXPECT_EQ(text(r), R"({"result":{"nodes":[{"name":"n1","port":51820}],"total":1}})");
  // Numbers in the result are held as floating point, yet 51820 and 1 are still printed without a
  // fraction above.
  EXPECT_TRUE((*r)["result"]["total"].is_number_float());
  std::lock_guard lk(mu);
  ASSERT_EQ(at.size(), 3u);
  // No upper limit is checked, since a loaded machine can stretch the pauses. The handler's
  // default pause is in force here; the other retry tests set their own.
  EXPECT_GE(at[1] - at[0], 150ms);
  EXPECT_GE(at[2] - at[1], 150ms);
}

TEST_F(Forwarding, WhichFailuresAreRetried) {
  struct Case {
    const char* method;
    grpc::StatusCode code;
    size_t calls;
  };
  // RemoveNode changes state, so repeating it after an unclear failure could act twice: it gets a
  // single attempt. For the listed read-only methods UNAVAILABLE and CANCELLED lead to three
  // attempts, while an expired deadline or a denied permission is final at once.
  const Case cases[] = {
      {"RemoveNode", grpc::StatusCode::UNAVAILABLE, 1},
      {"ListNodes", grpc::StatusCode::DEADLINE_EXCEEDED, 1},
      {"ListNodes", grpc::StatusCode::PERMISSION_DENIED, 1},
      {"ClusterStatus", grpc::StatusCode::CANCELLED, 3},
      {"ObfuscationStatus", grpc::StatusCode::UNAVAILABLE, 3},
  };
  // Shortens the pauses so that the rows with three attempts do not slow the test down.
  h_->forwardRetryPause = 5ms;
  for (const auto& c : cases) {
    // Empties the call log, so the count below belongs to this row alone.
    hubA_->ClearLog();
    hubA_->Answer("ForwardAdmin", Reply::Error(c.code));
    auto r = h_->forwardAdmin(rc_, Json{{"method", c.method}});
    ASSERT_FALSE(r) << c.method;
    // After the last attempt the caller gets the hub's own error, in the form StatusError gives
    // it, with no word about the retries.
    EXPECT_EQ(r.error().Message(), StatusError(grpc::Status(c.code, "scripted failure")).Message()) << c.method;
    EXPECT_EQ(hubA_->Count("ForwardAdmin"), c.calls) << c.method << " " << int(c.code);
  }
}

TEST_F(Forwarding, AttemptsStayWithinTheBudget) {
  // The connection is made first, so the budget below is spent on the
  // attempts and pauses alone, not on a TLS handshake (slow under the
  // sanitizers and on a loaded machine).
  hubA_->Answer("ForwardAdmin", forwardResult("{}"));
  ASSERT_TRUE(h_->forwardAdmin(rc_, Json{{"method", "ListNodes"}}));
  hubA_->ClearLog();
  // The first pause ends at about 250 ms and a second would end at 500 ms, past the budget of 400
  // ms, so there is no room for a third attempt.
  h_->forwardBudget = 400ms;
  h_->forwardRetryPause = 250ms;
  hubA_->Answer("ForwardAdmin", Reply::Error(grpc::StatusCode::UNAVAILABLE));
  auto r = h_->forwardAdmin(rc_, Json{{"method", "ListNodes"}});
  ASSERT_FALSE(r);
  // Three attempts are allowed, but the second pause outlives the budget.
  EXPECT_GE(hubA_->Count("ForwardAdmin"), 1u);
  // A range, because a slow first attempt can use up enough of the budget to prevent the second
  // one.
  EXPECT_LE(hubA_->Count("ForwardAdmin"), 2u);
  // Running out of budget must still report the hub's failure and not a timeout of the handler's
  // own.
  EXPECT_EQ(r.error().Message(), StatusError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "scripted failure")).Message());
}

TEST_F(Forwarding, ResultDecoding) {
  struct Case {
    const char* result_json;
    std::string want;
  };
  const Case cases[] = {
      {"", R"({"result":null})"},
      {"null", R"({"result":null})"},
      {R"({"ok":true,"msg":"<готово>"})", R"({"result":{"msg":"\u003cготово\u003e","ok":true}})"},
      {"[]", "!forward_admin: результат: json: cannot unmarshal array into an object"},
  };
  for (const auto& c : cases) {
    hubA_->Answer("ForwardAdmin", forwardResult(c.result_json));
    EXPECT_EQ(text(h_->forwardAdmin(rc_, Json{{"method", "Dns"}})), c.want) << c.result_json;
  }
  hubA_->Answer("ForwardAdmin", forwardResult("{broken"));
  // Only the prefix is compared, since the rest is the JSON parser's own wording.
  EXPECT_TRUE(text(h_->forwardAdmin(rc_, Json{{"method", "Dns"}})).starts_with("!forward_admin: результат: "));
}

TEST_F(Forwarding, RefusedBeforeAnyCall) {
  auto hubB = startHub();
  // Two clusters are known but only "a" has a client, so each attempt to reach "b" shows whether
  // the handler falls back to the wrong hub.
  auto two = NewLocalHandlerDefault({{"a", "spoke"}, {"b", "spoke"}}, nullptr, "");
  two->SetClientFor("a", dial(*hubA_));  // the most recent client, but a's
  struct Case {
    Json params;
    std::string want;
  };
  // The rows follow the checks one by one: a method is required, a cluster must be named when
  // several are known, the name must be on the list, and that cluster must have a connection.
  const Case cases[] = {
      {Json::object(), "!forward_admin: нужен method"},
      {Json{{"method", "ListNodes"}}, "!нужен --cluster <name> (подключено 2 кластеров: [a b])"},
      {Json{{"method", "ListNodes"}, {"__cluster", "c"}}, "!forward_admin: кластер \"c\" не подключён (доступны: a, b)"},
      {Json{{"method", "ListNodes"}, {"__cluster", "b"}}, "!forward_admin: нет соединения с лидером"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(two->forwardAdmin(rc_, c.params)), c.want) << c.params.dump();
  // No refused call may have reached the hub of "a", although it was the one connection available.
  EXPECT_EQ(hubA_->Count(), 0u);
  // A name only inside args is not checked against the list, but still
  // needs that cluster's own hub.
  EXPECT_EQ(text(two->forwardAdmin(rc_, Json{{"method", "ListNodes"}, {"args", Json{{"__cluster", "zz"}}}})),
            "!forward_admin: нет соединения с лидером");
  two->SetClientFor("b", dial(*hubB));
  // Setting "a" last makes it the most recent client again, so the call to "b" below succeeds only
  // if the name decides and not the order.
  two->SetClientFor("a", dial(*hubA_));
  EXPECT_EQ(text(two->forwardAdmin(rc_, Json{{"method", "ListNodes"}, {"__cluster", "b"}})), R"({"result":null})");
  EXPECT_EQ(hubB->Count("ForwardAdmin"), 1u);
  EXPECT_EQ(hubA_->Count(), 0u);
}

TEST_F(Forwarding, CarriesMethodArgsAndTheClustersToken) {
  ASSERT_TRUE(WritePATFile("a", "tok-a", home_.Path()));
  ASSERT_TRUE(WritePATFile("", "tok-default", home_.Path()));
  // The cluster is named inside args here. It selects the token for "a" and is still passed on to
  // the hub as part of the arguments.
  auto args = Json{{"x", Json{{"b", 1}, {"a", "<"}}}, {"__cluster", "a"}};
  auto r = h_->forwardAdmin(rc_, Json{{"method", "RenameNode"}, {"args", args}, {"home", home_.Path()}});
  ASSERT_TRUE(r) << r.error().Message();
  auto reqs = hubA_->Requests("ForwardAdmin");
  ASSERT_EQ(reqs.size(), 1u);
  const auto& req = reqs[0].As<v1::AdminForwardRequest>();
  EXPECT_EQ(req.method(), "RenameNode");
  // The arguments are sent with sorted keys and escaped "<", whatever order they were given in.
  EXPECT_EQ(req.args_json(), R"({"__cluster":"a","x":{"a":"\u003c","b":1}})");
  EXPECT_EQ(req.pat(), "tok-a");

  // Without a home of its own the request uses the handler's; a token kept
  // only under the default key is never sent to a cluster's hub.
  h_->SetPatHome(home_.Path());
  // Arguments that are not an object are replaced by an empty one; the call is made all the same.
  ASSERT_TRUE(h_->forwardAdmin(rc_, Json{{"method", "Dns"}, {"args", "not a map"}}));
  TempDir other;
  ASSERT_TRUE(WritePATFile("", "tok-default", other.Path()));
  // The home in the request comes before the handler's own. This one holds just a default token,
  // so the hub must receive an empty pat and not "tok-a" from the other home.
  ASSERT_TRUE(h_->forwardAdmin(rc_, Json{{"method", "Dns"}, {"home", other.Path()}}));
  reqs = hubA_->Requests("ForwardAdmin");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].As<v1::AdminForwardRequest>().args_json(), "{}");
  EXPECT_EQ(patOf(reqs[1]), "tok-a");
  EXPECT_EQ(patOf(reqs[2]), "");

  // A caller whose rights cannot be taken sends no token.
  RequestContext anonymous{base::Context::Background(), PeerCred{}};
  ASSERT_TRUE(h_->forwardAdmin(anonymous, Json{{"method", "Dns"}, {"home", home_.Path()}}));
  // The home does contain a token for this cluster, so the empty pat is due to the unknown caller
  // alone.
  EXPECT_EQ(patOf(hubA_->Requests("ForwardAdmin").back()), "");
}

// Follows a token from validation to storage to use: the hub of the named cluster judges it, the
// file keeps it under that cluster's key, and later forwarded calls to the cluster carry it.
TEST_F(Forwarding, AuthSetValidatesWithTheNamedClustersHub) {
  auto hubEU = startHub();
  h_->AddCluster({"eu-1", "spoke"});
  h_->SetClientFor("eu-1", dial(*hubEU));
  hubEU->Answer("AuthValidate", validation(true, "bob"));
  auto r = h_->authSet(rc_, Json{{"pat", "tok-eu"}, {"__cluster", "eu-1"}, {"home", home_.Path()}});
  EXPECT_EQ(text(r), R"({"name":"bob","ok":true})");
  auto v = hubEU->Requests("AuthValidate");
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].As<v1::AuthValidateRequest>().token(), "tok-eu");
  EXPECT_EQ(hubA_->Count(), 0u);
  auto stored = config_LoadFile(home_.Path() + "/.config/drovantis/pat");
  // The key is the cluster name in upper case with its hyphen kept, so "eu-1" becomes EU-1.
  // Comparing the whole map also shows that no default entry was written.
  EXPECT_EQ(stored, (std::map<std::string, std::string>{{"DROVANTIS_PAT_EU-1", "tok-eu"}}));

  // The stored token goes with forwarded calls to that cluster.
  ASSERT_TRUE(h_->forwardAdmin(rc_, Json{{"method", "Dns"}, {"__cluster", "eu-1"}, {"home", home_.Path()}}));
  EXPECT_EQ(patOf(hubEU->Requests("ForwardAdmin").back()), "tok-eu");

  // Without a cluster the most recent hub validates and the default key
  // holds the token.
  hubA_->Answer("AuthValidate", validation(true, "alice"));
  // Connecting "a" again makes it the most recent client; without this the validation would go to
  // the hub of "eu-1".
  h_->SetClientFor("a", dial(*hubA_));
  EXPECT_EQ(text(h_->authSet(rc_, Json{{"pat", "tok-any"}, {"home", home_.Path()}})), R"({"name":"alice","ok":true})");
  EXPECT_EQ(ReadPAT(home_.Path(), ""), "tok-any");
  EXPECT_EQ(hubA_->Count("AuthValidate"), 1u);
}

TEST_F(Forwarding, AuthSetRefusals) {
  hubA_->Answer("AuthValidate", validation(false, ""));
  struct Case {
    Json params;
    std::string want;
    size_t validations;  // AuthValidate calls that hub a saw for this case
  };
  const std::string home = home_.Path();
  // The counts show how far each request got: a missing token or an unconnected cluster is refused
  // before any hub is asked, and just the last row reaches validation.
  const Case cases[] = {
      {Json{{"home", home}}, "!auth_set: нужен pat", 0},
      {Json{{"pat", "t"}, {"__cluster", "b"}, {"home", home}}, "!auth_set: нет соединения с лидером", 0},
      {Json{{"pat", "t"}, {"__cluster", "a"}, {"home", home}}, "!auth_set: PAT недействителен", 1},
  };
  for (const auto& c : cases) {
    hubA_->ClearLog();
    EXPECT_EQ(text(h_->authSet(rc_, c.params)), c.want) << c.params.dump();
    EXPECT_EQ(hubA_->Count("AuthValidate"), c.validations) << c.params.dump();
  }
  // A token that was refused must not be stored.
  EXPECT_FALSE(base::FileExists(home + "/.config/drovantis/pat"));

  // From here on the hub accepts the token, so the refusals that follow come from the storing
  // step: first no home is known, then the caller is not.
  hubA_->Answer("AuthValidate", validation(true, "n"));
  EXPECT_EQ(text(h_->authSet(rc_, Json{{"pat", "t"}, {"__cluster", "a"}})), "!pat: нет HOME");
  RequestContext anonymous{base::Context::Background(), PeerCred{}};
  EXPECT_EQ(text(h_->authSet(anonymous, Json{{"pat", "t"}, {"__cluster", "a"}, {"home", home}})),
            "!pat: неизвестен вызывающий пользователь");
  // Validation alone is not enough to create the file; the caller must be known as well.
  EXPECT_FALSE(base::FileExists(home + "/.config/drovantis/pat"));

  // With no clusters and no clients there is no hub to ask, with or without a cluster name.
  // Calling validatePAT directly shows that it reports this under its own prefix.
  auto none = NewLocalHandlerDefault({}, nullptr, "");
  EXPECT_EQ(text(none->authSet(rc_, Json{{"pat", "t"}, {"home", home}})), "!auth_set: нет соединения с лидером");
  auto v = none->validatePAT(nullptr, "", "t");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "validatePAT: нет соединения с лидером");
}

}  // namespace
}  // namespace drovantis::api
