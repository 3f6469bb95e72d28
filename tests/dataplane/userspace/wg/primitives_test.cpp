/*
 * Checks the cryptographic building blocks that the handshake and data messages rest on.
 * Constants, hash, HMAC, key derivation and the ChaCha20 keystream are compared with recorded
 * values. X25519 and the AEAD are tested by their behaviour: both sides must agree, a sealed
 * message must open, and bad input must be refused with a defined error. Several tests call the
 * same function or object repeatedly, since contexts are reused between calls.
 */
#include <gtest/gtest.h>

#include "internal/dataplane/userspace/wg/wg.h"
#include "tests/dataplane/userspace/wg/kat.h"

namespace drovantis::wg {
namespace {

using testing::Hex;
using testing::LoadVectors;
using testing::Unhex;
using testing::UnhexKey;

// Makes a view, not a copy, so the text must outlive its use; the callers here pass string
// literals.
ByteView Ascii(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

TEST(Primitives, ConstantsMatchVectors) {
  auto v = LoadVectors("handshake.json")["constants"];
  EXPECT_EQ(kConstruction, v["construction"].get<std::string>());
  EXPECT_EQ(kIdentifier, v["identifier"].get<std::string>());
  EXPECT_EQ(kMac1Label, v["mac1_label"].get<std::string>());
  // The sizes show that no terminating zero is counted, which would change the hashes built on
  // these strings.
  EXPECT_EQ(kConstruction.size(), 37u);
  EXPECT_EQ(kIdentifier.size(), 34u);
  EXPECT_EQ(Hex(InitialChainingKey()), v["initial_chaining_key"]);
  EXPECT_EQ(Hex(InitialHash()), v["initial_hash"]);
}

TEST(Primitives, HashHmacKdfMatchVectors) {
  auto v = LoadVectors("handshake.json")["primitives"];
  EXPECT_EQ(Hex(Hash({})), v["hash_empty"]);
  // Parts are hashed as one concatenated string.
  EXPECT_EQ(Hex(Hash({Ascii("ab"), Ascii("c")})), Hex(Hash({Ascii("abc")})));

  auto h = v["hmac"];
  EXPECT_EQ(Hex(Hmac(UnhexKey(h["key"]), {Unhex(h["data"])})), h["out"]);

  auto k = v["kdf"];
  Key ck = UnhexKey(k["chaining_key"]);
  Bytes in = Unhex(k["input"]);
  // The shorter derivations are prefixes of the longer ones, so the first output of Kdf1, Kdf2 and
  // Kdf3 is held against the same t1, and the second of the latter two against t2.
  EXPECT_EQ(Hex(Kdf1(ck, in)), k["t1"]);
  auto [a1, a2] = Kdf2(ck, in);
  EXPECT_EQ(Hex(a1), k["t1"]);
  EXPECT_EQ(Hex(a2), k["t2"]);
  auto [b1, b2, b3] = Kdf3(ck, in);
  EXPECT_EQ(Hex(b1), k["t1"]);
  EXPECT_EQ(Hex(b2), k["t2"]);
  EXPECT_EQ(Hex(b3), k["t3"]);

  auto e = v["kdf_empty_input"];
  auto [e1, e2] = Kdf2(UnhexKey(e["chaining_key"]), ByteView());
  EXPECT_EQ(Hex(e1), e["t1"]);
  EXPECT_EQ(Hex(e2), e["t2"]);
}

TEST(Primitives, ChaCha20KeystreamMatchesVector) {
  auto v = LoadVectors("obfuscation.json")["keystream_check"];
  Key key = UnhexKey(v["key"]);
  Nonce nonce = testing::UnhexN<12>(v["nonce"]);
  // XOR over zeros leaves the keystream itself in the buffer, ready to compare.
  Bytes buf(64, 0);
  ChaCha20Xor(key, nonce, buf);
  EXPECT_EQ(Hex(buf), v["first_64_bytes"]);

  // The thread keeps its context keyed between calls: another key in
  // between, or another nonce, must still give each its own keystream.
  Key other = Hash({Ascii("another key")});
  Bytes under_other(64, 0), again(64, 0), next_nonce(64, 0);
  ChaCha20Xor(other, nonce, under_other);
  // Coming back to the first key and nonce must start the keystream at its beginning again, not
  // continue where the earlier call stopped.
  ChaCha20Xor(key, nonce, again);
  Nonce n2 = nonce;
  n2[0] ^= 1;
  ChaCha20Xor(key, n2, next_nonce);
  EXPECT_NE(under_other, buf);
  EXPECT_EQ(Hex(again), v["first_64_bytes"]);
  EXPECT_NE(next_nonce, buf);
}

TEST(Primitives, X25519RefusesLowOrderPoints) {
  Key priv = ClampPrivate(Hash({Ascii("some private key")}));
  Key zero{};
  Key one{};
  // Coordinates are little endian, so this is the point with u = 1. With it or with zero, X25519
  // yields an all-zero secret whatever the private key, so an error is expected instead of a key.
  one[0] = 1;
  for (const Key& pub : {zero, one}) {
    auto r = X25519(priv, pub);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().Message().empty());
  }
  // Diffie-Hellman agrees both ways.
  Key other = ClampPrivate(Hash({Ascii("another private key")}));
  auto pa = X25519Public(priv);
  auto pb = X25519Public(other);
  ASSERT_TRUE(pa && pb);
  auto s1 = X25519(priv, *pb);
  auto s2 = X25519(other, *pa);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(*s1, *s2);
}

TEST(Primitives, AeadRoundTripAndRefusals) {
  Aead aead(Hash({Ascii("aead key")}));
  Nonce nonce{};
  nonce[4] = 7;
  Bytes aad = {1, 2, 3};
  Bytes pt = {10, 20, 30, 40, 50};
  // Five plaintext bytes, three of padding and the tag.
  Bytes sealed(pt.size() + 3 + kTagSize);
  // Zero padding is sealed as if it were part of the plaintext.
  ASSERT_EQ(aead.Seal(nonce, aad, pt, sealed, 3), sealed.size());
  // Open gives back the padding as well, so there must be room for eight bytes; it does not know
  // the true payload length.
  Bytes out(sealed.size() - kTagSize);
  auto n = aead.Open(nonce, aad, sealed, out);
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(out, (Bytes{10, 20, 30, 40, 50, 0, 0, 0}));

  // The reused context must not carry state from one message to the next.
  ASSERT_TRUE(aead.Open(nonce, aad, sealed, out).has_value());

  Bytes wrong_aad = {1, 2, 4};
  auto bad = aead.Open(nonce, wrong_aad, sealed, out);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "aead: authentication failed");
  EXPECT_TRUE(bad.error().Is(base::ErrorKind::kSpoilt)) << "sessions stop trying other keys on a spoilt message";
  // Before this call out still held the plaintext of the successful opens, so zeros here prove
  // that the refusal cleared it.
  EXPECT_EQ(out, Bytes(out.size(), 0)) << "a refused message leaves nothing decrypted behind";

  // Fifteen bytes are one less than a tag, so this is refused by length, with its own message.
  auto shortr = aead.Open(nonce, aad, ByteView(sealed).first(15), out);
  ASSERT_FALSE(shortr.has_value());
  EXPECT_EQ(shortr.error().Message(), "aead: ciphertext too short");
  EXPECT_TRUE(shortr.error().Is(base::ErrorKind::kSpoilt));
}

}  // namespace
}  // namespace drovantis::wg
