// Minimal network namespaces for the split-DNS test: made per test process (the
// names carry the pid), entered by a helper thread, removed on
// destruction.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/command.h"

namespace drovantis::dns::testns {

inline base::CommandResult Tool(const std::string& tool, const std::vector<std::string>& args) {
  base::ExecRunner r;
  auto res = r.Run(tool, args);
  return res ? *res : base::CommandResult{-1, "", res.error().Message()};
}

inline bool Ip(const std::vector<std::string>& args) { return Tool("ip", args).exit_code == 0; }

class Netns {
 public:
  explicit Netns(std::string name) : name_(std::move(name)) {
    ok_ = Ip({"netns", "add", name_}) && Ip({"-n", name_, "link", "set", "lo", "up"});
  }
  ~Netns() { Ip({"netns", "del", name_}); }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

  // Run calls fn on a thread that has entered the namespace; tools that fn
  // starts inherit it.  False when the namespace could not be entered.
  bool Run(const std::function<void()>& fn) const {
    bool entered = false;
    std::thread t([&] {
      int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      entered = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
      if (entered) fn();
    });
    t.join();
    return entered;
  }

  // In runs a tool inside the namespace.
  base::CommandResult In(const std::string& tool, const std::vector<std::string>& args) const {
    base::CommandResult out{-1, "", "not entered"};
    Run([&] { out = Tool(tool, args); });
    return out;
  }

 private:
  std::string name_;
  bool ok_ = false;
};

}  // namespace drovantis::dns::testns
