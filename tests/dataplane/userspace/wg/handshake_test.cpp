/*
 * Checks the handshake against fixed vectors and then against itself with fresh ephemeral keys.
 * With the ephemerals, indexes and timestamp taken from the vector file, both messages must come
 * out byte for byte. An exchange runs in a set order: the initiator creates, encodes and macs the
 * initiation; the responder verifies mac1, parses and consumes it, and answers in the same way;
 * the initiator consumes the answer. Both sides then derive transport keys from a shared chaining
 * key. The remaining tests cover refused messages, mac coverage, timestamps, sender indexes and
 * the type word.
 */
#include <gtest/gtest.h>

#include <set>

#include "internal/dataplane/userspace/wg/wg.h"
#include "tests/dataplane/userspace/wg/kat.h"

namespace drovantis::wg {
namespace {

using testing::Hex;
using testing::LoadVectors;
using testing::Unhex;
using testing::UnhexKey;
using testing::UnhexN;

// The fixed handshake of the vectors: both sides' keys and the initiator's
// state right after it made the fixed initiation.
class FixedHandshake : public ::testing::Test {
 protected:
  void SetUp() override {
    v_ = LoadVectors("handshake.json");
    auto& h = v_["handshake"];
    i_priv_ = UnhexKey(h["initiator"]["static_private"]);
    i_pub_ = UnhexKey(h["initiator"]["static_public"]);
    r_priv_ = UnhexKey(h["responder"]["static_private"]);
    r_pub_ = UnhexKey(h["responder"]["static_public"]);
    ts_ = UnhexN<12>(h["timestamp"]["tai64n"]);
  }

  // The initiator knows its peer beforehand, so it passes the peer's key and the precomputed
  // static secret. The fourth argument is the responder's public key on both sides.
  NoiseHandshake Initiator() {
    auto ss = X25519(i_priv_, r_pub_);
    EXPECT_TRUE(ss.has_value());
    return NewHandshake(i_priv_, i_pub_, r_pub_, r_pub_, *ss, kTypeInitiation, kTypeResponse);
  }
  NoiseHandshake Responder(const Key& priv) {
    // The key is derived from priv and not taken from the fixture, because the refused rows bring
    // receiver keys of their own. The peer key and the static secret stay empty: the responder
    // learns who is calling from the initiation.
    auto pub = X25519Public(priv);
    EXPECT_TRUE(pub.has_value());
    return NewHandshake(priv, *pub, std::nullopt, *pub, std::nullopt, kTypeInitiation, kTypeResponse);
  }

  // The fixed initiation as sent (macs set).
  Bytes MakeInitiation(NoiseHandshake& hs) {
    auto& h = v_["handshake"];
    // Passing the ephemeral, index and timestamp replaces what CreateInitiation would pick itself,
    // which makes the bytes repeatable. The call also changes hs, which must be kept to consume
    // the response.
    auto m = hs.CreateInitiationWith(UnhexKey(h["initiator"]["ephemeral_private"]),
                                     h["initiator"]["sender_index"].get<uint32_t>(), ts_);
    EXPECT_TRUE(m.has_value()) << m.error().Message();
    auto buf = EncodeInit(*m);
    EXPECT_TRUE(SetInitMacs(buf, r_pub_).has_value());
    return Bytes(buf.begin(), buf.end());
  }

  nlohmann::json v_;
  Key i_priv_{}, i_pub_{}, r_priv_{}, r_pub_{};
  Tai64n ts_{};
};

TEST_F(FixedHandshake, BothSidesReproduceTheVectors) {
  auto& h = v_["handshake"];
  EXPECT_EQ(Hex(*X25519(i_priv_, r_pub_)), h["static_static_secret"]);

  NoiseHandshake ini = Initiator();
  Bytes init = MakeInitiation(ini);
  ASSERT_EQ(Hex(init), h["initiation"]["hex"]);
  EXPECT_EQ(ini.SenderIndex, h["initiator"]["sender_index"].get<uint32_t>());
  EXPECT_TRUE(VerifyMac1(init, r_pub_));
  // The message is 148 bytes long and its last 16, from offset 132, are mac2. They stay zero here,
  // which is 32 hex digits.
  EXPECT_EQ(Hex(ByteView(init).subspan(132)), std::string(32, '0'));

  // Responder side, from the bytes alone.
  ASSERT_TRUE(VerifyMac1(init, r_pub_));
  auto parsed = ParseInit(init);
  ASSERT_TRUE(parsed.has_value());
  NoiseHandshake rsp = Responder(r_priv_);
  auto consumed = rsp.ConsumeInitiation(*parsed);
  ASSERT_TRUE(consumed.has_value()) << consumed.error().Message();
  EXPECT_EQ(consumed->InitiatorStatic, i_pub_);
  EXPECT_EQ(consumed->Timestamp, ts_);
  // The sender's index in a message becomes the receiver's remote index, which later addresses
  // packets going back.
  EXPECT_EQ(rsp.RemoteIndex(), parsed->SenderIndex);

  auto resp = rsp.CreateResponseWith(UnhexKey(h["responder"]["ephemeral_private"]),
                                     h["responder"]["sender_index"].get<uint32_t>());
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  // The index must be filled in before encoding and before the macs, since mac1 covers it. It
  // tells the initiator which handshake is being answered.
  resp->ReceiverIndex = parsed->SenderIndex;
  auto rbuf = EncodeResponse(*resp);
  // mac1 is keyed with the public key of whoever receives the message, so the response uses the
  // initiator's key and the initiation the responder's.
  ASSERT_TRUE(SetResponseMacs(rbuf, i_pub_).has_value());
  ASSERT_EQ(Hex(rbuf), h["response"]["hex"]);

  auto presp = ParseResponse(rbuf);
  ASSERT_TRUE(presp.has_value());
  ASSERT_TRUE(VerifyMac1(rbuf, i_pub_));
  auto done = ini.ConsumeResponse(*presp);
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_EQ(ini.RemoteIndex(), presp->SenderIndex);

  // Both sides must reach the same chaining key and hash although they worked from different
  // private keys; a difference in any mixed input would show up here.
  for (const NoiseHandshake* side : {&ini, &rsp}) {
    EXPECT_EQ(Hex(side->ChainingKey()), h["final_chaining_key"]);
    EXPECT_EQ(Hex(side->HandshakeHash()), h["final_hash"]);
  }

  auto& t = h["transport"];
  // The flag says whether this side is the initiator and so decides which derived key sends and
  // which receives. The own index comes first and the peer's second.
  auto ki = DeriveTransportKeys(ini.ChainingKey(), true, ini.SenderIndex, ini.RemoteIndex());
  auto kr = DeriveTransportKeys(rsp.ChainingKey(), false, rsp.SenderIndex, rsp.RemoteIndex());
  EXPECT_EQ(Hex(ki->Sending()), t["initiator"]["sending"]);
  EXPECT_EQ(Hex(ki->Receiving()), t["initiator"]["receiving"]);
  EXPECT_EQ(ki->SenderIndex(), t["initiator"]["sender_index"].get<uint32_t>());
  EXPECT_EQ(ki->ReceiverIndex(), t["initiator"]["receiver_index"].get<uint32_t>());
  EXPECT_EQ(Hex(kr->Sending()), t["responder"]["sending"]);
  EXPECT_EQ(Hex(kr->Receiving()), t["responder"]["receiving"]);
  EXPECT_EQ(kr->SenderIndex(), t["responder"]["sender_index"].get<uint32_t>());
  EXPECT_EQ(kr->ReceiverIndex(), t["responder"]["receiver_index"].get<uint32_t>());
}

TEST_F(FixedHandshake, MessageFieldsAndMacCoverage) {
  auto& h = v_["handshake"];
  Bytes init = Unhex(h["initiation"]["hex"]);
  auto m = ParseInit(init);
  ASSERT_TRUE(m.has_value());
  auto& f = h["initiation"]["fields"];
  EXPECT_EQ(Hex(m->UnencryptedEphemeral), f["ephemeral"]);
  EXPECT_EQ(Hex(m->EncryptedStatic), f["encrypted_static"]);
  EXPECT_EQ(Hex(m->EncryptedTimestamp), f["encrypted_timestamp"]);
  EXPECT_EQ(Hex(m->Mac1), f["mac1"]);
  // Encoding writes the parsed macs back as they are, so parsing and encoding give the same bytes
  // without any key.
  EXPECT_EQ(Hex(EncodeInit(*m)), h["initiation"]["hex"]);
  // In an initiation mac1 stands at bytes 116 to 131 and covers the 116 bytes before it.
  EXPECT_EQ(Hex(ComputeMac1(r_pub_, ByteView(init).first(116))), f["mac1"]);

  Bytes resp = Unhex(h["response"]["hex"]);
  auto r = ParseResponse(resp);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Hex(r->Mac1), h["response"]["fields"]["mac1"]);
  EXPECT_EQ(Hex(EncodeResponse(*r)), h["response"]["hex"]);

  // mac1 covers exactly the bytes before it: changing mac2 leaves it valid,
  // changing any earlier byte, including the type word, does not.
  Bytes changed = init;
  // Byte 140 lies inside mac2, which takes up bytes 132 to 147.
  changed[140] ^= 1;
  EXPECT_TRUE(VerifyMac1(changed, r_pub_));
  // The offsets are the first byte of the type word, the first byte of the sender index and the
  // last byte before mac1. The message is restored on each round, so one bit differs at a time.
  for (size_t at : {size_t{0}, size_t{4}, size_t{115}}) {
    changed = init;
    changed[at] ^= 1;
    EXPECT_FALSE(VerifyMac1(changed, r_pub_)) << at;
  }
  changed = resp;
  // Byte 59 is the last one before mac1 in a response.
  changed[59] ^= 1;
  EXPECT_FALSE(VerifyMac1(changed, i_pub_));
  EXPECT_FALSE(VerifyMac1(resp, r_pub_)) << "keyed for the receiver only";
  // A message one byte short is refused even though its mac1 bytes are intact.
  EXPECT_FALSE(VerifyMac1(ByteView(init).first(147), r_pub_));

  // Each buffer is one byte short of its message, 148 for an initiation and 92 for a response.
  Bytes small(147);
  EXPECT_EQ(SetInitMacs(small, r_pub_).error().Message(), "wg: init size");
  Bytes small2(91);
  EXPECT_EQ(SetResponseMacs(small2, i_pub_).error().Message(), "wg: response size");
}

TEST_F(FixedHandshake, RefusedMessages) {
  // Rows go through one chain of checks, chosen by name where a case needs special handling and by
  // operation otherwise. A row that matches no branch reaches the failure at the end, so a new
  // vector cannot go unnoticed.
  for (const auto& row : v_["refused"]) {
    std::string name = row["name"];
    std::string op = row["operation"];
    if (op == "DecodeData") continue;  // transport_test
    SCOPED_TRACE(name);
    Bytes in = Unhex(row["input"]);
    if (name == "initiation_wrong_mac1") {
      // The check takes the receiver's public key, while the row stores the private one.
      EXPECT_FALSE(VerifyMac1(in, *X25519Public(UnhexKey(row["receiver_static_private"]))));
    } else if (name == "response_wrong_mac1") {
      EXPECT_FALSE(VerifyMac1(in, *X25519Public(UnhexKey(row["receiver_static_private"]))));
    } else if (op == "ParseInit") {
      EXPECT_EQ(ParseInit(in).error().Message(), row["error"]);
    } else if (op == "ParseResponse") {
      EXPECT_EQ(ParseResponse(in).error().Message(), row["error"]);
    } else if (op == "ConsumeInitiation") {
      auto m = ParseInit(in);
      ASSERT_TRUE(m.has_value());
      NoiseHandshake rsp = Responder(UnhexKey(row["receiver_static_private"]));
      auto r = rsp.ConsumeInitiation(*m);
      ASSERT_FALSE(r.has_value());
      std::string want = row["error"];
      // A low-order point makes X25519 give an all-zero secret, which has to be refused. Just the
      // prefix and a non-empty reason are checked here, not the full text of the row.
      if (name == "initiation_low_order_ephemeral") {
        EXPECT_TRUE(r.error().Message().starts_with("wg: x25519: ")) << r.error().Message();
        EXPECT_GT(r.error().Message().size(), std::string("wg: x25519: ").size());
      } else {
        EXPECT_EQ(r.error().Message(), want);
      }
    } else if (name == "response_unknown_receiver_index") {
      // The message itself is well formed and its mac1 is valid; what rules it out is that its
      // receiver index matches no pending handshake.
      EXPECT_TRUE(VerifyMac1(in, i_pub_));
      auto m = ParseResponse(in);
      ASSERT_TRUE(m.has_value());
      for (const auto& idx : row["pending_sender_indexes"]) EXPECT_NE(m->ReceiverIndex, idx.get<uint32_t>());
    } else if (name == "response_tampered_tag") {
      NoiseHandshake ini = Initiator();
      // Called for its effect on ini, which must be in the state the vector's response answers.
      // Otherwise the failure would come from the wrong state and not from the damaged tag.
      MakeInitiation(ini);
      EXPECT_TRUE(VerifyMac1(in, i_pub_));
      auto m = ParseResponse(in);
      ASSERT_TRUE(m.has_value());
      auto r = ini.ConsumeResponse(*m);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), row["error"]);
    } else {
      ADD_FAILURE() << "vector row without a check: " << name;
    }
  }
}

TEST(Handshake, RandomHandshakeAgreesAndIsFresh) {
  // The static keys come from hashes and are the same on every run, so what varies between two
  // handshakes is the ephemerals, the indexes and the time.
  auto a = X25519Public(ClampPrivate(Hash({})));
  Key a_priv = ClampPrivate(Hash({}));
  Key b_priv = ClampPrivate(Hash({ByteView(a->data(), 32)}));
  Key b_pub = *X25519Public(b_priv);
  // The type words are arguments of the handshake, and these made-up values show that it writes
  // the ones it was given.
  uint32_t h1 = 0x11223344, h2 = 0x55667788;

  std::set<uint32_t> used;
  // Runs one complete exchange and returns its chaining key, with the timestamp passed out through
  // the pointer. The set of used indexes outlives the call, so the second run cannot draw the
  // index of the first.
  auto run = [&](Tai64n* ts_out) {
    NoiseHandshake ini = NewHandshake(a_priv, *a, b_pub, b_pub, *X25519(a_priv, b_pub), h1, h2);
    auto init = ini.CreateInitiation([&](uint32_t i) { return used.count(i) > 0; });
    EXPECT_TRUE(init.has_value());
    EXPECT_EQ(init->Type, h1);
    EXPECT_NE(init->SenderIndex, 0u);
    used.insert(init->SenderIndex);
    auto ibuf = EncodeInit(*init);
    EXPECT_TRUE(SetInitMacs(ibuf, b_pub).has_value());
    EXPECT_TRUE(VerifyMac1(ibuf, b_pub));
    EXPECT_EQ(MessageType(ibuf), h1);

    NoiseHandshake rsp = NewHandshake(b_priv, b_pub, std::nullopt, b_pub, std::nullopt, h1, h2);
    auto got = rsp.ConsumeInitiation(*ParseInit(ibuf));
    EXPECT_TRUE(got.has_value());
    *ts_out = got->Timestamp;
    auto resp = rsp.CreateResponse();
    EXPECT_TRUE(resp.has_value());
    EXPECT_EQ(resp->Type, h2);
    resp->ReceiverIndex = init->SenderIndex;
    auto rbuf = EncodeResponse(*resp);
    EXPECT_TRUE(SetResponseMacs(rbuf, *a).has_value());
    EXPECT_TRUE(VerifyMac1(rbuf, *a));
    EXPECT_TRUE(ini.ConsumeResponse(*ParseResponse(rbuf)).has_value());
    EXPECT_EQ(ini.ChainingKey(), rsp.ChainingKey());
    auto ki = DeriveTransportKeys(ini.ChainingKey(), true, ini.SenderIndex, ini.RemoteIndex());
    auto kr = DeriveTransportKeys(rsp.ChainingKey(), false, rsp.SenderIndex, rsp.RemoteIndex());
    // The directions are crossed: what one side sends with, the other must receive with.
    EXPECT_EQ(ki->Sending(), kr->Receiving());
    EXPECT_EQ(ki->Receiving(), kr->Sending());
    EXPECT_EQ(ki->ReceiverIndex(), kr->SenderIndex());
    return ini.ChainingKey();
  };
  Tai64n t1{}, t2{};
  Key ck1 = run(&t1);
  Key ck2 = run(&t2);
  EXPECT_NE(ck1, ck2) << "fresh ephemerals make fresh keys";
  // Equal stamps are allowed, because timestamps advance in coarse steps and both runs may fall
  // into the same one.
  EXPECT_LE(t1, t2) << "timestamps of one initiator do not go back";
}

TEST(Handshake, NewSenderIndexDrawsAgainWhileInUse) {
  int calls = 0;
  // The predicate reports the first two draws as taken and the third as free, so exactly three
  // calls are expected.
  auto idx = NewSenderIndex([&](uint32_t) { return ++calls < 3; });
  ASSERT_TRUE(idx.has_value());
  EXPECT_EQ(calls, 3);
  EXPECT_NE(*idx, 0u);
}

TEST(Handshake, Tai64nAndSenderIndexTables) {
  auto v = LoadVectors("handshake.json");
  for (const auto& row : v["tai64n"]) {
    EXPECT_EQ(Hex(Tai64nFrom(row["unix_seconds"].get<int64_t>(), row["nanoseconds"].get<uint32_t>())),
              row["tai64n"])
        << row.dump();
  }
  for (const auto& row : v["sender_index_from_random"]) {
    auto b = UnhexN<4>(row["random_bytes"]);
    EXPECT_EQ(SenderIndexFromRandom(b), row["sender_index"].get<uint32_t>()) << row.dump();
  }
  const auto& ts = v["handshake"]["timestamp"];
  EXPECT_EQ(Hex(Tai64nFrom(ts["unix_seconds"].get<int64_t>(), ts["nanoseconds"].get<uint32_t>())), ts["tai64n"]);
  // Big-endian bytes: later instants compare greater, the order the
  // sessions rely on to refuse replayed initiations.
  EXPECT_LT(Tai64nFrom(1700000000, 999999999), Tai64nFrom(1700000001, 0));
  // The low 24 bits of the nanoseconds are dropped, so a stamp moves in steps of 16777216 ns,
  // about 17 ms. One full step compares greater, while one nanosecond less still gives the same
  // stamp, as the next line shows.
  EXPECT_LT(Tai64nFrom(1700000000, 0), Tai64nFrom(1700000000, 1 << 24));
  EXPECT_EQ(Tai64nFrom(1700000000, 0), Tai64nFrom(1700000000, (1 << 24) - 1));
}

TEST(Handshake, MessageTypeReadsTheWholeWord) {
  // Fewer than four bytes hold no type word and read as 0, and bytes after the fourth are ignored.
  // The word is little-endian, so 01 1e 3c 5a reads as 0x5a3c1e01 and is not mistaken for type 1.
  EXPECT_EQ(MessageType(Bytes{1, 2, 3}), 0u);
  EXPECT_EQ(MessageType(Bytes{4, 0, 0, 0, 9}), 4u);
  EXPECT_EQ(MessageType(Bytes{0x01, 0x1e, 0x3c, 0x5a}), 0x5a3c1e01u);
}

}  // namespace
}  // namespace drovantis::wg
