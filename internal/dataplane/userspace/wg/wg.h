// The userspace engine's WireGuard core: primitives, the Noise IKpsk2
// handshake, transport keys with the anti-replay window, and the wire
// obfuscation.  Nothing here does I/O; the sessions send what these
// functions produce and hand them what they receive.
//
// Errors are "wg: <message>" texts, except where the AEAD's own error is
// passed on unchanged (data-message authentication).
//
// Thread safety: the free functions keep no shared state beyond the
// per-thread generator of FastRandomBytes.  A NoiseHandshake is used by one
// task at a time (the sessions lock around it).  TransportKeys is shared:
// SealData, OpenData, EncodeData and DecodeData may be called from any
// number of threads at once, for the same keys too (see the class).  An
// Aead may be shared the same way.  An ObfuscationParams is immutable once
// published and may be read from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/error.h"

struct evp_pkey_st;

namespace drovantis::wg {

using Key = std::array<uint8_t, 32>;
using Mac = std::array<uint8_t, 16>;
using Tai64n = std::array<uint8_t, 12>;
using Nonce = std::array<uint8_t, 12>;
using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// ---------------------------------------------------------------------------
// Primitives
// ---------------------------------------------------------------------------

// Bytes from the kernel's random source (getrandom): keys, ephemerals,
// sender indexes.
base::Status RandomBytes(std::span<uint8_t> out);
// R(n): a random number below n from 4 random bytes read little-endian;
// 0 when n <= 0.
uint32_t RandomBelow(int64_t n);

// Bytes for the wire that must be unpredictable but guard no secret
// (obfuscation padding, junk, trailer lengths), drawn per packet.  Each
// thread has its own ChaCha20 generator keyed from RandomBytes, refilled
// 4 KiB at a time under a key taken from its own output, and reseeded in a
// child after fork.  No system call and no lock per call.
void FastRandomBytes(std::span<uint8_t> out);
// R(n) from FastRandomBytes.
uint32_t FastRandomBelow(int64_t n);

// X25519 private-key clamping: byte 0 &= 248, byte 31 &= 127 then |= 64.
Key ClampPrivate(Key k);
// X25519 with raw keys.  An all-zero result (a low-order public key) is an
// error; the error text is the function's own, without a "wg: " prefix.
base::Result<Key> X25519(const Key& priv, const Key& pub);
// X25519 of priv and the base point 9.
base::Result<Key> X25519Public(const Key& priv);

// A private key prepared once for repeated Diffie-Hellman: the public key
// is computed when it is made, each SharedSecret is one scalar
// multiplication on a derivation context kept with the key (made on first
// use, lent to one caller at a time).  Safe to share between threads:
// callers that find the kept context lent out make one of their own.
class X25519Private {
 public:
  static base::Result<X25519Private> Make(const Key& priv);
  const Key& Public() const { return pub_; }
  // X25519 with the peer's public key; an all-zero result is an error.
  base::Result<Key> SharedSecret(const Key& peer_public) const;

  struct Kept;  // the kept derivation context

 private:
  std::shared_ptr<evp_pkey_st> pkey_;
  std::shared_ptr<Kept> kept_;
  Key pub_{};
};

// BLAKE2s-256 of the concatenation of parts.
Key Hash(std::initializer_list<ByteView> parts);
// BLAKE2s keyed with a 32-byte key, 16-byte output.
Mac KeyedHash128(const Key& key, ByteView data);
// HMAC over BLAKE2s with a 64-byte block.
Key Hmac(const Key& key, std::initializer_list<ByteView> parts);
Key Kdf1(const Key& ck, ByteView input);
std::pair<Key, Key> Kdf2(const Key& ck, ByteView input);
std::tuple<Key, Key, Key> Kdf3(const Key& ck, ByteView input);

// Raw ChaCha20 (96-bit nonce, block counter from 0): XORs the keystream
// into data in place.
void ChaCha20Xor(const Key& key, const Nonce& nonce, std::span<uint8_t> data);

inline constexpr size_t kTagSize = 16;

// ChaCha20-Poly1305 under one key.  Cipher contexts are keyed once, when
// first needed, and kept for reuse: a call only sets the nonce.  Thread-safe:
// any number of Seal and Open calls may run at once; each borrows a context
// of its own for the call (up to eight are kept, one per concurrent caller;
// a caller beyond that keys a spare and drops it afterwards).
class Aead {
 public:
  explicit Aead(const Key& key);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  // Writes ciphertext || tag (plaintext.size() + zero_pad + 16 bytes) to
  // out; the plaintext is taken as plaintext || `zero_pad` zero bytes.
  // out may start at plaintext.data() (in place).  Gives the bytes written.
  size_t Seal(const Nonce& nonce, ByteView aad, ByteView plaintext, std::span<uint8_t> out,
              size_t zero_pad = 0);
  // Opens ciphertext || tag into out (at least sealed.size() - 16 bytes;
  // out may start at sealed.data()).  Errors "aead: ciphertext too short"
  // and "aead: authentication failed", both of kind kSpoilt; on failure
  // out holds zeros.
  base::Result<size_t> Open(const Nonce& nonce, ByteView aad, ByteView sealed, std::span<uint8_t> out);

 private:
  class Pool;
  Key key_;
  std::unique_ptr<Pool> enc_;
  std::unique_ptr<Pool> dec_;
};

// ---------------------------------------------------------------------------
// Handshake
// ---------------------------------------------------------------------------

inline constexpr uint32_t kTypeInitiation = 1;
inline constexpr uint32_t kTypeResponse = 2;
inline constexpr uint32_t kTypeCookieReply = 3;
inline constexpr uint32_t kTypeData = 4;

inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 60;
inline constexpr size_t kInitiationMac1Offset = 116;
inline constexpr size_t kResponseMac1Offset = 60;

// The protocol's published strings and the values derived from them.
extern const std::string_view kConstruction;  // 37 bytes
extern const std::string_view kIdentifier;    // 34 bytes
extern const std::string_view kMac1Label;     // 8 bytes
const Key& InitialChainingKey();              // HASH(construction)
const Key& InitialHash();                     // HASH(initial chaining key || identifier)

struct HandshakeInitiation {
  uint32_t Type = 0;
  uint32_t SenderIndex = 0;
  Key UnencryptedEphemeral{};
  std::array<uint8_t, 48> EncryptedStatic{};
  std::array<uint8_t, 28> EncryptedTimestamp{};
  Mac Mac1{};
  Mac Mac2{};
};

struct HandshakeResponse {
  uint32_t Type = 0;
  uint32_t SenderIndex = 0;
  uint32_t ReceiverIndex = 0;
  Key UnencryptedEphemeral{};
  std::array<uint8_t, 16> EncryptedNothing{};
  Mac Mac1{};
  Mac Mac2{};
};

// What a responder learns from a valid initiation.  The sessions refuse an
// initiation whose Timestamp is not greater than the greatest one accepted
// from the same peer (compare with <, the bytes are big-endian).
struct ConsumedInitiation {
  Key InitiatorStatic{};
  Tai64n Timestamp{};
};

// Tells whether a freshly drawn sender index is already in use; such an
// index is drawn again.
using IndexInUse = std::function<bool(uint32_t)>;

// Set the public fields through NewHandshake: the static key is prepared
// for Diffie-Hellman on first use and not looked at again.
class NoiseHandshake {
 public:
  Key StaticPrivate{};
  Key StaticPublic{};
  std::optional<Key> RemoteStatic;  // set by ConsumeInitiation on a responder
  Key ResponderStatic{};
  std::optional<Key> Preshared;     // absent: 32 zero bytes are mixed in
  uint32_t SenderIndex = 0;
  uint32_t InitType = kTypeInitiation;
  uint32_t RespType = kTypeResponse;

  NoiseHandshake() = default;
  ~NoiseHandshake();
  NoiseHandshake(const NoiseHandshake&) = default;
  NoiseHandshake& operator=(const NoiseHandshake&) = default;

  // Initiator: a fresh ephemeral key, the current TAI64N and a new sender
  // index.  The result has no macs yet.
  base::Result<HandshakeInitiation> CreateInitiation(const IndexInUse& in_use = {});
  // The same with fixed inputs (known-answer tests, benchmarks).
  base::Result<HandshakeInitiation> CreateInitiationWith(const Key& ephemeral_private, uint32_t sender_index,
                                                         const Tai64n& timestamp);

  // Responder.  Check the message's mac1 (VerifyMac1) before calling: this
  // does the Diffie-Hellman work.
  base::Result<ConsumedInitiation> ConsumeInitiation(const HandshakeInitiation& init);
  // Continues from ConsumeInitiation; the caller sets ReceiverIndex.
  base::Result<HandshakeResponse> CreateResponse(const IndexInUse& in_use = {});
  base::Result<HandshakeResponse> CreateResponseWith(const Key& ephemeral_private, uint32_t sender_index);

  // Initiator, continuing from CreateInitiation.  The caller has matched
  // resp.ReceiverIndex with SenderIndex and checked mac1.
  base::Status ConsumeResponse(const HandshakeResponse& resp);

  const Key& ChainingKey() const { return chaining_key_; }
  const Key& HandshakeHash() const { return hash_; }
  uint32_t RemoteIndex() const { return remote_index_; }

 private:
  friend NoiseHandshake NewHandshake(const Key&, const Key&, std::optional<Key>, const Key&, std::optional<Key>,
                                     uint32_t, uint32_t);
  void ResetHashCk();
  base::Result<Key> MixDh(const X25519Private& priv, const Key& pub);
  void MixHash(ByteView data);

  const X25519Private* StaticKey();

  Key chaining_key_{};
  Key hash_{};
  std::shared_ptr<const X25519Private> ephemeral_;
  std::shared_ptr<const X25519Private> static_key_;
  Key remote_ephemeral_{};
  std::optional<Key> precomputed_ss_;
  uint32_t remote_index_ = 0;
};

// Initiator: NewHandshake(own priv, own pub, peer pub, peer pub, X25519(own
// priv, peer pub), type1, type2).  Responder: NewHandshake(own priv, own
// pub, nullopt, own pub, nullopt, type1, type2).
NoiseHandshake NewHandshake(const Key& static_private, const Key& static_public, std::optional<Key> remote_static,
                            const Key& responder_static, std::optional<Key> precomputed_ss, uint32_t init_type,
                            uint32_t resp_type);

std::array<uint8_t, kInitiationSize> EncodeInit(const HandshakeInitiation& m);
// Writes mac1 keyed for the responder's static public key ("wg: init size").
base::Status SetInitMacs(std::span<uint8_t> init_buf, const Key& server_static_public);
base::Result<HandshakeInitiation> ParseInit(ByteView buf);  // "wg: bad init length"

std::array<uint8_t, kResponseSize> EncodeResponse(const HandshakeResponse& m);
// Writes mac1 keyed for the initiator's static public key ("wg: response size").
base::Status SetResponseMacs(std::span<uint8_t> resp_buf, const Key& initiator_static_public);
base::Result<HandshakeResponse> ParseResponse(ByteView buf);  // "wg: bad response length"

// mac1 over msg_before_mac1 for the message's receiver.
Mac ComputeMac1(const Key& receiver_static_public, ByteView msg_before_mac1);
// Whether a 148-byte initiation or 92-byte response carries a valid mac1
// for the given receiver key; false for any other length.  Cheap: one
// BLAKE2s pair, no Diffie-Hellman.
bool VerifyMac1(ByteView msg, const Key& receiver_static_public);

// The first four bytes little-endian; 0 for fewer than four bytes.
uint32_t MessageType(ByteView buf);

// TAI64N of an instant, nanoseconds rounded down to a multiple of 2^24.
Tai64n Tai64nFrom(int64_t unix_seconds, uint32_t nanoseconds);
Tai64n Tai64nNow();

// Four random bytes little-endian, 0 replaced by 1.
uint32_t SenderIndexFromRandom(std::span<const uint8_t, 4> random_bytes);
base::Result<uint32_t> NewSenderIndex(const IndexInUse& in_use = {});

// ---------------------------------------------------------------------------
// Transport keys and data messages
// ---------------------------------------------------------------------------

inline constexpr size_t kDataHeaderSize = 16;
inline constexpr size_t kKeepaliveSize = 32;
inline constexpr uint64_t kCounterLimit = uint64_t{1} << 60;
inline constexpr size_t kReplayWindowBits = 2048;

// The padded plaintext length: the next multiple of 16, but not past the
// tunnel MTU (a payload of mtu bytes or more is not padded), so a full-size
// packet still leaves as one datagram.
constexpr size_t PaddedLength(size_t n, size_t mtu = SIZE_MAX) {
  size_t p = (n + 15) & ~size_t{15};
  return p > mtu ? (n > mtu ? n : mtu) : p;
}
// The data message length for a payload of n bytes.
constexpr size_t EncodedSize(size_t n) { return kDataHeaderSize + PaddedLength(n) + kTagSize; }

// The anti-replay window: the counters seen within kReplayWindowBits below
// the highest one.  A ring of 64-bit words, each the 16 counters of one
// block: the block's tag (counter / 4096, exact below kCounterLimit) in the
// high 48 bits, a bit per counter in the low 16.  A block's word is taken
// over by the block 4096 counters later when that one is first used, so an
// in-order counter costs one atomic step, with nothing shifted or cleared.
//
// Thread-safe and lock-free.  Record is the deciding step: it sets the
// counter's bit with compare-and-swap, so a counter is accepted at most
// once however many threads offer it.  Alone, it decides exactly as a
// 2048-bit shift register would; beside concurrent Records it may still
// accept a never-seen counter that another thread's new highest counter
// has just put out of the window.  Acceptable reads the same state
// without changing it.
class ReplayWindow {
 public:
  // Whether a counter would be accepted now: below kCounterLimit, and above
  // Highest or less than kReplayWindowBits below it and not yet seen.
  bool Acceptable(uint64_t c) const;
  // Accepts and records c when it is acceptable; false (nothing changed)
  // when it is not.
  bool Record(uint64_t c);
  uint64_t Highest() const { return highest_.load(std::memory_order_acquire); }

 private:
  static constexpr size_t kBlockBits = 16;
  static constexpr size_t kBlocks = 256;  // 4096 counters: the window plus a partial block, rounded up
  static_assert(kBlocks * kBlockBits >= kReplayWindowBits + kBlockBits && (kBlocks & (kBlocks - 1)) == 0);

  std::atomic<uint64_t> highest_{0};
  alignas(64) std::array<std::atomic<uint64_t>, kBlocks> ring_{};
};

// One key pair's transport state.  Shared between threads with no lock
// around the cipher: a sealer takes its counter with one atomic step (no
// two messages share a counter, none is skipped), an opener tests the
// window, opens, then records the counter through the window's deciding
// step (see ReplayWindow), so a message opened on two threads at once is
// accepted once.  Any number of seals and opens run at once.  The counters
// are atomic and may be read at any time.
class TransportKeys {
 public:
  TransportKeys(const Key& sending, const Key& receiving, uint32_t sender_index, uint32_t receiver_index);
  TransportKeys(const TransportKeys&) = delete;
  TransportKeys& operator=(const TransportKeys&) = delete;
  ~TransportKeys();

  const Key& Sending() const { return sending_; }
  const Key& Receiving() const { return receiving_; }
  uint32_t SenderIndex() const { return sender_index_; }
  uint32_t ReceiverIndex() const { return receiver_index_; }
  uint32_t DataType() const { return data_type_.load(std::memory_order_relaxed); }
  uint64_t SendingCounter() const { return sending_counter_.load(std::memory_order_relaxed); }
  uint64_t Highest() const { return window_.Highest(); }

  // Moves the next outgoing counter (tests and benchmarks).
  void SetSendingCounter(uint64_t c) { sending_counter_.store(c, std::memory_order_relaxed); }

 private:
  friend void SetDataType(TransportKeys& k, uint32_t t);
  friend base::Result<size_t> EncodeData(TransportKeys& k, ByteView payload, std::span<uint8_t> out, size_t mtu);
  friend base::Result<std::span<uint8_t>> DecodeData(TransportKeys& k, ByteView msg, std::span<uint8_t> out);

  // The next sending counter, taken; nullopt from kCounterLimit on.
  std::optional<uint64_t> TakeCounter();

  const Key sending_;
  const Key receiving_;
  const uint32_t sender_index_;
  const uint32_t receiver_index_;
  std::atomic<uint32_t> data_type_{0};

  Aead send_aead_;
  Aead recv_aead_;
  // Written by every seal and every open: each on cache lines of its own,
  // so that the read-mostly fields above are not pulled from the other
  // cores at each packet.
  alignas(64) std::atomic<uint64_t> sending_counter_{0};
  alignas(64) ReplayWindow window_;
};

// (T1, T2) = KDF2(ck, empty): the initiator sends with T1, the responder
// with T2.  DataType starts at 0: set it with SetDataType at once.
std::shared_ptr<TransportKeys> DeriveTransportKeys(const Key& chaining_key, bool initiator, uint32_t sender_index,
                                                   uint32_t receiver_index);
void SetDataType(TransportKeys& k, uint32_t t);

// Writes the data message for payload (empty: a keepalive) into out, which
// must hold EncodedSize(payload.size()) bytes; payload may already sit at
// out.data() + 16 (encrypted in place).  The padding stops at mtu (see
// PaddedLength).  Gives the message length.  "wg: sending counter
// exhausted" from 2^60 on; a too small out buffer is "wg: data buffer too
// small".
base::Result<size_t> EncodeData(TransportKeys& k, ByteView payload, std::span<uint8_t> out, size_t mtu = SIZE_MAX);
base::Result<Bytes> EncodeDataCopy(TransportKeys& k, ByteView payload, size_t mtu = SIZE_MAX);

// Decodes a complete data message into out (at least msg.size() - 32 bytes;
// may be msg.data() + 16 for in place) and gives the trimmed payload, a
// view into out; empty for a keepalive or a payload no trimming rule fits.
// Errors: "wg: data too short", "wg: not a data message", "wg: unknown key
// index", "wg: replay: counter < expected", the AEAD's own error.
base::Result<std::span<uint8_t>> DecodeData(TransportKeys& k, ByteView msg, std::span<uint8_t> out);
base::Result<Bytes> DecodeDataCopy(TransportKeys& k, ByteView msg);

// In place, for buffers that go straight to the socket or the TUN device.
// Both may run on any number of threads at once for the same keys.
//
// SealData: buf is where the message starts, its payload already at
// buf[16, 16 + payload_len); buf must hold 16 + PaddedLength(payload_len,
// mtu) + 16 bytes (EncodedSize when mtu is not reached).  Writes the header
// in front of the payload, the zero padding and the tag behind it, and
// gives the message length.  Errors as EncodeData.
base::Result<size_t> SealData(TransportKeys& k, std::span<uint8_t> buf, size_t payload_len, size_t mtu = SIZE_MAX);
// OpenData: msg is one complete data message; decrypts it where it lies
// and gives the trimmed payload, a view into msg from byte 16.  Errors as
// DecodeData; after an error the bytes behind the header are to be
// dropped unread (a forged message leaves zeros there).
base::Result<std::span<uint8_t>> OpenData(TransportKeys& k, std::span<uint8_t> msg);

// The length a decrypted plaintext is cut to (IPv4 total length, IPv6
// payload length + 40, a 30-byte "DVBF" record, else 0).
size_t TrimmedLength(ByteView plaintext);

// ---------------------------------------------------------------------------
// Obfuscation
// ---------------------------------------------------------------------------

// The engine's wire obfuscation record.  A session builds one only when the
// configured Jc is not 0 and treats a record with Jc 0 as absent.
struct ObfuscationParams {
  uint16_t Jc = 0;
  uint16_t Jmin = 0;
  uint16_t Jmax = 0;
  uint16_t S1 = 0;
  uint16_t S2 = 0;
  uint16_t S3 = 0;
  uint16_t S4 = 0;
  uint32_t H1 = 0;
  uint32_t H2 = 0;
  uint32_t H3 = 0;
  uint32_t H4 = 0;
  Bytes HeaderProtectionKey;
  bool RandomTrailers = false;

  bool Active() const { return Jc != 0; }
  bool operator==(const ObfuscationParams&) const = default;
};

// Padding length for a plain message kind (1, 2, 3, anything else = data).
size_t PaddingFor(const ObfuscationParams& p, uint32_t msg_type);
// Bytes that ObfuscatePacket may write for a message of msg_len bytes.
size_t ObfuscatedMaxSize(const ObfuscationParams& p, size_t msg_len, uint32_t msg_type);

// Writes padding || (protected) message [|| trailer] into out (at least
// ObfuscatedMaxSize bytes).  pkt may overlap out (e.g. already placed at
// out.data() + padding).  Gives the datagram length.  Never fails.
size_t ObfuscatePacket(const ObfuscationParams& p, ByteView pkt, uint32_t msg_type, std::span<uint8_t> out);
Bytes ObfuscatePacket(const ObfuscationParams& p, ByteView pkt, uint32_t msg_type);
// The same with a given padding (its size must be PaddingFor) and no
// trailer: known-answer tests.
size_t ObfuscateWithPadding(const ObfuscationParams& p, ByteView pkt, uint32_t msg_type, ByteView padding,
                            std::span<uint8_t> out);

struct Deobfuscated {
  std::span<uint8_t> Message;  // a view into the datagram
  uint32_t TypeValue = 0;      // the word found: H1..H4, or 1..4 when Jc is 0
};
// Removes padding, header protection (in place, in dgram) and any trailer
// of a handshake kind.  Only error: "wg: obfs: unknown packet".
base::Result<Deobfuscated> DeobfuscatePacket(const ObfuscationParams& p, std::span<uint8_t> dgram);

// Junk datagrams sent unobfuscated before an initiation: none when Jc or
// Jmax is 0, else Jc of JunkPacket().
std::vector<Bytes> EmitJunk(const ObfuscationParams& p);
Bytes JunkPacket(const ObfuscationParams& p);
// Junk length for one random 32-bit word: Jmin + word mod (Jmax - Jmin + 1)
// (Jmin when that bound is not positive), at least 1.
size_t JunkLength(const ObfuscationParams& p, uint32_t random_word);

}  // namespace drovantis::wg
