/*
 * Starts threads and provides the waits that loops and shut-down rest on. ThreadGroup::Go and
 * GoDetached both go through start, which turns a refused thread into an error and offers it to
 * one rate-limited log. WaitGroup and WakeQueue each guard their state with their own mutex and
 * test it again on every wake-up.
 */
#include "internal/base/tasks.h"

#include <pthread.h>

#include <system_error>

namespace drovantis::base {
namespace {

std::function<void()> Named(std::string name, std::function<void()> fn) {
  // Linux refuses a thread name longer than 15 bytes plus the terminating zero, so a longer one is
  // cut rather than lost.
  if (name.size() > 15) name.resize(15);
  return [name = std::move(name), fn = std::move(fn)] {
    pthread_setname_np(pthread_self(), name.c_str());
    fn();
  };
}

// The start-failure log and when it last wrote; shared by every task
// start, guarded by startFailureMu.
std::mutex startFailureMu;
std::function<void(const Error&)> startFailureLog;
std::optional<Clock::time_point> startFailureLogged;

void reportStartFailure(const Error& e) {
  std::function<void(const Error&)> log;
  {
    std::lock_guard lock(startFailureMu);
    const auto now = Clock::now();
    if (startFailureLogged && now - *startFailureLogged < kStartFailureReportEvery) return;
    startFailureLogged = now;
    // The log is copied here and called after the lock is gone, so a slow log holds up no other
    // failing start and may itself call SetStartFailureLog.
    log = startFailureLog;
  }
  if (log) log(e);
}

// start runs fn on a new thread, or reports why the system gave none.
Result<std::thread> start(std::string name, std::function<void()> fn) {
  const std::string shown = name.substr(0, 15);
  try {
    return std::thread(Named(std::move(name), std::move(fn)));
  } catch (const std::system_error& e) {
    Error err = Errorf("start thread {}: {}", shown, e.code().message());
    reportStartFailure(err);
    return Fail(std::move(err));
  }
}

}  // namespace

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
  // Extra Done calls are absorbed: from 1, two of them give 0, then -1 set back to 0.
  if (count_ <= 0) {
    count_ = 0;
    cv_.notify_all();
  }
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return count_ == 0; });
}

bool WaitGroup::WaitFor(Clock::duration d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return count_ == 0; });
}

ThreadGroup::~ThreadGroup() { Join(); }

Status ThreadGroup::Go(std::string name, std::function<void()> fn) {
  auto t = start(std::move(name), std::move(fn));
  if (!t) return Fail(t.error());
  std::lock_guard lock(mu_);
  threads_.push_back(std::move(*t));
  return Ok();
}

void ThreadGroup::Join() {
  // Threads may start more threads while we join, so take them in rounds.
  while (true) {
    std::vector<std::thread> batch;
    {
      // Only the swap holds mu_; joining under it would deadlock with a thread that calls Go
      // before it ends.
      std::lock_guard lock(mu_);
      batch.swap(threads_);
    }
    if (batch.empty()) return;
    for (auto& t : batch) {
      if (t.joinable()) t.join();
    }
  }
}

Status GoDetached(std::string name, std::function<void()> fn) {
  auto t = start(std::move(name), std::move(fn));
  if (!t) return Fail(t.error());
  t->detach();
  return Ok();
}

void SetStartFailureLog(std::function<void(const Error&)> log) {
  std::lock_guard lock(startFailureMu);
  startFailureLog = std::move(log);
}

bool WakeQueue::Poke() {
  std::lock_guard lock(mu_);
  if (full_) return false;
  full_ = true;
  cv_.notify_all();
  return true;
}

bool WakeQueue::TryTake() {
  std::lock_guard lock(mu_);
  const bool was = full_;
  full_ = false;
  return was;
}

bool WakeQueue::Wait(const Context& ctx, Clock::duration d) {
  // The cap of 100 years keeps a huge d, such as Clock::duration::max(), from overflowing the sum.
  const auto until = Clock::now() + std::min<Clock::duration>(d, std::chrono::hours(24 * 365 * 100));
  const uint64_t reg = ctx.OnDone([this] {
    // Taking mu_ keeps this notice from falling between the waiter's test of ctx and its sleep,
    // where it would be missed.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  bool taken;
  {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, until, [&] { return full_ || ctx.Done(); });
    // A poke already in the slot counts even when ctx has ended.
    taken = full_;
    full_ = false;
  }
  ctx.RemoveOnDone(reg);
  return taken;
}

}  // namespace drovantis::base
