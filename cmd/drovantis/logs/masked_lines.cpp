// What the logs command prints passes through here: the log is text from
// the agent and the hub, and a hub may log the tokens it issues.
#include "cmd/drovantis/logs/logs.h"
#include "internal/diag/diag.h"

namespace drovantis::client::logs {

void MaskedLines::Write(std::string_view piece) {
  while (!piece.empty()) {
    const size_t nl = piece.find('\n');
    if (nl == std::string_view::npos) {
      held_.append(piece);
      if (held_.size() >= kMaxLine) Flush();
      return;
    }
    held_.append(piece.substr(0, nl + 1));
    piece.remove_prefix(nl + 1);
    Flush();
  }
}

void MaskedLines::Flush() {
  if (held_.empty()) return;
  out_ << diag::RedactLogText(held_);
  out_.flush();
  held_.clear();
}

}  // namespace drovantis::client::logs
