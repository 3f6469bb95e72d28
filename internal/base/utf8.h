// UTF-8 decoding with Go's rules, shared by the quoting and JSON code.
#pragma once

#include <cstddef>
#include <string_view>

namespace drovantis::base {

struct DecodedRune {
  char32_t rune;  // U+FFFD when the bytes do not start a valid sequence
  size_t width;   // 1 for an invalid byte
  bool valid;
};

// DecodeRune reads the sequence at the front of s (s not empty): overlong
// forms, surrogates and values above U+10FFFF are invalid, and so is each
// byte of a truncated sequence.
DecodedRune DecodeRune(std::string_view s);

// IsPrint is Go's strconv.IsPrint: letters, marks, numbers, punctuation,
// symbols (Unicode 13.0) and the ASCII space.
bool IsPrint(char32_t r);

}  // namespace drovantis::base
