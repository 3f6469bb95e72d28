/*
 * Moves a batch of device packets to the sockets in stages: TunBatcher::Fill reads packets of one
 * lane, the caller assigns routes, Seal encrypts each routed slot, and Send groups neighbouring
 * datagrams for the kernel. A slot's dgram links the last two stages, since an empty one means
 * there is nothing to send. Fill returns its count without storing it in the batch, so the caller
 * must set got before sealing. Release comes after sending, because Send still reads the routes.
 */
#include "internal/dataplane/userspace/net/outbound.h"

#include <algorithm>

#include "internal/dataplane/userspace/net/obfuscation.h"
#include "internal/dataplane/userspace/net/packet.h"

namespace drovantis::dataplane {

namespace {

// The kernel takes at most 64 segments of one segmented send, and the
// whole of it must fit one IP packet.
constexpr size_t kMaxSegments = 64;
// Stays below the 65535-byte limit of an IPv4 packet, with space left for the IP and UDP headers.
constexpr size_t kMaxSegmentedBytes = 65000;

}  // namespace

// Gives an index rather than a pointer, because adding a route can move the vector's elements.
// When the peer already has a route, r is left unused.
int OutBatch::RouteFor(const PeerKeys* peer, OutRoute&& r) {
  // A batch mostly carries one flow: the last route is the likely one.
  for (size_t i = routes.size(); i-- > 0;) {
    if (routes[i].peer.get() == peer) return int(i);
  }
  routes.push_back(std::move(r));
  return int(routes.size() - 1);
}

void OutBatch::sealSlot(OutSlot& sl, OutRoute& r) {
  sl.dgram = {};
  const wg::ObfuscationParams* obfs = r.obfs && r.obfs->Active() ? r.obfs.get() : nullptr;
  size_t pad = obfs ? wg::PaddingFor(*obfs, wg::kTypeData) : 0;
  size_t msgMax = wg::EncodedSize(sl.n);
  size_t dgramMax = obfs ? std::max(pad + msgMax, wg::ObfuscatedMaxSize(*obfs, msgMax, wg::kTypeData)) : msgMax;
  size_t mtu = size_t(TunnelMTU(r.obfs.get()));
  uint8_t* start;
  size_t room;
  // With a 16-byte header and 40 bytes of padding, the datagram starts at 128 - 16 - 40 = 72 and
  // the packet stays at 128. The first test must come first: the unsigned subtraction in the
  // second would wrap if padding and header exceeded the headroom.
  if (pad + wg::kDataHeaderSize <= OutSlot::kHeadroom &&
      OutSlot::kHeadroom - wg::kDataHeaderSize - pad + dgramMax <= sl.buf.size()) {
    start = sl.buf.data() + OutSlot::kHeadroom - wg::kDataHeaderSize - pad;
    room = sl.buf.size() - size_t(start - sl.buf.data());
  } else {
    // Padding or a trailer larger than the slot's spare room: the packet
    // is copied behind the room it needs.
    if (sl.spill.size() < dgramMax) sl.spill.resize(dgramMax);
    std::copy_n(sl.buf.data() + OutSlot::kHeadroom, sl.n, sl.spill.data() + pad + wg::kDataHeaderSize);
    start = sl.spill.data();
    room = sl.spill.size();
  }
  uint8_t* msg = start + pad;
  auto mlen = wg::SealData(*r.kp->keys, std::span<uint8_t>(msg, room - pad), sl.n, mtu);
  // dgram was cleared on entry, so a failed seal leaves the slot out of Send.
  if (!mlen) return;
  size_t dlen = *mlen;
  if (obfs)
    dlen = wg::ObfuscatePacket(*obfs, std::span<const uint8_t>(msg, *mlen), wg::kTypeData,
                               std::span<uint8_t>(start, room));
  sl.dgram = std::span<const uint8_t>(start, dlen);
  r.sealedBytes += *mlen;
  ++r.sealed;
}

void OutBatch::Seal() {
  for (size_t i = 0; i < got; ++i) {
    OutSlot& sl = slots[i];
    // Slots are reused, and without this an unrouted slot would send its datagram from an earlier
    // batch again.
    sl.dgram = {};
    if (sl.route < 0) continue;
    OutRoute& r = routes[size_t(sl.route)];
    if (r.ready) sealSlot(sl, r);
  }
}

size_t OutBatch::sendRun(const OutRoute& r, size_t from, size_t to) {
  size_t refused = 0;
  for (size_t k = from; k < to;) {
    // Same size up to the run's last datagram, which may be shorter.
    size_t seg = sent_[k]->dgram.size();
    size_t total = 0, e = k;
    // Datagrams of 1452 bytes stop at 44, since 44 make 63888 bytes and 45 would make 65340, over
    // the byte limit.
    while (e < to && e - k < kMaxSegments && sent_[e]->dgram.size() <= seg &&
           total + sent_[e]->dgram.size() <= kMaxSegmentedBytes) {
      total += sent_[e]->dgram.size();
      ++e;
      // The kernel cuts the buffer at equal steps, so only the last piece may be short: sizes
      // 1400, 1400, 900, 1400 give a run of three and then a new run.
      if (sent_[e - 1]->dgram.size() < seg) break;
    }
    if (e - k >= 2 && r.sock->Segments()) {
      iov_.clear();
      for (size_t i = k; i < e; ++i) {
        iov_.push_back({const_cast<uint8_t*>(sent_[i]->dgram.data()), sent_[i]->dgram.size()});
      }
      if (r.sock->SendSegmented(r.addr, iov_, uint16_t(seg))) {
        k = e;
        continue;
      }
    }
    // Single datagrams, and runs the segmented send did not take, go out here one datagram per
    // entry.
    eps_.assign(e - k, &r.addr);
    dgrams_.clear();
    for (size_t i = k; i < e; ++i) dgrams_.push_back(sent_[i]->dgram);
    refused += (e - k) - r.sock->SendBatch(eps_, dgrams_);
    k = e;
  }
  return refused;
}

size_t OutBatch::Send() {
  sent_.clear();
  for (size_t i = 0; i < got; ++i) {
    // Skipping unsent slots here keeps them from splitting a run.
    if (!slots[i].dgram.empty()) sent_.push_back(&slots[i]);
  }
  size_t refused = 0;
  for (size_t i = 0; i < sent_.size();) {
    const OutRoute& r = routes[size_t(sent_[i]->route)];
    size_t j = i + 1;
    while (j < sent_.size()) {
      const OutRoute& o = routes[size_t(sent_[j]->route)];
      // Only neighbours are joined, which preserves order: destinations A, A, B, A make three
      // runs. Routes of different peers join if socket and address agree.
      if (o.sock != r.sock || !(o.addr == r.addr)) break;
      ++j;
    }
    refused += sendRun(r, i, j);
    i = j;
  }
  return refused;
}

size_t TunBatcher::Fill(TunDevice& tun, const base::ContextPtr& ctx, const FlowLanes& lanes, OutBatch& b,
                        std::optional<base::Error>* err) {
  size_t got = 0;
  drained_ = false;
  if (carried_) {
    // Swapping hands over the packet with its buffer and length, without copying, and leaves this
    // slot's buffer for the next carry.
    std::swap(b.slots[0], carry_);
    carried_ = false;
    lane_ = carryLane_;
    got = 1;
  }
  while (got < b.slots.size()) {
    OutSlot& sl = b.slots[got];
    auto n = tun.ReadPacket(ctx, sl.ReadRoom());
    if (!n) {
      *err = n.error();
      break;
    }
    if (*n == 0) {
      drained_ = true;
      break;
    }
    sl.route = -1;
    sl.n = *n;
    size_t lane = lanes.Count() == 1 ? 0 : lanes.Index(FlowHash(sl.Packet()));
    // The first packet sets the batch's lane, so it can never be the one put aside.
    if (got > 0 && lane != lane_) {
      std::swap(sl, carry_);
      carried_ = true;
      carryLane_ = lane;
      break;
    }
    lane_ = lane;
    ++got;
  }
  return got;
}

void OutBatch::Release() {
  routes.clear();
  for (size_t i = 0; i < got; ++i) slots[i].route = -1;
  got = 0;
}

void OutBatch::ReleaseBuffers() {
  for (auto& sl : slots) sl.ReleaseBuffers();
  // Swapping with an empty vector frees the storage, which clear() would keep.
  std::vector<OutSlot*>().swap(sent_);
  std::vector<iovec>().swap(iov_);
  std::vector<const Endpoint*>().swap(eps_);
  std::vector<std::span<const uint8_t>>().swap(dgrams_);
}

}  // namespace drovantis::dataplane
