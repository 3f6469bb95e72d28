// The diag command: collection in a fixed order on one connection, then
// redaction, then exactly one of the JSON line, the bundle or the text.
#include <unistd.h>

#include <iostream>

#include "cmd/drovantis/cli/command_table.h"
#include "cmd/drovantis/diag/diag.h"
#include "cmd/drovantis/render/lookup.h"
#include "cmd/drovantis/render/out.h"

namespace drovantis::client::diagcmd {
namespace {

// Runs the diag command over a single local connection and fills one report. makeCall ties each
// agent call to that connection, and makeFwd wraps the same function for methods that go to the
// hub. In runDiag the logs are gathered last, after any trace window has run out, so that lines
// written during the window can appear in them. A started trace is restored on every way out, and
// redaction finishes before output picks a form.
std::ostream* gNotes = nullptr;

bool wanted(const std::optional<std::vector<std::string>>& want, std::string_view name) {
  return !want || std::find(want->begin(), want->end(), name) != want->end();
}

std::string hostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// noteState takes the role and the node name from the state section.
void noteState(diag::Report& r, const diag::Section& state) {
  if (!state.Data) return;
  if (const Json& st = render::entry(*state.Data, "status"); st.is_object()) r.Node.Role = daemonRole(st);
  if (const Json& cfg = render::entry(*state.Data, "config"); cfg.is_object()) {
    if (auto name = render::getS(cfg, "node"); !name.empty()) r.Node.Name = name;
  }
}

// Collection state that must be undone however the action ends.
struct TraceRun {
  std::optional<SignalContext> signals;
  std::shared_ptr<TraceMeta> meta;
  RestoreFunc restore;
  // The body runs before the members are destroyed, so the signal handlers are still in place
  // while the level is restored.
  ~TraceRun() { DeferRestore(restore); }
};

base::Status output(const cli::Cmd& cmd, diag::Report& r) {
  const std::string out = cli::getStr(cmd, "out");
  if (cli::getBool(cmd, "json")) {
    if (!out.empty()) notes() << fmt::format("diag: --out {} проигнорирован: --json приоритетен\n", out);
    auto text = diag::ReportJSON(r);
    if (!text) return base::Fail(text.error());
    render::out() << *text << "\n";
    return base::Ok();
  }
  if (!out.empty()) {
    const std::string path = diag::ResolveOutPath(out, r.Node.Name, r.TS);
    if (auto s = diag::WriteBundleFile(path, &r); !s) return s;
    notes() << fmt::format("diag: бандл записан: {}\n", path);
    return base::Ok();
  }
  return renderDiagReport(r);
}

}  // namespace

std::ostream& notes() { return gNotes ? *gNotes : std::cerr; }
void setNotes(std::ostream* w) { gNotes = w; }

CallFunc makeCall(api::Local& cl, std::string cluster) {
  return [&cl, cluster = std::move(cluster)](const base::ContextPtr& ctx, const std::string& method,
                                             Json params) -> base::Result<Json> {
    // An array, a scalar or null is replaced by an empty object, because the lines below set named
    // keys.
    if (!params.is_object()) params = Json::object();
    if (!cluster.empty()) params["__cluster"] = cluster;
    if (method == "forward_admin") {
      const char* home = std::getenv("HOME");
      params["home"] = home ? home : "";
    }
    return cl.Call(ctx, method, params);
  };
}

FwdFunc makeFwd(CallFunc call) {
  return [call = std::move(call)](const base::ContextPtr& ctx, const std::string& method, Json args) {
    return call(ctx, "forward_admin", Json{{"method", method}, {"args", std::move(args)}});
  };
}

std::optional<std::vector<std::string>> sectionFilter(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& part : base::Split(text, ",")) {
    auto name = base::TrimSpace(part);
    if (!name.empty()) names.emplace_back(name);
  }
  // A text such as " , " names nothing and so selects all sections, while "logs, ,state" gives
  // logs and state.
  if (names.empty()) return std::nullopt;
  return names;
}

std::string daemonRole(const Json& status) {
  const Json& clusters = render::listOf(status, "clusters");
  if (clusters.empty()) return "unknown";
  for (const Json& c : clusters) {
    // The key's presence decides, not its value: {"connected": false} still gives "spoke".
    if (c.is_object() && c.contains("connected")) return "spoke";
  }
  return "hub";
}

base::Status runDiag(cli::Cmd& cmd) {
  auto cl = cli::localFor(cmd);
  if (!cl) return base::Fail(cl.error());
  // Declared before the trace guard, hence destroyed after it: the restore call still finds the
  // connection open.
  struct Closer {
    api::Local& l;
    ~Closer() { (void)l.Close(); }
  } closer{**cl};

  diag::Report r = diag::NewReport(diag::NodeMeta{.Version = cli::kVersion, .OS = "linux"});
  const auto want = sectionFilter(cli::getStr(cmd, "section"));
  const bool trace = cli::getBool(cmd, "trace");
  Duration window = std::chrono::minutes(5);
  // --window is parsed only when something uses it, so a malformed value does not fail a run
  // limited to state without a trace.
  if (wanted(want, "logs") || trace) {
    auto w = base::ParseDuration(cli::getStr(cmd, "window"));
    if (!w) return base::Fail(base::Wrapf(w.error(), "--window: "));
    window = *w;
  }
  CallFunc call = makeCall(**cl, cli::getStr(cmd, "cluster"));

  base::ContextPtr ctx = cmd.Ctx();
  TraceRun tr;
  if (trace) {
    // From here the collectors take the signal-aware context, so SIGINT reaches them as a
    // cancellation and the guard still gets to restore the level.
    ctx = tr.signals.emplace(cmd.Ctx()).Ctx();
    std::tie(tr.meta, tr.restore) = StartTrace(ctx, call, TraceWindow(window));
    if (tr.meta->Skipped) notes() << fmt::format("diag: trace пропущен: {} — окно не выдержано\n", tr.meta->Reason);
  }

  if (wanted(want, "state")) {
    diag::Section s = CollectState(ctx, call);
    // Must come before s is moved into the report.
    noteState(r, s);
    r.SetSection("state", std::move(s));
  }
  if (wanted(want, "dumps")) r.SetSection("dumps", CollectDumps(ctx, call));
  if (wanted(want, "probes"))
    r.SetSection("probes", CollectProbes(ctx, call, {.NoProbe = cli::getBool(cmd, "no-probe")}));
  if (wanted(want, "cluster")) r.SetSection("cluster", CollectCluster(ctx, makeFwd(call)));
  if (wanted(want, "system")) r.SetSection("system", CollectSystem(ctx));
  // Waiting here rather than right after StartTrace lets the time spent collecting count towards
  // the deadline. A skipped trace has no window to sit out.
  if (tr.meta && !tr.meta->Skipped) {
    if (auto w = tr.meta->Wait(ctx); !w) {
      DeferRestore(tr.restore);
      return base::Fail(base::Wrapf(w.error(), "trace-окно прервано: "));
    }
  }
  if (wanted(want, "logs")) r.SetSection("logs", CollectLogs(ctx, window, LogOpts{}).first);
  if (r.Node.Name.empty()) r.Node.Name = hostName();

  if (tr.meta) {
    // The restore fills After and Error in the shared record, so it has to run before the record
    // is attached.
    DeferRestore(tr.restore);
    attachTraceMeta(r, *tr.meta, notes());
  }
  if (auto err = ctx->Err()) {
    DeferRestore(tr.restore);
    return base::Fail(base::Wrapf(*err, "сбор прерван: "));
  }
  // output hands this same report to all three forms, so masking must be complete before it is
  // called.
  diag::RedactReport(&r);
  return output(cmd, r);
}

}  // namespace drovantis::client::diagcmd
