/*
 * Runs request and answer exchanges over a Transport. A request is built with type 0, stamped with
 * the family number and sent by writeRaw; the answers come back through next, which cuts datagrams
 * into messages, and read, which turns acknowledgements and errors into results. ResolveFamily has
 * to succeed before Exec, Set or Get, because they stamp the number it stores in family_. Bytes
 * received but not yet consumed wait in pending_ between calls.
 */
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/dataplane/kernel/netlink/netlink.h"

namespace drovantis::netlink {

namespace {

bool debugOn() {
  const char* v = std::getenv("DROVANTIS_NL_DEBUG");
  return v && *v;
}

// Callers check the length first, since nothing here does. The bytes 14 00 00 00 give 20.
uint32_t u32At(std::span<const uint8_t> b, size_t off) {
  return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 24;
}
uint16_t u16At(std::span<const uint8_t> b, size_t off) { return uint16_t(b[off] | b[off + 1] << 8); }

// Bytes 4 and 5 of the header hold the message type, which buildMsg leaves at zero.
void setType(std::vector<uint8_t>& m, uint16_t type) {
  m[4] = uint8_t(type);
  m[5] = uint8_t(type >> 8);
}

std::vector<uint8_t> built(uint8_t cmd, std::span<const uint8_t> attrs) {
  auto m = buildMsg(cmd, attrs);
  if (debugOn()) {
    std::fputs(fmt::format("buildMsg cmd={} vers={} [16]={} [17]={}\n", cmd, GENL_VERS, m[16], m[17]).c_str(), stdout);
    std::fflush(stdout);
  }
  return m;
}

}  // namespace

base::Status Client::Close() {
  // Destroying the transport closes its descriptor; from then on writeRaw and next answer "client
  // closed".
  t_.reset();
  return base::Ok();
}

base::Status Client::writeRaw(std::span<const uint8_t> msg) {
  if (debugOn()) {
    std::fputs(fmt::format("nl >> [16]={} [17]={} {}\n", msg.size() > 16 ? msg[16] : 0, msg.size() > 17 ? msg[17] : 0,
                           debugHex(msg))
                   .c_str(),
               stdout);
    std::fflush(stdout);
  }
  if (!t_) return base::Failf("netlink: client closed");
  return t_->Send(msg);
}

base::Result<std::optional<std::vector<uint8_t>>> Client::next() {
  if (!t_) return base::Failf("netlink: client closed");
  // One datagram may carry several messages, so the socket is read only when less than a 16-byte
  // header is left over; assign then discards that remainder.
  if (pending_.size() < 16) {
    pending_.assign(65536, 0);
    auto n = t_->Recv(pending_);
    if (!n) {
      pending_.clear();
      return base::Fail(base::Wrapf(n.error(), "netlink recv: "));
    }
    pending_.resize(*n);
    if (*n < 16) {
      pending_.clear();
      return std::optional<std::vector<uint8_t>>();
    }
  }
  uint32_t l = u32At(pending_, 0);
  // The length counts its own header, so less than 16 is malformed, and more than the buffered
  // bytes would make the copy below run past the end.
  if (l < 16 || l > pending_.size()) return base::Failf("netlink: bad msg len {}", l);
  std::vector<uint8_t> msg(pending_.begin(), pending_.begin() + l);
  pending_.erase(pending_.begin(), pending_.begin() + l);
  if (debugOn()) {
    std::fputs(fmt::format("nl << type={:x} flags={:x} n={}\n", u16At(msg, 4), u16At(msg, 6), msg.size()).c_str(),
               stdout);
    std::fflush(stdout);
  }
  return std::optional(std::move(msg));
}

base::Result<std::optional<std::vector<uint8_t>>> Client::read() {
  while (true) {
    auto m = next();
    if (!m) return m;
    // An empty value from next means a datagram too short for a header; the one read returns means
    // an acknowledgement.
    if (!*m) continue;
    auto& msg = **m;
    // An acknowledgement is an error message whose code, at offset 16, is zero. Failures arrive as
    // negative errno values, so -19 is reported as errno 19.
    if (u16At(msg, 4) == NLMSG_ERROR && msg.size() >= 20) {
      auto code = static_cast<int32_t>(u32At(msg, 16));
      if (code == 0) return std::optional<std::vector<uint8_t>>();
      return base::Fail(base::ErrnoError("netlink", -code));
    }
    return m;
  }
}

base::Status Client::ResolveFamily(const std::string& name) {
  std::vector<uint8_t> attrs;
  std::vector<uint8_t> z(name.begin(), name.end());
  z.push_back(0);
  putAttrBuf(attrs, 0, CTRL_ATTR_FAMILY_NAME, z);
  std::vector<uint8_t> m = buildMsg(CTRL_CMD_GETFAMILY, attrs);
  setType(m, GENL_ID_CTRL);
  // The controller has its own version, so the GENL_VERS that buildMsg put in byte 17 is replaced.
  m[17] = CTRL_VERS;
  if (auto st = writeRaw(m); !st) return st;
  std::optional<uint16_t> fam;
  while (true) {
    auto r = read();
    if (!r) return base::Fail(r.error());
    if (!*r) {
      // The number and the acknowledgement are separate messages. Returning only after the
      // acknowledgement keeps it from being taken as the answer to the next request.
      if (fam) {
        family_ = *fam;
        return base::Ok();
      }
      continue;
    }
    const auto& msg = **r;
    if (msg.size() < 24) continue;
    // Attributes start after the 16-byte netlink header and the 4-byte generic one.
    auto a = parseAttrs(std::span(msg).subspan(20));
    if (!a) return base::Failf("attr: bad len");
    if (auto it = a->find(CTRL_ATTR_FAMILY_ID); it != a->end() && it->second.size() >= 2) {
      fam = u16At(it->second, 0);
    }
  }
}

base::Status Client::Exec(uint8_t cmd, std::span<const uint8_t> attrs) {
  auto m = built(cmd, attrs);
  setType(m, family_);
  if (auto st = writeRaw(m); !st) return st;
  while (true) {
    auto r = read();
    if (!r) return base::Fail(r.error());
    if (*r && (*r)->size() < 4) continue;
    return base::Ok();
  }
}

base::Status Client::Set(const DeviceConfig& cfg) {
  auto attrs = encodeSet(cfg);
  if (!attrs) return base::Fail(attrs.error());
  return Exec(CMD_SET_DEVICE, *attrs);
}

base::Result<DeviceState> Client::Get(const std::string& ifname) {
  std::vector<uint8_t> attrs;
  std::vector<uint8_t> z(ifname.begin(), ifname.end());
  z.push_back(0);
  putAttrBuf(attrs, 0, A_IFNAME, z);
  auto m = built(CMD_GET_DEVICE, attrs);
  setType(m, family_);
  // The flags become 1 | 4 | 768 = 773, or 0x0305, stored as 05 in byte 6 and 03 in byte 7.
  m[6] = uint8_t(NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP);
  m[7] = uint8_t((NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP) >> 8);
  if (auto st = writeRaw(m); !st) return base::Fail(st.error());
  DeviceState st;
  while (true) {
    auto r = read();
    if (!r) return base::Fail(r.error());
    if (!*r) continue;
    const auto& msg = **r;
    // A dump may span several messages, each folded into st, and only NLMSG_DONE ends it;
    // acknowledgements are passed over.
    if (u16At(msg, 4) == NLMSG_DONE) return st;
    if (auto c = collectAnswer(st, msg); !c) return base::Fail(c.error());
  }
}

base::Result<std::unique_ptr<Client>> OpenWith(const std::string& family) {
  auto t = OpenTransport();
  if (!t) return base::Fail(t.error());
  auto c = std::make_unique<Client>(std::move(*t));
  // On failure the unique_ptr destroys the client, and the socket closes with it.
  if (auto st = c->ResolveFamily(family); !st) return base::Fail(st.error());
  return c;
}

base::Result<std::unique_ptr<Client>> Open() { return OpenWith("amneziawg"); }

}  // namespace drovantis::netlink
