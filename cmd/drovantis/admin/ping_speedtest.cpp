// ping and speedtest: the agent measures through the tunnel and answers
// once at the end; the client sends the options and prints the result.
// An answer that carries an "error" text is printed and is not a failure.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "cmd/drovantis/admin/admin.h"
#include "cmd/drovantis/admin/progress.h"
#include "cmd/drovantis/render/lookup.h"
#include "cmd/drovantis/render/out.h"
#include "cmd/drovantis/render/values.h"
#include "internal/api/local/local_server.h"

namespace drovantis::client::admin {

using namespace render;
using cli::getStr;

namespace {

constexpr auto kReadMargin = std::chrono::seconds(5);

// viaPart: " · via <hub> (<path>)" with the hub path shown as relay; empty
// unless both are known.
std::string viaPart(const Json& r) {
  std::string via = getS(r, "via"), path = getS(r, "path");
  if (via.empty() || path.empty()) return "";
  return fmt::format(" · via {} ({})", via, path == "hub" ? "relay" : path);
}

// measure sends one measuring request with a progress line meanwhile, then
// prints the answer as JSON or through render.
base::Status measure(Cmd& cmd, const std::string& method, Json params, int64_t expectS,
                     void (*render)(const Json&)) {
  // A request with a longer limit of its own at the agent is waited for a
  // little beyond it, as every other one is beyond the agent's 25 s.
  api::LocalLimits limits;
  if (auto own = api::MethodLimit(method, params); own > limits.read - kReadMargin) limits.read = own + kReadMargin;
  auto cl = cli::localFor(cmd, limits);
  if (!cl) return base::Fail(cl.error());
  if (auto c = getStr(cmd, "cluster"); !c.empty()) params["__cluster"] = c;
  base::Result<Json> res;
  {
    Progress progress(progressTerminal(jsonOut(cmd)), fmt::format("{} {}", method, cmd.Arg("name")), expectS);
    res = (*cl)->Call(cmd.Ctx(), method, params);
  }
  if (!res) return base::Fail(res.error());
  if (jsonOut(cmd)) {
    if (auto st = printJSON(*res); !st) return st;
  } else {
    render(*res);
  }
  // A ping that no echo answered has failed; its lines have said so.
  if (method == "ping" && getI(*res, "received") <= 0) return base::Fail(base::Error(""));
  return base::Ok();
}

// The agent's own bounds of a run, for the expected time only.
int64_t pingSeconds(int64_t count, int64_t wait) { return std::max<int64_t>(count, 1) * std::max<int64_t>(wait, 1); }
// rateBps: Mbit/s as bits per second, saturated rather than overflowed
// (the agent caps the rate far below either end).
int64_t rateBps(int64_t mbps) {
  constexpr int64_t kMul = 1000000, kMax = std::numeric_limits<int64_t>::max();
  if (mbps > kMax / kMul) return kMax;
  if (mbps < -(kMax / kMul)) return -kMax;
  return mbps * kMul;
}

int64_t speedtestSeconds(int64_t duration, const std::string& direction) {
  int64_t phase = duration <= 0 ? 5 : std::min<int64_t>(duration, 15);
  return phase * (direction == "both" ? 2 : 1) + 1;
}

}  // namespace

void renderPing(const Json& r) {
  std::ostream& o = out();
  if (auto err = getS(r, "error"); !err.empty()) {
    o << err << "\n";
    return;
  }
  o << fmt::format("pong {} ({}){} · iface {} · {} пакета, потеря {}%\n", getS(r, "target"), getS(r, "addr"),
                   viaPart(r), getS(r, "iface"), getI(r, "sent"), getI(r, "loss_pct"));
  if (getI(r, "received") > 0) {
    o << fmt::format("rtt min/avg/max = {:.2f}/{:.2f}/{:.2f} ms\n", getF(r, "rtt_min"), getF(r, "rtt_avg"),
                     getF(r, "rtt_max"));
  }
}

void renderSpeedtest(const Json& r) {
  std::ostream& o = out();
  if (auto err = getS(r, "error"); !err.empty()) {
    o << err << "\n";
    return;
  }
  o << fmt::format("speedtest {} ({}){} · iface {} · {}\n", getS(r, "target"), getS(r, "addr"), viaPart(r),
                   getS(r, "iface"), getS(r, "kind"));
  for (const char* dir : {"tx", "rx"}) {
    const Json& d = entry(r, dir);
    if (!d.is_object()) continue;
    o << fmt::format("{}: {:.2f} Mbit/s · wire {:.2f} Mbit/s · {} pkt/s · loss {:.1f}%\n", dir, getF(d, "mbps"),
                     getF(d, "wire_mbps"), getI(d, "pkt_per_sec"), getF(d, "loss_pct"));
  }
  double before = getF(r, "rtt_before_ms"), after = getF(r, "rtt_after_ms");
  if (before > 0 || after > 0) o << fmt::format("rtt before/after = {:.2f}/{:.2f} ms\n", before, after);
  o << fmt::format("size {} B · {:.1f} с\n", getI(r, "size"), getF(r, "duration_s"));
}

base::Status ping(Cmd& cmd) {
  int64_t count = cmd.Int("count"), wait = cmd.Int("wait");
  Json params{{"name", cmd.Arg("name")}, {"count", count}, {"wait", wait}};
  return measure(cmd, "ping", std::move(params), pingSeconds(count, wait), renderPing);
}

base::Status speedtest(Cmd& cmd) {
  std::string direction = getStr(cmd, "direction");
  if (direction != "tx" && direction != "rx" && direction != "both") {
    return base::Failf("speedtest: --direction должен быть tx|rx|both");
  }
  int64_t duration = cmd.Int("duration");
  Json params{{"name", cmd.Arg("name")},
              {"duration", duration},
              {"size", cmd.Int("size")},
              {"direction", direction},
              {"rate", rateBps(cmd.Int("rate"))}};
  return measure(cmd, "speedtest", std::move(params), speedtestSeconds(duration, direction), renderSpeedtest);
}

}  // namespace drovantis::client::admin
