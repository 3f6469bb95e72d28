// Tasks: a counter of running work that shut-down waits on with a limit,
// a group of joined threads, and a one-slot wake-up queue.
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
  // /proc/self/task/*/comm.
  void Go(std::string name, std::function<void()> fn);
  void Join();

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

// Go starts a detached thread (for the tasks that live until the process
// ends); name as for ThreadGroup::Go.
void GoDetached(std::string name, std::function<void()> fn);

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
