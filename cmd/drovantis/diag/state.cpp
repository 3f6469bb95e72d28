// The collectors that ask the agent and the hub: "state", "dumps",
// "probes" and "cluster".  Answers are stored as they come.
#include "cmd/drovantis/diag/diag.h"
#include "cmd/drovantis/render/lookup.h"

namespace drovantis::client::diagcmd {
namespace {

// CollectState spends this limit once on its whole run of calls, while the other collectors get it
// afresh for each call.
constexpr auto kStepLimit = std::chrono::seconds(10);
constexpr auto kPingLimit = std::chrono::seconds(5);

// Failed parts don't fail the section: OK stays true and the failures go under "errors". That key
// is left out when there are none, so its presence alone means something is missing.
diag::Section okWith(Json data, const Json& errors) {
  if (!errors.empty()) data["errors"] = errors;
  return diag::Section{.OK = true, .Data = std::move(data)};
}

std::string nonEmptyText(const Json& m, std::string_view key) { return render::getS(m, key); }

}  // namespace

// The limit starts anew with every call, so a slow step doesn't eat the time of the next one. The
// child context still derives from ctx, which ties each step to the command's own end.
base::Result<Json> callStep(const base::ContextPtr& ctx, base::Clock::duration limit, const CallFunc& call,
                            const std::string& method, Json params) {
  auto [child, cancel] = base::Context::WithTimeout(ctx, limit);
  auto res = call(child, method, std::move(params));
  cancel();
  return res;
}

// Only a failed "status" call ends the section, since it is asked first and nothing else is tried
// after it. From then on a failing kind costs just its own entry. All calls share the one context,
// so a slow early kind leaves less time for the later ones.
diag::Section CollectState(const base::ContextPtr& ctx, const CallFunc& call) {
  auto [c, cancel] = base::Context::WithTimeout(ctx, kStepLimit);
  auto status = call(c, "status", Json::object());
  if (!status) {
    cancel();
    return diag::Section{.OK = false, .Error = fmt::format("status: {}", status.error())};
  }
  Json data = Json::object();
  data["status"] = *status;
  Json errors = Json::object();
  for (const auto& kind : StateKinds) {
    auto res = call(c, "show_diag", Json{{"kind", kind}});
    if (res) {
      data[kind] = *res;
    } else {
      // A kind lands either in data or in errors under the same name, never in both.
      errors[kind] = res.error().Message();
    }
  }
  cancel();
  return okWith(std::move(data), errors);
}

diag::Section CollectDumps(const base::ContextPtr& ctx, const CallFunc& call) {
  auto res = callStep(ctx, kStepLimit, call, "show_diag", Json{{"kind", "dumps"}});
  if (!res) return diag::Section{.OK = false, .Error = fmt::format("dumps: {}", res.error())};
  return diag::Section{.OK = true, .Data = *res};
}

// Gives the names that CollectProbes pings: nodes other than the local one that have both a name
// and a "wg_addr". A node lacking either is passed over silently, so an empty list is a valid
// result and not an error.
base::Result<std::vector<std::string>> clusterNodes(const base::ContextPtr& ctx, const CallFunc& call) {
  auto res = callStep(ctx, kStepLimit, call, "forward_admin",
                      Json{{"method", "ListNodes"}, {"args", Json::object()}});
  if (!res) return base::Fail(res.error());
  const Json& result = render::asMap(render::entry(*res, "result"));
  std::vector<std::string> names;
  for (const Json& n : render::listOf(result, "nodes")) {
    if (!n.is_object()) continue;
    // Only a boolean true marks the local node. A missing flag or one of another type leaves the
    // node in the list.
    if (const Json& local = render::entry(n, "local"); local.is_boolean() && local.get<bool>()) continue;
    std::string name = nonEmptyText(n, "name");
    if (!name.empty() && !nonEmptyText(n, "wg_addr").empty()) names.push_back(std::move(name));
  }
  return names;
}

// Runs the UDP, TCP and ping probes one after another, each independent of the others' outcome. A
// failure is kept under the probe's own key and the section is still OK. With NoProbe set, no call
// is made at all.
diag::Section CollectProbes(const base::ContextPtr& ctx, const CallFunc& call, ProbeOpts opts) {
  if (opts.NoProbe) return diag::Section{.OK = true, .Data = Json{{"skipped", true}}};
  Json data = Json::object();
  Json errors = Json::object();

  if (auto udp = callStep(ctx, kStepLimit, call, "show_diag", Json{{"kind", "probe"}})) {
    data["udp"] = *udp;
  } else {
    errors["udp"] = udp.error().Message();
  }

  if (auto cfg = callStep(ctx, kStepLimit, call, "show_diag", Json{{"kind", "config"}}); !cfg) {
    errors["tcp"] = cfg.error().Message();
  } else {
    std::string target = nonEmptyText(*cfg, "addr");
    // "last_addr" is consulted only when "addr" gives nothing, so a current address wins over the
    // remembered one.
    if (target.empty()) target = nonEmptyText(*cfg, "last_addr");
    if (target.empty()) {
      errors["tcp"] = "нет control-plane адреса в config";
    } else {
      // A connect that fails is not an entry in errors: tcpProbe reports it inside its own object
      // with "ok" false. The "tcp" error is kept for having no address to try.
      data["tcp"] = Json::array({tcpProbe(ctx, target)});
    }
  }

  if (auto names = clusterNodes(ctx, call); !names) {
    errors["ping"] = fmt::format("пропущено (нет control-plane): {}", names.error());
  } else {
    Json pings = Json::array();
    for (const auto& name : *names) {
      // Nodes are pinged in turn, each with its own limit, so the time grows with the cluster: 12
      // silent nodes can take about 12 * 5 = 60 seconds.
      auto res = callStep(ctx, kPingLimit, call, "ping", Json{{"name", name}, {"count", 2}, {"wait", 1}});
      // The answer is extended in place, and "target" and "ok" replace keys of the same name in
      // it. An answer that is not an object is dropped, but "ok" stays true because it follows the
      // call and not the shape of the answer.
      Json entry = res && res->is_object() ? *res : Json::object();
      entry["target"] = name;
      entry["ok"] = res.has_value();
      if (!res) entry["error"] = res.error().Message();
      pings.push_back(std::move(entry));
    }
    data["ping"] = std::move(pings);
  }
  return okWith(std::move(data), errors);
}

// Asks the hub four questions, each under a fresh limit. Answers are stored under the short key
// and failures under the method name, so a failed "ListNodes" shows as errors["ListNodes"] and a
// good one as data["nodes"].
diag::Section CollectCluster(const base::ContextPtr& ctx, const FwdFunc& fwd) {
  static const std::vector<std::pair<std::string, std::string>> clusterCalls = {
      {"NetworkStatus", "network"}, {"ClusterStatus", "cluster"}, {"ListNodes", "nodes"}, {"Dns", "dns"}};
  Json data = Json::object();
  Json errors = Json::object();
  std::string failures;
  for (const auto& [method, key] : clusterCalls) {
    auto [c, cancel] = base::Context::WithTimeout(ctx, kStepLimit);
    auto res = fwd(c, method, Json::object());
    cancel();
    if (!res) {
      errors[method] = res.error().Message();
      if (!failures.empty()) failures += "; ";
      failures += fmt::format("{}: {}", method, res.error());
      continue;
    }
    // Unwraps the "result" envelope when there is one; any other answer is stored whole.
    if (res->is_object() && res->contains("result")) {
      data[key] = (*res)["result"];
    } else {
      data[key] = *res;
    }
  }
  // The section fails only when every call failed. With three failures out of four it is still OK
  // and carries the three under "errors".
  if (errors.size() == clusterCalls.size()) {
    data["errors"] = errors;
    return diag::Section{.OK = false, .Error = "forward_admin: " + failures, .Data = std::move(data)};
  }
  return okWith(std::move(data), errors);
}

}  // namespace drovantis::client::diagcmd
