// The workers that run local socket requests: a fixed number of threads
// fed from one queue, so that load adds waiting requests, not threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace drovantis::api {

// RequestPool runs submitted tasks on at most `workers` threads.  A worker
// that cannot be started (the system is out of tasks) is tried again on a
// later Submit, at most once a second; until one runs, tasks wait in the
// queue.  Workers are detached: Stop never waits for a task stuck in a
// handler, and a worker ends once its task returns.  Tasks still queued at
// Stop are dropped unrun.
class RequestPool {
 public:
  explicit RequestPool(size_t workers);
  ~RequestPool();
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  void Submit(std::function<void()> task);
  void Stop();
  // Started gives the number of workers that were started and have not
  // ended.
  size_t Started() const;

  struct State;  // shared with the workers

 private:
  void grow();

  std::shared_ptr<State> st_;
};

}  // namespace drovantis::api
