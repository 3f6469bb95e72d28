// Small wrappers over OpenSSL 3 for the primitives the protocol fixes.
// Algorithm handles are fetched once; per-call work is kept to the digest
// or cipher itself.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/base/bytes.h"
#include "internal/dataplane/userspace/wg/wg.h"

namespace drovantis::wg {
namespace {

// A missing algorithm means a broken OpenSSL install; nothing can work then.
[[noreturn]] void CryptoAbort(const char* what) {
  fprintf(stderr, "wg: crypto: %s unavailable\n", what);
  std::abort();
}

const EVP_MD* Blake2s() {
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    if (m == nullptr) CryptoAbort("BLAKE2S-256");
    return m;
  }();
  return md;
}

EVP_MAC* Blake2sMac() {
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    if (m == nullptr) CryptoAbort("BLAKE2SMAC");
    return m;
  }();
  return mac;
}

const EVP_CIPHER* ChaCha20() {
  static const EVP_CIPHER* c = [] {
    EVP_CIPHER* x = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
    if (x == nullptr) CryptoAbort("ChaCha20");
    return x;
  }();
  return c;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// One digest context per thread, reset for every hash: handshakes hash a
// lot and allocation would dominate.
EVP_MD_CTX* ThreadMdCtx() {
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) CryptoAbort("EVP_MD_CTX");
  return ctx.get();
}

std::string OpensslErrorText(const char* fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return fallback;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

bool AllZero(const Key& k) {
  uint8_t acc = 0;
  for (uint8_t b : k) acc |= b;
  return acc == 0;
}

}  // namespace

base::Status RandomBytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("getrandom", errno));
    }
    done += static_cast<size_t>(n);
  }
  return base::Ok();
}

uint32_t RandomBelow(int64_t n) {
  if (n <= 0) return 0;
  std::array<uint8_t, 4> b{};
  (void)RandomBytes(b);
  uint32_t v = base::LoadLE<uint32_t>(b.data());
  return static_cast<uint32_t>(v % static_cast<uint64_t>(n));
}

Key ClampPrivate(Key k) {
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
  return k;
}

base::Result<Key> X25519(const Key& priv, const Key& pub) {
  auto k = X25519Private::Make(priv);
  if (!k) return base::Fail(k.error());
  return k->SharedSecret(pub);
}

base::Result<Key> X25519Public(const Key& priv) {
  std::unique_ptr<EVP_PKEY, PkeyFree> own(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  if (!own) return base::Fail(base::Error(OpensslErrorText("bad private key")));
  Key out{};
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(own.get(), out.data(), &len) <= 0 || len != out.size()) {
    return base::Fail(base::Error(OpensslErrorText("public key failed")));
  }
  return out;
}

namespace {

// A peer's raw X25519 public key as a key object, through one import
// context per thread set up once: the plain constructor looks the key type
// up again on every call.
EVP_PKEY* ImportX25519Public(const Key& raw) {
  struct Importer {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr);
    Importer() {
      if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) <= 0) CryptoAbort("X25519 import");
    }
    ~Importer() { EVP_PKEY_CTX_free(ctx); }
  };
  thread_local Importer imp;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(raw.data()), raw.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* out = nullptr;
  if (EVP_PKEY_fromdata(imp.ctx, &out, EVP_PKEY_PUBLIC_KEY, params) <= 0) return nullptr;
  return out;
}

}  // namespace

// The derivation context of a prepared key: set up for the key once, then
// given a new peer for every secret.  Taken and given back with single
// atomic exchanges; a context that finds the slot full is freed.
struct X25519Private::Kept {
  std::atomic<EVP_PKEY_CTX*> ctx{nullptr};
  ~Kept() { EVP_PKEY_CTX_free(ctx.load()); }
  EVP_PKEY_CTX* Take(EVP_PKEY* own) {
    if (EVP_PKEY_CTX* c = ctx.exchange(nullptr, std::memory_order_acquire)) return c;
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr);
    if (c != nullptr && EVP_PKEY_derive_init(c) <= 0) {
      EVP_PKEY_CTX_free(c);
      return nullptr;
    }
    return c;
  }
  void Give(EVP_PKEY_CTX* c) {
    EVP_PKEY_CTX* empty = nullptr;
    if (!ctx.compare_exchange_strong(empty, c, std::memory_order_release, std::memory_order_relaxed)) {
      EVP_PKEY_CTX_free(c);
    }
  }
};

base::Result<X25519Private> X25519Private::Make(const Key& priv) {
  EVP_PKEY* raw = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  if (raw == nullptr) return base::Fail(base::Error(OpensslErrorText("bad private key")));
  X25519Private k;
  k.pkey_.reset(raw, PkeyFree());
  k.kept_ = std::make_shared<Kept>();
  size_t len = k.pub_.size();
  if (EVP_PKEY_get_raw_public_key(raw, k.pub_.data(), &len) <= 0 || len != k.pub_.size()) {
    return base::Fail(base::Error(OpensslErrorText("public key failed")));
  }
  return k;
}

base::Result<Key> X25519Private::SharedSecret(const Key& peer_public) const {
  std::unique_ptr<EVP_PKEY, PkeyFree> peer(ImportX25519Public(peer_public));
  if (!peer) return base::Fail(base::Error(OpensslErrorText("bad public key")));
  EVP_PKEY_CTX* ctx = kept_->Take(pkey_.get());
  if (ctx == nullptr || EVP_PKEY_derive_set_peer_ex(ctx, peer.get(), 0) <= 0) {
    // A context whose set-up failed is not kept.
    EVP_PKEY_CTX_free(ctx);
    return base::Fail(base::Error(OpensslErrorText("derive setup failed")));
  }
  Key out{};
  size_t len = out.size();
  int rc = EVP_PKEY_derive(ctx, out.data(), &len);
  kept_->Give(ctx);
  ERR_clear_error();
  // OpenSSL itself refuses an all-zero result; check again so that the
  // rule holds whatever the library does.
  if (rc <= 0 || len != out.size() || AllZero(out)) {
    OPENSSL_cleanse(out.data(), out.size());
    return base::Fail(base::Error("bad input point: low order point"));
  }
  return out;
}

Key Hash(std::initializer_list<ByteView> parts) {
  EVP_MD_CTX* ctx = ThreadMdCtx();
  if (EVP_DigestInit_ex2(ctx, Blake2s(), nullptr) <= 0) CryptoAbort("BLAKE2s init");
  for (ByteView p : parts) {
    if (!p.empty()) EVP_DigestUpdate(ctx, p.data(), p.size());
  }
  Key out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  return out;
}

Mac KeyedHash128(const Key& key, ByteView data) {
  // EVP_MAC_CTX per call: mac1 is computed once per handshake message.
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(Blake2sMac());
  if (ctx == nullptr) CryptoAbort("EVP_MAC_CTX");
  size_t size = 16;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  Mac out{};
  size_t len = 0;
  if (EVP_MAC_init(ctx, key.data(), key.size(), params) <= 0 || EVP_MAC_update(ctx, data.data(), data.size()) <= 0 ||
      EVP_MAC_final(ctx, out.data(), &len, out.size()) <= 0 || len != out.size()) {
    EVP_MAC_CTX_free(ctx);
    CryptoAbort("BLAKE2SMAC");
  }
  EVP_MAC_CTX_free(ctx);
  return out;
}

Key Hmac(const Key& key, std::initializer_list<ByteView> parts) {
  constexpr size_t kBlock = 64;
  std::array<uint8_t, kBlock> ipad{};
  std::array<uint8_t, kBlock> opad{};
  for (size_t i = 0; i < kBlock; ++i) {
    uint8_t k = i < key.size() ? key[i] : 0;
    ipad[i] = k ^ 0x36;
    opad[i] = k ^ 0x5c;
  }
  EVP_MD_CTX* ctx = ThreadMdCtx();
  Key inner{};
  unsigned int len = 0;
  EVP_DigestInit_ex2(ctx, Blake2s(), nullptr);
  EVP_DigestUpdate(ctx, ipad.data(), ipad.size());
  for (ByteView p : parts) {
    if (!p.empty()) EVP_DigestUpdate(ctx, p.data(), p.size());
  }
  EVP_DigestFinal_ex(ctx, inner.data(), &len);
  Key out{};
  EVP_DigestInit_ex2(ctx, Blake2s(), nullptr);
  EVP_DigestUpdate(ctx, opad.data(), opad.size());
  EVP_DigestUpdate(ctx, inner.data(), inner.size());
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  OPENSSL_cleanse(ipad.data(), ipad.size());
  OPENSSL_cleanse(opad.data(), opad.size());
  OPENSSL_cleanse(inner.data(), inner.size());
  return out;
}

Key Kdf1(const Key& ck, ByteView input) {
  Key t0 = Hmac(ck, {input});
  const uint8_t one = 1;
  Key t1 = Hmac(t0, {ByteView(&one, 1)});
  OPENSSL_cleanse(t0.data(), t0.size());
  return t1;
}

std::pair<Key, Key> Kdf2(const Key& ck, ByteView input) {
  Key t0 = Hmac(ck, {input});
  const uint8_t one = 1, two = 2;
  Key t1 = Hmac(t0, {ByteView(&one, 1)});
  Key t2 = Hmac(t0, {t1, ByteView(&two, 1)});
  OPENSSL_cleanse(t0.data(), t0.size());
  return {t1, t2};
}

std::tuple<Key, Key, Key> Kdf3(const Key& ck, ByteView input) {
  Key t0 = Hmac(ck, {input});
  const uint8_t one = 1, two = 2, three = 3;
  Key t1 = Hmac(t0, {ByteView(&one, 1)});
  Key t2 = Hmac(t0, {t1, ByteView(&two, 1)});
  Key t3 = Hmac(t0, {t2, ByteView(&three, 1)});
  OPENSSL_cleanse(t0.data(), t0.size());
  return {t1, t2, t3};
}

namespace {

// One raw ChaCha20 context per thread, keyed for the key it saw last.
// Header protection runs for every datagram under the one key of a
// session, so the usual call only sets the nonce; a different key (the
// padding generator's, another session's) keys it again.
class ThreadChaCha {
 public:
  ThreadChaCha() : ctx_(EVP_CIPHER_CTX_new()) {
    if (!ctx_) CryptoAbort("EVP_CIPHER_CTX");
  }
  ~ThreadChaCha() { OPENSSL_cleanse(key_.data(), key_.size()); }
  ThreadChaCha(const ThreadChaCha&) = delete;
  ThreadChaCha& operator=(const ThreadChaCha&) = delete;

  EVP_CIPHER_CTX* For(const Key& key, const std::array<uint8_t, 16>& iv) {
    bool same = keyed_ && CRYPTO_memcmp(key.data(), key_.data(), key.size()) == 0;
    if (EVP_EncryptInit_ex2(ctx_.get(), same ? nullptr : ChaCha20(), same ? nullptr : key.data(), iv.data(), nullptr) <=
        0) {
      CryptoAbort("ChaCha20 init");
    }
    if (!same) {
      key_ = key;
      keyed_ = true;
    }
    return ctx_.get();
  }

 private:
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx_;
  Key key_{};
  bool keyed_ = false;
};

}  // namespace

void ChaCha20Xor(const Key& key, const Nonce& nonce, std::span<uint8_t> data) {
  // OpenSSL's ChaCha20 IV is the 32-bit block counter (little-endian)
  // followed by the 96-bit nonce.
  std::array<uint8_t, 16> iv{};
  std::memcpy(iv.data() + 4, nonce.data(), nonce.size());
  thread_local ThreadChaCha chacha;
  EVP_CIPHER_CTX* ctx = chacha.For(key, iv);
  int outl = 0;
  if (!data.empty()) EVP_EncryptUpdate(ctx, data.data(), &outl, data.data(), static_cast<int>(data.size()));
}

}  // namespace drovantis::wg
