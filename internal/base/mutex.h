// The locks of the agent and the local API: std::mutex, std::shared_mutex
// and std::timed_mutex under clang's thread-safety attributes, with their
// scoped holders.  ThreadSanitizer sees them as the standard locks they
// are; the thread-safety build checks that every GUARDED_BY field is
// touched with its lock held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "internal/base/thread_annotations.h"

namespace drovantis::base {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // For a condition variable's wait, which gives the lock back before it
  // returns; the caller holds the lock around the call.
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

class CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

class CAPABILITY("mutex") TimedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  // try_lock_until waits on the system clock: libstdc++ waits for a
  // steady-clock deadline with pthread_mutex_clocklock, which
  // ThreadSanitizer does not intercept (it would see the unlock only).
  bool try_lock_until(std::chrono::steady_clock::time_point t) TRY_ACQUIRE(true) {
    const auto left = t - std::chrono::steady_clock::now();
    return mu_.try_lock_until(std::chrono::system_clock::now() +
                              std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }

 private:
  std::timed_mutex mu_;
};

// MutexLock holds a Mutex for its scope.  Wait and WaitUntil wait on a
// condition variable with the lock given back meanwhile, as
// std::condition_variable does with a std::unique_lock.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lk_(mu.native()) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  template <typename Pred>
  void Wait(std::condition_variable& cv, Pred pred) {
    cv.wait(lk_, std::move(pred));
  }
  template <typename Clock, typename Dur, typename Pred>
  bool WaitUntil(std::condition_variable& cv, const std::chrono::time_point<Clock, Dur>& t, Pred pred) {
    return cv.wait_until(lk_, t, std::move(pred));
  }
  template <typename Rep, typename Period, typename Pred>
  bool WaitFor(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& d, Pred pred) {
    return cv.wait_for(lk_, d, std::move(pred));
  }

 private:
  std::unique_lock<std::mutex> lk_;
};

// WriterLock and ReaderLock hold a SharedMutex exclusively or shared.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// TimedLock holds a TimedMutex for its scope.
class SCOPED_CAPABILITY TimedLock {
 public:
  explicit TimedLock(TimedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~TimedLock() RELEASE() { mu_.unlock(); }
  TimedLock(const TimedLock&) = delete;
  TimedLock& operator=(const TimedLock&) = delete;

 private:
  TimedMutex& mu_;
};

// SharedSlot holds a record one task replaces whole and others read: a
// shared pointer swapped and copied under a short lock.  (libstdc++ 12's
// std::atomic<std::shared_ptr> locks in a way ThreadSanitizer cannot see.)
template <typename T>
class SharedSlot {
 public:
  std::shared_ptr<T> load() const {
    MutexLock lk(mu_);
    return p_;
  }
  // The old record goes when its last reader lets go, outside the lock.
  void store(std::shared_ptr<T> v) {
    MutexLock lk(mu_);
    p_.swap(v);
  }

 private:
  mutable Mutex mu_;
  std::shared_ptr<T> p_ GUARDED_BY(mu_);
};

}  // namespace drovantis::base
