// How far the cluster's obfuscation rotation has got, and the export of a
// standalone client configuration from the hub.  (Starting a rotation and
// rotating this node's identity are one-shot commands, one_shot.cpp.)
#include <iostream>

#include <fmt/format.h>

#include "cmd/drovantis/admin/admin.h"
#include "cmd/drovantis/admin/export_hook.h"
#include "cmd/drovantis/render/lookup.h"
#include "cmd/drovantis/render/out.h"
#include "cmd/drovantis/render/table.h"
#include "cmd/drovantis/render/values.h"

namespace drovantis::client::admin {

using namespace render;
using cli::getBool;
using cli::getStr;

namespace {

// padRight pads s with blanks to n code points, as %-20s counts them.
std::string padRight(const std::string& s, size_t n) {
  size_t w = displayWidth(s);
  return w >= n ? s : s + std::string(n - w, ' ');
}

std::string pendingMark(const Json& node) {
  if (getB(node, "skipped")) return "skip";
  if (getB(node, "staged")) return "  ok";
  return "    ";
}

Json exportArgs(const Cmd& cmd) {
  Json args{{"name", cmd.Arg("name")}, {"mode", getStr(cmd, "mode")}, {"route", getStr(cmd, "route")}};
  if (auto v = getStr(cmd, "pubkey"); !v.empty()) args["pubkey"] = v;
  if (auto v = getStr(cmd, "exit"); !v.empty()) args["exit"] = v;
  if (auto ips = cmd.List("allowed-ips"); !ips.empty()) args["allowed_ips"] = ips;
  return args;
}

}  // namespace

void renderObfuscationStatus(const Json& r) {
  int64_t deadline = getI(r, "deadline_in");
  std::string suffix = deadline >= 0 ? fmt::format(" (откат через {}с)", deadline) : "";
  std::ostream& o = out();
  o << fmt::format("обфускация: {} | epoch={} → {} | stage {}/{}, пропущено {}{}\n", getS(r, "state"),
                   getU(r, "epoch"), getU(r, "epoch_pending"), getI(r, "staged"), getI(r, "required"),
                   getI(r, "skipped"), suffix);
  for (const Json& e : listOf(r, "pending_nodes")) {
    const Json& n = asMap(e);
    o << fmt::format("  [{}] {} {} (последний heartbeat: {})\n", pendingMark(n), padRight(getS(n, "name"), 20),
                     getS(n, "reason"), lastSeenStr(getI(n, "last_seen")));
  }
}

base::Status obfuscationStatus(Cmd& cmd) {
  auto cl = cli::localFor(cmd);
  if (!cl) return base::Fail(cl.error());
  auto res = hubCall(cmd, **cl, "ObfuscationStatus", Json::object());
  if (!res) return base::Fail(res.error());
  if (jsonOut(cmd)) return printJSON(*res);
  renderObfuscationStatus(*res);
  return base::Ok();
}

// The hub builds the configurations: --mode, --route and --exit reach it
// unchecked, and its result goes to the writer.  The warnings come first,
// under --json too.
base::Status configExport(Cmd& cmd) {
  auto cl = cli::localFor(cmd);
  if (!cl) return base::Fail(cl.error());
  auto res = hubCall(cmd, **cl, "ConfigExport", exportArgs(cmd));
  if (!res) return base::Fail(res.error());
  for (const auto& w : exportWarningLines(*res)) std::cerr << w << "\n";
  if (jsonOut(cmd)) return printJSON(*res);
  return writeExport(out(), *res, exportTarget{getStr(cmd, "out"), getBool(cmd, "zip"), getBool(cmd, "qr")});
}

}  // namespace drovantis::client::admin
