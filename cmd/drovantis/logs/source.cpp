// Finding the log: the explicit file, what the agent says, the journal;
// and for a file that has gone quiet, the freshest candidate instead.
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "cmd/drovantis/logs/logs.h"
#include "cmd/drovantis/render/lookup.h"
#include "internal/base/command.h"
#include "internal/base/files.h"
#include "internal/base/gofmt.h"
#include "internal/config/config.h"
#include "internal/diag/diag.h"
#include "internal/logx/logx.h"

namespace drovantis::client::logs {
namespace {

// Longest lsof line accepted, in bytes.
constexpr size_t kLsofLine = 64 * 1024;

std::string joinComma(const std::vector<std::string>& items) {
  std::string s;
  for (const auto& i : items) {
    if (!s.empty()) s += ", ";
    s += i;
  }
  return s;
}

// agentPids: the processes whose name is the agent's (pgrep -x matches the
// process name, so a build or a test whose command line merely mentions
// the agent is not one of them).
std::vector<std::string> agentPids(const std::string& name) {
  // pgrep exits with 1 when nothing matches, so a non-zero code simply means an empty list.
  auto res = base::DefaultRunner().Run("pgrep", {"-x", name});
  std::vector<std::string> pids;
  if (!res || res->exit_code != 0) return pids;
  for (auto& f : base::Fields(res->out)) {
    // Only numbers are kept, since each one becomes part of a /proc path and an lsof argument.
    if (base::ParseInt(f)) pids.push_back(std::move(f));
  }
  return pids;
}

// cmdlineOf: the arguments of a process, empty when it cannot be read.
std::vector<std::string> cmdlineOf(const std::string& pid) {
  constexpr size_t kMaxCmdline = 64 * 1024;
  auto raw = base::ReadFile("/proc/" + pid + "/cmdline");
  std::vector<std::string> args;
  // A command line over the limit is treated like an unreadable one rather than cut, as a cut
  // could shorten an argument.
  if (!raw || raw->size() > kMaxCmdline) return args;
  size_t from = 0;
  while (from < raw->size()) {
    // Arguments end in NUL bytes: "a\0\0b\0" gives "a", "" and "b". A last argument without its
    // NUL runs to the end of the data.
    size_t nul = raw->find('\0', from);
    if (nul == std::string::npos) nul = raw->size();
    args.push_back(raw->substr(from, nul - from));
    from = nul + 1;
  }
  return args;
}

// A comparison of text only, so both paths should be cleaned first. The separator check matters:
// "/var/log" holds "/var/log/x.log" but not "/var/logs/x.log", nor itself.
bool under(const std::string& path, const std::string& dir) {
  return !dir.empty() && path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         (dir.back() == '/' || path[dir.size()] == '/');
}

// agentLogPlaces: where an agent writes its log: its own --log-file, else
// a file in the data directory (configured or default) or under /var/log.
struct LogPlaces {
  // The path from --log-file, empty when the process was given none.
  std::string file;
  std::vector<std::string> dirs;
  bool holds(const std::string& path) const {
    if (!file.empty() && path == file) return true;
    return std::any_of(dirs.begin(), dirs.end(), [&](const std::string& d) { return under(path, d); });
  }
};

// An unreadable command line is no failure: file stays empty and the directories still apply.
LogPlaces agentLogPlaces(const std::string& pid) {
  LogPlaces places;
  std::vector<std::string> args = cmdlineOf(pid);
  // The first argument is the program's own name, not an option.
  if (!args.empty()) args.erase(args.begin());
  if (std::string f = logx::LogFileArg(args); !f.empty()) places.file = diag::cleanPath(f);
  places.dirs = {diag::cleanPath(config::Lookup("DROVANTIS_DATA_DIR", config::DefaultDataDir())),
                 diag::cleanPath(config::DefaultDataDir()), "/var/log"};
  return places;
}

}  // namespace

// Tries the user's file, then the agent's answer. Whatever goes wrong with the agent (no
// connection, a failed call, mode "file" without a name) ends in the journal. The file is not
// checked for existence here; actualLogFile and tailLogFile deal with that.
logSource resolveLogSource(const cli::Cmd& cmd) {
  if (auto f = cli::getStr(cmd, "file"); !f.empty()) return {"file", f, ""};
  auto cl = cli::localFor(cmd);
  if (!cl) return {"journal", "", ""};
  auto res = (*cl)->Call(cmd.Ctx(), "log_info", base::Json::object());
  (void)(*cl)->Close();
  if (!res) return {"journal", "", ""};
  if (render::getS(*res, "mode") == "file") {
    if (auto file = render::getS(*res, "file"); !file.empty()) return {"file", file, ""};
  }
  return {"journal", "", ""};
}

// Goes by the modification time. stat follows symbolic links, so a link to a log has the age of
// its target.
std::optional<Age> fileFreshness(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  const auto mtime =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  const auto age = std::chrono::duration_cast<Age>(std::chrono::system_clock::now() - mtime);
  return std::max(age, Age::zero());
}

// Rounds down to one unit: 90 minutes is "1ч", 47 hours is "47ч", and days begin at 48 hours with
// "2д".
std::string humanAge(Age d) {
  using namespace std::chrono;
  if (d < seconds(60)) return fmt::format("{}с", duration_cast<seconds>(d).count());
  if (d < hours(1)) return fmt::format("{}м", duration_cast<minutes>(d).count());
  if (d < hours(48)) return fmt::format("{}ч", duration_cast<hours>(d).count());
  return fmt::format("{}д", duration_cast<hours>(d).count() / 24);
}

std::string fileAge(const std::string& path) {
  auto age = fileFreshness(path);
  if (!age) return "файла нет";
  return "последняя запись " + humanAge(*age) + " назад";
}

// Empty, repeated and unreadable paths are skipped. The comparison is strict, so of two equally
// fresh files the earlier in the list wins, and callers should put the preferred one first.
Newest newestLogFile(const std::vector<std::string>& paths) {
  Newest best;
  std::set<std::string> seen;
  for (const auto& p : paths) {
    if (p.empty() || !seen.insert(p).second) continue;
    auto age = fileFreshness(p);
    if (!age) continue;
    if (!best.found || *age < best.age) best = Newest{p, *age, true};
  }
  return best;
}

// With -Fn, lsof starts each line with a letter for its field, and "n" marks a name:
// "n/var/log/a.log" becomes "/var/log/a.log".
std::vector<std::string> parseLsofLogPaths(std::istream& r) {
  std::vector<std::string> paths;
  std::string line;
  while (std::getline(r, line)) {
    // An overlong line ends the parsing, but paths found before it are kept.
    if (line.size() > kLsofLine) break;
    if (line.starts_with("n") && line.ends_with(".log")) paths.push_back(diag::cleanPath(line.substr(1)));
  }
  return paths;
}

std::vector<std::string> daemonOpenLogFiles() {
  std::vector<std::string> pids;
  for (const char* name : {"drovantis-agent", "drovantisd"}) {
    for (auto& p : agentPids(name)) pids.push_back(std::move(p));
  }
  std::vector<std::string> paths;
  for (const auto& pid : pids) {
    auto res = base::DefaultRunner().Run("lsof", {"-p", pid, "-Fn"});
    // A process lsof cannot inspect is passed over, and the others are still examined.
    if (!res || res->exit_code != 0) continue;
    const LogPlaces places = agentLogPlaces(pid);
    std::istringstream in(res->out);
    for (auto& p : parseLsofLogPaths(in)) {
      if (places.holds(p)) paths.push_back(std::move(p));
    }
  }
  return paths;
}

// Works from src.file, so it is meant for a source in "file" mode. Apart from file and note, src
// comes back unchanged.
logSource actualLogFile(logSource src) {
  // A file written within the last ten minutes is settled here, without the cost of running pgrep
  // and lsof.
  if (auto age = fileFreshness(src.file); age && *age <= kQuiet) return src;
  std::vector<std::string> cands{src.file};
  // ".1" is the usual name of the file just rotated out; a path that already has it does not get a
  // second one.
  if (!src.file.ends_with(".1")) cands.push_back(src.file + ".1");
  for (auto& p : daemonOpenLogFiles()) cands.push_back(std::move(p));
  const Newest n = newestLogFile(cands);
  // src.file stays as it was, so the later attempt to open it reports the actual error.
  if (!n.found) {
    src.note = fmt::format("файл {} не найден; кандидаты проверены: {}", src.file, joinComma(cands));
    return src;
  }
  if (n.path == src.file) {
    // The file may have been written since the first check; it is then fresh after all and needs
    // no note.
    if (n.age > kQuiet) {
      src.note = fmt::format(
          "файл не обновляется {} — вероятно демон пишет в stderr; проверьте: sudo lsof -p <pid> | grep log",
          humanAge(n.age));
    }
    return src;
  }
  // Composed before src.file is replaced, as it names both the old file and the new one.
  src.note = fmt::format("файл {} молчит ({}) — взят самый свежий {} ({})", src.file, fileAge(src.file), n.path,
                         humanAge(n.age));
  src.file = n.path;
  return src;
}

}  // namespace drovantis::client::logs
