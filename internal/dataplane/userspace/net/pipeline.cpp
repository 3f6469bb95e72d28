#include "internal/dataplane/userspace/net/pipeline.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

namespace drovantis::dataplane {

size_t DefaultWorkers() {
  size_t cores = std::thread::hardware_concurrency();
  if (cores <= 1) return 0;
  return std::min(cores, kMaxWorkers);
}

WorkerPool::WorkerPool(size_t threads) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::Post(OrderedLane* lane, LaneJob* job) {
  {
    std::lock_guard lk(mu_);
    q_.emplace_back(lane, job);
    queued_.fetch_add(1);
  }
  // A spinning worker takes it without a wake-up; one that stops spinning
  // looks at the queue under the lock before it sleeps, so none is missed.
  if (spinning_.load() == 0) cv_.notify_one();
}

bool WorkerPool::spinForWork() {
  spinning_.fetch_add(1);
  auto until = std::chrono::steady_clock::now() + kSpin;
  bool found = false;
  for (int i = 1; !found; ++i) {
    found = queued_.load(std::memory_order_relaxed) > 0;
    if (found || (i % 64 == 0 && std::chrono::steady_clock::now() >= until)) break;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  spinning_.fetch_sub(1);
  return found;
}

void WorkerPool::run() {
  pthread_setname_np(pthread_self(), "dp-crypt");
  std::unique_lock lk(mu_);
  while (true) {
    if (q_.empty() && !stop_) {
      lk.unlock();
      (void)spinForWork();
      lk.lock();
    }
    cv_.wait(lk, [this] { return stop_ || !q_.empty(); });
    // Queued jobs are still run when stopping: their lanes wait for them.
    if (q_.empty()) return;
    auto [lane, job] = q_.front();
    q_.pop_front();
    queued_.fetch_sub(1);
    lk.unlock();
    job->Work();
    lane->worked(job);
    lk.lock();
  }
}

void OrderedLane::Submit(LaneJob* job, bool small) {
  bool inlined;
  {
    std::lock_guard lk(mu_);
    job->worked_ = false;
    job->queued_ = true;
    order_.push_back(job);
    inlined = !pool_ || pool_->Size() == 0 || (small && order_.size() == 1);
  }
  if (!inlined) {
    pool_->Post(this, job);
    return;
  }
  job->Work();
  worked(job);
}

void OrderedLane::worked(LaneJob* job) {
  std::unique_lock lk(mu_);
  job->worked_ = true;
  // Whoever finishes already drains every head that is ready, this one
  // included once it is at the front.
  if (finishing_) return;
  finishing_ = true;
  while (!order_.empty() && order_.front()->worked_) {
    LaneJob* head = order_.front();
    lk.unlock();
    head->Finish();
    lk.lock();
    order_.pop_front();
    head->queued_ = false;
    cv_.notify_all();
  }
  finishing_ = false;
}

void OrderedLane::WaitFinished(LaneJob* job) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [job] { return !job->queued_; });
}

void OrderedLane::Drain() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return order_.empty(); });
}

}  // namespace drovantis::dataplane
