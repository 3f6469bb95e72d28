// Handshakes per second (both sides, on one core) and data-message
// encode/decode throughput for 1420-byte packets.
//   bench_wg [--benchmark_filter=...]
// Targets on a current x86-64 core: >= 3000 complete handshakes/s, >= 1 GB/s
// for encode and for decode.
#include <benchmark/benchmark.h>

#include <vector>

#include "internal/dataplane/userspace/wg/wg.h"

namespace wg = drovantis::wg;

namespace {

constexpr size_t kPacket = 1420;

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

void BM_FullHandshake(benchmark::State& state) {
  Peers p;
  for (auto _ : state) {
    if (!FullHandshake(p)) state.SkipWithError("handshake failed");
  }
  state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FullHandshake)->Unit(benchmark::kMicrosecond);

std::shared_ptr<wg::TransportKeys> Keys(bool initiator) {
  wg::Key ck = wg::Hash({});
  auto k = initiator ? wg::DeriveTransportKeys(ck, true, 1, 2) : wg::DeriveTransportKeys(ck, false, 2, 1);
  wg::SetDataType(*k, wg::kTypeData);
  return k;
}

void BM_EncodeData1420(benchmark::State& state) {
  auto tx = Keys(true);
  std::vector<uint8_t> payload(kPacket, 0x5a);
  std::vector<uint8_t> out(wg::EncodedSize(kPacket));
  for (auto _ : state) {
    auto n = wg::EncodeData(*tx, payload, out);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_EncodeData1420);

void BM_DecodeData1420(benchmark::State& state) {
  auto tx = Keys(true);
  auto rx = Keys(false);
  // Genuine messages with rising counters, decoded in order, so each one
  // passes the window; the batch is re-encoded outside the timing.
  constexpr size_t kBatch = 4096;
  std::vector<uint8_t> payload(kPacket, 0x45);
  payload[2] = kPacket >> 8;
  payload[3] = kPacket & 0xff;
  std::vector<std::vector<uint8_t>> msgs(kBatch, std::vector<uint8_t>(wg::EncodedSize(kPacket)));
  std::vector<uint8_t> out(wg::EncodedSize(kPacket));
  size_t i = kBatch;
  for (auto _ : state) {
    if (i == kBatch) {
      state.PauseTiming();
      for (auto& m : msgs) (void)wg::EncodeData(*tx, payload, m);
      i = 0;
      state.ResumeTiming();
    }
    auto p = wg::DecodeData(*rx, msgs[i++], out);
    if (!p || p->size() != kPacket) state.SkipWithError("decode failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_DecodeData1420);

void BM_ObfuscateDeobfuscateData(benchmark::State& state) {
  wg::ObfuscationParams p;
  p.Jc = 4;
  p.S4 = 32;
  p.H4 = 1835926532;
  p.HeaderProtectionKey.assign(32, 7);
  std::vector<uint8_t> msg(wg::EncodedSize(kPacket), 0);
  msg[0] = static_cast<uint8_t>(p.H4);
  msg[1] = static_cast<uint8_t>(p.H4 >> 8);
  msg[2] = static_cast<uint8_t>(p.H4 >> 16);
  msg[3] = static_cast<uint8_t>(p.H4 >> 24);
  std::vector<uint8_t> out(wg::ObfuscatedMaxSize(p, msg.size(), wg::kTypeData));
  for (auto _ : state) {
    size_t n = wg::ObfuscatePacket(p, msg, wg::kTypeData, out);
    auto d = wg::DeobfuscatePacket(p, std::span<uint8_t>(out).first(n));
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_ObfuscateDeobfuscateData);

}  // namespace

BENCHMARK_MAIN();
