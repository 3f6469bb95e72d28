// SIGINT and SIGTERM turned into the cancellation of a context, so that
// diag can put the agent's log level back before it exits.  The handler
// only writes one byte to a pipe; a watcher thread does the cancelling.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "cmd/drovantis/diag/diag.h"

namespace drovantis::client::diagcmd {
namespace {

// The write end the handler uses; one catcher lives at a time.
std::atomic<int> gSignalFd{-1};

void onSignal(int) {
  const int saved = errno;
  const int fd = gSignalFd.load();
  if (fd >= 0) {
    const char b = 's';
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

struct SignalContext::Impl {
  int sigR = -1, sigW = -1;    // bytes from the handler
  int stopR = -1, stopW = -1;  // the destructor's wake-up
  struct sigaction oldInt {}, oldTerm {};
  std::thread watcher;
};

SignalContext::SignalContext(const base::ContextPtr& parent) : impl_(std::make_unique<Impl>()) {
  auto [ctx, cancel] = base::Context::WithCancel(parent);
  ctx_ = ctx;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    impl_->sigR = fds[0];
    impl_->sigW = fds[1];
  }
  if (pipe2(fds, O_CLOEXEC) == 0) {
    impl_->stopR = fds[0];
    impl_->stopW = fds[1];
  }
  gSignalFd.store(impl_->sigW);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &impl_->oldInt);
  sigaction(SIGTERM, &sa, &impl_->oldTerm);
  impl_->watcher = std::thread([impl = impl_.get(), cancel = cancel] {
    pollfd fds[2] = {{impl->sigR, POLLIN, 0}, {impl->stopR, POLLIN, 0}};
    while (true) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        char b[16];
        while (::read(impl->sigR, b, sizeof b) > 0) {
        }
        cancel();
      }
    }
  });
}

SignalContext::~SignalContext() {
  sigaction(SIGINT, &impl_->oldInt, nullptr);
  sigaction(SIGTERM, &impl_->oldTerm, nullptr);
  gSignalFd.store(-1);
  const char b = 'x';
  [[maybe_unused]] auto n = ::write(impl_->stopW, &b, 1);
  impl_->watcher.join();
  for (int fd : {impl_->sigR, impl_->sigW, impl_->stopR, impl_->stopW}) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace drovantis::client::diagcmd
