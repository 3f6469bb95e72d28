// The collectors of agent and hub state, fed by a scripted call function.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cmd/drovantis/diag/diag.h"
#include "tests/support/child/child.h"

namespace drovantis::client::diagcmd {
namespace {

// Script answers a call by its key: the method, "show_diag:<kind>" or
// "forward_admin:<hub method>"; unknown keys fail with "нет метода <key>".
struct Script {
  // Results by the key that keyOf builds. A later Ok or Fail for the same key replaces the earlier
  // one, so a test can let a whole group succeed and then turn one member into a failure.
  std::map<std::string, base::Result<Json>> answers;
  // Calls in the order made, with their parameters, including those that had no answer.
  std::vector<std::pair<std::string, Json>> calls;

  // Adds the part that tells apart calls of one method: show_diag with kind "exit" becomes
  // "show_diag:exit", while "ping" stays "ping". An absent field leaves nothing after the colon.
  static std::string keyOf(const std::string& method, const Json& p) {
    if (method == "show_diag") return "show_diag:" + p.value("kind", "");
    if (method == "forward_admin") return "forward_admin:" + p.value("method", "");
    return method;
  }
  // The returned function holds a pointer to this Script, so the Script must stay alive and in
  // place while a collector uses it.
  CallFunc Func() {
    return [this](const base::ContextPtr& ctx, const std::string& method, Json params) -> base::Result<Json> {
      // Checked here and not in the tests, so that a call made through a Script without a deadline
      // fails whichever collector made it.
      EXPECT_TRUE(ctx->Deadline().has_value()) << method << " called without a limit";
      // Recorded before the lookup; otherwise calls that fail for want of an answer would be
      // absent from the counts.
      calls.emplace_back(method, params);
      auto it = answers.find(keyOf(method, params));
      if (it == answers.end()) return base::Failf("нет метода {}", keyOf(method, params));
      return it->second;
    };
  }
  // insert_or_assign replaces an existing entry and, unlike operator[], does not require Result to
  // be default constructible.
  void Ok(const std::string& key, Json v) { answers.insert_or_assign(key, base::Result<Json>(std::move(v))); }
  void Fail(const std::string& key, const std::string& text) {
    answers.insert_or_assign(key, base::Result<Json>(base::Fail(base::Error(text))));
  }
};

base::ContextPtr bg() { return base::Context::Background(); }

// Status is the gate of the section: if it fails, the section has an error, no data and no further
// calls. A failing kind only moves to "errors" under its own name, and the other kinds are kept.
TEST(DiagState, KeepsOtherKindsWhenOneFailsAndFailsOnlyOnStatus) {
  Script s;
  s.Ok("status", Json{{"clusters", Json::array()}});
  // Each kind is answered with its own name, so the comparison below would notice an answer filed
  // under another kind. The next line then replaces the answer for "exit".
  for (const auto& k : StateKinds) s.Ok("show_diag:" + k, Json{{"kind", k}});
  s.Fail("show_diag:exit", "exit: нет движка");
  auto sec = CollectState(bg(), s.Func());
  ASSERT_TRUE(sec.OK);
  const Json& d = *sec.Data;
  EXPECT_EQ(d["status"], (Json{{"clusters", Json::array()}}));
  for (const auto& k : {"config", "hubs", "counters", "supervision", "diag"}) EXPECT_EQ(d[k]["kind"], k);
  EXPECT_FALSE(d.contains("exit"));
  EXPECT_EQ(d["errors"], (Json{{"exit", "exit: нет движка"}}));

  Script down;
  down.Fail("status", "нет связи");
  auto failed = CollectState(bg(), down.Func());
  EXPECT_FALSE(failed.OK);
  EXPECT_EQ(failed.Error, "status: нет связи");
  EXPECT_FALSE(failed.Data.has_value());
  EXPECT_EQ(down.calls.size(), 1u);  // nothing after a failed status
}

// This section is a single call. A null inside the answer is passed on as it is; a failure becomes
// the section's error with "dumps: " in front.
TEST(DiagDumps, AnswerOrError) {
  Script s;
  s.Ok("show_diag:dumps", Json{{"uapi", nullptr}});
  auto ok = CollectDumps(bg(), s.Func());
  EXPECT_TRUE(ok.OK);
  EXPECT_EQ(*ok.Data, (Json{{"uapi", nullptr}}));
  Script f;
  auto bad = CollectDumps(bg(), f.Func());
  EXPECT_FALSE(bad.OK);
  EXPECT_EQ(bad.Error, "dumps: нет метода show_diag:dumps");
}

// listener gives a TCP port on loopback that accepts connections.
struct Listener {
  int fd = -1;
  int port = 0;
  // There is no accept: once the socket listens, the kernel completes connections into the
  // backlog, which is enough for a connect to succeed.
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero initialisation leaves the port at 0, which asks the kernel for a free one, so the test
    // does not depend on a fixed port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    // Passed in as the buffer's size and written back by getsockname, which also replaces the 0 in
    // the address with the port chosen.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// The three kinds of probe in one run. TCP goes to a real listener on loopback, while udp and ping
// are answered by the script.
TEST(DiagProbes, TcpTargetUdpAndPingsOfRemoteNodes) {
  Listener l;
  const std::string target = "127.0.0.1:" + std::to_string(l.port);
  Script s;
  s.Ok("show_diag:probe", Json{{"hubs", 1}});
  // "addr" is empty, so the TCP target has to come from "last_addr".
  s.Ok("show_diag:config", Json{{"addr", ""}, {"last_addr", target}});
  // Five entries leave two to ping: "self" is local, "nowg" has no address, and the string is not
  // an object. Node "a" stays because its "local" is the text "yes" and not true. The order of the
  // list is kept, b before a.
  s.Ok("forward_admin:ListNodes", Json{{"result",
                                        {{"nodes",
                                          {{{"name", "self"}, {"wg_addr", "10.0.0.1"}, {"local", true}},
                                           {{"name", "nowg"}, {"wg_addr", ""}},
                                           {{"name", "b"}, {"wg_addr", "10.0.0.3"}},
                                           "not a map",
                                           {{"name", "a"}, {"wg_addr", "10.0.0.2"}, {"local", "yes"}}}}}}});
  s.Ok("ping", Json{{"rtt_ms", 1.5}});
  auto sec = CollectProbes(bg(), s.Func(), {});
  ASSERT_TRUE(sec.OK);
  const Json& d = *sec.Data;
  EXPECT_EQ(d["udp"], (Json{{"hubs", 1}}));
  ASSERT_EQ(d["tcp"].size(), 1u);
  EXPECT_EQ(d["tcp"][0]["target"], target);
  EXPECT_EQ(d["tcp"][0]["ok"], true) << d["tcp"][0];
  EXPECT_EQ(d["tcp"][0]["error"], "");
  ASSERT_EQ(d["ping"].size(), 2u);
  // An entry is the ping's own answer with "target" and "ok" added.
  EXPECT_EQ(d["ping"][0], (Json{{"rtt_ms", 1.5}, {"target", "b"}, {"ok", true}}));
  EXPECT_EQ(d["ping"][1]["target"], "a");
  EXPECT_FALSE(d.contains("errors"));
  // The loop overwrites this on every ping, so the parameters of the last one remain, those of
  // node a. The node is addressed by name, not by wg_addr.
  Json pingParams;
  for (const auto& [m, p] : s.calls) {
    if (m == "ping") pingParams = p;
  }
  EXPECT_EQ(pingParams, (Json{{"name", "a"}, {"count", 2}, {"wait", 1}}));
}

// A probe that cannot run is noted in "errors" under its own name and has no data key. A ping that
// ran and failed is different: its text goes into the entry of that node.
TEST(DiagProbes, FailuresAreListedAndTheSectionStaysOk) {
  Script s;
  s.Ok("show_diag:config", Json{{"addr", ""}});
  s.Ok("forward_admin:ListNodes", Json{{"result", {{"nodes", {{{"name", "b"}, {"wg_addr", "10.0.0.3"}}}}}}});
  s.Fail("ping", "нет ответа");
  auto sec = CollectProbes(bg(), s.Func(), {});
  ASSERT_TRUE(sec.OK);
  const Json& d = *sec.Data;
  EXPECT_FALSE(d.contains("tcp"));
  EXPECT_FALSE(d.contains("udp"));
  EXPECT_EQ(d["errors"]["tcp"], "нет control-plane адреса в config");
  EXPECT_EQ(d["errors"]["udp"], "нет метода show_diag:probe");
  EXPECT_EQ(d["ping"], (Json::array({{{"target", "b"}, {"ok", false}, {"error", "нет ответа"}}})));

  // With no answers at all there is no node list to ping from, so the ping error says it was
  // passed over and gives the cause.
  Script none;
  auto quiet = CollectProbes(bg(), none.Func(), {});
  EXPECT_EQ((*quiet.Data)["errors"]["ping"], "пропущено (нет control-plane): нет метода forward_admin:ListNodes");
  EXPECT_EQ((*quiet.Data)["errors"]["tcp"], "нет метода show_diag:config");

  // The option is honoured before anything is asked: the script sees no call, and the data is just
  // the skipped mark.
  Script skipped;
  auto off = CollectProbes(bg(), skipped.Func(), {.NoProbe = true});
  EXPECT_TRUE(off.OK);
  EXPECT_EQ(*off.Data, (Json{{"skipped", true}}));
  EXPECT_TRUE(skipped.calls.empty());
}

TEST(DiagProbes, TcpProbeOfAClosedPortReportsTheError) {
  int port;
  {
    Listener l;
    // The listener closes at the end of this block, so the port number is one the kernel just gave
    // out and nobody listens on it any more.
    port = l.port;
  }
  Json r = tcpProbe(bg(), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["latency_ms"], 0);
  EXPECT_NE(r["error"].get<std::string>().find("connection refused"), std::string::npos) << r;
  // An address without a port comes back as an error in the result, like a refused connection.
  EXPECT_NE(tcpProbe(bg(), "no-port")["error"], "");
}

// The probe's 5-second limit covers the name lookup: a resolver that
// never answers costs the probe that limit, not its own timeouts.
TEST(DiagProbes, TcpProbeLookupKeepsToTheLimit) {
  // The function reports through its return value: 1 for the ok flag, 2 for the error text, 3 for
  // the time taken, so the exit code below names the check that failed.
  auto run = testsupport::RunWithSilentResolver([] {
    auto start = std::chrono::steady_clock::now();
    Json r = tcpProbe(bg(), "silent.example:443");
    auto took = std::chrono::steady_clock::now() - start;
    if (r["ok"] != false) return 1;
    if (r["error"] != "dial tcp silent.example:443: i/o timeout") return 2;
    // The lower bound shows that the probe waited out its limit and did not fail early for another
    // reason; the upper one leaves three seconds for a slow machine.
    if (took < std::chrono::milliseconds(4900) || took > std::chrono::seconds(8)) return 3;
    return 0;
  });
  if (run.skipped) GTEST_SKIP() << "needs root for namespaces";
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0);
}

// Data is filed under short keys such as "cluster" and "nodes", failures under the hub method's
// name. "result" is unwrapped when present, and a null result still makes a key, which keeps
// "answered with nothing" apart from "failed".
TEST(DiagCluster, ResultsByKeyAndFailuresByMethod) {
  Script s;
  s.Ok("forward_admin:ClusterStatus", Json{{"result", {{"leader", "h1"}}}});
  s.Ok("forward_admin:ListNodes", Json{{"result", nullptr}});
  s.Ok("forward_admin:Dns", Json{{"zone", "x"}});  // no "result": the whole answer
  s.Fail("forward_admin:NetworkStatus", "hub: отказ");
  auto sec = CollectCluster(bg(), makeFwd(s.Func()));
  ASSERT_TRUE(sec.OK);
  const Json& d = *sec.Data;
  EXPECT_EQ(d["cluster"], (Json{{"leader", "h1"}}));
  EXPECT_TRUE(d.contains("nodes") && d["nodes"].is_null());
  EXPECT_EQ(d["dns"], (Json{{"zone", "x"}}));
  EXPECT_FALSE(d.contains("network"));
  EXPECT_EQ(d["errors"], (Json{{"NetworkStatus", "hub: отказ"}}));
  ASSERT_FALSE(s.calls.empty());
  EXPECT_EQ(s.calls[0].second, (Json{{"method", "NetworkStatus"}, {"args", Json::object()}}));

  // When all four methods fail the section is not OK, yet it keeps its data, which then holds
  // "errors" alone. The error text joins the same failures in the order of the calls.
  Script down;
  auto all = CollectCluster(bg(), makeFwd(down.Func()));
  EXPECT_FALSE(all.OK);
  EXPECT_EQ(all.Error,
            "forward_admin: NetworkStatus: нет метода forward_admin:NetworkStatus; ClusterStatus: нет метода "
            "forward_admin:ClusterStatus; ListNodes: нет метода forward_admin:ListNodes; Dns: нет метода "
            "forward_admin:Dns");
  ASSERT_TRUE(all.Data.has_value());
  EXPECT_EQ(all.Data->size(), 1u);
  EXPECT_EQ((*all.Data)["errors"].size(), 4u);
}

TEST(DiagReport, SectionFilterAndRole) {
  using V = std::optional<std::vector<std::string>>;
  // Blanks and empty items are dropped. If nothing remains the result is no filter, which differs
  // from a filter that matches nothing: "bogus" passes through unchecked and later selects no
  // section.
  EXPECT_EQ(sectionFilter(""), V());
  EXPECT_EQ(sectionFilter(" , ,"), V());
  EXPECT_EQ(sectionFilter(" state , ,logs "), (V{{"state", "logs"}}));
  EXPECT_EQ(sectionFilter("bogus"), (V{{"bogus"}}));

  // What decides is whether some cluster entry has the key "connected", not its value: false still
  // means spoke. Entries without the key mean hub, a non-object is passed over, and no entries
  // mean unknown.
  EXPECT_EQ(daemonRole(Json::object()), "unknown");
  EXPECT_EQ(daemonRole(Json{{"clusters", Json::array()}}), "unknown");
  EXPECT_EQ(daemonRole(Json{{"clusters", {{{"name", "a"}}, "x"}}}), "hub");
  EXPECT_EQ(daemonRole(Json{{"clusters", {{{"name", "a"}}, {{"connected", false}}}}}), "spoke");
}

}  // namespace
}  // namespace drovantis::client::diagcmd
