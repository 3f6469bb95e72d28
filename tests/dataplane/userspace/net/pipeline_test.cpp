// The ordered lanes: jobs whose Work finishes out of order on busy workers
// still finish in the order they were submitted, one Finish at a time,
// and a lone small job on an idle lane stays on the caller's thread.  The
// pool starts its threads as work queues up and ends them when idle.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/dataplane/userspace/net/pipeline.h"

namespace drovantis::dataplane {
namespace {

struct Log {
  std::mutex mu;
  std::vector<std::pair<int, int>> finished;  // (producer, sequence)
  std::atomic<int> inFinish{0};
  std::atomic<bool> overlapped{false};
};

struct TestJob final : LaneJob {
  Log* log = nullptr;
  int producer = 0;
  int seq = 0;
  std::chrono::microseconds work{0};
  std::thread::id workedOn;
  void Work() override {
    workedOn = std::this_thread::get_id();
    std::this_thread::sleep_for(work);
  }
  void Finish() override {
    if (log->inFinish.fetch_add(1) != 0) log->overlapped = true;
    {
      std::lock_guard lk(log->mu);
      log->finished.emplace_back(producer, seq);
    }
    log->inFinish.fetch_sub(1);
  }
};

TEST(OrderedLane, FinishesInSubmissionOrderWhateverOrderTheWorkEnds) {
  struct Case {
    const char* name;
    size_t workers;
    int producers;
    int jobs;     // per producer
    size_t ring;  // jobs each producer keeps in flight
  };
  const Case cases[] = {
      {"inline", 0, 1, 200, 1},
      {"one producer, busy workers", 4, 1, 400, 10},
      {"three producers sharing the lane", 4, 3, 300, 6},
      {"window of one", 3, 2, 200, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerPool pool(c.workers);
    OrderedLane lane(&pool);
    Log log;
    std::vector<std::thread> producers;
    for (int p = 0; p < c.producers; ++p) {
      producers.emplace_back([&, p] {
        std::mt19937 rng(unsigned(p + 1));
        std::vector<std::unique_ptr<TestJob>> ring(c.ring);
        for (auto& j : ring) j = std::make_unique<TestJob>();
        for (int i = 0; i < c.jobs; ++i) {
          TestJob& j = *ring[size_t(i) % ring.size()];
          lane.WaitFinished(&j);
          j.log = &log;
          j.producer = p;
          j.seq = i;
          // Later jobs often take less time than earlier ones.
          j.work = std::chrono::microseconds(rng() % 300);
          lane.Submit(&j, false);
        }
        for (auto& j : ring) lane.WaitFinished(j.get());
      });
    }
    for (auto& t : producers) t.join();
    lane.Drain();

    EXPECT_FALSE(log.overlapped) << "two Finish calls ran at once";
    ASSERT_EQ(log.finished.size(), size_t(c.producers * c.jobs));
    std::vector<int> next(size_t(c.producers), 0);
    for (auto [p, seq] : log.finished) {
      ASSERT_EQ(seq, next[size_t(p)]) << "producer " << p;
      ++next[size_t(p)];
    }
  }
}

TEST(OrderedLane, SmallJobOnAnIdleLaneRunsOnTheCallerButQueuesBehindOthers) {
  WorkerPool pool(2);
  OrderedLane lane(&pool);
  Log log;
  auto self = std::this_thread::get_id();

  TestJob lone;
  lone.log = &log;
  lane.Submit(&lone, true);
  EXPECT_TRUE(lane.Finished(&lone)) << "an inline job is done when Submit returns";
  EXPECT_EQ(lone.workedOn, self);

  // Behind a slow job a small one must not overtake it, so it goes to a
  // worker and still finishes second.
  TestJob slow, small;
  slow.log = small.log = &log;
  slow.seq = 1, small.seq = 2;
  slow.work = std::chrono::milliseconds(30);
  lane.Submit(&slow, false);
  lane.Submit(&small, true);
  EXPECT_FALSE(lane.Finished(&small));
  lane.Drain();
  EXPECT_TRUE(lane.Finished(&small));
  EXPECT_NE(slow.workedOn, self);
  EXPECT_NE(small.workedOn, self);
  ASSERT_EQ(log.finished.size(), 3u);
  EXPECT_EQ(log.finished[1].second, 1);
  EXPECT_EQ(log.finished[2].second, 2);
}

// Jobs whose Work holds its worker until the gate opens.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }
};

struct GatedJob final : LaneJob {
  Gate* gate = nullptr;
  void Work() override {
    std::unique_lock lk(gate->mu);
    gate->cv.wait(lk, [this] { return gate->open; });
  }
  void Finish() override {}
};

bool RunningWithin(WorkerPool& pool, size_t want, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (pool.Running() != want) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(WorkerPool, StartsThreadsAsWorkQueuesUpAndEndsThemWhenIdle) {
  WorkerPool pool(3, 1, std::chrono::milliseconds(50));
  EXPECT_EQ(pool.Running(), 0u) << "a pool with no work yet has no thread";

  Gate gate;
  OrderedLane lane(&pool);
  std::vector<GatedJob> jobs(6);
  for (auto& j : jobs) {
    j.gate = &gate;
    lane.Submit(&j, false);
  }
  // Every worker is held, the queue keeps growing: all of them start and
  // no more.
  EXPECT_TRUE(RunningWithin(pool, 3, std::chrono::seconds(10))) << pool.Running();
  gate.Open();
  lane.Drain();

  EXPECT_TRUE(RunningWithin(pool, 1, std::chrono::seconds(10))) << "idle workers beyond the one kept end";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(pool.Running(), 1u) << "the kept worker stays";

  // Work after the idle period still runs, and a pool that lost threads
  // grows again.  A worker that took its job still counts as one that
  // will look at the queue, so the third thread is certain only once
  // three jobs wait beside the two held: six, as above.
  Gate again;
  std::vector<GatedJob> more(6);
  for (auto& j : more) {
    j.gate = &again;
    lane.Submit(&j, false);
  }
  EXPECT_TRUE(RunningWithin(pool, 3, std::chrono::seconds(10))) << pool.Running();
  again.Open();
  lane.Drain();
}

struct RingJob final : LaneJob {
  OrderedLane* lane = nullptr;
  Gate* gate = nullptr;  // none: the work is done at once
  int shrunk = 0;
  void Work() override {
    if (!gate) return;
    std::unique_lock lk(gate->mu);
    gate->cv.wait(lk, [this] { return gate->open; });
  }
  void Finish() override {}
  void Shrink() { ++shrunk; }
};

TEST(JobRing, GrowsOnlyWhileJobsAreInFlightAndTrimsToOne) {
  WorkerPool pool(2);
  OrderedLane lane(&pool);
  JobRing<RingJob> ring(4, [&] {
    auto j = std::make_unique<RingJob>();
    j->lane = &lane;
    return j;
  });
  EXPECT_EQ(ring.IdleWaitMs(), -1) << "an unused ring has nothing to give back";

  // Jobs that finish at once (small, inline) keep the ring at one job.
  for (int i = 0; i < 10; ++i) {
    RingJob& j = ring.Next();
    lane.Submit(&j, true);
    ring.Submitted(j);
  }
  EXPECT_EQ(ring.Size(), 1u);
  EXPECT_GT(ring.IdleWaitMs(), 0);

  // Held jobs: a new one each time the next is still in flight, up to the
  // window.
  Gate gate;
  for (int i = 0; i < 4; ++i) {
    RingJob& j = ring.Next();
    j.gate = &gate;
    lane.Submit(&j, false);
    ring.Submitted(j);
  }
  EXPECT_EQ(ring.Size(), 4u);
  EXPECT_FALSE(ring.Trim()) << "trimmed with jobs in flight";
  gate.Open();
  lane.Drain();
  EXPECT_TRUE(ring.Trim());
  EXPECT_EQ(ring.Size(), 1u);
  EXPECT_EQ(ring.IdleWaitMs(), -1);
  EXPECT_EQ(ring.Next().shrunk, 1) << "the job kept gives its buffers back";
}

}  // namespace
}  // namespace drovantis::dataplane
