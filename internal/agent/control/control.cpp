/*
 * Chooses, checks and swaps the hub connection that a spoke profile uses for control calls.
 * Candidate addresses become clients through dialTarget, a probe proves each one answers, and
 * probeControl races them so that one client survives. Failover and the move to the primary hub
 * differ in how they pick and test a target, but both finish in adoptControl, which replaces the
 * profile's client and remembers its address. The clock and the view of hub selection are
 * process-wide hooks under one mutex, and they must be installed before the passes that depend on
 * them.
 */
#include "internal/agent/control/control.h"

#include <stdlib.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "internal/api/hub/client_pin.h"
#include "internal/api/hub/tls.h"
#include "internal/base/files.h"
#include "internal/base/gofmt.h"
#include "internal/base/tasks.h"
#include "internal/logx/logx.h"

namespace drovantis::agent {
namespace v1 = ::drovantis::v1;

namespace {

// Applies to each call separately, so a hub without Ping may take up to 2 s for Ping and 2 s more
// for FetchConfig.
constexpr auto kProbeLimit = std::chrono::seconds(2);
constexpr auto kAliveLimit = std::chrono::milliseconds(1500);
constexpr int64_t kHubReturnS = 30;
constexpr int64_t kOutageLogS = 30;

// Guards the three hooks below. It is not recursive, so code that runs while it is held must not
// call back into the setters or controlNowUnix.
std::mutex g_mu;
std::function<int64_t()> g_now;
FailoverHubView g_view;
std::function<std::pair<bool, bool>(SpokeProfile&, const base::ContextPtr&)> g_selectionBFD;

void closeClient(const api::ClientPtr& c) {
  if (c) (void)c->Close();
}

// Returns a copy in which both functions are set, so callers need no null test and run them
// without holding g_mu. The verdict comes from the installed view first, then from hub selection,
// and last from a stub whose (false, false) means that nothing is known, not that the hub is down.
FailoverHubView hubView() {
  std::lock_guard lk(g_mu);
  FailoverHubView v = g_view;
  if (!v.activeName) v.activeName = dataPlaneHubName;
  if (!v.aliveBFD) v.aliveBFD = g_selectionBFD;
  if (!v.aliveBFD) v.aliveBFD = [](SpokeProfile&, const base::ContextPtr&) { return std::pair{false, false}; };
  return v;
}

// Copied under liveMu, so a dial works from one whole identity even if the profile's identity is
// replaced meanwhile.
pki::Identity identityOf(const SpokeProfile& p) {
  std::lock_guard lk(p.liveMu);
  return p.id;
}

// Only the status matters here: the fetched configuration is dropped and never applied by the
// callers.
grpc::Status fetchDiscarded(const api::ClientPtr& cl, const SpokeProfile& p, const base::ContextPtr& ctx,
                            base::Clock::duration limit) {
  v1::FetchRequest req;
  req.set_node_id(nodeNameOf(p));
  v1::FetchResponse resp;
  api::CallContext call(ctx, limit);
  return cl->Node().FetchConfig(call, req, &resp);
}

}  // namespace

// The order of the tests decides the label. Typed errors come before text matching, and a refused
// connection comes before the TLS words: "tls: connection refused" gives "отказ соединения", not
// "TLS".
std::string failureReason(const base::Error& e) {
  if (api::IsSPKIMismatch(e)) return "пин не совпадает";
  if (e.Is(base::ErrorKind::kTimeout) || e.Is(base::ErrorKind::kDeadline) ||
      e.RpcCode() == static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED)) {
    return "таймаут";
  }
  // A lower-case copy serves the matching only; the fallback clips the message in its original
  // case.
  std::string m = e.Message();
  for (char& ch : m) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (m.find("connection refused") != std::string::npos) return "отказ соединения";
  if (m.find("handshake") != std::string::npos || m.find("ssl") != std::string::npos ||
      m.find("tls") != std::string::npos) {
    return "TLS";
  }
  return logx::Clip(e.Message());
}

std::string failureList(const probeWinner& w) {
  std::string out;
  for (const auto& f : w.failures) out += (out.empty() ? ": " : "; ") + f;
  return out;
}

std::string controlTarget::label() const { return name.empty() ? addr : name + " (" + addr + ")"; }

int64_t controlNowUnix() {
  {
    std::lock_guard lk(g_mu);
    // The replacement clock runs with g_mu held, so it must not use this function or the setters
    // itself.
    if (g_now) return g_now();
  }
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void warnPass(SpokeProfile& p, const std::string& line) {
  if (auto admitted = p.passWarnings.Admit(line, controlNowUnix())) logx::Warnf("{}", *admitted);
}

void clearPassWarnings(SpokeProfile& p) { p.passWarnings.Clear(); }

void setControlClockForTest(std::function<int64_t()> now) {
  std::lock_guard lk(g_mu);
  g_now = std::move(now);
}

void setFailoverHubView(FailoverHubView v) {
  std::lock_guard lk(g_mu);
  g_view = std::move(v);
}

void installHubSelectionBFD(std::function<std::pair<bool, bool>(SpokeProfile&, const base::ContextPtr&)> aliveBFD) {
  std::lock_guard lk(g_mu);
  g_selectionBFD = std::move(aliveBFD);
}

std::string dataPlaneHubName(const SpokeProfile& p) {
  if (!p.subnet.empty()) {
    if (auto spec = lastSpecOf(p)) {
      for (const auto& peer : spec->Peers) {
        if (peer.Direct || peer.Name.empty()) continue;
        for (const auto& a : peer.AllowedIPs) {
          // The comparison is on text, so the subnet must be spelled exactly as in the peer's
          // list; an equal range written differently does not match.
          if (a == p.subnet) return peer.Name;
        }
      }
    }
  }
  return p.masterHub.empty() ? p.hubActive : p.masterHub;
}

// Pins are looked up by address, so "last" and "join" also get the pin of a known hub at the same
// endpoint. With lastGoodAddr and addr both a:1 and hubs A at a:1 and B at b:1, the result is
// "last" at a:1 with A's pin, then B.
std::vector<controlTarget> controlCandidates(const SpokeProfile& p) {
  std::map<std::string, std::string> pins;
  for (const auto& h : p.knownHubs) {
    if (!h.ControlEp.empty() && !h.Pin.empty()) pins[h.ControlEp] = h.Pin;
  }
  std::vector<controlTarget> out;
  std::set<std::string> seen;
  auto emit = [&](const std::string& name, const std::string& addr) {
    // The first name given to an address wins; empty addresses are dropped before they reach the
    // set.
    if (addr.empty() || !seen.insert(addr).second) return;
    auto it = pins.find(addr);
    out.push_back(controlTarget{name, addr, it == pins.end() ? std::string() : it->second});
  };
  emit("last", p.lastGoodAddr);
  emit("join", p.addr);
  for (const auto& h : p.knownHubs) {
    if (h.Role != "observer") emit(h.Name, h.ControlEp);
  }
  return out;
}

base::Result<api::ClientPtr> dialTarget(const SpokeProfile& p, const controlTarget& t) {
  if (!t.pin.empty()) return api::DialPinned(t.addr, t.pin, identityOf(p));
  return api::Dial(t.addr, base::JoinPath(p.dir, "server.pin"), identityOf(p));
}

namespace {

// probeWith runs the probe on a client that dial made.
base::Result<api::ClientPtr> probeWith(const SpokeProfile& p, const base::ContextPtr& ctx, const controlTarget& t,
                                       base::Result<api::ClientPtr> dialed) {
  if (!dialed) return dialed;
  api::ClientPtr cl = *dialed;
  v1::PingResponse resp;
  grpc::Status st;
  {
    api::CallContext call(ctx, kProbeLimit);
    st = cl->Node().Ping(call, v1::PingRequest{}, &resp);
  }
  // A hub that lacks Ping still proves itself by answering FetchConfig, which gets a fresh time
  // limit.
  if (st.error_code() == grpc::StatusCode::UNIMPLEMENTED) {
    grpc::Status fst = fetchDiscarded(cl, p, ctx, kProbeLimit);
    if (!fst.ok()) {
      closeClient(cl);
      return base::Fail(api::StatusError(fst));
    }
    return cl;
  }
  if (!st.ok()) {
    closeClient(cl);
    return base::Fail(api::StatusError(st));
  }
  if (!resp.cluster().empty() && !p.cluster.empty() && resp.cluster() != p.cluster) {
    logx::Warnf("probe[{}]: {} ответил как кластер {} — ожидали {}", p.cluster, t.label(), base::Quote(resp.cluster()),
                base::Quote(p.cluster));
  }
  return cl;
}

// While server.pin is empty, candidates that rely on it would each record
// the key they saw first; they record it in a private file instead, and
// only the adopted hub's pin reaches server.pin.
class FirstUsePins {
 public:
  // Stays inactive when the pin file cannot be read or the directory cannot be made; candidates
  // without a pin then use server.pin directly.
  explicit FirstUsePins(const SpokeProfile& p) : serverPin_(base::JoinPath(p.dir, "server.pin")) {
    auto have = api::ReadPin(serverPin_);
    if (!have || !have->empty()) return;  // a recorded pin: Dial checks it
    std::string tmpl = base::JoinPath(p.dir, ".pin-probe.XXXXXX");
    // mkdtemp replaces the X characters inside tmpl, so tmpl holds the real directory name
    // afterwards.
    if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
  }
  ~FirstUsePins() {
    if (dir_.empty()) return;
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }
  FirstUsePins(const FirstUsePins&) = delete;
  FirstUsePins& operator=(const FirstUsePins&) = delete;

  bool active() const { return !dir_.empty(); }
  // Named by candidate index, so no two probing tasks share a file and the winner's can be found
  // again.
  std::string pathFor(size_t i) const { return base::JoinPath(dir_, std::to_string(i)); }
  void recordWinner(size_t i) const {
    auto pin = api::ReadPin(pathFor(i));
    if (pin && !pin->empty()) (void)api::WritePin(serverPin_, *pin);
  }

 private:
  std::string serverPin_;
  std::string dir_;
};

// The race's results; Send never waits, so no probing task waits for the
// collector.
class ResultQueue {
 public:
  struct Slot {
    size_t idx = 0;
    probeResult r;
  };
  void Send(Slot s) {
    {
      std::lock_guard lk(mu_);
      slots_.push_back(std::move(s));
    }
    cv_.notify_one();
  }
  // Blocks until a slot arrives, so it must not be called more often than Send.
  Slot Recv() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !slots_.empty(); });
    Slot s = std::move(slots_.front());
    slots_.pop_front();
    return s;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Slot> slots_;
};

}  // namespace

base::Result<api::ClientPtr> probeTarget(const SpokeProfile& p, const base::ContextPtr& ctx, const controlTarget& t) {
  return probeWith(p, ctx, t, dialTarget(p, t));
}

// Dials on the calling task, probes on one task per target, and collects the answers here. An
// empty target list returns at once with no winner and no failures.
probeWinner probeControl(const SpokeProfile& p, const base::ContextPtr& ctx,
                         const std::vector<controlTarget>& targets) {
  probeWinner w;
  if (targets.empty()) return w;
  const auto start = base::Clock::now();
  // A child context lets the winner stop the other probes without cancelling the caller's context.
  auto [raceCtx, cancel] = base::Context::WithCancel(ctx);
  FirstUsePins firstUse(p);

  auto queue = std::make_shared<ResultQueue>();
  base::ThreadGroup tasks;
  for (size_t i = 0; i < targets.size(); ++i) {
    base::Result<api::ClientPtr> dialed = (firstUse.active() && targets[i].pin.empty())
                                              ? api::Dial(targets[i].addr, firstUse.pathFor(i), identityOf(p))
                                              : dialTarget(p, targets[i]);
    // Held through a shared pointer because run is moved into Go: if the task is refused, the
    // client must still be reachable here to be closed.
    auto held = std::make_shared<decltype(dialed)>(std::move(dialed));
    // The profile is captured by reference, so this function must not return before the tasks are
    // joined.
    auto run = [&p, ctx = raceCtx, queue, i, t = targets[i], dialed = held] {
      auto cl = probeWith(p, ctx, t, std::move(*dialed));
      queue->Send(ResultQueue::Slot{i, probeResult{cl ? *cl : nullptr, t, cl ? "" : failureReason(cl.error())}});
    };
    if (!tasks.Go("probe-control", std::move(run))) {
      // No task for this candidate: it counts as failed, and its client
      // is closed like any candidate not adopted.
      if (*held && **held) closeClient(**held);
      queue->Send(ResultQueue::Slot{i, probeResult{nullptr, targets[i], "задача не запущена"}});
    }
  }
  size_t winIdx = 0;
  std::vector<std::string> why(targets.size());
  // Each target sends one slot, from its task or from the refused branch, so this count neither
  // hangs nor leaves an answer behind. Reading goes on after a win because a later success carries
  // an open client. If B of A, B, C answers first, winIdx is 1 and the rest are cancelled; an A
  // that had already answered is closed.
  for (size_t n = 0; n < targets.size(); ++n) {
    ResultQueue::Slot got = queue->Recv();
    if (!got.r.cl) {
      why[got.idx] = std::move(got.r.why);
      continue;
    }
    if (!w.found) {
      w = probeWinner{got.r.cl, got.r.t, true, {}};
      winIdx = got.idx;
      cancel();
    } else {
      closeClient(got.r.cl);
    }
  }
  // Joined before the pin files and the borrowed profile can go away.
  tasks.Join();
  // Covers the race without a winner, where nothing has cancelled the context yet.
  cancel();
  // A winner with its own pin was dialled without a private file, so there is nothing to copy.
  if (w.found && firstUse.active() && w.t.pin.empty()) firstUse.recordWinner(winIdx);
  if (!w.found) {
    // Reasons were stored by index, so the list follows the candidates' order and not the order of
    // arrival.
    for (size_t i = 0; i < targets.size(); ++i) w.failures.push_back(targets[i].label() + ": " + why[i]);
  }
  if (w.found) {
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - start);
    logx::Debugf("probe-control[{}]: победитель {} из {} кандидатов за {}", p.cluster, w.t.label(), targets.size(),
                 base::FormatDuration(took));
  }
  return w;
}

void adoptControl(SpokeProfile& p, api::ClientPtr cl, const std::string& addr, api::LocalHandlerImpl* h) {
  api::ClientPtr prev;
  {
    // The client and its address change together for readers on other
    // tasks.
    std::lock_guard lk(p.liveMu);
    prev = std::exchange(p.client, cl);
    p.lastAddr = addr;
  }
  // Closed after liveMu is released, and skipped when the same client is adopted again, which
  // would otherwise close the connection just installed.
  if (prev && prev != cl) closeClient(prev);
  if (h) h->SetClientFor(p.cluster, cl);
  saveLastAddr(p);
}

// The comparison with lastGoodAddr avoids rewriting the file for an unchanged address; the same
// field is the first candidate in controlCandidates.
void saveLastAddr(SpokeProfile& p) {
  if (p.lastAddr.empty() || p.lastAddr == p.lastGoodAddr) return;
  p.lastGoodAddr = p.lastAddr;
  if (auto st = writeProfileFile(p.dir, "server.last", p.lastAddr); !st) {
    logx::Warnf("agent[{}]: сохранить {}: {}", p.cluster, base::JoinPath(p.dir, "server.last"), st.error().Message());
  }
}

namespace {

// Leaves out the endpoint in use, and the active hub only when it is known to be dead. With
// lastAddr at hub A and B active, hubs A, B, C give B and C, or just C once B is dead.
std::vector<controlTarget> failoverTargets(const SpokeProfile& p, const std::string& activeName, bool activeDead) {
  std::vector<controlTarget> out;
  for (const auto& h : p.knownHubs) {
    if (activeDead && h.Name == activeName) continue;
    if (h.Role == "observer" || h.ControlEp.empty() || h.ControlEp == p.lastAddr) continue;
    out.push_back(controlTarget{h.Name, h.ControlEp, h.Pin});
  }
  return out;
}

// Zero means no outage has been logged yet. After a line at 1000, one at 1029 is held back and one
// at 1030 passes.
bool outageLogAllowed(const SpokeProfile& p, int64_t now) {
  return p.lastOutageLog == 0 || now - p.lastOutageLog >= kOutageLogS;
}

}  // namespace

bool tryFailover(SpokeProfile& p, const base::ContextPtr& ctx, api::LocalHandlerImpl* h) {
  FailoverHubView view = hubView();
  bool activeDead = false;
  if (!p.hubActive.empty()) {
    auto [alive, known] = view.aliveBFD(p, ctx);
    // An unknown verdict must not count as dead, or a working hub would drop out of the
    // candidates.
    activeDead = known && !alive;
  }
  const std::string activeName = view.activeName(p);
  auto targets = failoverTargets(p, activeName, activeDead);
  for (const auto& t : targets) logx::Debugf("failover[{}]: пробуем {}", p.cluster, t.label());
  probeWinner w = probeControl(p, ctx, targets);
  // Read after the race, so the hold-off and the log interval count from its end, not its start.
  const int64_t now = controlNowUnix();
  if (w.found) {
    adoptControl(p, w.cl, w.t.addr, h);
    // Starts the period in which alignControlToHubActive leaves the new connection alone.
    p.lastFailoverAt = now;
    logx::Infof("failover[{}]: переключены на {}", p.cluster, w.t.label());
    return true;
  }
  if (outageLogAllowed(p, now)) {
    p.lastOutageLog = now;
    logx::Warnf(
        "failover[{}]: все control-endpoint'ы недоступны — data-plane остаётся на {} (без кворума конфиг не меняем){}",
        p.cluster, activeName, failureList(w));
  }
  return false;
}

// The current connection stays in place until the new hub has answered; each earlier return leaves
// the profile's client and address untouched.
bool alignControlToHubActive(SpokeProfile& p, const base::ContextPtr& ctx, api::LocalHandlerImpl* h) {
  // Keeps control from bouncing straight back after a failover: one at 1000 blocks the move
  // through 1029. Zero means no failover has happened.
  if (p.lastFailoverAt != 0 && controlNowUnix() - p.lastFailoverAt < kHubReturnS) return false;
  const KnownHub* hub = nullptr;
  for (const auto& k : p.knownHubs) {
    if (k.Name == p.hubActive) {
      hub = &k;
      break;
    }
  }
  if (!hub || hub->Role == "observer" || hub->ControlEp.empty() || hub->ControlEp == p.lastAddr) return false;
  const std::string ep = hub->ControlEp;
  auto cl = dialTarget(p, controlTarget{hub->Name, ep, hub->Pin});
  if (!cl) {
    logx::Warnf("sync[{}]: control→{}: dial {}: {}", p.cluster, p.hubActive, ep, cl.error().Message());
    return false;
  }
  // The hub must serve a configuration request from this node, not merely accept a connection,
  // before control moves to it.
  grpc::Status st = fetchDiscarded(*cl, p, ctx, kProbeLimit);
  if (!st.ok()) {
    closeClient(*cl);
    logx::Infof("sync[{}]: control→{}: fetch {}: {}", p.cluster, p.hubActive, ep, api::StatusError(st).Message());
    return false;
  }
  adoptControl(p, *cl, ep, h);
  logx::Infof("sync[{}]: control-plane переведён на primary {} ({})", p.cluster, p.hubActive, ep);
  return true;
}

// Opens a throwaway client and closes it again; the profile's own connection is not involved. The
// single 1.5 s context spans Ping and its FetchConfig fallback together.
bool hubControlAlive(const SpokeProfile& p, const KnownHub& h) {
  if (h.ControlEp.empty() || h.Role == "observer") return false;
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kAliveLimit);
  auto cl = probeTarget(p, ctx, controlTarget{h.Name, h.ControlEp, h.Pin});
  cancel();
  if (!cl) return false;
  closeClient(*cl);
  return true;
}

}  // namespace drovantis::agent
