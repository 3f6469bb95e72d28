// Batches of packets sealed or opened on a pool of worker threads and then
// finished (sent, or written to the device) strictly in the order they were
// submitted to their lane.  A session has one OrderedLane for what it
// receives and FlowLanes for what it sends: a flow always takes the same
// lane, so its packets keep their order while other flows finish beside
// it.  The lanes of all sessions share one WorkerPool's threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/mutex.h"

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

// Threads that run the Work of posted jobs.  Threads start as work comes
// in, up to Size(): a post starts one only when no worker already awake or
// being woken can take the job, so a light load keeps one worker busy
// instead of many half asleep, and more join as the queue grows.  An idle
// worker sleeps on the pool's condition (a futex, no spinning); beyond the
// first `keep` of them, one that found nothing to do for `idle` ends, so a
// quiet pool costs a thread or none.  The destructor runs whatever is still
// queued, then joins the threads.
class WorkerPool {
 public:
  static constexpr std::chrono::seconds kIdle{10};
  explicit WorkerPool(size_t threads, size_t keep = 1, std::chrono::milliseconds idle = kIdle);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The most threads it runs at once (fixed at construction).
  size_t Size() const { return max_; }
  // The threads running now.
  size_t Running();
  void Post(OrderedLane* lane, LaneJob* job);

 private:
  void run();
  // The next job, waiting for one; nullopt when the calling thread is to
  // end (stopping with nothing queued, or idle beyond the ones kept).
  std::optional<std::pair<OrderedLane*, LaneJob*>> take();
  void retireLocked() REQUIRES(mu_);
  // Joins the threads that ended for idleness (outside the lock).
  void reap(std::vector<std::thread>& ended);

  const size_t max_;
  const size_t keep_;
  const std::chrono::milliseconds idle_;
  base::Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<OrderedLane*, LaneJob*>> q_ GUARDED_BY(mu_);
  size_t running_ GUARDED_BY(mu_) = 0;   // threads started and not ending
  size_t sleeping_ GUARDED_BY(mu_) = 0;  // of them, waiting on cv_
  size_t waking_ GUARDED_BY(mu_) = 0;    // of those, notified and not yet running
  bool stop_ GUARDED_BY(mu_) = false;
  std::unordered_map<std::thread::id, std::thread> threads_ GUARDED_BY(mu_);
  // Threads that ended for idleness, joined by the next Post or the
  // destructor (a thread cannot join itself).
  std::vector<std::thread> ended_ GUARDED_BY(mu_);
};

// The worker count a pool is given when none is: one per core but one
// (the reading tasks keep a core busy of their own), at most kMaxWorkers;
// 0 (everything inline) on a single core.
inline constexpr size_t kMaxWorkers = 8;
size_t DefaultWorkers();

// The process's one pool of DefaultWorkers() threads, shared by every
// session that is given no worker count of its own: the threads follow the
// traffic of all tunnels together rather than each tunnel holding its own.
// Null on a single core.  Never destroyed (sessions may close during exit).
WorkerPool* SharedWorkerPool();

// PoolFor gives the pool of a session asked for workers threads: the
// shared one when no count is given, one of its own made in own for a
// count above 0, none (everything inline) for 0.
WorkerPool* PoolFor(const std::optional<size_t>& workers, std::unique_ptr<WorkerPool>& own);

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

// How long a producer's ring and buffers stay as the traffic left them
// after it stops; then all but what one packet needs goes back.
inline constexpr std::chrono::seconds kBuffersIdle{10};

// A producer's jobs, made as its traffic needs them: the ring adds a job,
// up to window, only when the next one is still in flight, so an idle
// tunnel works in one job's buffers and a busy one in as many as keep the
// workers going.  Job is a LaneJob with `OrderedLane* lane` (the lane it
// was last submitted to, set before its first Next) and `void Shrink()`
// (frees the buffers a quiet job need not keep).  Owned by the one task
// that fills the jobs; the jobs live as long as the ring.
template <typename Job>
class JobRing {
 public:
  JobRing(size_t window, std::function<std::unique_ptr<Job>()> make) : window_(window), make_(std::move(make)) {}
  ~JobRing() { Drain(); }
  JobRing(const JobRing&) = delete;
  JobRing& operator=(const JobRing&) = delete;

  // The job to fill next, once its last Finish has run.
  Job& Next() {
    used_ = true;
    if (jobs_.empty() || (jobs_.size() < window_ && !jobs_[next_]->lane->Finished(jobs_[next_].get()))) {
      jobs_.insert(jobs_.begin() + std::ptrdiff_t(next_), make_());
    }
    Job& j = *jobs_[next_];
    j.lane->WaitFinished(&j);
    return j;
  }
  // After the job Next gave was submitted: one still in flight moves the
  // ring on; one that finished at once stays the next, so a light load
  // keeps working in the same warm buffers.
  void Submitted(Job& j) {
    if (!j.lane->Finished(&j)) next_ = (next_ + 1) % jobs_.size();
  }
  // Whether the ring was used since it was last trimmed.
  bool Used() const { return used_; }
  // How long a quiet producer waits for input before it trims the ring:
  // without limit (-1) once there is nothing to give back.
  int IdleWaitMs() const {
    return used_ ? int(std::chrono::duration_cast<std::chrono::milliseconds>(kBuffersIdle).count()) : -1;
  }
  // Once every job has finished: keeps one job and shrinks it.  Gives
  // false (and keeps everything) while a job is in flight.
  bool Trim() {
    for (auto& j : jobs_) {
      if (!j->lane->Finished(j.get())) return false;
    }
    if (jobs_.size() > 1) jobs_.erase(jobs_.begin() + 1, jobs_.end());
    if (!jobs_.empty()) jobs_.front()->Shrink();
    next_ = 0;
    used_ = false;
    return true;
  }
  size_t Size() const { return jobs_.size(); }
  // Waits until every job has finished.
  void Drain() {
    for (auto& j : jobs_) j->lane->WaitFinished(j.get());
  }

 private:
  size_t window_;
  std::function<std::unique_ptr<Job>()> make_;
  std::vector<std::unique_ptr<Job>> jobs_;
  size_t next_ = 0;
  bool used_ = false;
};

}  // namespace drovantis::dataplane
