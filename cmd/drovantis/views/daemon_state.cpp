// The agent's own view of one cluster: the show_diag kinds config, hubs,
// counters, supervision, exit and diag.
#include <functional>

#include <fmt/format.h>

#include "cmd/drovantis/render/kv.h"
#include "cmd/drovantis/render/lookup.h"
#include "cmd/drovantis/render/out.h"
#include "cmd/drovantis/render/table.h"
#include "cmd/drovantis/render/values.h"
#include "cmd/drovantis/views/exit_state.h"
#include "cmd/drovantis/views/views.h"

namespace drovantis::client::views {

using namespace render;
using cli::getBool;
using cli::getStr;

namespace {

// These lists choose only the heading a key appears under. A key the agent sends that is not
// listed here still shows up among renderDiag's leftovers.
const std::vector<diagGroup> kConfigGroups = {
    {"узел",
     {"cluster", "node", "role", "iface", "dataplane", "addr", "last_addr", "wg_addr", "wg_pub", "subnet",
      "wg_subnet", "data_dir", "domain", "hub_name", "hub_ip"}},
    {"серверы",
     {"master_hub", "known_hubs", "hub_endpoint", "p2p_port", "plain_port", "awg_port", "listen", "socket",
      "raft_listen", "pprof"}},
    {"синхронизация", {"etag", "last_etag", "dp_epoch", "applied_owner", "toggle_off", "removed"}},
    {"маршруты", {"routes", "p2p"}},
};

// Kept apart from kConfigGroups because the same key can belong elsewhere: toggle_off sits under
// the synchronisation heading there and under exit here, and p2p has a heading of its own.
const std::vector<diagGroup> kDiagGroups = {
    {"узел",
     {"cluster", "node", "iface", "wg_addr", "subnet", "addr", "last_addr", "dp_epoch", "removed", "applied_owner"}},
    {"серверы", {"master_hub", "known_hubs", "hub_endpoint", "hub_endpoints", "hub_switch_reason", "p2p_port"}},
    {"синхронизация", {"etag", "last_etag"}},
    {"exit",
     {"exit_active", "exit_preferred", "exit_blacklist", "exit_candidates", "last_exit_rtt", "last_exit_rtt_at",
      "last_exit_rx", "last_probe_ok", "probe_at", "probe_ok_at", "toggle_off"}},
    {"кластерные настройки", {"cluster_config"}},
    {"p2p", {"p2p"}},
    {"маршруты", {"routes"}},
};

const std::vector<diagGroup> kExitGroups = {
    {"exit",
     {"on", "tunneled", "reason", "hint", "preferred", "active", "applied", "candidates", "internet_addr",
      "internet_ok", "internet_at", "internet_ok_at", "ts"}},
};

using Renderer = std::function<void(const Cmd&, const Json&)>;

// showCmd is the one action of the six views: ask show_diag for kind and
// hand the answer to the kind's renderer, or print it under --json.
base::Status showCmd(Cmd& cmd, const char* kind, const Renderer& render) {
  auto cl = cli::localFor(cmd);
  if (!cl) return base::Fail(cl.error());
  Json params = {{"kind", kind}};
  // "__cluster" is sent only when the flag names one; otherwise the request leaves the choice of
  // cluster to the agent.
  if (auto c = getStr(cmd, "cluster"); !c.empty()) params["__cluster"] = c;
  auto resp = (*cl)->Call(cmd.Ctx(), "show_diag", params);
  if (!resp) return base::Fail(resp.error());
  // The JSON form prints the agent's answer whole, before a renderer can reduce it to columns or
  // replace an empty list with a message.
  if (getBool(cmd, "json")) return printJSON(*resp);
  render(cmd, *resp);
  return base::Ok();
}

// substr shortens the count to what is there, so a text under 12 bytes comes back whole and an
// empty one stays empty.
std::string head12(const std::string& s) { return s.substr(0, 12); }

std::string joinComma(const std::vector<std::string>& v) {
  std::string s;
  // The separator depends on s having text, not on the position, so empty leading elements leave
  // no comma: {"", "a"} gives "a".
  for (const auto& e : v) s += (s.empty() ? "" : ",") + e;
  return s;
}

// getF gives 0 for a missing entry, so an unknown rate and a zero rate both show a dash instead of
// "0 bit/s".
std::string rateCell(double v) { return v <= 0 ? "—" : bpsStr(v); }
// The value is already a percentage: 42.0 prints "42%", and 0.4 is above zero but rounds to "0%".
std::string utilCell(double v) { return v <= 0 ? "—" : fmt::format("{:.0f}%", v); }

void renderHubs(const Cmd&, const Json& resp) {
  const Json& hubs = listOf(resp, "hubs");
  // listOf turns a missing or non-list "hubs" into an empty list, so those answers give the same
  // message as no hubs at all.
  if (hubs.empty()) {
    out() << "(нет известных hub'ов/observer'ов)\n";
    return;
  }
  std::vector<Row> rows;
  for (const Json& e : hubs) {
    const Json& h = asMap(e);
    rows.push_back({getS(h, "name"), getS(h, "role"), getS(h, "control_ep"), getS(h, "dataplane_ep")});
  }
  renderTable({"ИМЯ", "РОЛЬ", "CONTROL", "DATAPLANE"}, rows, {});
}

void renderCounters(const Cmd&, const Json& resp) {
  const Json& peers = listOf(resp, "peers");
  if (peers.empty()) {
    out() << "(нет пиров)\n";
    return;
  }
  std::vector<Row> rows;
  for (const Json& e : peers) {
    const Json& p = asMap(e);
    // Cells are matched to the header below by position alone, so a column has to be added or
    // moved in both places. rx and tx are printed as plain integers, while the *_bps entries go
    // through rateCell for a unit.
    rows.push_back({head12(getS(p, "pub")), getS(p, "endpoint"), joinComma(getSlice(p, "allowed_ips")),
                    handshakeStr(getI(p, "last_handshake")), fmt::format("{}", getU(p, "rx")),
                    fmt::format("{}", getU(p, "tx")), rateCell(getF(p, "rx_bps")), rateCell(getF(p, "tx_bps")),
                    rateCell(getF(p, "capacity_bps")), utilCell(getF(p, "util_pct"))});
  }
  renderTable({"PUB", "ENDPOINT", "ALLOWED", "HANDSHAKE", "RX", "TX", "RX/s", "TX/s", "CAP", "UTIL"}, rows, {});
}

void renderSupervision(const Cmd&, const Json& resp) {
  const Json& peers = listOf(resp, "peers");
  if (peers.empty()) {
    out() << "(супервизия неактивна)\n";
    return;
  }
  std::vector<Row> rows;
  for (const Json& e : peers) {
    const Json& p = asMap(e);
    std::string name = getS(p, "name");
    // A peer without a name is shown by the first 12 bytes of its "pub" text, hence the NAME/PUB
    // heading.
    if (name.empty()) name = head12(getS(p, "pub"));
    // The order decides: a peer flagged both hub and direct shows "hub", and one with neither flag
    // shows "relay".
    std::string path = getB(p, "hub") ? "hub" : getB(p, "direct") ? "direct" : "relay";
    // Read with entry rather than getB because three states matter: getB would turn a missing flag
    // into "no", while here it shows "-".
    const Json& bfd = entry(p, "bfd_active");
    std::string bfdCell = bfd.is_boolean() ? (bfd.get<bool>() ? "yes" : "no") : "-";
    std::string source = getS(p, "source");
    // Nanoseconds, divided by 1e6 for display: 2500000 becomes "2.5ms". Zero, which is also what a
    // missing entry gives, shows "-".
    int64_t rtt = getI(p, "bfd_rtt_ns");
    rows.push_back({name, path, bfdCell, source.empty() ? "-" : source,
                    rtt > 0 ? fmt::format("{:.1f}ms", static_cast<double>(rtt) / 1e6) : "-",
                    fmt::format("{}", getI(p, "idx")), joinComma(getSlice(p, "candidates")),
                    fmt::format("{}", getI(p, "probe_fails"))});
  }
  renderTable({"NAME/PUB", "PATH", "BFD", "SOURCE", "RTT", "IDX", "CANDIDATES", "PROBE-FAILS"}, rows, {});
}

// Wraps renderDiag as a Renderer for one set of groups. The lambda keeps a reference, so groups
// must outlive it; the namespace-scope lists passed below do, a temporary would not.
Renderer grouped(const std::vector<diagGroup>& groups) {
  return [&groups](const Cmd& cmd, const Json& resp) { renderDiag(resp, groups, getBool(cmd, "plain")); };
}

}  // namespace

base::Status showConfig(Cmd& cmd) { return showCmd(cmd, "config", grouped(kConfigGroups)); }
base::Status showHubs(Cmd& cmd) { return showCmd(cmd, "hubs", renderHubs); }
base::Status showCounters(Cmd& cmd) { return showCmd(cmd, "counters", renderCounters); }
base::Status showSupervision(Cmd& cmd) { return showCmd(cmd, "supervision", renderSupervision); }
base::Status showDiag(Cmd& cmd) { return showCmd(cmd, "diag", grouped(kDiagGroups)); }

// Prints the exit state first and then the answer's keys in groups. Both belong to the text form,
// since showCmd returns before calling the renderer under --json.
base::Status showExit(Cmd& cmd) {
  return showCmd(cmd, "exit", [](const Cmd& c, const Json& resp) {
    printExitState(resp);
    renderDiag(resp, kExitGroups, getBool(c, "plain"));
  });
}

}  // namespace drovantis::client::views
