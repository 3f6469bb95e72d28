/*
 * Picks where the agent's log lines go and records the chosen file. InitLogging reads the level
 * and rotation settings, then goes through the destinations in order and installs the first that
 * works through Init. Files and terminals get console lines, other streams JSON. The chosen path
 * has its own mutex, so ChosenLogFile may be called while InitLogging runs.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <mutex>

#include "internal/base/files.h"
#include "internal/base/gofmt.h"
#include "internal/logx/logx.h"

namespace drovantis::logx {
namespace {

// Saturates, since a plain cast of a huge setting could turn it into a negative or small count.
int ClampKeep(int64_t v) {
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < 0) return 0;
  return static_cast<int>(v);
}

void UseConsole(const std::string& level, std::shared_ptr<Writer> out) {
  Init(Options{level, false, std::move(out)});
}

void UseJSON(const std::string& level, std::shared_ptr<Writer> out) {
  Init(Options{level, true, std::move(out)});
}

// The file InitLogging chose: written by InitLogging, read by log_info,
// guarded by its mutex.  Made on first use, since InitLogging may run
// before this file's statics are (from another file's static start-up).
struct Chosen {
  std::mutex mu;
  std::string file;
};
Chosen& chosen() {
  static Chosen* c = new Chosen();  // never destroyed: logging may outlive exit handlers
  return *c;
}

void SetChosen(const std::string& path) {
  std::lock_guard lk(chosen().mu);
  chosen().file = path;
}

}  // namespace

std::string LogFileArg(const std::vector<std::string>& args) {
  constexpr std::string_view kFlag = "--log-file";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A final "--log-file" with no value after it is ignored.
    if (a == kFlag && i + 1 < args.size()) return args[i + 1];
    // The '=' test keeps a longer option such as "--log-files" from matching; "--log-file=" yields
    // an empty path, which means no override.
    if (a.size() > kFlag.size() && a.compare(0, kFlag.size(), kFlag) == 0 && a[kFlag.size()] == '=') {
      return a.substr(kFlag.size() + 1);
    }
  }
  return "";
}

bool IsTerminal(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

void InitLogging(const config::Map& cfg, const std::string& logFile) {
  std::string level = config::Get(cfg, "DROVANTIS_LOG_LEVEL", "info");
  // Text without a leading number becomes 0, and NewRotatingWriter replaces 0 with its defaults of
  // 5 MiB and 2 old files.
  int64_t maxMB = base::LeadingInt(config::Get(cfg, "DROVANTIS_LOG_ROTATE_MB", "5")).value_or(0);
  int keep = ClampKeep(base::LeadingInt(config::Get(cfg, "DROVANTIS_LOG_ROTATE_KEEP", "2")).value_or(0));

  if (!logFile.empty()) {
    if (auto w = NewRotatingWriter(logFile, maxMB, keep)) {
      UseConsole(level, *w);
      SetChosen(logFile);
      return;
    }
    // A path given explicitly is not swapped for another file; if it cannot be opened, the lines
    // go to standard output.
    UseJSON(level, Stdout());
    SetChosen("");
    return;
  }

  SetChosen("");
  std::string fileSwitch = config::Get(cfg, "DROVANTIS_LOG_FILE", config::IsDarwin() ? "1" : "0");
  if (IsTerminal(STDOUT_FILENO)) {
    UseConsole(level, Stdout());
    return;
  }
  if (fileSwitch == "0") {
    UseJSON(level, Stdout());
    return;
  }

  std::string defDir = config::DefaultDataDir();
  std::string dataDir = config::Get(cfg, "DROVANTIS_DATA_DIR", defDir);
  std::vector<std::string> candidates;
  for (std::string p : {dataDir + "/drovantis.log", defDir + "/drovantis.log", std::string("/var/log/drovantis-agent.log")}) {
    bool seen = false;
    // Without DROVANTIS_DATA_DIR the first two paths are equal, and a failing file would be tried
    // and reported twice.
    for (const auto& c : candidates) seen = seen || c == p;
    if (!seen) candidates.push_back(std::move(p));
  }
  std::string errs;
  for (const auto& path : candidates) {
    size_t slash = path.rfind('/');
    // The directory is made here with 0750 because NewRotatingWriter would create a missing one
    // with 0755. A failure shows up when the file is opened.
    if (slash != std::string::npos && slash > 0) (void)base::MkdirAll(path.substr(0, slash), 0750);
    auto w = NewRotatingWriter(path, maxMB, keep);
    if (w) {
      UseConsole(level, *w);
      SetChosen(path);
      if (!errs.empty()) {
        std::fprintf(stderr, "drovantis-agent: лог-файл %s недоступен (%s) — пишу в %s\n", candidates.front().c_str(),
                     errs.c_str(), path.c_str());
      }
      return;
    }
    errs += w.error().Message() + "; ";
  }
  std::fprintf(stderr, "drovantis-agent: ни один лог-файл недоступен (%s) — логи в stderr\n", errs.c_str());
  UseJSON(level, Stderr());
}

std::string ChosenLogFile() {
  std::lock_guard lk(chosen().mu);
  return chosen().file;
}

}  // namespace drovantis::logx
