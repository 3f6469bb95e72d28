// Seams is the one shape of a process-wide test seam: a struct Env of
// std::function members, each standing for one call into the world (the
// clock, a probe).  An empty member means the real call; a test installs
// its own to script a scenario.
//
// Threads: Set and Call may run on any thread at any time.  Call copies
// the member it needs under the lock and runs it outside, so a test may
// swap the set while loops call through it, and a replacement may block.
#pragma once

#include <mutex>
#include <utility>

namespace drovantis::base {

template <class Env>
class Seams {
 public:
  // Set installs env whole; an empty Env restores every real call.
  void Set(Env env) {
    std::lock_guard lk(mu_);
    env_ = std::move(env);
  }

  // Call runs the replacement in member m when one is set, else real.
  template <class F, class Real, class... Args>
  auto Call(F Env::*m, Real&& real, Args&&... args) const {
    if (F f = get(m)) return f(std::forward<Args>(args)...);
    return std::forward<Real>(real)(std::forward<Args>(args)...);
  }

 private:
  template <class F>
  F get(F Env::*m) const {
    std::lock_guard lk(mu_);
    return env_.*m;
  }

  mutable std::mutex mu_;
  Env env_;  // guarded by mu_
};

}  // namespace drovantis::base
