/*
 * Holds back repeated log texts and reports how many were held back.
 */
#include <fmt/format.h>

#include "internal/logx/logx.h"

namespace drovantis::logx {

std::optional<std::string> RepeatGate::Admit(const std::string& text, int64_t now) {
  for (auto it = seen_.begin(); it != seen_.end(); ++it) {
    if (it->text != text) continue;
    // Repeats do not extend the window: admitted at 100 and repeated at 110 and 120, a text passes
    // at 130 with a count of 2. A clock set back also lets it through.
    if (now - it->at < kWindowS && now >= it->at) {
      ++it->repeats;
      return std::nullopt;
    }
    const int64_t repeats = it->repeats;
    seen_.erase(it);
    seen_.push_back(Seen{text, now, 0});
    if (repeats == 0) return text;
    return fmt::format("{} (повторов за {} с: {})", text, kWindowS, repeats);
  }
  if (seen_.size() >= kRepeatTexts) seen_.erase(seen_.begin());
  seen_.push_back(Seen{text, now, 0});
  return text;
}

}  // namespace drovantis::logx
