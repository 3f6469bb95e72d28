// What the client prints of its own arguments on standard error: a usage
// error or a failure may quote an argument, which came from anywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace drovantis::client::cli {

// kEchoClipBytes is the most of one argument an error line repeats.
inline constexpr size_t kEchoClipBytes = 256;

// clipArg is one argument as an error repeats it: at most kEchoClipBytes
// bytes, cut between runes and marked "…" when cut.
std::string clipArg(std::string_view arg);

// safeEcho gives text fit for a terminal: every argument longer than
// kEchoClipBytes that text repeats is cut there (between runes, marked
// "…"), and control bytes other than line feed and tab, DEL and the C1
// controls are written as \xNN or \u00NN escapes, so that no argument can
// flood the screen or drive the terminal.
std::string safeEcho(std::string_view text, const std::vector<std::string>& args);

}  // namespace drovantis::client::cli
