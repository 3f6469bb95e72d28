/*
 * Fans events out to subscribers, each with its own bounded queue. Publish encodes an event once
 * and pushes the same frame to the queues in subs; consumers take frames with the blocking Pop, or
 * with TryPop when the notify callback prompts them. The broker's mu is taken before a queue's
 * mu_, so code holding mu_ must not call the broker.
 */
#include "internal/api/local/local_server.h"

namespace drovantis::api {

void EventQueue::SetNotify(std::function<void()> fn) {
  base::MutexLock lk(mu_);
  notify_ = std::move(fn);
}

bool EventQueue::TryPush(Frame f) {
  {
    base::MutexLock lk(mu_);
    if (closed_ || frames_.size() >= kCapacity) return false;
    frames_.push_back(std::move(f));
    cv_.notify_all();
  }
  // Runs after mu_ is released, so the callback may take from this queue; under Publish the
  // broker's mu is still held.
  if (notify_) notify_();
  return true;
}

void EventQueue::Close() {
  {
    base::MutexLock lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  if (notify_) notify_();
}

void EventQueue::Interrupt() {
  base::MutexLock lk(mu_);
  interrupted_ = true;
  cv_.notify_all();
}

// Frames still queued when the broker closed the queue are delivered first,
// as a closed channel still yields what it holds.
EventQueue::Popped EventQueue::Pop(std::chrono::steady_clock::time_point until) {
  base::MutexLock lk(mu_);
  // The predicate runs with mu_ held.
  lk.WaitUntil(cv_, until, [&]() NO_THREAD_SAFETY_ANALYSIS { return interrupted_ || closed_ || !frames_.empty(); });
  return takeLocked();
}

EventQueue::Popped EventQueue::TryPop() {
  base::MutexLock lk(mu_);
  return takeLocked();
}

EventQueue::Popped EventQueue::takeLocked() {
  Popped out;
  // An interrupt wins over queued frames, which stay queued. A Pop that timed out returns with
  // nothing set.
  if (interrupted_) {
    out.interrupted = true;
  } else if (!frames_.empty()) {
    out.frame = std::move(frames_.front());
    frames_.pop_front();
  } else {
    out.closed = closed_;
  }
  return out;
}

std::shared_ptr<EventQueue> broker::Subscribe() { return Subscribe(nullptr); }

std::shared_ptr<EventQueue> broker::Subscribe(std::function<void()> notify) {
  auto q = std::make_shared<EventQueue>();
  // Set before the queue joins subs, because TryPush and Close read notify_ without mu_.
  if (notify) q->SetNotify(std::move(notify));
  base::MutexLock lk(mu);
  subs.insert(q);
  return q;
}

void broker::Unsubscribe(const std::shared_ptr<EventQueue>& q) {
  base::MutexLock lk(mu);
  if (subs.erase(q) > 0) q->Close();
}

void broker::Publish(const std::string& event, const base::Json& data) {
  auto line = encodeEvent(event, data);
  if (!line) return;
  auto frame = std::make_shared<const std::string>(*line + "\n");
  base::MutexLock lk(mu);
  for (auto it = subs.begin(); it != subs.end();) {
    // A full queue ends its subscription, so a slow reader never delays the others.
    if ((*it)->TryPush(frame)) {
      ++it;
      continue;
    }
    (*it)->Close();
    it = subs.erase(it);
  }
}

}  // namespace drovantis::api
