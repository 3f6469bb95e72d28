/*
 * Checks how ParseToken takes apart invitation tokens of the form scheme, kind, version and
 * base64url payload, separated by colons. Small helpers build tokens from readable bodies, with an
 * encoder of their own, so the inputs do not depend on the code under test. One table pairs texts
 * with the expected fields or the exact error, and a second test covers each length of the
 * payload's last group.
 */
#include <string>

#include <gtest/gtest.h>

#include "internal/api/hub/token.h"

namespace drovantis::api {
namespace {

// Encodes with the URL alphabet, three bytes to four characters. One byte left over gives two
// characters and two bytes give three; "=" is appended only when pad is set, which the tests use
// to build a text that must be refused.
std::string B64URL(std::string_view in, bool pad = false) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The casts to uint8_t stop a char above 127 from being sign-extended and overwriting the
    // other bits of the group.
    uint32_t g = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(g >> s) & 63]);
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t g = uint8_t(in[i]) << 16;
    if (rest == 2) g |= uint8_t(in[i + 1]) << 8;
    out.push_back(kAlphabet[(g >> 18) & 63]);
    out.push_back(kAlphabet[(g >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(g >> 6) & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

// Puts kind in as it stands, without encoding or checking it, so the table can also build tokens
// with unknown or quoted kinds.
std::string Tok(std::string_view kind, std::string_view body) {
  return "drovantisd:" + std::string(kind) + ":v1:" + B64URL(body);
}

// An empty error means that parsing must succeed and want is compared; otherwise the message must
// match in full and want is ignored.
struct Case {
  const char* name;
  std::string text;
  // Either the fields of a parsed token or the error text.
  Token want;
  std::string error;
};

// GCC 12 at -O3 reports an overlapping copy (-Wrestrict) inside std::string's
// operator+ with a literal once it is inlined here: a known false positive of
// that compiler (GCC bug 105329); the strings are distinct.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
TEST(ParseToken, Table) {
  const std::string crlf = [] {
    std::string p = B64URL("10.0.0.1:7443:prod:s3cr3t");
    // The first break, after 5 characters, falls inside a group of four and the second, after 12,
    // between two groups, so both places are covered.
    return "drovantisd:peer:v1:" + p.substr(0, 5) + "\r\n" + p.substr(5, 7) + "\n" + p.substr(12);
  }();
  // The body is split from the right: secret after the last colon, cluster before it, and the rest
  // is the address, which may contain colons itself. "hub:1::sec" thus gives "hub:1", an empty
  // cluster and "sec". Cluster and secret may be empty, the address may not. Base64 errors name
  // the offset of the offending character: "h:1:c:s" has 7 bytes and encodes to 10 characters, so
  // its first "=" is at byte 10.
  const Case cases[] = {
      {"ipv4 address with port", Tok("peer", "10.0.0.1:7443:prod:s3cr3t"),
       {"peer", "10.0.0.1:7443", "prod", "s3cr3t"}, ""},
      {"bracketed ipv6 keeps its colons", Tok("cluster", "[2001:db8::1]:7443:edge:xyz"),
       {"cluster", "[2001:db8::1]:7443", "edge", "xyz"}, ""},
      {"empty cluster", Tok("peer", "hub:1::sec"), {"peer", "hub:1", "", "sec"}, ""},
      {"empty secret", Tok("peer", "hub:1:c:"), {"peer", "hub:1", "c", ""}, ""},
      {"line ends in the payload are skipped", crlf, {"peer", "10.0.0.1:7443", "prod", "s3cr3t"}, ""},
      {"empty address", Tok("peer", ":c:s"), {}, "invite: неверное тело токена"},
      {"one colon in the body", Tok("peer", "c:s"), {}, "invite: неверное тело токена"},
      {"no colon in the body", Tok("peer", "cs"), {}, "invite: неверное тело токена"},
      {"body starting with its last colon", Tok("peer", ":"), {}, "invite: неверное тело токена"},
      {"five pieces", "drovantisd:peer:v1:aGk:aGk", {}, "invite: неверный формат токена"},
      {"three pieces", "drovantisd:peer:v1", {}, "invite: неверный формат токена"},
      {"scheme in upper case", "DROVANTISD:peer:v1:" + B64URL("h:1:c:s"), {},
       "invite: неверный формат токена"},
      {"other version", "drovantisd:peer:v2:" + B64URL("h:1:c:s"), {},
       "invite: неверный формат токена"},
      {"leading space is not trimmed", " " + Tok("peer", "h:1:c:s"), {},
       "invite: неверный формат токена"},
      {"unknown kind is quoted", Tok("hub", "h:1:c:s"), {}, "invite: неизвестный kind \"hub\""},
      {"kind with a quote is escaped", Tok("h\"b", "h:1:c:s"), {},
       "invite: неизвестный kind \"h\\\"b\""},
      {"padding", "drovantisd:peer:v1:" + B64URL("h:1:c:s", true), {},
       "invite: неверный base64: illegal base64 data at input byte 10"},
      {"standard alphabet plus", "drovantisd:peer:v1:aG+k", {},
       "invite: неверный base64: illegal base64 data at input byte 2"},
      {"standard alphabet slash", "drovantisd:peer:v1:aGk/", {},
       "invite: неверный base64: illegal base64 data at input byte 3"},
      {"a lone last character", "drovantisd:peer:v1:aGVsb", {},
       "invite: неверный base64: illegal base64 data at input byte 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseToken(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Kind, c.want.Kind);
    EXPECT_EQ(got->Addr, c.want.Addr);
    EXPECT_EQ(got->Cluster, c.want.Cluster);
    EXPECT_EQ(got->Secret, c.want.Secret);
  }
}
#pragma GCC diagnostic pop

// Every length of a short last group decodes: bodies of 3k, 3k+1 and 3k+2
// bytes exercise the full, two- and three-character tails.
TEST(ParseToken, DecodesEveryTailLength) {
  // The prefix "h:9:c:" is 6 bytes, so the bodies are 7 to 11 bytes long and leave 1, 2, 0, 1 and
  // 2 bytes for the last group.
  for (std::string secret : {"a", "ab", "abc", "abcd", "abcde"}) {
    SCOPED_TRACE(secret);
    auto got = ParseToken(Tok("peer", "h:9:c:" + secret));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Secret, secret);
  }
}

}  // namespace
}  // namespace drovantis::api
