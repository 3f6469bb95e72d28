// A cancellable context in Go's manner: cancel, deadline, children, and
// interruptible waits.  Contexts are shared; cancelling one cancels its
// children, never its parent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/error.h"

namespace drovantis::base {

using Clock = std::chrono::steady_clock;

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool Done() const;
  // Err is empty while the context runs, then "context canceled" (kind
  // kCanceled) or "context deadline exceeded" (kind kDeadline).
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Sleep waits up to d; false when the context ended first.
  bool Sleep(Clock::duration d) const;
  // WaitDone blocks until the context ends.
  void WaitDone() const;
  // OnDone runs fn once when the context ends (at once, on the calling
  // thread, when it has ended); fn runs outside the context's lock.  The
  // returned id can be given to RemoveOnDone, which also waits for running
  // callbacks to finish (unless called from one), so fn may use objects
  // that die right after RemoveOnDone returns.
  uint64_t OnDone(std::function<void()> fn) const;
  void RemoveOnDone(uint64_t id) const;

  static ContextPtr Background();
  static std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
  // WithTimeout(Background(), d) gives a fresh limit that inherits neither
  // a deadline nor a cancel.
  static std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Clock::duration d);
  static std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Clock::time_point t);

 private:
  Context() = default;
  void CancelWith(Error e);
  void ArmTimer(Clock::time_point t);
  void Unregister(uint64_t id, bool wait_for_running) const;

  static std::pair<ContextPtr, CancelFunc> NewChild(const ContextPtr& parent,
                                                    std::optional<Clock::time_point> deadline);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Error> err_;
  std::optional<Clock::time_point> deadline_;
  mutable std::vector<std::pair<uint64_t, std::function<void()>>> on_done_;
  mutable uint64_t next_id_ = 1;
  // Callbacks are being run by this thread (RemoveOnDone waits for it).
  std::optional<std::thread::id> firing_;
  // A child keeps its parent alive, so a cancel anywhere up the chain still
  // reaches it.
  ContextPtr parent_;
  uint64_t parent_reg_ = 0;
  std::shared_ptr<void> timer_;
  bool never_done_ = false;
};

}  // namespace drovantis::base
