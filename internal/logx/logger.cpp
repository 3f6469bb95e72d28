/*
 * Holds the process-wide logger and lets threads log while it is being replaced. The current
 * Logger is a const object behind a shared_ptr in State; Write copies that pointer through
 * Current, then formats and writes without the state lock. Init and SetLevel install a new object
 * under the exclusive lock and mirror its level in g_level for the lock-free Enabled check.
 */
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <shared_mutex>

#include "internal/logx/logx.h"

namespace drovantis::logx {

// Constant-initialised, so it is valid before any constructor runs.
std::atomic<int> detail::g_level{detail::kLevelUnset};

namespace {

struct State {
  std::shared_mutex mu;
  std::shared_ptr<const Logger> global;
  std::string cur;
};

std::string EnvLevelText() {
  const char* v = std::getenv("DROVANTIS_LOG_LEVEL");
  return v ? std::string(v) : std::string();
}

// The state is built on first use and never destroyed: any thread may log
// while static destructors run at exit.
State& S() {
  static State* s = [] {
    auto* st = new State;
    std::string env = EnvLevelText();
    Level lvl = ParseLevel(env).first;
    st->global = std::make_shared<const Logger>(Stdout(), lvl, false);
    st->cur = env.empty() ? "info" : env;
    // Relaxed order is enough: the integer only filters events, and the logger itself is handed
    // over under the mutex.
    detail::g_level.store(static_cast<int>(lvl), std::memory_order_relaxed);
    return st;
  }();
  return *s;
}

// Builds the start-up logger before main, so the level is in place before
// any other code runs.
[[maybe_unused]] const bool g_started = (S(), true);

std::shared_ptr<const Logger> Current() {
  State& s = S();
  std::shared_lock lock(s.mu);
  return s.global;
}

// The caller must hold s.mu exclusively.
void Replace(State& s, std::shared_ptr<const Logger> next) {
  detail::g_level.store(static_cast<int>(next->level()), std::memory_order_relaxed);
  s.global = std::move(next);
}

}  // namespace

Logger::Logger(std::shared_ptr<Writer> out, Level level, bool json)
    : out_(out ? std::move(out) : Stdout()), level_(level), json_(json) {}

Logger Logger::FromOptions(const Options& o) {
  return Logger(o.Output, ParseLevel(o.Level).first, o.JSON);
}

void Logger::Log(Level l, std::string_view message) const {
  // Checked again because the level may have changed since the caller tested g_level.
  if (!Enabled(l)) return;
  std::string line = json_ ? FormatJSONLine(l, message) : FormatConsoleLine(l, message);
  auto r = out_->Write(line);
  // This goes to stderr directly, since logging the failure would call the failing writer again.
  if (!r) std::fprintf(stderr, "logx: строка лога не записана: %s\n", r.error().Message().c_str());
}

// Reached while g_level is still unset; Current then builds the state, which stores the real
// level.
int detail::LevelSlow() { return static_cast<int>(Current()->level()); }

void Write(Level l, std::string_view message) { Current()->Log(l, message); }

void ExitFatal() {
  // _exit does not flush stdio buffers, so that happens here.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(1);
}

void Init(const Options& o) {
  State& s = S();
  std::unique_lock lock(s.mu);
  Replace(s, std::make_shared<const Logger>(Logger::FromOptions(o)));
  if (ParseLevel(o.Level).second) s.cur = o.Level;
}

bool SetLevel(std::string_view text) {
  auto [lvl, ok] = ParseLevel(text);
  if (!ok) return false;
  State& s = S();
  std::unique_lock lock(s.mu);
  // WithLevel keeps the writer and the line form.
  Replace(s, std::make_shared<const Logger>(s.global->WithLevel(lvl)));
  s.cur = std::string(text);
  return true;
}

std::string GetLevel() {
  State& s = S();
  {
    std::shared_lock lock(s.mu);
    if (!s.cur.empty()) return s.cur;
  }
  std::string env = EnvLevelText();
  return env.empty() ? "info" : env;
}

}  // namespace drovantis::logx
