// The WireGuard core on one machine: complete handshakes per second, and
// sealing and opening of 1420-byte data messages in GB/s per core, each
// printed beside a reference measured in the same run:
//   - `openssl speed` of the same primitive (run as a subprocess with
//     separate argument words): X25519 operations for the handshake, the
//     bare ChaCha20-Poly1305 stream for sealing;
//   - libsodium's crypto_aead_chacha20poly1305_ietf_* on the same packets,
//     single and in batches, the other library the engine could use;
//   - for the padding generator, OpenSSL's RAND_bytes and getrandom.
//   bench_wg [--seconds S] [--threads N] [--only handshake|seal|open|shared-open|obfs]
// Rates are per CPU second of the measuring threads (per core); each is
// the best of three rounds of about S CPU seconds (default 0.3).
#include <openssl/rand.h>
#include <sodium.h>
#include <sys/random.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/command.h"
#include "internal/dataplane/userspace/wg/wg.h"

namespace wg = drovantis::wg;
namespace base = drovantis::base;

namespace {

constexpr size_t kPacket = 1420;
constexpr size_t kBatch = 64;
// Handshake goals: an absolute rate on a current x86-64 core, and the share
// of the X25519 bound (OpenSSL's own operations per second over nine) of the
// same run, which a loaded machine lowers for both alike.
constexpr double kHandshakeGoal = 3000;
constexpr double kHandshakeBoundGoal = 0.95;
constexpr double kCipherGoalGBs = 1.0;

double g_seconds = 0.3;

// CPU time of the calling thread: rates per core that a busy neighbour on
// a shared machine does not lower by taking the core away (openssl speed
// divides by CPU time as well).
double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Calls body for about g_seconds of the thread's CPU time and gives the
// calls made and the CPU seconds taken.  The clock is a system call, so it
// is read after runs of calls that grow until one run takes a millisecond.
std::pair<size_t, double> TimedCalls(const std::function<void()>& body) {
  size_t calls = 0, run = 1;
  double start = ThreadCpuSeconds(), now = start;
  while (now - start < g_seconds) {
    double before = now;
    for (size_t i = 0; i < run; ++i) body();
    calls += run;
    now = ThreadCpuSeconds();
    if (now - before < 1e-3) run *= 2;
  }
  return {calls, now - start};
}

// Runs body (which does `units` of work per call) three times for about
// g_seconds of CPU time and gives the best rate in units per CPU second.
double BestRate(double units, const std::function<void()>& body) {
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    auto [calls, cpu] = TimedCalls(body);
    best = std::max(best, static_cast<double>(calls) * units / cpu);
  }
  return best;
}

// The same across n threads at once, each with its own body; gives the
// rate per CPU second over all of them (per core).
double BestRateThreads(int n, double units, const std::function<std::function<void()>(int)>& make) {
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::function<void()>> bodies;
    for (int t = 0; t < n; ++t) bodies.push_back(make(t));
    std::atomic<bool> go{false};
    std::vector<std::pair<size_t, double>> done(static_cast<size_t>(n));
    std::vector<std::thread> threads;
    for (int t = 0; t < n; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        done[static_cast<size_t>(t)] = TimedCalls(bodies[static_cast<size_t>(t)]);
      });
    }
    go.store(true);
    for (auto& th : threads) th.join();
    double w = 0, c = 0;
    for (auto [calls, cpu] : done) {
      w += static_cast<double>(calls) * units;
      c += cpu;
    }
    best = std::max(best, w / c);
  }
  return best;
}

// --- openssl speed ---------------------------------------------------------

std::optional<std::string> OpensslSpeed(const std::vector<std::string>& args) {
  auto out = base::DefaultRunner().Output("openssl", args);
  if (!out) {
    fprintf(stderr, "bench_wg: %s\n", out.error().Message().c_str());
    return std::nullopt;
  }
  return *out;
}

// "+F:<n>:ChaCha20-Poly1305:<bytes/s>" from `openssl speed -mr`.
std::optional<double> SpeedBytesPerSecond(const std::string& out) {
  auto at = out.find("+F:");
  if (at == std::string::npos) return std::nullopt;
  auto last = out.find_last_of(':', out.find('\n', at));
  return std::strtod(out.c_str() + last + 1, nullptr);
}

// "+F5:<n>:253:<ops/s>:<s/op>" from `openssl speed -mr ecdhx25519`.
std::optional<double> SpeedX25519OpsPerSecond(const std::string& out) {
  auto at = out.find("+F5:");
  if (at == std::string::npos) return std::nullopt;
  size_t p = at;
  for (int colons = 0; colons < 3; ++colons) p = out.find(':', p + 1);
  return std::strtod(out.c_str() + p + 1, nullptr);
}

// --- handshakes ------------------------------------------------------------

struct Peers {
  wg::Key a_priv{}, a_pub{}, b_priv{}, b_pub{}, ss{};
  Peers() {
    (void)wg::RandomBytes(a_priv);
    (void)wg::RandomBytes(b_priv);
    a_priv = wg::ClampPrivate(a_priv);
    b_priv = wg::ClampPrivate(b_priv);
    a_pub = *wg::X25519Public(a_priv);
    b_pub = *wg::X25519Public(b_priv);
    ss = *wg::X25519(a_priv, b_pub);
  }
};

// One complete handshake as the sessions run it: initiation with macs,
// mac1 check, consumption, response with macs, mac1 check, consumption,
// and both sides' transport keys.
bool FullHandshake(const Peers& p) {
  wg::NoiseHandshake ini = wg::NewHandshake(p.a_priv, p.a_pub, p.b_pub, p.b_pub, p.ss, 1, 2);
  auto init = ini.CreateInitiation();
  if (!init) return false;
  auto ibuf = wg::EncodeInit(*init);
  (void)wg::SetInitMacs(ibuf, p.b_pub);

  if (!wg::VerifyMac1(ibuf, p.b_pub)) return false;
  auto pinit = wg::ParseInit(ibuf);
  wg::NoiseHandshake rsp = wg::NewHandshake(p.b_priv, p.b_pub, std::nullopt, p.b_pub, std::nullopt, 1, 2);
  if (!rsp.ConsumeInitiation(*pinit)) return false;
  auto resp = rsp.CreateResponse();
  if (!resp) return false;
  resp->ReceiverIndex = pinit->SenderIndex;
  auto rbuf = wg::EncodeResponse(*resp);
  (void)wg::SetResponseMacs(rbuf, p.a_pub);
  auto kr = wg::DeriveTransportKeys(rsp.ChainingKey(), false, rsp.SenderIndex, pinit->SenderIndex);

  if (!wg::VerifyMac1(rbuf, p.a_pub)) return false;
  auto presp = wg::ParseResponse(rbuf);
  if (!ini.ConsumeResponse(*presp)) return false;
  auto ki = wg::DeriveTransportKeys(ini.ChainingKey(), true, ini.SenderIndex, presp->SenderIndex);
  return ki && kr;
}

// --- data messages ---------------------------------------------------------

std::shared_ptr<wg::TransportKeys> Keys(bool initiator) {
  wg::Key ck = wg::Hash({});
  auto k = initiator ? wg::DeriveTransportKeys(ck, true, 1, 2) : wg::DeriveTransportKeys(ck, false, 2, 1);
  wg::SetDataType(*k, wg::kTypeData);
  return k;
}

// An IPv4-looking payload of kPacket bytes, so opening trims nothing away.
std::vector<uint8_t> Packet() {
  std::vector<uint8_t> p(kPacket, 0x5a);
  p[0] = 0x45;
  p[2] = kPacket >> 8;
  p[3] = kPacket & 0xff;
  return p;
}

// A run of message buffers, payload in place behind the header room.
std::vector<std::vector<uint8_t>> Buffers(size_t n) {
  std::vector<std::vector<uint8_t>> bufs(n, std::vector<uint8_t>(wg::EncodedSize(kPacket)));
  auto p = Packet();
  for (auto& b : bufs) std::copy(p.begin(), p.end(), b.begin() + wg::kDataHeaderSize);
  return bufs;
}

// Sealing for one peer with SealData, batch buffers in turn.
std::function<void()> SealBody(std::shared_ptr<wg::TransportKeys> tx, size_t batch) {
  auto bufs = std::make_shared<std::vector<std::vector<uint8_t>>>(Buffers(batch));
  return [tx, bufs] {
    for (auto& b : *bufs) {
      if (!wg::SealData(*tx, b, kPacket)) std::abort();
    }
  };
}

// kReplayWindowBits genuine messages with the counters 0 and up, sealed
// once; every opening round takes fresh receiving keys (a clear window), so
// the same messages pass again.  Keying a round costs a few microseconds
// against milliseconds of opening.
const std::vector<std::vector<uint8_t>>& SealedRun() {
  static const auto run = [] {
    auto tx = Keys(true);
    auto msgs = Buffers(wg::kReplayWindowBits);
    for (auto& m : msgs) {
      if (!wg::SealData(*tx, m, kPacket)) std::abort();
    }
    return msgs;
  }();
  return run;
}

// Opening with DecodeData into a separate buffer (the messages stay as
// they are for the next round), in counter order.
double OpenRate() {
  const auto& msgs = SealedRun();
  std::vector<uint8_t> out(wg::EncodedSize(kPacket));
  return BestRate(static_cast<double>(msgs.size() * kPacket) / 1e9, [&] {
    auto rx = Keys(false);
    for (const auto& m : msgs) {
      auto p = wg::DecodeData(*rx, m, out);
      if (!p || p->size() != kPacket) std::abort();
    }
  });
}

// Opening on n threads for one shared peer, as on a worker pool that
// hands out batches: each round, thread t opens batches t, t + n, t + 2n,
// ... (kBatch messages each) of the run on one shared window.  Rounds start together on a fresh window; gives GB/s per
// CPU second of the opening (per core).
double SharedPeerOpenRate(int n) {
  const auto& msgs = SealedRun();
  std::shared_ptr<wg::TransportKeys> rx;
  std::barrier sync(n, [&]() noexcept { rx = Keys(false); });
  std::vector<std::vector<uint8_t>> outs(static_cast<size_t>(n), std::vector<uint8_t>(wg::EncodedSize(kPacket)));
  std::vector<double> cpu(static_cast<size_t>(n));
  std::atomic<bool> stop{false};
  std::atomic<size_t> failed{0};
  size_t rounds = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < n; ++t) {
    threads.emplace_back([&, t] {
      auto& out = outs[static_cast<size_t>(t)];
      for (;;) {
        sync.arrive_and_wait();  // a fresh window
        double start = ThreadCpuSeconds();
        for (size_t b = static_cast<size_t>(t) * kBatch; b < msgs.size(); b += static_cast<size_t>(n) * kBatch) {
          for (size_t i = b; i < std::min(b + kBatch, msgs.size()); ++i) {
            if (!wg::DecodeData(*rx, msgs[i], out)) failed.fetch_add(1);
          }
        }
        cpu[static_cast<size_t>(t)] += ThreadCpuSeconds() - start;
        sync.arrive_and_wait();
        if (t == 0) {
          ++rounds;
          stop.store(cpu[0] >= 3 * g_seconds);
        }
        sync.arrive_and_wait();
        if (stop.load()) return;
      }
    });
  }
  for (auto& th : threads) th.join();
  if (failed.load() != 0) fprintf(stderr, "bench_wg: %zu shared-peer messages refused\n", failed.load());
  double total = 0;
  for (double c : cpu) total += c;
  return static_cast<double>(rounds * msgs.size() * kPacket) / total / 1e9;
}

// libsodium on the same packets, in place, with the same counter nonces.
std::function<void()> SodiumSealBody(size_t batch) {
  auto bufs = std::make_shared<std::vector<std::vector<uint8_t>>>(Buffers(batch));
  auto key = std::make_shared<wg::Key>(wg::Hash({}));
  auto counter = std::make_shared<uint64_t>(0);
  return [bufs, key, counter] {
    for (auto& b : *bufs) {
      wg::Nonce n{};
      std::memcpy(n.data() + 4, counter.get(), 8);
      ++*counter;
      uint8_t* p = b.data() + wg::kDataHeaderSize;
      unsigned long long maclen = 0;
      crypto_aead_chacha20poly1305_ietf_encrypt_detached(p, p + kPacket, &maclen, p, kPacket, nullptr, 0, nullptr,
                                                         n.data(), key->data());
    }
  };
}

double SodiumOpenRate() {
  auto key = wg::Hash({});
  auto bufs = Buffers(wg::kReplayWindowBits);
  std::vector<uint8_t> out(kPacket);
  auto nonce = [](uint64_t i) {
    wg::Nonce n{};
    std::memcpy(n.data() + 4, &i, sizeof i);
    return n;
  };
  for (size_t i = 0; i < bufs.size(); ++i) {
    uint8_t* p = bufs[i].data() + wg::kDataHeaderSize;
    unsigned long long maclen = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(p, p + kPacket, &maclen, p, kPacket, nullptr, 0, nullptr,
                                                       nonce(i).data(), key.data());
  }
  return BestRate(static_cast<double>(bufs.size() * kPacket) / 1e9, [&] {
    for (size_t i = 0; i < bufs.size(); ++i) {
      const uint8_t* p = bufs[i].data() + wg::kDataHeaderSize;
      if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, p, kPacket, p + kPacket, nullptr, 0,
                                                             nonce(i).data(), key.data()) != 0) {
        std::abort();
      }
    }
  });
}

// --- obfuscation -----------------------------------------------------------

double ObfuscationRate() {
  wg::ObfuscationParams p;
  p.Jc = 4;
  p.S4 = 32;
  p.H4 = 1835926532;
  p.HeaderProtectionKey.assign(32, 7);
  std::vector<uint8_t> msg(wg::EncodedSize(kPacket), 0);
  for (int i = 0; i < 4; ++i) msg[static_cast<size_t>(i)] = static_cast<uint8_t>(p.H4 >> (8 * i));
  std::vector<uint8_t> out(wg::ObfuscatedMaxSize(p, msg.size(), wg::kTypeData));
  return BestRate(1, [&] {
    size_t n = wg::ObfuscatePacket(p, msg, wg::kTypeData, out);
    if (!wg::DeobfuscatePacket(p, std::span<uint8_t>(out).first(n))) std::abort();
  });
}

double PaddingRate(const std::function<void(std::span<uint8_t>)>& fill) {
  std::array<uint8_t, 32> pad{};
  return BestRate(1, [&] { fill(pad); });
}

// --- report ----------------------------------------------------------------

std::string Ratio(double figure, std::optional<double> ref) {
  if (!ref || *ref <= 0) return "";
  return fmt::format("  ({:.2f} of it)", figure / *ref);
}

void Line(const std::string& what, const std::string& figure, const std::string& beside) {
  fmt::print("  {:<44} {:>14}   {}\n", what, figure, beside);
}

constexpr const char* kUsage =
    "usage: bench_wg [--seconds S] [--threads N] [--only handshake|seal|open|shared-open|obfs]\n";

// --only runs one loop and prints its figure alone, for profiling.
int RunOnly(const std::string& what, int threads) {
  double v = 0;
  if (what == "handshake") {
    Peers peers;
    v = BestRate(1, [&] {
      if (!FullHandshake(peers)) std::abort();
    });
  } else if (what == "seal")
    v = BestRate(kBatch * kPacket / 1e9, SealBody(Keys(true), kBatch));
  else if (what == "open")
    v = OpenRate();
  else if (what == "shared-open")
    v = SharedPeerOpenRate(threads);
  else if (what == "obfs")
    v = ObfuscationRate();
  else {
    fprintf(stderr, "%s", kUsage);
    return 2;
  }
  fmt::print("{}: {:.3f}\n", what, v);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 4;
  std::string only;
  if (argc % 2 == 0) {
    fprintf(stderr, "%s", kUsage);
    return 2;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds")
      g_seconds = std::strtod(argv[i + 1], nullptr);
    else if (a == "--threads")
      threads = std::atoi(argv[i + 1]);
    else if (a == "--only")
      only = argv[i + 1];
    else {
      fprintf(stderr, "%s", kUsage);
      return 2;
    }
  }
  if (threads < 1) threads = 1;
  if (!only.empty()) return RunOnly(only, threads);
  if (sodium_init() < 0) {
    fprintf(stderr, "bench_wg: libsodium does not initialise\n");
    return 1;
  }

  auto speed_aead =
      OpensslSpeed({"speed", "-mr", "-seconds", "1", "-bytes", std::to_string(kPacket), "-evp", "chacha20-poly1305"});
  // -aead: a nonce, a short associated-data update and a final per packet,
  // which is the per-message work of sealing; without it, one stream.
  auto speed_aead_pkt = OpensslSpeed(
      {"speed", "-mr", "-seconds", "1", "-bytes", std::to_string(kPacket), "-aead", "-evp", "chacha20-poly1305"});
  auto speed_x = OpensslSpeed({"speed", "-mr", "-seconds", "1", "ecdhx25519"});
  std::optional<double> ref_aead, ref_aead_pkt, ref_x;
  if (speed_aead) {
    if (auto v = SpeedBytesPerSecond(*speed_aead)) ref_aead = *v / 1e9;
  }
  if (speed_aead_pkt) {
    if (auto v = SpeedBytesPerSecond(*speed_aead_pkt)) ref_aead_pkt = *v / 1e9;
  }
  if (speed_x) ref_x = SpeedX25519OpsPerSecond(*speed_x);

  Peers peers;
  double hs = BestRate(1, [&] {
    if (!FullHandshake(peers)) std::abort();
  });
  // A complete handshake costs nine X25519 operations: the two ephemeral
  // keys, four Diffie-Hellman steps on the responder, three on the
  // initiator (its static-static secret is computed in advance).
  std::optional<double> hs_bound;
  if (ref_x) hs_bound = *ref_x / 9;

  double seal1 = BestRate(kPacket / 1e9, SealBody(Keys(true), 1));
  double sealb = BestRate(kBatch * kPacket / 1e9, SealBody(Keys(true), kBatch));
  double sod1 = BestRate(kPacket / 1e9, SodiumSealBody(1));
  double sodb = BestRate(kBatch * kPacket / 1e9, SodiumSealBody(kBatch));
  double open1 = OpenRate();
  double sodo = SodiumOpenRate();
  auto shared_tx = Keys(true);
  double sealn = BestRateThreads(threads, kBatch * kPacket / 1e9, [&](int) { return SealBody(shared_tx, kBatch); });
  double openn = SharedPeerOpenRate(threads);
  double obfs = ObfuscationRate();
  double pad_fast = PaddingRate([](std::span<uint8_t> b) { wg::FastRandomBytes(b); });
  double pad_rand = PaddingRate([](std::span<uint8_t> b) { (void)RAND_bytes(b.data(), static_cast<int>(b.size())); });
  double pad_sys = PaddingRate([](std::span<uint8_t> b) { (void)getrandom(b.data(), b.size(), 0); });

  fmt::print("bench_wg: {} B packets, batches of {}, best of 3 rounds of {:.2f} CPU s\n", kPacket, kBatch, g_seconds);
  fmt::print("handshakes (both sides, one core)\n");
  Line("complete handshakes/s", fmt::format("{:.0f}", hs),
       fmt::format("goal {:.0f}; openssl speed ecdhx25519 / 9 = {}{}{}", kHandshakeGoal,
                   hs_bound ? fmt::format("{:.0f}", *hs_bound) : "n/a", Ratio(hs, hs_bound),
                   hs_bound ? fmt::format(" (goal >= {:.2f}: {})", kHandshakeBoundGoal,
                                          hs / *hs_bound >= kHandshakeBoundGoal ? "met" : "MISSED")
                            : ""));
  auto gbs = [](std::optional<double> v) { return v ? fmt::format("{:.2f} GB/s", *v) : std::string("n/a"); };
  fmt::print(
      "ChaCha20-Poly1305, one core; openssl speed -evp chacha20-poly1305 -bytes {}: {} as one stream, {} "
      "with -aead (per packet); ratios below are of the stream figure\n",
      kPacket, gbs(ref_aead), gbs(ref_aead_pkt));
  Line("seal, SealData (OpenSSL EVP), single", fmt::format("{:.2f} GB/s", seal1),
       fmt::format("libsodium {:.2f} GB/s ({:.2f}x){}", sod1, seal1 / sod1, Ratio(seal1, ref_aead)));
  Line("seal, SealData (OpenSSL EVP), batch", fmt::format("{:.2f} GB/s", sealb),
       fmt::format("libsodium {:.2f} GB/s ({:.2f}x){}", sodb, sealb / sodb, Ratio(sealb, ref_aead)));
  Line("open, DecodeData (OpenSSL EVP), 2048 in a row", fmt::format("{:.2f} GB/s", open1),
       fmt::format("libsodium {:.2f} GB/s ({:.2f}x){}", sodo, open1 / sodo, Ratio(open1, ref_aead)));
  fmt::print("one peer shared by {} threads, per core (goal {:.1f} GB/s)\n", threads, kCipherGoalGBs);
  Line("seal, SealData", fmt::format("{:.2f} GB/s", sealn),
       fmt::format("single thread {:.2f} GB/s ({:.2f} of it)", sealb, sealn / sealb));
  Line("open, DecodeData", fmt::format("{:.2f} GB/s", openn),
       fmt::format("single thread {:.2f} GB/s ({:.2f} of it)", open1, openn / open1));
  fmt::print("obfuscation (32 B padding, header protection)\n");
  // Beside the cipher work of the same packet, which obfuscation adds to.
  double cipher_ns = kPacket / seal1 + kPacket / open1;
  Line("obfuscate + deobfuscate, ns per packet", fmt::format("{:.0f} ns", 1e9 / obfs),
       fmt::format("seal + open of the packet {:.0f} ns ({:.2f} of it)", cipher_ns, 1e9 / obfs / cipher_ns));
  Line("32 B padding, FastRandomBytes, draws/s", fmt::format("{:.0f}", pad_fast),
       fmt::format("RAND_bytes {:.0f} ({:.1f}x), getrandom {:.0f} ({:.1f}x)", pad_rand, pad_fast / pad_rand, pad_sys,
                   pad_fast / pad_sys));
  return 0;
}
