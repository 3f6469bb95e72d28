// The logs command's action and its journal path.
#include "cmd/drovantis/diag/diag.h"
#include "cmd/drovantis/logs/logs.h"
#include "cmd/drovantis/render/out.h"
#include "internal/base/command.h"
#include "internal/base/gofmt.h"

namespace drovantis::client::logs {

// journalSince turns a Go duration ("15m", "1h30m") into journalctl's
// "that long ago" form ("-15m0s"); journalctl itself takes "15m" for a
// malformed time.  Anything else (a date, "today", "-1h") passes as given.
std::string journalSince(const std::string& since) {
  auto d = base::ParseDuration(since);
  // Zero and negative durations are left alone: putting "-" before "-1h" would give "--1h".
  if (!d || d->count() <= 0) return since;
  return "-" + base::FormatDuration(*d);
}

// Builds the journalctl command line and passes its output through MaskedLines piece by piece, so
// following works without waiting for the program to end.
base::Status runJournalLogs(const base::ContextPtr& ctx, const cli::Cmd& cmd, int64_t count, std::ostream& out) {
  const std::string program = base::LookPath("journalctl");
  if (program.empty()) return base::Failf("logs: journalctl не найден");
  // journalctl joins repeated -u options with "or", so entries of all three units come out in one
  // stream.
  std::vector<std::string> args{"-u", "drovantis",           "-u",        "drovantis-agent", "-u", "drovantisd",
                                "-n", std::to_string(count), "--no-pager"};
  // After trimming, a value of blanks alone counts as no --since.
  const std::string since(base::TrimSpace(cli::getStr(cmd, "since")));
  if (!since.empty()) {
    args.push_back("--since");
    args.push_back(journalSince(since));
  }
  if (cli::getBool(cmd, "follow")) args.push_back("-f");
  MaskedLines masked(out);
  auto run = diagcmd::streamTool(
      ctx, program, args,
      [&](std::string_view chunk) {
        masked.Write(chunk);
        return true;
      },
      &diagcmd::notes());
  // Flushed before the result is looked at, so an unfinished last line is printed even when the
  // run failed.
  masked.Flush();
  if (!run) return base::Fail(run.error());
  if (run->failed) return base::Fail(*run->failed);
  return base::Ok();
}

base::Status runLogs(cli::Cmd& cmd) {
  logSource src = resolveLogSource(cmd);
  if (cli::getBool(cmd, "path")) {
    // Answered before actualLogFile runs, so this is the source as resolved, even if reading would
    // switch to a fresher file.
    render::out() << (src.mode == "journal" ? std::string(kJournalLine) : src.file) << "\n";
    return base::Ok();
  }
  int64_t count = cmd.Int("lines");
  if (count <= 0) count = 200;
  if (src.mode == "journal") return runJournalLogs(cmd.Ctx(), cmd, count, render::out());
  src = actualLogFile(std::move(src));
  // The "#" lines go to notes(), apart from render::out(), which receives the log text.
  diagcmd::notes() << fmt::format("# источник: {} ({})\n", src.file, fileAge(src.file));
  if (!src.note.empty()) diagcmd::notes() << fmt::format("# {}\n", src.note);
  return tailLogFile(cmd.Ctx(), src.file, count, cli::getBool(cmd, "follow"), render::out());
}

}  // namespace drovantis::client::logs
