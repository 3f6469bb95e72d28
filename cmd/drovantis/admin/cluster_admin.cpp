// cluster ls, cluster requests list and the cluster-level parameters:
// showing them and changing one through the hub's two-phase commit.
#include <fmt/format.h>

#include "cmd/drovantis/admin/admin.h"
#include "cmd/drovantis/render/lookup.h"
#include "cmd/drovantis/render/out.h"
#include "cmd/drovantis/render/table.h"
#include "cmd/drovantis/render/values.h"
#include "internal/config/cluster_keys.h"
#include "internal/config/config.h"

namespace drovantis::client::admin {

using namespace render;
using cli::getBool;

namespace {

// defaultText is a key's default as the views show it.
std::string defaultText(std::string_view key) {
  std::string d = config::ClusterDefault(key);
  return d.empty() ? "выключено" : d;
}

// A null or any other non-object counts as holding nothing. The views below index values and next
// only after this test.
bool holds(const Json& m, const std::string& key) { return m.is_object() && m.contains(key); }

// Three cases: a stored value, a known key shown with its default, and a key this client does not
// know, for which no default can be given. The pending line is independent and may follow any of
// them.
void printConfigKey(const std::string& key, const Json& values, const Json& next, uint64_t version) {
  std::ostream& o = out();
  if (holds(values, key)) {
    o << fmt::format("{}={} (version {})\n", key, goText(values[key]), version);
  } else if (config::FindClusterKey(key)) {
    o << fmt::format("{}: не задан (по умолчанию: {}; version {})\n", key, defaultText(key), version);
  } else {
    o << fmt::format("{}: (не задан; version {})\n", key, version);
  }
  if (holds(next, key)) o << fmt::format("  pending: {} (ждёт commit)\n", goText(next[key]));
}

void printConfigTable(const Json& values, const Json& next, uint64_t version) {
  out() << fmt::format("cluster config (version {})\n", version);
  std::vector<Row> rows;
  // The rows come from the client's own key table, so a key the hub holds but this client does not
  // know is missing here; asking for it by name still shows it through printConfigKey.
  for (const auto& k : config::ClusterLevelKeys()) {
    std::string key(k.key);
    std::string value =
        holds(values, key) ? goText(values[key]) : fmt::format("(default {})", defaultText(key));
    std::string pending = holds(next, key) ? goText(next[key]) : "";
    rows.push_back({key, value, std::string(config::CategoryName(k.category)), pending});
  }
  renderTableIndent("", {"KEY", "VALUE", "CATEGORY", "PENDING"}, rows, {});
}

// printMessage prints a ClusterConfigSet result: its message, or the
// result itself under --json.
base::Status printMessage(const Cmd& cmd, const Json& result) {
  if (jsonOut(cmd)) return printJSON(result);
  out() << getS(result, "message") << "\n";
  return base::Ok();
}

}  // namespace

// Asks the agent itself through Call instead of forwarding to a hub with hubCall.
base::Status clusterLs(Cmd& cmd) {
  auto cl = cli::localFor(cmd);
  if (!cl) return base::Fail(cl.error());
  auto res = (*cl)->Call(cmd.Ctx(), "list_clusters", Json::object());
  if (!res) return base::Fail(res.error());
  if (jsonOut(cmd)) return printJSON(*res);
  std::vector<std::string> names = getSlice(*res, "clusters");
  if (names.empty()) {
    out() << "(нет подключённых кластеров)\n";
    return base::Ok();
  }
  std::string def = getS(*res, "default");
  std::vector<Row> rows;
  // The star marks the name equal to the answer's "default"; if none matches, the column stays
  // blank.
  for (const auto& n : names) rows.push_back({n, n == def ? "*" : ""});
  renderTableIndent("", {"КЛАСТЕР", "DEFAULT"}, rows, {});
  return base::Ok();
}

base::Status clusterRequestsList(Cmd& cmd) {
  auto cl = cli::localFor(cmd);
  if (!cl) return base::Fail(cl.error());
  auto res = hubCall(cmd, **cl, "ClusterRequests", Json::object());
  if (!res) return base::Fail(res.error());
  if (jsonOut(cmd)) return printJSON(*res);
  const Json& reqs = listOf(*res, "requests");
  // Tested after the --json branch, so scripts get the hub's result even when there are no
  // requests, never this sentence.
  if (reqs.empty()) {
    out() << "(нет заявок)\n";
    return base::Ok();
  }
  std::vector<Row> rows;
  for (const Json& e : reqs) {
    const Json& r = asMap(e);
    rows.push_back({getS(r, "id"), getS(r, "role"), getS(r, "endpoint"), getS(r, "cluster")});
  }
  renderTableIndent("", {"ID", "ROLE", "ENDPOINT", "CLUSTER"}, rows, {});
  return base::Ok();
}

base::Status clusterConfigGet(Cmd& cmd) {
  auto cl = cli::localFor(cmd);
  if (!cl) return base::Fail(cl.error());
  std::string key = cmd.Arg("key");
  auto res = hubCall(cmd, **cl, "ClusterConfigGet", Json{{"key", key}});
  if (!res) return base::Fail(res.error());
  if (jsonOut(cmd)) return printJSON(*res);
  const Json& values = entry(*res, "values");
  const Json& next = entry(*res, "next");
  uint64_t version = getU(*res, "version");
  // The key argument is optional: without it the request carries an empty key and the answer is
  // shown as the whole table.
  if (key.empty()) printConfigTable(values, next, version);
  else printConfigKey(key, values, next, version);
  return base::Ok();
}

// A dynamic key is committed right after its prepare; a reconnect key (or
// one the client does not know) waits until every node has staged it, so
// the operator commits it later.
base::Status clusterConfigSet(Cmd& cmd) {
  std::string key = cmd.Arg("key");
  // Without a key this is a help command, answered before any connection is opened, so it works
  // with no agent running.
  if (key.empty()) {
    clusterConfigParamsHelp();
    return base::Ok();
  }
  auto cl = cli::localFor(cmd);
  if (!cl) return base::Fail(cl.error());
  // Second phase alone. The request names only the key, since the value was given at prepare; a
  // value typed beside --commit is not read.
  if (getBool(cmd, "commit")) {
    auto res = hubCall(cmd, **cl, "ClusterConfigSet", Json{{"key", key}, {"prepare", false}});
    if (!res) return base::Fail(res.error());
    return printMessage(cmd, *res);
  }
  std::string value = cmd.Arg("value");
  // An empty value counts as missing, so this command cannot set a key to empty text.
  if (value.empty()) {
    return base::Failf("cluster config set: нужен <value> (или --commit для коммита подготовленного)");
  }
  auto prepared = hubCall(cmd, **cl, "ClusterConfigSet", Json{{"key", key}, {"value", value}, {"prepare", true}});
  if (!prepared) return base::Fail(prepared.error());
  // --prepare stops after the first phase for dynamic keys too, leaving the commit to a later
  // --commit.
  if (getBool(cmd, "prepare")) return printMessage(cmd, *prepared);

  const config::ClusterKeyInfo* info = config::FindClusterKey(key);
  // info is null for a key this client does not know. Such a key takes the waiting path below,
  // because committing at once is right only for a key known to be dynamic.
  if (info && info->category == config::ClusterCategory::Dynamic) {
    auto committed = hubCall(cmd, **cl, "ClusterConfigSet", Json{{"key", key}, {"prepare", false}});
    // The prepare has already gone through at this point, so the error says so: the operator can
    // repeat the second phase with --commit, which sends this same request, instead of starting
    // over.
    if (!committed) return base::Failf("{} (prepare прошёл; commit не удался)", committed.error().Message());
    return printMessage(cmd, *committed);
  }
  // Under --json the hint about the later commit is dropped, which keeps the output a single JSON
  // value.
  if (jsonOut(cmd)) return printJSON(*prepared);
  out() << getS(*prepared, "message") << "\n"
        << fmt::format("после stage всех узлов: cluster config set {} --commit\n", key);
  return base::Ok();
}

void clusterConfigParamsHelp() {
  std::ostream& o = out();
  o << "Кластерные параметры (cluster-level, живут в raft; файл — только bootstrap/seed):\n"
       "  категории: dynamic — применяется к живым циклам без разрыва;\n"
       "             reconnect — пересборка туннелей (двухфазный commit).\n"
       "\n";
  std::vector<Row> rows;
  // Built from the same table that printConfigTable and clusterConfigSet's category lookup rely
  // on, so a key added there appears here with its default and needs no edit in this function.
  for (const auto& k : config::ClusterLevelKeys()) {
    rows.push_back({std::string(k.key), std::string(config::CategoryName(k.category)),
                    fmt::format("(default {})", defaultText(k.key)), std::string(k.desc)});
  }
  renderTableIndent("", {"KEY", "CATEGORY", "DEFAULT", "ОПИСАНИЕ"}, rows, {});
  o << "\n"
       "Документация: spec/cluster-config.md, spec/srs.md FR-CONF-04/05 (FR-CLUSTER-15).\n"
       "Интерфейс: cluster config set <KEY> <VALUE> [--prepare] — подготовить;\n"
       "           cluster config set <KEY> --commit — применить (reconnect — после stage всех узлов).\n";
}

}  // namespace drovantis::client::admin
