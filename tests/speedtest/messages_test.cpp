/*
 * Checks the speedtest wire format in memory, with no socket involved. The encoders' bytes are
 * compared with fixed offsets, then passed through parse and compared as whole messages, so a
 * layout change made on both sides still fails the first check. Hand-built and truncated packets
 * pin the length limits and the exact error texts. The tests share no state.
 */
#include <gtest/gtest.h>

#include "internal/speedtest/speedtest.h"

namespace drovantis::speedtest {
namespace {

Bytes withLen(Bytes b, size_t n) {
  b.resize(n, 0);
  return b;
}

TEST(Messages, EncodersWriteTheirLayout) {
  // Eight different bytes make the order visible: the most significant byte must come first on the
  // wire.
  const uint64_t id = 0x0102030405060708;
  auto hello = encodeHello(id, DirBoth, 0x11223344, 0x0514, 0x3B9ACA00);
  // 8 header bytes, 8 of identifier, 4 of duration, 2 of size, 4 of rate and 1 of direction make
  // 27.
  ASSERT_EQ(hello.size(), 27u);
  EXPECT_EQ(Bytes(hello.begin(), hello.begin() + 8), (Bytes{'D', 'V', 'S', 'P', 1, msgHello, 0, 0}));
  EXPECT_EQ(Bytes(hello.begin() + 8, hello.begin() + 16), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(Bytes(hello.begin() + 16, hello.end()),
            (Bytes{0x11, 0x22, 0x33, 0x44, 0x05, 0x14, 0x3B, 0x9A, 0xCA, 0x00, DirBoth}));

  EXPECT_EQ(encodeAck(id).size(), 16u);
  auto rej = encodeReject(id, RejectBusy, BusyReason);
  // 16 bytes of header and identifier, 1 of code, then the reason as 32 bytes of UTF-8, where a
  // Cyrillic letter takes two.
  EXPECT_EQ(rej.size(), 49u);
  EXPECT_EQ(rej[16], RejectBusy);

  // A size below the fixed fields is raised to 32 bytes, so 10 cannot cut off the sequence number
  // or timestamp.
  auto small = encodeData(id, 1, 2, 10);
  EXPECT_EQ(small.size(), 32u);
  auto big = encodeData(id, 0xAA, 0xBB, 1400);
  ASSERT_EQ(big.size(), 1400u);
  EXPECT_EQ(big[23], 0xAA);
  EXPECT_EQ(big[31], 0xBB);
  EXPECT_TRUE(std::all_of(big.begin() + 32, big.end(), [](uint8_t b) { return b == 0; }));

  EXPECT_EQ(encodeStop(id, 5).size(), 24u);
  EXPECT_EQ(encodeStopBack(id, 5)[5], msgStopBack);

  // Six 8-byte numbers follow the first 16 bytes, so each index checked below is the last, lowest
  // byte of its number.
  auto rep = encodeReport(id, 7, 7, 9, 1000, 11, 12);
  ASSERT_EQ(rep.size(), 64u);
  // The received count appears twice, at 16 and at 24.
  EXPECT_EQ(rep[23], 7);
  EXPECT_EQ(rep[31], 7);
  EXPECT_EQ(rep[39], 9);
  EXPECT_EQ(rep[63], 12);
}

TEST(Messages, EncodeThenParseRoundTrips) {
  const uint64_t id = 0xFEDCBA9876543210;
  struct Case {
    Bytes wire;
    Message want;
  };
  // Fields a case does not name keep their defaults, so equality also shows that parse leaves the
  // other types' fields alone. DATA's 1400 is therefore not reported in Size.
  std::vector<Case> cases = {
      {encodeHello(id, DirRX, 5000, 1300, 100000000),
       {.Type = msgHello, .TestID = id, .Direction = DirRX, .DurationMs = 5000, .Size = 1300, .RateBps = 100000000}},
      {encodeAck(id), {.Type = msgAck, .TestID = id}},
      {encodeReject(id, RejectCooldown, "cooldown: повторите через 20с"),
       {.Type = msgReject, .TestID = id, .Code = RejectCooldown, .Reason = "cooldown: повторите через 20с"}},
      {encodeData(id, 42, 1700000000123456789, 1400),
       {.Type = msgData, .TestID = id, .Seq = 42, .Ts = 1700000000123456789}},
      {encodeStop(id, 99), {.Type = msgStop, .TestID = id, .Sent = 99}},
      {encodeStopBack(id, 98), {.Type = msgStopBack, .TestID = id, .Sent = 98}},
      {encodeReport(id, 3, 3, 4, 3900, 10, 20),
       {.Type = msgReport,
        .TestID = id,
        .Received = 3,
        .Packets = 3,
        .MaxSeq = 4,
        .Bytes = 3900,
        .StartNs = 10,
        .EndNs = 20}},
  };
  for (const auto& c : cases) {
    auto m = parse(c.wire);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(*m, c.want) << "type " << int(c.want.Type);
  }
}

TEST(Messages, ParseBoundariesAndErrors) {
  // Direction 9 is none of the named ones; parse hands it on unchanged instead of rejecting it.
  auto hello = encodeHello(1, 9, 0, 0, 0);
  Bytes badVersion = encodeAck(1);
  badVersion[4] = 2;
  Bytes badMagic = encodeAck(1);
  badMagic[0] = 'X';
  Bytes reserved = encodeAck(1);
  reserved[6] = reserved[7] = 0xFF;
  // Gives a valid header with a zero body, so the length or the type alone decides the outcome.
  // Lengths here are at least 8, the header's size.
  auto typed = [](uint8_t t, size_t n) {
    Bytes b(n, 0);
    putHeader(b, t);
    return b;
  };
  struct Case {
    const char* name;
    Bytes wire;
    std::string err;  // empty: parses
  };
  std::vector<Case> cases = {
      {"7 bytes", Bytes(hello.begin(), hello.begin() + 7), "speedtest: короткий пакет 7"},
      {"empty", {}, "speedtest: короткий пакет 0"},
      {"magic", badMagic, "speedtest: чужой magic"},
      {"version 2", badVersion, "speedtest: версия 2 (ожидалась 1)"},
      {"reserved bytes ignored", reserved, ""},
      {"HELLO 26", withLen(hello, 26), "speedtest: короткий HELLO"},
      {"HELLO 27 direction 9", hello, ""},
      {"ACK 15", typed(msgAck, 15), "speedtest: короткий ACK"},
      {"REJECT 16", typed(msgReject, 16), "speedtest: короткий REJECT"},
      {"REJECT 17", typed(msgReject, 17), ""},
      {"DATA 31", typed(msgData, 31), "speedtest: короткий DATA"},
      {"DATA 32", typed(msgData, 32), ""},
      {"STOP 23", typed(msgStop, 23), "speedtest: короткий тип 5"},
      {"STOPBACK 23", typed(msgStopBack, 23), "speedtest: короткий тип 7"},
      {"REPORT 63", typed(msgReport, 63), "speedtest: короткий REPORT"},
      {"REPORT 64", typed(msgReport, 64), ""},
      {"type 8", typed(8, 64), "speedtest: неизвестный тип 8"},
      {"type 0", typed(0, 64), "speedtest: неизвестный тип 0"},
      {"header only", typed(msgAck, 8), "speedtest: короткий ACK"},
  };
  for (const auto& c : cases) {
    auto m = parse(c.wire);
    if (c.err.empty()) {
      EXPECT_TRUE(m) << c.name << ": " << m.error().Message();
    } else {
      // Must stop here on failure, since the next line reads the error.
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error().Message(), c.err) << c.name;
    }
  }
  EXPECT_EQ(parse(hello)->Direction, 9);
  EXPECT_EQ(parse(typed(msgReject, 17))->Reason, "");
  // checkHeader needs just the 8 header bytes, while parse wants 64 for the same type.
  auto t = checkHeader(typed(msgReport, 8));
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, msgReport);
}

TEST(Messages, DataFieldsComeFromTheFirst32Bytes) {
  Bytes d = encodeData(5, 6, 7, 1400);
  // The encoder pads with zeros, so non-zero padding is needed to show that parse ignores it.
  std::fill(d.begin() + 32, d.end(), 0xEE);
  auto m = parse(d);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (Message{.Type = msgData, .TestID = 5, .Seq = 6, .Ts = 7}));
}

}  // namespace
}  // namespace drovantis::speedtest
