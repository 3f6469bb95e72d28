// A daemon started inside a namespace for the stand-in tests, beside the
// shared namespace helpers.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/command.h"
#include "tests/support/netns/ns_thread.h"

namespace kmodtest {

using drovantis::testns::Ip;
using drovantis::testns::Netns;
using drovantis::testns::PingUntil;

// A program started (with ip netns exec when ns is not empty) and stopped
// with SIGTERM.
class Daemon {
 public:
  Daemon(const std::string& ns, std::vector<std::string> argv, const std::string& readyLine) {
    int p[2];
    // If no pipe can be made, nothing is started: pid_ and out_ keep -1, ready() stays false and
    // the destructor has nothing to do.
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    std::vector<std::string> full;
    if (!ns.empty()) full = {"ip", "netns", "exec", ns};
    full.insert(full.end(), argv.begin(), argv.end());
    pid_ = ::fork();
    // The child's standard output becomes the pipe. The copy on descriptor 1 survives exec, while
    // both original ends close there because of O_CLOEXEC.
    if (pid_ == 0) {
      ::dup2(p[1], 1);
      std::vector<char*> args;
      for (auto& a : full) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(p[1]);
    out_ = p[0];
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The ready line may arrive split over several reads, so the search runs over everything
    // collected so far. A poll that times out after 200 ms only leads back to the deadline check.
    while (got.find(readyLine) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd pf{out_, POLLIN, 0};
      if (::poll(&pf, 1, 200) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(out_, buf, sizeof buf);
      // The parent has closed its own write end, so a program that exits early shows up as end of
      // file here and the full ten seconds are not spent.
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    ready_ = got.find(readyLine) != std::string::npos;
  }
  ~Daemon() {
    // The guard matters because kill() with -1 would signal every process it may reach. The
    // waitpid then blocks until the program has ended, so no zombie stays behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool ready_ = false;
};

}  // namespace kmodtest
