// The diag command: it gathers the report of internal/diag from the local
// agent (through one call function), the hub (through forward_admin) and
// the machine itself, optionally inside a trace window, then prints it or
// writes it as a bundle.  Collectors never fail the command: a failure is
// a section with OK false or an entry of the section data's "errors".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/drovantis/cli/cmd.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/gofmt.h"
#include "internal/base/json.h"
#include "internal/diag/diag.h"

namespace drovantis::client::diagcmd {

using base::Json;
using Duration = base::Duration;

// CallFunc makes one local call; FwdFunc one hub admin method through
// forward_admin.  Both answer the result map of the agent.
using CallFunc = std::function<base::Result<Json>(const base::ContextPtr&, const std::string& method, Json params)>;
using FwdFunc = std::function<base::Result<Json>(const base::ContextPtr&, const std::string& method, Json args)>;

// runDiag is the diag command's action.
base::Status runDiag(cli::Cmd& cmd);

// notes is where diag and logs write their comment and warning lines:
// standard error unless setNotes replaced it (tests; w must outlive use).
std::ostream& notes();
void setNotes(std::ostream* w);

// makeCall: params get "__cluster" = cluster when it is set and "home" =
// $HOME for forward_admin; then one Call on cl.  makeFwd wraps it as
// forward_admin {"method", "args"}.  cl must outlive both.
CallFunc makeCall(api::Local& cl, std::string cluster);
FwdFunc makeFwd(CallFunc call);

// sectionFilter: the names of a comma list, blanks trimmed, empties
// dropped; nullopt (all sections) for an empty text or an empty set.
std::optional<std::vector<std::string>> sectionFilter(std::string_view text);
// daemonRole of a status answer: "unknown" without clusters, "spoke" when
// a cluster map has the key "connected", else "hub".
std::string daemonRole(const Json& status);
// renderDiagReport prints the text form of the report to render::out().
base::Status renderDiagReport(const diag::Report& r);
// FormatSeconds is RFC 3339 to the second with the local offset ("Z" at 0).
std::string FormatSeconds(diag::Time t);

// ---------------------------------------------------------------------------
// Daemon and cluster collectors
// ---------------------------------------------------------------------------

inline const std::vector<std::string> StateKinds = {"config", "hubs", "counters", "supervision", "exit", "diag"};

struct ProbeOpts {
  bool NoProbe = false;
};

diag::Section CollectState(const base::ContextPtr& ctx, const CallFunc& call);
diag::Section CollectDumps(const base::ContextPtr& ctx, const CallFunc& call);
diag::Section CollectProbes(const base::ContextPtr& ctx, const CallFunc& call, ProbeOpts opts);
diag::Section CollectCluster(const base::ContextPtr& ctx, const FwdFunc& fwd);

// callStep makes one call under limit (a child of ctx).
base::Result<Json> callStep(const base::ContextPtr& ctx, base::Clock::duration limit, const CallFunc& call,
                            const std::string& method, Json params);
// tcpProbe connects to "host:port" within 5 seconds and closes at once:
// {"target", "ok", "latency_ms", "error"}.
Json tcpProbe(const base::ContextPtr& ctx, const std::string& target);
// clusterNodes: names of the hub's ListNodes entries that are not local
// and have both a name and a tunnel address, in answer order.
base::Result<std::vector<std::string>> clusterNodes(const base::ContextPtr& ctx, const CallFunc& call);

// ---------------------------------------------------------------------------
// System and log collectors
// ---------------------------------------------------------------------------

inline constexpr auto kToolLimit = std::chrono::seconds(5);
inline constexpr auto kLogsLimit = std::chrono::seconds(30);
inline constexpr size_t kConfigLimit = 65536;
inline constexpr size_t kExtractLimit = 10485760;
inline const std::vector<std::string> journalUnits = {"drovantis", "drovantis-agent", "drovantisd"};

struct cmdResult {
  std::string cmd;  // the words joined by blanks
  std::string out;  // standard output, then standard error
  std::string err;  // empty on success
  bool timedOut = false;
};

// CollectSystem: tools, environment, data directory and configuration
// files; tool output goes through RedactLogText, files through
// RedactConfigText.  A tool that hit its limit is also listed under
// "timed_out" by its command line.
diag::Section CollectSystem(const base::ContextPtr& ctx);
// runCmd runs the words through base::DefaultRunner() under limit (and
// ctx's deadline, when sooner).
cmdResult runCmd(const base::ContextPtr& ctx, const std::vector<std::string>& args,
                 base::Clock::duration limit = kToolLimit);
Json drovantisEnv();
void appendConfigRaw(std::string& raw, const std::string& path);
std::string dataDir();

struct LogOpts {
  std::string DataDir{};
  std::string LogFile{};
  bool NoJournal = false;
};
struct Tail {
  std::string text;
  bool truncated = false;
};

// CollectLogs gives the "logs" section and the masked extract.
std::pair<diag::Section, std::string> CollectLogs(const base::ContextPtr& ctx, Duration window, const LogOpts& opts);
base::Result<Tail> journalTail(const base::ContextPtr& ctx, Duration window);
std::string sinceLabel(Duration window);
// keepTail reads r to its end, holding at most limit + 64 KiB at a time.
base::Result<Tail> keepTail(std::istream& r, size_t limit);
base::Result<Tail> tailFile(const std::string& path, size_t limit);
std::string cutPartialHead(std::string b);
std::string logFilePath(const LogOpts& opts);

// ---------------------------------------------------------------------------
// Running a tool with its output streamed (journalctl)
// ---------------------------------------------------------------------------

// onChunk gets standard output as it arrives; false stops the reading and
// kills the tool.  Standard error is collected into errText, or passed to
// errPass when that is set.  The tool is killed when ctx ends.  The result
// is the tool's failure in Go's words: "exit status N", "signal: killed".
struct StreamRun {
  bool stopped = false;          // onChunk asked to stop
  std::optional<base::Error> failed;  // the tool's failure, if any
  std::string errText;
};
base::Result<StreamRun> streamTool(const base::ContextPtr& ctx, const std::string& program,
                                   const std::vector<std::string>& args,
                                   const std::function<bool(std::string_view)>& onChunk,
                                   std::ostream* errPass = nullptr);

// ---------------------------------------------------------------------------
// Trace window
// ---------------------------------------------------------------------------

// TraceWindow clamps the window to 30..600 seconds.
Duration TraceWindow(Duration window);

struct TraceMeta {
  bool Requested = false;
  bool Skipped = false;
  std::string Reason{};
  std::string Orig{};
  std::string After{};
  int64_t WindowS = 0;
  std::string Error{};
  std::optional<base::Clock::time_point> deadline{};

  // Wait returns at the deadline, or with ctx's error when it ends first.
  base::Status Wait(const base::ContextPtr& ctx) const;
  Json Map() const;
};
using RestoreFunc = std::function<void()>;

// StartTrace raises the agent's level to trace.  The record is shared with
// the restore function, which writes After and Error when it runs; the
// restore runs its call once, under a fresh 10-second limit.
std::pair<std::shared_ptr<TraceMeta>, RestoreFunc> StartTrace(const base::ContextPtr& ctx, const CallFunc& call,
                                                              Duration window);
// DeferRestore runs restore when set; an exception from it is swallowed.
void DeferRestore(const RestoreFunc& restore) noexcept;
// attachTraceMeta puts the record under the logs data's "trace", or says
// on errOut what the window did when there is no logs section.
void attachTraceMeta(diag::Report& r, const TraceMeta& tm, std::ostream& errOut);

// SignalContext is a child of parent cancelled by SIGINT or SIGTERM while
// it lives; the previous handlers are back once it is destroyed.
class SignalContext {
 public:
  explicit SignalContext(const base::ContextPtr& parent);
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;
  const base::ContextPtr& Ctx() const { return ctx_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  base::ContextPtr ctx_;
};

}  // namespace drovantis::client::diagcmd
