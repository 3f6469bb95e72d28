// A few threads that run the periodic steps of many tasks by their due
// times, so that a task which mostly waits costs a heap entry, not a
// thread of its own.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/context.h"

namespace drovantis::base {

// Scheduler keeps at least minThreads threads (started on first use) and
// starts more, up to maxThreads, while every thread is busy and a step is
// due: a step that waits on the network delays no other task for long.
// Steps due together run one after the other on the one thread that woke
// for them; another thread takes a step only once it is overdue by a
// tenth of a second.  Threads beyond minThreads end after a while without
// work.  Threads are detached and share the state with the scheduler,
// which may therefore go before them.
class Scheduler {
 public:
  // A step runs once and gives the wait before its next run; nullopt ends
  // the task.
  using Step = std::function<std::optional<Clock::duration>()>;

  Scheduler(size_t minThreads, size_t maxThreads);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Add runs step after first, then after each wait it gives, for as long
  // as ctx runs.  Once ctx ends no run starts, a run under way is not cut
  // short (the step sees ctx itself), and step with its captures is let go
  // at once when idle, else as its run returns.
  void Add(const ContextPtr& ctx, std::string name, Clock::duration first, Step step);

  // KeepThreads starts the minimum of threads where the system refused
  // some before; cheap when they run.
  void KeepThreads();

  // Running gives the threads started and not ended.
  size_t Running() const;

  // DueAt gives when a step waiting wait from now runs.  A wait of
  // kAlignFrom or more ends on the nearest multiple of kGrid of the clock,
  // so that the steps of many tasks with like periods fall due together
  // and run in one wake-up; a quick step whose period is a multiple of
  // kGrid keeps that period exactly.  Shorter waits are kept as given.
  static constexpr Clock::duration kGrid = std::chrono::milliseconds(50);
  static constexpr Clock::duration kAlignFrom = 4 * kGrid;
  static Clock::time_point DueAt(Clock::time_point now, Clock::duration wait);

  // Shared is the process-wide scheduler of the agent's side tasks.
  static Scheduler& Shared();

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace drovantis::base
