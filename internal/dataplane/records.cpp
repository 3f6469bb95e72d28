// The shared data-plane records: the configured obfuscation (JSON form,
// random generation, the engine's view of it) and tunnel key pairs.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "internal/base/bytes.h"
#include "internal/dataplane/datapath.h"
#include "internal/dataplane/userspace/wg/wg.h"

namespace drovantis::dataplane {
namespace {

using OrderedJson = nlohmann::ordered_json;

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast matters: std::tolower is undefined for a negative char, which bytes above 127 can
    // be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string JsonKindName(const OrderedJson& v) {
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// The parser stores non-negative integers as unsigned, so negative numbers and fractions miss the
// first branch. So does 4294967296, one past the limit, and all of these are reported with the
// number itself.
base::Result<uint32_t> Uint32Field(const OrderedJson& v, std::string_view field) {
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n <= 0xffffffffULL) return static_cast<uint32_t>(n);
  }
  if (v.is_number()) {
    return base::Failf("json: cannot unmarshal number {} into field {} of type uint32", v.dump(), field);
  }
  return base::Failf("json: cannot unmarshal {} into field {} of type uint32", JsonKindName(v), field);
}

// A failed single-byte read leaves 0, which is still inside every range
// drawn from it; only the key and the H values need the source to work.
uint8_t RandomByte() {
  uint8_t b = 0;
  (void)wg::RandomBytes(std::span<uint8_t>(&b, 1));
  return b;
}

}  // namespace

// Starts from a default record and overwrites just the fields the text names. Unknown keys are
// skipped, a JSON null document gives the defaults, and the first bad value fails the whole call.
base::Result<ObfuscationParams> ObfuscationFromJSON(std::string_view text) {
  // The false argument turns parse exceptions off, so bad text comes back as a discarded value.
  OrderedJson doc = OrderedJson::parse(text, nullptr, false);
  if (doc.is_discarded()) return base::Failf("json: invalid JSON text");
  ObfuscationParams p;
  if (doc.is_null()) return p;
  if (!doc.is_object()) return base::Failf("json: cannot unmarshal {} into an obfuscation object", JsonKindName(doc));
  struct Field {
    const char* name;
    uint32_t ObfuscationParams::*member;
  };
  // Maps each integer key to its member, so a new integer field needs one more row here. The error
  // text uses the spelling in this table, not the one in the document.
  static const Field kFields[] = {
      {"Jc", &ObfuscationParams::Jc}, {"Jmin", &ObfuscationParams::Jmin}, {"Jmax", &ObfuscationParams::Jmax},
      {"S1", &ObfuscationParams::S1}, {"S2", &ObfuscationParams::S2},     {"S3", &ObfuscationParams::S3},
      {"S4", &ObfuscationParams::S4}, {"H1", &ObfuscationParams::H1},     {"H2", &ObfuscationParams::H2},
      {"H3", &ObfuscationParams::H3}, {"H4", &ObfuscationParams::H4},
  };
  // Keys are applied in document order so that, as with any record
  // decoder, the last of two spellings of one key wins.
  for (const auto& [key, value] : doc.items()) {
    if (EqualFoldAscii(key, "Hpk")) {
      // A null leaves the field as it is, so it does not clear a value set by an earlier spelling
      // of the same key.
      if (value.is_null()) continue;
      if (!value.is_string()) {
        return base::Failf("json: cannot unmarshal {} into field Hpk of type []byte", JsonKindName(value));
      }
      auto bytes = DecodeBase64(value.get<std::string>());
      if (!bytes) return base::Fail(bytes.error());
      p.HeaderProtectionKey = std::move(*bytes);
      continue;
    }
    for (const Field& f : kFields) {
      if (!EqualFoldAscii(key, f.name)) continue;
      if (value.is_null()) break;
      auto n = Uint32Field(value, f.name);
      if (!n) return base::Fail(n.error());
      p.*f.member = *n;
      break;
    }
  }
  return p;
}

// Draws a fresh record. Jmin and Jmax are fixed, the other fields are random, and a failing source
// ends the call at the key or at an H value.
base::Result<ObfuscationParams> GenerateObfuscation() {
  ObfuscationParams p;
  // The remainder is 0 to 8, so Jc falls in 4 to 12; a byte of 255 gives 3 + 4 = 7.
  p.Jc = RandomByte() % 9 + 4;
  p.Jmin = 8;
  p.Jmax = 80;
  // The remainder is 0 to 135, so each S value falls in 15 to 150.
  for (uint32_t* s : {&p.S1, &p.S2, &p.S3, &p.S4}) *s = RandomByte() % 136 + 15;
  // Sized first, because RandomBytes is handed the vector as a span, and an empty one would leave
  // nothing to fill.
  p.HeaderProtectionKey.resize(32);
  if (auto st = wg::RandomBytes(p.HeaderProtectionKey); !st) return base::Fail(st.error());
  std::vector<uint32_t> taken;
  for (uint32_t* h : {&p.H1, &p.H2, &p.H3, &p.H4}) {
    for (;;) {
      std::array<uint8_t, 4> b{};
      if (auto st = wg::RandomBytes(b); !st) return base::Fail(st.error());
      // The result lies between 5 and 2147483647, so it fits in 31 bits. A value already in taken
      // is drawn again, which keeps H1 to H4 distinct.
      uint32_t v = base::LoadLE<uint32_t>(b.data()) % 2147483643u + 5;
      if (std::find(taken.begin(), taken.end(), v) == taken.end()) {
        taken.push_back(v);
        *h = v;
        break;
      }
    }
  }
  return p;
}

std::string WGKeypair::PrivBase64() const { return EncodeBase64(Priv); }
std::string WGKeypair::PubBase64() const { return EncodeBase64(Pub); }

base::Result<WGKeypair> GenerateWGKeypair() {
  wg::Key priv{};
  if (auto st = wg::RandomBytes(priv); !st) return base::Fail(base::Wrapf(st.error(), "wg keygen: "));
  WGKeypair kp;
  kp.Priv = wg::ClampPrivate(priv);
  // Derived from the clamped kp.Priv, not from the raw priv, so the two stored halves belong
  // together.
  auto pub = wg::X25519Public(kp.Priv);
  if (!pub) return base::Fail(pub.error());
  kp.Pub = *pub;
  return kp;
}

// Keeps the given bytes unchanged, with no ClampPrivate step as in GenerateWGKeypair, so
// PrivBase64 gives back the text of the same key. The length check must come before the 32-byte
// memcpy.
base::Result<WGKeypair> WGKeypairFromPriv(std::span<const uint8_t> priv) {
  if (priv.size() != 32) return base::Fail(base::Error("wg: приватный ключ должен быть 32 байта"));
  WGKeypair kp;
  std::memcpy(kp.Priv.data(), priv.data(), 32);
  auto pub = wg::X25519Public(kp.Priv);
  if (!pub) return base::Fail(pub.error());
  kp.Pub = *pub;
  return kp;
}

}  // namespace drovantis::dataplane
