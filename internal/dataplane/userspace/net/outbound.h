// A batch of packets read from the device on its way to the peers: each
// packet is read into its slot behind enough room for the data header and
// the obfuscation padding, sealed and obfuscated there in place, and sent
// straight from the slots, runs of one size to one destination as one
// segmented send.  Both session roles fill the batch (read and route) in
// their own way and share the sealing and the sending.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/dataplane/userspace/net/keys.h"
#include "internal/dataplane/userspace/net/pipeline.h"
#include "internal/dataplane/userspace/net/udp.h"
#include "internal/dataplane/userspace/tun/tun.h"
#include "internal/dataplane/userspace/wg/wg.h"

namespace drovantis::dataplane {

// Where the packets of one peer in a batch go: looked up once per batch
// under the session's lock, with the endpoint already resolved.
struct OutRoute {
  std::shared_ptr<PeerKeys> peer;  // the spoke keeps it for its activity times
  std::shared_ptr<PeerKeypair> kp;
  std::shared_ptr<UdpSocket> sock;
  std::shared_ptr<const wg::ObfuscationParams> obfs;
  bool viaMain = true;
  bool ready = false;  // sock and addr are set
  Endpoint addr;
  uint64_t sealedBytes = 0;  // data-message bytes sealed in this batch
  size_t sealed = 0;
};

struct OutSlot {
  // Room before the packet: the 16-byte data header and padding of up to
  // kHeadroom - 16 bytes are written there without moving the packet.
  static constexpr size_t kHeadroom = 128;
  static constexpr size_t kReadSize = 1600;
  static constexpr size_t kSize = kHeadroom + kReadSize + 128;

  // Made on the slot's first read (ReadRoom), so a batch costs only the
  // slots its traffic filled.
  std::vector<uint8_t> buf;
  std::vector<uint8_t> spill;  // the datagram, when it does not fit around the packet
  size_t n = 0;                // packet length, at buf[kHeadroom]
  int route = -1;              // index into OutBatch::routes, -1: not sent
  std::span<const uint8_t> dgram;

  std::span<uint8_t> Packet() { return {buf.data() + kHeadroom, n}; }
  std::span<uint8_t> ReadRoom() {
    if (buf.empty()) buf.resize(kSize);
    return {buf.data() + kHeadroom, kReadSize};
  }
  void ReleaseBuffers() {
    buf = {};
    spill = {};
  }
};

class OutBatch {
 public:
  static constexpr size_t kMax = 64;
  OutBatch() : slots(kMax) {}

  std::vector<OutSlot> slots;
  size_t got = 0;
  std::vector<OutRoute> routes;

  // The route index for peer, adding r when the batch has none for it yet.
  int RouteFor(const PeerKeys* peer, OutRoute&& r);
  // Seals every routed slot with a ready route (the tunnel MTU bounds the
  // padding); a slot that fails is left unsent.
  void Seal();
  // Sends the sealed slots in order; gives how many datagrams the sockets
  // refused.
  size_t Send();
  // Lets go of the routes (they hold key pairs and sockets alive).
  void Release();
  // Gives back the slots' buffers (the batch is empty).
  void ReleaseBuffers();

 private:
  void sealSlot(OutSlot& sl, OutRoute& r);
  size_t sendRun(const OutRoute& r, size_t from, size_t to);

  std::vector<OutSlot*> sent_;
  std::vector<iovec> iov_;
  std::vector<const Endpoint*> eps_;
  std::vector<std::span<const uint8_t>> dgrams_;
};

// A TUN task's reading: fills batches with the packets waiting on the
// device so that each batch holds flows of one lane only.  A packet of
// another lane ends the batch and is kept (its slot swapped out) to open
// the next one.  Owned by the one task that reads the device.
class TunBatcher {
 public:
  // Reads into b until it is full, the device has nothing more, a packet
  // of another lane comes, or a read fails (*err set; what was read before
  // stays in b).  Gives the packet count; Lane() is then the batch's lane.
  size_t Fill(TunDevice& tun, const base::ContextPtr& ctx, const FlowLanes& lanes, OutBatch& b,
              std::optional<base::Error>* err);
  size_t Lane() const { return lane_; }
  // Whether the last read found the device empty with nothing kept back:
  // the next read would find nothing either, so the task polls first.
  bool Drained() const { return drained_ && !carried_; }
  // The device turned readable since.
  void Readable() { drained_ = false; }

 private:
  OutSlot carry_;
  bool carried_ = false;
  size_t carryLane_ = 0;
  size_t lane_ = 0;
  bool drained_ = false;
};

}  // namespace drovantis::dataplane
