// WorkQueue hands work from any task to one serving task (a profile's spoke
// loop) and lets the poster wait for it within its own deadline.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>

#include "internal/base/context.h"
#include "internal/base/mutex.h"

namespace drovantis::base {

class WorkQueue {
 public:
  // One posted piece of work; its poster keeps it to wait for the answer.
  class Item {
   public:
    // WaitUntil: true once the work has run; false when t came first (the
    // work may still run later: it must own what it touches).
    bool WaitUntil(Clock::time_point t);

   private:
    friend class WorkQueue;
    void Run();
    void Answer();

    std::function<void()> fn_;  // set at Post, run once
    Mutex mu_;
    std::condition_variable cv_;
    bool done_ GUARDED_BY(mu_) = false;
  };
  using ItemPtr = std::shared_ptr<Item>;

  // Post queues fn for the serving task.  While no task serves the queue
  // (before Serve, after Stop) fn runs on the caller before Post returns.
  ItemPtr Post(std::function<void()> fn) EXCLUDES(mu_);
  // Serve: the calling task serves the queue from now on.
  void Serve() EXCLUDES(mu_);
  // Stop ends serving: what is still queued is answered without running
  // (the serving task is gone), and later posts run on their callers.
  void Stop() EXCLUDES(mu_);
  // Drain runs what is queued, in order, on the caller (the serving task).
  void Drain() EXCLUDES(mu_);

 private:
  Mutex mu_;
  bool serving_ GUARDED_BY(mu_) = false;
  std::deque<ItemPtr> items_ GUARDED_BY(mu_);
};

}  // namespace drovantis::base
