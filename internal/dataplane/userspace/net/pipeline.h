// Batches of packets sealed or opened on a pool of worker threads and then
// finished (sent, or written to the device) strictly in the order they were
// submitted.  A session owns one WorkerPool and one OrderedLane per
// direction; the lanes share the pool's threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace drovantis::dataplane {

// A batch's two steps.  Work may run on any thread and at the same time as
// the Work of other jobs of the same lane (it does the cipher work and
// touches nothing but the job's own buffers and thread-safe state).
// Finish runs after the job's Work, on one thread at a time per lane, in
// the order the jobs were submitted; it is where the batch leaves.
class LaneJob {
 public:
  virtual ~LaneJob() = default;
  virtual void Work() = 0;
  virtual void Finish() = 0;

 private:
  friend class OrderedLane;
  bool worked_ = false;  // guarded by the lane
  bool queued_ = false;  // guarded by the lane
};

class OrderedLane;

// Threads that run the Work of posted jobs.  The destructor runs whatever
// is still queued, then joins the threads.
class WorkerPool {
 public:
  explicit WorkerPool(size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  size_t Size() const { return threads_.size(); }
  void Post(OrderedLane* lane, LaneJob* job);

 private:
  // A worker that runs out of work watches the queue for a short while
  // before it sleeps: under load the next batch is usually that close, and
  // a wake-up per batch costs the poster a system call and the batch the
  // time the worker takes to be scheduled again.
  static constexpr auto kSpin = std::chrono::microseconds(200);
  void run();
  bool spinForWork();

  std::atomic<size_t> queued_{0};
  std::atomic<int> spinning_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<OrderedLane*, LaneJob*>> q_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// The worker count a session uses when it is given none: one per core,
// at most kMaxWorkers; 0 (everything inline) on a single core.  Two keep
// up with a direction's reader and in-order sender; more only spread the
// batches thinner, so that each one waits for a worker to wake up.
inline constexpr size_t kMaxWorkers = 2;
size_t DefaultWorkers();

// One direction's order.  Submit may be called from several threads at
// once; jobs finish in the order their Submit calls took the lane.  A job
// belongs to the lane from Submit until its Finish has returned
// (WaitFinished); the caller keeps it alive and does not touch it
// meanwhile.
class OrderedLane {
 public:
  // Without a pool every job runs inline in Submit.
  explicit OrderedLane(WorkerPool* pool) : pool_(pool) {}
  OrderedLane(const OrderedLane&) = delete;
  OrderedLane& operator=(const OrderedLane&) = delete;

  // Work runs on a worker, or on the calling thread when the lane has no
  // pool or when `small` and nothing else is in flight: a lone packet on
  // an idle tunnel then pays no thread hand-over.  Finish runs on whichever
  // thread completes the oldest outstanding Work, possibly this one.
  void Submit(LaneJob* job, bool small);
  // Waits until job has finished (and with it every job submitted before).
  void WaitFinished(LaneJob* job);
  // Waits until every submitted job has finished.
  void Drain();

 private:
  friend class WorkerPool;
  void worked(LaneJob* job);

  WorkerPool* pool_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<LaneJob*> order_;
  bool finishing_ = false;
};

}  // namespace drovantis::dataplane
