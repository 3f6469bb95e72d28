/*
 * Tests the sealing and opening of data messages with transport keys, both through the copying
 * calls and in place. The FixedKeys fixture builds either side of one recorded handshake, so a
 * message sealed by one side can be opened by the other and compared with the vectors. The tests
 * also follow the two pieces of state in the keys: the sending counter, used up by sealing, and
 * the replay window, moved by opening. Trimming of padding has its own table, and the last tests
 * share one pair of keys between threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "internal/dataplane/userspace/wg/wg.h"
#include "tests/dataplane/userspace/wg/kat.h"

namespace drovantis::wg {
namespace {

using testing::Hex;
using testing::LoadVectors;
using testing::Unhex;
using testing::UnhexKey;

// Fresh transport keys of the fixed handshake, one side at a time.
class FixedKeys : public ::testing::Test {
 protected:
  void SetUp() override { v_ = LoadVectors("handshake.json"); }

  // A call builds new keys with the counter at zero and an empty window, so tests and rows do not
  // affect one another. A test that needs earlier messages must send them through the same object.
  std::shared_ptr<TransportKeys> Side(const std::string& side) {
    auto& t = v_["handshake"]["transport"][side];
    auto k = std::make_shared<TransportKeys>(UnhexKey(t["sending"]), UnhexKey(t["receiving"]),
                                             t["sender_index"].get<uint32_t>(), t["receiver_index"].get<uint32_t>());
    // Derived keys start with data type 0, as the next test checks, so the type must be set before
    // messages are built.
    SetDataType(*k, kTypeData);
    return k;
  }
  static std::string Other(const std::string& side) { return side == "initiator" ? "responder" : "initiator"; }

  // The reference points into v_ and holds while v_ is left unchanged.
  const nlohmann::json& Row(const std::string& name) {
    for (const auto& r : v_["data_messages"]) {
      if (r["name"] == name) return r;
    }
    throw std::runtime_error("no data message " + name);
  }

  nlohmann::json v_;
};

TEST_F(FixedKeys, DerivationGivesTheVectorKeys) {
  // The two outputs serve the two directions: the initiator sends with t1 and receives with t2,
  // the responder the other way round. Equal roles on both sides would leave them unable to open
  // each other's messages.
  auto [t1, t2] = Kdf2(UnhexKey(v_["handshake"]["final_chaining_key"]), ByteView());
  auto ck = UnhexKey(v_["handshake"]["final_chaining_key"]);
  auto ki = DeriveTransportKeys(ck, true, 1, 2);
  auto kr = DeriveTransportKeys(ck, false, 2, 1);
  EXPECT_EQ(Hex(ki->Sending()), v_["handshake"]["transport"]["kdf2_of_final_chaining_key_and_empty"]["t1"]);
  EXPECT_EQ(ki->Sending(), t1);
  EXPECT_EQ(ki->Receiving(), t2);
  EXPECT_EQ(kr->Sending(), t2);
  EXPECT_EQ(kr->Receiving(), t1);
  EXPECT_EQ(ki->DataType(), 0u);
  EXPECT_EQ(ki->SendingCounter(), 0u);
  EXPECT_EQ(ki->Highest(), 0u);
}

TEST_F(FixedKeys, DataMessagesEncodeAndDecodeAsVectors) {
  for (const auto& row : v_["data_messages"]) {
    SCOPED_TRACE(row["name"].get<std::string>());
    std::string from = row["from"];
    auto tx = Side(from);
    ASSERT_EQ(Hex(tx->Sending()), row["sending_key"]);
    // The counter goes into both the header and the nonce, so it must be the recorded one for the
    // bytes to match.
    tx->SetSendingCounter(row["counter"].get<uint64_t>());
    Bytes pt = Unhex(row["plaintext"]);
    auto msg = EncodeDataCopy(*tx, pt);
    ASSERT_TRUE(msg.has_value()) << msg.error().Message();
    EXPECT_EQ(Hex(*msg), row["message"]);
    EXPECT_EQ(msg->size(), row["message_length"].get<size_t>());
    EXPECT_EQ(EncodedSize(pt.size()), msg->size());
    EXPECT_EQ(tx->SendingCounter(), row["counter"].get<uint64_t>() + 1);

    // The receiver is the opposite side, whose receiving key is the sender's sending key. Its
    // result is compared with a separate field, since trimming can make it shorter than the
    // plaintext that was sealed.
    auto rx = Side(Other(from));
    auto got = DecodeDataCopy(*rx, Unhex(row["message"]));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(Hex(*got), row["decoded"]);
    EXPECT_EQ(rx->Highest(), row["counter"].get<uint64_t>());
  }
}

TEST_F(FixedKeys, InPlaceSealAndOpenGiveTheVectorMessages) {
  for (const auto& row : v_["data_messages"]) {
    SCOPED_TRACE(row["name"].get<std::string>());
    auto tx = Side(row["from"]);
    tx->SetSendingCounter(row["counter"].get<uint64_t>());
    Bytes pt = Unhex(row["plaintext"]);
    // Room for exactly the message; the bytes behind the payload are not
    // zero, so a seal that left them in place of the padding would show.
    Bytes buf(EncodedSize(pt.size()), 0xee);
    std::copy(pt.begin(), pt.end(), buf.begin() + kDataHeaderSize);
    auto n = SealData(*tx, buf, pt.size());
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    EXPECT_EQ(*n, buf.size());
    EXPECT_EQ(Hex(buf), row["message"]);

    auto rx = Side(Other(row["from"]));
    auto got = OpenData(*rx, buf);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(Hex(*got), row["decoded"]);
    // A non-empty result must be a view into buf just behind the header, with no copy made. For an
    // empty result the pointer says nothing.
    if (!got->empty()) {
      EXPECT_EQ(got->data(), buf.data() + kDataHeaderSize);
    }
    // The same bytes again are a replay, in place as well.
    Bytes again = Unhex(row["message"]);
    // The message was read afresh from the vector because the first open has already decrypted
    // buf. The keys are the same, so the window knows this counter.
    auto replayed = OpenData(*rx, again);
    ASSERT_FALSE(replayed.has_value());
    EXPECT_EQ(replayed.error().Message(), "wg: replay: counter < expected");
    EXPECT_FALSE(replayed.error().Is(base::ErrorKind::kSpoilt)) << "a replay is refused, not spoilt";
  }
}

TEST_F(FixedKeys, InPlaceRefusals) {
  auto tx = Side("initiator");
  auto rx = Side("responder");
  Bytes short_buf(kDataHeaderSize + 20);
  // Twenty bytes are padded to 32, so header, payload and tag need 64 bytes where 36 are given.
  // The next call asks for a payload that would not fit even without padding and tag.
  EXPECT_EQ(SealData(*tx, short_buf, 20).error().Message(), "wg: data buffer too small");
  EXPECT_EQ(SealData(*tx, short_buf, 30).error().Message(), "wg: data buffer too small");
  // A refused seal must not use up a counter.
  EXPECT_EQ(tx->SendingCounter(), 0u);
  Bytes tiny(10);
  EXPECT_EQ(OpenData(*rx, tiny).error().Message(), "wg: data too short");

  // A forged message leaves zeros, not its keystream-decrypted bytes.
  Bytes buf(EncodedSize(64));
  // These bytes make the payload start like an IPv4 packet of 64 bytes, so the plaintext is not
  // just zeros when it is sealed.
  buf[16] = 0x45;
  buf[19] = 64;
  ASSERT_TRUE(SealData(*tx, buf, 64).has_value());
  // Flips a bit in the tag, so the ciphertext itself is intact and decryption alone would reveal
  // the plaintext.
  buf.back() ^= 1;
  auto r = OpenData(*rx, buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("aead: ")) << r.error().Message();
  // The range is the 64 payload bytes, without the 16-byte header in front and the 16-byte tag
  // behind.
  EXPECT_TRUE(std::all_of(buf.begin() + 16, buf.end() - 16, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(rx->Highest(), 0u);
}

TEST_F(FixedKeys, RefusedDataMessagesLeaveTheWindowAlone) {
  for (const auto& row : v_["refused"]) {
    if (row["operation"] != "DecodeData") continue;
    SCOPED_TRACE(row["name"].get<std::string>());
    auto rx = Side(row["receiver"]);
    // Some refusals depend on what was received before, so the listed messages are opened first
    // and must succeed. The highest counter is read after them.
    for (const auto& first : row["decode_first"]) {
      ASSERT_TRUE(DecodeDataCopy(*rx, Unhex(Row(first)["message"])).has_value());
    }
    uint64_t highest = rx->Highest();
    auto r = DecodeDataCopy(*rx, Unhex(row["input"]));
    ASSERT_FALSE(r.has_value());
    std::string want = row["error"];
    if (want.starts_with("wg: ")) {
      // The module's own errors are compared in full. For decryption failures just the prefix is
      // checked, as the rest of the text may differ from the vector's.
      EXPECT_EQ(r.error().Message(), want);
    } else {
      EXPECT_TRUE(r.error().Message().starts_with("aead: ")) << r.error().Message();
    }
    EXPECT_EQ(rx->Highest(), highest);
  }
  // After a forged far counter the genuine next message still gets in.
  auto rx = Side("responder");
  ASSERT_TRUE(DecodeDataCopy(*rx, Unhex(Row("ipv4_icmp_echo_c0")["message"])).has_value());
  ASSERT_TRUE(DecodeDataCopy(*rx, Unhex(Row("keepalive_c1")["message"])).has_value());
  for (const auto& row : v_["refused"]) {
    if (row["name"] == "data_forged_far_counter") {
      EXPECT_FALSE(DecodeDataCopy(*rx, Unhex(row["input"])));
    }
  }
  // Counters 0 and 1 came in before the forgery. Had its far counter been recorded before the tag
  // was checked, counter 2 would now be too old and would be refused.
  EXPECT_TRUE(DecodeDataCopy(*rx, Unhex(Row("ipv6_icmp_echo_c2")["message"])).has_value());
}

// A message with the given counter: genuine below the counter limit, else
// a bare header with a dummy tag (refused before any decryption).
Bytes MessageAt(TransportKeys& tx, uint64_t counter) {
  // EncodeDataCopy refuses counters from the limit up, so such a message is put together by hand:
  // type in byte 0, receiver index at 4, counter at 8, then 16 zero bytes for the tag.
  if (counter >= kCounterLimit) {
    Bytes m(32, 0);
    m[0] = kTypeData;
    uint32_t idx = tx.ReceiverIndex();
    // Little endian, so an index of 0x01020304 is written as 04 03 02 01.
    for (int i = 0; i < 4; ++i) m[4 + i] = static_cast<uint8_t>(idx >> (8 * i));
    for (int i = 0; i < 8; ++i) m[8 + i] = static_cast<uint8_t>(counter >> (8 * i));
    return m;
  }
  tx.SetSendingCounter(counter);
  // Below the limit the seal is expected to succeed, hence no check before the value is taken. An
  // empty payload makes the shortest message.
  return *EncodeDataCopy(tx, Bytes{});
}

TEST_F(FixedKeys, ReplayWindowSequences) {
  for (const auto& seq : v_["replay_window"]) {
    SCOPED_TRACE(seq["name"].get<std::string>());
    auto tx = Side("initiator");
    auto rx = Side("responder");
    for (const auto& step : seq["steps"]) {
      uint64_t c = step["counter"];
      uint64_t before = rx->Highest();
      // MessageAt sets the sender's counter back as well as forward, which lets one pair of keys
      // produce duplicates and old messages.
      auto r = DecodeDataCopy(*rx, MessageAt(*tx, c));
      EXPECT_EQ(r.has_value(), step["accepted"].get<bool>()) << "counter " << c;
      if (!r) {
        // Duplicates, counters behind the window and counters at the limit share this one error
        // text.
        EXPECT_EQ(r.error().Message(), "wg: replay: counter < expected");
        EXPECT_EQ(rx->Highest(), before);
      }
    }
  }
}

TEST_F(FixedKeys, SendingCounterLimit) {
  auto tx = Side("responder");
  // The last usable counter is one below the limit. The first message takes it and the second is
  // refused, leaving the counter at the limit instead of running past it.
  tx->SetSendingCounter(kCounterLimit - 1);
  ASSERT_TRUE(EncodeDataCopy(*tx, Bytes{}).has_value());
  auto r = EncodeDataCopy(*tx, Bytes{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "wg: sending counter exhausted");
  EXPECT_EQ(tx->SendingCounter(), kCounterLimit);
}

TEST_F(FixedKeys, SizesAndBuffers) {
  auto tx = Side("initiator");
  auto rx = Side("responder");
  struct Case {
    size_t payload;
    size_t message;
  };
  // The size is a 16-byte header, the payload rounded up to a multiple of 16, and a 16-byte tag.
  // For 100 bytes that is 16 + 112 + 16 = 144, and an empty payload needs no padding, so it takes
  // 32.
  for (Case c : {Case{0, 32}, Case{1, 48}, Case{16, 48}, Case{100, 144}, Case{1420, 1456}}) {
    Bytes p(c.payload, 0xab);
    auto m = EncodeDataCopy(*tx, p);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->size(), c.message) << c.payload;
  }
  // In place: payload already behind the header in the output buffer, and
  // decoding into the same buffer.
  Bytes buf(EncodedSize(84));
  // An IPv4 start with total length 84 tells the decoder where the payload ends: 84 bytes are
  // padded to 96 for sealing and must be trimmed back to 84.
  buf[16] = 0x45;
  buf[18] = 0;
  buf[19] = 84;
  auto n = EncodeData(*tx, ByteView(buf).subspan(16, 84), buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 16u + 96 + 16);
  auto out = DecodeData(*rx, buf, std::span<uint8_t>(buf).subspan(16));
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(out->size(), 84u);
  EXPECT_EQ((*out)[0], 0x45);

  Bytes tiny(10);
  EXPECT_EQ(EncodeData(*tx, Bytes(20), tiny).error().Message(), "wg: data buffer too small");
}

TEST(Trimming, Rules) {
  // The IPv4 total length stands big endian in bytes 2 and 3 and includes the header.
  auto ipv4 = [](size_t len, uint16_t total) {
    Bytes p(len, 0);
    p[0] = 0x45;
    p[2] = total >> 8;
    p[3] = total & 0xff;
    return p;
  };
  // The IPv6 length leaves out the 40-byte header, so a payload of 24 makes a packet of 64 bytes.
  auto ipv6 = [](size_t len, uint16_t payload) {
    Bytes p(len, 0);
    p[0] = 0x60;
    p[4] = payload >> 8;
    p[5] = payload & 0xff;
    return p;
  };
  auto bfd = [](size_t len) {
    Bytes p(len, 0);
    p[0] = 'D';
    p[1] = 'V';
    p[2] = 'B';
    p[3] = 'F';
    return p;
  };
  struct Case {
    const char* name;
    Bytes plaintext;
    size_t want;
  };
  // A length field is believed just when it fits: 84 in a plaintext of 96 trims to 84, while 97
  // gives 0. Too short a header or an unknown start also gives 0, which is the same result as for
  // a keepalive.
  Case cases[] = {
      {"keepalive", {}, 0},
      {"ipv4 padded", ipv4(96, 84), 84},
      {"ipv4 exact", ipv4(84, 84), 84},
      {"ipv4 total 20", ipv4(32, 20), 20},
      {"ipv4 total 19", ipv4(32, 19), 0},
      {"ipv4 total beyond plaintext", ipv4(96, 97), 0},
      {"ipv4 shorter than a header", ipv4(19, 19), 0},
      {"ipv6 payload 24", ipv6(64, 24), 64},
      {"ipv6 padded", ipv6(80, 24), 64},
      {"ipv6 beyond plaintext", ipv6(64, 25), 0},
      {"ipv6 shorter than a header", ipv6(39, 0), 0},
      {"bfd record padded", bfd(32), 30},
      {"bfd record exact", bfd(30), 30},
      {"bfd too short", bfd(29), 0},
      {"ipv4-looking record with a bad length", ipv4(32, 0x4246), 0},
      {"unknown", Bytes(48, 0x11), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimmedLength(c.plaintext), c.want) << c.name;
  // "D" is 0x44: a BFD record first meets the IPv4 rule, fails its length
  // check and falls through to the record rule.
  EXPECT_EQ(bfd(32)[0] >> 4, 4);
}

TEST(TransportConcurrency, ParallelEncodersNeverShareACounter) {
  auto ck = Hash({});
  // Both ends come from one chaining key with opposite roles and swapped indices, so rx can open
  // what tx seals.
  auto tx = DeriveTransportKeys(ck, true, 7, 9);
  auto rx = DeriveTransportKeys(ck, false, 9, 7);
  SetDataType(*tx, kTypeData);
  SetDataType(*rx, kTypeData);
  constexpr int kThreads = 4, kEach = 500;
  // Sized before the threads start, and thread t appends just to its own list, so no lock is
  // needed.
  std::vector<std::vector<Bytes>> sent(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Bytes payload(64, static_cast<uint8_t>(t));
      for (int i = 0; i < kEach; ++i) sent[t].push_back(*EncodeDataCopy(*tx, payload));
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> counters;
  for (const auto& list : sent) {
    for (const auto& m : list) {
      uint64_t c = 0;
      // The counter is little endian in bytes 8 to 15, so it is read from its highest byte down.
      for (int i = 7; i >= 0; --i) c = c << 8 | m[8 + i];
      counters.insert(c);
    }
  }
  // The set drops duplicates, so 2000 entries mean 2000 different counters. The next check adds
  // that no counter was skipped.
  EXPECT_EQ(counters.size(), size_t{kThreads * kEach});
  EXPECT_EQ(tx->SendingCounter(), uint64_t{kThreads * kEach});

  // Decoders on several threads, every message offered twice: no counter
  // may be accepted twice.
  std::vector<std::vector<uint64_t>> accepted(kThreads);
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2; ++round) {
        for (const auto& m : sent[t]) {
          // Two bytes are enough here, as the counters stay below 2000.
          if (DecodeDataCopy(*rx, m).has_value()) accepted[t].push_back(m[8] | uint64_t{m[9]} << 8);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::multiset<uint64_t> all;
  for (const auto& list : accepted) all.insert(list.begin(), list.end());
  for (uint64_t c : all) EXPECT_EQ(all.count(c), 1u) << "counter " << c << " accepted twice";
  // Counters start at 0, so the highest of 2000 messages is 1999.
  EXPECT_EQ(rx->Highest(), uint64_t{kThreads * kEach - 1});
}

// Several threads seal for one peer while several others open what they
// sealed, each message offered to two openers at once: every counter is
// used once, every message is accepted exactly once and opens to what was
// sealed.
TEST(TransportConcurrency, InPlaceSealersAndOpenersShareOnePeer) {
  auto ck = Hash({});
  auto tx = DeriveTransportKeys(ck, true, 7, 9);
  auto rx = DeriveTransportKeys(ck, false, 9, 7);
  SetDataType(*tx, kTypeData);
  SetDataType(*rx, kTypeData);
  constexpr int kSealers = 4, kEach = 400;  // 1600 messages: all inside one window
  constexpr size_t kPayload = 200;
  struct Sealed {
    Bytes msg;
    uint8_t fill;
  };
  std::vector<std::vector<Sealed>> sent(kSealers);
  std::vector<std::thread> threads;
  for (int t = 0; t < kSealers; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Bytes buf(EncodedSize(kPayload));
        // Wraps at 256, for example 3 * 31 + 300 = 393 becomes 137. It varies between messages so
        // that mixed-up contents would show.
        uint8_t fill = static_cast<uint8_t>(t * 31 + i);
        std::fill(buf.begin() + 16, buf.begin() + 16 + kPayload, fill);
        // The fill has overwritten the header fields, so version and total length are set
        // afterwards. The length 200 fits in the low byte and lets the opener trim the padded 208
        // bytes back.
        buf[16] = 0x45;
        buf[18] = 0;
        buf[19] = kPayload;
        if (auto n = SealData(*tx, buf, kPayload); n.has_value()) sent[t].push_back({buf, fill});
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<Sealed> all;
  for (auto& list : sent) all.insert(all.end(), list.begin(), list.end());
  ASSERT_EQ(all.size(), size_t{kSealers * kEach});
  EXPECT_EQ(tx->SendingCounter(), uint64_t{kSealers * kEach});

  std::vector<std::atomic<int>> accepted(all.size());
  std::atomic<int> wrong{0};
  threads.clear();
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Openers 0 and 1 take the even messages, 2 and 3 the odd ones, so
      // every message has two openers racing for it.
      for (size_t i = static_cast<size_t>(t / 2); i < all.size(); i += 2) {
        // Opening works in place, so each opener needs its own copy; otherwise the second would
        // find bytes the first had already decrypted.
        Bytes copy = all[i].msg;
        auto p = OpenData(*rx, copy);
        // The opener that loses the race is refused as a replay, which is expected and not counted
        // as wrong.
        if (!p.has_value()) continue;
        accepted[i].fetch_add(1);
        // The last payload byte is compared because it still holds the fill, unlike the header
        // bytes at the front.
        if (p->size() != kPayload || (*p)[kPayload - 1] != all[i].fill) wrong.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Zero would mean a genuine message was lost, two that both openers got it.
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(accepted[i].load(), 1) << "message " << i;
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace drovantis::wg
