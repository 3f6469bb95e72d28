/*
 * Moves posted work to one serving thread, or runs it on the poster while nobody serves. An Item
 * goes from Post through Drain or Stop to Answer, which wakes its waiter.
 */
#include "internal/base/work_queue.h"

namespace drovantis::base {

bool WorkQueue::Item::WaitUntil(Clock::time_point t) {
  MutexLock lk(mu_);
  return lk.WaitUntil(cv_, t, [this]() NO_THREAD_SAFETY_ANALYSIS { return done_; });
}

void WorkQueue::Item::Run() {
  fn_();
  Answer();
}

void WorkQueue::Item::Answer() {
  // Captures are destroyed before done_ is set, so a woken poster finds them gone.
  fn_ = nullptr;
  {
    MutexLock lk(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

WorkQueue::ItemPtr WorkQueue::Post(std::function<void()> fn) {
  auto item = std::make_shared<Item>();
  item->fn_ = std::move(fn);
  {
    MutexLock lk(mu_);
    if (serving_) {
      items_.push_back(item);
      return item;
    }
  }
  // Run outside mu_, so fn may itself call Post.
  item->Run();
  return item;
}

void WorkQueue::Serve() {
  MutexLock lk(mu_);
  serving_ = true;
}

void WorkQueue::Stop() {
  std::deque<ItemPtr> left;
  {
    MutexLock lk(mu_);
    serving_ = false;
    left.swap(items_);
  }
  for (auto& item : left) item->Answer();
}

void WorkQueue::Drain() {
  for (;;) {
    ItemPtr next;
    {
      MutexLock lk(mu_);
      if (items_.empty()) return;
      next = std::move(items_.front());
      items_.pop_front();
    }
    next->Run();
  }
}

}  // namespace drovantis::base
