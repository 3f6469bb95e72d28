// Batches of packets sealed or opened on a pool of worker threads and then
// finished (sent, or written to the device) strictly in the order they were
// submitted to their lane.  A session owns one WorkerPool, one OrderedLane
// for what it receives and FlowLanes for what it sends: a flow always
// takes the same lane, so its packets keep their order while other flows
// finish beside it.  The lanes share the pool's threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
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

// Threads that run the Work of posted jobs.  An idle worker sleeps on the
// pool's condition (a futex, no spinning), and a post wakes one only when
// no worker already awake or being woken can take the job: a light load
// keeps one worker busy instead of many half asleep, and more join as the
// queue grows.  The destructor runs whatever is still queued, then joins
// the threads.
class WorkerPool {
 public:
  explicit WorkerPool(size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  size_t Size() const { return threads_.size(); }
  void Post(OrderedLane* lane, LaneJob* job);

 private:
  void run();

  // All guarded by mu_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<OrderedLane*, LaneJob*>> q_;
  size_t sleeping_ = 0;  // workers waiting on cv_
  size_t waking_ = 0;    // of them, notified and not yet running
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// The worker count a session uses when it is given none: one per core
// but one (the reading tasks keep a core busy of their own), at most
// kMaxWorkers; 0 (everything inline) on a single core.  Idle workers cost
// nothing but their stacks: they only wake as the load needs them.
inline constexpr size_t kMaxWorkers = 8;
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
  // Whether job has finished, without waiting: a producer reuses a job
  // that finished inline at once, so an idle tunnel keeps working in the
  // same warm buffers instead of going round its whole ring.
  bool Finished(LaneJob* job);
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

// A direction's lanes by flow: one per worker (one without workers).  The
// caller picks the lane of a batch by the flow hash of its packets
// (FlowHash, net/packet.h) and keeps each batch to one lane.
class FlowLanes {
 public:
  explicit FlowLanes(WorkerPool* pool);
  size_t Count() const { return lanes_.size(); }
  size_t Index(uint32_t flowHash) const { return flowHash % lanes_.size(); }
  OrderedLane& At(size_t i) { return *lanes_[i]; }
  void Drain() {
    for (auto& l : lanes_) l->Drain();
  }

 private:
  std::vector<std::unique_ptr<OrderedLane>> lanes_;
};

}  // namespace drovantis::dataplane
