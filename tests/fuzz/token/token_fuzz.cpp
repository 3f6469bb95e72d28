// Invite tokens come from users' clipboards: any text must give a token or
// one of the invite errors, and a parsed token must survive being written
// out again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/api/hub/token.h"

namespace {

// Base64 with the URL alphabet and no padding. Old bits stay in group but the mask drops them, and
// at most 4 wait when a byte comes in, so 32 bits suffice. "a" (0x61) gives 24, "Y", and then the
// two left-over bits 01 give 16, "Q".
std::string EncodeRawURL(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t group = 0;
  int bits = 0;
  for (unsigned char c : in) {
    group = (group << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(group >> bits) & 63]);
    }
  }
  // The 2 or 4 bits left over are filled up with zeros on the right.
  if (bits > 0) out.push_back(kAlphabet[(group << (6 - bits)) & 63]);
  return out;
}

bool IsInviteError(const std::string& m) { return m.rfind("invite: ", 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tok = drovantis::api::ParseToken(text);
  if (!tok) {
    if (!IsInviteError(tok.error().Message())) std::abort();
    return 0;
  }
  if (tok->Kind != "peer" && tok->Kind != "cluster") std::abort();
  // An address may hold colons, but the cluster and secret may not, so the body joined below can
  // be split again at its last two colons.
  if (tok->Addr.empty() || tok->Secret.find(':') != std::string::npos ||
      tok->Cluster.find(':') != std::string::npos) {
    std::abort();
  }
  std::string again = "drovantisd:" + tok->Kind + ":v1:" +
                      EncodeRawURL(tok->Addr + ":" + tok->Cluster + ":" + tok->Secret);
  auto back = drovantis::api::ParseToken(again);
  if (!back || back->Kind != tok->Kind || back->Addr != tok->Addr ||
      back->Cluster != tok->Cluster || back->Secret != tok->Secret) {
    std::abort();
  }
  return 0;
}
