/*
 * Answers questions about one parsed command line and opens the agent connection for it. Options
 * are searched level by level, and the typed getters give an empty value when a name is unknown or
 * of another kind. The connection and cluster helpers rest on these lookups.
 */
#include "cmd/drovantis/cli/cmd.h"

#include "cmd/drovantis/render/lookup.h"

namespace drovantis::client::cli {

// The levels come innermost first, and the first one declaring the name wins even if the option
// was not written there: a command with its own --cluster hides an outer one.
const OptValue* Cmd::Find(std::string_view name) const {
  for (const OptLevel* level : levels_) {
    if (auto it = level->find(name); it != level->end()) return &it->second;
  }
  return nullptr;
}

bool Cmd::Given(std::string_view name) const {
  const OptValue* v = Find(name);
  return v && v->given;
}

int64_t Cmd::Int(std::string_view name) const {
  const OptValue* v = Find(name);
  return v && v->kind == OptKind::Int ? v->integer : 0;
}

std::vector<std::string> Cmd::List(std::string_view name) const {
  const OptValue* v = Find(name);
  return v && v->kind == OptKind::TextList ? v->list : std::vector<std::string>{};
}

std::string Cmd::Arg(std::string_view name) const {
  auto it = args_.find(name);
  return it == args_.end() || it->second.empty() ? std::string() : it->second.front();
}

std::vector<std::string> Cmd::Args(std::string_view name) const {
  auto it = args_.find(name);
  return it == args_.end() ? std::vector<std::string>{} : it->second;
}

std::string getStr(const Cmd& cmd, std::string_view name) {
  const OptValue* v = cmd.Find(name);
  return v && v->kind == OptKind::Text ? v->text : std::string();
}

bool getBool(const Cmd& cmd, std::string_view name) {
  const OptValue* v = cmd.Find(name);
  return v && v->kind == OptKind::Switch && v->on;
}

base::Result<std::unique_ptr<api::Local>> localFor(const Cmd& cmd, api::LocalLimits limits) {
  auto cl = api::Local::LocalConnect(getStr(cmd, "socket"), limits);
  if (!cl) return base::Fail(base::Wrapf(cl.error(), "локальный демон недоступен: "));
  return std::move(*cl);
}

// Params that are not an object are replaced by {}, since the cluster is added by key. A non-empty
// --cluster overwrites any "__cluster" already there.
base::Result<base::Json> fwdAdmin(const Cmd& cmd, api::Local& cl, const std::string& method,
                                  base::Json args) {
  if (!args.is_object()) args = base::Json::object();
  if (auto c = getStr(cmd, "cluster"); !c.empty()) args["__cluster"] = c;
  return cl.ForwardAdmin(cmd.Ctx(), method, args);
}

// A given --cluster is taken as it stands, without asking the agent. Otherwise all listed clusters
// are targets, multi is set from two up, and none is an error.
base::Result<Targets> resolveClusters(const Cmd& cmd, api::Local& cl) {
  if (auto c = getStr(cmd, "cluster"); !c.empty()) return Targets{{c}, false};
  auto res = cl.Call(cmd.Ctx(), "list_clusters", base::Json::object());
  if (!res) return base::Fail(res.error());
  Targets t;
  t.clusters = render::getSlice(*res, "clusters");
  if (t.clusters.empty()) return base::Failf("нет подключённых кластеров");
  t.multi = t.clusters.size() > 1;
  return t;
}

base::Status notBuilt(Cmd& cmd) { return base::Failf("{}: команда ещё не реализована в этой сборке", cmd.Path()); }

}  // namespace drovantis::client::cli
