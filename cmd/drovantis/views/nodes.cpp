// show nodes: the members of one or several clusters as the hub sees them,
// and one node in detail.
#include "cmd/drovantis/views/nodes.h"

#include <initializer_list>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "cmd/drovantis/render/lookup.h"
#include "cmd/drovantis/render/out.h"
#include "cmd/drovantis/render/values.h"
#include "cmd/drovantis/views/views.h"
#include "internal/base/gofmt.h"

namespace drovantis::client::views {

using namespace render;
using cli::getBool;

namespace {

// Zero-based index of ENDPOINT in the head built by buildNodesTable, blank headings included. It
// must follow any change of the column order, because both output paths of renderNodesMulti align
// on it.
constexpr size_t kEndpointCol = 6;

std::string orDash(const std::string& s) { return s.empty() ? "-" : s; }
std::string mark(bool on) { return on ? "v" : ""; }

// A tri-state setting text: unset "-", "true" on, anything else off.
std::string triCell(const Json& node, std::string_view key) {
  std::string v = getS(node, key);
  if (v.empty()) return "-";
  return v == "true" ? "v" : "";
}

// The offline flag wins over last_seen, so a node flagged offline shows no age however recent its
// last contact was.
std::string heartbeat(const Json& node) {
  return getB(node, "offline") ? "offline" : lastSeenStr(getI(node, "last_seen"));
}

// The wanted keys are ASCII, so folding ASCII letters is enough.
bool sameLetters(std::string_view a, std::string_view b) {
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

using ChainLists = std::map<std::string, std::vector<std::string>, std::less<>>;

// decodeChain reads a relay-chain text as its one shape: a JSON object
// whose keys named in want (in any letter case; of two such keys the later
// in the text wins) each hold a list of texts, or null for none; other keys
// are ignored.  Any other text, a wanted key of another type or a list
// with something else than texts is no chain at all: nullopt.
std::optional<ChainLists> decodeChain(const std::string& raw, std::initializer_list<std::string_view> want) {
  if (raw.empty()) return std::nullopt;
  // Ordered, so that the later of two keys differing in case wins.
  auto v = nlohmann::ordered_json::parse(raw, nullptr, false);
  // The parser was told not to throw, so malformed text arrives as a discarded value and is turned
  // away here together with arrays and bare scalars.
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  ChainLists out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    for (std::string_view key : want) {
      if (!sameLetters(it.key(), key)) continue;
      std::vector<std::string> list;
      // A null leaves the list empty but still replaces one stored under an earlier spelling:
      // {"path":["a"],"Path":null} ends with no hops.
      if (!it.value().is_null()) {
        if (!it.value().is_array()) return std::nullopt;
        for (const auto& e : it.value()) {
          if (!e.is_string()) return std::nullopt;
          list.push_back(e.get<std::string>());
        }
      }
      // Stored under the wanted spelling, not the one in the text, so callers can look the key up
      // exactly.
      out[std::string(key)] = std::move(list);
    }
  }
  // An object with none of the wanted keys gives an empty map, not nullopt. exitChainStr tells the
  // two apart: "::" for the empty map, "-" for no chain.
  return out;
}

// Folds text that is no chain, a missing path and an empty path into one empty list, so callers
// need a single emptiness test.
std::vector<std::string> hops(const std::string& raw) {
  auto c = decodeChain(raw, {"path"});
  if (!c) return {};
  auto it = c->find("path");
  return it == c->end() ? std::vector<std::string>{} : it->second;
}

std::string joinWith(const std::vector<std::string>& v, std::string_view sep) {
  std::string s;
  for (size_t i = 0; i < v.size(); i++) s += (i ? std::string(sep) : "") + v[i];
  return s;
}

}  // namespace

// A time of zero or less means no probe result and gives a dash, which keeps it apart from a
// failed probe.
std::string internetStr(const Json& node) {
  if (getI(node, "internet_at") <= 0) return "-";
  return getB(node, "internet_ok") ? "ok" : "НЕТ";
}

// Builds code/platform with an optional data plane suffix: service "s", platform "linux" and
// dataplane "kernel" give "s/linux/wg". The dash needs both texts empty; with only one of them the
// slash stays, so "ga" without a platform gives "a/".
std::string serviceCell(const Json& node) {
  std::string service = getS(node, "service"), platform = getS(node, "platform");
  if (service.empty() && platform.empty()) return "-";
  std::string code = service == "ga" ? "a" : service == "ra" ? "r" : service;
  std::string cell = code + "/" + platform;
  // The suffix belongs to code "s" alone, and a dataplane value not listed here adds none.
  if (code == "s") {
    std::string dp = getS(node, "dataplane");
    if (dp == "kernel" || dp == "amneziawg") cell += "/wg";
    else if (dp == "amneziadv") cell += "/dv";
    else if (dp == "userspace") cell += "/us";
  }
  return cell;
}

Json filterNodesByRole(const Json& nodes, bool hub, bool spoke) {
  if (!hub && !spoke) return nodes;
  Json out = Json::array();
  for (const Json& n : nodes) {
    std::string role = getS(n, "role");
    // With both switches on, a node whose role is none of these three is still dropped, while with
    // neither switch the early return keeps it.
    if ((role == "spoke" && spoke) || ((role == "hub" || role == "observer") && hub)) out.push_back(n);
  }
  return out;
}

// With both switches or neither the list was not narrowed to one kind, so the general wording is
// used.
std::string emptyNodesMsg(const cli::Cmd& cmd) {
  bool hub = getBool(cmd, "hub"), spoke = getBool(cmd, "spoke");
  if (hub && !spoke) return "(нет хабов)";
  if (spoke && !hub) return "(нет спиц)";
  return "(нет узлов)";
}

// Head, center and the row cells are matched by position only, so a column added to one must be
// added to the others at the same place. The ext block has to come before the version block in
// both the head and the rows.
NodesTable buildNodesTable(const cli::Cmd& cmd, const Json& answer) {
  bool ext = getBool(cmd, "ext"), version = getBool(cmd, "version");
  NodesTable t;
  t.head = {"", "NAME", "", "ROLE", "IFACE", "ADDRESS", "ENDPOINT", "ENABLED", "EXIT", "INTERNET", "HEARTBEAT"};
  // Zero-based positions of ENABLED and EXIT.
  t.center = {7, 8};
  if (ext) {
    for (const char* h : {"EXIT-USE", "EXIT-PREF", "EXIT-POL", "PRIMARY", "DNS", "LAN", "HARD"}) t.head.push_back(h);
    // The base head fills 0 to 10 and the ext columns 11 to 17, which puts DNS, LAN and HARD at
    // 15, 16 and 17. This holds only while the ext columns directly follow the base ones.
    t.center.insert(t.center.end(), {15, 16, 17});
  }
  if (version) {
    t.head.push_back("VERSION");
    t.head.push_back("SVC");
  }
  for (const Json& e : listOf(answer, "nodes")) {
    const Json& n = asMap(e);
    // The leader star takes precedence; the x is given only to a spoke whose exit_active is not
    // empty.
    std::string flag = getB(n, "leader") ? "*"
                       : (getS(n, "role") == "spoke" && !getS(n, "exit_active").empty()) ? "x"
                                                                                          : "";
    Row r = {getB(n, "local") ? ">" : "", getS(n, "name"), flag, getS(n, "role"), getS(n, "iface"),
             getS(n, "wg_addr"), getS(n, "endpoint"), mark(getB(n, "enabled")), mark(getB(n, "exit")),
             internetStr(n), heartbeat(n)};
    if (ext) {
      r.insert(r.end(), {orDash(getS(n, "exit_use")), orDash(getS(n, "exit_preferred")),
                         orDash(getS(n, "exit_policy")), getS(n, "primary_hub"), triCell(n, "profile_dns"),
                         triCell(n, "profile_lan"), triCell(n, "hard")});
    }
    if (version) {
      r.push_back(getS(n, "version"));
      r.push_back(serviceCell(n));
    }
    t.rows.push_back(std::move(r));
  }
  return t;
}

std::string formatEndpoints(const Json& endpoints) {
  if (!endpoints.is_array()) return "-";
  std::vector<std::string> parts;
  for (const Json& e : endpoints) {
    const Json& ep = asMap(e);
    std::string addr = getS(ep, "address");
    // An entry without an address is dropped whatever else it holds; if none is left, the result
    // is a dash.
    if (addr.empty()) continue;
    std::string s = addr;
    if (int64_t port = getI(ep, "port"); port > 0) {
      // Brackets keep the port apart from an address that has colons itself: "a:b" with port 53
      // becomes "[a:b]:53". Without a positive port the address is left bare.
      s = (addr.find(':') != std::string::npos ? "[" + addr + "]" : addr) + fmt::format(":{}", port);
    }
    if (auto tr = getS(ep, "transport"); !tr.empty()) s += " via " + tr;
    parts.push_back(s);
  }
  return parts.empty() ? "-" : joinWith(parts, ", ");
}

// For example {"path":["a","b"]} gives "a→b".
std::string chainPathStr(const std::string& raw) {
  auto h = hops(raw);
  return h.empty() ? "-" : joinWith(h, "→");
}

// Counts the names in the path, not the links between them, so "a→b" has length 2.
std::string chainLenStr(const std::string& raw) {
  auto h = hops(raw);
  return h.empty() ? "-" : fmt::format("{}", h.size());
}

Json chainHops(const std::string& raw, const Json& nodes) {
  Json out = Json::array();
  auto h = hops(raw);
  if (h.empty()) return out;
  // Keeps pointers to the node maps instead of copies, so nodes must not change while the hops are
  // looked up. If a name occurs twice, the later node wins.
  std::map<std::string, const Json*> byName;
  for (const Json& e : nodes) {
    const Json& n = asMap(e);
    if (auto name = getS(n, "name"); !name.empty()) byName[name] = &n;
  }
  for (const auto& hop : h) {
    auto it = byName.find(hop);
    // The first match decides: a name not in the list is unknown, and a node both disabled and
    // offline is reported as disabled. The end test must stay first, since the others dereference
    // the iterator.
    std::string status = it == byName.end()        ? "unknown"
                         : !getB(*it->second, "enabled") ? "disabled"
                         : getB(*it->second, "offline")  ? "offline"
                                                         : "ok";
    out.push_back({{"name", hop}, {"status", status}});
  }
  return out;
}

// The text form of chainHops, for example "a ok, b offline".
std::string chainHopsStr(const std::string& raw, const Json& nodes) {
  Json h = chainHops(raw, nodes);
  if (h.empty()) return "-";
  std::vector<std::string> parts;
  for (const Json& e : h) parts.push_back(getS(e, "name") + " " + getS(e, "status"));
  return joinWith(parts, ", ");
}

std::string exitChainStr(const std::string& raw) {
  auto c = decodeChain(raw, {"entry", "middle", "exit"});
  if (!c) return "-";
  std::vector<std::string> parts;
  // operator[] creates a missing group as an empty list, so there are always two colons and each
  // position keeps its meaning: {"entry":["a"],"exit":["b","c"]} gives "a::b,c".
  for (const char* k : {"entry", "middle", "exit"}) parts.push_back(joinWith((*c)[k], ","));
  return joinWith(parts, ":");
}

// node comes from the cluster's node list and stat from its network status; stat may be an empty
// object when the status was not available. nodes is the whole list, needed for the hop statuses.
// The rows are collected before anything is printed, because the label column is as wide as its
// widest label.
void renderNodeDetailBlock(const Json& node, const Json& stat, const Json& nodes, bool ext) {
  std::string exitVia = getS(stat, "exit_active");
  // The round trip is added only to a named exit and only when positive, with the fraction cut
  // off: 12.9 is shown as 12.
  if (exitVia.empty()) exitVia = "off";
  else if (double rtt = getF(stat, "exit_rtt"); rtt > 0) exitVia += fmt::format(" ({} мс)", static_cast<int64_t>(rtt));
  // This is the preference from the status map; the one from the node list gets its own row under
  // ext.
  std::string statPref = getS(stat, "exit_preferred");
  std::string chain = getS(node, "chain_path");
  std::vector<std::pair<std::string, std::string>> rows = {
      {"имя", getS(node, "name")},
      {"роль", getS(node, "role")},
      {"интерфейс", getS(node, "iface")},
      {"адрес", getS(node, "wg_addr")},
      {"endpoint", getS(node, "endpoint")},
      {"endpoint (obs)", getS(stat, "endpoint_observed")},
      {"endpoints", formatEndpoints(entry(node, "endpoints"))},
      {"enabled", mark(getB(node, "enabled"))},
      {"exit node", mark(getB(node, "exit"))},
      {"leader", mark(getB(node, "leader"))},
      {"local", mark(getB(node, "local"))},
      {"heartbeat", heartbeat(node)},
      {"handshake", handshakeStr(getI(stat, "latest_handshake"))},
      {"rx", fmt::format("{}", getU(stat, "rx"))},
      {"tx", fmt::format("{}", getU(stat, "tx"))},
      {"exit via", exitVia},
      {"exit preferred", statPref.empty() ? "off" : statPref},
      {"chain", chainPathStr(chain)},
      {"chain reason", orDash(getS(node, "chain_reason"))},
      {"chain length", chainLenStr(chain)},
      {"chain hops", chainHopsStr(chain, nodes)},
      {"exit chain", exitChainStr(getS(node, "exit_chain"))},
      {"version", getS(node, "version")},
      {"сервис", serviceCell(node)},
  };
  if (ext) {
    rows.insert(rows.end(), {{"exit use", orDash(getS(node, "exit_use"))},
                             {"exit preferred (кластерный)", orDash(getS(node, "exit_preferred"))},
                             {"exit policy", orDash(getS(node, "exit_policy"))},
                             {"profile enabled", triCell(node, "profile_enabled")},
                             {"profile dns", triCell(node, "profile_dns")},
                             {"profile lan", triCell(node, "profile_lan")},
                             {"hard", triCell(node, "hard")}});
  }
  // Measured with displayWidth and not size(), because the Cyrillic labels take more bytes than
  // columns in UTF-8. As w is the maximum over these same rows, the subtraction in the padding
  // below cannot wrap.
  size_t w = 0;
  for (const auto& [label, _] : rows) w = std::max(w, displayWidth(label));
  std::ostream& o = out();
  for (const auto& [label, value] : rows) {
    o << label << std::string(w - displayWidth(label), ' ') << "  " << value << "\n";
  }
}

// The JSON counterpart of renderNodeDetailBlock. The plain fields are present in every result,
// while the chain and the settings appear only when they have a value, so a reader can tell an
// unset setting from one that is off.
Json detailJSON(const Json& node, const Json& stat, const Json& nodes) {
  Json d = Json::object();
  for (const char* k : {"name", "role", "iface", "wg_addr", "endpoint", "version"}) d[k] = getS(node, k);
  for (const char* k : {"endpoint_observed", "exit_active"}) d[k] = getS(stat, k);
  for (const char* k : {"enabled", "exit", "leader", "local"}) d[k] = getB(node, k);
  d["last_seen"] = getI(node, "last_seen");
  d["latest_handshake"] = getI(stat, "latest_handshake");
  d["rx"] = getU(stat, "rx");
  d["tx"] = getU(stat, "tx");
  d["exit_rtt"] = getF(stat, "exit_rtt");
  std::string pref = getS(node, "exit_preferred");
  // One key serves both sources here: the node list's preference wins and the status map's is the
  // fallback, whereas the text block shows them in separate rows.
  d["exit_preferred"] = pref.empty() ? getS(stat, "exit_preferred") : pref;
  std::string chain = getS(node, "chain_path");
  // chain_length and chain_hops appear together or not at all.
  if (auto h = hops(chain); !h.empty()) {
    d["chain_length"] = static_cast<int64_t>(h.size());
    d["chain_hops"] = chainHops(chain, nodes);
  }
  for (const char* k : {"exit_use", "exit_policy"}) {
    if (auto v = getS(node, k); !v.empty()) d[k] = v;
  }
  for (const char* k : {"profile_enabled", "profile_dns", "profile_lan", "hard"}) {
    // Unset is left out; otherwise "true" becomes true and any other text false, which matches
    // triCell.
    if (auto v = getS(node, k); !v.empty()) d[k] = v == "true";
  }
  return d;
}

namespace {

// Asks the target clusters one after another, filters each answer by role, and only then chooses
// between JSON, one table and a group of tables.
base::Status renderNodesMulti(Cmd& cmd, api::Local& cl) {
  auto targets = cli::resolveClusters(cmd, cl);
  if (!targets) return base::Fail(targets.error());
  bool hub = getBool(cmd, "hub"), spoke = getBool(cmd, "spoke");
  std::vector<std::pair<std::string, Json>> answered;
  for (const auto& c : targets->clusters) {
    auto res = cl.ForwardAdmin(cmd.Ctx(), "ListNodes", Json{{"__cluster", c}});
    if (!res) {
      // A sole target's error is the command's error. With several targets it becomes a line of
      // output and the others are still asked.
      if (!targets->multi) return base::Fail(res.error());
      out() << "cluster " << c << ": " << res.error().Message() << "\n";
      continue;
    }
    Json result = entry(*res, "result");
    // Filtering changes the answer itself, so JSON and tables show the same nodes. The checks come
    // first because operator[] on an object without "nodes" would add a null entry.
    if (result.is_object() && result.contains("nodes") && result["nodes"].is_array()) {
      result["nodes"] = filterNodesByRole(result["nodes"], hub, spoke);
    }
    answered.emplace_back(c, std::move(result));
  }
  // Guards the front() calls below.
  if (answered.empty()) return base::Ok();
  if (getBool(cmd, "json")) {
    // The shape follows multi, not the number of answers: if only one of three clusters answered,
    // the output is still the "clusters" list.
    if (!targets->multi) return printJSON(answered.front().second);
    Json list = Json::array();
    for (auto& [name, result] : answered) list.push_back({{"cluster", name}, {"result", result}});
    return printJSON(Json{{"clusters", list}});
  }
  if (!targets->multi) {
    const Json& result = answered.front().second;
    if (listOf(result, "nodes").empty()) {
      out() << emptyNodesMsg(cmd) << "\n";
      return base::Ok();
    }
    NodesTable t = buildNodesTable(cmd, result);
    // A single table is aligned here, before rendering; for several, the column number is passed
    // to renderClusterTables instead.
    alignColon(t.rows, kEndpointCol);
    renderTable(t.head, t.rows, t.center);
    return base::Ok();
  }
  std::vector<clusterTable> tables;
  for (auto& [name, result] : answered) {
    NodesTable t = buildNodesTable(cmd, result);
    clusterTable ct{name, t.head, t.rows, t.center, "", ""};
    // A cluster with no matching nodes keeps its place in the output and carries the message
    // instead of rows.
    if (ct.rows.empty()) ct.emptyMsg = emptyNodesMsg(cmd);
    tables.push_back(std::move(ct));
  }
  renderClusterTables(std::move(tables), static_cast<int>(kEndpointCol));
  return base::Ok();
}

// One cluster's hit for the wanted name. Everything is held by value, so it outlives the answers
// it was taken from; nodes is the full list that chainHops looks the hops up in.
struct Match {
  std::string cluster;
  Json info, stat, nodes;
};

// Collects the matches from all target clusters before printing, as the same name may occur in
// more than one.
base::Status renderNodeDetail(Cmd& cmd, api::Local& cl, const std::string& target) {
  auto targets = cli::resolveClusters(cmd, cl);
  if (!targets) return base::Fail(targets.error());
  std::vector<Match> matches;
  for (const auto& c : targets->clusters) {
    auto res = cl.ForwardAdmin(cmd.Ctx(), "ListNodes", Json{{"__cluster", c}});
    // Unlike in the list view, one failed cluster ends the command, so the not-found message below
    // rests on an answer from each target.
    if (!res) return base::Fail(res.error());
    Json nodes = listOf(entry(*res, "result"), "nodes");
    Json stat = Json::object();
    // The status is optional: if this call fails, stat stays an empty object and the node is still
    // shown from the list data.
    if (auto st = cl.ForwardAdmin(cmd.Ctx(), "NetworkStatus", Json{{"__cluster", c}}); st) {
      for (const Json& e : listOf(entry(*st, "result"), "nodes")) {
        if (getS(e, "name") == target) stat = asMap(e);
      }
    }
    for (const Json& e : nodes) {
      if (getS(e, "name") == target) matches.push_back({c, asMap(e), stat, nodes});
    }
  }
  if (matches.empty()) return base::Failf("узел {} не найден", base::Quote(target));
  if (getBool(cmd, "json")) {
    // matches is not empty here, and as in the list view multi alone decides between a bare object
    // and the "clusters" list.
    if (!targets->multi) return printJSON(detailJSON(matches[0].info, matches[0].stat, matches[0].nodes));
    Json list = Json::array();
    for (const auto& m : matches) list.push_back({{"cluster", m.cluster}, {"result", detailJSON(m.info, m.stat, m.nodes)}});
    return printJSON(Json{{"clusters", list}});
  }
  for (size_t i = 0; i < matches.size(); i++) {
    if (i > 0) out() << "\n";
    if (targets->multi) out() << "кластер " << matches[i].cluster << ":\n";
    renderNodeDetailBlock(matches[i].info, matches[i].stat, matches[i].nodes, getBool(cmd, "ext"));
  }
  return base::Ok();
}

}  // namespace

// A given name selects the detail view, and renderNodeDetail does not read --hub, --spoke or
// --version.
base::Status showNodes(Cmd& cmd) {
  auto cl = cli::localFor(cmd);
  if (!cl) return base::Fail(cl.error());
  std::string name = cmd.Arg("name");
  if (!name.empty()) return renderNodeDetail(cmd, **cl, name);
  return renderNodesMulti(cmd, **cl);
}

}  // namespace drovantis::client::views
