// The speed-test datagrams: encoders and the one decoder both ends use.
#include <cstring>

#include "internal/speedtest/speedtest.h"

namespace drovantis::speedtest {
namespace {

// Converts the test's messages to datagrams and back without keeping any state. Each datagram has
// an 8-byte header, the TestID at bytes 8 to 15 and the type's own fields from byte 16, so an
// encoder and its case in parse must agree on every offset. Most encoders build on start and fill
// in the rest, while DATA goes through encodeDataInto so that a sender can rewrite one buffer.
// parse checks the header first, then the length the type needs, and only then reads fields.
constexpr size_t kHelloLen = 27;
constexpr size_t kAckLen = 16;
// The common 16 bytes plus the code; the reason takes up whatever follows and has no length field.
constexpr size_t kRejectMin = 17;
// The common 16 bytes plus one 64-bit count, shared by STOP and STOPBACK.
constexpr size_t kStopLen = 24;

void put16(uint8_t* p, uint16_t v) {
  // High byte first: 1300 is 0x0514 and becomes 05 14.
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (56 - 8 * i));
}
uint16_t get16(const uint8_t* p) { return uint16_t(uint16_t(p[0]) << 8 | p[1]); }
uint32_t get32(const uint8_t* p) {
  uint32_t v = 0;
  // Each step moves the earlier bytes up by eight bits, so the first byte ends up highest, the
  // reverse of put32.
  for (int i = 0; i < 4; ++i) v = v << 8 | p[i];
  return v;
}
uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

// start gives a zeroed datagram of n bytes with the header and TestID.
Bytes start(uint8_t type, uint64_t id, size_t n) {
  // n must be at least 16, since the header and TestID are written without a length check.
  Bytes b(n, 0);
  putHeader(b, type);
  put64(&b[8], id);
  return b;
}

Bytes withSent(uint8_t type, uint64_t id, uint64_t sent) {
  Bytes b = start(type, id, kStopLen);
  put64(&b[16], sent);
  return b;
}

}  // namespace

void putHeader(std::span<uint8_t> out, uint8_t type) {
  // No bounds check here: the caller's span must hold at least 8 bytes.
  std::memcpy(out.data(), Magic.data(), Magic.size());
  out[4] = Version;
  out[5] = type;
  out[6] = 0;
  out[7] = 0;
}

Bytes encodeHello(uint64_t id, uint8_t direction, uint32_t durationMs, uint16_t size, uint32_t rateBps) {
  Bytes b = start(msgHello, id, kHelloLen);
  put32(&b[16], durationMs);
  // The length wanted for DATA datagrams, not the length of this HELLO.
  put16(&b[20], size);
  put32(&b[22], rateBps);
  b[26] = direction;
  return b;
}

Bytes encodeAck(uint64_t id) { return start(msgAck, id, kAckLen); }

Bytes encodeReject(uint64_t id, uint8_t code, std::string_view reason) {
  Bytes b = start(msgReject, id, kRejectMin + reason.size());
  b[16] = code;
  std::memcpy(&b[17], reason.data(), reason.size());
  return b;
}

Bytes encodeData(uint64_t id, uint64_t seq, uint64_t ts, size_t size) {
  // Sizes below 32 are raised, because encodeDataInto writes a full 32 bytes.
  Bytes b(std::max(size, dataHdrLen), 0);
  encodeDataInto(b, id, seq, ts);
  return b;
}

void encodeDataInto(std::span<uint8_t> datagram, uint64_t id, uint64_t seq, uint64_t ts) {
  // Bytes from 32 on are left as they are, so the padding is written once, when the buffer is
  // built. The span must hold at least 32 bytes.
  putHeader(datagram, msgData);
  put64(&datagram[8], id);
  put64(&datagram[16], seq);
  put64(&datagram[24], ts);
}

Bytes encodeStop(uint64_t id, uint64_t sent) { return withSent(msgStop, id, sent); }

Bytes encodeStopBack(uint64_t id, uint64_t sent) { return withSent(msgStopBack, id, sent); }

Bytes encodeReport(uint64_t id, uint64_t received, uint64_t packets, uint64_t maxSeq, uint64_t bytes, uint64_t startNs,
                   uint64_t endNs) {
  Bytes b = start(msgReport, id, reportLen);
  put64(&b[16], received);
  put64(&b[24], packets);
  put64(&b[32], maxSeq);
  put64(&b[40], bytes);
  put64(&b[48], startNs);
  put64(&b[56], endNs);
  return b;
}

base::Result<uint8_t> checkHeader(ByteView d) {
  // Must come first, as the magic, version and type are read by fixed offset below.
  if (d.size() < headerLen) return base::Failf("speedtest: короткий пакет {}", d.size());
  if (std::memcmp(d.data(), Magic.data(), Magic.size()) != 0) return base::Failf("speedtest: чужой magic");
  if (d[4] != Version) return base::Failf("speedtest: версия {} (ожидалась {})", d[4], Version);
  return d[5];
}

base::Result<Message> parse(ByteView d) {
  auto type = checkHeader(d);
  if (!type) return base::Fail(type.error());
  Message m;
  m.Type = *type;
  // Checks the length before TestID is read. Every length passed in is at least 16, so bytes 8 to
  // 15 exist once the check passes.
  auto need = [&](size_t n, std::string_view what) -> base::Status {
    if (d.size() < n) return base::Failf("speedtest: короткий {}", what);
    m.TestID = get64(&d[8]);
    return base::Ok();
  };
  base::Status ok;
  switch (m.Type) {
    case msgHello:
      // On a short datagram the break leaves the error in ok, and the check after the switch
      // returns it in place of a half-filled Message.
      if (!(ok = need(kHelloLen, "HELLO"))) break;
      m.DurationMs = get32(&d[16]);
      m.Size = get16(&d[20]);
      m.RateBps = get32(&d[22]);
      m.Direction = d[26];
      break;
    case msgAck:
      ok = need(kAckLen, "ACK");
      break;
    case msgReject:
      if (!(ok = need(kRejectMin, "REJECT"))) break;
      m.Code = d[16];
      m.Reason.assign(reinterpret_cast<const char*>(&d[17]), d.size() - kRejectMin);
      break;
    case msgData:
      if (!(ok = need(dataHdrLen, "DATA"))) break;
      m.Seq = get64(&d[16]);
      m.Ts = get64(&d[24]);
      break;
    case msgStop:
    case msgStopBack:
      if (!(ok = need(kStopLen, fmt::format("тип {}", m.Type)))) break;
      m.Sent = get64(&d[16]);
      break;
    case msgReport:
      if (!(ok = need(reportLen, "REPORT"))) break;
      m.Received = get64(&d[16]);
      m.Packets = get64(&d[24]);
      m.MaxSeq = get64(&d[32]);
      m.Bytes = get64(&d[40]);
      m.StartNs = get64(&d[48]);
      m.EndNs = get64(&d[56]);
      break;
    default:
      // Returns at once, as no required length is known for such a type.
      return base::Failf("speedtest: неизвестный тип {}", m.Type);
  }
  if (!ok) return base::Fail(ok.error());
  return m;
}

}  // namespace drovantis::speedtest
