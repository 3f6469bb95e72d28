// ChaCha20-Poly1305 through OpenSSL's EVP with contexts keyed once per key.
// Measured against libsodium's stateless calls (bench/wg), the EVP path is
// the faster one on x86-64 for full-size packets, so it stays; what it costs
// beyond the cipher is the context set-up, which is done once per context.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/dataplane/userspace/wg/wg.h"

namespace drovantis::wg {
namespace {

[[noreturn]] void AeadAbort(const char* what) {
  fprintf(stderr, "wg: crypto: %s unavailable\n", what);
  std::abort();
}

const EVP_CIPHER* ChaChaPoly() {
  static const EVP_CIPHER* c = [] {
    EVP_CIPHER* x = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (x == nullptr) AeadAbort("ChaCha20-Poly1305");
    return x;
  }();
  return c;
}

const uint8_t kZeros[16] = {};

// A small number per thread, fixed when the thread first seals or opens,
// so that threads start their slot search in different places.
size_t ThreadSlotHint() {
  static std::atomic<size_t> next{0};
  thread_local size_t hint = next.fetch_add(1, std::memory_order_relaxed);
  return hint;
}

}  // namespace

// Keyed contexts of one direction, lent out one per call.  The slots are
// taken and given back with single atomic exchanges, so concurrent callers
// never wait for each other; a caller that finds every slot empty keys a new
// context, which takes a free slot on return or is freed.  Each thread
// starts at its own slot and each slot has its own cache line, so a worker
// pool mostly finds its contexts where it left them without the threads
// pulling one line back and forth.  The pool owns every context in its
// slots; a lent context belongs to its caller until given back.
class Aead::Pool {
 public:
  Pool(const Key& key, bool encrypt) : key_(key), encrypt_(encrypt) {}
  ~Pool() {
    for (auto& s : slots_) EVP_CIPHER_CTX_free(s.ctx.load(std::memory_order_acquire));
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  EVP_CIPHER_CTX* Take() {
    size_t start = ThreadSlotHint();
    for (size_t i = 0; i < kSlots; ++i) {
      auto& s = slots_[(start + i) % kSlots].ctx;
      if (s.load(std::memory_order_relaxed) == nullptr) continue;
      if (EVP_CIPHER_CTX* c = s.exchange(nullptr, std::memory_order_acquire)) return c;
    }
    return NewContext();
  }

  void Give(EVP_CIPHER_CTX* c) {
    size_t start = ThreadSlotHint();
    for (size_t i = 0; i < kSlots; ++i) {
      auto& s = slots_[(start + i) % kSlots].ctx;
      EVP_CIPHER_CTX* empty = nullptr;
      if (s.compare_exchange_strong(empty, c, std::memory_order_release, std::memory_order_relaxed)) return;
    }
    EVP_CIPHER_CTX_free(c);
  }

 private:
  // Enough for a worker pool on one peer; each slot costs a cache line
  // per direction of every key pair.
  static constexpr size_t kSlots = 8;

  EVP_CIPHER_CTX* NewContext() const {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    if (c == nullptr) AeadAbort("EVP_CIPHER_CTX");
    int ok = encrypt_ ? EVP_EncryptInit_ex2(c, ChaChaPoly(), key_.data(), nullptr, nullptr)
                      : EVP_DecryptInit_ex2(c, ChaChaPoly(), key_.data(), nullptr, nullptr);
    if (ok <= 0) AeadAbort("ChaCha20-Poly1305 init");
    return c;
  }

  const Key& key_;  // the owning Aead's key, which outlives the pool
  const bool encrypt_;
  struct alignas(64) Slot {
    std::atomic<EVP_CIPHER_CTX*> ctx{nullptr};
  };
  std::array<Slot, kSlots> slots_{};
};

Aead::Aead(const Key& key)
    : key_(key), enc_(std::make_unique<Pool>(key_, true)), dec_(std::make_unique<Pool>(key_, false)) {}

Aead::~Aead() {
  enc_.reset();
  dec_.reset();
  OPENSSL_cleanse(key_.data(), key_.size());
}

size_t Aead::Seal(const Nonce& nonce, ByteView aad, ByteView plaintext, std::span<uint8_t> out, size_t zero_pad) {
  EVP_CIPHER_CTX* c = enc_->Take();
  int outl = 0;
  EVP_EncryptInit_ex2(c, nullptr, nullptr, nonce.data(), nullptr);
  if (!aad.empty()) EVP_EncryptUpdate(c, nullptr, &outl, aad.data(), static_cast<int>(aad.size()));
  size_t n = 0;
  if (zero_pad > 0 && !plaintext.empty() && plaintext.data() == out.data()) {
    // In place the padding can sit behind the payload, which saves the
    // cipher a call and a partial block.
    std::memset(out.data() + plaintext.size(), 0, zero_pad);
    plaintext = ByteView(out.data(), plaintext.size() + zero_pad);
    zero_pad = 0;
  }
  if (!plaintext.empty()) {
    EVP_EncryptUpdate(c, out.data(), &outl, plaintext.data(), static_cast<int>(plaintext.size()));
    n += static_cast<size_t>(outl);
  }
  while (zero_pad > 0) {
    size_t chunk = zero_pad < sizeof kZeros ? zero_pad : sizeof kZeros;
    EVP_EncryptUpdate(c, out.data() + n, &outl, kZeros, static_cast<int>(chunk));
    n += static_cast<size_t>(outl);
    zero_pad -= chunk;
  }
  EVP_EncryptFinal_ex(c, out.data() + n, &outl);
  n += static_cast<size_t>(outl);
  // The tag through the parameter call itself: the control-code form
  // translates into it on every packet.
  OSSL_PARAM get_tag[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out.data() + n, kTagSize),
                          OSSL_PARAM_construct_end()};
  EVP_CIPHER_CTX_get_params(c, get_tag);
  enc_->Give(c);
  return n + kTagSize;
}

base::Result<size_t> Aead::Open(const Nonce& nonce, ByteView aad, ByteView sealed, std::span<uint8_t> out) {
  if (sealed.size() < kTagSize) return base::Fail(base::Error("aead: ciphertext too short", base::ErrorKind::kSpoilt));
  size_t clen = sealed.size() - kTagSize;
  if (out.size() < clen) return base::Fail(base::Error("aead: output buffer too small"));
  // Copy the tag first: with in-place opening the output may overwrite it.
  std::array<uint8_t, kTagSize> tag{};
  std::memcpy(tag.data(), sealed.data() + clen, kTagSize);
  EVP_CIPHER_CTX* c = dec_->Take();
  uint8_t none[1];
  uint8_t* dst = out.empty() ? none : out.data();
  int outl = 0;
  EVP_DecryptInit_ex2(c, nullptr, nullptr, nonce.data(), nullptr);
  if (!aad.empty()) EVP_DecryptUpdate(c, nullptr, &outl, aad.data(), static_cast<int>(aad.size()));
  size_t n = 0;
  if (clen > 0) {
    EVP_DecryptUpdate(c, dst, &outl, sealed.data(), static_cast<int>(clen));
    n = static_cast<size_t>(outl);
  }
  OSSL_PARAM set_tag[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag.data(), kTagSize),
                          OSSL_PARAM_construct_end()};
  EVP_CIPHER_CTX_set_params(c, set_tag);
  int fin = EVP_DecryptFinal_ex(c, dst + n, &outl);
  dec_->Give(c);
  if (fin <= 0) {
    ERR_clear_error();
    // Nothing of a forged message may be used: wipe what was decrypted.
    if (clen > 0) OPENSSL_cleanse(dst, clen);
    return base::Fail(base::Error("aead: authentication failed", base::ErrorKind::kSpoilt));
  }
  return clen;
}

}  // namespace drovantis::wg
