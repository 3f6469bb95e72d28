/*
 * Writes the exit state and the applied settings to out() as labelled text lines. printExitState
 * prints the intent, the preference and the pool owner, then hands the same map to
 * printExitInternet, which adds nothing when the map names no probe address. printSetApplied works
 * on a different map, the answer to a settings change, and prints a line only for what that answer
 * reports.
 */
#include "cmd/drovantis/views/exit_state.h"

#include "cmd/drovantis/render/lookup.h"
#include "cmd/drovantis/render/out.h"
#include "cmd/drovantis/render/values.h"

namespace drovantis::client::views {

using namespace render;

void printExitState(const base::Json& st) {
  std::ostream& o = out();
  if (!getB(st, "on")) {
    o << "exit: off\n";
  } else if (getB(st, "tunneled")) {
    o << "exit: on, трафик через туннель\n";
  } else {
    o << "exit: on, но трафик МИМО туннеля: " << getS(st, "reason") << "\n";
  }
  std::string pref = getS(st, "preferred");
  o << "exit-preferred: " << (pref.empty() ? "auto" : pref) << "\n";
  if (auto active = getS(st, "active"); !active.empty()) o << "владелец пула: " << active << "\n";
  printExitInternet(st);
}

void printExitInternet(const base::Json& st) {
  std::string addr = getS(st, "internet_addr");
  if (addr.empty()) return;
  std::ostream& o = out();
  int64_t at = getI(st, "internet_at");
  // A zero time counts as no probe result, so it is tested before internet_ok and no age is
  // printed.
  if (at == 0) {
    o << "internet: нет данных (проба " << addr << ")\n";
  } else if (getB(st, "internet_ok")) {
    o << "internet: ok (" << addr << ", " << agoStr(at) << " назад)\n";
  } else {
    o << "internet: НЕТ (" << addr << ", проверка " << agoStr(at) << " назад, успеха не было "
      << okAgoStr(getI(st, "internet_ok_at")) << ")\n";
  }
}

void printSetApplied(const base::Json& res) {
  std::ostream& o = out();
  // Each value's type is checked before get, which throws on a mismatch.
  const Json& exitUse = entry(res, "exit_use");
  if (exitUse.is_string() && !exitUse.get<std::string>().empty()) o << "exit: " << exitUse.get<std::string>() << "\n";
  const Json& pref = entry(res, "exit_preferred");
  if (pref.is_string() && !pref.get<std::string>().empty()) o << "exit-preferred: " << pref.get<std::string>() << "\n";
  // A reported false is printed too, unlike hard below, which gets a line only when true.
  if (const Json& d = entry(res, "profile_dns"); d.is_boolean()) o << "dns: " << (d.get<bool>() ? "true" : "false") << "\n";
  if (const Json& l = entry(res, "profile_lan"); l.is_boolean()) o << "lan: " << (l.get<bool>() ? "true" : "false") << "\n";
  if (getB(res, "hard")) o << "hard: true (локальный set узла будет отклоняться)\n";
}

}  // namespace drovantis::client::views
