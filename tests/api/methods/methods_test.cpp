/*
 * Calls the local handler directly, without a socket, and compares its JSON answers and exact
 * error texts. The tests share a fixture whose handler knows clusters c1 and c2 and starts with no
 * default cluster. Optional abilities are hooks on the handler: the first test leaves them unset
 * and expects refusals, and later ones install lambdas, or a client connected to a fake hub, and
 * check what reaches them. The log level belongs to the whole process, so tests that change it
 * finish by setting it to info.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/api/local/handler.h"
#include "internal/base/files.h"
#include "internal/logx/logx.h"
#include "internal/pki/pki.h"
#include "tests/support/fakehub/fakehub.h"

namespace drovantis::api {
namespace {

using base::Json;

// The background context never ends, so no call here is cut short by cancellation.
RequestContext Ctx() { return RequestContext{base::Context::Background(), PeerCred{}}; }

// A success becomes "<ok>", so a call that should have failed shows up as a plain text mismatch.
std::string ErrorOf(const base::Result<Json>& r) { return r ? std::string("<ok>") : r.error().Message(); }

// A peer invite for cluster "c1", in the token's own form.
std::string PeerInvite(const std::string& cluster) {
  // Encodes with the URL alphabet and no padding: three bytes become four characters, and a
  // remainder of one or two bytes becomes two or three.
  auto b64url = [](const std::string& in) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < in.size(); i += 3) {
      uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
      // The shifts 18, 12, 6 and 0 take the 24 bits from the top, six at a time.
      for (int s = 18; s >= 0; s -= 6) out += k[(v >> s) & 63];
    }
    // The missing low bits count as zero. For "M" (0x4D) v is 0x4D0000, which gives the indexes 19
    // and 16 and so "TQ".
    if (in.size() - i == 1) {
      uint32_t v = uint8_t(in[i]) << 16;
      out += k[(v >> 18) & 63], out += k[(v >> 12) & 63];
    } else if (in.size() - i == 2) {
      // "Ma" gives the indexes 19, 22 and 4, and so "TWE".
      uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
      out += k[(v >> 18) & 63], out += k[(v >> 12) & 63], out += k[(v >> 6) & 63];
    }
    return out;
  };
  // The encoded part is host, port, cluster and secret joined by colons. The plain prefix before
  // it is 19 characters long, a length PeerJoin relies on.
  return "drovantisd:peer:v1:" + b64url("127.0.0.1:7443:" + cluster + ":s3cret");
}

class MethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/dvt-methods-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The default-cluster file does not exist yet, so a call that needs a cluster has to name one
    // until a test sets the default.
    h_ = NewLocalHandlerDefault({{"c1", "spoke"}, {"c2", "spoke"}}, nullptr, dir_ + "/default.cluster");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Passes an empty object when a test gives no parameters. The call runs on the test's own
  // thread, so hooks may write to local variables without locking.
  base::Result<Json> Call(const std::string& method, Json params = Json::object()) {
    return h_->Handle(Ctx(), method, params);
  }

  std::string dir_;
  std::shared_ptr<LocalHandlerImpl> h_;
};

TEST_F(MethodsTest, MissingHooksAndRefusalsTable) {
  // Rows that name __cluster do so to get past cluster resolution and reach the missing hook. Rows
  // without it, such as reach_info, are refused without a cluster being asked for. The
  // cluster_leave pair shows that a missing name is reported before a missing hook.
  struct Case {
    std::string method;
    Json params;
    std::string error;
  } cases[] = {
      {"cluster_join", {}, "cluster_join: реализуется в M4 (raft)"},
      {"cluster_init", {}, "local: неизвестный метод \"cluster_init\""},
      {"subscribe", {}, "local: неизвестный метод \"subscribe\""},
      {"ping", {{"__cluster", "c1"}}, "ping: демон не поддерживает"},
      {"speedtest", {{"__cluster", "c1"}}, "speedtest: демон не поддерживает"},
      {"reach_info", {}, "reach_info: демон не поддерживает"},
      {"exit_control", {}, "exit_control: демон не поддерживает"},
      {"get_settings", {{"__cluster", "c1"}}, "get_settings: демон не поддерживает"},
      {"cluster_leave", {}, "cluster_leave: нужен name"},
      {"cluster_leave", {{"name", "c1"}}, "cluster_leave: демон не поддерживает"},
      {"identity_rotate", {}, "identity_rotate: демон не поддерживает ротацию identity"},
      {"set_exit_toggle", {}, "set_exit_toggle: демон не поддерживает"},
      {"get_exit_preferred", {}, "get_exit_preferred: демон не поддерживает"},
      {"set_exit_preferred", {}, "set_exit_preferred: демон не поддерживает"},
      {"get_profile_settings", {{"__cluster", "c1"}}, "get_profile_settings: демон не поддерживает"},
      {"set_profile_settings", {{"__cluster", "c1"}}, "set_profile_settings: демон не поддерживает"},
      {"show_diag", {}, "show_diag: нужен kind (config|hubs|counters|supervision|exit|diag|dumps|probe)"},
      {"show_diag", {{"kind", "counters"}, {"__cluster", "c1"}}, "show_diag: демон не поддерживает show counters"},
      {"set_default_cluster", {}, "set_default_cluster: нужен name"},
      {"set_default_cluster", {{"name", "zz"}}, "set_default_cluster: кластер \"zz\" не подключён"},
      {"peer_join", {}, "peer_join: нужен token"},
      {"set_settings", {{"profile_dns", false}, {"__cluster", "c1"}}, "set: нет соединения с лидером"},
  };
  // All rows run on the same handler; the method and its parameters are printed on a mismatch to
  // tell them apart.
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(Call(c.method, c.params)), c.error) << c.method << " " << c.params.dump();
  // Two clusters and no default: resolution fails before a missing hook is seen.
  EXPECT_NE(ErrorOf(Call("ping")).find("--cluster"), std::string::npos) << ErrorOf(Call("ping"));
}

TEST_F(MethodsTest, StateMethods) {
  // Only c1 gets hubs, so the same status answer also shows how a cluster with nothing known about
  // it looks.
  h_->SetKnownHubs("c1", {HubInfo{"h1", "hub", "10.0.0.1:7443", "10.0.0.1:51820", true}}, "h1");
  auto st = Call("status");
  ASSERT_TRUE(st);
  ASSERT_EQ((*st)["clusters"].size(), 2u);
  EXPECT_EQ((*st)["clusters"][0]["master"], "h1");
  EXPECT_EQ((*st)["clusters"][0]["hubs"][0]["control_ep"], "10.0.0.1:7443");
  EXPECT_EQ((*st)["clusters"][0]["enabled"], true) << "no hook: enabled";
  EXPECT_EQ((*st)["clusters"][1]["connected"], false) << "no hook: not connected";
  EXPECT_EQ((*st)["clusters"][1]["hubs"], Json::array());

  ASSERT_TRUE(Call("set_default_cluster", {{"name", "c2"}}));
  // The file holds the bare name with no newline, and it is already on disk when the call returns.
  EXPECT_EQ(*base::ReadFile(dir_ + "/default.cluster"), "c2");
  struct stat sb{};
  ASSERT_EQ(stat((dir_ + "/default.cluster").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // The new default is visible at once, and the clusters keep the order they were given to the
  // handler in.
  EXPECT_EQ((*Call("list_clusters")), (Json{{"clusters", {"c1", "c2"}}, {"default", "c2"}}));

  // A cluster with no known hubs gives an empty master and an empty list, not an error.
  auto hubs = Call("show_diag", {{"kind", "hubs"}, {"__cluster", "c2"}});
  ASSERT_TRUE(hubs);
  EXPECT_EQ(*hubs, (Json{{"cluster", "c2"}, {"master", ""}, {"hubs", Json::array()}}));

  auto log = Call("log_info");
  ASSERT_TRUE(log);
  EXPECT_EQ((*log)["mode"], "journal");
  auto timers = Call("timers_info");
  ASSERT_TRUE(timers);
  EXPECT_FALSE((*timers)["items"].empty());
  EXPECT_TRUE((*timers)["checks"].is_array());
}

TEST_F(MethodsTest, HookMethodsPassParametersAndResults) {
  std::string seen;
  h_->ExitToggle = [&](const std::string& cluster, bool on) {
    seen = cluster + (on ? ":on" : ":off");
    return base::Ok();
  };
  // No cluster is named and none is the default, yet the call succeeds: the hook gets an empty
  // name and the answer is marked global.
  EXPECT_EQ(*Call("set_exit_toggle", {{"on", true}}), (Json{{"ok", true}, {"global", true}}));
  EXPECT_EQ(seen, ":on");
  h_->Reach = [&](const std::string& cluster) -> base::Result<std::vector<Json>> {
    seen = "reach:" + cluster;
    return std::vector<Json>{Json{{"name", "h1"}}};
  };
  EXPECT_EQ(*Call("reach_info"), (Json{{"hubs", {{{"name", "h1"}}}}}));
  EXPECT_EQ(seen, "reach:") << "reach_info never resolves a cluster";
  // The hook returns a null value, and the answer must still be an object carrying the cluster and
  // the local log level.
  h_->ClusterGet = [](const std::string&) -> base::Result<Json> { return Json(); };
  // Set first so that the level expected in the next answer does not depend on earlier tests.
  logx::SetLevel("info");
  EXPECT_EQ(*Call("get_settings", {{"__cluster", "c1"}}), (Json{{"cluster", "c1"}, {"log_level", "info"}}));
  h_->Ping = [&](const std::string& cluster, const std::string& node, int64_t count, int64_t wait) -> base::Result<Json> {
    return Json{{"c", cluster}, {"n", node}, {"count", count}, {"wait", wait}};
  };
  // Numbers are read leniently: 3.9 is cut to 3, and a text where a number belongs counts as 0 and
  // is not refused.
  EXPECT_EQ(*Call("ping", {{"__cluster", "c1"}, {"name", "n2"}, {"count", 3.9}, {"wait", "x"}}),
            (Json{{"c", "c1"}, {"n", "n2"}, {"count", 3}, {"wait", 0}}));

  // Written only by the hook, so it shows exactly which fields the one accepted call passed on.
  api::ProfileSettingsPatch got;
  h_->ProfileSettingsSet = [&](const std::string&, const ProfileSettingsPatch& p) {
    got = p;
    return base::Ok();
  };
  // Unlike the numbers of ping, a text is not converted here: "true" in quotes is an error.
  EXPECT_EQ(ErrorOf(Call("set_profile_settings", {{"__cluster", "c1"}, {"enabled", "true"}})),
            "set_profile_settings: enabled — ожидается bool");
  // __cluster only selects the target and does not count as a setting.
  EXPECT_EQ(ErrorOf(Call("set_profile_settings", {{"__cluster", "c1"}})),
            "set_profile_settings: передайте хотя бы один ключ (enabled|dns|lan)");
  EXPECT_EQ(*Call("set_profile_settings", {{"__cluster", "c1"}, {"dns", false}}),
            (Json{{"ok", true}, {"cluster", "c1"}}));
  // The patch keeps "not given" apart from "false": enabled stays empty while dns holds false.
  EXPECT_FALSE(got.Enabled.has_value());
  EXPECT_EQ(got.Dns, std::optional<bool>(false));
}

TEST_F(MethodsTest, SetSettingsLogLevelAloneNeedsNoHub) {
  // With two clusters and no default this would fail if a cluster were resolved, so a lone
  // log_level has to be handled before that.
  EXPECT_EQ(*Call("set_settings", {{"log_level", "debug"}}), (Json{{"log_level", "debug"}}));
  EXPECT_EQ(logx::GetLevel(), "debug");
  // The call reports failure, yet half of it has taken effect, as the level check below shows.
  EXPECT_EQ(ErrorOf(Call("set_settings", {{"log_level", "warn"}, {"profile_dns", false}, {"__cluster", "c1"}})),
            "set: нет соединения с лидером");
  EXPECT_EQ(logx::GetLevel(), "warn") << "the level is applied before the hub is looked at";
  logx::SetLevel("info");
}

TEST_F(MethodsTest, SetSettingsSendsOnlyTypedFieldsToTheClustersHub) {
  auto hub = testsupport::FakeHub::Start();
  ASSERT_TRUE(hub) << hub.error().Message();
  v1::SetSettingsResponse resp;
  resp.set_ok(true);
  resp.set_message("ok");
  // Differs from what the request sends, so the check on exit_use proves that the answer comes
  // from the hub.
  resp.set_exit_use("on");
  (*hub)->Answer("SetSelfSettings", testsupport::Reply::With(resp));
  auto id = pki::Generate("node");
  ASSERT_TRUE(id);
  // The pin path lies in the test's own directory, so no pin is shared between tests.
  auto c = Dial((*hub)->Addr(), dir_ + "/server.pin", *id);
  ASSERT_TRUE(c) << c.error().Message();
  h_->SetClientFor("c1", *c);
  // exit_use has the wrong type on purpose: the field is left out of the hub request and the rest
  // of the call still goes through.
  auto r = Call("set_settings", {{"__cluster", "c1"}, {"exit_use", 5}, {"profile_lan", true}, {"log_level", "info"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["exit_use"], "on");
  EXPECT_EQ((*r)["log_level"], "info");
  // Neither the request nor the scripted response sets this, and it is still present in the answer
  // as false.
  EXPECT_EQ((*r)["hard"], false);
  // An assertion and not an expectation, because the next line takes the first recorded request.
  ASSERT_EQ((*hub)->Count("SetSelfSettings"), 1u);
  const auto& req = (*hub)->Requests("SetSelfSettings")[0].As<v1::SetSelfSettingsRequest>();
  // The cluster's name is what goes out as the node id.
  EXPECT_EQ(req.node_id(), "c1");
  EXPECT_FALSE(req.has_exit_use()) << "a number is no text";
  EXPECT_TRUE(req.has_profile_lan());
  EXPECT_FALSE(req.has_profile_dns());
  // Cluster c2 has no client of its own and the most recent one is not its.
  EXPECT_EQ(ErrorOf(Call("set_settings", {{"__cluster", "c2"}, {"profile_lan", true}})), "set: нет соединения с лидером");
}

TEST_F(MethodsTest, PeerJoin) {
  // substr(19) cuts the plain prefix off and leaves the encoded part, so the two tokens differ in
  // their kind only.
  EXPECT_EQ(ErrorOf(Call("peer_join", {{"token", "drovantisd:cluster:v1:" + PeerInvite("c3").substr(19)}})),
            "peer_join: токен не peer-инвайт (kind=\"cluster\")");
  // The token is well formed, so the call gets as far as the missing hook.
  EXPECT_EQ(ErrorOf(Call("peer_join", {{"token", PeerInvite("c3")}})), "peer_join: демон не поддерживает join");
  h_->JoinPeer = [&](const base::ContextPtr&, const Token& t) -> base::Result<std::string> {
    // The scan loop may list the cluster while the join runs.
    h_->AddCluster(ClusterRef{t.Cluster, "spoke"});
    return std::string("node-7");
  };
  // The hook is now set, so this refusal comes from the cluster name inside the token.
  EXPECT_EQ(ErrorOf(Call("peer_join", {{"token", PeerInvite("c1")}})), "peer_join: кластер \"c1\" уже подключён");
  auto r = Call("peer_join", {{"token", PeerInvite("c3")}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, (Json{{"node_id", "node-7"}, {"cluster", "c3"}}));
  auto list = (*Call("list_clusters"))["clusters"];
  // The hook has already added c3, and the join must not list it a second time.
  EXPECT_EQ(std::count(list.begin(), list.end(), Json("c3")), 1);
}

}  // namespace
}  // namespace drovantis::api
