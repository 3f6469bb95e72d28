// The hub-mode session (HubSession, OpenServerSession): one TUN device
// and one UDP socket on the listen port serving many spokes.  It only
// answers handshakes, routes packets from the device to the keyed peer
// whose allowed IPs hold their destination, writes decrypted packets to the
// device, answers BFD probes and sends keepalives.  Its TUN and UDP tasks
// hand batches to two ordered lanes sealed and opened on the session's
// worker pool, like the spoke's.  mu_ guards the peer tables; encryption,
// decryption and sends happen outside it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/dataplane/datapath.h"
#include "internal/dataplane/userspace/net/bfd.h"
#include "internal/dataplane/userspace/net/engine.h"
#include "internal/dataplane/userspace/net/inbound.h"
#include "internal/dataplane/userspace/net/keys.h"
#include "internal/dataplane/userspace/net/obfuscation.h"
#include "internal/dataplane/userspace/net/outbound.h"
#include "internal/dataplane/userspace/net/packet.h"
#include "internal/dataplane/userspace/net/pipeline.h"
#include "internal/dataplane/userspace/net/responder.h"
#include "internal/dataplane/userspace/net/udp.h"
#include "internal/dataplane/userspace/tun/tun.h"
#include "internal/dataplane/userspace/wg/wg.h"

namespace drovantis::dataplane {

inline constexpr int64_t kServerKeepaliveS = 25;
inline constexpr int64_t kServerPruneEveryS = 30;

struct ServerOptions {
  // The device to use; when null, the TUN named spec.Name is opened.
  std::unique_ptr<TunDevice> tun;
  // Wall clock in Unix nanoseconds; the real one when empty.
  std::function<int64_t()> nowNs;
  // Threads that seal and open packets; nullopt: the process's shared
  // pool (SharedWorkerPool), 0: all on the session's own tasks, n: a pool
  // of n of the session's own.
  std::optional<size_t> workers;
};

class HubSession : public std::enable_shared_from_this<HubSession> {
 public:
  ~HubSession();
  HubSession(const HubSession&) = delete;
  HubSession& operator=(const HubSession&) = delete;

  // Stops the tasks, then closes the socket and the device; always
  // succeeds, and a second call does nothing.
  base::Status Close();
  // Bytes per peer, summed over its current key pairs.
  CountersByPeer Counters();
  // Starts the TUN and UDP tasks and returns at once; they end with Close.
  void PacketLoop(const base::ContextPtr& ctx);
  // A keepalive to every keyed peer with an endpoint every 25 seconds;
  // returns soon after Close.
  void ServerKeepalives(const base::ContextPtr& ctx);
  // One round of them, for a caller that keeps the period itself; false
  // (and nothing sent) once the session is closed.
  bool KeepaliveRound();
  base::Status SetUp(const std::string& addr, const std::string& subnet);
  // Merges the configured peers; a peer the list no longer holds (or
  // marks Remove) is deleted with its key pairs at once.
  void UpdatePeers(const std::vector<PeerSpec>& peers);
  // Takes a new wire obfuscation; when it differs, every key pair is
  // dropped, so nothing leaves with the old message types and the spokes'
  // next handshakes set up new ones.
  void UpdateObfuscation(const ObfuscationParams& configured);

  std::string Name() const { return iface_; }
  uint16_t ListenPort() const { return listenPort_; }
  std::string PublicKey() const { return pubB64_; }

 private:
  friend base::Result<std::shared_ptr<HubSession>> OpenServerSession(const InterfaceSpec& spec, ServerOptions opts);
  using Obfs = std::shared_ptr<const wg::ObfuscationParams>;
  struct ServerPeer {
    PeerKeys e;  // pub, allowed, ep, keypairs, ts, lastResp
    bool trustSrc = false;
    std::optional<wg::Tai64n> lastInit;  // the newest initiation timestamp accepted
  };

  HubSession() = default;
  static bool active(const Obfs& o) { return o && o->Active(); }
  int64_t nowNs() const { return clock_(); }
  int64_t nowSec() const { return clock_() / 1'000'000'000; }

  void addPeerLocked(const PeerSpec& p);
  void pruneAllKeypairsLocked(int64_t now);
  std::shared_ptr<ServerPeer> peerForDstLocked(const IpAddr& dst) const;
  std::string noTargetListLocked() const;
  // A batch read from the device: sealed by a worker, sent in order.
  struct SealJob final : LaneJob {
    HubSession* s = nullptr;
    OutBatch b;
    OrderedLane* lane = nullptr;  // the lane it was last submitted to
    void Work() override { b.Seal(); }
    void Finish() override { s->finishOut(*this); }
    void Shrink() { b.ReleaseBuffers(); }
  };
  // A batch of received datagrams: data messages opened by a worker (in
  // place), everything else handled, and the packets written, in order.
  struct Opened {
    std::span<uint8_t> msg;
    bool init = false;
    std::shared_ptr<ServerPeer> sp;
    std::shared_ptr<PeerKeypair> kp;  // set once opened
    std::span<uint8_t> payload;
    base::Error err;
    bool dropped = false;
  };
  struct OpenJob final : LaneJob {
    HubSession* s = nullptr;
    OrderedLane* lane = nullptr;  // the inbound lane
    RecvBuffers rbuf;             // what in points into
    std::vector<Inbound> in;
    std::vector<Opened> out;
    Obfs obfs;
    std::vector<std::span<const uint8_t>> tunPkts;
    // The worker's last lookup of a receiver index, kept for the datagrams
    // after it that share it (a batch mostly carries one peer's data).
    struct Seen {
      bool known = false;
      uint32_t idx = 0;
      std::shared_ptr<ServerPeer> sp;
      KeypairListPtr kps;
    } seen;
    void Work() override { s->openJob(*this); }
    void Finish() override { s->finishIn(*this); }
    void Shrink() { rbuf.Release(); }
  };
  // Every lane's jobs take their counters from the peers' key pairs, so
  // all that are in flight together stay well inside a replay window.
  size_t jobWindow() const { return pool_ ? std::min<size_t>(2 * pool_->Size() + 2, 24) : 1; }

  void tunLoop(base::ContextPtr ctx);
  void routeBatch(OutBatch& b);
  void finishOut(SealJob& j);
  void udpLoop();
  void openJob(OpenJob& j);
  void openData(Opened& m, OpenJob::Seen* seen);
  void finishIn(OpenJob& j);
  void afterOpen(OpenJob& j, Opened& m, const std::string& src);
  bool indexInUse(uint32_t idx);
  void handleInit(std::span<const uint8_t> msg, const std::string& src, const Obfs& obfs);
  base::Status sendMsg(const Obfs& obfs, const std::string& ep, std::span<const uint8_t> msg, uint32_t kind);
  base::Status sendUDP(const std::string& ep, std::span<const uint8_t> b);

  std::unique_ptr<TunDevice> tun_;
  std::string iface_;
  uint16_t listenPort_ = 0;
  wg::Key priv_{};
  wg::Key pub_{};
  std::string pubB64_;
  std::function<int64_t()> clock_;
  std::unique_ptr<ResolveCache> resolve_;
  EngineMetrics m_;
  WakeFd tunWake_;
  WakeFd udpWake_;
  std::atomic<bool> run_{false};
  // The process's shared pool, or the session's own when it was given a
  // worker count (ownPool_); null: everything inline.  Each task that
  // submits to a lane waits for its own jobs before it ends, so the pool
  // outlives every job of the session.
  WorkerPool* pool_ = nullptr;
  std::unique_ptr<WorkerPool> ownPool_;
  std::unique_ptr<FlowLanes> outLanes_;
  std::unique_ptr<OrderedLane> inLane_;

  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  std::shared_ptr<UdpSocket> udp_;
  Obfs obfs_;
  std::unordered_map<std::string, std::shared_ptr<ServerPeer>> peers_;
  std::unordered_map<uint32_t, std::string> byIndex_;
  std::vector<std::thread> threads_;
  bool loopStarted_ = false;
  bool closed_ = false;
};

base::Result<std::shared_ptr<HubSession>> OpenServerSession(const InterfaceSpec& spec, ServerOptions opts = {});

}  // namespace drovantis::dataplane
