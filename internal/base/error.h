// Error values: a message, an optional kind and RPC status code, and the
// error it wraps.  Message() is the whole text, as "fetch: " + inner text.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace drovantis::base {

enum class ErrorKind {
  kNone,
  kHardSync,  // a sync failure that calls for control-endpoint failover
  kCanceled,  // the context was cancelled
  kDeadline,  // the context's deadline passed
  kNotFound,  // a file or entry does not exist
  kTimeout,   // an I/O or wait limit passed
  kSpoilt,    // a sealed message did not authenticate: its bytes are of no use
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kNone) : message_(std::move(message)), kind_(kind) {}

  // The full text, the wrapped errors' texts included.
  const std::string& Message() const { return message_; }
  // The kind of this error or, when it has none, of the nearest wrapped one.
  ErrorKind Kind() const;
  bool Is(ErrorKind kind) const;
  // The RPC status code of this error or of the nearest wrapped one.
  std::optional<int> RpcCode() const;
  const Error* Cause() const { return cause_.get(); }

  Error WithKind(ErrorKind kind) const;
  Error WithRpcCode(int code) const;

  // Wrap gives prefix + inner.Message() and keeps inner as the cause, like
  // Go's fmt.Errorf("prefix%w", inner).
  static Error Wrap(std::string prefix, const Error& inner);

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kNone;
  std::optional<int> rpc_code_;
  std::shared_ptr<const Error> cause_;
};

// Result and Status are std::expected under names that must not be
// ignored: a call whose outcome is deliberately dropped says so with (void).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};

class [[nodiscard]] Status : public std::expected<void, Error> {
 public:
  using std::expected<void, Error>::expected;
  Status(std::expected<void, Error> e) : std::expected<void, Error>(std::move(e)) {}
};

inline Status Ok() { return {}; }

// Errorf formats with fmt's syntax ("{}"); use Quote() for Go's %q.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}
inline Error Errorf(std::string_view text) { return Error(std::string(text)); }

// Wrapf(inner, "fetch: ") is Go's fmt.Errorf("fetch: %w", inner); the
// prefix is formatted with the arguments first.
template <class... Args>
Error Wrapf(const Error& inner, fmt::format_string<Args...> prefix, Args&&... args) {
  return Error::Wrap(fmt::format(prefix, std::forward<Args>(args)...), inner);
}
inline Error Wrapf(const Error& inner, std::string_view prefix) { return Error::Wrap(std::string(prefix), inner); }

// Fail returns the error as the unexpected value of any Result.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Errorf(f, std::forward<Args>(args)...));
}

// ErrnoError gives "<what>: <strerror(errno)>" for the given errno value.
Error ErrnoError(std::string_view what, int err);

}  // namespace drovantis::base

template <>
struct fmt::formatter<drovantis::base::Error> : fmt::formatter<std::string_view> {
  auto format(const drovantis::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
