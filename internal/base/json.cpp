/*
 * Turns Json values into text and text into Json values after the rules of Go's encoding/json.
 * Writing is a recursive walk that appends to one string: Encode hands strings, floats and binary
 * data to their own writers, and a Layout passed down the recursion chooses compact or indented
 * output. Reading takes two passes: Sanitize rewrites bad UTF-8 and lone surrogates inside
 * strings, which the library's parser would refuse, and the parser then builds the value. Failures
 * come back as a Status or Result, and no state is kept between calls.
 */
#include "internal/base/json.h"

#include <cmath>

#include "internal/base/numtext.h"
#include "internal/base/utf8.h"

namespace drovantis::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void EncodeString(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      // The byte is dropped before the switch, so each "continue" below has already moved on.
      s.remove_prefix(1);
      switch (b) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
      }
      // Controls, and the characters that would let the text close an
      // HTML script element or start an entity.
      if (b < 0x20 || b == '<' || b == '>' || b == '&') {
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      } else {
        out += static_cast<char>(b);
      }
      continue;
    }
    const DecodedRune d = DecodeRune(s);
    if (!d.valid) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      // Line separators end a JavaScript string literal.
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(0, d.width));
    }
    // The loop ends only if width is at least 1, for an invalid byte too.
    s.remove_prefix(d.width);
  }
  out += '"';
}

Status EncodeFloat(std::string& out, double v) {
  if (std::isnan(v) || std::isinf(v)) {
    return Fail(Error("json: unsupported value: " + FormatShortest(v, 'g')));
  }
  const double abs = std::fabs(v);
  // Zero is tested apart because it is below 1e-6 yet must stay in plain form. 1e20 is written out
  // in digits, 1e21 with an exponent.
  const bool exp_form = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  std::string text = FormatShortest(v, exp_form ? 'e' : 'f');
  if (exp_form) {
    // "e-07" becomes "e-7"; large exponents never have a leading zero.
    const size_t n = text.size();
    // In "1e-07" the 'e' is at n - 4 and the '0' at n - 2 is erased; "1e-10" has a '1' there and
    // stays.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
  }
  out += text;
  return Ok();
}

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes make 24 bits, written as four 6-bit digits: 4D 61 6E gives "TWFu". A rest of one
// byte (4D) gives "TQ==", of two (4D 61) "TWE=". Empty data skips the loop and both tails, leaving
// just the quotes.
void EncodeBinary(std::string& out, const Json::binary_t& bin) {
  out += '"';
  size_t i = 0;
  for (; i + 2 < bin.size(); i += 3) {
    const uint32_t v = (uint32_t{bin[i]} << 16) | (uint32_t{bin[i + 1]} << 8) | bin[i + 2];
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  if (i + 1 == bin.size()) {
    const uint32_t v = uint32_t{bin[i]} << 16;
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bin.size()) {
    const uint32_t v = (uint32_t{bin[i]} << 16) | (uint32_t{bin[i + 1]} << 8);
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += '=';
  }
  out += '"';
}

// The views point into the caller's strings, which must outlive the encoding. The flag is separate
// from unit, so an empty unit still breaks lines.
struct Layout {
  bool indent = false;
  std::string_view prefix;
  std::string_view unit;
};

void NewLine(std::string& out, const Layout& l, int depth) {
  out += '\n';
  out += l.prefix;
  for (int i = 0; i < depth; ++i) out += l.unit;
}

Status Encode(std::string& out, const Json& v, const Layout& l, int depth) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return Ok();
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return Ok();
    // Signed and unsigned numbers are kept apart so that values above the int64_t maximum are
    // written exactly.
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return Ok();
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return Ok();
    case Json::value_t::number_float:
      return EncodeFloat(out, v.get<double>());
    case Json::value_t::string:
      EncodeString(out, v.get_ref<const std::string&>());
      return Ok();
    case Json::value_t::binary:
      EncodeBinary(out, v.get_binary());
      return Ok();
    case Json::value_t::array: {
      // Returning early keeps an empty array as "[]" in indented output too, with no line break
      // inside.
      if (v.empty()) {
        out += "[]";
        return Ok();
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (l.indent) NewLine(out, l, depth + 1);
        // The first failure ends the whole walk, leaving out half written; the callers drop it.
        if (auto s = Encode(out, e, l, depth + 1); !s) return s;
      }
      if (l.indent) NewLine(out, l, depth);
      out += ']';
      return Ok();
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return Ok();
      }
      // The object's map orders keys by their bytes already.
      out += '{';
      bool first = true;
      for (const auto& [key, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        if (l.indent) NewLine(out, l, depth + 1);
        EncodeString(out, key);
        out += l.indent ? ": " : ":";
        if (auto s = Encode(out, e, l, depth + 1); !s) return s;
      }
      if (l.indent) NewLine(out, l, depth);
      out += '}';
      return Ok();
    }
  }
  return Ok();
}

constexpr int kMaxDepth = 10000;

// Picks the length by range: U+FFFD falls in the three-byte case and gives EF BF BD. Surrogates
// and values above U+10FFFF are not checked for.
void AppendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ReadU4 reads the four hex digits after "\u" at s[i]; -1 when malformed.
int32_t ReadU4(std::string_view s, size_t i) {
  // The length test must come first, since Sanitize may pass an i + 6 that lies past the end of
  // the text.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int32_t v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int h = HexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Sanitize makes the text acceptable to the parser the way Go's decoder
// reads it: an invalid UTF-8 byte or a lone surrogate escape in a string
// becomes U+FFFD.  It also refuses nesting beyond Go's limit, which keeps
// recursive consumers of the value safe.
Result<std::string> Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_string = false;
  int depth = 0;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    // Only brackets outside strings count towards the depth. Other bytes here are copied as they
    // are, for the parser to judge.
    if (!in_string) {
      if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        if (++depth > kMaxDepth) return Fail(Error("exceeded max depth"));
      } else if (c == ']' || c == '}') {
        --depth;
      }
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      ++i;
      continue;
    }
    if (c == '\\') {
      const int32_t u = ReadU4(s, i);
      if (u >= 0xD800 && u <= 0xDFFF) {
        const int32_t low = u < 0xDC00 ? ReadU4(s, i + 6) : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          out.append(s.substr(i, 12));
          i += 12;
        } else {
          out += "\\ufffd";
          i += 6;
        }
        continue;
      }
      // Other escapes are copied; the parser judges them.
      out += c;
      if (i + 1 < s.size()) out += s[i + 1];
      i += 2;
      continue;
    }
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    if (d.valid) {
      out.append(s.substr(i, d.width));
    } else {
      AppendUtf8(out, 0xFFFD);
    }
    i += d.width;
  }
  return out;
}

}  // namespace

Result<std::string> EncodeJSON(const Json& v) {
  std::string out;
  // Text written before a failure is discarded with out.
  if (auto s = Encode(out, v, Layout{}, 0); !s) return Fail(s.error());
  return out;
}

Result<std::string> EncodeJSONIndent(const Json& v, std::string_view prefix, std::string_view indent) {
  std::string out;
  if (auto s = Encode(out, v, Layout{true, prefix, indent}, 0); !s) return Fail(s.error());
  return out;
}

Result<Json> ParseJSON(std::string_view text) {
  auto clean = Sanitize(text);
  if (!clean) return Fail(clean.error());
  // The parser reports errors by throwing; they are turned into a Result here. Positions in its
  // messages count in the sanitized text, where one invalid byte has become three.
  try {
    return Json::parse(*clean);
  } catch (const Json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what[0] == '[') {
      const size_t close = what.find("] ");
      if (close != std::string::npos) what.erase(0, close + 2);
    }
    return Fail(Error("json: " + what));
  }
}

}  // namespace drovantis::base
