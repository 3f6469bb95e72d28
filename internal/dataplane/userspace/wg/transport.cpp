// Transport keys: data-message encoding under the sending counter and
// decoding through the 2048-counter anti-replay window.  No lock is held
// around the cipher, so one peer's packets can be sealed and opened on
// several threads at once.
#include <openssl/crypto.h>

#include <cstring>

#include "internal/base/bytes.h"
#include "internal/dataplane/userspace/wg/wg.h"

namespace drovantis::wg {
namespace {


// The nonce is four zero bytes followed by the counter in little-endian: counter 1 gives 00 00 00
// 00 01 and seven more zeros. A nonce repeats under one key only if a counter does.
Nonce CounterNonce(uint64_t counter) {
  Nonce n{};
  base::StoreLE<uint64_t>(n.data() + 4, counter);
  return n;
}


constexpr size_t kBfdRecordSize = 30;

}  // namespace

TransportKeys::TransportKeys(const Key& sending, const Key& receiving, uint32_t sender_index,
                             uint32_t receiver_index)
    : sending_(sending),
      receiving_(receiving),
      sender_index_(sender_index),
      receiver_index_(receiver_index),
      send_aead_(sending),
      recv_aead_(receiving) {}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory about to be freed.
TransportKeys::~TransportKeys() {
  OPENSSL_cleanse(const_cast<uint8_t*>(sending_.data()), sending_.size());
  OPENSSL_cleanse(const_cast<uint8_t*>(receiving_.data()), receiving_.size());
}

std::shared_ptr<TransportKeys> DeriveTransportKeys(const Key& chaining_key, bool initiator, uint32_t sender_index,
                                                   uint32_t receiver_index) {
  auto [t1, t2] = Kdf2(chaining_key, ByteView());
  // The halves are swapped by role, so that what one side sends with is what the other receives
  // with.
  auto k = initiator ? std::make_shared<TransportKeys>(t1, t2, sender_index, receiver_index)
                     : std::make_shared<TransportKeys>(t2, t1, sender_index, receiver_index);
  OPENSSL_cleanse(t1.data(), t1.size());
  OPENSSL_cleanse(t2.data(), t2.size());
  return k;
}

void SetDataType(TransportKeys& k, uint32_t t) { k.data_type_.store(t, std::memory_order_relaxed); }

// A compare-and-swap loop instead of fetch_add keeps the counter from moving past kCounterLimit. A
// failed exchange reloads c, so the limit is tested again for each candidate.
std::optional<uint64_t> TransportKeys::TakeCounter() {
  uint64_t c = sending_counter_.load(std::memory_order_relaxed);
  do {
    if (c >= kCounterLimit) return std::nullopt;
  } while (!sending_counter_.compare_exchange_weak(c, c + 1, std::memory_order_relaxed));
  return c;
}

base::Result<size_t> EncodeData(TransportKeys& k, ByteView payload, std::span<uint8_t> out, size_t mtu) {
  size_t padded = PaddedLength(payload.size(), mtu);
  size_t total = kDataHeaderSize + padded + kTagSize;
  // Tested before TakeCounter, so that a buffer too small uses up no counter. For 100 payload
  // bytes, padded is 112 and total 144; for 1410 at mtu 1420, padding stops at 1420 and total is
  // 1452.
  if (out.size() < total) return base::Fail(base::Error("wg: data buffer too small"));
  auto counter = k.TakeCounter();
  if (!counter) return base::Fail(base::Error("wg: sending counter exhausted"));
  // The header is not passed as associated data. The counter is still bound to the message through
  // the nonce, and the receiver compares type and index itself.
  k.send_aead_.Seal(CounterNonce(*counter), ByteView(), payload, out.subspan(kDataHeaderSize),
                    padded - payload.size());
  base::StoreLE<uint32_t>(out.data(), k.DataType());
  base::StoreLE<uint32_t>(out.data() + 4, k.receiver_index_);
  base::StoreLE<uint64_t>(out.data() + 8, *counter);
  return total;
}

base::Result<size_t> SealData(TransportKeys& k, std::span<uint8_t> buf, size_t payload_len, size_t mtu) {
  if (buf.size() < kDataHeaderSize + payload_len) return base::Fail(base::Error("wg: data buffer too small"));
  return EncodeData(k, buf.subspan(kDataHeaderSize, payload_len), buf, mtu);
}

base::Result<Bytes> EncodeDataCopy(TransportKeys& k, ByteView payload, size_t mtu) {
  // Sized as if mtu never cut the padding, hence an upper bound; the resize below drops what was
  // not written.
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
  // 'D' is 0x44, so such a record also passes the IPv4 version test above. Its bytes "BF" read
  // there as length 16966, which a shorter plaintext fails, and control falls through to here.
  if (p.size() >= kBfdRecordSize && std::memcmp(p.data(), "DVBF", 4) == 0) return kBfdRecordSize;
  return 0;
}

base::Result<std::span<uint8_t>> DecodeData(TransportKeys& k, ByteView msg, std::span<uint8_t> out) {
  if (msg.size() < kDataHeaderSize) return base::Fail(base::Error("wg: data too short"));
  if (base::LoadLE<uint32_t>(msg.data()) != k.DataType()) return base::Fail(base::Error("wg: not a data message"));
  if (base::LoadLE<uint32_t>(msg.data() + 4) != k.sender_index_) return base::Fail(base::Error("wg: unknown key index"));
  uint64_t counter = base::LoadLE<uint64_t>(msg.data() + 8);
  ByteView sealed = msg.subspan(kDataHeaderSize);
  // Input shorter than a tag is left for Open to refuse; subtracting first would wrap around.
  if (sealed.size() >= kTagSize && out.size() < sealed.size() - kTagSize) {
    return base::Fail(base::Error("wg: data buffer too small"));
  }
  // Refuse before the cipher work; the deciding test comes after opening,
  // so that a forgery cannot move the window and two threads opening the
  // same message accept it once.
  if (!k.window_.Acceptable(counter)) return base::Fail(base::Error("wg: replay: counter < expected"));
  auto n = k.recv_aead_.Open(CounterNonce(counter), ByteView(), sealed, out);
  if (!n) return base::Fail(n.error());
  if (!k.window_.Record(counter)) return base::Fail(base::Error("wg: replay: counter < expected"));
  // Padding is cut only after authentication. TrimmedLength never exceeds its input, so the view
  // stays within the *n opened bytes; a keepalive gives 0.
  return out.first(TrimmedLength(out.first(*n)));
}

base::Result<std::span<uint8_t>> OpenData(TransportKeys& k, std::span<uint8_t> msg) {
  // A message shorter than the header gets an empty output, as subspan past the end is undefined;
  // DecodeData then fails on the length.
  return DecodeData(k, msg, msg.size() < kDataHeaderSize ? msg.subspan(0, 0) : msg.subspan(kDataHeaderSize));
}

base::Result<Bytes> DecodeDataCopy(TransportKeys& k, ByteView msg) {
  Bytes out(msg.size());
  auto p = DecodeData(k, msg, out);
  if (!p) return base::Fail(p.error());
  // The payload starts at out's first byte, so shrinking is enough and nothing has to be moved.
  out.resize(p->size());
  return out;
}

}  // namespace drovantis::wg
