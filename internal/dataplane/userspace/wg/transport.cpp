// Transport keys: data-message encoding under the sending counter and
// decoding through the 2048-counter anti-replay window.
#include <openssl/crypto.h>

#include <cstring>

#include "internal/base/bytes.h"
#include "internal/dataplane/userspace/wg/wg.h"

namespace drovantis::wg {
namespace {


Nonce CounterNonce(uint64_t counter) {
  Nonce n{};
  base::StoreLE<uint64_t>(n.data() + 4, counter);
  return n;
}


constexpr size_t kBfdRecordSize = 30;
constexpr size_t kWords = kReplayWindowBits / 64;

}  // namespace

TransportKeys::TransportKeys(const Key& sending, const Key& receiving, uint32_t sender_index,
                             uint32_t receiver_index)
    : sending_(sending),
      receiving_(receiving),
      sender_index_(sender_index),
      receiver_index_(receiver_index),
      send_aead_(sending),
      recv_aead_(receiving) {}

TransportKeys::~TransportKeys() {
  OPENSSL_cleanse(const_cast<uint8_t*>(sending_.data()), sending_.size());
  OPENSSL_cleanse(const_cast<uint8_t*>(receiving_.data()), receiving_.size());
}

std::shared_ptr<TransportKeys> DeriveTransportKeys(const Key& chaining_key, bool initiator, uint32_t sender_index,
                                                   uint32_t receiver_index) {
  auto [t1, t2] = Kdf2(chaining_key, ByteView());
  auto k = initiator ? std::make_shared<TransportKeys>(t1, t2, sender_index, receiver_index)
                     : std::make_shared<TransportKeys>(t2, t1, sender_index, receiver_index);
  OPENSSL_cleanse(t1.data(), t1.size());
  OPENSSL_cleanse(t2.data(), t2.size());
  return k;
}

void SetDataType(TransportKeys& k, uint32_t t) { k.data_type_.store(t, std::memory_order_relaxed); }

bool TransportKeys::CounterAcceptable(uint64_t c) const {
  if (c >= kCounterLimit) return false;
  uint64_t highest = highest_.load(std::memory_order_relaxed);
  if (c > highest) return true;
  uint64_t d = highest - c;
  if (d >= kReplayWindowBits) return false;
  return (window_[d / 64] >> (d % 64) & 1) == 0;
}

void TransportKeys::RecordCounter(uint64_t c) {
  uint64_t highest = highest_.load(std::memory_order_relaxed);
  if (c <= highest) {
    uint64_t d = highest - c;
    window_[d / 64] |= uint64_t{1} << (d % 64);
    return;
  }
  uint64_t d = c - highest;
  if (d >= kReplayWindowBits) {
    window_.fill(0);
  } else {
    size_t q = d / 64;
    unsigned r = d % 64;
    for (size_t w = kWords; w-- > 0;) {
      uint64_t v = 0;
      if (w >= q) {
        v = window_[w - q] << r;
        if (r != 0 && w >= q + 1) v |= window_[w - q - 1] >> (64 - r);
      }
      window_[w] = v;
    }
  }
  highest_.store(c, std::memory_order_relaxed);
  window_[0] |= 1;
}

base::Result<size_t> EncodeData(TransportKeys& k, ByteView payload, std::span<uint8_t> out, size_t mtu) {
  size_t padded = PaddedLength(payload.size(), mtu);
  size_t total = kDataHeaderSize + padded + kTagSize;
  if (out.size() < total) return base::Fail(base::Error("wg: data buffer too small"));
  std::lock_guard lock(k.send_mu_);
  uint64_t counter = k.sending_counter_.load(std::memory_order_relaxed);
  if (counter >= kCounterLimit) return base::Fail(base::Error("wg: sending counter exhausted"));
  k.send_aead_.Seal(CounterNonce(counter), ByteView(), payload, out.subspan(kDataHeaderSize),
                    padded - payload.size());
  base::StoreLE<uint32_t>(out.data(), k.DataType());
  base::StoreLE<uint32_t>(out.data() + 4, k.receiver_index_);
  base::StoreLE<uint64_t>(out.data() + 8, counter);
  k.sending_counter_.store(counter + 1, std::memory_order_relaxed);
  return total;
}

base::Result<Bytes> EncodeDataCopy(TransportKeys& k, ByteView payload, size_t mtu) {
  Bytes out(EncodedSize(payload.size()));
  auto n = EncodeData(k, payload, out, mtu);
  if (!n) return base::Fail(n.error());
  out.resize(*n);
  return out;
}

size_t TrimmedLength(ByteView p) {
  if (p.size() >= 20 && (p[0] >> 4) == 4) {
    size_t total = base::LoadBE<uint16_t>(&p[2]);
    if (total >= 20 && total <= p.size()) return total;
  }
  if (p.size() >= 40 && (p[0] >> 4) == 6) {
    size_t total = size_t{base::LoadBE<uint16_t>(&p[4])} + 40;
    if (total <= p.size()) return total;
  }
  if (p.size() >= kBfdRecordSize && std::memcmp(p.data(), "DVBF", 4) == 0) return kBfdRecordSize;
  return 0;
}

base::Result<std::span<uint8_t>> DecodeData(TransportKeys& k, ByteView msg, std::span<uint8_t> out) {
  if (msg.size() < kDataHeaderSize) return base::Fail(base::Error("wg: data too short"));
  if (base::LoadLE<uint32_t>(msg.data()) != k.DataType()) return base::Fail(base::Error("wg: not a data message"));
  if (base::LoadLE<uint32_t>(msg.data() + 4) != k.sender_index_) return base::Fail(base::Error("wg: unknown key index"));
  uint64_t counter = base::LoadLE<uint64_t>(msg.data() + 8);
  ByteView sealed = msg.subspan(kDataHeaderSize);
  if (sealed.size() >= kTagSize && out.size() < sealed.size() - kTagSize) {
    return base::Fail(base::Error("wg: data buffer too small"));
  }
  std::lock_guard lock(k.recv_mu_);
  if (!k.CounterAcceptable(counter)) return base::Fail(base::Error("wg: replay: counter < expected"));
  auto n = k.recv_aead_.Open(CounterNonce(counter), ByteView(), sealed, out);
  if (!n) return base::Fail(n.error());
  k.RecordCounter(counter);
  return out.first(TrimmedLength(out.first(*n)));
}

base::Result<Bytes> DecodeDataCopy(TransportKeys& k, ByteView msg) {
  Bytes out(msg.size());
  auto p = DecodeData(k, msg, out);
  if (!p) return base::Fail(p.error());
  out.resize(p->size());
  return out;
}

}  // namespace drovantis::wg
