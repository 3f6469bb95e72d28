#include <gtest/gtest.h>

#include "internal/dataplane/userspace/wg/wg.h"
#include "tests/dataplane/userspace/wg/kat.h"

namespace drovantis::wg {
namespace {

using testing::Hex;
using testing::LoadVectors;
using testing::Unhex;

// The engine record the way a session builds it from a configured set:
// low 16 bits of the counts and sizes.
ObfuscationParams FromConfig(const nlohmann::json& c) {
  // A key missing from the configuration counts as 0, so a row needs to list just the settings it
  // uses.
  auto u = [&](const char* k) -> uint32_t { return c.contains(k) ? c[k].get<uint32_t>() : 0; };
  ObfuscationParams p;
  // A count of 65537 would become 1 here. H1 to H4 below are not cut, as they fill the whole
  // 32-bit type value.
  p.Jc = static_cast<uint16_t>(u("Jc"));
  p.Jmin = static_cast<uint16_t>(u("Jmin"));
  p.Jmax = static_cast<uint16_t>(u("Jmax"));
  p.S1 = static_cast<uint16_t>(u("S1"));
  p.S2 = static_cast<uint16_t>(u("S2"));
  p.S3 = static_cast<uint16_t>(u("S3"));
  p.S4 = static_cast<uint16_t>(u("S4"));
  p.H1 = u("H1");
  p.H2 = u("H2");
  p.H3 = u("H3");
  p.H4 = u("H4");
  return p;
}

class ObfsVectors : public ::testing::Test {
 protected:
  void SetUp() override { v_ = LoadVectors("obfuscation.json"); }

  // The header protection key stands beside the configuration in the row, not inside it, so it is
  // added after FromConfig. An unknown name throws, which fails the test instead of running it
  // with default parameters.
  ObfuscationParams Params(const std::string& name) {
    for (const auto& row : v_["params"]) {
      if (row["name"] != name) continue;
      ObfuscationParams p = FromConfig(row["config_json"]);
      p.HeaderProtectionKey = Unhex(row["header_protection_key"]);
      return p;
    }
    throw std::runtime_error("no params " + name);
  }

  nlohmann::json v_;
};

TEST_F(ObfsVectors, DeobfuscateAndObfuscateEveryDatagram) {
  for (const auto& row : v_["deobfuscate"]) {
    std::string label = row["params"].get<std::string>() + "/" + row["message_name"].dump();
    SCOPED_TRACE(label);
    ObfuscationParams p = Params(row["params"]);
    Bytes dgram = Unhex(row["datagram"]);
    ASSERT_EQ(dgram.size(), row["datagram_length"].get<size_t>());
    Bytes work = dgram;
    auto d = DeobfuscatePacket(p, work);
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    EXPECT_EQ(d->TypeValue, row["expected_type_value"].get<uint32_t>());
    EXPECT_EQ(Hex(d->Message), row["expected_message"]);

    // The same message and padding must give the datagram back.
    Bytes message = row.contains("message") ? Unhex(row["message"])
                                            : Unhex(v_["messages"][row["message_name"].get<std::string>()]);
    Bytes padding = Unhex(row["padding"]);
    uint32_t kind = row["obfuscated_as_kind"];
    // The padding length fixes where the message starts, so a recorded padding of another length
    // than PaddingFor gives would make the comparison below meaningless.
    ASSERT_EQ(padding.size(), PaddingFor(p, kind));
    Bytes out(padding.size() + message.size());
    size_t n = ObfuscateWithPadding(p, message, kind, padding, out);
    size_t trailer = row["trailer_length"];
    // The rebuilt datagram has padding and message but no trailer, so the recorded trailer is cut
    // off first: of 200 bytes with a trailer of 20, the first 180 are compared.
    EXPECT_EQ(Hex(ByteView(out).first(n)), Hex(ByteView(dgram).first(dgram.size() - trailer)));
  }
}

TEST_F(ObfsVectors, RefusedDatagrams) {
  for (const auto& row : v_["refused"]) {
    SCOPED_TRACE(row["name"].get<std::string>());
    Bytes dgram = Unhex(row["datagram"]);
    auto d = DeobfuscatePacket(Params(row["params"]), dgram);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().Message(), row["error"]);
  }
}

TEST_F(ObfsVectors, JunkLengths) {
  for (const auto& row : v_["junk_length"]) {
    ObfuscationParams p;
    if (row.contains("params")) {
      p = Params(row["params"]);
    } else {
      // Rows without a parameter name give the two bounds directly, and the other fields keep
      // their defaults.
      p.Jmin = row["Jmin"];
      p.Jmax = row["Jmax"];
    }
    auto w = testing::UnhexN<4>(row["random_word_le"]);
    // Little endian: bytes 01 02 00 00 give 513. The last byte is widened before its shift, since
    // a promoted int would reach its sign bit for values from 0x80 up.
    uint32_t word = w[0] | w[1] << 8 | w[2] << 16 | uint32_t{w[3]} << 24;
    EXPECT_EQ(JunkLength(p, word), row["junk_length"].get<size_t>()) << row.dump();
  }
}

TEST(Obfs, EmitJunkCountsAndSizes) {
  struct Case {
    uint16_t jc, jmin, jmax;
    size_t count;
    size_t min_len, max_len;
  };
  // The cases pin the odd ranges: a Jmax below Jmin gives packets of Jmin bytes (10 to 5 gives
  // 10), two zero bounds give no packets even with a count of 5, and 0 to 1 gives one byte, not an
  // empty packet.
  for (Case c : {Case{5, 10, 5, 5, 10, 10}, Case{5, 0, 0, 0, 0, 0}, Case{4, 0, 1, 4, 1, 1}, Case{0, 10, 20, 0, 0, 0},
                 Case{3, 8, 80, 3, 8, 80}}) {
    ObfuscationParams p;
    p.Jc = c.jc;
    p.Jmin = c.jmin;
    p.Jmax = c.jmax;
    auto junk = EmitJunk(p);
    ASSERT_EQ(junk.size(), c.count) << c.jc << "/" << c.jmin << "/" << c.jmax;
    for (const auto& j : junk) {
      EXPECT_GE(j.size(), c.min_len);
      EXPECT_LE(j.size(), c.max_len);
    }
  }
}

ObfuscationParams Protecting() {
  ObfuscationParams p;
  // The tests below use the padding sizes S1 = 24 and S4 = 12 as literal offsets, and H1 and H4 as
  // literal type values, so a change here must be made there too.
  p.Jc = 3;
  p.S1 = 24;
  p.S2 = 16;
  p.S3 = 12;
  p.S4 = 12;
  p.H1 = 1001;
  p.H2 = 1002;
  p.H3 = 1003;
  p.H4 = 1004;
  p.HeaderProtectionKey = Bytes(32, 7);
  return p;
}

TEST(Obfs, RoundTripProtectsAndRandomises) {
  ObfuscationParams p = Protecting();
  Bytes init(kInitiationSize, 0x5a);
  init[0] = 1001 & 0xff;
  init[1] = 1001 >> 8;
  init[2] = init[3] = 0;
  Bytes a = ObfuscatePacket(p, init, kTypeInitiation);
  Bytes b = ObfuscatePacket(p, init, kTypeInitiation);
  ASSERT_EQ(a.size(), 24 + kInitiationSize);
  EXPECT_NE(a, b) << "fresh padding and keystream per datagram";
  EXPECT_NE(Hex(ByteView(a).subspan(24)), Hex(init)) << "the whole initiation is protected";
  auto d = DeobfuscatePacket(p, a);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->TypeValue, 1001u);
  EXPECT_EQ(Hex(d->Message), Hex(init));

  // A data message: only its first 16 bytes are protected.
  Bytes data(64, 0x33);
  data[0] = 1004 & 0xff;
  data[1] = 1004 >> 8;
  data[2] = data[3] = 0;
  Bytes od = ObfuscatePacket(p, data, kTypeData);
  // With 12 bytes of padding, byte 16 of the message is byte 28 of the datagram. From there on the
  // 48 remaining bytes travel unchanged.
  EXPECT_EQ(Hex(ByteView(od).subspan(12 + 16)), Hex(ByteView(data).subspan(16)));
  auto dd = DeobfuscatePacket(p, od);
  ASSERT_TRUE(dd.has_value());
  EXPECT_EQ(dd->TypeValue, 1004u);
  EXPECT_EQ(Hex(dd->Message), Hex(data));

  // In place: the message already sits behind room for the padding.
  Bytes buf(12 + data.size());
  std::copy(data.begin(), data.end(), buf.begin() + 12);
  // Input and output overlap here: the message is read from offset 12 of the buffer being filled.
  // The result is 12 + 64 = 76 bytes, the whole buffer.
  size_t n = ObfuscatePacket(p, ByteView(buf).subspan(12), kTypeData, buf);
  ASSERT_EQ(n, buf.size());
  auto di = DeobfuscatePacket(p, buf);
  ASSERT_TRUE(di.has_value());
  EXPECT_EQ(Hex(di->Message), Hex(data));
}

TEST(Obfs, TrailersStayBelow500AndHandshakesLoseThem) {
  ObfuscationParams p = Protecting();
  p.RandomTrailers = true;
  Bytes init(kInitiationSize, 0);
  init[0] = 1001 & 0xff;
  init[1] = 1001 >> 8;
  bool saw_trailer = false;
  // The trailer length is random and may be zero, so one draw proves nothing. Fifty draws test the
  // upper limit and make it very likely that a trailer shows up.
  for (int i = 0; i < 50; ++i) {
    Bytes d = ObfuscatePacket(p, init, kTypeInitiation);
    EXPECT_LT(d.size(), 500u);
    saw_trailer |= d.size() > 24 + kInitiationSize;
    auto back = DeobfuscatePacket(p, d);
    ASSERT_TRUE(back.has_value());
    // The message must come back at its fixed size, whatever trailer followed it.
    EXPECT_EQ(back->Message.size(), kInitiationSize);
  }
  EXPECT_TRUE(saw_trailer);
  Bytes big(600, 0);
  // Padding and message make 612 bytes, already past 500, so no trailer may be added.
  EXPECT_EQ(ObfuscatePacket(p, big, kTypeData).size(), 12u + 600);
}

}  // namespace
}  // namespace drovantis::wg
