#include "internal/dataplane/userspace/net/pipeline.h"

#include <pthread.h>

#include <algorithm>
#include <optional>

namespace drovantis::dataplane {

size_t DefaultWorkers() {
  size_t cores = std::thread::hardware_concurrency();
  if (cores <= 1) return 0;
  return std::min(cores - 1, kMaxWorkers);
}

WorkerPool* SharedWorkerPool() {
  static WorkerPool* const pool = DefaultWorkers() > 0 ? new WorkerPool(DefaultWorkers()) : nullptr;
  return pool;
}

WorkerPool* PoolFor(const std::optional<size_t>& workers, std::unique_ptr<WorkerPool>& own) {
  if (!workers) return SharedWorkerPool();
  if (*workers == 0) return nullptr;
  own = std::make_unique<WorkerPool>(*workers);
  return own.get();
}

WorkerPool::WorkerPool(size_t threads, size_t keep, std::chrono::milliseconds idle)
    : max_(threads), keep_(keep), idle_(idle) {}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> all;
  {
    base::MutexLock lk(mu_);
    stop_ = true;
    for (auto& [id, t] : threads_) all.push_back(std::move(t));
    threads_.clear();
    for (auto& t : ended_) all.push_back(std::move(t));
    ended_.clear();
  }
  cv_.notify_all();
  for (auto& t : all) t.join();
}

size_t WorkerPool::Running() {
  base::MutexLock lk(mu_);
  return running_;
}

void WorkerPool::reap(std::vector<std::thread>& ended) {
  for (auto& t : ended) t.join();
  ended.clear();
}

void WorkerPool::Post(OrderedLane* lane, LaneJob* job) {
  bool wake = false;
  std::vector<std::thread> ended;
  {
    base::MutexLock lk(mu_);
    q_.emplace_back(lane, job);
    ended.swap(ended_);
    // A worker is woken, or started, only when the queue holds more jobs
    // than the workers awake or on their way could take next: a worker
    // that finishes a job looks at the queue before it sleeps, so a job
    // waits at most for one job ahead of it, and a light load keeps few
    // workers busy while a growing queue brings more.
    size_t takers = running_ - sleeping_ + waking_;
    if (q_.size() > takers) {
      if (sleeping_ > waking_) {
        ++waking_;
        wake = true;
      } else if (running_ < max_) {
        ++running_;
        std::thread t([this] { run(); });
        auto id = t.get_id();
        threads_.emplace(id, std::move(t));
      }
    }
  }
  if (wake) cv_.notify_one();
  reap(ended);
}

void WorkerPool::run() {
  pthread_setname_np(pthread_self(), "dp-crypt");
  while (auto next = take()) {
    auto [lane, job] = *next;
    job->Work();
    lane->worked(job);
  }
}

std::optional<std::pair<OrderedLane*, LaneJob*>> WorkerPool::take() {
  base::MutexLock lk(mu_);
  auto ready = [this]() NO_THREAD_SAFETY_ANALYSIS { return !q_.empty() || stop_; };  // runs with mu_ held
  while (!ready()) {
    // Exactly one wake-up per wait, not a wait for the queue: a post that
    // notified counted this worker as on its way (waking_), and each
    // return settles that count, even when another worker took the job.
    bool once = false;
    auto oneWake = [&once] { return std::exchange(once, true); };
    ++sleeping_;
    bool timedOut = false;
    if (running_ > keep_) {
      auto until = std::chrono::steady_clock::now() + idle_;
      lk.WaitUntil(cv_, until, oneWake);
      timedOut = std::chrono::steady_clock::now() >= until;
    } else {
      lk.Wait(cv_, oneWake);
    }
    --sleeping_;
    if (waking_ > 0) --waking_;
    // Checked again under the lock, so that workers idle together never
    // end below the ones kept.
    if (timedOut && !ready() && running_ > keep_) {
      retireLocked();
      return std::nullopt;
    }
  }
  // Queued jobs are still run when stopping: their lanes wait for them.
  if (q_.empty()) {
    retireLocked();
    return std::nullopt;
  }
  auto next = q_.front();
  q_.pop_front();
  return next;
}

// Stopping, the destructor joins every thread; idle, the thread hands
// itself to the next Post (or the destructor) to be joined.
void WorkerPool::retireLocked() {
  --running_;
  auto it = threads_.find(std::this_thread::get_id());
  if (it == threads_.end()) return;
  ended_.push_back(std::move(it->second));
  threads_.erase(it);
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
