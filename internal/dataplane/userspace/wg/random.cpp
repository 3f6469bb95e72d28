// The per-thread generator behind FastRandomBytes.  It is a ChaCha20
// keystream under a key from the kernel: each refill makes 32 + kBlock
// bytes, of which the first 32 become the next key and are never handed
// out.  Everything it hands out goes on the wire in the clear, so what
// matters is only that the next bytes cannot be told from the last ones.
// A fork bumps a process-wide generation so that a child never repeats
// what its parent's threads still have buffered.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/base/bytes.h"
#include "internal/dataplane/userspace/wg/wg.h"

namespace drovantis::wg {
namespace {

std::atomic<uint64_t> fork_generation{0};

void AfterForkInChild() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

// Registered before any thread draws its first bytes.
const bool kForkHookRegistered = [] { return pthread_atfork(nullptr, nullptr, AfterForkInChild) == 0; }();

class Generator {
 public:
  Generator() = default;
  ~Generator() { OPENSSL_cleanse(this, sizeof *this); }
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;

  void Fill(std::span<uint8_t> out) {
    uint64_t gen = fork_generation.load(std::memory_order_relaxed);
    if (!seeded_ || gen != generation_) Seed(gen);
    size_t done = 0;
    while (done < out.size()) {
      if (pos_ == buf_.size()) Refill();
      size_t n = std::min(out.size() - done, buf_.size() - pos_);
      std::memcpy(out.data() + done, buf_.data() + pos_, n);
      pos_ += n;
      done += n;
    }
  }

 private:
  static constexpr size_t kBlock = 4096;

  void Seed(uint64_t gen) {
    // getrandom only fails on a kernel without it; OpenSSL's generator is
    // seeded from the same source by other means.  Neither working means
    // no key of this process can be trusted either.
    if (!RandomBytes(key_) && RAND_priv_bytes(key_.data(), static_cast<int>(key_.size())) != 1) {
      fprintf(stderr, "wg: no random source\n");
      std::abort();
    }
    (void)kForkHookRegistered;
    generation_ = gen;
    seeded_ = true;
    pos_ = buf_.size();
  }

  // The first 32 keystream bytes become the next key and are skipped.
  void Refill() {
    buf_.fill(0);
    ChaCha20Xor(key_, Nonce{}, buf_);
    std::memcpy(key_.data(), buf_.data(), key_.size());
    std::memset(buf_.data(), 0, key_.size());
    pos_ = key_.size();
  }

  Key key_{};
  std::array<uint8_t, 32 + kBlock> buf_{};
  size_t pos_ = buf_.size();
  uint64_t generation_ = 0;
  bool seeded_ = false;
};

}  // namespace

void FastRandomBytes(std::span<uint8_t> out) {
  thread_local Generator g;
  g.Fill(out);
}

uint32_t FastRandomBelow(int64_t n) {
  if (n <= 0) return 0;
  std::array<uint8_t, 4> b{};
  FastRandomBytes(b);
  return static_cast<uint32_t>(base::LoadLE<uint32_t>(b.data()) % static_cast<uint64_t>(n));
}

}  // namespace drovantis::wg
