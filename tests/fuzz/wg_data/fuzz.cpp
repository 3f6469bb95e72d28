// Data messages from the network against the transport keys of the
// handshake vectors; the receiver lives across inputs so the replay window
// sees long, strange counter sequences.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/dataplane/userspace/wg/wg.h"

namespace wg = drovantis::wg;

namespace {

wg::Key FromBytes(const uint8_t (&k)[32]) {
  wg::Key out{};
  std::copy(k, k + 32, out.begin());
  return out;
}

// Sending key T1 and receiving key T2 of the responder side.
const uint8_t kT1[32] = {0x1a, 0x59, 0xfb, 0x55, 0xba, 0x51, 0x51, 0x48, 0xda, 0xd9, 0xc1,
                         0x22, 0xe4, 0xb0, 0xae, 0x90, 0x40, 0x7e, 0x8f, 0x88, 0xdb, 0x35,
                         0x97, 0x9e, 0x80, 0x37, 0x95, 0xca, 0x53, 0x86, 0xda, 0x1c};
const uint8_t kT2[32] = {0x27, 0x1b, 0xb1, 0x90, 0xba, 0xb8, 0x0d, 0x7d, 0x82, 0x10, 0xfc,
                         0xa4, 0xa5, 0x6e, 0x9a, 0x46, 0x54, 0xc0, 0x6d, 0x4f, 0xa6, 0x3d,
                         0x11, 0xbc, 0x59, 0x20, 0xd6, 0xe7, 0xcb, 0xc7, 0xcf, 0x1a};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static wg::TransportKeys responder(FromBytes(kT2), FromBytes(kT1), 2712847316u, 287454020u);
  static wg::TransportKeys initiator(FromBytes(kT1), FromBytes(kT2), 287454020u, 2712847316u);
  static bool init = [] {
    wg::SetDataType(responder, wg::kTypeData);
    wg::SetDataType(initiator, wg::kTypeData);
    return true;
  }();
  (void)init;
  wg::ByteView in(data, size);
  for (wg::TransportKeys* k : {&responder, &initiator}) {
    std::vector<uint8_t> out(size);
    auto p = wg::DecodeData(*k, in, out);
    if (p) (void)wg::TrimmedLength(*p);
  }
  (void)wg::TrimmedLength(in);
  // In place, as the sessions decode.
  std::vector<uint8_t> buf(data, data + size);
  if (size >= 16) (void)wg::DecodeData(responder, buf, std::span<uint8_t>(buf).subspan(16));
  // And as the workers open: the whole message in place.
  std::vector<uint8_t> whole(data, data + size);
  (void)wg::OpenData(initiator, whole);
  return 0;
}
