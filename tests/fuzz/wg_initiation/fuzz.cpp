// Initiations from the network: length check, mac1, then the responder's
// full consumption (the fuzzer cannot forge mac1, so consumption is driven
// whatever mac1 says) and a response when one opens.
#include <cstddef>
#include <cstdint>

#include "internal/dataplane/userspace/wg/wg.h"

namespace wg = drovantis::wg;

namespace {

wg::Key ResponderPrivate() {
  // The responder key of the handshake vectors, so seeds open.
  static const uint8_t k[32] = {0x38, 0x19, 0xaa, 0x73, 0x13, 0x3e, 0x03, 0x9a, 0x1d, 0xa9, 0xc9,
                                0x9f, 0xb1, 0x49, 0x39, 0x91, 0x63, 0x22, 0x5a, 0xde, 0x50, 0x1f,
                                0xf5, 0x29, 0x22, 0x34, 0x54, 0xc9, 0x6a, 0x3f, 0x6e, 0x62};
  wg::Key out{};
  std::copy(k, k + 32, out.begin());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const wg::Key priv = ResponderPrivate();
  static const wg::Key pub = *wg::X25519Public(priv);
  wg::ByteView in(data, size);
  (void)wg::MessageType(in);
  (void)wg::VerifyMac1(in, pub);
  auto m = wg::ParseInit(in);
  if (!m) return 0;
  wg::NoiseHandshake hs = wg::NewHandshake(priv, pub, std::nullopt, pub, std::nullopt, wg::kTypeInitiation,
                                           wg::kTypeResponse);
  auto got = hs.ConsumeInitiation(*m);
  if (!got) return 0;
  auto resp = hs.CreateResponse();
  if (!resp) return 0;
  resp->ReceiverIndex = m->SenderIndex;
  auto buf = wg::EncodeResponse(*resp);
  (void)wg::SetResponseMacs(buf, got->InitiatorStatic);
  (void)wg::DeriveTransportKeys(hs.ChainingKey(), false, hs.SenderIndex, hs.RemoteIndex());
  return 0;
}
