// Personal access tokens on the hub: issuing one with a lifetime and
// listing them over one or every connected cluster.
#include <algorithm>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "cmd/drovantis/admin/admin.h"
#include "cmd/drovantis/render/lookup.h"
#include "cmd/drovantis/render/out.h"
#include "cmd/drovantis/render/values.h"
#include "internal/base/gofmt.h"

namespace drovantis::client::admin {

using namespace render;

namespace {

// Upper bound for the lifetime arithmetic below. Each step is compared with it before multiplying
// or adding, because signed overflow is undefined and could not be detected afterwards.
constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max();

// Gives 0 for an unknown letter, which parseTTL must reject before dividing by the unit. 'm' is
// minutes, there is no month, and a year is 365 days (365 * 86400 = 31536000).
int64_t unitSeconds(char c) {
  switch (c) {
    case 's': return 1;
    case 'm': return 60;
    case 'h': return 3600;
    case 'd': return 86400;
    case 'w': return 604800;
    case 'y': return 31536000;
    default: return 0;
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// readNumber reads the digits at s[i...]; nullopt beyond the 64-bit range.
std::optional<int64_t> readNumber(std::string_view s, size_t& i) {
  // Without a digit at i the result is 0 and i stays put, so a caller tells "no number" from a
  // real zero by comparing i.
  int64_t n = 0;
  for (; i < s.size() && isDigit(s[i]); i++) {
    int d = s[i] - '0';
    // Same test as n * 10 + d > kMaxSeconds, rearranged so it cannot overflow: with n =
    // 922337203685477580 a next digit 7 still fits, 8 is refused.
    if (n > (kMaxSeconds - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// expiresCell: the expiry instant in UTC, or "бессрочно" without one.
std::string expiresCell(const Json& pat) {
  // Here "ttl" is an instant in Unix seconds, whereas authIssue sends a duration under the same
  // name.
  int64_t ttl = getI(pat, "ttl");
  if (ttl <= 0) return "бессрочно";
  std::time_t t = static_cast<std::time_t>(ttl);
  std::tm tm{};
  // gmtime_r gives null when the year does not fit its field; the cell then shows the raw number.
  std::string cell = gmtime_r(&t, &tm)
                         ? fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec)
                         : fmt::format("{}", ttl);
  if (getB(pat, "expired")) cell += " (истёк)";
  return cell;
}

}  // namespace

// Text of digits alone is seconds; otherwise number and unit pairs are summed, in any order:
// "1h30m" gives 3600 + 30 * 60 = 5400.
base::Result<int64_t> parseTTL(std::string_view text) {
  auto bad = [&] {
    return base::Failf("auth issue: ttl: неверная длительность {} (2d, 5w, 1y, 30m, 1h30m или секунды)",
                       base::Quote(text));
  };
  // all_of holds for an empty range, so without this test empty text would read as 0, a token
  // without expiry.
  if (text.empty()) return bad();
  if (std::all_of(text.begin(), text.end(), isDigit)) {
    size_t i = 0;
    auto plain = readNumber(text, i);
    if (!plain) return bad();
    return *plain;
  }
  int64_t sum = 0;
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    auto n = readNumber(text, i);
    // Refuses a number out of range, a unit without a number ("h") and a last number without a
    // unit ("1h30").
    if (!n || i == start || i == text.size()) return bad();
    int64_t unit = unitSeconds(text[i++]);
    if (unit == 0 || *n > kMaxSeconds / unit) return bad();
    int64_t part = *n * unit;
    if (sum > kMaxSeconds - part) return bad();
    sum += part;
  }
  return sum;
}

clusterTable buildAuthTable(const Json& result) {
  clusterTable t;
  t.head = {"NAME", "CREATED", "EXPIRES"};
  for (const Json& e : listOf(result, "pats")) {
    const Json& p = asMap(e);
    t.rows.push_back({getS(p, "name"), getS(p, "created_at"), expiresCell(p)});
  }
  return t;
}

void renderAuthList(const Json& result) {
  clusterTable t = buildAuthTable(result);
  if (t.rows.empty()) {
    out() << "(нет PAT)\n";
    return;
  }
  renderTableIndent("", t.head, t.rows, {});
}

// The lifetime is parsed before the hub is called, so a malformed one issues no token. Without
// --ttl the key is left out of the request altogether.
base::Status authIssue(Cmd& cmd) {
  auto cl = cli::localFor(cmd);
  if (!cl) return base::Fail(cl.error());
  std::string name = cmd.Arg("name");
  Json args{{"name", name}};
  if (std::string ttl = cli::getStr(cmd, "ttl"); !ttl.empty()) {
    auto secs = parseTTL(ttl);
    if (!secs) return base::Fail(secs.error());
    args["ttl"] = static_cast<double>(*secs);
  }
  auto res = hubCall(cmd, **cl, "AuthIssue", std::move(args));
  if (!res) return base::Fail(res.error());
  if (jsonOut(cmd)) return printJSON(*res);
  out() << fmt::format("PAT для {}:\n  {}\n", name, getS(*res, "token"));
  return base::Ok();
}

base::Status authList(Cmd& cmd) {
  auto cl = cli::localFor(cmd);
  if (!cl) return base::Fail(cl.error());
  auto targets = cli::resolveClusters(cmd, **cl);
  if (!targets) return base::Fail(targets.error());
  struct Kept {
    std::string cluster;
    Json result;
  };
  std::vector<Kept> kept;
  for (const auto& c : targets->clusters) {
    auto res = (*cl)->ForwardAdmin(cmd.Ctx(), "AuthList", Json{{"__cluster", c}});
    if (!res) {
      // With several clusters a failure costs only that cluster's rows: it is reported and the
      // loop goes on. With one it is the command's error.
      if (!targets->multi) return base::Fail(res.error());
      out() << fmt::format("кластер {}: {}\n", c, res.error().Message());
      continue;
    }
    kept.push_back({c, entry(*res, "result")});
  }
  if (kept.empty()) return base::Ok();
  if (jsonOut(cmd)) {
    // The shape follows targets->multi, not how many clusters answered: a multi-cluster request
    // keeps its "clusters" wrapper even when a single result is left.
    if (!targets->multi) return printJSON(kept.front().result);
    Json list = Json::array();
    for (const auto& k : kept) list.push_back(Json{{"cluster", k.cluster}, {"result", k.result}});
    return printJSON(Json{{"clusters", list}});
  }
  if (!targets->multi) {
    renderAuthList(kept.front().result);
    return base::Ok();
  }
  std::vector<clusterTable> tables;
  for (const auto& k : kept) {
    clusterTable t = buildAuthTable(k.result);
    t.label = k.cluster;
    if (t.rows.empty()) t.emptyMsg = "(нет PAT)";
    tables.push_back(std::move(t));
  }
  renderClusterTables(std::move(tables), -1);
  return base::Ok();
}

}  // namespace drovantis::client::admin
