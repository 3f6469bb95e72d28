// The logs command: the agent's log from an explicit file, from what the
// agent reports through log_info, or from the journal.  A log file that
// has gone quiet gives way to the freshest candidate, among them the log
// files that running agent processes hold open.
#pragma once

#include <chrono>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/drovantis/cli/cmd.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace drovantis::client::logs {

using Age = std::chrono::nanoseconds;

inline constexpr auto kQuiet = std::chrono::seconds(600);
inline constexpr auto kPoll = std::chrono::milliseconds(300);
inline constexpr size_t kMaxLine = 1 << 20;
inline constexpr const char* kJournalLine = "journal: drovantis, drovantis-agent, drovantisd";

struct logSource {
  std::string mode;  // "journal" or "file"
  std::string file;
  std::string note;
};

base::Status runLogs(cli::Cmd& cmd);
logSource resolveLogSource(const cli::Cmd& cmd);
// actualLogFile keeps a fresh file, else switches to the freshest of the
// file, its ".1" and the agents' open log files, with a note saying why.
logSource actualLogFile(logSource src);

struct Newest {
  std::string path;
  Age age{};
  bool found = false;
};
Newest newestLogFile(const std::vector<std::string>& paths);
// fileFreshness: the time since the last change (0 for the future);
// nullopt for a path that cannot be inspected or is a directory.
std::optional<Age> fileFreshness(const std::string& path);
std::string fileAge(const std::string& path);
std::string humanAge(Age d);

// daemonOpenLogFiles: the .log files that processes named as the agent
// hold open, kept only where an agent logs (its --log-file, the data
// directory, /var/log).
std::vector<std::string> daemonOpenLogFiles();
std::vector<std::string> parseLsofLogPaths(std::istream& r);

struct Lines {
  std::vector<std::string> lines;
  int64_t offset = 0;
};
// MaskedLines prints text that arrives in pieces with its secrets masked
// (diag::RedactLogText), one whole line at a time: an unfinished line is
// held until its newline comes, it reaches kMaxLine or Flush is called, so
// that a secret written in two pieces is masked as one.  out must outlive
// it; one thread uses it.
class MaskedLines {
 public:
  explicit MaskedLines(std::ostream& out) : out_(out) {}
  void Write(std::string_view piece);
  void Flush();

 private:
  std::ostream& out_;
  std::string held_;
};

base::Result<Lines> tailLines(const std::string& path, int64_t count);
// tailLogFile prints the last count lines to out and, with follow, what is
// written after them until ctx ends, starting again from the top of the
// file when it shrinks below the read position (truncation, rotation).
// Everything printed is masked (MaskedLines).
base::Status tailLogFile(const base::ContextPtr& ctx, const std::string& path, int64_t count, bool follow,
                         std::ostream& out);
// journalSince: the --since value as journalctl takes it (a Go duration d
// becomes "-d", relative to now); other values unchanged.
std::string journalSince(const std::string& since);
// runJournalLogs runs journalctl with its output, masked, on out.
base::Status runJournalLogs(const base::ContextPtr& ctx, const cli::Cmd& cmd, int64_t count, std::ostream& out);

}  // namespace drovantis::client::logs
