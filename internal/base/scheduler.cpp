#include "internal/base/scheduler.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <queue>
#include <system_error>
#include <thread>
#include <vector>

namespace drovantis::base {

namespace {

// A thread beyond the minimum that found nothing to do for this long ends.
constexpr auto kIdleEnd = std::chrono::seconds(10);
// A due step left waiting this long (its thread is in a slow step) is
// taken by another thread.
constexpr auto kLate = std::chrono::milliseconds(100);

struct Task {
  ContextPtr ctx;
  std::string name;
  Scheduler::Step step;  // State::mu; held by the running thread while it runs
  bool running = false;  // State::mu
  bool ended = false;    // State::mu; no run starts once set
  uint64_t doneId = 0;   // ctx's OnDone registration, set before the task is queued
};

struct Entry {
  Clock::time_point due;
  uint64_t seq;
  std::shared_ptr<Task> task;
  bool operator>(const Entry& o) const { return due != o.due ? due > o.due : seq > o.seq; }
};

}  // namespace

// Every field is guarded by mu.  One idle thread at a time is the timer:
// it waits for the first due step and then runs the due steps one after
// the other, so steps due together cost one wake-up.  The other idle
// threads are helpers: they wait until the first due step is kLate
// overdue, which happens only while the timer is held up in a slow step.
struct Scheduler::State {
  std::mutex mu;
  std::condition_variable cv;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> due;
  uint64_t seq = 0;
  size_t minThreads = 1;
  size_t maxThreads = 1;
  size_t started = 0;
  size_t idle = 0;
  size_t starting = 0;  // started, not yet at work: as good as idle
  bool stopped = false;
  bool timerWaits = false;                                    // an idle thread is the timer
  Clock::time_point timerUntil;                               // when it wakes (max: not before a notify)
  size_t helpers = 0;                                         // idle threads that are not the timer
  Clock::time_point helpersUntil = Clock::time_point::min();  // the latest they wake

  void pushLocked(Clock::time_point at, std::shared_ptr<Task> t) {
    bool first = due.empty() || at < due.top().due;
    due.push(Entry{at, seq++, std::move(t)});
    // Only a wait that would end too late is cut short; a timer that is
    // running steps finds the entry when it looks again.
    if (first && ((timerWaits && at < timerUntil) || (helpers > 0 && at + kLate < helpersUntil))) cv.notify_all();
  }
};

namespace {

void work(const std::shared_ptr<Scheduler::State>& st);

// startLocked adds a thread; a system out of threads leaves the work to
// the threads there are.
void startLocked(const std::shared_ptr<Scheduler::State>& st) {
  if (st->stopped || st->started >= st->maxThreads) return;
  try {
    std::thread([st] {
      pthread_setname_np(pthread_self(), "side-tasks");
      work(st);
    }).detach();
    st->started++;
    st->starting++;
  } catch (const std::system_error&) {}
}

void keepThreadsLocked(const std::shared_ptr<Scheduler::State>& st) {
  while (st->started < st->minThreads) {
    size_t before = st->started;
    startLocked(st);
    if (st->started == before) return;
  }
}

// finish lets go of an ended task's step and its registration with the
// context, outside the lock: the captures' destructors may take a while,
// and RemoveOnDone waits for a callback that takes the lock.
void finish(std::unique_lock<std::mutex>& lk, const std::shared_ptr<Task>& t, Scheduler::Step step) {
  lk.unlock();
  step = nullptr;
  if (t->doneId != 0 && !t->ctx->Done()) t->ctx->RemoveOnDone(t->doneId);
  lk.lock();
}

// waitLocked waits as the timer when no thread is, else as a helper;
// a thread beyond the minimum wakes no later than its idle end.
void waitLocked(std::unique_lock<std::mutex>& lk, const std::shared_ptr<Scheduler::State>& st,
                Clock::time_point idleSince) {
  const bool timer = !st->timerWaits;
  auto until = Clock::time_point::max();
  if (!st->due.empty()) until = timer ? st->due.top().due : st->due.top().due + kLate;
  if (st->started > st->minThreads) until = std::min(until, idleSince + kIdleEnd);
  st->idle++;
  if (timer) {
    st->timerWaits = true;
    st->timerUntil = until;
  } else {
    st->helpers++;
    st->helpersUntil = std::max(st->helpersUntil, until);
  }
  if (until == Clock::time_point::max()) {
    st->cv.wait(lk);
  } else {
    st->cv.wait_until(lk, until);
  }
  if (timer) {
    st->timerWaits = false;
  } else if (--st->helpers == 0) {
    st->helpersUntil = Clock::time_point::min();
  }
  st->idle--;
}

void work(const std::shared_ptr<Scheduler::State>& st) {
  std::unique_lock lk(st->mu);
  st->starting--;
  auto idleSince = Clock::now();
  // A thread that woke as the timer, or ran a step, takes the steps that
  // are due; a helper only those left overdue.
  bool timer = true;
  while (!st->stopped) {
    while (!st->due.empty() && st->due.top().task->ended) st->due.pop();
    const auto now = Clock::now();
    const bool ready = !st->due.empty() && st->due.top().due <= (timer ? now : now - kLate);
    if (!ready) {
      if (st->started > st->minThreads && now - idleSince >= kIdleEnd) break;
      timer = !st->timerWaits;
      waitLocked(lk, st, idleSince);
      continue;
    }
    timer = true;
    auto t = st->due.top().task;
    st->due.pop();
    if (t->ctx->Done()) {
      t->ended = true;
      finish(lk, t, std::move(t->step));
      continue;
    }
    // One thread stays free to keep the times of the others' tasks while
    // this step runs.
    if (st->idle + st->starting == 0) startLocked(st);
    t->running = true;
    Scheduler::Step step = std::move(t->step);
    lk.unlock();
    std::optional<Clock::duration> next;
    try {
      next = step();
    } catch (...) {
      next.reset();  // a step that throws ends its task, not the thread
    }
    lk.lock();
    t->running = false;
    idleSince = Clock::now();
    if (!next || t->ended || t->ctx->Done()) {
      t->ended = true;
      finish(lk, t, std::move(step));
      continue;
    }
    t->step = std::move(step);
    st->pushLocked(Scheduler::DueAt(idleSince, *next), t);
    // Another thread already waits for the next due step: a thread beyond
    // the minimum is not needed any more.  Left to the idle timeout alone,
    // threads that take turns at the steps would all stay.
    if (st->started > st->minThreads && st->timerWaits) break;
  }
  st->started--;
}

}  // namespace

Scheduler::Scheduler(size_t minThreads, size_t maxThreads) : st_(std::make_shared<State>()) {
  st_->minThreads = minThreads == 0 ? 1 : minThreads;
  st_->maxThreads = std::max(st_->minThreads, maxThreads);
}

Scheduler::~Scheduler() {
  std::lock_guard lk(st_->mu);
  st_->stopped = true;
  st_->cv.notify_all();
}

void Scheduler::Add(const ContextPtr& ctx, std::string name, Clock::duration first, Step step) {
  auto t = std::make_shared<Task>();
  t->ctx = ctx;
  t->name = std::move(name);
  t->step = std::move(step);
  std::weak_ptr<State> wst = st_;
  std::weak_ptr<Task> wt = t;
  // Registered before the task is queued, so no thread can end it first;
  // on a context that has ended already this runs here and now.
  t->doneId = ctx->OnDone([wst, wt] {
    auto s = wst.lock();
    auto task = wt.lock();
    if (!s || !task) return;
    Step dead;
    {
      std::lock_guard lk(s->mu);
      task->ended = true;
      if (!task->running) dead = std::move(task->step);
    }
  });
  std::lock_guard lk(st_->mu);
  if (t->ended || st_->stopped) return;
  keepThreadsLocked(st_);
  st_->pushLocked(DueAt(Clock::now(), first), std::move(t));
}

void Scheduler::KeepThreads() {
  std::lock_guard lk(st_->mu);
  keepThreadsLocked(st_);
}

size_t Scheduler::Running() const {
  std::lock_guard lk(st_->mu);
  return st_->started;
}

Clock::time_point Scheduler::DueAt(Clock::time_point now, Clock::duration wait) {
  if (wait < kAlignFrom) return now + wait;
  const auto at = (now + wait).time_since_epoch();
  const auto slots = (at + kGrid / 2) / kGrid;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(slots * kGrid));
}

Scheduler& Scheduler::Shared() {
  // Never destroyed: side tasks may still be queued as the process ends.
  static Scheduler* s = new Scheduler(2, 32);
  return *s;
}

}  // namespace drovantis::base
