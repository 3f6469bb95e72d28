// An in-process stand-in for the kernel modules, selected for this
// process through DROVANTIS_KMOD_STANDIN while it lives.
#pragma once

// Cases name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/kmodsim/kmodsim.h"

namespace kmodtest {

class Standin {
 public:
  explicit Standin(std::vector<drovantis::kmodsim::ModuleSpec> modules) : model(std::move(modules)) {
    // The counter is shared by all objects in the process, so together with the pid each one gets
    // a socket path of its own.
    static std::atomic<int> n{0};
    path_ = fmt::format("/tmp/dv-kmodsim-{}-{}.sock", ::getpid(), n++);
    auto s = drovantis::kmodsim::Server::Listen(path_, model);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    // When Listen fails the case is marked failed but goes on, with server_ left null; the
    // destructor checks for that.
    if (s) server_ = std::move(*s);
    ::setenv("DROVANTIS_KMOD_STANDIN", path_.c_str(), 1);
  }
  // The variable is process-wide: a second object alive at the same time would replace the first
  // one's path, and whichever is destroyed first clears it for both.
  ~Standin() {
    ::unsetenv("DROVANTIS_KMOD_STANDIN");
    if (server_) server_->Close();
  }
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  const std::string& path() const { return path_; }

  // Declared before server_, so it is destroyed after it.
  drovantis::kmodsim::Model model;

 private:
  std::string path_;
  std::unique_ptr<drovantis::kmodsim::Server> server_;
};

inline std::vector<drovantis::kmodsim::ModuleSpec> Both() {
  return {drovantis::kmodsim::Module("amneziadv"), drovantis::kmodsim::Module("amneziawg")};
}

}  // namespace kmodtest
