// One thread that runs the timed chores of every session of the process
// (hub-socket rotation, key-pair pruning, host-name refresh), each at the
// time its last round asked for, instead of a sleeping thread per session.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <thread>

#include "internal/base/mutex.h"

namespace drovantis::dataplane {

class ChoreThread {
 public:
  // A round of one session's chores; gives how long until the next.  It
  // runs on the chore thread, one round at a time for all sessions, so it
  // must not wait long (a slow round delays the others).
  using Round = std::function<std::chrono::milliseconds()>;

  // The process's one chore thread, started with the first chore.  Never
  // destroyed (sessions may close during exit).
  static ChoreThread& Shared();

  ChoreThread() = default;
  ~ChoreThread();
  ChoreThread(const ChoreThread&) = delete;
  ChoreThread& operator=(const ChoreThread&) = delete;

  // Adds a chore whose first round runs at once; gives its id (never 0).
  uint64_t Add(Round round);
  // Runs the chore's next round as soon as the thread is free (nothing for
  // an unknown id or 0).
  void Poke(uint64_t id);
  // Removes the chore; when a round of it is running, waits until it
  // ends, so after Remove the round's captures may go.  Not to be called
  // from a round.
  void Remove(uint64_t id);

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    Round round;
    Clock::time_point due;
  };
  void run();
  // Waits for the chore due first and gives it; false when stopping.
  bool takeDue(base::MutexLock& lk, uint64_t* id, Round* round) REQUIRES(mu_);

  base::Mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Entry> chores_ GUARDED_BY(mu_);
  uint64_t nextId_ GUARDED_BY(mu_) = 1;
  uint64_t running_ GUARDED_BY(mu_) = 0;  // the chore whose round runs now
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(mu_);  // started by the first Add
};

}  // namespace drovantis::dataplane
