// The module model.  Its attribute reader and writer are its own, so a
// mistake of the client's encoder shows up as a refusal here rather than
// being mirrored.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/dataplane/datapath.h"
#include "tests/support/kmodsim/kmodsim.h"

namespace drovantis::kmodsim {

namespace {

// Wire numbers, spelled out apart from the client's.
constexpr uint16_t kCtrl = 16, kError = 2, kDone = 3;
constexpr uint16_t kFlagAck = 4, kFlagMulti = 2;
// Module i in the configured list answers on family 0x20 + i, so two modules get 0x20 and 0x21.
// The link family sits just below that range and cannot collide with one of them.
constexpr uint16_t kLinkFamily = 0x1f, kFirstModuleFamily = 0x20;
constexpr uint16_t kNested = 0x8000;

// The readers do no bounds checks: the caller must have made sure that off + 2 (here) or off + 4
// (u32) bytes exist. They assemble little-endian values byte by byte, so the bytes 10 00 give 16,
// and unaligned offsets are fine.
uint16_t u16(std::span<const uint8_t> b, size_t off = 0) { return uint16_t(b[off] | b[off + 1] << 8); }
uint32_t u32(std::span<const uint8_t> b, size_t off = 0) {
  return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 24;
}
void put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void put64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// The length field counts the 4-byte header and the payload but not the padding: 5 payload bytes
// give a length of 9 and take up 12 bytes. The padding is worked out from out.size(), so out must
// be a multiple of 4 long on entry; each call leaves it that way.
void attr(Bytes& out, uint16_t type, std::span<const uint8_t> payload) {
  put16(out, uint16_t(4 + payload.size()));
  put16(out, type);
  out.insert(out.end(), payload.begin(), payload.end());
  while (out.size() % 4) out.push_back(0);
}
// Collects the payload in a scratch buffer first, because its length has to be written ahead of
// it.
template <class F>
void attrWith(Bytes& out, uint16_t type, F fill) {
  Bytes p;
  fill(p);
  attr(out, type, p);
}

struct Attr {
  uint16_t type;
  std::span<const uint8_t> payload;
};

// Strict: a malformed list is a refusal (EINVAL), as the kernel's policy
// check makes it.
std::optional<std::vector<Attr>> attrs(std::span<const uint8_t> b) {
  std::vector<Attr> out;
  size_t off = 0;
  while (off < b.size()) {
    if (b.size() - off < 4) return std::nullopt;
    uint16_t l = u16(b, off);
    // The length includes the header, so a value below 4 is malformed; letting 0 through would
    // also keep off from moving and loop forever.
    if (l < 4 || l > b.size() - off) return std::nullopt;
    // The mask drops the two flag bits at the top of the type, so 0x8008 is seen as 8. The payload
    // is a view into b and is valid only as long as the request buffer is.
    out.push_back({uint16_t(u16(b, off + 2) & 0x3fff), b.subspan(off + 4, l - 4)});
    // Steps to the next multiple of 4, so a length of 9 advances by 12. The last attribute may
    // come without its padding: off then passes the end and the loop simply stops.
    off += (size_t(l) + 3) & ~size_t(3);
  }
  return out;
}

// Takes the bytes up to the first zero, or the whole payload when there is none, so a missing
// terminator is not an error.
std::string cstr(std::span<const uint8_t> p) {
  auto z = std::find(p.begin(), p.end(), uint8_t(0));
  return std::string(p.begin(), z);
}

// Writes the 16-byte netlink header. The caller gives len as the size of the finished message,
// this header included, since the rest is appended afterwards.
Bytes header(uint32_t len, uint16_t type, uint16_t flags, uint32_t seq) {
  Bytes b;
  put32(b, len);
  put16(b, type);
  put16(b, flags);
  put32(b, seq);
  put32(b, 0);
  return b;
}

// The 20 is the 16-byte netlink header plus the 4-byte generic-netlink header (command, version,
// two reserved bytes).
Bytes genlMsg(uint16_t type, uint16_t flags, uint32_t seq, uint8_t cmd, uint8_t ver, const Bytes& a) {
  Bytes b = header(uint32_t(20 + a.size()), type, flags, seq);
  b.push_back(cmd);
  b.push_back(ver);
  put16(b, 0);
  b.insert(b.end(), a.begin(), a.end());
  return b;
}

// Copies without a size check, so p must not be longer than 32 bytes; the callers test for exactly
// 32 first.
Key toKey(std::span<const uint8_t> p) {
  Key k{};
  std::copy(p.begin(), p.end(), k.begin());
  return k;
}

std::optional<Key> pubOf(const Key& priv) {
  auto kp = dataplane::WGKeypairFromPriv(priv);
  if (!kp) return std::nullopt;
  return kp->Pub;
}

// Tries the port by binding a UDP socket to it and closing it again. When no IPv6 socket can be
// made the port counts as free, so a host without IPv6 does not refuse every listen port.
bool portFree(uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  // Zero turns IPV6_V6ONLY off, so the bind covers IPv4 as well and a port taken by an IPv4 socket
  // is noticed too.
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// The buffer behind a must hold 4 bytes for family 2 and 16 for any other value, as inet_ntop is
// given no length.
std::string ipText(uint16_t fam, std::span<const uint8_t> a) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(fam == 2 ? AF_INET : AF_INET6, a.data(), buf, sizeof buf);
  return buf;
}

}  // namespace

ModuleSpec Module(const std::string& name) {
  ModuleSpec m{.name = name};
  if (name == "amneziadv") m.bfd = m.trustSrc = true;
  return m;
}

std::string PeerRec::PubBase64() const { return dataplane::EncodeBase64(pub); }

// Reads the raw socket address: the family is in host order but the port is in network order, so
// the bytes 00 07 at offset 2 are port 7. The IPv4 address starts at offset 4, the IPv6 one at
// offset 8, behind the flow information. Anything too short or of another family gives an empty
// string.
std::string PeerRec::EndpointText() const {
  if (endpoint.size() >= 8 && u16(endpoint) == AF_INET) {
    return fmt::format("{}:{}", ipText(2, std::span(endpoint).subspan(4, 4)), endpoint[2] << 8 | endpoint[3]);
  }
  if (endpoint.size() >= 24 && u16(endpoint) == AF_INET6) {
    return fmt::format("[{}]:{}", ipText(10, std::span(endpoint).subspan(8, 16)), endpoint[2] << 8 | endpoint[3]);
  }
  return "";
}

std::vector<std::string> PeerRec::AllowedTexts() const {
  std::vector<std::string> out;
  for (const auto& a : allowed) out.push_back(fmt::format("{}/{}", ipText(a.family, a.addr), a.cidr));
  return out;
}

// Compares the base64 text, so the key must be in the exact form PubBase64 writes. The pointer is
// good only until peers are added to or removed from the device.
PeerRec* DeviceRec::Find(const std::string& pubB64) {
  for (auto& p : peers) {
    if (p.PubBase64() == pubB64) return &p;
  }
  return nullptr;
}

// A decoded request header. msg and body are views into the caller's datagram, so a Req must not
// outlive the Handle call it was made in.
struct Model::Req {
  std::span<const uint8_t> msg;
  uint16_t type = 0;
  uint16_t flags = 0;
  uint32_t seq = 0;
  uint8_t cmd = 0;
  std::span<const uint8_t> body{};  // the attributes

  // Builds a netlink error message of 36 bytes: 16 of header, 4 for the negated errno (EINVAL goes
  // out as -22) and the first 16 bytes of the request echoed back. An err of 0 is the
  // acknowledgement. msg must hold at least 16 bytes, which Handle checks.
  Bytes error(int err) const {
    Bytes b = header(36, kError, 0, seq);
    put32(b, uint32_t(-err));
    b.insert(b.end(), msg.begin(), msg.begin() + 16);
    return b;
  }
  // The answers, closed by an acknowledgement when one was asked for.
  std::vector<Bytes> ok(std::vector<Bytes> out = {}) const {
    if (flags & kFlagAck) out.push_back(error(0));
    return out;
  }
};

// The hooks are not owned and must outlive the model; null means that devices exist only as
// records.
Model::Model(std::vector<ModuleSpec> modules, Hooks* hooks) : modules_(std::move(modules)), hooks_(hooks) {}

const ModuleSpec* Model::moduleFor(uint16_t family) const {
  if (family < kFirstModuleFamily || size_t(family - kFirstModuleFamily) >= modules_.size()) return nullptr;
  return &modules_[family - kFirstModuleFamily];
}

// Holds the lock for the whole request, hooks included. The mutex is not recursive, so a hook that
// calls a public method of the model, such as Device, would deadlock.
std::vector<Bytes> Model::Handle(std::span<const uint8_t> msg) {
  std::lock_guard lk(mu_);
  // A datagram has to be exactly one message whose stated length matches its size. Below 16 bytes
  // there is no full header to take a sequence number from or to echo, so nothing is answered;
  // other mismatches get EINVAL. Past this check, reading msg[16] and the body at offset 20 is in
  // range.
  if (msg.size() < 20 || u32(msg) != msg.size()) {
    if (msg.size() < 16) return {};
    return {Req{.msg = msg, .seq = u32(msg, 8)}.error(EINVAL)};
  }
  Req r{.msg = msg, .type = u16(msg, 4), .flags = u16(msg, 6), .seq = u32(msg, 8), .cmd = msg[16],
        .body = msg.subspan(20)};
  if (r.type == kCtrl) return control(r);
  if (r.type == kLinkFamily) return link(r);
  const ModuleSpec* m = moduleFor(r.type);
  if (!m) return {r.error(ENOENT)};
  if (r.cmd == 0) return getDevice(r, *m);
  if (r.cmd == 1) return setDevice(r, *m);
  return {r.error(EOPNOTSUPP)};
}

std::vector<Bytes> Model::control(const Req& r) {
  if (r.cmd != 3) return {r.error(EOPNOTSUPP)};
  auto as = attrs(r.body);
  if (!as) return {r.error(EINVAL)};
  std::string name;
  for (const auto& a : *as) {
    if (a.type == 2) name = cstr(a.payload);
  }
  std::optional<uint16_t> id;
  if (name == "kmodsim") id = kLinkFamily;
  // The loop runs to the end, so if two modules have the same name the later one is found.
  for (size_t i = 0; i < modules_.size(); ++i) {
    if (modules_[i].name == name) id = uint16_t(kFirstModuleFamily + i);
  }
  if (!id) return {r.error(ENOENT)};
  Bytes a;
  attrWith(a, 1, [&](Bytes& p) { put16(p, *id); });
  Bytes n(name.begin(), name.end());
  n.push_back(0);
  attr(a, 2, n);
  return r.ok({genlMsg(kCtrl, 0, r.seq, 1, 2, a)});
}

std::vector<Bytes> Model::link(const Req& r) {
  auto as = attrs(r.body);
  if (!as) return {r.error(EINVAL)};
  std::string name, kind;
  for (const auto& a : *as) {
    if (a.type == 1) name = cstr(a.payload);
    if (a.type == 2) kind = cstr(a.payload);
  }
  // 15 characters is the longest interface name Linux takes, with the terminating zero making 16.
  if (name.empty() || name.size() > 15) return {r.error(EINVAL)};
  auto it = devices_.find(name);
  switch (r.cmd) {
    case 1: {
      if (it != devices_.end()) return {r.error(EEXIST)};
      if (std::none_of(modules_.begin(), modules_.end(), [&](const ModuleSpec& m) { return m.name == kind; })) {
        return {r.error(EOPNOTSUPP)};
      }
      // The index is used up even when the hook below refuses the device, so indexes may have gaps
      // but are not handed out twice.
      DeviceRec d{.name = name, .module = kind, .ifindex = nextIfindex_++};
      if (hooks_) {
        // The device is stored only once the hook has agreed, so a refusal leaves nothing behind.
        // The record passed here is a local that is moved into the map afterwards; a hook must not
        // keep its address.
        if (int e = hooks_->LinkAdded(d); e != 0) return {r.error(e)};
      }
      devices_.emplace(name, std::move(d));
      return r.ok();
    }
    case 2:
      if (it == devices_.end()) return {r.error(ENODEV)};
      // The hook has to run before the erase, because it is given the record that the erase
      // destroys.
      if (hooks_) hooks_->LinkDeleted(it->second);
      devices_.erase(it);
      return r.ok();
    case 3:
      if (it == devices_.end()) return {r.error(ENODEV)};
      it->second.up = true;
      if (hooks_) hooks_->LinkUp(it->second);
      return r.ok();
  }
  return {r.error(EOPNOTSUPP)};
}

namespace {

// Encodes one peer for a dump answer. Optional values (preshared key, endpoint) are left out when
// unset, while keepalive, counters and the allowed list are sent even when zero or empty.
Bytes encodePeer(const PeerRec& p, const ModuleSpec& m) {
  Bytes a;
  attr(a, 1, p.pub);
  if (p.psk) attr(a, 2, *p.psk);
  if (!p.endpoint.empty()) attr(a, 4, p.endpoint);
  attrWith(a, 5, [&](Bytes& b) { put16(b, p.keepalive); });
  // The handshake time is a 16-byte pair of seconds and nanoseconds; the record keeps whole
  // seconds, so the second half is zero.
  attrWith(a, 6, [&](Bytes& b) {
    put64(b, uint64_t(p.lastHandshake));
    put64(b, 0);
  });
  attrWith(a, 7, [&](Bytes& b) { put64(b, p.rx); });
  attrWith(a, 8, [&](Bytes& b) { put64(b, p.tx); });
  Bytes list;
  for (const auto& ip : p.allowed) {
    Bytes e;
    attrWith(e, 1, [&](Bytes& b) { put16(b, ip.family); });
    attr(e, 2, ip.addr);
    attr(e, 3, std::span(&ip.cidr, 1));
    attr(list, kNested, e);
  }
  attr(a, 9 | kNested, list);
  attrWith(a, 10, [&](Bytes& b) { put32(b, 1); });
  // A silent module accepts send-probe in setDevice but leaves these values out here, so a client
  // sees no sequence move.
  if (m.bfd && !m.bfdSilent) {
    attrWith(a, 13, [&](Bytes& b) { put64(b, p.bfdRttNs); });
    attrWith(a, 14, [&](Bytes& b) { put64(b, p.bfdLastOKTs); });
    attrWith(a, 15, [&](Bytes& b) { put32(b, p.bfdLoss); });
    attrWith(a, 16, [&](Bytes& b) { put64(b, p.bfdSeq); });
  }
  return a;
}

}  // namespace

// Answers with a dump: several messages flagged as multi-part, closed by a done message. That
// message ends the exchange, so no acknowledgement is added even if one was asked for.
std::vector<Bytes> Model::getDevice(const Req& r, const ModuleSpec& m) {
  auto as = attrs(r.body);
  if (!as) return {r.error(EINVAL)};
  std::string name;
  for (const auto& a : *as) {
    if (a.type == 2) name = cstr(a.payload);
  }
  auto it = devices_.find(name);
  if (it == devices_.end()) return {r.error(ENODEV)};
  DeviceRec& d = it->second;
  if (d.module != m.name) return {r.error(EOPNOTSUPP)};
  // Refresh writes live values into the record, so it must come before anything is encoded.
  if (hooks_) hooks_->Refresh(d);

  Bytes dev;
  attrWith(dev, 1, [&](Bytes& b) { put32(b, d.ifindex); });
  Bytes n(d.name.begin(), d.name.end());
  n.push_back(0);
  attr(dev, 2, n);
  if (d.priv) attr(dev, 3, *d.priv);
  if (d.pub) attr(dev, 4, *d.pub);
  attrWith(dev, 6, [&](Bytes& b) { put16(b, d.port); });
  attrWith(dev, 7, [&](Bytes& b) { put32(b, 0); });

  // The peers go out spread over several answers, as a large device's do,
  // packed into as few datagrams as fit.
  std::vector<Bytes> msgs;
  size_t i = 0;
  // The body runs at least once, so a device without peers still gets its answer. The index i
  // carries on from one answer to the next: 7 peers at 3 per answer go out as 3, 3 and 1. Only the
  // first answer holds the device's own values; later ones repeat just the name.
  do {
    Bytes a = msgs.empty() ? dev : Bytes{};
    if (msgs.size() > 0) {
      Bytes nm(d.name.begin(), d.name.end());
      nm.push_back(0);
      attr(a, 2, nm);
    }
    Bytes list;
    for (size_t k = 0; k < peersPerAnswer_ && i < d.peers.size(); ++k, ++i) attr(list, kNested, encodePeer(d.peers[i], m));
    if (!list.empty() || msgs.empty()) attr(a, 8 | kNested, list);
    msgs.push_back(genlMsg(r.type, kFlagMulti, r.seq, 0, 3, a));
  } while (i < d.peers.size());
  Bytes done = header(20, kDone, kFlagMulti, r.seq);
  put32(done, 0);
  msgs.push_back(done);

  std::vector<Bytes> out(1);
  for (auto& msg : msgs) {
    // Messages are kept whole. One that would push the datagram past 16384 bytes starts a new one,
    // and a single larger message travels alone. Attributes are padded, so message sizes are
    // multiples of 4 and the next header stays aligned.
    if (!out.back().empty() && out.back().size() + msg.size() > 16384) out.emplace_back();
    out.back().insert(out.back().end(), msg.begin(), msg.end());
  }
  return out;
}

namespace {

bool knownDeviceAttr(uint16_t t, const ModuleSpec& m) {
  if (t >= 1 && t <= 18) return true;
  return !m.legacy && t >= 19 && t <= 27;
}
// Types 12 to 16 depend on the module's BFD support and 17 on trust-source; with the defaults of
// Module, a send-probe (12) is known to "amneziadv" and unknown to "amneziawg".
bool knownPeerAttr(uint16_t t, const ModuleSpec& m) {
  if (t >= 1 && t <= 11) return true;
  if (t >= 12 && t <= 16) return m.bfd;
  if (t == 17) return m.trustSrc;
  return false;
}

std::optional<AllowedIP> decodeAllowed(std::span<const uint8_t> entry) {
  auto as = attrs(entry);
  if (!as) return std::nullopt;
  AllowedIP ip;
  bool haveCidr = false;
  for (const auto& a : *as) {
    if (a.type == 1 && a.payload.size() >= 2) ip.family = u16(a.payload);
    else if (a.type == 2) ip.addr.assign(a.payload.begin(), a.payload.end());
    else if (a.type == 3 && a.payload.size() >= 1) ip.cidr = a.payload[0], haveCidr = true;
    else if (a.type > 4) return std::nullopt;
  }
  size_t need = ip.family == AF_INET ? 4 : ip.family == AF_INET6 ? 16 : 0;
  // A prefix length of 0 is valid, so haveCidr is what tells it from a missing one. The limit of
  // need * 8 (32 or 128) also keeps the clearing loop inside addr.
  if (need == 0 || ip.addr.size() != need || !haveCidr || ip.cidr > need * 8) return std::nullopt;
  // A routing table keeps the network, not the host bits.
  for (size_t bit = ip.cidr; bit < need * 8; ++bit) ip.addr[bit / 8] &= uint8_t(~(0x80 >> (bit % 8)));
  return ip;
}

}  // namespace

// Works in two stages: decode and check the whole request into locals, then change the device.
// Each request leaves one SetRecord, whether it is accepted or refused.
std::vector<Bytes> Model::setDevice(const Req& r, const ModuleSpec& m) {
  SetRecord rec{.module = m.name};
  auto refuse = [&](int e) {
    rec.err = e;
    sets_.push_back(rec);
    return std::vector<Bytes>{r.error(e)};
  };
  auto as = attrs(r.body);
  if (!as) return refuse(EINVAL);

  // First decode and check everything, so a refused request changes nothing.
  struct PeerIn {
    SetRecord::PeerReq req;
    Key pub{};
    std::optional<Key> psk;
    Bytes endpoint;
    std::vector<AllowedIP> allowed;
  };
  std::vector<PeerIn> peers;
  std::optional<Key> priv, hpk;
  std::map<uint16_t, uint32_t> obfs;
  // A value of the wrong size only sets this flag, so decoding goes on and the record is complete.
  // A list that cannot be split into attributes is refused at once, and its record holds what was
  // read up to there.
  bool bad = false;
  // Unknown attributes are refused after the whole request is decoded, so
  // the record shows what was asked.
  bool unknown = false;
  for (const auto& a : *as) {
    if (!knownDeviceAttr(a.type, m)) unknown = true;
    switch (a.type) {
      case 2: rec.ifname = cstr(a.payload); break;
      case 3:
        if (a.payload.size() != 32) bad = true;
        else priv = toKey(a.payload), rec.privateKey = true;
        break;
      case 5:
        if (a.payload.size() < 4) bad = true;
        else rec.replacePeers = (u32(a.payload) & 1) != 0;
        break;
      case 6:
        if (a.payload.size() < 2) bad = true;
        else rec.port = u16(a.payload);
        break;
      case 26:
        if (a.payload.size() != 32) bad = true;
        else hpk = toKey(a.payload), rec.hpk = true;
        break;
      case 8: {
        auto entries = attrs(a.payload);
        if (!entries) return refuse(EINVAL);
        for (const auto& e : *entries) {
          auto pa = attrs(e.payload);
          if (!pa) return refuse(EINVAL);
          PeerIn p;
          bool havePub = false;
          for (const auto& x : *pa) {
            if (!knownPeerAttr(x.type, m)) unknown = true;
            switch (x.type) {
              case 1:
                if (x.payload.size() != 32) bad = true;
                else p.pub = toKey(x.payload), havePub = true;
                break;
              case 2:
                if (x.payload.size() != 32) bad = true;
                else p.psk = toKey(x.payload), p.req.psk = true;
                break;
              case 3:
                if (x.payload.size() < 4) bad = true;
                else p.req.flags = u32(x.payload);
                break;
              case 4:
                // The size must match the family exactly: 16 bytes is a sockaddr_in, 28 a
                // sockaddr_in6.
                if (!((x.payload.size() == 16 && u16(x.payload) == AF_INET) ||
                      (x.payload.size() == 28 && u16(x.payload) == AF_INET6))) {
                  bad = true;
                } else {
                  p.endpoint.assign(x.payload.begin(), x.payload.end());
                  p.req.endpoint = true;
                }
                break;
              case 5:
                if (x.payload.size() < 2) bad = true;
                else p.req.keepalive = u16(x.payload);
                break;
              case 9: {
                auto list = attrs(x.payload);
                if (!list) return refuse(EINVAL);
                for (const auto& ae : *list) {
                  auto ip = decodeAllowed(ae.payload);
                  if (!ip) {
                    // Leaves only the loop over this peer's allowed IPs; the other attributes and
                    // peers are still decoded for the record.
                    bad = true;
                    break;
                  }
                  p.allowed.push_back(*ip);
                  p.req.allowed.push_back(fmt::format("{}/{}", ipText(ip->family, ip->addr), ip->cidr));
                }
                break;
              }
              case 12: p.req.sendProbe = true; break;
              case 17:
                if (x.payload.empty()) bad = true;
                else p.req.trustSrc = x.payload[0];
                break;
              default: break;
            }
          }
          if (havePub) p.req.pub = dataplane::EncodeBase64(p.pub);
          else bad = true;
          rec.peers.push_back(p.req);
          peers.push_back(std::move(p));
        }
        break;
      }
      default:
        // These values may come as 2 or 4 bytes and are widened to 32 bits. Known types with no
        // case here, such as 18, are accepted and ignored.
        if ((a.type >= 9 && a.type <= 17) || (a.type >= 19 && a.type <= 25) || a.type == 27) {
          if (a.payload.size() < 2) bad = true;
          else obfs[a.type] = a.payload.size() >= 4 ? u32(a.payload) : u16(a.payload);
        }
        break;
    }
  }
  rec.obfs = obfs;
  // Checked before the device is looked up, so a malformed request for a device that does not
  // exist gets EINVAL rather than ENODEV.
  if (bad || unknown) return refuse(EINVAL);
  auto it = devices_.find(rec.ifname);
  if (it == devices_.end()) return refuse(ENODEV);
  DeviceRec& d = it->second;
  if (d.module != m.name) return refuse(EOPNOTSUPP);
  // Port 0 needs no check, and the device's current port is skipped because the device itself may
  // hold it, which would make it look taken.
  if (rec.port && *rec.port != 0 && *rec.port != d.port && checkPorts_ && !portFree(*rec.port)) {
    return refuse(EADDRINUSE);
  }

  // A full copy, kept so that a refusal by the Applied hook can put back everything changed below.
  DeviceRec before = d;
  if (priv) {
    d.priv = priv;
    d.pub = pubOf(*priv);
  }
  if (rec.port) d.port = *rec.port;
  // Clearing comes before the merge, so a peer named again in this request starts as a new record,
  // without its old preshared key, counters or allowed IPs.
  if (rec.replacePeers) d.peers.clear();
  for (const auto& [t, v] : obfs) d.obfs[t] = v;
  if (hpk) d.hpk = hpk;
  // Keys rather than pointers, since adding and erasing peers below moves the records.
  std::vector<Key> probes;
  for (auto& p : peers) {
    auto cur = std::find_if(d.peers.begin(), d.peers.end(), [&](const PeerRec& x) { return x.pub == p.pub; });
    // Flag 1 removes the peer, 2 replaces its allowed IPs and 4 updates only a known peer.
    // Removing an unknown peer is not an error, and the other fields of a removal are ignored.
    if (p.req.flags & 1) {
      if (cur != d.peers.end()) d.peers.erase(cur);
      continue;
    }
    if (cur == d.peers.end()) {
      if (p.req.flags & 4) continue;  // update-only leaves an unknown peer alone
      d.peers.push_back(PeerRec{.pub = p.pub});
      // push_back may move the vector's storage, so the iterator has to be taken anew.
      cur = d.peers.end() - 1;
    }
    if (p.psk) cur->psk = p.psk;
    if (!p.endpoint.empty()) cur->endpoint = p.endpoint;
    if (p.req.keepalive) cur->keepalive = *p.req.keepalive;
    if (p.req.flags & 2) cur->allowed.clear();
    for (const auto& ip : p.allowed) {
      if (std::find(cur->allowed.begin(), cur->allowed.end(), ip) == cur->allowed.end()) cur->allowed.push_back(ip);
    }
    if (p.req.trustSrc) cur->trustSrc = *p.req.trustSrc != 0;
    if (p.req.sendProbe) probes.push_back(p.pub);
  }
  if (hooks_) {
    if (int e = hooks_->Applied(d); e != 0) {
      d = std::move(before);
      return refuse(e);
    }
  }
  // Probes wait until Applied has accepted the new state, so a refused request sends none. A key
  // that a later entry of the same request removed is not found and is skipped.
  for (const auto& k : probes) {
    for (auto& p : d.peers) {
      if (p.pub != k) continue;
      // Without a real tunnel behind it the probe counts as sent and
      // unanswered.
      if (hooks_) hooks_->Probe(d, p);
      else ++p.bfdSeq;
    }
  }
  sets_.push_back(rec);
  return r.ok();
}

std::optional<DeviceRec> Model::Device(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = devices_.find(name);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Model::Links() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [n, _] : devices_) out.push_back(n);
  return out;
}

std::vector<SetRecord> Model::Sets() const {
  std::lock_guard lk(mu_);
  return sets_;
}

void Model::ClearSets() {
  std::lock_guard lk(mu_);
  sets_.clear();
}

// fn runs under the model's lock and must not call back into the model. False means the device or
// the peer is unknown and fn was not called.
bool Model::UpdatePeer(const std::string& dev, const std::string& pubB64, const std::function<void(PeerRec&)>& fn) {
  std::lock_guard lk(mu_);
  auto it = devices_.find(dev);
  if (it == devices_.end()) return false;
  PeerRec* p = it->second.Find(pubB64);
  if (!p) return false;
  fn(*p);
  return true;
}

void Model::SetPeersPerAnswer(size_t n) {
  std::lock_guard lk(mu_);
  // At least 1, because with 0 the loop in getDevice would not advance past the first peer and
  // would not end.
  peersPerAnswer_ = std::max<size_t>(1, n);
}

void Model::SetCheckPorts(bool on) {
  std::lock_guard lk(mu_);
  checkPorts_ = on;
}

}  // namespace drovantis::kmodsim
