// show cluster, peers, brief, topology, candidates, dns and info.
#include <optional>

#include <fmt/format.h>

#include "cmd/drovantis/render/kv.h"
#include "cmd/drovantis/render/lookup.h"
#include "cmd/drovantis/render/out.h"
#include "cmd/drovantis/render/table.h"
#include "cmd/drovantis/render/values.h"
#include "cmd/drovantis/views/views.h"
#include "internal/base/gofmt.h"

namespace drovantis::client::views {

using namespace render;
using cli::getBool;
using cli::getStr;

namespace {

// padRunes pads s with spaces to n code points (fmt's widths count
// differently for Cyrillic, so the padding is done by hand).
std::string padRunes(const std::string& s, size_t n) {
  // The comparison comes first because n - w is unsigned and would wrap for a text longer than n.
  size_t w = displayWidth(s);
  return w >= n ? s : s + std::string(n - w, ' ');
}

// clusterConnState: the {enabled, connected} of one cluster from the
// agent's status; none when the call fails or nothing matches.
std::optional<Json> clusterConnState(const Cmd& cmd, api::Local& cl, const std::string& cluster) {
  auto st = cl.Call(cmd.Ctx(), "status", Json::object());
  // The failure is swallowed: callers treat the connection state as an optional extra and still
  // show their main answer.
  if (!st) return std::nullopt;
  const Json& clusters = listOf(*st, "clusters");
  std::string want = cluster;
  if (want.empty()) want = getS(*st, "default");
  for (const Json& e : clusters) {
    const Json& c = asMap(e);
    // An empty cluster argument was replaced by the agent's default above. If that is empty too,
    // this test skips nothing and the first listed cluster is taken.
    if (!want.empty() && getS(c, "name") != want) continue;
    return Json{{"enabled", getB(c, "enabled")}, {"connected", getB(c, "connected")}};
  }
  return std::nullopt;
}

// Prints one cluster's labelled lines, an empty line and the members table. conn is passed
// separately because it comes from the agent's status, not from ans; without it the connection
// line is left out.
void renderClusterStatusBlock(const Json& ans, const std::string& indent, const std::optional<Json>& conn) {
  std::ostream& o = out();
  auto line = [&](const std::string& label, const std::string& value) {
    // "подключение:" is exactly 12 code points, the longest label here, while "кластер:" has 8 and
    // gets 4 spaces, so all values start in the same column.
    o << indent << padRunes(label, 12) << " " << value << "\n";
  };
  line("кластер:", getS(ans, "cluster"));
  line("лидер:", getS(ans, "leader"));
  line("кворум:", fmt::format("{} (voters={})", getB(ans, "has_quorum") ? "true" : "false", getI(ans, "voters")));
  if (conn) line("подключение:", connStateStr(*conn));
  o << "\n";
  std::vector<Row> rows;
  for (const Json& e : listOf(ans, "members")) {
    const Json& m = asMap(e);
    rows.push_back({getS(m, "name"), getS(m, "role"), getB(m, "voter") ? "voter" : "no", getB(m, "leader") ? "*" : ""});
  }
  renderTableIndent(indent, {"NAME", "ROLE", "VOTING", "LEADER"}, rows, {});
}

// The spokes whose primary hub is this hub (the node the answer marks as
// local); null when the answer names no local node.
Json filterPeerSpokes(const Json& nodes, const std::string& hub) {
  // Null is kept apart from an empty list: under --json the first says that no local node was
  // named, the second that the local node has no matching spokes.
  if (hub.empty()) return nullptr;
  // This local hides render::out() inside the function, so nothing can be printed here by that
  // name.
  Json out = Json::array();
  for (const Json& n : nodes) {
    // Nodes are copied, so the filtered list stays valid after the answer it was picked from is
    // gone.
    if (getS(n, "role") == "spoke" && getS(n, "primary_hub") == hub) out.push_back(n);
  }
  return out;
}

// Builds the cells in the order of kPeersHead, so the two must change together. A missing hub_rtt
// reads as 0 and shows as "-", and an offline node shows "offline" in place of its heartbeat age.
std::vector<Row> buildPeersRows(const Json& spokes) {
  std::vector<Row> rows;
  for (const Json& e : spokes) {
    const Json& n = asMap(e);
    std::string exit = getS(n, "exit_active");
    rows.push_back({getS(n, "name"), getS(n, "wg_addr"), rttStr(getF(n, "hub_rtt")), exit.empty() ? "-" : exit,
                    getB(n, "offline") ? "offline" : lastSeenStr(getI(n, "last_seen"))});
  }
  return rows;
}

const Row kPeersHead = {"NAME", "ADDRESS", "RTT", "EXIT", "HEARTBEAT"};
// Zero-based positions of RTT and EXIT in kPeersHead; they must move if the columns do.
const std::vector<int> kPeersCenter = {2, 3};

// Prints the node table for showInfo. The traffic counters are read with getU, so values above the
// signed 64-bit range keep their size.
void renderStatus(const Json& ans) {
  const Json& nodes = listOf(ans, "nodes");
  if (nodes.empty()) {
    out() << "(нет узлов)\n";
    return;
  }
  std::vector<Row> rows;
  for (const Json& e : nodes) {
    const Json& n = asMap(e);
    rows.push_back({getS(n, "name"), getS(n, "role"), getS(n, "wg_addr"), handshakeStr(getI(n, "latest_handshake")),
                    fmt::format("{}", getU(n, "rx")), fmt::format("{}", getU(n, "tx"))});
  }
  renderTable({"ИМЯ", "РОЛЬ", "WG-ADDR", "HANDSHAKE", "RX", "TX"}, rows, {});
}

// fwdResult forwards a hub method with --cluster and gives its result.
base::Result<Json> fwdResult(const Cmd& cmd, api::Local& cl, const std::string& method, Json args = Json::object()) {
  auto res = cli::fwdAdmin(cmd, cl, method, std::move(args));
  if (!res) return base::Fail(res.error());
  // entry returns a reference into *res, so the value is copied into the returned Result before
  // res is destroyed. An answer without "result" becomes null, not an error.
  return entry(*res, "result");
}

}  // namespace

// Works in two phases: ask each target cluster and keep what answered, then print it all as JSON
// or as text blocks. With a single target a failed call ends the command with its error; with
// several it is reported and the loop goes on.
base::Status showCluster(Cmd& cmd) {
  auto cl = cli::localFor(cmd);
  if (!cl) return base::Fail(cl.error());
  auto targets = cli::resolveClusters(cmd, **cl);
  if (!targets) return base::Fail(targets.error());
  struct Kept {
    std::string name;
    Json result;
    std::optional<Json> conn;
  };
  std::vector<Kept> kept;
  for (const auto& c : targets->clusters) {
    // The cluster is named explicitly here, because the loop, not the command line, decides which
    // one each call is for.
    auto res = (*cl)->ForwardAdmin(cmd.Ctx(), "ClusterStatus", Json{{"__cluster", c}});
    if (!res) {
      if (!targets->multi) return base::Fail(res.error());
      // Printed while answers are still being collected, so failure lines come ahead of the blocks
      // of the clusters that did answer.
      out() << "кластер: " << c << "\n  " << res.error().Message() << "\n";
      continue;
    }
    // clusterConnState makes its own status call, so each cluster that answered costs a second
    // request.
    kept.push_back({c, entry(*res, "result"), clusterConnState(cmd, **cl, c)});
  }
  // In the multi case kept can be empty after each failure was already reported. Returning here
  // also protects the front() calls below.
  if (kept.empty()) return base::Ok();
  if (getBool(cmd, "json")) {
    for (auto& k : kept) {
      // Only an object can take the extra key: indexing an array or a plain value by a string key
      // throws, and a null result would silently turn into an object.
      if (k.conn && k.result.is_object()) k.result["connection"] = *k.conn;
    }
    // The JSON shape depends on the mode: one target prints its bare result, several print
    // {"clusters":[{"cluster":...,"result":...}]}.
    if (!targets->multi) return printJSON(kept.front().result);
    Json list = Json::array();
    for (auto& k : kept) list.push_back({{"cluster", k.name}, {"result", k.result}});
    return printJSON(Json{{"clusters", list}});
  }
  if (!targets->multi) {
    renderClusterStatusBlock(kept.front().result, "", kept.front().conn);
    return base::Ok();
  }
  for (size_t i = 0; i < kept.size(); i++) {
    if (i > 0) out() << "\n";
    renderClusterStatusBlock(kept[i].result, "  ", kept[i].conn);
  }
  return base::Ok();
}

// Lists the spokes attached to the local hub of each target cluster. It collects and reports
// failures as showCluster does, but keeps only the filtered nodes of each answer.
base::Status showPeers(Cmd& cmd) {
  auto cl = cli::localFor(cmd);
  if (!cl) return base::Fail(cl.error());
  auto targets = cli::resolveClusters(cmd, **cl);
  if (!targets) return base::Fail(targets.error());
  std::vector<std::pair<std::string, Json>> kept;
  for (const auto& c : targets->clusters) {
    auto res = (*cl)->ForwardAdmin(cmd.Ctx(), "ListNodes", Json{{"__cluster", c}});
    if (!res) {
      if (!targets->multi) return base::Fail(res.error());
      out() << "cluster " << c << ": " << res.error().Message() << "\n";
      continue;
    }
    // nodes refers into res, which lasts for one loop pass; filterPeerSpokes copies what is kept.
    const Json& nodes = listOf(entry(*res, "result"), "nodes");
    // The first node marked local supplies the name. If none is marked, hub stays empty and
    // filterPeerSpokes returns null.
    std::string hub;
    for (const Json& n : nodes) {
      if (getB(n, "local")) {
        hub = getS(n, "name");
        break;
      }
    }
    kept.emplace_back(c, filterPeerSpokes(nodes, hub));
  }
  if (kept.empty()) return base::Ok();
  if (getBool(cmd, "json")) {
    if (!targets->multi) return printJSON(Json{{"nodes", kept.front().second}});
    Json list = Json::array();
    for (auto& [name, spokes] : kept) list.push_back({{"cluster", name}, {"nodes", spokes}});
    return printJSON(Json{{"clusters", list}});
  }
  if (!targets->multi) {
    const Json& spokes = kept.front().second;
    // Text output does not separate the two cases: null and an empty list give the same message.
    if (!spokes.is_array() || spokes.empty()) {
      out() << "(нет спиц)\n";
      return base::Ok();
    }
    renderTable(kPeersHead, buildPeersRows(spokes), kPeersCenter);
    return base::Ok();
  }
  std::vector<clusterTable> tables;
  for (auto& [name, spokes] : kept) {
    // The initializer is positional (label, head, rows, center, indent, emptyMsg), so it depends
    // on the field order of clusterTable.
    clusterTable t{name, kPeersHead, spokes.is_array() ? buildPeersRows(spokes) : std::vector<Row>{}, kPeersCenter,
                   "", ""};
    if (t.rows.empty()) t.emptyMsg = "(нет спиц)";
    tables.push_back(std::move(t));
  }
  renderClusterTables(std::move(tables), -1);
  return base::Ok();
}

// One status call covers all clusters the agent lists, so there are no targets to resolve and no
// per-cluster failures to report.
base::Status showBrief(Cmd& cmd) {
  auto cl = cli::localFor(cmd);
  if (!cl) return base::Fail(cl.error());
  auto st = (*cl)->Call(cmd.Ctx(), "status", Json::object());
  if (!st) return base::Fail(st.error());
  if (getBool(cmd, "json")) return printJSON(*st);
  const Json& clusters = listOf(*st, "clusters");
  if (clusters.empty()) {
    out() << "(нет подключённых кластеров)\n";
    return base::Ok();
  }
  std::vector<clusterTable> tables;
  for (const Json& e : clusters) {
    const Json& c = asMap(e);
    clusterTable t;
    t.label = getS(c, "name") + (getB(c, "default") ? " (default)" : "");
    t.indent = "  ";
    t.head = {"ИМЯ", "РОЛЬ", "CONTROL", "DATAPLANE", "MASTER"};
    for (const Json& he : listOf(c, "hubs")) {
      const Json& h = asMap(he);
      t.rows.push_back({getS(h, "name"), getS(h, "role"), getS(h, "control_ep"), getS(h, "dataplane_ep"),
                        getB(h, "master") ? "*" : ""});
    }
    // The message carries its own two spaces because renderClusterTables applies t.indent only to
    // the header and rows.
    if (t.rows.empty()) t.emptyMsg = "  (нет известных hub'ов/observer'ов)";
    tables.push_back(std::move(t));
  }
  renderClusterTables(std::move(tables), -1);
  return base::Ok();
}

base::Status showTopology(Cmd& cmd) {
  auto cl = cli::localFor(cmd);
  if (!cl) return base::Fail(cl.error());
  auto ans = fwdResult(cmd, **cl, "NetworkStatus");
  if (!ans) return base::Fail(ans.error());
  // The JSON form leaves before the empty check, so an answer without nodes is still printed as it
  // came.
  if (getBool(cmd, "json")) return printJSON(*ans);
  const Json& nodes = listOf(*ans, "nodes");
  if (nodes.empty()) {
    out() << "(нет узлов)\n";
    return base::Ok();
  }
  std::vector<Row> rows;
  for (const Json& e : nodes) {
    const Json& n = asMap(e);
    std::string cands;
    // The comma is added only once cands has text, so "a" and "b" join as "a,b" with no leading
    // separator.
    for (const auto& c : getSlice(n, "endpoint_candidates")) cands += (cands.empty() ? "" : ",") + c;
    rows.push_back({getS(n, "name"), getS(n, "role"), getS(n, "wg_addr"), getS(n, "endpoint_observed"), cands});
  }
  renderTable({"ИМЯ", "РОЛЬ", "WG-ADDR", "ENDPOINT-OBS", "CANDIDATES"}, rows, {});
  return base::Ok();
}

// Fetches the whole network status and picks the node here by exact name, so an unknown name is
// found out only after the call succeeded and is reported as an error.
base::Status showCandidates(Cmd& cmd) {
  auto cl = cli::localFor(cmd);
  if (!cl) return base::Fail(cl.error());
  auto ans = fwdResult(cmd, **cl, "NetworkStatus");
  if (!ans) return base::Fail(ans.error());
  std::string name = cmd.Arg("name");
  // Points into *ans, which lives until the function returns, so the node need not be copied.
  const Json* found = nullptr;
  for (const Json& e : listOf(*ans, "nodes")) {
    if (getS(e, "name") == name) {
      found = &e;
      break;
    }
  }
  if (!found) return base::Failf("show candidates: узел {} не найден в кластере", base::Quote(name));
  if (getBool(cmd, "json")) return printJSON(*found);
  // Built once, on the first call that reaches this line. A node key missing from these lists is
  // still printed, under renderDiag's closing heading.
  static const std::vector<diagGroup> groups = {
      {"узел", {"name", "role", "iface", "wg_addr", "endpoint", "endpoint_observed"}},
      {"состояние", {"latest_handshake", "rx", "tx", "exit_active", "exit_rtt", "exit_preferred"}},
      {"кандидаты", {"endpoint_candidates"}},
  };
  renderDiag(*found, groups, getBool(cmd, "plain"));
  return base::Ok();
}

base::Status showDns(Cmd& cmd) {
  auto cl = cli::localFor(cmd);
  if (!cl) return base::Fail(cl.error());
  auto ans = fwdResult(cmd, **cl, "Dns", Json{{"internal_domain", "drovantis"}});
  if (!ans) return base::Fail(ans.error());
  if (getBool(cmd, "json")) return printJSON(*ans);
  // A missing or non-text zone comes back from getS as empty text and prints as an empty line.
  out() << getS(*ans, "zone") << "\n";
  return base::Ok();
}

base::Status showInfo(Cmd& cmd) {
  auto cl = cli::localFor(cmd);
  if (!cl) return base::Fail(cl.error());
  auto ans = fwdResult(cmd, **cl, "NetworkStatus");
  if (!ans) return base::Fail(ans.error());
  std::string cluster = getStr(cmd, "cluster");
  // An empty cluster name makes clusterConnState look for the agent's default cluster.
  auto conn = clusterConnState(cmd, **cl, cluster);
  if (getBool(cmd, "json")) {
    Json a = *ans;
    // A null result is allowed here and becomes an object holding just "connection". Lists and
    // plain values are left alone, since a string key on them would throw.
    if (conn && (a.is_object() || a.is_null())) a["connection"] = *conn;
    return printJSON(a);
  }
  out() << padRunes("кластер:", 12) << " " << cluster << "\n";
  if (conn) out() << padRunes("подключение:", 12) << " " << connStateStr(*conn) << "\n";
  renderStatus(*ans);
  return base::Ok();
}

}  // namespace drovantis::client::views
