/*
 * Maps level names to Level values, and those back to the words and tags of log lines. ParseLevel
 * works on a trimmed, lower-cased copy and returns a flag beside the level, so a caller can either
 * accept the info default or reject the text, as SetLevel does.
 */
#include <string>

#include "internal/logx/logx.h"

namespace drovantis::logx {
namespace {

// A plain ASCII test: std::isspace depends on the locale and is undefined for negative char
// values.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::pair<Level, bool> ParseLevel(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  std::string t(text);
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (t == "trace") return {Level::kTrace, true};
  if (t == "debug") return {Level::kDebug, true};
  if (t == "info") return {Level::kInfo, true};
  if (t == "warn" || t == "warning") return {Level::kWarn, true};
  if (t == "error") return {Level::kError, true};
  if (t == "fatal") return {Level::kFatal, true};
  if (t == "off") return {Level::kOff, true};
  return {Level::kInfo, false};
}

std::string_view LevelWord(Level l) {
  // There is no default label, so a compiler can warn when a new level lacks a case.
  switch (l) {
    case Level::kTrace: return "trace";
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kFatal: return "fatal";
    case Level::kOff: break;
  }
  return "";
}

std::string_view LevelTag(Level l) {
  switch (l) {
    case Level::kTrace: return "TRC";
    case Level::kDebug: return "DBG";
    case Level::kInfo: return "INF";
    case Level::kWarn: return "WRN";
    case Level::kError: return "ERR";
    case Level::kFatal: return "FTL";
    case Level::kOff: break;
  }
  return "";
}

}  // namespace drovantis::logx
