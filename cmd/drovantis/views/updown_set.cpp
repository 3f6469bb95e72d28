// up, down and set: a node's profiles on or off, and its exit and
// profile settings, here through the agent or on another node through the
// hub.
#include <fmt/format.h>

#include <algorithm>

#include "cmd/drovantis/render/lookup.h"
#include "cmd/drovantis/render/out.h"
#include "cmd/drovantis/render/values.h"
#include "cmd/drovantis/views/exit_state.h"
#include "cmd/drovantis/views/views.h"
#include "internal/base/gofmt.h"

namespace drovantis::client::views {

using namespace render;
using cli::getBool;
using cli::getStr;

namespace {

// The result for one cluster. err is filled only when ok is false, and is then printed in place of
// "ok".
struct Outcome {
  std::string cluster;
  bool ok = false;
  std::string err;
};

// hubKept: the hub's answer agrees with the switch asked for, or says
// nothing about it.  An answer with profile_enabled the other way round
// means nothing changed, whatever else it says.
std::string hubKept(const Json& answer, bool on) {
  const Json& got = entry(answer, "profile_enabled");
  // An empty return means no objection. Asked for on, an answer with profile_enabled false gives
  // "хаб оставил profile_enabled=false".
  if (!got.is_boolean() || got.get<bool>() == on) return "";
  return fmt::format("хаб оставил profile_enabled={}", got.get<bool>() ? "true" : "false");
}

// Takes the whole ListNodes answer and unwraps "result" itself; names must match exactly, letter
// case included.
bool holdsNode(const Json& listNodesAnswer, const std::string& node) {
  for (const Json& n : listOf(entry(listNodesAnswer, "result"), "nodes")) {
    if (getS(n, "name") == node) return true;
  }
  return false;
}

// Makes one attempt per target cluster and collects the outcomes, so a failure in one does not
// keep the others from being switched. Without --node the switch goes to the agent, with it to the
// hub through ForwardAdmin.
base::Status upDown(Cmd& cmd, bool on) {
  std::string opt = getStr(cmd, "cluster"), arg = cmd.Arg("cluster");
  // The cluster may be given as option or argument, and both together are accepted only when
  // equal.
  if (!opt.empty() && !arg.empty() && opt != arg) {
    return base::Failf("up/down: --cluster {} и аргумент {} расходятся", base::Quote(opt), base::Quote(arg));
  }
  auto cl = cli::localFor(cmd);
  if (!cl) return base::Fail(cl.error());
  std::string explicitCluster = opt.empty() ? arg : opt;
  std::string node = getStr(cmd, "node");
  // The joined clusters: the targets when none is named, and what a named
  // one is checked against when this node's own profile is switched.
  std::vector<std::string> joined;
  // The call is skipped only when both cluster and node are named. joined is then empty, which is
  // why the membership test in the loop applies only without a node.
  if (explicitCluster.empty() || node.empty()) {
    auto res = (*cl)->Call(cmd.Ctx(), "list_clusters", Json::object());
    if (!res) return base::Fail(res.error());
    joined = getSlice(*res, "clusters");
  }
  std::vector<std::string> targets = explicitCluster.empty() ? joined : std::vector<std::string>{explicitCluster};
  if (targets.empty()) return base::Failf("нет подключённых кластеров");
  const char* verb = on ? "up" : "down";
  std::vector<Outcome> outcomes;
  bool nodeFound = false;
  for (const auto& c : targets) {
    Outcome o{c, true, ""};
    // Only a named cluster can fail here, since the default targets are the joined list itself.
    if (node.empty() && std::find(joined.begin(), joined.end(), c) == joined.end()) {
      o = {c, false, fmt::format("кластер {} не подключён", base::Quote(c))};
    } else if (node.empty()) {
      // A reply without an error is not yet a success, as hubKept may still find the switch
      // unchanged. The agent's reply is the settings map itself, while the forwarded one below has
      // it under "result".
      auto r = (*cl)->Call(cmd.Ctx(), "set_settings", Json{{"profile_enabled", on}, {"__cluster", c}});
      if (!r) {
        o = {c, false, r.error().Message()};
      } else if (auto kept = hubKept(*r, on); !kept.empty()) {
        o = {c, false, kept};
      }
    } else {
      auto nodes = (*cl)->ForwardAdmin(cmd.Ctx(), "ListNodes", Json{{"__cluster", c}});
      if (!nodes) {
        o = {c, false, nodes.error().Message()};
      } else if (!holdsNode(*nodes, node)) {
        // When all joined clusters are searched, one without the node is no error and leaves no
        // outcome; for a named cluster it is a failure.
        if (explicitCluster.empty()) continue;
        o = {c, false, fmt::format("узел {} не входит в кластер {}", base::Quote(node), base::Quote(c))};
      } else {
        // Set before the settings call, so a node that was found but could not be switched is
        // reported with that error and not as missing.
        nodeFound = true;
        auto r = (*cl)->ForwardAdmin(cmd.Ctx(), "SetNodeSettings",
                                     Json{{"node", node}, {"profile_enabled", on}, {"__cluster", c}});
        if (!r) {
          o = {c, false, r.error().Message()};
        } else if (auto kept = hubKept(entry(*r, "result"), on); !kept.empty()) {
          o = {c, false, kept};
        }
      }
    }
    outcomes.push_back(std::move(o));
  }
  // Outcomes of clusters whose node list failed are not shown then.
  if (!node.empty() && explicitCluster.empty() && !nodeFound) {
    return base::Failf("узел {} не найден ни в одном кластере", base::Quote(node));
  }
  if (getBool(cmd, "json")) {
    Json list = Json::array();
    for (const auto& o : outcomes) {
      Json e = {{"cluster", o.cluster}, {"ok", o.ok}};
      // The error key is present only in entries whose ok is false.
      if (!o.ok) e["error"] = o.err;
      list.push_back(std::move(e));
    }
    return printJSON(list);
  }
  // All outcomes are printed before the failure status is returned, so the successful clusters are
  // visible too.
  bool failed = false;
  for (const auto& o : outcomes) {
    out() << o.cluster << ": " << verb << " → " << (o.ok ? "ok" : o.err) << "\n";
    failed = failed || !o.ok;
  }
  if (failed) return base::Failf("up/down: есть ошибки");
  return base::Ok();
}

base::Status setExitNode(Cmd& cmd) {
  std::string node = getStr(cmd, "node"), value = getStr(cmd, "exit-node");
  // Both argument checks come before localFor, so a wrong call ends without a request.
  if (node.empty()) return base::Failf("set --exit-node: нужен --node <имя> (exit-роль узла задаёт админ)");
  if (value != "on" && value != "off") return base::Failf("set --exit-node: ожидалось on|off");
  auto cl = cli::localFor(cmd);
  if (!cl) return base::Fail(cl.error());
  auto r = cli::fwdAdmin(cmd, **cl, "NodeSetExitNode", Json{{"name", node}, {"enable", value == "on"}});
  if (!r) return base::Fail(r.error());
  out() << "exit-node: " << node << " → " << value << "\n";
  return base::Ok();
}

}  // namespace

base::Status up(Cmd& cmd) { return upDown(cmd, true); }
base::Status down(Cmd& cmd) { return upDown(cmd, false); }

// Sorts the options into two requests. Exit options without --node go to the agent as
// exit_control; the rest become settings, sent to the agent or, with --node, to the hub.
// --exit-node is handled on its own, before any other option is read.
base::Status set(Cmd& cmd) {
  if (cmd.Given("exit-node")) return setExitNode(cmd);
  std::string node = getStr(cmd, "node");
  bool exitGiven = cmd.Given("exit"), prefGiven = cmd.Given("exit-preferred");
  bool localExit = node.empty() && (exitGiven || prefGiven);
  Json exitParams = Json::object();
  // A key is added only when its option was given: "--exit on" alone sends {"on":true} and no
  // preference.
  if (localExit) {
    if (exitGiven) {
      std::string v = getStr(cmd, "exit");
      if (v != "on" && v != "off") return base::Failf("set --exit: ожидалось on|off");
      exitParams["on"] = v == "on";
    }
    if (prefGiven) {
      std::string v = getStr(cmd, "exit-preferred");
      // Locally "off" is sent as an empty preference, which printExitState shows as "auto". For
      // another node the text goes out as typed.
      exitParams["preferred"] = v == "off" ? "" : v;
    }
  }
  Json settings = Json::object();
  if (!localExit) {
    if (exitGiven) settings["exit_use"] = getStr(cmd, "exit");
    if (prefGiven) settings["exit_preferred"] = getStr(cmd, "exit-preferred");
  }
  if (cmd.Given("dns")) settings["profile_dns"] = getBool(cmd, "dns");
  if (cmd.Given("lan")) settings["profile_lan"] = getBool(cmd, "lan");
  // A local exit change is enough by itself, so empty settings are accepted with it. --hard does
  // not count as a setting here, as it is added only later.
  if (settings.empty() && !localExit) {
    return base::Failf("set: передайте хотя бы один параметр (--exit|--exit-preferred|--exit-node|--dns|--lan)");
  }

  auto cl = cli::localFor(cmd);
  if (!cl) return base::Fail(cl.error());
  Json exitState;
  // The exit change goes first, and if it fails the settings are not sent.
  if (localExit) {
    auto r = (*cl)->Call(cmd.Ctx(), "exit_control", exitParams);
    if (!r) return base::Fail(r.error());
    // A null answer becomes an empty object, so the printing below works on a map.
    exitState = r->is_null() ? Json::object() : *r;
  }
  Json applied;
  if (!node.empty()) {
    // Added only after the emptiness test above, which a node name would otherwise always pass.
    settings["node"] = node;
    if (cmd.Given("hard")) settings["hard"] = getBool(cmd, "hard");
    auto r = cli::fwdAdmin(cmd, **cl, "SetNodeSettings", settings);
    if (!r) return base::Fail(r.error());
    applied = entry(*r, "result");
  } else if (!settings.empty()) {
    if (auto c = getStr(cmd, "cluster"); !c.empty()) settings["__cluster"] = c;
    auto r = (*cl)->Call(cmd.Ctx(), "set_settings", settings);
    if (!r) return base::Fail(r.error());
    applied = *r;
  }
  if (getBool(cmd, "json")) {
    // applied stays null when only the local exit was changed, and update throws on anything but
    // an object, hence the checks. The exit state is merged last and wins on a shared key.
    Json merged = Json::object();
    if (applied.is_object()) merged.update(applied);
    if (exitState.is_object()) merged.update(exitState);
    return printJSON(merged);
  }
  if (localExit) printExitState(exitState);
  printSetApplied(applied);
  return base::Ok();
}

}  // namespace drovantis::client::views
