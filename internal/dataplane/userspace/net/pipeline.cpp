#include "internal/dataplane/userspace/net/pipeline.h"

#include <pthread.h>

#include <algorithm>

namespace drovantis::dataplane {

size_t DefaultWorkers() {
  size_t cores = std::thread::hardware_concurrency();
  if (cores <= 1) return 0;
  return std::min(cores - 1, kMaxWorkers);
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
  bool wake;
  {
    std::lock_guard lk(mu_);
    q_.emplace_back(lane, job);
    // A sleeping worker is woken only when the queue holds more jobs than
    // the workers awake or on their way could take next: a worker that
    // finishes a job looks at the queue before it sleeps, so a job waits
    // at most for one job ahead of it, and a light load keeps few workers
    // busy while a growing queue wakes more.
    size_t takers = threads_.size() - sleeping_ + waking_;
    wake = sleeping_ > waking_ && q_.size() > takers;
    if (wake) ++waking_;
  }
  if (wake) cv_.notify_one();
}

void WorkerPool::run() {
  pthread_setname_np(pthread_self(), "dp-crypt");
  std::unique_lock lk(mu_);
  while (true) {
    while (q_.empty() && !stop_) {
      ++sleeping_;
      cv_.wait(lk);
      --sleeping_;
      if (waking_ > 0) --waking_;
    }
    // Queued jobs are still run when stopping: their lanes wait for them.
    if (q_.empty()) return;
    auto [lane, job] = q_.front();
    q_.pop_front();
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

bool OrderedLane::Finished(LaneJob* job) {
  std::lock_guard lk(mu_);
  return !job->queued_;
}

void OrderedLane::Drain() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return order_.empty(); });
}

FlowLanes::FlowLanes(WorkerPool* pool) {
  size_t n = pool && pool->Size() > 0 ? pool->Size() : 1;
  lanes_.reserve(n);
  for (size_t i = 0; i < n; ++i) lanes_.push_back(std::make_unique<OrderedLane>(pool));
}

}  // namespace drovantis::dataplane
