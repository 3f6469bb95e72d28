// Wire obfuscation: random padding in front of each message, replaced type
// words, a ChaCha20 header protection keyed per datagram by the padding's
// first 12 bytes, and junk datagrams before initiations.
#include <cstring>

#include "internal/base/bytes.h"
#include "internal/dataplane/userspace/wg/wg.h"

namespace drovantis::wg {
namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kDataProtectLen = 16;
constexpr size_t kTrailerBound = 500;

// memmove that accepts empty (possibly null) ranges.
void MoveBytes(uint8_t* dst, const uint8_t* src, size_t n) {
  if (n > 0) std::memmove(dst, src, n);
}

bool HasProtectionKey(const ObfuscationParams& p) { return p.HeaderProtectionKey.size() == 32; }

bool Protected(const ObfuscationParams& p, size_t padding) { return HasProtectionKey(p) && padding >= kNonceSize; }

Key ProtectionKey(const ObfuscationParams& p) {
  Key k{};
  std::memcpy(k.data(), p.HeaderProtectionKey.data(), k.size());
  return k;
}

Nonce NonceAt(const uint8_t* p) {
  Nonce n{};
  std::memcpy(n.data(), p, n.size());
  return n;
}

// headerProtectLen: the whole message of a handshake kind, the header of a
// data message.
size_t HeaderProtectLen(uint32_t kind, size_t msg_len) {
  if (kind == kTypeInitiation || kind == kTypeResponse || kind == kTypeCookieReply) return msg_len;
  return msg_len < kDataProtectLen ? msg_len : kDataProtectLen;
}

// Padding, junk and trailers are drawn for every datagram: the per-thread
// generator keeps that free of system calls and library locks.
void FillRandom(std::span<uint8_t> out) {
  if (!out.empty()) FastRandomBytes(out);
}

// trailerLen: random bytes behind a short datagram, never reaching 500.
size_t TrailerLen(size_t datagram_len) {
  if (datagram_len >= kTrailerBound) return 0;
  return FastRandomBelow(static_cast<int64_t>(kTrailerBound - datagram_len));
}

struct Candidate {
  uint16_t padding;
  uint32_t kind;
  uint32_t h;
  size_t size;  // 0: the rest of the datagram
};

}  // namespace

size_t PaddingFor(const ObfuscationParams& p, uint32_t msg_type) {
  switch (msg_type) {
    case kTypeInitiation:
      return p.S1;
    case kTypeResponse:
      return p.S2;
    case kTypeCookieReply:
      return p.S3;
    default:
      return p.S4;
  }
}

size_t ObfuscatedMaxSize(const ObfuscationParams& p, size_t msg_len, uint32_t msg_type) {
  size_t n = PaddingFor(p, msg_type) + msg_len;
  if (p.RandomTrailers && n < kTrailerBound) n = kTrailerBound - 1;
  return n;
}

size_t ObfuscateWithPadding(const ObfuscationParams& p, ByteView pkt, uint32_t msg_type, ByteView padding,
                            std::span<uint8_t> out) {
  size_t s = padding.size();
  // The message may already sit inside out: move it before the padding
  // is written over its old place.
  MoveBytes(out.data() + s, pkt.data(), pkt.size());
  MoveBytes(out.data(), padding.data(), s);
  if (Protected(p, s)) {
    size_t n = HeaderProtectLen(msg_type, pkt.size());
    ChaCha20Xor(ProtectionKey(p), NonceAt(out.data()), out.subspan(s, n));
  }
  return s + pkt.size();
}

size_t ObfuscatePacket(const ObfuscationParams& p, ByteView pkt, uint32_t msg_type, std::span<uint8_t> out) {
  size_t s = PaddingFor(p, msg_type);
  MoveBytes(out.data() + s, pkt.data(), pkt.size());
  FillRandom(out.first(s));
  size_t n = ObfuscateWithPadding(p, out.subspan(s, pkt.size()), msg_type, out.first(s), out);
  if (p.RandomTrailers) {
    size_t t = TrailerLen(n);
    if (t > 0) {
      FillRandom(out.subspan(n, t));
      n += t;
    }
  }
  return n;
}

Bytes ObfuscatePacket(const ObfuscationParams& p, ByteView pkt, uint32_t msg_type) {
  Bytes out(ObfuscatedMaxSize(p, pkt.size(), msg_type));
  out.resize(ObfuscatePacket(p, pkt, msg_type, out));
  return out;
}

base::Result<Deobfuscated> DeobfuscatePacket(const ObfuscationParams& p, std::span<uint8_t> dgram) {
  const Candidate candidates[] = {
      {p.S1, kTypeInitiation, p.H1, kInitiationSize},
      {p.S2, kTypeResponse, p.H2, kResponseSize},
      {p.S3, kTypeCookieReply, p.H3, kCookieReplySize},
      {p.S4, kTypeData, p.H4, 0},
  };
  // Every candidate's nonce is the datagram's first 12 bytes, so one
  // keystream block serves all of them.
  std::array<uint8_t, 64> head{};
  bool have_head = false;
  for (const Candidate& c : candidates) {
    size_t s = c.padding;
    if (dgram.size() < s + 16) continue;
    if (c.size != 0 && dgram.size() < s + c.size) continue;
    uint32_t want = p.Jc != 0 ? c.h : c.kind;
    bool prot = Protected(p, s);
    uint32_t word = base::LoadLE<uint32_t>(dgram.data() + s);
    if (prot) {
      if (!have_head) {
        ChaCha20Xor(ProtectionKey(p), NonceAt(dgram.data()), head);
        have_head = true;
      }
      word ^= base::LoadLE<uint32_t>(head.data());
    }
    if (word != want) continue;
    std::span<uint8_t> msg = dgram.subspan(s, c.size != 0 ? c.size : dgram.size() - s);
    if (prot && c.size == 0) {
      // A data message's protected header is within the block at hand.
      for (size_t i = 0; i < kDataProtectLen; ++i) msg[i] ^= head[i];
    } else if (prot) {
      ChaCha20Xor(ProtectionKey(p), NonceAt(dgram.data()), msg);
    }
    return Deobfuscated{msg, word};
  }
  return base::Fail(base::Error("wg: obfs: unknown packet"));
}

size_t JunkLength(const ObfuscationParams& p, uint32_t random_word) {
  int64_t span = int64_t{p.Jmax} - int64_t{p.Jmin} + 1;
  size_t n = p.Jmin + (span > 0 ? random_word % static_cast<uint64_t>(span) : 0);
  return n == 0 ? 1 : n;
}

Bytes JunkPacket(const ObfuscationParams& p) {
  std::array<uint8_t, 4> w{};
  FillRandom(w);
  Bytes junk(JunkLength(p, base::LoadLE<uint32_t>(w.data())));
  FillRandom(junk);
  return junk;
}

std::vector<Bytes> EmitJunk(const ObfuscationParams& p) {
  std::vector<Bytes> out;
  if (p.Jc == 0 || p.Jmax == 0) return out;
  out.reserve(p.Jc);
  for (int i = 0; i < p.Jc; ++i) out.push_back(JunkPacket(p));
  return out;
}

}  // namespace drovantis::wg
