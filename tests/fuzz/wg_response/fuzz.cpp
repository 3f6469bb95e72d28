// Responses from the network, consumed by an initiator that has just sent
// the fixed initiation of the handshake vectors.
#include <cstddef>
#include <cstdint>

#include "internal/dataplane/userspace/wg/wg.h"

namespace wg = drovantis::wg;

namespace {

// The array reference holds callers to exactly 32 bytes at compile time, so the copy fills the
// key.
wg::Key FromBytes(const uint8_t (&k)[32]) {
  wg::Key out{};
  std::copy(k, k + 32, out.begin());
  return out;
}

const uint8_t kInitiatorPrivate[32] = {0x08, 0x51, 0x92, 0xcc, 0xc1, 0x91, 0x24, 0xca, 0x02, 0x0c, 0xf7,
                                       0xbf, 0xd2, 0x31, 0x38, 0x5e, 0x04, 0xe2, 0x2d, 0xc2, 0xb0, 0x31,
                                       0x79, 0xae, 0xe5, 0x3d, 0x3d, 0x60, 0xa5, 0x9d, 0x1b, 0x63};
const uint8_t kInitiatorEphemeral[32] = {0x60, 0x79, 0xdc, 0x9a, 0x2f, 0xeb, 0x65, 0x6f, 0x35, 0x2c, 0xa6,
                                         0x15, 0x3f, 0xde, 0x57, 0xc7, 0xe5, 0xb6, 0xa6, 0xa9, 0xc0, 0xfa,
                                         0xd8, 0xb7, 0xe9, 0x29, 0xa7, 0x2f, 0x1d, 0x03, 0xdb, 0x6f};
const uint8_t kResponderPrivate[32] = {0x38, 0x19, 0xaa, 0x73, 0x13, 0x3e, 0x03, 0x9a, 0x1d, 0xa9, 0xc9,
                                       0x9f, 0xb1, 0x49, 0x39, 0x91, 0x63, 0x22, 0x5a, 0xde, 0x50, 0x1f,
                                       0xf5, 0x29, 0x22, 0x34, 0x54, 0xc9, 0x6a, 0x3f, 0x6e, 0x62};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // These are worked out once, on the first input, and in this order: each later value, and the
  // handshake below, is built from the earlier ones.
  static const wg::Key ipriv = FromBytes(kInitiatorPrivate);
  static const wg::Key ipub = *wg::X25519Public(ipriv);
  static const wg::Key rpub = *wg::X25519Public(FromBytes(kResponderPrivate));
  static const wg::Key ss = *wg::X25519(ipriv, rpub);
  // The fixed ephemeral key, sender index and time make the same initiation on every run, so a
  // stored response that opens once opens again.
  static const wg::NoiseHandshake sent = [] {
    wg::NoiseHandshake hs =
        wg::NewHandshake(ipriv, ipub, rpub, rpub, ss, wg::kTypeInitiation, wg::kTypeResponse);
    (void)hs.CreateInitiationWith(FromBytes(kInitiatorEphemeral), 0x11223344, wg::Tai64nFrom(1700000000, 0));
    return hs;
  }();
  // The mac1 result is dropped, so a datagram with a wrong mac1 still goes on to parsing and
  // consumption.
  wg::ByteView in(data, size);
  (void)wg::VerifyMac1(in, ipub);
  auto m = wg::ParseResponse(in);
  if (!m) return 0;
  // Consumption works on a copy, so sent keeps the state just after the initiation and no input
  // depends on the ones before it.
  wg::NoiseHandshake hs = sent;
  // A refused response is an ordinary outcome and ends the input; keys are derived only once a
  // response was consumed.
  if (!hs.ConsumeResponse(*m)) return 0;
  (void)wg::DeriveTransportKeys(hs.ChainingKey(), true, hs.SenderIndex, hs.RemoteIndex());
  return 0;
}
