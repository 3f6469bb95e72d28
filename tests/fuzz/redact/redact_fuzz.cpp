// Configuration files, logs and report data that diagnostics collect:
// redaction takes any text, keeps a configuration text's lines, is stable
// when run again on its own output, and leaves no token body behind.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/diag/diag.h"

using namespace drovantis::diag;

namespace {

bool isBase64Char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=' || c == '-' || c == '_';
}

// tokenBodyLeft: some "drovantisd:<kind>:v1:" is followed by a base64
// character other than the start of "[REDACTED]".
bool tokenBodyLeft(std::string_view s) {
  constexpr std::string_view kScheme = "drovantisd:";
  for (size_t at = s.find(kScheme); at != std::string_view::npos; at = s.find(kScheme, at + 1)) {
    size_t i = at + kScheme.size();
    const size_t kind = i;
    while (i < s.size() && (isBase64Char(s[i]) && s[i] != '+' && s[i] != '/' && s[i] != '=')) ++i;
    if (i == kind || s.substr(i, 4) != ":v1:") continue;
    i += 4;
    if (i < s.size() && isBase64Char(s[i])) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string cfg = RedactConfigText(in);
  if (std::count(cfg.begin(), cfg.end(), '\n') != std::count(in.begin(), in.end(), '\n')) std::abort();
  if (RedactConfigText(cfg) != cfg || tokenBodyLeft(cfg)) std::abort();
  std::string log = RedactLogText(in);
  if (RedactLogText(log) != log) std::abort();
  if (tokenBodyLeft(log) || tokenBodyLeft(MaskTokenForms(in))) std::abort();
  (void)redactKey(in);
  // Report data: the input as a JSON document, when it is one.
  auto doc = drovantis::base::Json::parse(in, nullptr, false);
  if (!doc.is_discarded()) {
    Section s{.OK = true, .Error = std::string(in), .Data = doc};
    redactErrorTexts(s);
    redactWalk(*s.Data);
  }
  return 0;
}
