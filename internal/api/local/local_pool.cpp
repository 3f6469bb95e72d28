#include "internal/api/local/local_pool.h"

#include <pthread.h>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/mutex.h"

namespace drovantis::api {

namespace {
constexpr auto kRetryStart = std::chrono::seconds(1);
}  // namespace

// Shared with the workers, which may outlive the pool.  Every field but cv
// is guarded by mu.  Idle workers sleep on cv; a submit wakes one of them only
// when the sleepers outnumber the wake-ups already on their way, so a task
// that a finishing worker will pick up anyway costs no wake-up, and no
// worker is ever woken to find nothing.
struct RequestPool::State {
  base::Mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks GUARDED_BY(mu);
  size_t sleeping GUARDED_BY(mu) = 0;  // workers waiting on cv
  size_t waking GUARDED_BY(mu) = 0;    // of them, notified and not yet running
  bool stopped GUARDED_BY(mu) = false;
  size_t target GUARDED_BY(mu) = 0;
  size_t started GUARDED_BY(mu) = 0;
  base::Clock::time_point lastFailure GUARDED_BY(mu){};
};

namespace {

// nextTask waits for a task; none once the pool is stopped.  Every return
// from the wait uses up one wake-up on its way, if any is.
std::function<void()> nextTask(RequestPool::State& st) {
  base::MutexLock lk(st.mu);
  bool asleep = false;
  lk.Wait(st.cv, [&]() NO_THREAD_SAFETY_ANALYSIS {  // runs with mu held
    if (asleep) {
      st.sleeping--;
      if (st.waking > 0) st.waking--;
    }
    asleep = !st.stopped && st.tasks.empty();
    if (asleep) st.sleeping++;
    return !asleep;
  });
  if (st.stopped) {
    st.started--;
    return nullptr;
  }
  auto task = std::move(st.tasks.front());
  st.tasks.pop_front();
  return task;
}

void work(const std::shared_ptr<RequestPool::State>& st) {
  while (auto task = nextTask(*st)) {
    try {
      task();
    } catch (...) {
      // A task answers its own request; nothing here can do better.
    }
    // The task's captures go here, before the lock is taken again.
  }
}

}  // namespace

RequestPool::RequestPool(size_t workers) : st_(std::make_shared<State>()) {
  {
    base::MutexLock lk(st_->mu);
    st_->target = workers == 0 ? 1 : workers;
  }
  grow();
}

RequestPool::~RequestPool() { Stop(); }

// grow starts the missing workers; a failure stops it until a second has
// passed, since the system will hardly have tasks to spare sooner.
void RequestPool::grow() {
  base::MutexLock lk(st_->mu);
  while (!st_->stopped && st_->started < st_->target) {
    if (st_->lastFailure != base::Clock::time_point{} && base::Clock::now() - st_->lastFailure < kRetryStart) return;
    st_->started++;
    try {
      std::thread t([st = st_] {
        pthread_setname_np(pthread_self(), "local-req");
        work(st);
      });
      t.detach();
    } catch (const std::system_error&) {
      st_->started--;
      st_->lastFailure = base::Clock::now();
      return;
    }
  }
}

void RequestPool::Submit(std::function<void()> task) {
  bool short_of_workers;
  bool wake = false;
  {
    base::MutexLock lk(st_->mu);
    if (st_->stopped) return;
    st_->tasks.push_back(std::move(task));
    if (st_->sleeping > st_->waking) {
      st_->waking++;
      wake = true;
    }
    short_of_workers = st_->started < st_->target;
  }
  if (wake) st_->cv.notify_one();
  if (short_of_workers) grow();
}

void RequestPool::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    base::MutexLock lk(st_->mu);
    st_->stopped = true;
    dropped.swap(st_->tasks);
  }
  st_->cv.notify_all();
}

size_t RequestPool::Started() const {
  base::MutexLock lk(st_->mu);
  return st_->started;
}

}  // namespace drovantis::api
