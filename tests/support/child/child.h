// Confined child processes: a test's body runs in a forked child that is
// held to a task limit or given a resolver that never answers, so that the
// confinement binds the child alone, never the test runner.  The body must
// not use the test framework: it reports through its exit code (0 for
// success, a distinct code per failed check).
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace drovantis::testsupport {

struct ChildRun {
  bool skipped = false;  // the confinement is not available here
  int exitCode = -1;     // the body's return value; -1 when it did not return
  bool timedOut = false;
};

// RunInChild forks and gives the result of body in the child; a child
// still running after limit is killed.
inline ChildRun RunInChild(const std::function<int()>& body, std::chrono::seconds limit = std::chrono::seconds(60)) {
  ChildRun out;
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  bool ended = false;
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ended) {
    out.timedOut = true;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  } else if (WIFEXITED(status)) {
    out.exitCode = WEXITSTATUS(status);
  }
  return out;
}

inline int TasksOfSelf() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != decltype(it)(); ++it) ++n;
  return n;
}

// A LimitFunc, called in the child once it has set up what should run
// unlimited, allows it `more` tasks beyond those it runs now; false when
// the cgroup could not be joined.
using LimitFunc = std::function<bool(int more)>;

// RunUnderTaskLimit runs body(limit) in a child that joins a pids cgroup
// of its own when it calls limit; the cgroup is removed afterwards.
inline ChildRun RunUnderTaskLimit(const std::string& tag, const std::function<int(const LimitFunc&)>& body,
                                  std::chrono::seconds limit = std::chrono::seconds(60)) {
  const std::string cg = "/sys/fs/cgroup/pids/drovantis-" + tag + "-" + std::to_string(::getpid());
  if (::geteuid() != 0 || ::mkdir(cg.c_str(), 0755) != 0) return ChildRun{.skipped = true};
  ChildRun out = RunInChild(
      [&] {
        LimitFunc join = [&cg](int more) {
          { std::ofstream(cg + "/pids.max") << TasksOfSelf() + more << std::flush; }
          std::ofstream procs(cg + "/cgroup.procs");
          procs << ::getpid() << std::flush;
          return procs.good();
        };
        return body(join);
      },
      limit);
  ::rmdir(cg.c_str());
  return out;
}

namespace detail {

// bindText puts a file holding text over path, seen only in this mount
// namespace.
inline bool bindText(const std::string& path, const std::string& text) {
  char tmpl[] = "/tmp/drovantis-bind-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  ::close(fd);
  ok = ok && ::mount(tmpl, path.c_str(), nullptr, MS_BIND, nullptr) == 0;
  ::unlink(tmpl);
  return ok;
}

inline bool loopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

}  // namespace detail

// RunWithSilentResolver runs body in a child with network and mount
// namespaces of its own, where names are looked up only through DNS and
// the one name server, on loopback port 53, takes every query and never
// answers (the system's resolver then waits its full timeouts, 3 × 5 s).
inline ChildRun RunWithSilentResolver(const std::function<int()>& body,
                                      std::chrono::seconds limit = std::chrono::seconds(60)) {
  if (::geteuid() != 0) return ChildRun{.skipped = true};
  ChildRun out = RunInChild(
      [&] {
        if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return 100;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 101;
        if (!detail::loopbackUp()) return 102;
        if (!detail::bindText("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:3\n")) return 103;
        if (!detail::bindText("/etc/nsswitch.conf", "hosts: dns\n")) return 104;
        int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (dns < 0 || ::bind(dns, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 105;
        return body();
      },
      limit);
  if (out.exitCode >= 100 && out.exitCode <= 105) out.skipped = true;
  return out;
}

}  // namespace drovantis::testsupport
