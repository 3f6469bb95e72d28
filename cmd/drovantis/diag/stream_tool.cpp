// A tool whose standard output is consumed while it runs (the journal
// reader), so that a long journal never has to be held whole and a
// following reader can be stopped by its context.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cmd/drovantis/diag/diag.h"

extern char** environ;

namespace drovantis::client::diagcmd {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

base::Status makePipe(Fd& r, Fd& w) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError("pipe", errno));
  r.fd = fds[0];
  w.fd = fds[1];
  return base::Ok();
}

// exitError is the tool's end in Go's words, or nothing for exit 0.
std::optional<base::Error> exitError(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  if (WIFEXITED(status)) return base::Errorf("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return base::Errorf("signal: {}", strsignal(WTERMSIG(status)));
  return base::Errorf("exit status {}", status);
}

}  // namespace

base::Result<StreamRun> streamTool(const base::ContextPtr& ctx, const std::string& program,
                                   const std::vector<std::string>& args,
                                   const std::function<bool(std::string_view)>& onChunk, std::ostream* errPass) {
  Fd outR, outW, errR, errW;
  if (auto s = makePipe(outR, outW); !s) return base::Fail(s.error());
  if (auto s = makePipe(errR, errW); !s) return base::Fail(s.error());

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t acts;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&acts);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_addopen(&acts, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&acts, outW.fd, 1);
  posix_spawn_file_actions_adddup2(&acts, errW.fd, 2);
  posix_spawn_file_actions_addclosefrom_np(&acts, 3);

  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &acts, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&acts);
  if (rc != 0) return base::Fail(base::ErrnoError("fork/exec " + program, rc));
  outW.reset();
  errW.reset();

  StreamRun run;
  bool killed = false;
  auto killTool = [&] {
    if (!killed) ::kill(pid, SIGKILL);
    killed = true;
  };
  char buf[65536];
  // Once killed the tool is not read further: a child it left behind may
  // hold the pipes open for as long as it likes.
  while (outR.fd >= 0 || errR.fd >= 0) {
    if (ctx->Done()) killTool();
    if (killed) break;
    pollfd fds[2];
    nfds_t n = 0;
    int oi = -1, ei = -1;
    if (outR.fd >= 0) {
      oi = static_cast<int>(n);
      fds[n++] = {outR.fd, POLLIN, 0};
    }
    if (errR.fd >= 0) {
      ei = static_cast<int>(n);
      fds[n++] = {errR.fd, POLLIN, 0};
    }
    // A short poll lets the context's end be seen without a second thread.
    if (::poll(fds, n, 50) < 0 && errno != EINTR) {
      killTool();
      break;
    }
    if (oi >= 0 && fds[oi].revents != 0) {
      const ssize_t got = ::read(outR.fd, buf, sizeof buf);
      if (got > 0) {
        if (!run.stopped && !onChunk(std::string_view(buf, static_cast<size_t>(got)))) {
          run.stopped = true;
          killTool();
          outR.reset();
        }
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        outR.reset();
      }
    }
    if (ei >= 0 && fds[ei].revents != 0) {
      const ssize_t got = ::read(errR.fd, buf, sizeof buf);
      if (got > 0) {
        if (errPass) {
          errPass->write(buf, got);
          errPass->flush();
        } else if (run.errText.size() < (1 << 20)) {
          run.errText.append(buf, static_cast<size_t>(got));
        }
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        errR.reset();
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.failed = exitError(status);
  return run;
}

}  // namespace drovantis::client::diagcmd
