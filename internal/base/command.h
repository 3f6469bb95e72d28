// Running system tools: separate argument words, never a shell.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace drovantis::base {

struct CommandResult {
  int exit_code = 0;  // the tool's exit status; 128 + n when killed by signal n
  std::string out;    // standard output
  std::string err;    // standard error
};

struct CommandSpec {
  std::string path;                        // the program, looked up with LookPath when it has no slash
  std::vector<std::string> args;           // argv[1..]
  std::optional<std::string> input;        // fed on standard input when set
  std::optional<Clock::duration> timeout;  // killed (SIGKILL) when exceeded
  std::vector<std::string> env;            // extra NAME=VALUE entries
};

// Runner is the seam through which every package runs tools; tests give a
// FakeRunner.  Run fails only when the tool could not be started or timed
// out; a non-zero exit is a result.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Result<CommandResult> Run(const CommandSpec& spec) = 0;

  // Shorthands.
  Result<CommandResult> Run(const std::string& path, const std::vector<std::string>& args);
  // Output gives standard output, or an error "<tool> <args>: exit N: <stderr>"
  // when the tool failed.
  Result<std::string> Output(const std::string& path, const std::vector<std::string>& args);
};

// The process-wide runner (a real one unless a test replaced it).
Runner& DefaultRunner();
// SetDefaultRunner replaces it (nullptr restores the real one); for tests.
void SetDefaultRunner(std::shared_ptr<Runner> r);

class ExecRunner : public Runner {
 public:
  using Runner::Run;
  Result<CommandResult> Run(const CommandSpec& spec) override;
};

// LookPath finds name on $PATH (Go's exec.LookPath); empty when absent.
std::string LookPath(const std::string& name);
// SbinTool gives /usr/sbin/name, else /sbin/name, else LookPath(name),
// else name itself.
std::string SbinTool(const std::string& name);

// FakeRunner records every call and answers from scripted results: the
// first rule whose key is a prefix of "path arg1 arg2 ..." (with path's
// base name) wins; unmatched calls exit 0 with empty output.
class FakeRunner : public Runner {
 public:
  using Runner::Run;
  Result<CommandResult> Run(const CommandSpec& spec) override;

  void On(std::string prefix, CommandResult result);
  void OnFail(std::string prefix, Error e);
  // Calls as "base-name arg1 arg2 ...".
  std::vector<std::string> Calls() const;
  // Clear forgets the recorded calls; the rules stay.
  void Clear();

 private:
  struct Rule {
    std::string prefix;
    std::optional<CommandResult> result;
    std::optional<Error> error;
  };
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<std::string> calls_;
};

}  // namespace drovantis::base
