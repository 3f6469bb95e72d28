// The trace window: the agent's log level raised to trace while diag
// collects, and put back exactly once on every way out.  The restore has
// its own limit, so an interrupted run still gets its level back.
#include "cmd/drovantis/diag/diag.h"

namespace drovantis::client::diagcmd {
namespace {

constexpr auto kRestoreLimit = std::chrono::seconds(10);

base::Result<Json> setLevel(const CallFunc& call, const base::ContextPtr& ctx, const std::string& level) {
  return call(ctx, "set_settings", Json{{"log_level", level}});
}

// freshLimit is a context that owes nothing to the command's own.
base::Result<Json> setLevelFresh(const CallFunc& call, const std::string& level) {
  auto [c, cancel] = base::Context::WithTimeout(base::Context::Background(), kRestoreLimit);
  auto res = setLevel(call, c, level);
  cancel();
  return res;
}

}  // namespace

Duration TraceWindow(Duration window) {
  return std::clamp<Duration>(window, std::chrono::seconds(30), std::chrono::seconds(600));
}

std::pair<std::shared_ptr<TraceMeta>, RestoreFunc> StartTrace(const base::ContextPtr& ctx, const CallFunc& call,
                                                              Duration window) {
  auto tm = std::make_shared<TraceMeta>();
  tm->Requested = true;
  tm->WindowS = std::chrono::duration_cast<std::chrono::seconds>(window).count();
  tm->deadline = base::Clock::now() + window;
  auto skip = [&](std::string reason) -> std::pair<std::shared_ptr<TraceMeta>, RestoreFunc> {
    tm->Skipped = true;
    tm->Reason = std::move(reason);
    return {tm, [] {}};
  };

  auto got = call(ctx, "get_settings", Json::object());
  if (!got) return skip(fmt::format("get_settings: {}", got.error()));
  std::string saved;
  if (got->is_object()) {
    if (auto it = got->find("log_level"); it != got->end() && it->is_string()) saved = it->get<std::string>();
  }
  if (saved.empty()) return skip("log_level не поддерживается демоном");
  tm->Orig = tm->After = saved;

  if (auto set = setLevel(call, ctx, "trace"); !set) {
    // The agent may have taken the level before the answer failed.
    if (setLevelFresh(call, saved)) tm->After = saved;
    return skip(fmt::format("set_settings: {}", set.error()));
  }
  auto once = std::make_shared<std::once_flag>();
  RestoreFunc restore = [tm, call, saved, once] {
    std::call_once(*once, [&] {
      if (auto res = setLevelFresh(call, saved); !res) {
        tm->Error = fmt::format("возврат log_level: {}", res.error());
      } else {
        tm->After = saved;
      }
    });
  };
  return {tm, restore};
}

base::Status TraceMeta::Wait(const base::ContextPtr& ctx) const {
  if (Skipped || !deadline || base::Clock::now() >= *deadline) return base::Ok();
  if (ctx->Sleep(*deadline - base::Clock::now())) return base::Ok();
  return base::Fail(ctx->Err().value_or(base::Error("context canceled", base::ErrorKind::kCanceled)));
}

Json TraceMeta::Map() const {
  Json m{{"requested", Requested}};
  if (Skipped) m["skipped"] = true;
  if (!Reason.empty()) m["reason"] = Reason;
  if (!Orig.empty()) m["orig"] = Orig;
  if (!After.empty()) m["after"] = After;
  if (!Error.empty()) m["error"] = Error;
  if (WindowS > 0) m["window_s"] = WindowS;
  return m;
}

void DeferRestore(const RestoreFunc& restore) noexcept {
  if (!restore) return;
  try {
    restore();
  } catch (...) {
    // The command is on its way out; a restore that threw has nothing left
    // to tell it.
  }
}

void attachTraceMeta(diag::Report& r, const TraceMeta& tm, std::ostream& errOut) {
  auto it = r.Sections.find("logs");
  if (it == r.Sections.end()) {
    if (tm.Skipped) {
      errOut << fmt::format("diag: trace пропущен: {}\n", tm.Reason);
    } else {
      errOut << fmt::format("diag: trace: {} → {} (окно {}с)\n", tm.Orig, tm.After, tm.WindowS);
    }
    return;
  }
  diag::Section s = it->second;
  if (!s.Data || !s.Data->is_object()) return;
  (*s.Data)["trace"] = tm.Map();
  r.SetSection("logs", std::move(s));
}

}  // namespace drovantis::client::diagcmd
