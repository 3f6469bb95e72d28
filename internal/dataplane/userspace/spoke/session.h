// DPSession: one userspace spoke tunnel.  It moves IP packets between a
// TUN device and the cluster's peers over UDP: hub peers each through a
// socket of their own (so every hub sees its own NAT mapping), direct
// peers and unknown senders through the main socket on the listen port.
//
// Tasks: the TUN task, the main-socket reader and one reader per hub
// socket (PacketLoop), the session's timed chores on the process's chore
// thread, and the handshake scheduler (HandshakeAndKeepalive, run by the
// caller).  None of them
// wakes on a timer while the session is idle but for what is due.  The TUN
// task and the readers hand their batches to two ordered lanes (out and
// in) whose sealing and opening run on the shared worker pool; a batch
// leaves, or reaches the device, only after every batch submitted before
// it on its lane.  mu_ is the session's one lock; encryption, decryption
// and every send happen outside it.  Close wakes every task, joins the
// session's own threads (each first waits for its own jobs) and only then
// closes the descriptors.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/tasks.h"
#include "internal/dataplane/datapath.h"
#include "internal/dataplane/userspace/net/bfd.h"
#include "internal/dataplane/userspace/net/chores.h"
#include "internal/dataplane/userspace/net/engine.h"
#include "internal/dataplane/userspace/net/inbound.h"
#include "internal/dataplane/userspace/net/obfuscation.h"
#include "internal/dataplane/userspace/net/outbound.h"
#include "internal/dataplane/userspace/net/pipeline.h"
#include "internal/dataplane/userspace/net/responder.h"
#include "internal/dataplane/userspace/net/udp.h"
#include "internal/dataplane/userspace/spoke/rules.h"
#include "internal/dataplane/userspace/tun/tun.h"
#include "internal/dataplane/userspace/wg/wg.h"

namespace drovantis::dataplane {

struct SessionOptions {
  // The device to use; when null, OpenSession opens the TUN named spec.Name.
  std::unique_ptr<TunDevice> tun;
  // Wall clock in Unix nanoseconds; the real one when empty.
  std::function<int64_t()> nowNs;
  // Whether an address lies in a local subnet (candidate ordering);
  // InLocalSubnet when empty.
  LocalSubnetTest inLocalSubnet;
  // Age limits of the keys this side initiated; tests shorten them.
  KeyTimers keyTimers;
  // How long a resolved host name is kept before it is looked up again.
  std::chrono::seconds resolveTtl = kResolveTtl;
  // Threads that seal and open packets; nullopt: the process's shared
  // pool (SharedWorkerPool), 0: all on the session's own tasks, n: a pool
  // of n of the session's own.
  std::optional<size_t> workers;
};

class DPSession : public std::enable_shared_from_this<DPSession> {
 public:
  ~DPSession();
  DPSession(const DPSession&) = delete;
  DPSession& operator=(const DPSession&) = delete;

  // The TUN device's name and the port the main socket is bound to.
  std::string Name() const { return iface_; }
  uint16_t ListenPort() const { return listenPort_; }
  std::string PublicKey() const { return pubB64_; }

  base::Status SetUp(const std::string& addr, const std::string& subnet);
  // Starts the packet tasks and returns at once; they end with Close.
  void PacketLoop(const base::ContextPtr& ctx);
  // Always succeeds; a second call does nothing.
  base::Status Close();

  // ---- Hub sockets.
  int RotateHubSocksAll();
  std::shared_ptr<UdpSocket> HubSockForPub(const std::string& pub);

  // ---- Handshakes.
  // The scheduler; runs until ctx ends or the session closes.
  void HandshakeAndKeepalive(const base::ContextPtr& ctx);
  void KickHandshakes();
  void RekeyAll();

  // ---- Configuration, routing and read-outs.
  void UpdateConfig(const InterfaceSpec& spec);
  void UpdatePeers(const std::vector<PeerSpec>& peers);
  base::Status SetPeerEndpoint(const std::string& pub, const std::string& endpoint);
  base::Status SetPeerAllowed(const std::string& pub, const std::vector<std::string>& allowed);
  bool PeerDirectAlive(const std::string& pub);
  HandshakesByPeer Handshakes();
  CountersByPeer Counters();

  // ---- BFD inside the tunnel.
  base::Status SendBFDProbe(const std::string& pub);
  BFDStatsByPeer BFDStats();

 private:
  friend base::Result<std::shared_ptr<DPSession>> OpenSession(const InterfaceSpec& spec, SessionOptions opts);

  // What a configured peer's packets are checked against on receipt.
  struct PeerPolicy {
    std::vector<IpPrefix> allowed;
    bool trustSrc = false;
  };
  struct HubSock {
    std::string pub;
    std::shared_ptr<UdpSocket> sock;
    WakeFd wake;
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::thread reader;
  };
  DPSession() = default;

  int64_t nowNs() const { return clock_(); }
  int64_t nowSec() const { return clock_() / 1'000'000'000; }
  int64_t staleLocked() const { return StaleOf(rxStaleS_); }
  bool obfuscating(const std::shared_ptr<const wg::ObfuscationParams>& o) const { return o && o->Active(); }

  // Configuration (session_route.cpp).
  void applyPeersLocked(const std::vector<PeerSpec>& peers);
  void deleteEntryLocked(const std::string& pub);
  std::shared_ptr<PeerKeys> peerForDstRelayLocked(std::span<const uint8_t> pkt, int64_t now) const;
  bool directPathAliveLocked(const PeerKeys& e, int64_t now) const;
  void noteDataSrc(PeerKeys& e, const std::string& src);

  // An outbound batch as a job of the outbound lane: sealed by a worker,
  // sent in order.
  struct SealJob final : LaneJob {
    DPSession* s = nullptr;
    OutBatch b;
    OrderedLane* lane = nullptr;  // the lane it was last submitted to
    int64_t now = 0;
    void Work() override { b.Seal(); }
    void Finish() override { s->finishOut(*this); }
    void Shrink() { b.ReleaseBuffers(); }
  };
  // Received datagrams as a job of the inbound lane: data messages are
  // opened by a worker (in place), everything else is handled in order.
  struct OpenedMsg {
    std::span<uint8_t> msg;  // the message, deobfuscated, in the datagram
    Incoming::Kind kind = Incoming::kOther;
    std::shared_ptr<PeerKeys> e;
    std::shared_ptr<PeerKeypair> kp;  // set once opened
    std::span<uint8_t> payload;
    base::Error err;
    bool dropped = false;  // nothing more to do with it
  };
  struct OpenJob final : LaneJob {
    DPSession* s = nullptr;
    OrderedLane* lane = nullptr;  // the inbound lane
    RecvBuffers rbuf;             // what in points into
    std::vector<Inbound> in;
    std::vector<OpenedMsg> out;
    std::shared_ptr<const wg::ObfuscationParams> obfs;
    std::vector<std::span<const uint8_t>> tunPkts;  // views into in, for the device
    // What the batch looked up last, kept for the datagrams after it that
    // share it (a batch mostly carries one peer's data): the worker's
    // lookup of a receiver index, and the in-order step's policy and
    // endpoint of a peer.  Each half is cleared where its step starts.
    struct Seen {
      bool known = false;
      uint32_t idx = 0;
      std::shared_ptr<PeerKeys> e;
      KeypairListPtr kps;
      const PeerKeys* policyFor = nullptr;
      std::shared_ptr<const PeerPolicy> policy;
      std::shared_ptr<const std::vector<IpAddr>> self;
      const PeerKeys* epFor = nullptr;  // its endpoint was found to be epSrc
      std::string epSrc;
    } seen;
    void Work() override { s->openJob(*this); }
    void Finish() override { s->finishIn(*this); }
    void Shrink() { rbuf.Release(); }
  };
  static constexpr size_t kTunBatch = OutBatch::kMax;
  static void nameThread(const char* name) { pthread_setname_np(pthread_self(), name); }
  // Jobs each producer keeps in flight at most: enough to keep every
  // worker busy while the next batch is read.
  // Every lane's jobs take their counters from one key pair, so all that
  // are in flight together stay well inside the peer's replay window.
  size_t jobWindow() const { return pool_ ? std::min<size_t>(2 * pool_->Size() + 2, 24) : 1; }

  // The outbound path (send.cpp).
  void tunTask(base::ContextPtr ctx);
  void routeBatch(OutBatch& b, int64_t now);
  void finishOut(SealJob& j);
  void noteSent(OutBatch& b, int64_t now);
  bool wakeSchedulerForLocked(PeerKeys& e, int64_t now);

  // The inbound path (receive.cpp).
  // A reader's jobs, reused in turn once their Finish has run.
  using OpenRing = JobRing<OpenJob>;
  OpenRing openRing();
  void dispatch(OpenRing& ring, OpenJob& j);
  void mainSockReader();
  void maintenance(int64_t now);
  void openJob(OpenJob& j);
  void openData(OpenedMsg& m, const std::string& src, bool last, OpenJob::Seen* seen);
  void finishIn(OpenJob& j);
  void afterOpen(OpenJob& j, OpenedMsg& m, const std::string& src);
  void deliverIp(OpenJob& j, PeerKeys& e, const std::shared_ptr<PeerKeypair>& kp, std::span<uint8_t> pkt,
                 const std::string& src);

  // Hub sockets (hub_socks.cpp).  routeSockLocked gives the socket for
  // sending to pub: its hub socket when pub is a hub peer (null, with
  // *viaMain false, while it has none yet), else the main socket.  The
  // caller then makes the missing one with hubSockOrMain, outside the lock,
  // since that binds a socket and starts its reader.
  std::shared_ptr<UdpSocket> routeSockLocked(const std::string& pub, bool* viaMain);
  void hubSockOrMain(const std::string& pub, std::shared_ptr<UdpSocket>* sock, bool* viaMain);
  std::shared_ptr<UdpSocket> openHubSock(const std::string& pub);
  void hubSockReader(std::shared_ptr<HubSock> hs);
  std::chrono::milliseconds choreRound();
  struct ChoreSettings {
    int64_t tick = 5;
    int64_t minAge = 60;
    int64_t idle = 45;
  };
  // The hub-socket timers, as configured now.
  static ChoreSettings choreSettings();
  // Key pairs are pruned this often; no chore round comes later.
  static constexpr int64_t kMaintenanceEveryS = 30;
  std::vector<std::string> rotateStaleHubSocksLocked(int64_t now, int64_t minAge, int64_t idle);
  void retireHubSockLocked(const std::string& pub, int64_t now);
  void reapRetired(bool all);
  void pokeHubAfterRotate(const std::string& pub);
  // Sending outside the TUN task (send.cpp).
  base::Status sendPacketPub(const std::string& pub, const std::string& ep, std::span<const uint8_t> msg,
                             uint32_t kind);
  base::Status sendRawPub(const std::string& pub, const std::string& ep, std::span<const uint8_t> msg);
  base::Status sendPacket(const std::string& ep, std::span<const uint8_t> msg, uint32_t kind);
  base::Status sendOn(const std::shared_ptr<UdpSocket>& sock, bool viaMain,
                      const std::shared_ptr<const wg::ObfuscationParams>& obfs, const std::string& ep,
                      std::span<const uint8_t> msg, uint32_t kind, std::vector<uint8_t>* scratch);
  base::Status sendVia(const UdpSocket& sock, bool viaMain, const std::string& ep, std::span<const uint8_t> b);

  // Handshakes (session_handshake.cpp).
  bool peerNeedsFastRetry(const std::string& pub);
  void ensureHandshake(const PeerSpec& spec);
  struct BuiltInit {
    wg::NoiseHandshake hs;
    std::array<uint8_t, wg::kInitiationSize> msg;
  };
  base::Result<BuiltInit> buildHandshake(const std::string& peerPub,
                                         const std::shared_ptr<const wg::ObfuscationParams>& obfs);
  void handleIncomingInit(std::span<const uint8_t> msg, const std::string& src,
                          const std::shared_ptr<const wg::ObfuscationParams>& obfs);
  void handleHandshakeResponse(std::span<const uint8_t> msg, const std::string& src,
                               const std::shared_ptr<const wg::ObfuscationParams>& obfs);
  bool indexInUse(uint32_t idx);
  void byIndexSetLocked(uint32_t idx, const std::string& pub, const char* reason);

  // BFD and ICMP (session_bfd.cpp).
  void handleBFD(PeerKeys& e, const std::shared_ptr<PeerKeypair>& kp, std::span<const uint8_t> rec,
                 const std::string& src);

  // Debug switches (session_debug.cpp).
  void debugDataRecvLocked(const std::string& src, size_t len, uint32_t idx, const std::string& pub,
                           size_t keypairs) const;
  void debugDecodeErrLocked(const PeerKeys& e, std::span<const uint8_t> msg) const;
  void dumpByIndexLocked(int64_t now) const;

  // Fixed at opening.
  std::unique_ptr<TunDevice> tun_;
  std::string iface_;
  uint16_t listenPort_ = 0;
  wg::Key priv_{};
  wg::Key pub_{};
  std::string pubB64_;
  std::function<int64_t()> clock_;
  LocalSubnetTest inLocal_;
  KeyTimers keyTimers_;
  bool dpDebugIdx_ = false;
  int64_t dpDebugDumpEvery_ = 0;
  EngineMetrics m_;
  WakeFd wake_;
  std::unique_ptr<ResolveCache> resolve_;
  std::atomic<bool> run_{false};
  std::atomic<int64_t> lastRawErrWarn_{0};
  // The process's shared pool, or the session's own when it was given a
  // worker count (ownPool_); null: everything inline.  Each task that
  // submits to a lane waits for its own jobs before it ends, so the pool
  // outlives every job of the session.
  WorkerPool* pool_ = nullptr;
  std::unique_ptr<WorkerPool> ownPool_;
  std::unique_ptr<FlowLanes> outLanes_;
  std::unique_ptr<OrderedLane> inLane_;

  // Guarded by mu_.
  mutable std::mutex mu_;
  std::shared_ptr<UdpSocket> udp_;
  std::shared_ptr<const wg::ObfuscationParams> obfs_;
  std::vector<PeerSpec> peers_;
  std::unordered_set<std::string> hubPeers_;
  std::unordered_map<std::string, std::shared_ptr<const PeerPolicy>> policies_;
  PeerMap sess_;
  std::unordered_map<uint32_t, std::string> byIndex_;
  std::unordered_map<std::string, wg::Tai64n> initTs_;
  int64_t fallbackS_ = 0;
  int64_t rxStaleS_ = 0;
  std::shared_ptr<const std::vector<IpAddr>> selfAddrs_ = std::make_shared<const std::vector<IpAddr>>();
  std::unordered_map<std::string, std::shared_ptr<HubSock>> hubSocks_;
  std::unordered_map<std::string, int64_t> hubSockBorn_;
  std::unordered_map<std::string, int64_t> hubSockLastRx_;
  std::unordered_map<std::string, int64_t> hubSockLastRotate_;
  std::vector<std::shared_ptr<HubSock>> retired_;
  std::vector<std::thread> threads_;
  bool loopStarted_ = false;
  mutable int64_t lastDump_ = -1;

  base::WakeQueue kick_;
  // The session's entry on the chore thread (guarded by mu_; 0 before
  // PacketLoop and after Close), and what its rounds keep (set before the
  // chore is added, then touched only by its rounds, one at a time).
  uint64_t choreId_ = 0;
  ChoreSettings chores_;
  int64_t lastPrune_ = -1;
};

// OpenSession opens the TUN device and the main socket and builds the
// session; no task runs until PacketLoop.
base::Result<std::shared_ptr<DPSession>> OpenSession(const InterfaceSpec& spec, SessionOptions opts = {});

}  // namespace drovantis::dataplane
