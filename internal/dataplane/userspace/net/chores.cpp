/*
 * Keeps a map of timed rounds and runs them one after another on a single thread that the first
 * Add starts. The thread picks the entry with the earliest due time, runs its round without mu_
 * held, and sets the next due time from the delay the round returned. running_ names the round
 * under way, which lets Remove wait for it.
 */
#include "internal/dataplane/userspace/net/chores.h"

#include <pthread.h>

#include <utility>

namespace drovantis::dataplane {

ChoreThread& ChoreThread::Shared() {
  static ChoreThread* const chores = new ChoreThread();
  return *chores;
}

ChoreThread::~ChoreThread() {
  std::thread t;
  {
    // The thread is moved out under the lock but joined after it is released, because run needs
    // mu_ to see stop_ and return.
    base::MutexLock lk(mu_);
    stop_ = true;
    t = std::move(thread_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
}

uint64_t ChoreThread::Add(Round round) {
  uint64_t id;
  {
    base::MutexLock lk(mu_);
    id = nextId_++;
    chores_[id] = Entry{std::move(round), Clock::now()};
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  cv_.notify_all();
  return id;
}

void ChoreThread::Poke(uint64_t id) {
  {
    base::MutexLock lk(mu_);
    auto it = chores_.find(id);
    if (it == chores_.end()) return;
    it->second.due = Clock::now();
  }
  cv_.notify_all();
}

void ChoreThread::Remove(uint64_t id) {
  if (id == 0) return;
  base::MutexLock lk(mu_);
  chores_.erase(id);
  // The entry is already erased, so a round that is still running is not scheduled again when it
  // ends.
  lk.Wait(cv_, [&]() NO_THREAD_SAFETY_ANALYSIS { return running_ != id; });  // runs with mu_ held
}

void ChoreThread::run() {
  pthread_setname_np(pthread_self(), "dp-chores");
  uint64_t ran = 0;
  std::chrono::milliseconds wait{0};
  while (true) {
    uint64_t id = 0;
    Round round;
    {
      base::MutexLock lk(mu_);
      // Settles the round of the previous pass: waiting Removes are woken, and the delay counts
      // from the round's end, not its start. A chore removed meanwhile is no longer found and
      // stays gone.
      if (ran != 0) {
        running_ = 0;
        if (auto it = chores_.find(ran); it != chores_.end()) it->second.due = Clock::now() + wait;
        cv_.notify_all();
      }
      if (!takeDue(lk, &id, &round)) return;
      running_ = id;
    }
    wait = round();
    // The bookkeeping waits for the next pass so that this pass's copy of the round, with its
    // captures, is destroyed before running_ is cleared and Remove can return.
    ran = id;
  }
}

bool ChoreThread::takeDue(base::MutexLock& lk, uint64_t* id, Round* round) {
  while (!stop_) {
    // The chore due first; without any, the thread sleeps until one comes.
    auto first = chores_.end();
    for (auto it = chores_.begin(); it != chores_.end(); ++it) {
      if (first == chores_.end() || it->second.due < first->second.due) first = it;
    }
    if (first == chores_.end()) {
      lk.Wait(cv_, [&]() NO_THREAD_SAFETY_ANALYSIS { return stop_ || !chores_.empty(); });  // runs with mu_ held
      continue;
    }
    auto due = first->second.due;
    if (due > Clock::now()) {
      // Woken early by an Add, a Poke or a Remove, or on time: look again.
      bool once = false;
      // The predicate is false when first asked and true after that, so one wakeup of whatever
      // cause ends the wait and the earliest chore is chosen anew.
      lk.WaitUntil(cv_, due, [&once] { return std::exchange(once, true); });
      continue;
    }
    *id = first->first;
    *round = first->second.round;
    return true;
  }
  return false;
}

}  // namespace drovantis::dataplane
