/*
 * Starts system tools with posix_spawn, feeds their input and collects both outputs in a single
 * poll loop, then reaps the child and turns its status into an exit code. Callers normally reach
 * this through the default runner, a permanent forwarder whose target can be swapped under a lock.
 * The scripted runner starts nothing: it records each call as text and matches that text against
 * its rules. Path lookup is shared by the real runner and by callers that want a tool's location
 * beforehand.
 */
#include "internal/base/command.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/base/gofmt.h"

extern char** environ;

namespace drovantis::base {
namespace {

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Joins the words without quoting, so the text suits messages and prefix matching but cannot be
// split back into arguments.
std::string CallText(const std::string& path, const std::vector<std::string>& args) {
  std::string text = path;
  for (const auto& a : args) {
    text += ' ';
    text += a;
  }
  return text;
}

// Follows symbolic links and accepts an execute bit for owner, group or others, so a hit may still
// be refused to this user when it is started.
bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Sole owner of a descriptor, with -1 for none. Copying is disabled because two owners would close
// the same number twice, and the second close could hit a file opened in between.
class Fd {
 public:
  Fd() = default;
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

Status MakePipe(Pipe& p) {
  int fds[2];
  // Close-on-exec keeps these ends out of tools started by other threads; an inherited write end
  // would hold back end-of-file here.
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));
  p.read.Reset(fds[0]);
  p.write.Reset(fds[1]);
  return Ok();
}

// SigpipeBlock keeps a write to a stdin pipe whose reader has gone from
// killing the process: SIGPIPE is blocked for this thread, and one raised
// meanwhile is consumed before the mask is restored.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    // If the caller already had SIGPIPE blocked, a pending one may be its own and is left in
    // place.
    if (!sigismember(&old_, SIGPIPE)) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_{}, old_{};
};

class SpawnAttrs {
 public:
  SpawnAttrs() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnAttrs() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

}  // namespace

Result<CommandResult> Runner::Run(const std::string& path, const std::vector<std::string>& args) {
  CommandSpec spec;
  spec.path = path;
  spec.args = args;
  return Run(spec);
}

Result<std::string> Runner::Output(const std::string& path, const std::vector<std::string>& args) {
  auto r = Run(path, args);
  if (!r) return Fail(r.error());
  // A non-zero exit becomes an error here and the captured standard output is dropped; callers
  // that need either must use Run.
  if (r->exit_code != 0) {
    const auto err = TrimSpace(r->err);
    std::string text = fmt::format("{}: exit {}", CallText(path, args), r->exit_code);
    if (!err.empty()) text += fmt::format(": {}", err);
    return Fail(Error(text));
  }
  return std::move(r->out);
}

namespace {

// Forwards to the current default runner; taking a copy of the pointer for
// each call lets a test swap runners while other threads run tools.
class SwitchRunner : public Runner {
 public:
  using Runner::Run;
  Result<CommandResult> Run(const CommandSpec& spec) override {
    std::shared_ptr<Runner> r;
    {
      std::lock_guard lock(mu_);
      r = current_;
    }
    // Runs outside the lock, so a slow tool does not hold up other callers; the copied pointer
    // keeps the runner alive if Set replaces it meanwhile.
    return r->Run(spec);
  }
  void Set(std::shared_ptr<Runner> r) {
    // Keeps current_ from ever being null, which Run relies on.
    if (!r) r = std::make_shared<ExecRunner>();
    std::lock_guard lock(mu_);
    current_ = std::move(r);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Runner> current_ = std::make_shared<ExecRunner>();
};

SwitchRunner& Switch() {
  // Never destroyed, so references from DefaultRunner stay valid while the process exits.
  static SwitchRunner* s = new SwitchRunner();
  return *s;
}

}  // namespace

Runner& DefaultRunner() { return Switch(); }
void SetDefaultRunner(std::shared_ptr<Runner> r) { Switch().Set(std::move(r)); }

std::string LookPath(const std::string& name) {
  if (name.empty()) return "";
  // A name with a slash is taken as a path and not searched for.
  if (name.find('/') != std::string::npos) return IsExecutableFile(name) ? name : "";
  const char* env = getenv("PATH");
  const std::string path = env ? env : "";
  for (std::string dir : Split(path, ":")) {
    // A relative directory would make the result depend on the working
    // directory; such hits are refused, as Go does.
    if (dir.empty() || dir[0] != '/') continue;
    const std::string candidate = dir + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return "";
}

std::string SbinTool(const std::string& name) {
  // The fixed directories are tried before $PATH, so a tool of the same name elsewhere on it does
  // not win.
  for (const char* dir : {"/usr/sbin/", "/sbin/"}) {
    const std::string p = dir + name;
    if (IsExecutableFile(p)) return p;
  }
  std::string found = LookPath(name);
  return found.empty() ? name : found;
}

Result<CommandResult> ExecRunner::Run(const CommandSpec& spec) {
  std::string program = spec.path;
  if (program.find('/') == std::string::npos) {
    // Searches this process's $PATH; a PATH entry in spec.env reaches only the child.
    program = LookPath(spec.path);
    if (program.empty()) {
      return Fail(Error(fmt::format("exec: {}: executable file not found in $PATH", Quote(spec.path)),
                        ErrorKind::kNotFound));
    }
  }

  Pipe out, err, in;
  if (auto s = MakePipe(out); !s) return Fail(s.error());
  if (auto s = MakePipe(err); !s) return Fail(s.error());
  if (spec.input) {
    if (auto s = MakePipe(in); !s) return Fail(s.error());
  }

  SpawnAttrs sa;
  // The child starts with default signal handling and an empty mask
  // whatever this process has set up, and sees none of its other files.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&sa.attr_, &all);
  posix_spawnattr_setsigmask(&sa.attr_, &none);
  posix_spawnattr_setflags(&sa.attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (spec.input) {
    posix_spawn_file_actions_adddup2(&sa.actions_, in.read.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&sa.actions_, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&sa.actions_, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&sa.actions_, err.write.get(), 2);
  // Actions run in the order added, so this must follow the dup2 calls: run earlier, it would
  // close the pipe ends they copy from.
  posix_spawn_file_actions_addclosefrom_np(&sa.actions_, 3);

  std::vector<std::string> words;
  words.reserve(spec.args.size() + 1);
  // The tool sees its name as the caller gave it, not the path that was found.
  words.push_back(spec.path);
  words.insert(words.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  // These pointers refer into words, which must not change until the spawn is done.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_words;
  for (char** e = environ; e && *e; ++e) env_words.emplace_back(*e);
  for (const auto& extra : spec.env) {
    const auto eq = extra.find('=');
    // The key includes '=', so "PATH=/x" replaces "PATH=..." but leaves "PATHS=..." alone. When
    // spec.env repeats a name, the last entry wins.
    const std::string key = extra.substr(0, eq == std::string::npos ? extra.size() : eq + 1);
    std::erase_if(env_words, [&](const std::string& w) { return w.starts_with(key); });
    env_words.push_back(extra);
  }
  std::vector<char*> envp;
  for (auto& w : env_words) envp.push_back(w.data());
  envp.push_back(nullptr);

  SigpipeBlock sigpipe_guard;
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &sa.actions_, &sa.attr_, argv.data(), envp.data());
  // posix_spawn returns the error number itself and does not report it through errno.
  if (rc != 0) return Fail(ErrnoError("fork/exec " + program, rc));
  // The parent must drop the child's ends: while it held a write end itself, the reads below would
  // never see end-of-file.
  out.write.Close();
  err.write.Close();
  in.read.Close();

  CommandResult result;
  std::string_view pending_input = spec.input ? std::string_view(*spec.input) : std::string_view();
  if (spec.input) {
    // A blocking write of a large input could deadlock: the tool stuck on a full output pipe, and
    // this thread stuck writing instead of reading it.
    fcntl(in.write.get(), F_SETFL, fcntl(in.write.get(), F_GETFL) | O_NONBLOCK);
    // Input that is set but empty still gets a pipe, closed at once so that the tool reads
    // end-of-file.
    if (pending_input.empty()) in.write.Close();
  }
  // A plain time point with a flag: gcc misjudges an optional one here.
  const bool has_deadline = spec.timeout.has_value();
  const Clock::time_point deadline = has_deadline ? Clock::now() + *spec.timeout : Clock::time_point();
  bool timed_out = false;

  // Runs until both outputs reach end-of-file; unsent input alone does not keep it going.
  while (out.read.get() >= 0 || err.read.get() >= 0) {
    pollfd fds[3];
    nfds_t n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out.read.get() >= 0) {
      out_i = static_cast<int>(n);
      fds[n++] = {out.read.get(), POLLIN, 0};
    }
    if (err.read.get() >= 0) {
      err_i = static_cast<int>(n);
      fds[n++] = {err.read.get(), POLLIN, 0};
    }
    if (in.write.get() >= 0) {
      in_i = static_cast<int>(n);
      fds[n++] = {in.write.get(), POLLOUT, 0};
    }
    int wait_ms = -1;
    if (has_deadline) {
      // Rounded up, so 0.3 ms left waits 1 ms instead of counting as expired.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        timed_out = true;
        break;
      }
      // The cap keeps the value within int; with 90 s left, poll wakes after 60 s and the loop
      // works out the rest.
      wait_ms = static_cast<int>(std::min<int64_t>(left, 60'000));
    }
    const int ready = poll(fds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return Fail(ErrnoError("poll", e));
    }
    auto drain = [&](int idx, Fd& fd, std::string& sink) {
      // A negative index means the stream was already closed when this round began. Any event
      // leads to a read, since a hang-up can arrive with data still in the pipe; only a read of 0
      // or a real error closes it.
      if (idx < 0 || fds[idx].revents == 0) return;
      char buf[65536];
      const ssize_t got = read(fd.get(), buf, sizeof buf);
      if (got > 0) {
        sink.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.Close();
      }
    };
    drain(out_i, out.read, result.out);
    drain(err_i, err.read, result.err);
    if (in_i >= 0 && fds[in_i].revents != 0) {
      const ssize_t put = write(in.write.get(), pending_input.data(), pending_input.size());
      if (put > 0) {
        pending_input.remove_prefix(static_cast<size_t>(put));
        if (pending_input.empty()) in.write.Close();
      } else if (put < 0 && errno != EINTR && errno != EAGAIN) {
        // The tool closed its input early (EPIPE); the rest is not wanted.
        in.write.Close();
      }
    }
  }
  // A tool that has closed its outputs may still be reading; end-of-file lets it finish before the
  // wait below.
  in.write.Close();

  auto timeout_error = [&] {
    return Error(fmt::format("{}: timed out after {}", CallText(spec.path, spec.args),
                             FormatDuration(std::chrono::duration_cast<Duration>(*spec.timeout))),
                 ErrorKind::kTimeout);
  };
  auto kill_and_reap = [&] {
    kill(pid, SIGKILL);
    // Reaping after the kill keeps the child from staying behind as a zombie.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  };
  if (timed_out) {
    kill_and_reap();
    return Fail(timeout_error());
  }
  int status = 0;
  if (!has_deadline) {
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return Fail(ErrnoError("wait", errno));
    }
  } else {
    // Both pipes are closed, so the tool has ended or closed them itself;
    // one that lingers after that is still bounded by the timeout.
    while (true) {
      // waitpid has no timeout of its own, so the child is polled about once a millisecond until
      // the deadline.
      const pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (w < 0 && errno != EINTR) return Fail(ErrnoError("wait", errno));
      if (Clock::now() >= deadline) {
        kill_and_reap();
        return Fail(timeout_error());
      }
      usleep(1000);
    }
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // Follows the shell convention: a tool killed by SIGKILL (9) gives 137.
    result.exit_code = 128 + WTERMSIG(status);
  }
  return result;
}

Result<CommandResult> FakeRunner::Run(const CommandSpec& spec) {
  const std::string call = CallText(BaseName(spec.path), spec.args);
  std::lock_guard lock(mu_);
  // Recorded before the rules are tried, so calls scripted to fail show up in Calls as well.
  calls_.push_back(call);
  for (const auto& rule : rules_) {
    // Rules are tried in the order added, so a specific prefix must be registered before a shorter
    // one that also matches: after "ip", a rule for "ip link" is never reached.
    if (!call.starts_with(rule.prefix)) continue;
    if (rule.error) return Fail(*rule.error);
    // On and OnFail each fill exactly one of result and error, so without an error the result is
    // set.
    return *rule.result;
  }
  return CommandResult{};
}

void FakeRunner::On(std::string prefix, CommandResult result) {
  std::lock_guard lock(mu_);
  rules_.push_back(Rule{std::move(prefix), std::move(result), std::nullopt});
}

void FakeRunner::OnFail(std::string prefix, Error e) {
  std::lock_guard lock(mu_);
  rules_.push_back(Rule{std::move(prefix), std::nullopt, std::move(e)});
}

std::vector<std::string> FakeRunner::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void FakeRunner::Clear() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

}  // namespace drovantis::base
