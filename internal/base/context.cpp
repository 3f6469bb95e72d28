#include "internal/base/context.h"

#include <algorithm>
#include <map>
#include <system_error>
#include <thread>

namespace drovantis::base {
namespace {

Error CanceledError() { return Error("context canceled", ErrorKind::kCanceled); }
Error DeadlineError() { return Error("context deadline exceeded", ErrorKind::kDeadline); }

// FarFuture stands for "no limit in practice" and keeps time arithmetic
// away from overflow.
constexpr Clock::duration kFar = std::chrono::hours(24 * 365 * 100);

Clock::time_point After(Clock::duration d) {
  const auto now = Clock::now();
  return d >= kFar ? now + kFar : now + d;
}

// One thread serves every deadline: contexts with timeouts are created per
// request, and a thread each would cost far more than the work they guard.
class TimerService {
 public:
  using Fire = std::function<void()>;

  static TimerService& Get() {
    // Never destroyed: timers may be dropped during static destruction.
    static TimerService* service = new TimerService();
    return *service;
  }

  uint64_t Add(Clock::time_point when, Fire fire) {
    std::lock_guard lock(mu_);
    // A system out of tasks refuses the thread: the timer waits in the
    // list, and the next Add tries again.
    if (!started_) {
      try {
        std::thread([this] { Loop(); }).detach();
        started_ = true;
      } catch (const std::system_error&) {}
    }
    const uint64_t id = next_id_++;
    const bool earliest = timers_.empty() || when < timers_.begin()->first;
    index_[id] = timers_.emplace(when, Entry{id, std::move(fire)});
    if (earliest) cv_.notify_one();
    return id;
  }

  void Remove(uint64_t id) {
    Fire dropped;
    std::lock_guard lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return;
    dropped = std::move(it->second->second.fire);
    timers_.erase(it->second);
    index_.erase(it);
  }

 private:
  struct Entry {
    uint64_t id;
    Fire fire;
  };

  void Loop() {
    std::unique_lock lock(mu_);
    while (true) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = timers_.begin();
      // A copy: the entry may be removed while we wait.
      const Clock::time_point when = first->first;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      Fire fire = std::move(first->second.fire);
      index_.erase(first->second.id);
      timers_.erase(first);
      lock.unlock();
      fire();
      fire = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  uint64_t next_id_ = 1;
  std::multimap<Clock::time_point, Entry> timers_;
  std::map<uint64_t, std::multimap<Clock::time_point, Entry>::iterator> index_;
};

// TimerHandle removes its timer when the context that armed it goes away
// or ends first.
class TimerHandle {
 public:
  explicit TimerHandle(uint64_t id) : id_(id) {}
  ~TimerHandle() { TimerService::Get().Remove(id_); }
  TimerHandle(const TimerHandle&) = delete;
  TimerHandle& operator=(const TimerHandle&) = delete;

 private:
  uint64_t id_;
};

}  // namespace

Context::~Context() {
  // The parent's callback holds only a weak reference, so there is no need
  // to wait for it.
  if (parent_ && parent_reg_ != 0) parent_->Unregister(parent_reg_, false);
}

bool Context::Done() const {
  std::lock_guard lock(mu_);
  return err_.has_value();
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(mu_);
  return deadline_;
}

bool Context::Sleep(Clock::duration d) const {
  const auto until = After(d);
  std::unique_lock lock(mu_);
  return !cv_.wait_until(lock, until, [this] { return err_.has_value(); });
}

void Context::WaitDone() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return err_.has_value(); });
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      const uint64_t id = next_id_++;
      if (!never_done_) on_done_.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveOnDone(uint64_t id) const { Unregister(id, true); }

void Context::Unregister(uint64_t id, bool wait_for_running) const {
  std::function<void()> dropped;
  std::unique_lock lock(mu_);
  auto it = std::find_if(on_done_.begin(), on_done_.end(), [id](const auto& e) { return e.first == id; });
  if (it != on_done_.end()) {
    dropped = std::move(it->second);
    on_done_.erase(it);
    lock.unlock();
    return;
  }
  if (wait_for_running && firing_ && *firing_ != std::this_thread::get_id()) {
    cv_.wait(lock, [this] { return !firing_; });
  }
}

void Context::CancelWith(Error e) {
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  ContextPtr parent;
  uint64_t parent_reg = 0;
  std::shared_ptr<void> timer;
  {
    std::lock_guard lock(mu_);
    if (err_ || never_done_) return;
    err_ = std::move(e);
    callbacks.swap(on_done_);
    parent.swap(parent_);
    parent_reg = parent_reg_;
    timer.swap(timer_);
    firing_ = std::this_thread::get_id();
  }
  cv_.notify_all();
  // An ended child no longer needs its parent's signal.
  if (parent && parent_reg != 0) parent->Unregister(parent_reg, false);
  parent.reset();
  timer.reset();
  for (auto& [id, fn] : callbacks) fn();
  callbacks.clear();
  {
    std::lock_guard lock(mu_);
    firing_.reset();
  }
  cv_.notify_all();
}

void Context::ArmTimer(Clock::time_point t) {
  std::weak_ptr<Context> weak = weak_from_this();
  const uint64_t id = TimerService::Get().Add(t, [weak] {
    if (auto self = weak.lock()) self->CancelWith(DeadlineError());
  });
  auto handle = std::make_shared<TimerHandle>(id);
  std::lock_guard lock(mu_);
  if (!err_) timer_ = std::move(handle);
}

ContextPtr Context::Background() {
  // Never destroyed: detached threads may still hold it while the process
  // exits.
  static const ContextPtr* background = [] {
    auto* c = new ContextPtr(new Context());
    (*c)->never_done_ = true;
    return c;
  }();
  return *background;
}

std::pair<ContextPtr, CancelFunc> Context::NewChild(const ContextPtr& parent,
                                                    std::optional<Clock::time_point> deadline) {
  ContextPtr p = parent ? parent : Background();
  ContextPtr child(new Context());
  if (auto pd = p->Deadline(); pd && (!deadline || *pd < *deadline)) deadline = pd;
  child->deadline_ = deadline;

  if (!p->never_done_) {
    std::weak_ptr<Context> weak = child;
    Context* raw_parent = p.get();
    const uint64_t reg = p->OnDone([weak, raw_parent] {
      auto c = weak.lock();
      if (!c) return;
      auto err = raw_parent->Err();
      c->CancelWith(err ? *err : CanceledError());
    });
    std::lock_guard lock(child->mu_);
    if (!child->err_) {
      child->parent_ = p;
      child->parent_reg_ = reg;
    }
  }
  if (deadline) {
    if (*deadline <= Clock::now()) {
      child->CancelWith(DeadlineError());
    } else {
      // The parent's timer would do too, but the parent may be dropped
      // while the child lives on.
      child->ArmTimer(*deadline);
    }
  }
  std::weak_ptr<Context> weak = child;
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->CancelWith(CanceledError());
  };
  return {child, cancel};
}

std::pair<ContextPtr, CancelFunc> Context::WithCancel(const ContextPtr& parent) {
  return NewChild(parent, std::nullopt);
}

std::pair<ContextPtr, CancelFunc> Context::WithTimeout(const ContextPtr& parent, Clock::duration d) {
  return NewChild(parent, After(d));
}

std::pair<ContextPtr, CancelFunc> Context::WithDeadline(const ContextPtr& parent, Clock::time_point t) {
  return NewChild(parent, t);
}

}  // namespace drovantis::base
