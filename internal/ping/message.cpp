/*
 * Holds the parts of a ping that need no socket. IcmpEcho makes the request, ParseReply turns
 * received bytes into a Message, and Classify decides whether that message settles the echo being
 * waited for. LossPct and PathFor stand apart from this path. The functions share no state, so
 * they can run on any thread.
 */
#include <cmath>

#include "internal/dataplane/userspace/net/packet.h"
#include "internal/ping/ping.h"

namespace drovantis::ping {
namespace {

uint16_t be16(std::span<const uint8_t> b, size_t off) { return static_cast<uint16_t>(b[off] << 8 | b[off + 1]); }

// ipv4Payload drops a well-formed IPv4 header; anything else comes back
// whole, since a raw socket may also hand over the bare message.
std::span<const uint8_t> ipv4Payload(std::span<const uint8_t> buf) {
  // The echo reply, unreachable and echo request types (0, 3, 8) have a zero high nibble, so a
  // bare message of these is not mistaken for an IPv4 header.
  if (buf.size() < 20 || (buf[0] >> 4) != 4) return buf;
  // The low nibble counts 4-byte words: 0x45 means 5 * 4 = 20 bytes.
  size_t hl = size_t(buf[0] & 0x0F) * 4;
  if (hl < 20 || hl > buf.size()) return buf;
  return buf.subspan(hl);
}

}  // namespace

uint16_t Checksum(std::span<const uint8_t> data) {
  // Carries gather in the upper half and are folded back in below, for example 0x1FFFE to 0xFFFF;
  // 32 bits leave room for about 128 KiB of data.
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += uint32_t(data[i]) << 8 | data[i + 1];
  if (i < data.size()) sum += uint32_t(data[i]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

std::vector<uint8_t> IcmpEcho(uint16_t id, uint16_t seq, std::span<const uint8_t> payload) {
  std::vector<uint8_t> m(8);
  m.reserve(8 + payload.size());
  m[0] = kTypeEchoRequest;
  m[1] = 0;
  m[4] = static_cast<uint8_t>(id >> 8);
  m[5] = static_cast<uint8_t>(id);
  m[6] = static_cast<uint8_t>(seq >> 8);
  m[7] = static_cast<uint8_t>(seq);
  m.insert(m.end(), payload.begin(), payload.end());
  // The checksum is taken while its own bytes 2 and 3 are still zero, so they must be filled in
  // last.
  uint16_t c = Checksum(m);
  m[2] = static_cast<uint8_t>(c >> 8);
  m[3] = static_cast<uint8_t>(c);
  return m;
}

std::optional<Message> ParseReply(std::span<const uint8_t> buf) {
  auto icmp = ipv4Payload(buf);
  if (icmp.size() < 8) return std::nullopt;
  Message m;
  m.Type = icmp[0];
  m.Code = icmp[1];
  m.ID = be16(icmp, 4);
  m.Seq = be16(icmp, 6);
  if (m.Type == kTypeUnreachable) {
    // The quote is the original datagram's header and its first 8 bytes.
    auto quote = icmp.subspan(8);
    if (quote.size() >= 20 && (quote[0] >> 4) == 4) {
      size_t hl = size_t(quote[0] & 0x0F) * 4;
      // Protocol 1 is ICMP. A quote that fails these checks leaves Quoted false, and Classify then
      // takes the message as meant for the current echo.
      if (hl >= 20 && quote.size() >= hl + 8 && quote[9] == 1 && quote[hl] == kTypeEchoRequest) {
        m.Quoted = true;
        m.QuotedID = be16(quote, hl + 4);
        m.QuotedSeq = be16(quote, hl + 6);
      }
    }
  }
  return m;
}

Verdict Classify(const Message& m, uint16_t id, uint16_t seq) {
  if (m.Type == kTypeEchoReply) return m.ID == id && m.Seq == seq ? Verdict::kReply : Verdict::kIgnore;
  if (m.Type == kTypeUnreachable) {
    if (m.Quoted && (m.QuotedID != id || m.QuotedSeq != seq)) return Verdict::kIgnore;
    return Verdict::kUnreachable;
  }
  return Verdict::kIgnore;
}

int LossPct(int sent, int received) {
  if (sent < 1) return 0;
  // With 8 sent and 7 received, 12.5 + 0.5 is floored to 13.
  return static_cast<int>(std::floor(double(sent - received) / double(sent) * 100.0 + 0.5));
}

Path PathFor(const std::vector<dataplane::PeerSpec>& peers, std::string_view addr) {
  auto ip = dataplane::ParseIp(addr);
  if (!ip) return {};
  Path best;
  int bestLen = -1;
  for (const auto& p : peers) {
    for (const auto& cidr : p.AllowedIPs) {
      auto net = dataplane::ParsePrefix(cidr);
      if (!net || !net->Contains(*ip)) continue;
      if (net->bits > bestLen) {
        bestLen = net->bits;
        best = {p.Name, p.Direct, true};
      }
    }
  }
  return best;
}

}  // namespace drovantis::ping
