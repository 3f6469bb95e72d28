// The log readers take what other programs print: lsof's field output
// and the journal's text.  A kept tail is never longer than its limit and
// is always the end of the input; every path found names a .log file and
// comes out cleaned.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "cmd/drovantis/diag/diag.h"
#include "cmd/drovantis/logs/logs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);

  std::istringstream lsof(in);
  for (const auto& p : drovantis::client::logs::parseLsofLogPaths(lsof)) {
    if (!p.ends_with(".log") || p.find("//") != std::string::npos) std::abort();
  }

  const size_t limit = size == 0 ? 0 : data[0] % 64;
  std::istringstream journal(in);
  auto tail = drovantis::client::diagcmd::keepTail(journal, limit);
  if (!tail) std::abort();
  if (tail->text.size() > (tail->truncated ? limit : in.size())) std::abort();
  if (!std::string_view(in).ends_with(tail->text)) std::abort();
  if (!tail->truncated && tail->text != in) std::abort();
  return 0;
}
