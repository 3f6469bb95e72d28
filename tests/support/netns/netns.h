// Network namespace fixtures for tests that need real interfaces: each
// object creates its namespace or links on construction and removes them
// in its destructor, so a failing test still cleans up.  Names carry the
// process id, so test programs may run in parallel.  Constructors throw
// std::runtime_error when the system refuses (gtest reports it as a
// failure).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/command.h"
#include "internal/base/error.h"

namespace drovantis::testsupport {

bool IsRoot();

// RequireRoot() skips the current test unless it runs as root; use it at
// the top of a test body (it returns from the body).
#define RequireRoot()                                        \
  do {                                                       \
    if (!::drovantis::testsupport::IsRoot()) {               \
      GTEST_SKIP() << "needs root (network namespaces)";     \
    }                                                        \
  } while (0)

class NetNs {
 public:
  // A new namespace "drvt-<pid>-<n>[-tag]" with its loopback up.
  explicit NetNs(std::string_view tag = "");
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  const std::string& Name() const { return name_; }
  // Path is /run/netns/<name>, for setns() or `ip -n`.
  std::string Path() const;

 private:
  std::string name_;
};

// VethPair links two namespaces with a veth pair, gives each end its
// address (CIDR such as "10.9.0.1/24" or "fd00::1/64"; empty for none) and
// brings both up.  IPv6 addresses skip duplicate detection, so they work
// at once.
class VethPair {
 public:
  VethPair(const NetNs& a, std::string_view addr_a, const NetNs& b, std::string_view addr_b);
  ~VethPair();
  VethPair(const VethPair&) = delete;
  VethPair& operator=(const VethPair&) = delete;

  const std::string& NameA() const { return name_a_; }  // the end in a
  const std::string& NameB() const { return name_b_; }  // the end in b

 private:
  std::string ns_a_, name_a_, name_b_;
};

// Bridge is a switch: a bridge in a namespace of its own, to which any
// number of namespaces are attached by veth pairs.
class Bridge {
 public:
  Bridge();
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Attach links ns to the bridge and gives its end the address (CIDR, or
  // empty); it returns the name of the interface inside ns.
  std::string Attach(const NetNs& ns, std::string_view address);
  const NetNs& SwitchNs() const { return *switch_; }

 private:
  std::unique_ptr<NetNs> switch_;
};

// RunIn runs argv[0] with its arguments inside ns (ip netns exec), with
// separate argument words.  When the tool cannot be started or passes the
// timeout, exit_code is 127 and err holds the reason.
base::CommandResult RunIn(const NetNs& ns, const std::vector<std::string>& argv,
                          base::Clock::duration timeout = std::chrono::seconds(60));

// EnterNetNs moves the calling thread into ns (setns); for threads a test
// starts itself to serve inside a namespace.
base::Status EnterNetNs(const NetNs& ns);

// RunInNs runs fn on a new thread that has entered ns, and waits for it;
// sockets and TUN devices fn opens belong to ns.  An exception thrown by fn
// is thrown again here.
base::Status RunInNs(const NetNs& ns, const std::function<void()>& fn);

// Ip runs `ip <args>` on the host side (as the fixtures do) and fails with
// the tool's error text; handy for `ip -n <ns> ...` set-up steps.
base::Status Ip(const std::vector<std::string>& args);

}  // namespace drovantis::testsupport
