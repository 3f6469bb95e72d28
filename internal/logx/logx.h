// The process-wide levelled logger.  Formats use fmt's syntax ("{}");
// a call without arguments writes its text verbatim.  Use base::Quote for
// a quoted text.
//
// Lines come in two forms: JSON ({"level":"info","message":"..."}, no time)
// and console ("2025-03-01 14:05:09.000 INF message", local time to the
// second).  From process start the logger writes console lines to standard
// output at the level named by DROVANTIS_LOG_LEVEL; the agent replaces it
// once through InitLogging.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/config/config.h"
#include "internal/logx/writer.h"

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

// ParseLevel trims and lower-cases the text; "warning" is warn.  Any other
// text gives {kInfo, false}.
std::pair<Level, bool> ParseLevel(std::string_view text);
// LevelWord is the word of JSON lines ("info"); LevelTag the console tag
// ("INF").  Both are empty for kOff.
std::string_view LevelWord(Level l);
std::string_view LevelTag(Level l);

namespace detail {
inline constexpr int kLevelUnset = 1000;
// The current logger's level, mirrored so that Enabled takes no lock.
extern std::atomic<int> g_level;
int LevelSlow();
}  // namespace detail

// Enabled tells whether an event of level l would be written; callers on
// hot paths check it before building a message.  It is one atomic read.
inline bool Enabled(Level l) {
  int cur = detail::g_level.load(std::memory_order_relaxed);
  if (cur == detail::kLevelUnset) [[unlikely]] cur = detail::LevelSlow();
  return l != Level::kOff && static_cast<int>(l) >= cur;
}
// Write writes one event of level l with the finished message.
void Write(Level l, std::string_view message);
// ExitFatal ends the process with status 1 at once, from any thread,
// without running static destructors.
[[noreturn]] void ExitFatal();

namespace detail {
template <class T>
inline constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

// PrintJoin joins the operands' default texts the way a print without a
// format does: a space between two operands when neither is a text.
template <class... Args>
std::string PrintJoin(const Args&... args) {
  std::string out;
  bool prevText = true;
  bool first = true;
  auto one = [&](const auto& a) {
    using T = std::decay_t<decltype(a)>;
    constexpr bool text = kIsText<T>;
    if (!first && !text && !prevText) out.push_back(' ');
    if constexpr (text) {
      out.append(std::string_view(a));
    } else {
      fmt::format_to(std::back_inserter(out), "{}", a);
    }
    prevText = text;
    first = false;
  };
  (one(args), ...);
  (void)one;
  return out;
}
}  // namespace detail

// Options configure a Logger: Level is a level name (a text that is no
// level name means info), JSON chooses JSON lines over console lines, and
// Output is the writer (none means standard output).
struct Options {
  std::string Level;
  bool JSON = false;
  std::shared_ptr<Writer> Output;
};

// Logger is one configured logger.  Its methods format like the free
// functions; Fatal and Fatalf end the process with status 1.
class Logger {
 public:
  Logger(std::shared_ptr<Writer> out, Level level, bool json);
  static Logger FromOptions(const Options& o);

  Level level() const { return level_; }
  bool json() const { return json_; }
  Logger WithLevel(Level l) const { return Logger(out_, l, json_); }

  bool Enabled(Level l) const { return l != Level::kOff && static_cast<int>(l) >= static_cast<int>(level_); }
  // Log writes one line with one write call; a failed write is reported on
  // standard error and otherwise ignored.
  void Log(Level l, std::string_view message) const;

#define DROVANTIS_LOGX_METHOD(Name, Lvl)                                              \
  template <class... Args>                                                            \
  void Name(fmt::format_string<Args...> f, Args&&... args) const {                    \
    if (Enabled(Lvl)) Log(Lvl, fmt::format(f, std::forward<Args>(args)...));          \
  }                                                                                   \
  void Name(std::string_view text) const {                                            \
    if (Enabled(Lvl)) Log(Lvl, text);                                                 \
  }
  DROVANTIS_LOGX_METHOD(Debugf, Level::kDebug)
  DROVANTIS_LOGX_METHOD(Errorf, Level::kError)
  DROVANTIS_LOGX_METHOD(Infof, Level::kInfo)
  DROVANTIS_LOGX_METHOD(Tracef, Level::kTrace)
  DROVANTIS_LOGX_METHOD(Warnf, Level::kWarn)
#undef DROVANTIS_LOGX_METHOD

  template <class... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) const {
    if (Enabled(Level::kFatal)) Log(Level::kFatal, fmt::format(f, std::forward<Args>(args)...));
    ExitFatal();
  }
  [[noreturn]] void Fatalf(std::string_view text) const {
    if (Enabled(Level::kFatal)) Log(Level::kFatal, text);
    ExitFatal();
  }
  template <class... Args>
  [[noreturn]] void Fatal(const Args&... args) const {
    if (Enabled(Level::kFatal)) Log(Level::kFatal, detail::PrintJoin(args...));
    ExitFatal();
  }

 private:
  std::shared_ptr<Writer> out_;
  Level level_;
  bool json_;
};

// Clip gives text that came from outside (a cluster name, a method) as it
// may go into a log line: at most kClipBytes bytes, cut between runes and
// marked with "…" when cut, so no caller can write huge lines into the log.
inline constexpr size_t kClipBytes = 256;
std::string Clip(std::string_view text);

// RepeatGate lets the same warning through at most once per window: a
// repeat inside the window is counted, and the next one let through after
// it carries the count (" (повторов за 30 с: N)").  It remembers up to
// kRepeatTexts texts (the oldest is forgotten first).  Not thread-safe: it
// belongs to one task (a profile's spoke loop keeps one).
class RepeatGate {
 public:
  static constexpr int64_t kWindowS = 30;
  static constexpr size_t kRepeatTexts = 16;
  // Admit gives the line to log for text at now (Unix seconds), or nothing
  // when it is a repeat inside the window.
  std::optional<std::string> Admit(const std::string& text, int64_t now);
  // Clear forgets every text, so the next failure is told at once.
  void Clear() { seen_.clear(); }

 private:
  struct Seen {
    std::string text;
    int64_t at = 0;
    int64_t repeats = 0;
  };
  std::vector<Seen> seen_;  // oldest first
};

// FormatLine gives the whole line of one event, line feed included.
std::string FormatJSONLine(Level l, std::string_view message);
std::string FormatConsoleLine(Level l, std::string_view message);

// Init replaces the process-wide logger; the current level text becomes
// o.Level unchanged when it names a level.
void Init(const Options& o);
// SetLevel switches the process-wide logger to the level named by text and
// remembers the text; a text that is no level name changes nothing.
bool SetLevel(std::string_view text);
// GetLevel gives the level text last set, else DROVANTIS_LOG_LEVEL, else
// "info".
std::string GetLevel();

// LogFileArg gives the path named by --log-file P or --log-file=P (the
// first match wins), or empty for no override.
std::string LogFileArg(const std::vector<std::string>& args);
// IsTerminal tells whether fd is a character device (so /dev/null counts).
bool IsTerminal(int fd);
// InitLogging chooses the agent's log destination from the client
// configuration and the --log-file path, then calls Init: the --log-file
// file; else a terminal on standard output; else, when DROVANTIS_LOG_FILE
// is not "0", a file in the data directory or under /var/log; else JSON
// lines on standard output.
void InitLogging(const config::Map& cfg, const std::string& logFile);
// ChosenLogFile: the file InitLogging settled on, empty when the lines go
// to a stream (or InitLogging has not run).  Safe from any thread.
std::string ChosenLogFile();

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
// Fatal joins its operands as a print without a format does.
template <class... Args>
[[noreturn]] void Fatal(const Args&... args) {
  if (Enabled(Level::kFatal)) Write(Level::kFatal, detail::PrintJoin(args...));
  ExitFatal();
}

}  // namespace drovantis::logx
