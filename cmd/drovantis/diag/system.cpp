// The "system" section: a fixed set of tools and the configuration files,
// taken from the machine without the agent.  Every tool runs under its own
// limit, so one that hangs costs that limit and no more.
#include <cstdlib>
#include <fstream>

#include "cmd/drovantis/cli/command_table.h"
#include "cmd/drovantis/diag/diag.h"
#include "internal/base/command.h"
#include "internal/base/files.h"
#include "internal/config/config.h"

extern char** environ;

namespace drovantis::client::diagcmd {
namespace {

// The first word is the program and the rest are its arguments. CollectSystem picks out "uname" by
// that first word, so renaming the entry would lose the "uname" key of the section.
const std::vector<std::vector<std::string>> kSystemTools = {
    {"uname", "-a"},
    {"ip", "-j", "addr"},
    {"ip", "-j", "route"},
    {"resolvectl", "status"},
    {"systemctl", "--no-pager", "--full", "status", "drovantis", "drovantis-agent"},
};

// For display only: words are joined without quoting, so the result can't be split back into the
// same arguments.
std::string joinWords(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

// Ends the output with a newline if it lacks one, so that the error line or the blank separator
// starts on its own line. Output "a" with no error becomes the heading, "a" and an empty line.
void appendCmdRaw(std::string& raw, const cmdResult& r) {
  raw += fmt::format("== {} ==\n{}", r.cmd, r.out);
  if (!r.out.empty() && r.out.back() != '\n') raw += '\n';
  if (!r.err.empty()) raw += fmt::format("(ошибка: {})\n", r.err);
  raw += '\n';
}

}  // namespace

// Failure is reported in the result's err and not as a separate status, so the caller can print
// whatever came back. The output stays empty when the runner itself fails, a timeout included.
cmdResult runCmd(const base::ContextPtr& ctx, const std::vector<std::string>& args, base::Clock::duration limit) {
  cmdResult r;
  r.cmd = joinWords(args);
  if (args.empty()) {
    r.err = "пустая команда";
    return r;
  }
  // The tool gets the shorter of its own limit and the time left to the context: a limit of 10
  // seconds with 4 left becomes 4. The inner max keeps a deadline already past from giving a
  // negative limit.
  if (auto d = ctx->Deadline()) limit = std::min(limit, std::max<base::Clock::duration>(*d - base::Clock::now(), {}));
  base::CommandSpec spec;
  spec.path = args.front();
  spec.args.assign(args.begin() + 1, args.end());
  spec.timeout = limit;
  auto res = base::DefaultRunner().Run(spec);
  if (!res) {
    r.err = res.error().Message();
    r.timedOut = res.error().Is(base::ErrorKind::kTimeout);
    return r;
  }
  // Standard error is appended after all of standard output, so the two are not interleaved as
  // they were on a terminal.
  r.out = res->out + res->err;
  // Codes above 128 are read by the shell convention of 128 plus the signal number: 137 gives 137
  // - 128 = 9, SIGKILL. Exactly 128 is reported as a plain exit status.
  if (res->exit_code > 128) {
    r.err = fmt::format("signal: {}", strsignal(res->exit_code - 128));
  } else if (res->exit_code != 0) {
    r.err = fmt::format("exit status {}", res->exit_code);
  }
  return r;
}

// Splits at the first '=', so a value may contain more of them: "DROVANTIS_A=b=c" gives the key
// "DROVANTIS_A" and the value "b=c".
Json drovantisEnv() {
  Json env = Json::object();
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!entry.starts_with("DROVANTIS_")) continue;
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      env[std::string(entry)] = "";
    } else {
      env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
  }
  return env;
}

std::string dataDir() { return config::Get(config::ServerLoad(), "DROVANTIS_DATA_DIR", config::DefaultDataDir()); }

// A path that can't be opened or is a directory adds nothing to raw, not even a heading.
void appendConfigRaw(std::string& raw, const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f || base::IsDir(path)) return;
  // One byte more than the limit is asked for, which tells a file of exactly kConfigLimit bytes
  // from a longer one without reading the rest.
  std::string text(kConfigLimit + 1, '\0');
  f.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (f.bad()) return;
  // A file shorter than the buffer ends the read with eof and fail set but not bad, so the real
  // length comes from gcount. Without the resize the text would keep its trailing NUL bytes.
  text.resize(static_cast<size_t>(f.gcount()));
  if (text.size() > kConfigLimit) {
    text.resize(kConfigLimit);
    text += "\n… (обрезано: >64КБ)";
  }
  text = diag::RedactConfigText(text);
  raw += fmt::format("== config: {} ==\n{}", path, text);
  if (text.empty() || text.back() != '\n') raw += '\n';
  raw += '\n';
}

// The section is always OK: a tool that fails or hangs shows in raw, and one that hit its limit is
// also named under "timed_out".
diag::Section CollectSystem(const base::ContextPtr& ctx) {
  Json data{{"version", cli::kVersion}, {"platform", config::Platform()}, {"os", "linux"}};
  std::string raw;
  Json timedOut = Json::array();
  for (const auto& words : kSystemTools) {
    cmdResult r = runCmd(ctx, words);
    // Tool output can quote configuration or command lines with secrets in
    // them; it leaves the machine only masked.
    r.out = diag::RedactLogText(r.out);
    appendCmdRaw(raw, r);
    if (r.timedOut) timedOut.push_back(r.cmd);
    // Taken only from a clean run, so an error text never passes for the system's name.
    if (words.front() == "uname" && r.err.empty()) data["uname"] = std::string(base::TrimSpace(r.out));
  }
  if (!timedOut.empty()) data["timed_out"] = timedOut;
  data["env"] = drovantisEnv();
  data["data_dir"] = dataDir();

  std::vector<std::string> paths = config::ServerPaths();
  for (auto& p : config::ClientPaths()) paths.push_back(std::move(p));
  Json exists = Json::object();
  // Every candidate path is listed with true or false here, because appendConfigRaw leaves no
  // trace of a missing file.
  for (const auto& p : paths) exists[p] = base::FileExists(p);
  data["config_paths"] = exists;
  for (const auto& p : paths) appendConfigRaw(raw, p);
  data["raw"] = raw;
  return diag::Section{.OK = true, .Data = std::move(data)};
}

}  // namespace drovantis::client::diagcmd
