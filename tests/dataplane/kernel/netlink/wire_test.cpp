// Golden bytes for the request encoder and the answer parser.
#include <gtest/gtest.h>

#include "internal/dataplane/kernel/netlink/netlink.h"
#include "tests/dataplane/kernel/netlink/nl_bytes.h"

namespace drovantis::netlink {
namespace {

using namespace nltest;

// Base64 of Key(1), Key(2) and Key(3): 32 equal bytes each, so a key is easy to spot in the
// expected hex.
const std::string kKey1 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
const std::string kKey2 = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
const std::string kKey3 = "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=";

// If encoding fails, the test is marked failed and a message without attributes is still built, so
// the caller's comparison runs instead of reading a missing value.
Bytes setMsg(const DeviceConfig& cfg) {
  auto attrs = encodeSet(cfg);
  EXPECT_TRUE(attrs.has_value()) << attrs.error().Message();
  return buildMsg(CMD_SET_DEVICE, attrs.value_or(Bytes{}));
}

TEST(Encode, DeviceAttributes) {
  struct Case {
    const char* name;
    DeviceConfig cfg;
    const char* hex;
  };
  std::vector<Case> cases = {
      {"ifname only: header and one attribute",
       {.Ifname = "wg0"},
       "1c000000 0000 0500 01000000 00000000 01030000 0800 0200 77673000"},
      {"listen port 51830 padded to 8",
       {.Ifname = "wg0", .ListenPort = 51830},
       "24000000 0000 0500 01000000 00000000 01030000 0800 0200 77673000 0600 0600 76ca 0000"},
      {"listen port 0 is still sent",
       {.Ifname = "", .ListenPort = 0},
       "1c000000 0000 0500 01000000 00000000 01030000 0600 0600 0000 0000"},
      {"replace peers flag",
       {.ReplacePeers = true},
       "1c000000 0000 0500 01000000 00000000 01030000 0800 0500 01000000"},
      {"obfuscation: h2 twice in 12 bytes, jc low 16 bits, unknown name skipped",
       {.Obfuscation = {{"jc", 65541}, {"h2", 77}, {"x", 1}}},
       "28000000 0000 0500 01000000 00000000 01030000 0c00 0f00 4d000000 4d000000 0600 0900 0500 0000"},
      {"content padding is 32-bit, s3 and i1 16-bit",
       {.Obfuscation = {{"content_padding", 0x10002}, {"s3", 7}, {"i1", 9}}},
       "2c000000 0000 0500 01000000 00000000 01030000 0800 1b00 02000100 0600 1500 0900 0000 0600 1300 0700 0000"},
      {"private key and header-protection key as raw bytes",
       {.PrivateKey = kKey1, .HeaderProtectionKey = kKey2},
       "5c000000 0000 0500 01000000 00000000 01030000 2400 0300 "
       "0101010101010101010101010101010101010101010101010101010101010101 2400 1a00 "
       "0202020202020202020202020202020202020202020202020202020202020202"},
  };
  for (const auto& c : cases) {
    // Hex skips the spaces that group the fields, and comparing as text makes a mismatch readable.
    EXPECT_EQ(ToHex(setMsg(c.cfg)), ToHex(Hex(c.hex))) << c.name;
  }
}

TEST(Encode, BadKeysStopBeforeSending) {
  // The 24 characters are valid base64 for 16 bytes, so it is the length check that refuses them.
  // The text says that a 32-byte key was expected and 16 bytes came.
  auto short16 = encodeSet({.PrivateKey = "AQEBAQEBAQEBAQEBAQEBAQ=="});
  ASSERT_FALSE(short16);
  EXPECT_EQ(short16.error().Message(), "ожидался 32-байтовый ключ, получено 16");
  auto hpk = encodeSet({.HeaderProtectionKey = "AQEBAQEBAQEBAQEBAQEBAQ=="});
  ASSERT_FALSE(hpk);
  EXPECT_EQ(hpk.error().Message(), "ожидался 32-байтовый ключ, получено 16");
  EXPECT_FALSE(encodeSet({.PrivateKey = "not base64!"}));
}

// encodePeer has no error to return: a part it cannot encode is left out, and without a usable
// public key the result is empty.
TEST(Encode, Peers) {
  // Attribute 1 with its length 0x24, which is the 4-byte header plus 32 key bytes.
  const std::string key1Hex = "2400 0100 " + std::string(64, '0').replace(0, 64, ToHex(Key(1)));
  struct Case {
    const char* name;
    Peer peer;
    std::string hex;
  };
  // Flags share one 32-bit value: remove and replace together give 3, update-only gives 4. An
  // endpoint is a raw sockaddr, so its port is in network order (51820 is ca6c) while the lengths
  // around it are little-endian; the attribute is 4 + 16 = 0x14 bytes for IPv4 and 4 + 28 = 0x20
  // for IPv6. An allowed IP nests twice: list 0x20 holds entry 0x1c, which is 4 + 3 * 8 for
  // family, address and prefix length. An address without a prefix length leaves just the entry's
  // header.
  std::vector<Case> cases = {
      {"keepalive 25 as a 32-bit value", {.PublicKey = kKey1, .Keepalive = 25}, key1Hex + "0800 0500 19000000"},
      {"update-only probe: key, flags 4, empty send-probe",
       {.PublicKey = kKey1, .UpdateOnly = true, .SendProbe = true},
       key1Hex + "0800 0300 04000000 0400 0c00"},
      {"remove and replace flags add up",
       {.PublicKey = kKey1, .ReplaceAllowedIPs = true, .Remove = true},
       key1Hex + "0800 0300 03000000"},
      {"trust-source one byte, only when asked",
       {.PublicKey = kKey1, .TrustSrc = true, .SendTrustSrc = true},
       key1Hex + "0500 1100 01 000000"},
      {"trust-source off still sent as 0", {.PublicKey = kKey1, .SendTrustSrc = true}, key1Hex + "0500 1100 00 000000"},
      {"trust-source value without the switch sends nothing", {.PublicKey = kKey1, .TrustSrc = true}, key1Hex},
      {"preshared key after the public key",
       {.PublicKey = kKey1, .PresharedKey = kKey3},
       key1Hex + "2400 0200 " + ToHex(Key(3))},
      {"short preshared key is left out", {.PublicKey = kKey1, .PresharedKey = "AQEBAQEBAQEBAQEBAQEBAQ=="}, key1Hex},
      {"ipv4 endpoint", {.PublicKey = kKey1, .Endpoint = "1.2.3.4:51820"},
       key1Hex + "1400 0400 0200 ca6c 01020304 0000000000000000"},
      {"ipv6 endpoint, 28 bytes", {.PublicKey = kKey1, .Endpoint = "[::1]:51820"},
       key1Hex + "2000 0400 0a00 ca6c 00000000 00000000000000000000000000000001 00000000"},
      {"ipv4-mapped endpoint is ipv4", {.PublicKey = kKey1, .Endpoint = "[::ffff:1.2.3.4]:1"},
       key1Hex + "1400 0400 0200 0001 01020304 0000000000000000"},
      {"host name endpoint left out", {.PublicKey = kKey1, .Endpoint = "hub.example:51820"}, key1Hex},
      {"endpoint without port left out", {.PublicKey = kKey1, .Endpoint = "1.2.3.4"}, key1Hex},
      {"allowed ip sent as written, host bits kept",
       {.PublicKey = kKey1, .AllowedIPs = {"10.99.0.2/24"}},
       key1Hex + "2000 0980 1c00 0080 0600 0100 0200 0000 0800 0200 0a630002 0500 0300 18 000000"},
      {"unparsable allowed ip becomes an empty entry",
       {.PublicKey = kKey1, .AllowedIPs = {"10.0.0.1"}},
       key1Hex + "0800 0980 0400 0080"},
      {"bad public key: empty entry", {.PublicKey = "AAAA", .Keepalive = 25}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToHex(encodePeer(c.peer)), ToHex(Hex(c.hex))) << c.name;
  }
}

TEST(Encode, PeerAttributeOrder) {
  Peer p{.PublicKey = kKey1,
         .PresharedKey = kKey2,
         .Endpoint = "1.2.3.4:5",
         .Keepalive = 1,
         .ReplaceAllowedIPs = true,
         .AllowedIPs = {"10.0.0.1/32"},
         .SendProbe = true,
         .SendTrustSrc = true};
  auto b = encodePeer(p);
  std::vector<uint16_t> types;
  // Walks the attributes by their own lengths. Each length counts its header but not the padding,
  // so the step is rounded up to 4: the one-byte trust-source value has length 5 and takes 8.
  for (size_t off = 0; off + 4 <= b.size();) {
    uint16_t l = uint16_t(b[off] | b[off + 1] << 8);
    types.push_back(uint16_t(b[off + 2] | b[off + 3] << 8));
    off += (l + 3) & ~3u;
  }
  // The order is fixed but not numeric: 12 and 17 stand between the flags and the endpoint. The
  // allowed IPs come last and carry the nested bit 0x8000.
  EXPECT_EQ(types, (std::vector<uint16_t>{1, 2, 3, 12, 17, 4, 5, 0x8009}));
}

TEST(Encode, PeerListNesting) {
  // Unlike a bad device key, a bad peer key does not fail the request; its entry stays in the
  // list, empty.
  auto b = encodeSet({.Peers = {{.PublicKey = "bad"}, {.PublicKey = kKey1}}});
  ASSERT_TRUE(b);
  // A_PEERS nested (0x8008) holding an empty entry (0x8000) then the key.
  EXPECT_EQ(ToHex(*b), ToHex(Hex("3000 0880 0400 0080 2800 0080 2400 0100" + ToHex(Key(1)))));
}

TEST(Encode, EndpointErrors) {
  auto name = encodeEndpoint("hub.example:51820");
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().Message(), "bad ip \"hub.example\"");
  EXPECT_FALSE(encodeEndpoint("1.2.3.4"));
  // An IPv6 address needs brackets, as its own colons would otherwise run into the port.
  EXPECT_FALSE(encodeEndpoint("::1:80"));
  // The port is the leading digits; none at all is port 0.
  EXPECT_EQ(ToHex(*encodeEndpoint("1.2.3.4:80x")), "020000500102030400000000" "00000000");
  EXPECT_EQ(ToHex(*encodeEndpoint("1.2.3.4:")), "020000000102030400000000" "00000000");
  // The port is cut to 16 bits: 65537 - 65536 = 1.
  EXPECT_EQ(ToHex(*encodeEndpoint("1.2.3.4:65537")), "020000010102030400000000" "00000000");
}

Bytes peerEntry(const Bytes& attrs) { return Nest(0, attrs); }
// The address length is not tied to the family, so a test can also build an entry that is too
// short.
Bytes aip(uint16_t fam, const Bytes& addr, uint8_t cidr) {
  return Nest(0, Cat({Attr(1, U16(fam)), Attr(2, addr), Attr(3, {cidr})}));
}

TEST(Parse, DeviceAnswer) {
  // Attribute 6 holds two 64-bit values, seconds then nanoseconds; LastHandshake below takes the
  // first and the 5 is dropped.
  Bytes peer1 = Cat({Attr(1, Key(1)), Attr(2, Key(3)),
                     Attr(4, Hex("0200 ca6c 0a000001 0000000000000000")), Attr(5, U16(25)),
                     Attr(6, Cat({U64(1700000000), U64(5)})), Attr(7, U64(1000)), Attr(8, U64(2000)),
                     Nest(9, Cat({aip(2, Hex("00000000"), 0), aip(2, Hex("0a630002"), 32)})),
                     Attr(13, U64(1500000)), Attr(14, U64(1700000000123)), Attr(15, U32(3)), Attr(16, U64(9))});
  Bytes peer2 = Cat({Attr(1, Key(2)),
                     Attr(4, Hex("0a00 0050 00000000 20010db8000000000000000000000001 00000000")),
                     Nest(9, Cat({aip(10, Hex("20010db8000000000000000000000000"), 64),
                                  aip(10, Hex("00000000000000000000ffff0a000005"), 128)}))});
  // The z after the zero byte must not reach the name, which ends at the first zero.
  Bytes msg = Msg(0x1d, 2, 0,
                  Cat({Attr(1, U32(7)), Attr(2, {'w', 'g', '0', 0, 'z'}), Attr(4, Key(2)), Attr(6, U16(51820)),
                       Attr(7, U32(0x666)), Nest(8, Cat({peerEntry(peer1), peerEntry(peer2)}))}));
  DeviceState st;
  ASSERT_TRUE(collectAnswer(st, msg));
  EXPECT_EQ(st.Ifindex, 7u);
  EXPECT_EQ(st.Ifname, "wg0");
  EXPECT_EQ(st.PublicKey, kKey2);
  EXPECT_EQ(st.ListenPort, 51820);
  EXPECT_EQ(st.Fwmark, 0x666u);
  ASSERT_EQ(st.Peers.size(), 2u);
  const auto& p = st.Peers[0];
  EXPECT_EQ(p.PublicKey, kKey1);
  EXPECT_EQ(p.PresharedKey, kKey3);
  EXPECT_EQ(p.Endpoint, "10.0.0.1:51820");
  EXPECT_EQ(p.Keepalive, 25);
  EXPECT_EQ(p.LastHandshake, 1700000000);
  EXPECT_EQ(p.Rx, 1000u);
  EXPECT_EQ(p.Tx, 2000u);
  EXPECT_EQ(p.AllowedIPs, std::vector<std::string>{"10.99.0.2/32"});  // no /0
  EXPECT_EQ(p.BFDRttNs, 1500000u);
  EXPECT_EQ(p.BFDLastOKTs, 1700000000123u);
  EXPECT_EQ(p.BFDLoss, 3u);
  EXPECT_EQ(p.BFDSeq, 9u);
  EXPECT_EQ(st.Peers[1].Endpoint, "[2001:db8::1]:80");
  // A mapped address is printed as IPv4, but its prefix length is kept as sent and not reduced by
  // 96.
  EXPECT_EQ(st.Peers[1].AllowedIPs, (std::vector<std::string>{"2001:db8::/64", "10.0.0.5/128"}));
  // The second peer has no attribute 16, so the field keeps its zero.
  EXPECT_EQ(st.Peers[1].BFDSeq, 0u);
}

TEST(Parse, ShortNumbersAreNotRead) {
  // Every value here except the key is shorter than its field, such as one byte for the 16-bit
  // keepalive or two for an IPv4 address. A short value is skipped without failing the answer.
  Bytes peer = Cat({Attr(1, Key(1)), Attr(5, {1}), Attr(6, U32(5)), Attr(7, U32(5)), Attr(15, U16(1)),
                    Attr(4, Hex("0200 0001 0a00")), Nest(9, aip(2, Hex("0a00"), 8))});
  Bytes msg = Msg(0x1d, 2, 0, Cat({Attr(1, U16(3)), Attr(6, {1}), Nest(8, peerEntry(peer))}));
  DeviceState st;
  ASSERT_TRUE(collectAnswer(st, msg));
  EXPECT_EQ(st.Ifindex, 0u);
  EXPECT_EQ(st.ListenPort, 0);
  ASSERT_EQ(st.Peers.size(), 1u);
  // Comparing the whole struct shows that none of the short values left a trace in any compared
  // field.
  EXPECT_EQ(st.Peers[0], (PeerState{.PublicKey = kKey1}));
}

TEST(Parse, RepeatedAttributeIsJoined) {
  // The two top bits of a type are flags, so 0x4003 is type 3 again. Payloads are joined without
  // their padding: {1, 2} and {3} give {1, 2, 3}.
  Bytes b = Cat({Attr(3, {1, 2}), Attr(0x4003, {3}), Attr(5, {9})});
  auto m = parseAttrs(b);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[3], (Bytes{1, 2, 3}));
  EXPECT_EQ((*m)[5], (Bytes{9}));
}

TEST(Parse, BadLengths) {
  struct Case {
    const char* name;
    Bytes b;
    bool ok;
  };
  // The first length, 3, is below the header size, and the second claims 9 bytes where 8 exist.
  // Three bytes left at the end cannot hold a header, so they end the walk without an error. The
  // last attribute may lack padding, although the rounded step then goes past the end.
  std::vector<Case> cases = {
      {"length below 4", Hex("0300 0100"), false},
      {"length beyond the end", Hex("0900 0100 01020304"), false},
      {"trailing 3 bytes are ignored", Cat({Attr(1, {1}), Hex("000000")}), true},
      {"last attribute without padding", Hex("0500 0100 07"), true},
      {"empty", {}, true},
  };
  for (const auto& c : cases) {
    auto m = parseAttrs(c.b);
    EXPECT_EQ(m.has_value(), c.ok) << c.name;
    if (!m) {
      EXPECT_EQ(m.error().Message(), "attr: bad len") << c.name;
    }
  }
  // Inside a nested list a bad entry ends the walk quietly.
  Bytes peers = Cat({peerEntry(Attr(1, Key(1))), Hex("ff00 0080")});
  EXPECT_EQ(parsePeers(peers).size(), 1u);
  // A malformed top level fails the answer.
  DeviceState st;
  // The added attribute lies beyond the 20 bytes the header claims, so the failure also shows that
  // the parser goes by the bytes it is given.
  auto c = collectAnswer(st, Cat({Msg(0x1d, 2, 0, {}), Hex("0200 0100")}));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "attr: bad len");
}

TEST(Parse, Endpoints) {
  // Eight bytes are enough for IPv4, without the zero tail of a full sockaddr; 0x1f90 is 8080. One
  // byte less gives an empty string.
  EXPECT_EQ(endpointFromSockaddr(Hex("0200 1f90 c0a80101")), "192.168.1.1:8080");
  EXPECT_EQ(endpointFromSockaddr(Hex("0200 1f90 c0a801")), "");
  // The trailing scope may be missing too: 24 bytes reach the end of the address.
  EXPECT_EQ(endpointFromSockaddr(Hex("0a00 0035 00000000 00000000000000000000ffff01020304")), "1.2.3.4:53");
  EXPECT_EQ(endpointFromSockaddr(Hex("0a00 0035 00000000 0000")), "");
  EXPECT_EQ(endpointFromSockaddr(Hex("0100 0035 00000000")), "");
}

TEST(DebugDump, SecretsMasked) {
  DeviceConfig cfg{.Ifname = "wg0",
                   .PrivateKey = kKey1,
                   .HeaderProtectionKey = kKey2,
                   .Peers = {{.PublicKey = kKey3, .PresharedKey = kKey1}}};
  auto m = setMsg(cfg);
  std::string x64(64, 'x');
  // The first 28 bytes are the headers and the name. Attribute headers and the peer's public key
  // stay readable; the preshared key is masked although it lies two levels deep, so the masking
  // has to follow nested attributes.
  std::string want = ToHex(Cat({Bytes(m.begin(), m.begin() + 28)})) + "2400" + "0300" + x64 + "2400" + "1a00" + x64 +
                     "5000" + "0880" + "4c00" + "0080" + "2400" + "0100" + ToHex(Key(3)) + "2400" + "0200" + x64;
  EXPECT_EQ(debugHex(m), want);
  // Input too short to hold both headers is printed unchanged.
  EXPECT_EQ(debugHex(Hex("1400 0000")), "14000000");
}

TEST(Base64, StrictAndRoundTrip) {
  EXPECT_EQ(B64Encode(Key(1)), kKey1);
  EXPECT_EQ(B64Encode(Bytes{}), "");
  EXPECT_EQ(B64Encode(Bytes{0xff}), "/w==");
  EXPECT_EQ(B64Encode(Bytes{0xff, 0xee}), "/+4=");
  EXPECT_EQ(*B64Decode("/+4="), (Bytes{0xff, 0xee}));
  EXPECT_EQ(*B64Decode(kKey2), Key(2));
  // Line breaks inside the text are skipped.
  EXPECT_EQ(*B64Decode(kKey2.substr(0, 20) + "\r\n" + kKey2.substr(20)), Key(2));
  // In order: missing padding, data after padding, a lone character that cannot fill a byte, data
  // after a finished group, unused low bits that are not zero (the valid form is /+4=), and a
  // character outside the standard alphabet.
  for (const char* bad : {"AQE", "AQ=A", "A===", "AQ==AQ==", "/+5=", "AQ-="}) {
    EXPECT_FALSE(B64Decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace drovantis::netlink
