/*
 * Builds throwaway namespaces, veth links and a bridge by running the ip tool, and undoes them in
 * destructors. Set-up steps go through MustIp, which turns a failed command into an exception,
 * while removal uses RunIp and never throws. One process-wide counter supplies the numbers in
 * namespace and interface names. Code reaches a namespace either as a separate program through
 * RunIn, or as a function on a fresh thread through RunInNs. The first namespace made in a process
 * also clears leftovers of dead ones.
 */
#include "tests/support/netns/netns.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <exception>
#include <mutex>
#include <fcntl.h>
#include <sched.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "internal/base/gofmt.h"

namespace drovantis::testsupport {
namespace {

// The constructor writes this prefix and SweepStale looks for it, so both must keep the same name
// layout.
constexpr std::string_view kPrefix = "drvt-";

std::atomic<int> g_counter{0};

int NextId() { return g_counter.fetch_add(1); }

// A tool that cannot be run and one that exits non-zero both come back as a failed Status; the
// latter carries the whole command line and the trimmed error text.
base::Status RunIp(const std::vector<std::string>& args) {
  static const std::string ip = base::SbinTool("ip");
  base::ExecRunner runner;
  base::CommandSpec spec;
  spec.path = ip;
  spec.args = args;
  spec.timeout = std::chrono::seconds(30);
  auto r = runner.Run(spec);
  if (!r) return base::Fail(r.error());
  if (r->exit_code != 0) {
    std::string call = "ip";
    for (const auto& a : args) call += " " + a;
    return base::Failf("{}: exit {}: {}", call, r->exit_code, base::TrimSpace(r->err));
  }
  return base::Ok();
}

void MustIp(const std::vector<std::string>& args) {
  if (auto s = RunIp(args); !s) throw std::runtime_error(s.error().Message());
}

// SweepStale removes namespaces left by test programs that died before
// their destructors ran (a crash or a kill); theirs carry a dead pid.
void SweepStale() {
  static std::once_flag once;
  std::call_once(once, [] {
    DIR* d = opendir("/run/netns");
    if (d == nullptr) return;
    // Names are gathered first and deleted after closedir, because each deletion changes the
    // directory being read.
    std::vector<std::string> stale;
    while (auto* e = readdir(d)) {
      const std::string_view name = e->d_name;
      if (!name.starts_with(kPrefix)) continue;
      const std::string_view rest = name.substr(kPrefix.size());
      // The pid ends at the first dash: drvt-4242-0-a leaves 4242-0-a, which gives 4242.
      const auto pid = base::ParseInt(rest.substr(0, rest.find('-')));
      // Zero and negative numbers must not reach kill(), where they stand for process groups and
      // not for one process.
      if (!pid || *pid <= 0) continue;
      // Signal 0 only tests whether the process exists. Only ESRCH proves it is gone; EPERM means
      // it is alive under another user, so its namespace is kept.
      if (kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH) stale.emplace_back(name);
    }
    closedir(d);
    for (const auto& name : stale) (void)RunIp({"netns", "del", name});
  });
}

// VethName gives a per-process unique interface name within the kernel's
// 15-byte limit.
std::string VethName(int id, char side) { return fmt::format("dv{}x{}{}", getpid(), id, side); }

// A colon marks an IPv6 address. Without nodad it would stay tentative during duplicate detection,
// and a program could not bind to it at once.
std::string AddrFamilyFlags(std::string_view address) {
  return address.find(':') != std::string_view::npos ? "nodad" : "";
}

void AddAddress(const std::string& ns, const std::string& dev, std::string_view address) {
  if (address.empty()) return;
  std::vector<std::string> args{"-n", ns, "addr", "add", std::string(address), "dev", dev};
  if (const auto flag = AddrFamilyFlags(address); !flag.empty()) args.push_back(flag);
  MustIp(args);
}

}  // namespace

bool IsRoot() { return geteuid() == 0; }

NetNs::NetNs(std::string_view tag) {
  SweepStale();
  // With pid 4242, counter value 3 and tag a, the name is drvt-4242-3-a.
  name_ = fmt::format("{}{}-{}", kPrefix, getpid(), NextId());
  if (!tag.empty()) name_ += fmt::format("-{}", tag);
  MustIp({"netns", "add", name_});
  // A constructor that throws gets no destructor call, so the namespace just added has to be
  // deleted here.
  try {
    MustIp({"-n", name_, "link", "set", "lo", "up"});
  } catch (...) {
    (void)RunIp({"netns", "del", name_});
    throw;
  }
}

NetNs::~NetNs() {
  // A destructor must not throw, so a failed removal is reported as a test failure.
  if (auto s = RunIp({"netns", "del", name_}); !s) {
    ADD_FAILURE() << "removing namespace " << name_ << ": " << s.error().Message();
  }
}

std::string NetNs::Path() const { return "/run/netns/" + name_; }

VethPair::VethPair(const NetNs& a, std::string_view addr_a, const NetNs& b, std::string_view addr_b) {
  // Both ends share one number and differ in the last letter, as in dv4242x7a and dv4242x7b.
  const int id = NextId();
  ns_a_ = a.Name();
  name_a_ = VethName(id, 'a');
  name_b_ = VethName(id, 'b');
  // Made inside a with its peer sent straight to b: the host's own
  // namespace never sees either end.
  MustIp({"-n", a.Name(), "link", "add", name_a_, "type", "veth", "peer", "name", name_b_, "netns", b.Name()});
  // As in NetNs, the link is removed by hand on failure; deleting end a takes its peer along.
  try {
    AddAddress(a.Name(), name_a_, addr_a);
    AddAddress(b.Name(), name_b_, addr_b);
    MustIp({"-n", a.Name(), "link", "set", name_a_, "up"});
    MustIp({"-n", b.Name(), "link", "set", name_b_, "up"});
  } catch (...) {
    (void)RunIp({"-n", ns_a_, "link", "del", name_a_});
    throw;
  }
}

VethPair::~VethPair() {
  // Deleting one end removes its peer; the link is gone already when a
  // namespace went first.
  (void)RunIp({"-n", ns_a_, "link", "del", name_a_});
}

// switch_ is complete before the body runs, so if a command here throws, its destructor still
// removes the namespace.
Bridge::Bridge() : switch_(std::make_unique<NetNs>("sw")) {
  MustIp({"-n", switch_->Name(), "link", "add", "br0", "type", "bridge"});
  MustIp({"-n", switch_->Name(), "link", "set", "br0", "up"});
}

Bridge::~Bridge() = default;  // removing the switch namespace removes every attached veth

// The port end stays in the switch namespace and joins br0; the other end is created in ns, gets
// the address and is the one whose name is returned. Nothing detaches it before the Bridge is
// destroyed.
std::string Bridge::Attach(const NetNs& ns, std::string_view address) {
  const int id = NextId();
  const std::string port = VethName(id, 'p');
  const std::string end = VethName(id, 'h');
  const std::string& sw = switch_->Name();
  MustIp({"-n", sw, "link", "add", port, "type", "veth", "peer", "name", end, "netns", ns.Name()});
  MustIp({"-n", sw, "link", "set", port, "master", "br0"});
  MustIp({"-n", sw, "link", "set", port, "up"});
  AddAddress(ns.Name(), end, address);
  MustIp({"-n", ns.Name(), "link", "set", end, "up"});
  return end;
}

base::CommandResult RunIn(const NetNs& ns, const std::vector<std::string>& argv,
                          base::Clock::duration timeout) {
  base::CommandSpec spec;
  spec.path = base::SbinTool("ip");
  spec.args = {"netns", "exec", ns.Name()};
  spec.args.insert(spec.args.end(), argv.begin(), argv.end());
  spec.timeout = timeout;
  base::ExecRunner runner;
  auto r = runner.Run(spec);
  // A failure to run ip at all takes the same shape as a failed command, so callers need to check
  // only exit_code.
  if (!r) return base::CommandResult{127, "", r.error().Message()};
  return *r;
}

base::Status EnterNetNs(const NetNs& ns) {
  const int fd = open(ns.Path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + ns.Path(), errno));
  const int rc = setns(fd, CLONE_NEWNET);
  // Saved before close(), which may overwrite errno.
  const int err = errno;
  close(fd);
  if (rc != 0) return base::Fail(base::ErrnoError("setns " + ns.Name(), err));
  return base::Ok();
}

base::Status RunInNs(const NetNs& ns, const std::function<void()>& fn) {
  base::Status status = base::Ok();
  std::exception_ptr thrown;
  // setns moves only the calling thread, so a thread that ends afterwards leaves the caller in its
  // own namespace and nothing has to be switched back.
  std::thread t([&] {
    // When entry fails, fn is not run at all and the caller gets the reason as the status.
    status = EnterNetNs(ns);
    if (!status) return;
    try {
      fn();
    } catch (...) {
      // An exception leaving a thread's function would end the program, so it is carried across
      // the join and thrown in the caller.
      thrown = std::current_exception();
    }
  });
  t.join();
  if (thrown) std::rethrow_exception(thrown);
  return status;
}

base::Status Ip(const std::vector<std::string>& args) { return RunIp(args); }

}  // namespace drovantis::testsupport
