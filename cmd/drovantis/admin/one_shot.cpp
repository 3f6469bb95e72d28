// The administration commands that are one request and a fixed outcome:
// a local method or a forwarded hub method, its params from the command
// line, and one text (or the answer under --json).
#include <cstdlib>

#include <fmt/format.h>

#include "cmd/drovantis/admin/admin.h"
#include "cmd/drovantis/render/lookup.h"
#include "cmd/drovantis/render/out.h"
#include "cmd/drovantis/render/values.h"

namespace drovantis::client::admin {

using namespace render;
using cli::getStr;

namespace {

// What --json prints: the answer (a local method's answer, a hub method's
// result), the text as without --json, or nothing at all.
enum class JsonForm { Answer, Text, Nothing };

// One row of the table below: the command path that selects it, the request it sends and the way
// its outcome is shown. The rows are filled by position, so a field added or moved here has to be
// added or moved in each row too.
struct OneShotSpec {
  std::string_view path;
  std::string_view method;
  bool forward;  // a hub method through forward_admin, else a local method
  // A plain function pointer, as text is, so the lambdas in the table can capture nothing: what a
  // row needs has to come from the command or from the answer.
  Json (*params)(const Cmd& c);
  // text gives the lines to print, each ending in a newline; r is the
  // answer or the hub's result.
  std::string (*text)(const Cmd& c, const Json& r);
  // Looked at only under --json and only once the request has succeeded; a failure is returned as
  // an error whatever the form.
  JsonForm json;
};

// getenv gives null for an unset variable, and a std::string must not be built from null, so an
// unset HOME becomes an empty string.
std::string envHome() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

// Params with a single entry, the argument arg sent under key: withArg(c, "id", "id") with 7 on
// the command line gives {"id": "7"}. The value stays a string, and a missing argument travels as
// "".
Json withArg(const Cmd& c, const char* key, const char* arg) { return Json{{key, c.Arg(arg)}}; }

// Built on the first call and kept until the program ends, so the pointers find returns into it
// stay valid as long as nobody changes the vector afterwards.
const std::vector<OneShotSpec>& table() {
  static const std::vector<OneShotSpec> t = {
      {"cluster init", "cluster_init", false,
       [](const Cmd& c) {
         Json p = withArg(c, "name", "name");
         // The two options are added only when they have text, so leaving one out and giving it as
         // "" look the same to the agent: the key is absent.
         if (auto v = getStr(c, "cluster-config"); !v.empty()) p["cluster_config"] = v;
         if (auto v = getStr(c, "node-id"); !v.empty()) p["node_id"] = v;
         return p;
       },
       [](const Cmd&, const Json& r) { return fmt::format("кластер инициализирован: {}\n", getS(r, "cluster")); },
       JsonForm::Answer},
      {"cluster add", "ClusterInvite", true,
       [](const Cmd& c) { return Json{{"name", c.Arg("name")}, {"role", getStr(c, "role")}}; },
       [](const Cmd& c, const Json& r) {
         return fmt::format("cluster-инвайт для {}:\n  drovantis cluster join {}\n", c.Arg("name"), getS(r, "token"));
       },
       JsonForm::Answer},
      // The joining server's role is settled by the hub's server program;
      // the request carries the token alone.
      {"cluster join", "cluster_join", false, [](const Cmd& c) { return withArg(c, "token", "token"); },
       [](const Cmd&, const Json& r) {
         return fmt::format("заявка кластера: {} (ждёт accept на лидере)\n", getS(r, "member_id"));
       },
       JsonForm::Answer},
      {"cluster remove", "ClusterRemove", true, [](const Cmd& c) { return withArg(c, "name", "name"); },
       [](const Cmd& c, const Json&) { return fmt::format("серверный узел удалён: {}\n", c.Arg("name")); },
       JsonForm::Text},
      {"cluster leave", "cluster_leave", false, [](const Cmd& c) { return withArg(c, "name", "name"); },
       [](const Cmd&, const Json& r) { return fmt::format("узел выведен из кластера: {}\n", getS(r, "cluster")); },
       JsonForm::Answer},
      {"cluster leader", "ClusterTransferLeader", true, [](const Cmd& c) { return withArg(c, "name", "name"); },
       [](const Cmd& c, const Json&) { return fmt::format("лидерство передано: {}\n", c.Arg("name")); },
       JsonForm::Text},
      {"cluster default", "set_default_cluster", false, [](const Cmd& c) { return withArg(c, "name", "name"); },
       [](const Cmd& c, const Json&) { return fmt::format("default кластер: {}\n", c.Arg("name")); },
       JsonForm::Text},
      {"cluster requests accept", "ClusterAccept", true, [](const Cmd& c) { return withArg(c, "id", "id"); },
       [](const Cmd& c, const Json&) { return fmt::format("заявка {}: принята\n", c.Arg("id")); },
       JsonForm::Nothing},
      {"cluster requests deny", "ClusterDeny", true, [](const Cmd& c) { return withArg(c, "id", "id"); },
       [](const Cmd& c, const Json&) { return fmt::format("заявка {}: отклонена\n", c.Arg("id")); },
       JsonForm::Nothing},

      {"peers add", "PeerInvite", true,
       [](const Cmd& c) { return Json{{"name", c.Arg("name")}, {"role", "spoke"}, {"mode", getStr(c, "mode")}}; },
       [](const Cmd& c, const Json& r) {
         return fmt::format("инвайт для {}:\n  drovantis peers join {}\n", c.Arg("name"), getS(r, "token"));
       },
       JsonForm::Answer},
      {"peers join", "peer_join", false, [](const Cmd& c) { return withArg(c, "token", "token"); },
       [](const Cmd&, const Json& r) { return fmt::format("присоединён: {}\n", getS(r, "node_id")); },
       JsonForm::Answer},
      {"peers remove", "RemoveNode", true, [](const Cmd& c) { return withArg(c, "name", "name"); },
       [](const Cmd& c, const Json&) { return fmt::format("удалён: {}\n", c.Arg("name")); }, JsonForm::Text},
      {"peers rename", "RenameNode", true,
       [](const Cmd& c) { return Json{{"name", c.Arg("old")}, {"new_name", c.Arg("new")}}; },
       [](const Cmd& c, const Json&) { return fmt::format("переименован: {} → {}\n", c.Arg("old"), c.Arg("new")); },
       JsonForm::Text},
      {"peers block", "PeerBlock", true, [](const Cmd& c) { return withArg(c, "name", "name"); },
       [](const Cmd& c, const Json&) { return fmt::format("заблокирован: {}\n", c.Arg("name")); }, JsonForm::Text},
      {"peers unblock", "PeerUnblock", true, [](const Cmd& c) { return withArg(c, "name", "name"); },
       [](const Cmd& c, const Json&) { return fmt::format("разблокирован: {}\n", c.Arg("name")); }, JsonForm::Text},

      // auth set has a --cluster of its own, sent even when empty: the agent
      // then stores the token as the default one.
      {"auth set", "auth_set", false,
       [](const Cmd& c) {
         // HOME is read here, in the client's own process, and sent as a value; when it is unset
         // the key is still there with "".
         return Json{{"pat", c.Arg("pat")}, {"__cluster", getStr(c, "cluster")}, {"home", envHome()}};
       },
       [](const Cmd&, const Json&) { return std::string("PAT сохранён\n"); }, JsonForm::Text},
      {"auth revoke", "AuthRevoke", true, [](const Cmd& c) { return withArg(c, "name", "name"); },
       [](const Cmd& c, const Json&) { return fmt::format("PAT отозван: {}\n", c.Arg("name")); }, JsonForm::Text},

      {"identity rotate", "identity_rotate", false, [](const Cmd&) { return Json::object(); },
       [](const Cmd&, const Json& r) { return fmt::format("identity: {}\n", getS(r, "msg")); }, JsonForm::Answer},
      {"obfuscation rotate", "ObfuscationRotate", true,
       [](const Cmd& c) {
         Json p = Json::object();
         // Without the argument the request is a bare {}. withArg would not do here, as it would
         // send "iface" with an empty string.
         if (auto v = c.Arg("iface"); !v.empty()) p["iface"] = v;
         return p;
       },
       [](const Cmd&, const Json& r) {
         return fmt::format("ротация обфускации: prepare отправлен (epoch={}, required={})\n"
                            "состояние — drovantis obfuscation status\n",
                            getU(r, "epoch"), getI(r, "required"));
       },
       JsonForm::Answer},
  };
  return t;
}

// Compares the whole path, so "cluster requests" does not find "cluster requests accept". The
// first match wins, which means a second row with the same path would never be reached; null means
// no row.
const OneShotSpec* find(std::string_view path) {
  for (const auto& s : table()) {
    if (s.path == path) return &s;
  }
  return nullptr;
}

}  // namespace

// Lists the paths in table order. The views point at string literals, so the caller may keep them,
// and since oneShot searches the same table, each path given here is one it can find.
std::vector<std::string_view> oneShotPaths() {
  std::vector<std::string_view> paths;
  for (const auto& s : table()) paths.push_back(s.path);
  return paths;
}

// Runs the command named by its full path: find the row, connect, send the request, print. Every
// failure before the printing returns at once, so a failed command leaves nothing on the output
// from here.
base::Status oneShot(Cmd& cmd) {
  const OneShotSpec* s = find(cmd.Path());
  // Checked before connecting, so a path without a row gives this error even when no agent is
  // running.
  if (!s) return base::Failf("{}: команда не описана в таблице администрирования", cmd.Path());
  auto cl = cli::localFor(cmd);
  if (!cl) return base::Fail(cl.error());
  std::string method(s->method);
  // Both ways use the connection just opened, and params runs once, in the branch taken. "peers
  // block" goes through hubCall as PeerBlock, while "peers join" calls peer_join on the agent
  // directly.
  auto res = s->forward ? hubCall(cmd, **cl, method, s->params(cmd)) : (*cl)->Call(cmd.Ctx(), method, s->params(cmd));
  if (!res) return base::Fail(res.error());
  if (jsonOut(cmd)) {
    // Only Text falls through to the line below. Under --json "peers join" prints the answer
    // itself, "peers remove" prints its usual sentence, and "cluster requests deny" succeeds with
    // no output.
    if (s->json == JsonForm::Answer) return printJSON(*res);
    if (s->json == JsonForm::Nothing) return base::Ok();
  }
  // text gets the command as well as the answer because many rows name the argument the user typed
  // and ignore the answer.
  out() << s->text(cmd, *res);
  return base::Ok();
}

}  // namespace drovantis::client::admin
