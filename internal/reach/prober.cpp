/*
 * Probes targets over TCP, UDP or ICMP and caches the outcomes, failures as well as successes.
 * Probe looks in the cache, runs the probe for the target's kind without the lock, and stores the
 * result unless the context has ended. The three probes share one small outcome form, with
 * durations taken from the steady clock or from the ping itself. ProbeAll runs Probe once per
 * target, each in its own task.
 */
#include <condition_variable>
#include <optional>

#include "internal/base/tasks.h"
#include "internal/dataplane/host/udpprobe.h"
#include "internal/ping/ping.h"
#include "internal/reach/reach.h"

namespace drovantis::reach {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct Outcome {
  bool alive = false;
  base::Duration rtt{0};
  std::string err;
};

Outcome failed(std::string err) { return {false, base::Duration{0}, std::move(err)}; }

base::Duration since(SteadyClock::time_point start) {
  return std::chrono::duration_cast<base::Duration>(SteadyClock::now() - start);
}

// The time covers the whole dial: name lookup and any addresses that failed before one connected.
Outcome probeTCP(const base::ContextPtr& ctx, const Target& t, base::Duration timeout) {
  if (t.Port <= 0) return failed(fmt::format("tcp: нет порта для {}", t.Address));
  auto start = SteadyClock::now();
  auto st = DialTCP(ctx, t.Address, t.Port, timeout);
  if (!st) return failed(st.error().Message());
  return {true, since(start), ""};
}

Outcome probeUDP(const base::ContextPtr& ctx, const Target& t, base::Duration timeout) {
  if (t.Port <= 0) return failed(fmt::format("udp: нет порта для {}", t.Address));
  auto start = SteadyClock::now();
  auto r = dataplane::ProbeUDP(t.Address, t.Port, timeout);
  auto rtt = since(start);
  // ProbeUDP takes no context, so a cancellation shows only once it has returned. It then
  // overrides the result, even a reachable one.
  if (ctx && ctx->Done()) return failed(ctx->Err()->Message());
  if (!r.Reachable) return failed(fmt::format("udp: {}", r.Err));
  return {true, rtt, ""};
}

// EchoSlot is the one-slot queue the echo task posts into; it lives as
// long as either side holds it, so the task can always post and end.
struct EchoSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<ping::Result>> outcome;
  bool cancelled = false;
};

Outcome probeICMP(const base::ContextPtr& ctx, const Target& t, base::Duration timeout) {
  if (t.Address.empty()) return failed("icmp: пустой адрес");
  // ping::Run is given whole seconds: 2500 ms is cut to 2, and anything below a second is raised
  // to 1.
  int wait = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  if (wait < 1) wait = 1;
  auto slot = std::make_shared<EchoSlot>();
  auto started = base::GoDetached("reach-icmp", [slot, addr = t.Address, wait] {
    auto r = ping::Run("", addr, 1, wait);
    std::lock_guard lock(slot->mu);
    slot->outcome = std::move(r);
    slot->cv.notify_all();
  });
  if (!started) return failed(fmt::format("icmp: {}", started.error().Message()));
  uint64_t watch = 0;
  if (ctx) {
    // Registered before mu is taken, since the callback locks it. It holds its own reference to
    // the slot.
    watch = ctx->OnDone([slot] {
      std::lock_guard lock(slot->mu);
      slot->cancelled = true;
      slot->cv.notify_all();
    });
  }
  std::unique_lock lock(slot->mu);
  // The wait has no time limit of its own; it ends when the echo task posts or the context ends.
  slot->cv.wait(lock, [&] { return slot->outcome.has_value() || slot->cancelled; });
  std::optional<base::Result<ping::Result>> got = slot->outcome;
  // Unlock before removing the callback: removal waits for a running callback, and that callback
  // may be waiting for mu.
  lock.unlock();
  if (ctx) ctx->RemoveOnDone(watch);

  // No outcome means the wait was ended by cancellation, which needs a context, so ctx is not null
  // here. If both had happened, the outcome would win.
  if (!got) return failed(ctx->Err()->Message());
  if (!*got) return failed(got->error().Message());
  const auto& r = **got;
  if (r.Received < 1) return failed(fmt::format("icmp: нет ответа от {}", t.Address));
  return {true, std::chrono::duration_cast<base::Duration>(std::chrono::duration<double, std::milli>(r.Avg)), ""};
}

}  // namespace

std::string String(Kind k) {
  switch (k) {
    case KindUDP: return "udp";
    case KindICMP: return "icmp";
    default: return "tcp";
  }
}

std::string Target::HostPort() const {
  if (Port <= 0 || Kind == KindICMP) return Address;
  return HostPortOf(Address, Port);
}

// Priority is left out, so targets that differ only in it share one cache entry.
std::string Target::Key() const { return fmt::format("{}|{}:{}|{}|{}", Name, Address, Port, Transport, String(Kind)); }

Result Prober::Probe(const base::ContextPtr& ctx, const Target& t) {
  std::string key = t.Key();
  {
    std::lock_guard lock(mu_);
    // With a TTL of 15 s, a result 14.9 s old is served and one exactly 15 s old is probed again.
    if (auto it = cache_.find(key); it != cache_.end() && Now() - it->second.Checked < TTL) return it->second;
  }
  Outcome o;
  switch (t.Kind) {
    case KindUDP: o = probeUDP(ctx, t, Timeout); break;
    case KindICMP: o = probeICMP(ctx, t, Timeout); break;
    default: o = probeTCP(ctx, t, Timeout); break;
  }
  Result r{t, o.alive, o.rtt, std::move(o.err), Now()};
  // After a cancellation the outcome may say nothing about the target; cached, it would be served
  // as a failure until the TTL ran out.
  if (!ctx || !ctx->Done()) {
    std::lock_guard lock(mu_);
    cache_[key] = r;
  }
  return r;
}

std::vector<Result> Prober::ProbeAll(const base::ContextPtr& ctx, const std::vector<Target>& targets) {
  // Sized in full beforehand, so each task writes its own element without a lock and nothing moves
  // while they run.
  std::vector<Result> out(targets.size());
  {
    // The tasks hold references to out, targets and ctx, so the group is scoped to end before out
    // is returned.
    base::ThreadGroup tasks;
    for (size_t i = 0; i < targets.size(); ++i) {
      auto st = tasks.Go("reach-probe", [this, &ctx, &targets, &out, i] { out[i] = Probe(ctx, targets[i]); });
      // A target whose task the system refused counts as failed, uncached.
      if (!st) out[i] = Result{targets[i], false, base::Duration{0}, st.error().Message(), Now()};
    }
  }
  return out;
}

// A probe already running is not affected and stores its result after the flush.
void Prober::Flush() {
  std::lock_guard lock(mu_);
  cache_.clear();
}

std::shared_ptr<Prober> New() { return std::make_shared<Prober>(); }

}  // namespace drovantis::reach
