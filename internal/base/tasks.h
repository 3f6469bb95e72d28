// Tasks: a counter of running work that shut-down waits on with a limit,
// a group of joined threads, and a one-slot wake-up queue.
//
// A system out of tasks (a pids limit, RLIMIT_NPROC, memory) refuses new
// threads.  Starting one then gives the caller an error instead of ending
// the process; the caller decides what the missing task costs (a probe
// that failed, work tried again at its next tick).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/context.h"

namespace drovantis::base {

// WaitGroup is Go's sync.WaitGroup, with a wait that has a time limit.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();
  // WaitFor gives false when the count did not reach zero within d.
  bool WaitFor(Clock::duration d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// ThreadGroup starts named threads and joins them all in Join (and in its
// destructor).  Threads must end on their own, typically on a context.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Go starts fn on a new thread; name (at most 15 bytes) shows in
  // /proc/self/task/*/comm.  When no thread can be had, fn is dropped
  // without running and the error says so (see ReportStartFailure).
  Status Go(std::string name, std::function<void()> fn);
  void Join();

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

// Go starts a detached thread (for the tasks that live until the process
// ends); name and failure as for ThreadGroup::Go.
Status GoDetached(std::string name, std::function<void()> fn);

// Failed starts are reported to the log set here (the agent's warning
// log; none by default), at most once per kStartFailureReportEvery for
// the whole process: a system out of tasks fails many starts at once, and
// every caller still gets its own error.
inline constexpr auto kStartFailureReportEvery = std::chrono::seconds(30);
void SetStartFailureLog(std::function<void(const Error&)> log);

// WakeQueue is a one-slot channel: Poke never blocks and a second poke
// before the wake-up is taken is lost.
class WakeQueue {
 public:
  // Poke gives false when the slot was already full.
  bool Poke();
  // Wait takes the slot, waiting at most d or until ctx ends; true when a
  // poke was taken.
  bool Wait(const Context& ctx, Clock::duration d);
  bool TryTake();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool full_ = false;
};

}  // namespace drovantis::base
