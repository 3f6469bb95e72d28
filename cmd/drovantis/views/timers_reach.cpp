// The node's timers catalogue with its consistency checks, and the
// reachability of one cluster's hubs.
#include <algorithm>

#include <fmt/format.h>

#include "cmd/drovantis/render/lookup.h"
#include "cmd/drovantis/render/out.h"
#include "cmd/drovantis/render/table.h"
#include "cmd/drovantis/render/values.h"
#include "cmd/drovantis/views/views.h"

namespace drovantis::client::views {

using namespace render;
using cli::getBool;
using cli::getStr;

namespace {

// Seconds and milliseconds get a suffix, so 30 with unit "s" gives "30s"; for any other unit the
// number stands alone and the unit is not shown.
std::string timerValue(const Json& item) {
  int64_t v = getI(item, "value");
  std::string unit = getS(item, "unit");
  if (unit == "s") return fmt::format("{}s", v);
  if (unit == "ms") return fmt::format("{}ms", v);
  return fmt::format("{}", v);
}

}  // namespace

base::Status showTimers(Cmd& cmd) {
  auto cl = cli::localFor(cmd);
  if (!cl) return base::Fail(cl.error());
  auto resp = (*cl)->Call(cmd.Ctx(), "timers_info", Json::object());
  if (!resp) return base::Fail(resp.error());
  // JSON passes the answer on as received, before the sorting and the empty check below.
  if (getBool(cmd, "json")) return printJSON(*resp);
  const Json& items = listOf(*resp, "items");
  if (items.empty()) {
    out() << "(нет данных)\n";
    return base::Ok();
  }
  std::vector<Row> rows;
  for (const Json& e : items) {
    const Json& it = asMap(e);
    rows.push_back({getS(it, "group"), getS(it, "name"), timerValue(it), getS(it, "source")});
  }
  // Orders by group, then by name. The sort is stable, so rows equal in both keep the order of the
  // answer.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a[0] != b[0]) return a[0] < b[0];
    return a[1] < b[1];
  });
  renderTable({"ГРУППА", "ПАРАМЕТР", "ЗНАЧЕНИЕ", "ИСТОЧНИК"}, rows, {});
  // The checks are an optional second section under the table. A failed one is only marked with a
  // cross and does not change the command's status.
  const Json& checks = listOf(*resp, "checks");
  if (checks.empty()) return base::Ok();
  std::ostream& o = out();
  o << "\nинварианты:\n";
  for (const Json& e : checks) {
    const Json& c = asMap(e);
    o << "  " << (getB(c, "ok") ? "✓" : "✗") << " " << getS(c, "name") << " — " << getS(c, "detail") << "\n";
  }
  return base::Ok();
}

base::Status showReach(Cmd& cmd) {
  auto cl = cli::localFor(cmd);
  if (!cl) return base::Fail(cl.error());
  // The cluster key is sent even when the option is empty.
  auto resp = (*cl)->Call(cmd.Ctx(), "reach_info", Json{{"__cluster", getStr(cmd, "cluster")}});
  if (!resp) return base::Fail(base::Wrapf(resp.error(), "reach: "));
  // Only the hubs are passed on; anything else in the answer is left out.
  if (getBool(cmd, "json")) return printJSON(Json{{"hubs", entry(*resp, "hubs")}});
  const Json& hubs = listOf(*resp, "hubs");
  if (hubs.empty()) {
    out() << "(нет известных хабов)\n";
    return base::Ok();
  }
  std::vector<Row> rows;
  for (const Json& e : hubs) {
    const Json& h = asMap(e);
    // Blocked is tested first, so a hub that is both blocked and active shows BLOCKED; one that is
    // neither has a blank state.
    std::string state = getB(h, "blocked") ? "BLOCKED" : getB(h, "active") ? "active" : "";
    rows.push_back({getS(h, "name"), getS(h, "role"), getB(h, "tcp") ? "ok" : "-", getB(h, "udp") ? "ok" : "-",
                    rttStr(getF(h, "tunnel_rtt_ms")), state});
  }
  renderTable({"NAME", "ROLE", "TCP", "UDP", "RTT", "STATE"}, rows, {});
  return base::Ok();
}

}  // namespace drovantis::client::views
