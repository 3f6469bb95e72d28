/*
 * Dispatches the first argument to help, version, the service subcommands or the daemon, and runs
 * the daemon. CmdAgent merges config and flags, checks the socket, builds the local server, then
 * starts a serving task and a scan loop that share one cancellable context. A signal is turned
 * into a readable eventfd, g_signal_fd, on which the main thread blocks. Nothing reads that
 * counter back, so one signal stays visible to later polls: a start retry gives up and the final
 * wait returns at once. Shut-down cancels the context before it waits for the loops and takes the
 * network down.
 */
#include "cmd/drovantis-agent/agent.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "cmd/drovantis-agent/flagset.h"
#include "cmd/drovantis-agent/service.h"
#include "internal/agent/agent.h"
#include "internal/agent/profile/identity_files.h"
#include "internal/api/hub/tls.h"
#include "internal/api/local/local_server.h"
#include "internal/base/files.h"
#include "internal/base/gofmt.h"
#include "internal/config/config.h"
#include "internal/dataplane/kernel/modsel/modsel.h"
#include "internal/logx/logx.h"
#include "internal/metricsx/listener.h"

namespace drovantis::agentcmd {

namespace {

// Together with kNetTeardownWait this makes 25 s, under the 30 s TimeoutStopSec that
// ServiceUnitText gives systemd. Raising either means raising that too. The warning in CmdAgent
// spells out the 20 s as plain text.
constexpr auto kShutdownWait = std::chrono::seconds(20);
// How long the shut-down waits for a loop still busy to take its network
// down between passes.
constexpr auto kNetTeardownWait = std::chrono::seconds(5);
constexpr auto kDefaultPoll = std::chrono::seconds(10);

// The signal handler only writes to an eventfd, which is safe in a
// handler and wakes the main thread wherever the signal lands.
int g_signal_fd = -1;

void OnSignal(int) {
  uint64_t one = 1;
  ssize_t n = write(g_signal_fd, &one, sizeof one);
  (void)n;
}

void InstallSignals() {
  // The descriptor must exist before the handlers are installed, or an early signal would write to
  // -1. EFD_NONBLOCK keeps the write in the handler from blocking.
  g_signal_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART spares other system calls an EINTR, but poll is not restarted by it, hence the
  // EINTR loop in WaitSignal.
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void WaitSignal() {
  pollfd p{g_signal_fd, POLLIN, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {}
}

// StartOrWait starts a task the agent cannot do without, trying again
// each second while the system has no thread to give; false when a
// signal came first (shut-down then follows at once).
bool StartOrWait(const char* name, const std::function<void()>& fn) {
  while (!base::GoDetached(name, fn)) {
    pollfd p{g_signal_fd, POLLIN, 0};
    // The one-second timeout is also the retry pause. An interrupted poll gives -1 and simply
    // leads to another try; if the signal was ours, the next poll sees the eventfd readable.
    if (poll(&p, 1, 1000) > 0) return false;
  }
  return true;
}

// Until this runs, a repeated SIGTERM only adds to the eventfd and does not cut the shut-down
// short. Afterwards the default action applies and a signal ends the process.
void ReleaseSignals() {
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
}

// LeadingInt reads the leading decimal integer; one past the range of a
// 64-bit number saturates instead of wrapping.
int64_t LeadingInt(const std::string& s) {
  size_t i = 0;
  bool neg = false;
  // A sign is consumed once, and text without digits after it gives 0.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    int d = s[i] - '0';
    // The test comes before the multiplication, so nothing overflows. With v = 922337203685477580,
    // a next digit 7 still fits and gives exactly INT64_MAX, while 8 saturates. Once saturated, v
    // stays there for further digits, and its negation still fits.
    v = v > (INT64_MAX - d) / 10 ? INT64_MAX : v * 10 + d;
  }
  return neg ? -v : v;
}

// Scaled turns n units into a duration, saturating where the product would
// overflow (which would otherwise be undefined).
base::Duration Scaled(int64_t n, base::Duration unit) {
  const int64_t per = unit.count();
  // Division truncates, so limit * per fits in both directions and the comparisons below are
  // enough.
  const int64_t limit = base::Duration::max().count() / per;
  if (n > limit) return base::Duration::max();
  if (n < -limit) return base::Duration::min();
  return base::Duration(n * per);
}

// Called after flag parsing, so help and flag errors work without root.
void requireRoot() {
  if (config::IsDarwin() && geteuid() != 0) {
    logx::Fatalf(
        "drovantis-agent: на macOS демон требует root (TUN, маршруты, pf) — запустите через sudo или service install");
  }
}

}  // namespace

uint64_t raiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    // rl changes only when the kernel accepts the new limit, so a refused raise still reports the
    // old soft limit. A limit that cannot be read gives 0.
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  return rl.rlim_cur;
}

namespace {

// waitDone: the waiter stays behind when the limit wins.
bool waitDone(base::WaitGroup& wg, base::Clock::duration limit) { return wg.WaitFor(limit); }

bool KnownDataplane(const std::string& kind) {
  for (const char* k : {"auto", "amneziadv", "amneziawg", "userspace", "kernel"}) {
    if (kind == k) return true;
  }
  return false;
}

struct AgentFlags {
  std::string dataDir, socket, dataplane, pprof;
  base::Duration poll{};
};

// A value comes from the command line, else from the config, else from the built-in default,
// because the config value is passed as the flag's default. The checks after parsing therefore
// cover configured values as well.
AgentFlags ParseAgentFlags(const std::vector<std::string>& args, const config::Map& cfg) {
  FlagSet fs("drovantis-agent");
  fs.String("data-dir", config::Get(cfg, "DROVANTIS_DATA_DIR", config::DefaultDataDir()), "каталог данных");
  fs.String("socket", config::Get(cfg, "DROVANTIS_SOCKET", kDefaultSocket), "unix-socket LocalControl");
  fs.String("dataplane", config::Get(cfg, "DROVANTIS_DATAPLANE", "auto"),
            "auto|amneziadv|amneziawg|userspace (kernel=алиас amneziawg)");
  fs.Duration("poll", parseDuration(config::Get(cfg, "DROVANTIS_POLL", "10s")), "интервал sync");
  fs.String("pprof", config::Get(cfg, "DROVANTIS_PPROF", ""), "порт pprof и /metrics на 127.0.0.1 (пусто — выключено)");
  // Defined here so that the parser accepts the flag. Main has already handed the same argument to
  // InitLogging, so the parsed value is not copied into AgentFlags.
  fs.String("log-file", logx::LogFileArg(args),
            "путь лог-файла с ротацией (форсит файловый вывод, даже в терминале; диагностика)");
  auto out = fs.Parse(args);
  if (!out.ok) {
    std::fputs(out.output.c_str(), stderr);
    std::fflush(stderr);
    // _exit does not flush stdio buffers, hence the explicit fflush before it. Asking for help
    // leaves this way too, with status 0.
    _exit(out.exit_status);
  }
  AgentFlags f{fs.GetString("data-dir"), fs.GetString("socket"), fs.GetString("dataplane"), fs.GetString("pprof"),
               fs.GetDuration("poll")};
  if (!KnownDataplane(f.dataplane)) {
    std::string msg =
        fmt::format("invalid value {} for flag -dataplane: ожидалось auto|amneziadv|amneziawg|userspace|kernel\n",
                    base::Quote(f.dataplane));
    std::fputs((msg + fs.Usage()).c_str(), stderr);
    std::fflush(stderr);
    _exit(2);
  }
  if (f.poll <= base::Duration::zero()) {
    // A zero interval would make every spoke loop spin.
    logx::Warnf("agent: интервал sync {} не положителен — использую {}", base::FormatDuration(f.poll),
                base::FormatDuration(kDefaultPoll));
    f.poll = kDefaultPoll;
  }
  return f;
}

}  // namespace

base::Duration parseDuration(const std::string& s) {
  using namespace std::chrono;
  if (s.empty()) return kDefaultPoll;
  // "ms" must be tested before "m" and "s", since "500ms" also ends in "s" and would become 500
  // seconds. Text without a leading number gives zero, which ParseAgentFlags replaces with
  // kDefaultPoll.
  if (s.ends_with("ms")) return Scaled(LeadingInt(s.substr(0, s.size() - 2)), milliseconds(1));
  if (s.ends_with("h")) return Scaled(LeadingInt(s.substr(0, s.size() - 1)), hours(1));
  if (s.ends_with("m")) return Scaled(LeadingInt(s.substr(0, s.size() - 1)), minutes(1));
  if (s.ends_with("s")) return Scaled(LeadingInt(s.substr(0, s.size() - 1)), seconds(1));
  return Scaled(LeadingInt(s), seconds(1));
}

std::string UsageText() {
  std::string t;
  t += "использование: drovantis-agent [флаги]\n";
  t += "\n";
  t += "userspace-спок-демон drovantis (см. srs.md/arch.md/plan.md в корне репо, фаза A').\n";
  t += "Те же профили clusters/<name>/ и unix-socket LocalControl, что у drovantisd serve.\n";
  t += "\n";
  t += "флаги:\n";
  t += fmt::format("  --data-dir <dir>   каталог данных (default {})\n", config::DefaultDataDir());
  t += fmt::format("  --socket <path>    unix-socket LocalControl (default {})\n", kDefaultSocket);
  t += "  --poll <dur>       интервал sync (default 10s)\n";
  t += "  --pprof <port>     порт pprof и /metrics на 127.0.0.1 (пусто — выключено)\n";
  t += "  --log-file <path>  лог-файл с ротацией (форсит файл, даже в терминале)\n";
  t += "  -h, --help         эта справка\n";
  t += "  version            версия\n";
  t += "\n";
  t += "подкоманды:\n";
  t += "  service install|enable|disable|remove   установка/управление системным сервисом\n";
  return t;
}

int CmdAgent(const std::vector<std::string>& args) {
  // TLS 1.3 as the floor is a process-wide OpenSSL setting that must be in
  // place before the first hub channel exists.
  if (auto st = api::EnsureTLS13(); !st) logx::Fatalf("{}", st.error());
  config::Map cfg = config::ClientLoad();
  agent::ExitParams exitParams = agent::LoadExitParams(cfg);
  AgentFlags flags = ParseAgentFlags(args, cfg);
  requireRoot();
  // A second agent on a busy socket leaves before it writes anything.
  if (auto st = api::CheckNotServed(flags.socket); !st) logx::Fatalf("{}", st.error());
  std::string kind = modsel::Resolve(flags.dataplane);
  raiseFileLimit();
  if (!flags.pprof.empty()) metricsx::StartPprof(flags.pprof);
  if (auto st = base::MkdirAll(flags.dataDir, 0750); !st) logx::Fatalf("{}", st.error());
  pki::Identity id = agent::LoadOrGenIdentity(flags.dataDir);
  auto handler = agent::NewAgentHandler(flags.dataDir, flags.socket, flags.poll, kind, id, exitParams);

  // Shared ownership lets the detached serving task and the publish callbacks keep the server
  // alive on their own.
  auto server = std::make_shared<api::LocalServer>();
  server->path = flags.socket;
  server->handler = handler;
  server->broker = std::make_shared<api::broker>();
  auto publish = [server](const std::string& event, const base::Json& data) { server->PublishEvent(event, data); };
  agent::SetPublisher(publish);
  // Both publish hooks are set before the serving task and the scan loop start, so neither can run
  // without them.
  handler->Publish = publish;
  agent::SetReportedStrings(kVersion, kServiceCode, config::Platform());
  if (!config::IsDarwin()) agent::InitFirewall(cfg);

  // Up to here SIGINT and SIGTERM still end the process at once; from here on they lead to the
  // orderly shut-down.
  InstallSignals();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  (void)StartOrWait("local-serve", [server, ctx = ctx] {
    if (auto st = server->Serve(ctx); !st) logx::Fatalf("{}", st.error());
  });
  auto wg = std::make_shared<base::WaitGroup>();
  wg->Add(1);
  agent::warnIfResolvectlMissing(flags.dataDir);
  agent::StartDefault(ctx);
  if (!StartOrWait("scan-loop", [=, ctx = ctx] {
        agent::SpokeScanLoop(ctx, *wg, flags.dataDir, kind, flags.poll, handler, exitParams);
      })) {
    // The loop never started, so its Add is taken back here; otherwise waitDone would sit out the
    // full 20 s.
    wg->Done();
  }

  WaitSignal();
  cancel();
  if (!waitDone(*wg, kShutdownWait)) {
    logx::Warnf("agent: циклы профилей не завершились за 20 с — снимаю сеть, зависшие задачи остаются");
  }
  // Runs even when the wait timed out, with a deadline counted from now rather than from the
  // signal.
  agent::ShutdownSpokeNet(base::Clock::now() + kNetTeardownWait);
  logx::Infof("drovantis-agent: остановлен");
  ReleaseSignals();
  return 0;
}

int Main(const std::vector<std::string>& args) {
  // Logging comes before the dispatch so that the service subcommands can log as well.
  logx::InitLogging(config::ClientLoad(), logx::LogFileArg(args));
  base::SetStartFailureLog([](const base::Error& e) { logx::Warnf("agent: задача не запущена: {}", e); });
  const std::string first = args.empty() ? "" : args[0];
  if (first == "-h" || first == "help" || first == "--help") {
    std::fputs(UsageText().c_str(), stdout);
    return 0;
  }
  if (first == "-v" || first == "version" || first == "--version") {
    std::printf("%s\n", kVersion);
    return 0;
  }
  if (first == "service") {
    return CmdService(std::vector<std::string>(args.begin() + 1, args.end()), DefaultServiceEnv());
  }
  return CmdAgent(args);
}

}  // namespace drovantis::agentcmd
