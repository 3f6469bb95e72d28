/*
 * Builds the text of the debug pages as strings, leaving the HTTP side to the caller. Apart from
 * the fixed index, a page is read afresh on each call, from procfs or from glibc's allocator, and
 * nothing is kept between calls. The thread list goes through ReadAll and ParseStat, where a
 * failed read turns into an empty string and then into a skipped row.
 */
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/metricsx/pprof.h"

namespace drovantis::metricsx {
namespace {

std::string ReadAll(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : std::string();
}

struct ThreadInfo {
  long tid = 0;
  std::string name;
  char state = '?';
  double user_s = 0;
  double system_s = 0;
};

// ParseStat reads /proc/<pid>/task/<tid>/stat; the name is between the
// first "(" and the last ")", as it may hold spaces and parentheses.
bool ParseStat(const std::string& stat, ThreadInfo* t) {
  // With "7 (a) b) S 1" the name comes out as "a) b"; splitting the whole line at spaces would
  // shift the fields after it.
  size_t open = stat.find('(');
  size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  t->name = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 1));
  std::vector<std::string> f;
  std::string w;
  while (rest >> w) f.push_back(w);
  // After the name: state(3) ppid pgrp session tty_nr tpgid flags minflt
  // cminflt majflt cmajflt utime(14) stime(15).
  if (f.size() < 13) return false;
  // Field n of the file is at f[n - 3], as the pid and the name are cut off: utime (14) is f[11],
  // stime (15) is f[12].
  t->state = f[0].empty() ? '?' : f[0][0];
  double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  if (tick <= 0) tick = 100;
  // The kernel counts clock ticks; at 100 ticks a second, 250 becomes 2.50 s.
  t->user_s = std::strtod(f[11].c_str(), nullptr) / tick;
  t->system_s = std::strtod(f[12].c_str(), nullptr) / tick;
  return true;
}

}  // namespace

std::string IndexPage() {
  // The links are relative and need the trailing slash of /debug/pprof/: "../requests" then leads
  // to /debug/requests.
  return "<html><head><title>/debug/pprof/</title></head><body>\n"
         "<p>Profiles and runtime state of this process:</p>\n"
         "<ul>\n"
         "<li><a href=\"cmdline\">cmdline</a>: the command line</li>\n"
         "<li><a href=\"heap\">heap</a>: allocator statistics</li>\n"
         "<li><a href=\"profile?seconds=30\">profile</a>: CPU profile (pprof format; ?seconds=N, default 30)</li>\n"
         "<li><a href=\"threads\">threads</a>: threads with their state and CPU time</li>\n"
         "<li><a href=\"../requests\">/debug/requests</a>: recent hub RPCs</li>\n"
         "<li><a href=\"../../metrics\">/metrics</a>: metrics</li>\n"
         "</ul>\n</body></html>\n";
}

std::string CmdlinePage() {
  std::string raw = ReadAll("/proc/self/cmdline");
  // The kernel ends each argument with NUL; the page separates them.
  if (!raw.empty() && raw.back() == '\0') raw.pop_back();
  return raw;
}

std::string ThreadsPage() {
  std::vector<ThreadInfo> threads;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      ThreadInfo t;
      t.tid = std::strtol(e->d_name, nullptr, 10);
      // A thread may end between readdir and this read; it is then left out, and the count in the
      // heading covers the listed threads only.
      if (ParseStat(ReadAll(fmt::format("/proc/self/task/{}/stat", e->d_name)), &t)) threads.push_back(t);
    }
    closedir(d);
  }
  std::sort(threads.begin(), threads.end(), [](const ThreadInfo& a, const ThreadInfo& b) { return a.tid < b.tid; });
  std::string out = fmt::format("threads: {}\n{:>8}  {:<16}  {}  {:>10}  {:>10}\n", threads.size(), "tid", "name",
                                "state", "user_s", "system_s");
  for (const auto& t : threads) {
    out += fmt::format("{:>8}  {:<16}  {:>5}  {:>10.2f}  {:>10.2f}\n", t.tid, t.name, t.state, t.user_s, t.system_s);
  }
  return out;
}

std::string HeapPage() {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  if (f == nullptr) return {};
  malloc_info(0, f);
  // Closing the stream flushes it and brings buf and len up to date, so it must come before they
  // are read; the buffer is then ours to free.
  fclose(f);
  std::string out(buf, len);
  free(buf);
  return out;
}

}  // namespace drovantis::metricsx
