// The exit-node policy routing (table 100, the mark rules and the nft
// mangle chain) and the chain legs' rules and tables.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "internal/base/gofmt.h"
#include "internal/dataplane/host/routes.h"
#include "internal/dataplane/host/routes_internal.h"
#include "internal/logx/logx.h"

namespace drovantis::dataplane {

using namespace routes_internal;

// Builds the policy in steps that can be repeated. Replies on established connections get mark
// 0x666 and leave through the main table at priority 100; the rest reaches the exit table at
// priority 200. The tunnel default goes into the table before the rule that sends traffic there.
void LinuxRouteOps::ExitOn(const std::string& tun, const std::vector<std::string>& host_routes,
                           const std::vector<std::string>& filtered) {
  Ip({"route", "replace", "table", kExitTableText, "0.0.0.0/0", "dev", tun});
  Run(kNftPath, {"-e", "add table ip mangle"});
  Run(kNftPath, {"-e", "add chain ip mangle PREROUTE { type filter hook prerouting priority -100; }"});
  // Adding an existing nft table or chain again is harmless, but "add rule" appends a copy each
  // time, so the listing is checked first.
  if (!ListingHasMarkRule(Output(kNftPath, {"list", "chain", "ip", "mangle", "PREROUTE"}))) {
    Run(kNftPath, {"-e", "add rule ip mangle PREROUTE ct state established,related meta mark set 0x666"});
  }
  if (!ListingHasPhrase(IpOut({"rule", "show"}), "from all fwmark 0x666 lookup main")) {
    Ip({"rule", "add", "prio", "100", "from", "all", "fwmark", "0x666", "lookup", "main"});
  }
  // The literal 100 in this phrase, and in exitRulePrefs, has to stay equal to kExitTableText, or
  // the check no longer finds the rule added below.
  if (!ListingHasPhrase(IpOut({"rule", "show"}), "from all lookup 100")) {
    Ip({"rule", "add", "prio", "200", "from", "all", "lookup", kExitTableText});
  }
  ExitRefresh(tun, host_routes, filtered);
  logx::Infof("dp: exit on (policy: established→main prio100, new→table {} prio200)", kExitTableText);
}

void LinuxRouteOps::ExitRefresh(const std::string& tun, const std::vector<std::string>& host_routes,
                                const std::vector<std::string>& filtered) {
  auto h = ValidRoutesOnly(host_routes, "host route");
  auto f = ValidRoutesOnly(filtered, "filtered network");
  HostRoutesIntoTable(*this, kExitTableText, h);
  CopyPhysSubnets(tun, kExitTableText);
  HostRoutesIntoTable(*this, kExitTableText, f);
  // The sweep gets the same validated lists that were just inserted, so both steps work from one
  // set of routes.
  SweepExitTable(h, f);
}

// Takes away only the tunnel default. The ip rules and the nft chain stay until
// TeardownExitPolicy; a lookup that finds no route in the table goes on to the next rule.
void LinuxRouteOps::ExitOff(const std::string& tun) {
  Ip({"route", "del", "table", kExitTableText, "0.0.0.0/0", "dev", tun});
  logx::Infof("dp: exit off (туннельный default убран из ExitTable)");
}

// An existing rule is recognised by source and table alone; prio is not part of the comparison.
void LinuxRouteOps::ChainRuleAdd(int prio, const std::string& source, const std::string& table) {
  if (ListingHasPhrase(IpOut({"rule", "show"}), "from " + source + " lookup " + table)) return;
  Ip({"rule", "add", "prio", fmt::format("{}", prio), "from", source, "lookup", table});
  logx::Infof("dp: chain rule prio={} from {} → table {}", prio, source, table);
}

void LinuxRouteOps::ChainRuleDel(int prio, const std::string& source, const std::string& table) {
  Ip({"rule", "del", "prio", fmt::format("{}", prio), "from", source, "lookup", table});
  logx::Infof("dp: chain rule del prio={} from {} → table {}", prio, source, table);
}

// "replace" lets a table move to another leg without a separate delete.
void LinuxRouteOps::ChainTableApply(int table, const std::string& leg) {
  Ip({"route", "replace", "table", fmt::format("{}", table), "0.0.0.0/0", "dev", leg});
}

// Drops the default route of chain tables that are no longer keys of wanted; the leg names stored
// in wanted are not compared. A line such as "default dev dvchn7 table 207" gives leg "dvchn7" and
// table 207, and is removed when 207 is not a key.
void LinuxRouteOps::ChainTableSweep(const std::map<int, std::string>& wanted) {
  for (const auto& line : Lines(IpOut({"-4", "route", "show", "table", "all", "proto", "99"}))) {
    if (!ContainsStr(line, "dev dvchn")) continue;
    auto f = base::Fields(line);
    std::string leg;
    std::optional<int64_t> table;
    for (size_t i = 0; i + 1 < f.size(); i++) {
      if (f[i] == "dev") leg = f[i + 1];
      if (f[i] == "table") table = base::ParseInt(f[i + 1]).value_or(0);
    }
    // A line that names no table is skipped; ip leaves the word out for routes of the main table.
    if (!table || leg.empty() || wanted.count(static_cast<int>(*table))) continue;
    Ip({"route", "del", "table", fmt::format("{}", *table), "0.0.0.0/0", "dev", leg});
    logx::Infof("dp: chain table sweep: table {} (dev {}) снят", *table, leg);
  }
}

void LinuxRouteOps::TeardownExitPolicy() {
  // Both listings are taken before anything is deleted, because the rule priorities and the nft
  // handle come from them. The -a flag makes nft print the handles.
  std::string rules = IpOut({"rule", "show"});
  std::string nft = Output(kNftPath, {"-a", "list", "chain", "ip", "mangle", "PREROUTE"});
  RunCmds(ExitPolicyTeardownCmds(rules, nft));
  Ip({"route", "flush", "table", kExitTableText});
  logx::Infof("dp: exit policy снят (ip rule 100/200, nft mangle, ExitTable очищена)");
}

// Runs the commands in list order and checks no result, so later steps still follow when an
// earlier one had nothing to delete.
void RunCmds(const std::vector<teardownCmd>& cmds) {
  for (const auto& c : cmds) Run(c.name, c.args);
}

// Only builds the commands. The order goes from the inside out: the mark rule, then its chain,
// then the table. Without a handle the rule command is left out, since nft deletes a single rule
// by handle.
std::vector<teardownCmd> ExitPolicyTeardownCmds(const std::string& rule_listing, const std::string& nft_listing) {
  std::vector<teardownCmd> cmds;
  for (const auto& pref : exitRulePrefs(rule_listing)) cmds.push_back({"ip", {"rule", "del", "pref", pref}});
  if (auto h = mangleRuleHandle(nft_listing); !h.empty()) {
    cmds.push_back({kNftPath, {"delete", "rule", "ip", "mangle", "PREROUTE", "handle", h}});
  }
  cmds.push_back({kNftPath, {"-e", "delete", "chain", "ip", "mangle", "PREROUTE"}});
  cmds.push_back({kNftPath, {"-e", "delete", "table", "ip", "mangle"}});
  return cmds;
}

// Gives the priorities of the exit rules as text, each once. "100: from all fwmark 0x666 lookup
// main" yields "100" and "200: from all lookup 100" yields "200", while "32766: from all lookup
// main" is passed over.
std::vector<std::string> exitRulePrefs(const std::string& listing) {
  std::vector<std::string> prefs;
  for (const auto& raw : Lines(listing)) {
    std::string line(base::TrimSpace(raw));
    auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    std::string pref(base::TrimSpace(line.substr(0, colon)));
    std::string rest = line.substr(colon + 1);
    if (!ListingHasPhrase(rest, "fwmark 0x666") && !ListingHasPhrase(rest, "lookup 100")) continue;
    if (!base::ParseInt(pref)) continue;
    if (std::find(prefs.begin(), prefs.end(), pref) == prefs.end()) prefs.push_back(pref);
  }
  return prefs;
}

std::string mangleRuleHandle(const std::string& listing) {
  for (const auto& line : Lines(listing)) {
    auto at = line.find("# handle ");
    // With -a nft also prints a handle on the chain's own line, so the text before the handle must
    // set the exit mark.
    if (at == std::string::npos || !LineSetsExitMark(line.substr(0, at))) continue;
    // 9 is the length of "# handle ", so a line ending in "# handle 4" yields "4".
    std::string h(base::TrimSpace(line.substr(at + 9)));
    if (base::ParseInt(h)) return h;
  }
  return "";
}

}  // namespace drovantis::dataplane
