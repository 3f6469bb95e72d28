// The process-wide levelled logger.  Formats use fmt's syntax ("{}");
// a call without arguments writes its text verbatim.  Use base::Quote for
// a quoted text.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace drovantis::logx {

enum class Level : int {
  kTrace = -1,
  kDebug = 0,
  kInfo = 1,
  kWarn = 2,
  kError = 3,
  kFatal = 4,
  kOff = 7,
};

// Enabled tells whether an event of level l would be written; callers on
// hot paths check it before building a message.
bool Enabled(Level l);
// Write writes one event of level l with the finished message.
void Write(Level l, std::string_view message);
// Exit ends the process with status 1 at once, from any thread, without
// running static destructors.
[[noreturn]] void ExitFatal();

#define DROVANTIS_LOGX_LEVEL_FN(Name, Lvl)                                  \
  template <class... Args>                                                  \
  void Name(fmt::format_string<Args...> f, Args&&... args) {                \
    if (Enabled(Lvl)) Write(Lvl, fmt::format(f, std::forward<Args>(args)...)); \
  }                                                                         \
  inline void Name(std::string_view text) {                                 \
    if (Enabled(Lvl)) Write(Lvl, text);                                     \
  }
DROVANTIS_LOGX_LEVEL_FN(Tracef, Level::kTrace)
DROVANTIS_LOGX_LEVEL_FN(Debugf, Level::kDebug)
DROVANTIS_LOGX_LEVEL_FN(Infof, Level::kInfo)
DROVANTIS_LOGX_LEVEL_FN(Warnf, Level::kWarn)
#undef DROVANTIS_LOGX_LEVEL_FN

template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(Level::kFatal)) Write(Level::kFatal, fmt::format(f, std::forward<Args>(args)...));
  ExitFatal();
}
[[noreturn]] inline void Fatalf(std::string_view text) {
  if (Enabled(Level::kFatal)) Write(Level::kFatal, text);
  ExitFatal();
}

}  // namespace drovantis::logx
