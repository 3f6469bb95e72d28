#include "internal/api/local/local_pool.h"

#include <condition_variable>
#include <atomic>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>

#include "internal/base/context.h"

namespace drovantis::api {

namespace {
constexpr auto kRetryStart = std::chrono::seconds(1);
// A worker that has just finished looks for the next task a moment before
// it sleeps: the next request of a busy client is usually that close, and
// a sleeping worker costs a wake-up on every request.  Only one worker at
// a time does so, which bounds the cost to one core's moment.
constexpr auto kLinger = std::chrono::microseconds(300);
}  // namespace

// Shared with the workers, which may outlive the pool.
struct RequestPool::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  std::atomic<size_t> queued{0};  // tasks.size(), read without the lock
  std::atomic<bool> lingering{false};  // one worker at a time waits awake
  bool stopped = false;
  size_t target = 0;
  size_t started = 0;
  base::Clock::time_point lastFailure{};
};

namespace {

void work(const std::shared_ptr<RequestPool::State>& st) {
  std::unique_lock lk(st->mu);
  for (;;) {
    st->cv.wait(lk, [&] { return st->stopped || !st->tasks.empty(); });
    if (st->stopped) break;
    auto task = std::move(st->tasks.front());
    st->tasks.pop_front();
    st->queued--;
    lk.unlock();
    try {
      task();
    } catch (...) {
      // A task answers its own request; nothing here can do better.
    }
    task = nullptr;  // its captures go before the lock is taken again
    if (!st->lingering.exchange(true)) {
      for (auto until = base::Clock::now() + kLinger; st->queued.load() == 0 && base::Clock::now() < until;) {
        std::this_thread::yield();
      }
      st->lingering = false;
    }
    lk.lock();
  }
  st->started--;
}

}  // namespace

RequestPool::RequestPool(size_t workers) : st_(std::make_shared<State>()) {
  st_->target = workers == 0 ? 1 : workers;
  grow();
}

RequestPool::~RequestPool() { Stop(); }

// grow starts the missing workers; a failure stops it until a second has
// passed, since the system will hardly have tasks to spare sooner.
void RequestPool::grow() {
  std::unique_lock lk(st_->mu);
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
  {
    std::lock_guard lk(st_->mu);
    if (st_->stopped) return;
    st_->tasks.push_back(std::move(task));
    st_->queued++;
    short_of_workers = st_->started < st_->target;
  }
  st_->cv.notify_one();
  if (short_of_workers) grow();
}

void RequestPool::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lk(st_->mu);
    st_->stopped = true;
    dropped.swap(st_->tasks);
    st_->queued = 0;
  }
  st_->cv.notify_all();
}

size_t RequestPool::Started() const {
  std::lock_guard lk(st_->mu);
  return st_->started;
}

}  // namespace drovantis::api
