#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <set>

#include "internal/dataplane/datapath.h"
#include "internal/dataplane/userspace/net/obfuscation.h"

namespace drovantis::dataplane {
namespace {

TEST(ObfuscationFromJSON, Inputs) {
  struct Case {
    const char* json;
    bool ok;
    ObfuscationParams want;
  };
  ObfuscationParams jc5h77;
  jc5h77.Jc = 5;
  jc5h77.H1 = 77;
  // The values stand in field order: Jc, Jmin, Jmax, S1 to S4, H1 to H4, then the key. The
  // matching JSON gives the key as "wME=", whose bits 110000 001100 000100 regroup to 0xc0 0xc1.
  ObfuscationParams full{4, 40, 70, 15, 20, 9, 8, 1513889281, 2065799426, 470810115, 1835926532, {0xc0, 0xc1}};
  ObfuscationParams max;
  // The largest value that 32 bits hold. The table also tries 4294967296, one more, which must be
  // refused rather than wrap to 0.
  max.Jmax = 4294967295u;
  // Names match in any letter case, so "Jc" and "jC" are one field, and the later one in the text
  // decides: 3 is replaced by 9.
  ObfuscationParams later_wins;
  later_wins.Jc = 9;
  ObfuscationParams key16;
  // Twenty-two base64 characters carry 132 bits, which make 16 bytes with 4 bits over. Together
  // with the two-byte key above this shows that the parser accepts keys of different lengths.
  key16.HeaderProtectionKey = std::vector<uint8_t>(16, 0);
  Case cases[] = {
      {R"({"jc":5,"H1":77})", true, jc5h77},
      {R"({})", true, {}},
      {R"(null)", true, {}},
      {R"({"Jc":4,"Jmin":40,"Jmax":70,"S1":15,"S2":20,"S3":9,"S4":8,"H1":1513889281,"H2":2065799426,)"
       R"("H3":470810115,"H4":1835926532,"Hpk":"wME="})",
       true, full},
      {R"({"JMAX":4294967295,"unknown":"x","other":[1,2]})", true, max},
      {R"({"Jc":3,"jC":9})", true, later_wins},
      {R"({"Jc":null,"Hpk":null})", true, {}},
      {R"({"Hpk":"AAAAAAAAAAAAAAAAAAAAAA=="})", true, key16},
      {R"({"Jc":-1})", false, {}},
      {R"({"Jc":4294967296})", false, {}},
      {R"({"Jc":1.5})", false, {}},
      {R"({"Jc":"5"})", false, {}},
      {R"({"Hpk":"not base64!"})", false, {}},
      {R"({"Hpk":"wME"})", false, {}},
      {R"({"Hpk":5})", false, {}},
      {R"([1,2])", false, {}},
      {R"({"Jc":5)", false, {}},
      {R"({"Jc":5} x)", false, {}},
  };
  for (const Case& c : cases) {
    auto r = ObfuscationFromJSON(c.json);
    // This has to be an ASSERT: a mismatch must end the test before the result or the error below
    // is read from the wrong alternative.
    ASSERT_EQ(r.has_value(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.json;
    } else {
      EXPECT_FALSE(r.error().Message().empty());
    }
  }
}

TEST(ObfuscationFromJSON, VectorConfigurationsAndEngineRecord) {
  std::ifstream in(std::string(DROVANTIS_TESTDATA_DIR) + "/wireguard/obfuscation.json");
  // Stops here when the vector file cannot be opened, instead of failing later with a parse
  // exception.
  ASSERT_TRUE(in);
  auto v = nlohmann::json::parse(in);
  for (const auto& row : v["params"]) {
    SCOPED_TRACE(row["name"].get<std::string>());
    auto p = ObfuscationFromJSON(row["config_json"].dump());
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    EXPECT_EQ(p->Jc, row["config_json"]["Jc"].get<uint32_t>());
    EXPECT_EQ(p->H4, row["config_json"]["H4"].get<uint32_t>());
    std::string hex;
    // Two digits for each byte keep leading zeros: 0x0a becomes "0a", as a comparison of hex text
    // needs.
    for (uint8_t b : p->HeaderProtectionKey) hex += fmt::format("{:02x}", b);
    EXPECT_EQ(hex, row["header_protection_key"]);
  }
  for (const auto& row : v["config_to_record"]) {
    auto p = ObfuscationFromJSON(row["config_json"].dump());
    ASSERT_TRUE(p.has_value());
    auto e = EngineObfuscation(*p);
    // The engine's record holds Jc in 16 bits, so a configured 65536 (0x10000) would arrive as 0.
    // There is no record to look into then, hence the continue.
    if (row["record_Jc"] == 0) {
      EXPECT_FALSE(e.has_value()) << "a Jc that is 0 in its low 16 bits means no obfuscation";
      continue;
    }
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->Jc, row["record_Jc"].get<uint16_t>());
    EXPECT_EQ(e->S1, row["record_S1"].get<uint16_t>());
    EXPECT_FALSE(e->RandomTrailers);
  }
  ObfuscationParams none;
  EXPECT_FALSE(EngineObfuscation(none).has_value());
}

TEST(GenerateObfuscation, StaysInItsRanges) {
  // The values are random, so one draw would say little; 200 draws make a value outside the ranges
  // likely to show.
  for (int i = 0; i < 200; ++i) {
    auto r = GenerateObfuscation();
    ASSERT_TRUE(r.has_value());
    const ObfuscationParams& p = *r;
    EXPECT_GE(p.Jc, 4u);
    EXPECT_LE(p.Jc, 12u);
    EXPECT_EQ(p.Jmin, 8u);
    EXPECT_EQ(p.Jmax, 80u);
    for (uint32_t s : {p.S1, p.S2, p.S3, p.S4}) {
      EXPECT_GE(s, 15u);
      EXPECT_LE(s, 150u);
    }
    std::set<uint32_t> hs = {p.H1, p.H2, p.H3, p.H4};
    // A set drops duplicates, so four elements mean that H1 to H4 are all different. They stand
    // for message types and could not be told apart otherwise.
    EXPECT_EQ(hs.size(), 4u);
    for (uint32_t h : hs) {
      // Starting at 5 keeps clear of WireGuard's own message types, 1 to 4.
      EXPECT_GE(h, 5u);
      EXPECT_LE(h, 2147483647u);
    }
    EXPECT_EQ(p.HeaderProtectionKey.size(), 32u);
  }
}

TEST(WGKeypair, GenerationAndDerivation) {
  auto kp = GenerateWGKeypair();
  ASSERT_TRUE(kp.has_value());
  // A generated key is already clamped for X25519: the low three bits are 0, the top bit is 0 and
  // the one below it is 1.
  EXPECT_EQ(kp->Priv[0] & 7, 0);
  EXPECT_EQ(kp->Priv[31] & 0xc0, 0x40);
  // 32 bytes are ten groups of three and two bytes over: 40 characters, then three more and one
  // "=".
  EXPECT_EQ(kp->PubBase64().size(), 44u);
  EXPECT_EQ(kp->PubBase64().back(), '=');
  EXPECT_EQ(kp->PrivBase64().size(), 44u);

  auto again = WGKeypairFromPriv(kp->Priv);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Pub, kp->Pub);

  // An unclamped key is kept as it is and gives its clamped form's key.
  std::array<uint8_t, 32> raw = kp->Priv;
  // Sets bits that clamping clears again, here and in the last byte, so the scalar used for the
  // public key does not change.
  raw[0] |= 7;
  raw[31] |= 0x80;
  auto unclamped = WGKeypairFromPriv(raw);
  ASSERT_TRUE(unclamped.has_value());
  EXPECT_EQ(unclamped->Priv, raw);
  EXPECT_EQ(unclamped->Pub, kp->Pub);

  for (size_t n : {0, 31, 33}) {
    std::vector<uint8_t> bad(n, 1);
    auto r = WGKeypairFromPriv(bad);
    ASSERT_FALSE(r.has_value());
    // The whole text is compared, so rewording the message in the key code breaks this test.
    EXPECT_EQ(r.error().Message(), "wg: приватный ключ должен быть 32 байта");
  }
}

TEST(WGKeypair, KnownPublicKey) {
  // The initiator key of the handshake vectors.
  std::ifstream in(std::string(DROVANTIS_TESTDATA_DIR) + "/wireguard/handshake.json");
  auto v = nlohmann::json::parse(in)["handshake"]["initiator"];
  std::string priv_hex = v["static_private"];
  std::vector<uint8_t> priv;
  // Takes two hex digits at a time, so the vector's string must have an even length.
  for (size_t i = 0; i < priv_hex.size(); i += 2) priv.push_back(std::stoi(priv_hex.substr(i, 2), nullptr, 16));
  auto kp = WGKeypairFromPriv(priv);
  ASSERT_TRUE(kp.has_value());
  std::string pub_hex;
  for (uint8_t b : kp->Pub) pub_hex += fmt::format("{:02x}", b);
  EXPECT_EQ(pub_hex, v["static_public"]);
}

TEST(Base64, StandardWithPadding) {
  struct Case {
    std::string text;
    std::vector<uint8_t> bytes;
  };
  // One, two and three bytes cover each padding length. The last case reaches the characters for
  // 62 and 63: 0xfb 0xff splits into 62, 63 and 60, which is "+/8".
  for (const Case& c : {Case{"", {}}, Case{"AA==", {0}}, Case{"AAE=", {0, 1}}, Case{"AAEC", {0, 1, 2}},
                        Case{"+/8=", {0xfb, 0xff}}}) {
    EXPECT_EQ(EncodeBase64(c.bytes), c.text);
    auto d = DecodeBase64(c.text);
    ASSERT_TRUE(d.has_value()) << c.text;
    EXPECT_EQ(*d, c.bytes);
  }
  // Refused are wrong lengths, padding in the wrong place, text after the padding and the URL
  // alphabet. "AB==" has a valid shape, but B leaves a 1 among the four bits that belong to no
  // byte.
  for (const char* bad : {"A", "AA", "AA=", "A===", "AA=A", "AB==", "-_8=", "AA==AA=="}) {
    EXPECT_FALSE(DecodeBase64(bad).has_value()) << bad;
  }
  // Line breaks are skipped even inside a group of four, so this reads as "AAE=".
  auto wrapped = DecodeBase64("AA\r\nE=");
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(*wrapped, (std::vector<uint8_t>{0, 1}));
}

// A back-end that offers one optional capability and not the others.
class KickOnly : public Datapath, public HandshakeKicker {
 public:
  base::Status ApplyConfig(const base::ContextPtr&, const InterfaceSpec&) override { return base::Ok(); }
  base::Result<BFDStatsByPeer> BFDStats(const base::ContextPtr&) override { return BFDStatsByPeer{}; }
  base::Status Close() override { return base::Ok(); }
  base::Result<CountersByPeer> Counters(const base::ContextPtr&) override { return CountersByPeer{}; }
  base::Result<State> CurrentState(const base::ContextPtr&) override { return State{}; }
  base::Status EnsureInterface(const base::ContextPtr&) override { return base::Ok(); }
  base::Result<HandshakesByPeer> Handshakes(const base::ContextPtr&) override { return HandshakesByPeer{}; }
  std::string IfaceName() override { return "t0"; }
  std::string Name() override { return "userspace"; }
  void RekeyAll() override {}
  base::Status SendProbe(const base::ContextPtr&, const std::string&) override { return base::Ok(); }
  base::Status SetPeerAllowed(const base::ContextPtr&, const std::string&, const std::vector<std::string>&) override {
    return base::Ok();
  }
  base::Status SetPeerEndpoint(const base::ContextPtr&, const std::string&, const std::string&) override {
    return base::Ok();
  }
  bool SupportsTrustSrc() override { return true; }
  void KickHandshakes() override { ++kicks; }
  int kicks = 0;
};

TEST(Datapath, CapabilitiesAreFoundAtRunTime) {
  KickOnly dp;
  // The lookup gets only the base pointer, so it must go by the object's dynamic type. The count
  // in dp then shows that the call reached this same object.
  Datapath* base = &dp;
  ASSERT_NE(CapabilityOf<HandshakeKicker>(base), nullptr);
  CapabilityOf<HandshakeKicker>(base)->KickHandshakes();
  EXPECT_EQ(dp.kicks, 1);
  EXPECT_EQ(CapabilityOf<HubSocksRotator>(base), nullptr);
  EXPECT_EQ(CapabilityOf<DirectPathChecker>(base), nullptr);
}

}  // namespace
}  // namespace drovantis::dataplane
