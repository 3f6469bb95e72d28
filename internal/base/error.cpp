/*
 * Walks the cause chain to answer questions about an error, makes changed copies instead of
 * altering errors in place, and turns errno values into Go-style texts.
 */
#include "internal/base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace drovantis::base {

// The nearest link with a kind wins, so an outer kind hides an inner one here, while Is still
// finds both.
ErrorKind Error::Kind() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ != ErrorKind::kNone) return e->kind_;
  }
  return ErrorKind::kNone;
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

std::optional<int> Error::RpcCode() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->rpc_code_) return e->rpc_code_;
  }
  return std::nullopt;
}

Error Error::WithKind(ErrorKind kind) const {
  Error e = *this;
  e.kind_ = kind;
  return e;
}

Error Error::WithRpcCode(int code) const {
  Error e = *this;
  e.rpc_code_ = code;
  return e;
}

// The new error has no kind or code of its own, so Kind and RpcCode fall through to inner.
Error Error::Wrap(std::string prefix, const Error& inner) {
  Error e(std::move(prefix) + inner.message_);
  e.cause_ = std::make_shared<const Error>(inner);
  return e;
}

Error ErrnoError(std::string_view what, int err) {
  // Go's error texts start in lower case ("no such file or directory");
  // the system's messages follow them.
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string msg(text);
  // The second letter must be lower case too, so a message that starts with an acronym keeps its
  // capitals.
  if (msg.size() > 1 && std::isupper(static_cast<unsigned char>(msg[0])) &&
      std::islower(static_cast<unsigned char>(msg[1]))) {
    msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  }
  Error e(what.empty() ? msg : fmt::format("{}: {}", what, msg));
  return err == ENOENT ? e.WithKind(ErrorKind::kNotFound) : e;
}

}  // namespace drovantis::base
