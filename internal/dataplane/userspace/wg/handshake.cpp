// The Noise IKpsk2 handshake: initiation and response, their wire forms,
// mac1 and the timestamp.
#include <openssl/crypto.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/dataplane/userspace/wg/wg.h"

namespace drovantis::wg {

// Runs both sides of a Noise handshake and converts its two messages to and from fixed-size
// buffers. An initiator calls CreateInitiation and later ConsumeResponse; a responder calls
// ConsumeInitiation and then CreateResponse. Each side keeps one NoiseHandshake object throughout,
// because chaining_key_, hash_ and the ephemeral keys carry over from the first message to the
// second. Both sides must mix the same values in the same order, or the next decryption fails.
// Messages are encoded first and get their mac1 afterwards, since it is computed over the encoded
// bytes.
const std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
const std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
const std::string_view kMac1Label = "mac1----";

namespace {

ByteView View(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// A constant nonce works only because each key given to MessageEncrypt is fresh from the KDF and
// seals a single field. Sealing a second field under the same key would repeat a key and nonce
// pair.
const Nonce kZeroNonce{};
const Key kZeroKey{};

base::Error WgError(std::string_view msg) { return base::Errorf("wg: {}", msg); }

// Encrypt-and-hash with a zero nonce and the running hash as associated data.
template <size_t N>
void MessageEncrypt(const Key& k, ByteView plaintext, Key& hash, std::array<uint8_t, N>& out) {
  // N must be the plaintext size plus a 16-byte tag: a 32-byte key fills 48 bytes, a 12-byte
  // timestamp 28, and an empty plaintext 16.
  Aead aead(k);
  aead.Seal(kZeroNonce, hash, plaintext, out);
  // The hash moves after sealing, because the receiver has to open this field with the old hash.
  // Hashing the ciphertext ties every later field to this one.
  hash = Hash({hash, out});
}

// Decrypt-and-hash; the hash only moves on success.
base::Status MessageDecrypt(const Key& k, ByteView sealed, Key& hash, std::span<uint8_t> out) {
  Aead aead(k);
  auto r = aead.Open(kZeroNonce, hash, sealed, out);
  if (!r) return base::Fail(base::Wrapf(r.error(), "wg: "));
  hash = Hash({hash, sealed});
  return base::Ok();
}

base::Result<std::shared_ptr<const X25519Private>> NewEphemeral(const Key& priv) {
  // Clamping here lets callers pass raw random bytes as the private key.
  auto k = X25519Private::Make(ClampPrivate(priv));
  if (!k) return base::Fail(base::Wrapf(k.error(), "wg: x25519 eph gen: "));
  return std::make_shared<const X25519Private>(std::move(*k));
}

// Static keys prepared for Diffie-Hellman, remembered across handshakes:
// preparing one costs a scalar multiplication, and a node has only a few
// static keys.  The oldest entry makes room for a new one.
std::shared_ptr<const X25519Private> PreparedStatic(const Key& priv) {
  constexpr size_t kEntries = 8;
  static std::mutex mu;
  static std::vector<std::pair<Key, std::shared_ptr<const X25519Private>>> cache;
  {
    // The lock is not held while a key is being prepared, so a slow miss does not block other
    // threads. Two threads that miss together may both append the key; lookups then return the
    // first match.
    std::lock_guard lock(mu);
    for (const auto& [k, v] : cache) {
      // These are private keys, so the comparison takes the same time wherever they differ.
      if (CRYPTO_memcmp(k.data(), priv.data(), k.size()) == 0) return v;
    }
  }
  auto made = X25519Private::Make(priv);
  if (!made) return nullptr;
  auto entry = std::make_shared<const X25519Private>(std::move(*made));
  std::lock_guard lock(mu);
  // New entries go to the back and a hit does not move its entry, so the front is the oldest
  // insertion, not the least recently used. Handshakes that already hold an evicted key keep it
  // alive through their shared_ptr.
  if (cache.size() >= kEntries) {
    OPENSSL_cleanse(cache.front().first.data(), cache.front().first.size());
    cache.erase(cache.begin());
  }
  cache.emplace_back(priv, entry);
  return entry;
}

// Static-static secrets a responder computed, by (own public, peer public):
// the same peers handshake again every few minutes, and the secret never
// changes for a pair of keys.  Initiators hold theirs in precomputedSS.
class StaticSecretCache {
 public:
  // Returns a copy, so the caller can wipe its own secret without damaging the cached one.
  std::optional<Key> Find(const Key& own_pub, const Key& peer_pub) {
    std::lock_guard lock(mu_);
    for (const Entry& e : entries_) {
      if (e.own == own_pub && e.peer == peer_pub) return e.secret;
    }
    return std::nullopt;
  }
  // Does not look for an existing entry. A duplicate pair does no more than take up a slot, since
  // its secret is the same and Find stops at the first match.
  void Put(const Key& own_pub, const Key& peer_pub, const Key& secret) {
    constexpr size_t kEntries = 256;
    std::lock_guard lock(mu_);
    if (entries_.size() >= kEntries) {
      OPENSSL_cleanse(entries_.front().secret.data(), entries_.front().secret.size());
      entries_.erase(entries_.begin());
    }
    entries_.push_back(Entry{own_pub, peer_pub, secret});
  }

 private:
  struct Entry {
    Key own;
    Key peer;
    Key secret;
  };
  // Guards entries_; both Find and Put hold it for their whole scan or update.
  std::mutex mu_;
  std::vector<Entry> entries_;
};

StaticSecretCache& StaticSecrets() {
  // Allocated once and never destroyed, so a handshake still running during process exit does not
  // find a dead cache.
  static StaticSecretCache* cache = new StaticSecretCache();
  return *cache;
}

}  // namespace

const Key& InitialChainingKey() {
  static const Key k = Hash({View(kConstruction)});
  return k;
}

const Key& InitialHash() {
  static const Key h = Hash({InitialChainingKey(), View(kIdentifier)});
  return h;
}

NoiseHandshake::~NoiseHandshake() {
  OPENSSL_cleanse(chaining_key_.data(), chaining_key_.size());
  if (precomputed_ss_) OPENSSL_cleanse(precomputed_ss_->data(), precomputed_ss_->size());
}

// responder_static is the responder's public key on both sides: an initiator passes its peer's
// key, a responder its own. A responder can leave remote_static empty, because ConsumeInitiation
// fills it in. Preshared is not a parameter and has to be set on the returned object before the
// response step.
NoiseHandshake NewHandshake(const Key& static_private, const Key& static_public, std::optional<Key> remote_static,
                            const Key& responder_static, std::optional<Key> precomputed_ss, uint32_t init_type,
                            uint32_t resp_type) {
  NoiseHandshake hs;
  hs.StaticPrivate = static_private;
  hs.StaticPublic = static_public;
  hs.RemoteStatic = remote_static;
  hs.ResponderStatic = responder_static;
  hs.precomputed_ss_ = precomputed_ss;
  hs.InitType = init_type;
  hs.RespType = resp_type;
  return hs;
}

// Starts the transcript afresh for an initiation; the response steps must not call it, as they
// continue from the initiation's state. Hashing ResponderStatic in makes an initiation meant for
// another responder key fail to decrypt.
void NoiseHandshake::ResetHashCk() {
  chaining_key_ = InitialChainingKey();
  hash_ = Hash({InitialHash(), ResponderStatic});
}

void NoiseHandshake::MixHash(ByteView data) { hash_ = Hash({hash_, data}); }

const X25519Private* NoiseHandshake::StaticKey() {
  // Prepared on first use and then kept, so changing StaticPrivate afterwards has no effect on
  // this object. An unusable key yields null, which callers must check.
  if (!static_key_) static_key_ = PreparedStatic(StaticPrivate);
  return static_key_.get();
}

// Advances chaining_key_ with one Diffie-Hellman result and returns the message key derived beside
// it. If the exchange fails, chaining_key_ is left as it was.
base::Result<Key> NoiseHandshake::MixDh(const X25519Private& priv, const Key& pub) {
  auto ss = priv.SharedSecret(pub);
  if (!ss) return base::Fail(base::Wrapf(ss.error(), "wg: x25519: "));
  auto [c, k] = Kdf2(chaining_key_, *ss);
  OPENSSL_cleanse(ss->data(), ss->size());
  chaining_key_ = c;
  return k;
}

base::Result<HandshakeInitiation> NoiseHandshake::CreateInitiation(const IndexInUse& in_use) {
  auto idx = NewSenderIndex(in_use);
  if (!idx) return base::Fail(idx.error());
  Key eph{};
  if (auto st = RandomBytes(eph); !st) return base::Fail(base::Wrapf(st.error(), "wg: x25519 eph gen: "));
  // The random and clock inputs are all drawn here, so CreateInitiationWith gives a repeatable
  // message for given arguments and object state.
  auto m = CreateInitiationWith(eph, *idx, Tai64nNow());
  OPENSSL_cleanse(eph.data(), eph.size());
  return m;
}

base::Result<HandshakeInitiation> NoiseHandshake::CreateInitiationWith(const Key& ephemeral_private,
                                                                       uint32_t sender_index,
                                                                       const Tai64n& timestamp) {
  if (!RemoteStatic) return base::Fail(WgError("initiation without a remote static key"));
  ResetHashCk();
  auto eph = NewEphemeral(ephemeral_private);
  if (!eph) return base::Fail(eph.error());
  // Kept in the object because ConsumeResponse needs this private key again for both sides'
  // ephemeral exchange.
  ephemeral_ = *eph;
  HandshakeInitiation m;
  m.Type = InitType;
  m.UnencryptedEphemeral = ephemeral_->Public();
  MixHash(m.UnencryptedEphemeral);
  // The ephemeral goes into the chaining key as well as the hash; the receiving side does the same
  // before its first exchange.
  chaining_key_ = Kdf1(chaining_key_, m.UnencryptedEphemeral);

  // Ephemeral with the responder's static key: only the holder of that static private key can
  // derive k and read who the initiator is.
  auto k = MixDh(*ephemeral_, *RemoteStatic);
  if (!k) return base::Fail(k.error());
  MessageEncrypt(*k, StaticPublic, hash_, m.EncryptedStatic);

  Key ss{};
  if (precomputed_ss_) {
    ss = *precomputed_ss_;
  } else {
    const X25519Private* own = StaticKey();
    if (own == nullptr) return base::Fail(WgError("x25519: static key unusable"));
    auto computed = own->SharedSecret(*RemoteStatic);
    if (!computed) return base::Fail(base::Wrapf(computed.error(), "wg: x25519: "));
    ss = *computed;
  }
  auto [c, k2] = Kdf2(chaining_key_, ss);
  OPENSSL_cleanse(ss.data(), ss.size());
  chaining_key_ = c;
  // This key also depends on the static-static secret, so opening the timestamp shows the
  // responder that the sender holds the private half of the static key it claimed.
  MessageEncrypt(k2, timestamp, hash_, m.EncryptedTimestamp);

  // Mac1 and Mac2 are not computed here; SetInitMacs writes them into the encoded buffer.
  SenderIndex = sender_index;
  m.SenderIndex = sender_index;
  return m;
}

// Repeats the initiator's mixes from the other side: own static with the received ephemeral gives
// the same secret as the initiator's ephemeral with this static key. The timestamp is returned to
// the caller without being compared with earlier ones.
base::Result<ConsumedInitiation> NoiseHandshake::ConsumeInitiation(const HandshakeInitiation& init) {
  ResetHashCk();
  const Key& e = init.UnencryptedEphemeral;
  MixHash(e);
  chaining_key_ = Kdf1(chaining_key_, e);
  remote_ephemeral_ = e;

  const X25519Private* own = StaticKey();
  if (own == nullptr) return base::Fail(WgError("x25519: static key unusable"));
  auto k = MixDh(*own, e);
  if (!k) return base::Fail(k.error());
  ConsumedInitiation out;
  if (auto st = MessageDecrypt(*k, init.EncryptedStatic, hash_, out.InitiatorStatic); !st) {
    return base::Fail(st.error());
  }

  Key k2{};
  if (precomputed_ss_) {
    auto [c, kk] = Kdf2(chaining_key_, *precomputed_ss_);
    chaining_key_ = c;
    k2 = kk;
  } else {
    // The initiator's key is known only after the first decryption, so the lookup cannot happen
    // earlier.
    std::optional<Key> ss = StaticSecrets().Find(own->Public(), out.InitiatorStatic);
    if (!ss) {
      auto fresh = own->SharedSecret(out.InitiatorStatic);
      if (!fresh) return base::Fail(base::Wrapf(fresh.error(), "wg: x25519: "));
      ss = *fresh;
      StaticSecrets().Put(own->Public(), out.InitiatorStatic, *ss);
    }
    auto [c, kk] = Kdf2(chaining_key_, *ss);
    OPENSSL_cleanse(ss->data(), ss->size());
    chaining_key_ = c;
    k2 = kk;
  }
  if (auto st = MessageDecrypt(k2, init.EncryptedTimestamp, hash_, out.Timestamp); !st) {
    return base::Fail(st.error());
  }
  // Stored only once both fields have decrypted, so on a fresh responder object a failed
  // initiation leaves RemoteStatic empty and CreateResponseWith refuses to run.
  RemoteStatic = out.InitiatorStatic;
  remote_index_ = init.SenderIndex;
  return out;
}

base::Result<HandshakeResponse> NoiseHandshake::CreateResponse(const IndexInUse& in_use) {
  auto idx = NewSenderIndex(in_use);
  if (!idx) return base::Fail(idx.error());
  Key eph{};
  if (auto st = RandomBytes(eph); !st) return base::Fail(base::Wrapf(st.error(), "wg: x25519 eph gen: "));
  auto m = CreateResponseWith(eph, *idx);
  OPENSSL_cleanse(eph.data(), eph.size());
  return m;
}

base::Result<HandshakeResponse> NoiseHandshake::CreateResponseWith(const Key& ephemeral_private,
                                                                   uint32_t sender_index) {
  if (!RemoteStatic) return base::Fail(WgError("response before a consumed initiation"));
  auto eph = NewEphemeral(ephemeral_private);
  if (!eph) return base::Fail(eph.error());
  ephemeral_ = *eph;
  HandshakeResponse m;
  m.Type = RespType;
  m.UnencryptedEphemeral = ephemeral_->Public();
  MixHash(m.UnencryptedEphemeral);
  chaining_key_ = Kdf1(chaining_key_, m.UnencryptedEphemeral);
  // The keys returned by these two exchanges are dropped on purpose; only their effect on
  // chaining_key_ counts. The order, ephemeral first and static second, must match
  // ConsumeResponse.
  if (auto k = MixDh(*ephemeral_, remote_ephemeral_); !k) return base::Fail(k.error());
  if (auto k = MixDh(*ephemeral_, *RemoteStatic); !k) return base::Fail(k.error());

  // Without a preshared key the zero key takes its place, so the step always runs. If the two
  // sides hold different preshared keys, tau and k differ and the initiator fails to open
  // EncryptedNothing.
  auto [c, tau, k] = Kdf3(chaining_key_, Preshared ? *Preshared : kZeroKey);
  chaining_key_ = c;
  MixHash(tau);
  // Nothing is carried but the 16-byte tag, which proves that the responder reached the same keys
  // and transcript.
  MessageEncrypt(k, ByteView(), hash_, m.EncryptedNothing);

  SenderIndex = sender_index;
  m.SenderIndex = sender_index;
  return m;
}

base::Status NoiseHandshake::ConsumeResponse(const HandshakeResponse& resp) {
  const X25519Private* own = StaticKey();
  // ephemeral_ is set by CreateInitiationWith, so a response cannot be consumed on an object that
  // never started an initiation.
  if (!ephemeral_ || own == nullptr) return base::Fail(WgError("response without an initiation"));
  const Key& e = resp.UnencryptedEphemeral;
  MixHash(e);
  chaining_key_ = Kdf1(chaining_key_, e);
  if (auto k = MixDh(*ephemeral_, e); !k) return base::Fail(k.error());
  if (auto k = MixDh(*own, e); !k) return base::Fail(k.error());

  auto [c, tau, k] = Kdf3(chaining_key_, Preshared ? *Preshared : kZeroKey);
  chaining_key_ = c;
  MixHash(tau);
  // One spare byte gives the zero-length output span a real address.
  std::array<uint8_t, 1> none{};
  if (auto st = MessageDecrypt(k, resp.EncryptedNothing, hash_, std::span<uint8_t>(none).first(0)); !st) {
    return base::Fail(st.error());
  }
  remote_index_ = resp.SenderIndex;
  return base::Ok();
}

// --- wire forms ---------------------------------------------------------------

std::array<uint8_t, kInitiationSize> EncodeInit(const HandshakeInitiation& m) {
  // Fields are packed without gaps and integers are little-endian: 8 + 32 = 40, 40 + 48 = 88, 88 +
  // 28 = 116, 116 + 16 = 132, ending at 148. ParseInit uses the same offsets, so change both
  // together.
  std::array<uint8_t, kInitiationSize> b{};
  base::StoreLE<uint32_t>(&b[0], m.Type);
  base::StoreLE<uint32_t>(&b[4], m.SenderIndex);
  std::memcpy(&b[8], m.UnencryptedEphemeral.data(), 32);
  std::memcpy(&b[40], m.EncryptedStatic.data(), 48);
  std::memcpy(&b[88], m.EncryptedTimestamp.data(), 28);
  std::memcpy(&b[116], m.Mac1.data(), 16);
  std::memcpy(&b[132], m.Mac2.data(), 16);
  return b;
}

base::Status SetInitMacs(std::span<uint8_t> init_buf, const Key& server_static_public) {
  if (init_buf.size() != kInitiationSize) return base::Fail(WgError("init size"));
  // The mac covers every byte before its own offset, so it has to be set after the last change to
  // those bytes. The key is that of the receiver, here the responder. Mac2 is cleared.
  Mac mac = ComputeMac1(server_static_public, init_buf.first(kInitiationMac1Offset));
  std::memcpy(init_buf.data() + kInitiationMac1Offset, mac.data(), mac.size());
  std::memset(init_buf.data() + kInitiationMac1Offset + 16, 0, 16);
  return base::Ok();
}

base::Result<HandshakeInitiation> ParseInit(ByteView buf) {
  // The exact length check is what keeps the fixed offsets below in bounds. The type word and both
  // macs are copied as received, not checked.
  if (buf.size() != kInitiationSize) return base::Fail(WgError("bad init length"));
  HandshakeInitiation m;
  m.Type = base::LoadLE<uint32_t>(&buf[0]);
  m.SenderIndex = base::LoadLE<uint32_t>(&buf[4]);
  std::memcpy(m.UnencryptedEphemeral.data(), &buf[8], 32);
  std::memcpy(m.EncryptedStatic.data(), &buf[40], 48);
  std::memcpy(m.EncryptedTimestamp.data(), &buf[88], 28);
  std::memcpy(m.Mac1.data(), &buf[116], 16);
  std::memcpy(m.Mac2.data(), &buf[132], 16);
  return m;
}

std::array<uint8_t, kResponseSize> EncodeResponse(const HandshakeResponse& m) {
  std::array<uint8_t, kResponseSize> b{};
  base::StoreLE<uint32_t>(&b[0], m.Type);
  base::StoreLE<uint32_t>(&b[4], m.SenderIndex);
  // The extra index moves the later fields four bytes on from the initiation's layout: the
  // ephemeral starts at 12, the tag at 44, mac1 at 60 and mac2 at 76, ending at 92.
  base::StoreLE<uint32_t>(&b[8], m.ReceiverIndex);
  std::memcpy(&b[12], m.UnencryptedEphemeral.data(), 32);
  std::memcpy(&b[44], m.EncryptedNothing.data(), 16);
  std::memcpy(&b[60], m.Mac1.data(), 16);
  std::memcpy(&b[76], m.Mac2.data(), 16);
  return b;
}

base::Status SetResponseMacs(std::span<uint8_t> resp_buf, const Key& initiator_static_public) {
  if (resp_buf.size() != kResponseSize) return base::Fail(WgError("response size"));
  // The response travels the other way, so the mac is keyed by the initiator's public key.
  Mac mac = ComputeMac1(initiator_static_public, resp_buf.first(kResponseMac1Offset));
  std::memcpy(resp_buf.data() + kResponseMac1Offset, mac.data(), mac.size());
  std::memset(resp_buf.data() + kResponseMac1Offset + 16, 0, 16);
  return base::Ok();
}

base::Result<HandshakeResponse> ParseResponse(ByteView buf) {
  if (buf.size() != kResponseSize) return base::Fail(WgError("bad response length"));
  HandshakeResponse m;
  m.Type = base::LoadLE<uint32_t>(&buf[0]);
  m.SenderIndex = base::LoadLE<uint32_t>(&buf[4]);
  m.ReceiverIndex = base::LoadLE<uint32_t>(&buf[8]);
  std::memcpy(m.UnencryptedEphemeral.data(), &buf[12], 32);
  std::memcpy(m.EncryptedNothing.data(), &buf[44], 16);
  std::memcpy(m.Mac1.data(), &buf[60], 16);
  std::memcpy(m.Mac2.data(), &buf[76], 16);
  return m;
}

Mac ComputeMac1(const Key& receiver_static_public, ByteView msg_before_mac1) {
  // The key comes from a public key and a label alone, so a valid mac1 shows that the sender knows
  // the receiver's public key, not who the sender is.
  Key mac_key = Hash({View(kMac1Label), receiver_static_public});
  return KeyedHash128(mac_key, msg_before_mac1);
}

bool VerifyMac1(ByteView msg, const Key& receiver_static_public) {
  size_t off = 0;
  // The length alone selects the mac offset; the type word is not consulted, and any other length
  // is rejected.
  if (msg.size() == kInitiationSize) {
    off = kInitiationMac1Offset;
  } else if (msg.size() == kResponseSize) {
    off = kResponseMac1Offset;
  } else {
    return false;
  }
  Mac want = ComputeMac1(receiver_static_public, msg.first(off));
  return CRYPTO_memcmp(want.data(), msg.data() + off, want.size()) == 0;
}

// A buffer too short to hold the type word gives 0.
uint32_t MessageType(ByteView buf) { return buf.size() < 4 ? 0 : base::LoadLE<uint32_t>(buf.data()); }

Tai64n Tai64nFrom(int64_t unix_seconds, uint32_t nanoseconds) {
  Tai64n t{};
  // TAI64 labels count from 2^62, and the 10 is the offset between TAI and UTC at the Unix epoch.
  // Unix second 0 becomes the bytes 40 00 00 00 00 00 00 0A.
  uint64_t secs = static_cast<uint64_t>(unix_seconds) + 0x400000000000000AULL;
  // Most significant byte first, so comparing two timestamps byte by byte orders them by time.
  for (int i = 0; i < 8; ++i) t[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
  // Rounding hides the clock's fine resolution from the peer.
  uint32_t ns = nanoseconds & ~uint32_t{0xffffff};
  // Clearing the low 24 bits leaves steps of 16,777,216 ns, about 17 ms: 500,000,000 (0x1DCD6500)
  // becomes 0x1D000000, or 486,539,264. Two calls within one step give equal timestamps.
  for (int i = 0; i < 4; ++i) t[8 + i] = static_cast<uint8_t>(ns >> (24 - 8 * i));
  return t;
}

Tai64n Tai64nNow() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  // Taking off the whole seconds leaves less than 1,000,000,000, which fits in 32 bits.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs);
  return Tai64nFrom(secs.count(), static_cast<uint32_t>(ns.count()));
}

uint32_t SenderIndexFromRandom(std::span<const uint8_t, 4> random_bytes) {
  uint32_t v = base::LoadLE<uint32_t>(random_bytes.data());
  // Zero is mapped to 1, so 0 is never handed out as a sender index.
  return v == 0 ? 1 : v;
}

// Draws until in_use rejects no more; an empty in_use accepts the first draw. Nothing is reserved
// here, and a failure of the random source ends the loop with an error.
base::Result<uint32_t> NewSenderIndex(const IndexInUse& in_use) {
  for (;;) {
    std::array<uint8_t, 4> b{};
    if (auto st = RandomBytes(b); !st) return base::Fail(base::Wrapf(st.error(), "wg: sender index: "));
    uint32_t idx = SenderIndexFromRandom(b);
    if (!in_use || !in_use(idx)) return idx;
  }
}

}  // namespace drovantis::wg
