#include "internal/api/local/lineio.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "internal/base/utf8.h"

namespace drovantis::api {

namespace {

int64_t toNs(base::Clock::time_point t) {
  if (t == base::Clock::time_point{}) return 0;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int64_t nowNs() { return toNs(base::Clock::now()); }

base::Error timeoutError(std::string_view op, const std::string& name) {
  return base::Error(fmt::format("{} unix {}: i/o timeout", op, name), base::ErrorKind::kTimeout);
}

}  // namespace

// ---- LineConn ----

LineConn::LineConn(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

LineConn::~LineConn() {
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void LineConn::SetDeadline(base::Clock::time_point t) {
  SetReadDeadline(t);
  SetWriteDeadline(t);
}
void LineConn::SetReadDeadline(base::Clock::time_point t) { read_deadline_ = toNs(t); }
void LineConn::SetWriteDeadline(base::Clock::time_point t) { write_deadline_ = toNs(t); }

// waitReady polls in short slices so that a deadline moved while waiting,
// or a Close from another thread, takes effect promptly.
base::Status LineConn::waitReady(short events, int64_t deadline_ns, std::string_view op) {
  for (;;) {
    if (closed_) return base::Fail(base::Errorf("{} unix {}: use of closed network connection", op, name_));
    int wait_ms = 1000;
    if (deadline_ns != 0) {
      int64_t left = deadline_ns - nowNs();
      if (left <= 0) return base::Fail(timeoutError(op, name_));
      wait_ms = static_cast<int>(std::min<int64_t>(100, (left + 999999) / 1000000));
    }
    pollfd p{fd_.load(), events, 0};
    int r = ::poll(&p, 1, wait_ms);
    if (r > 0) return base::Ok();
    if (r < 0 && errno != EINTR) return base::Fail(base::ErrnoError(fmt::format("{} unix {}", op, name_), errno));
    // The deadline may have been changed by another thread meanwhile.
    if (events & POLLIN) deadline_ns = read_deadline_;
    else deadline_ns = write_deadline_;
  }
}

// An operation started after its deadline fails even when it could
// complete at once, so that a passed deadline is never a matter of luck.
static bool passed(int64_t deadline_ns) { return deadline_ns != 0 && nowNs() >= deadline_ns; }

base::Result<LineConn::ReadResult> LineConn::Read(char* buf, size_t cap) {
  if (passed(read_deadline_)) return base::Fail(timeoutError("read", name_));
  for (;;) {
    ssize_t n = ::recv(fd_, buf, cap, 0);
    if (n > 0) return ReadResult{static_cast<size_t>(n), false};
    if (n == 0) return ReadResult{0, true};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::Fail(base::ErrnoError(fmt::format("read unix {}", name_), errno));
    }
    if (auto st = waitReady(POLLIN, read_deadline_, "read"); !st) return base::Fail(st.error());
  }
}

base::Status LineConn::WriteAll(std::string_view data) {
  if (passed(write_deadline_)) return base::Fail(timeoutError("write", name_));
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::Fail(base::ErrnoError(fmt::format("write unix {}", name_), errno));
    }
    if (auto st = waitReady(POLLOUT, write_deadline_, "write"); !st) return st;
  }
  return base::Ok();
}

void LineConn::CloseRead() {
  if (!closed_) ::shutdown(fd_, SHUT_RD);
}
void LineConn::CloseWrite() {
  if (!closed_) ::shutdown(fd_, SHUT_WR);
}

// The descriptor itself is released by the destructor: closing it while
// another thread polls it could hand its number to an unrelated file.
void LineConn::Close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

base::Status LineConn::CloseNow() {
  closed_ = true;
  int fd = fd_.exchange(-1);
  if (fd < 0) return base::Ok();
  // No retry on EINTR: the descriptor is gone either way on Linux.
  if (::close(fd) != 0) return base::Fail(base::ErrnoError(fmt::format("close unix {}", name_), errno));
  return base::Ok();
}

base::Result<std::unique_ptr<LineConn>> dialUnix(const std::string& path, base::Clock::duration limit) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    return base::Failf("dial unix {}: invalid argument", path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail(base::ErrnoError(fmt::format("dial unix {}", path), errno));
  auto conn = std::make_unique<LineConn>(fd, path);
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  } while (r < 0 && errno == EINTR);
  if (r == 0) return conn;
  if (errno != EINPROGRESS && errno != EAGAIN) {
    return base::Fail(base::ErrnoError(fmt::format("dial unix {}", path), errno));
  }
  // A listener whose backlog is full makes a non-blocking connect fail with
  // EAGAIN; retry until the limit, as a blocking connect would wait.
  auto deadline = limit.count() > 0 ? std::optional(base::Clock::now() + limit) : std::nullopt;
  for (;;) {
    if (deadline && base::Clock::now() >= *deadline) {
      return base::Fail(base::Error(fmt::format("dial unix {}: i/o timeout", path), base::ErrorKind::kTimeout));
    }
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 10);
    do {
      r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    } while (r < 0 && errno == EINTR);
    if (r == 0 || errno == EISCONN) return conn;
    if (errno != EINPROGRESS && errno != EAGAIN && errno != EALREADY) {
      return base::Fail(base::ErrnoError(fmt::format("dial unix {}", path), errno));
    }
  }
}

// ---- framing ----

base::Result<LineRead> readLine(LineConn& conn, std::string& buf, size_t max_line) {
  size_t scanned = 0;
  for (;;) {
    size_t nl = buf.find('\n', scanned);
    if (max_line != 0 && (nl == std::string::npos ? buf.size() : nl) > max_line) {
      buf.clear();
      return base::Fail(base::Error(std::string(kLineTooLong)));
    }
    if (nl != std::string::npos) {
      LineRead out{buf.substr(0, nl), false};
      buf.erase(0, nl + 1);
      return out;
    }
    scanned = buf.size();
    char chunk[64];
    auto r = conn.Read(chunk, sizeof(chunk));
    if (!r) return base::Fail(base::Wrapf(r.error(), "local: read: "));
    if (r->eof) {
      LineRead out{std::move(buf), true};
      buf.clear();
      return out;
    }
    buf.append(chunk, r->n);
  }
}

base::Result<std::string> encodeResponse(const LocalResponse& resp) {
  // The three keys are written by hand: their order is fixed, not sorted.
  auto result = base::EncodeJSON(resp.Result);
  if (!result) return base::Fail(result.error());
  auto error = base::EncodeJSON(base::Json(resp.Error));
  if (!error) return base::Fail(error.error());
  return fmt::format("{{\"id\":{},\"result\":{},\"error\":{}}}", resp.Id, *result, *error);
}

base::Result<std::string> encodeEvent(std::string_view event, const base::Json& data) {
  base::Json line = base::Json::object();
  line["event"] = std::string(event);
  line["data"] = data;
  return base::EncodeJSON(line);
}

base::Status writeLine(LineConn& conn, const LocalResponse& resp) {
  auto line = encodeResponse(resp);
  if (!line) return base::Fail(base::Wrapf(line.error(), "local: marshal: "));
  line->push_back('\n');
  (void)conn.WriteAll(*line);
  return base::Ok();
}

// ---- request decoding ----

namespace {

constexpr int kMaxDepth = 10000;

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<unsigned> hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  unsigned v = 0;
  for (size_t i = at; i < at + 4; i++) {
    if (!isHex(s[i])) return std::nullopt;
    char c = s[i];
    v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// sanitize rewrites what the JSON library would refuse but the wire format
// accepts: invalid UTF-8 inside strings and unpaired surrogate escapes both
// become U+FFFD.  It also bounds the nesting depth, since the later walks
// over the value recurse.  A line that needs no rewrite (the usual case)
// gives nullopt and is parsed as it is, without a copy.
base::Result<std::optional<std::string>> sanitize(std::string_view in) {
  std::optional<std::string> out;
  size_t kept = 0;  // in[kept, i) is still to be copied once out exists
  auto replace = [&](size_t i, size_t len, std::string_view with) {
    if (!out) {
      out.emplace();
      out->reserve(in.size());
    }
    out->append(in.substr(kept, i - kept));
    out->append(with);
    kept = i + len;
  };
  bool in_string = false;
  int depth = 0;
  for (size_t i = 0; i < in.size();) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (!in_string) {
      if (c == '"') in_string = true;
      else if (c == '[' || c == '{') {
        if (++depth > kMaxDepth) return base::Failf("exceeded max depth");
      } else if (c == ']' || c == '}') depth--;
      i++;
      continue;
    }
    if (c == '"') {
      in_string = false;
      i++;
    } else if (c == '\\' && i + 1 < in.size() && in[i + 1] == 'u') {
      auto cp = hex4(in, i + 2);
      if (!cp) {  // malformed: leave it for the parser to reject
        i += 2;
        continue;
      }
      if (*cp >= 0xD800 && *cp <= 0xDBFF && i + 12 <= in.size() && in[i + 6] == '\\' && in[i + 7] == 'u') {
        auto lo = hex4(in, i + 8);
        if (lo && *lo >= 0xDC00 && *lo <= 0xDFFF) {
          i += 12;
          continue;
        }
      }
      if (*cp >= 0xD800 && *cp <= 0xDFFF) replace(i, 6, "\\ufffd");
      i += 6;
    } else if (c == '\\' && i + 1 < in.size()) {
      i += 2;
    } else if (c < 0x80) {
      i++;
    } else {
      auto r = base::DecodeRune(in.substr(i));
      if (!r.valid) replace(i, 1, "\xEF\xBF\xBD");
      i += r.valid ? r.width : 1;
    }
  }
  if (out) out->append(in.substr(kept));
  return out;
}

// Field names match under Unicode case folding; for these
// three names only ASCII letters, the long s and the Kelvin sign matter.
std::string foldKey(std::string_view key) {
  std::string out;
  for (size_t i = 0; i < key.size(); i++) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c + 32));
    else if (key.substr(i, 2) == "\xC5\xBF") { out.push_back('s'); i += 1; }
    else if (key.substr(i, 3) == "\xE2\x84\xAA") { out.push_back('k'); i += 2; }
    else out.push_back(c);
  }
  return out;
}

// Params numbers are doubles, as the handlers read them.
base::Status numbersToDouble(base::Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    v = v.get<double>();
  } else if (v.is_number_float()) {
    if (!std::isfinite(v.get<double>())) return base::Failf("json: number out of range");
  } else if (v.is_structured()) {
    for (auto& e : v) {
      if (auto st = numbersToDouble(e); !st) return st;
    }
  }
  return base::Ok();
}

std::string libraryMessage(const std::exception& e) {
  std::string_view m = e.what();
  if (m.starts_with("[json.exception.")) {
    auto close = m.find("] ");
    if (close != std::string_view::npos) m.remove_prefix(close + 2);
  }
  return std::string(m);
}

std::string kindName(const base::Json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number " + v.dump();
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

base::Error fieldTypeError(const base::Json& v, std::string_view field, std::string_view type) {
  return base::Errorf("json: cannot unmarshal {} into field {} of type {}", kindName(v),
                      field, type);
}

// decode fills req from the top-level members in document order, so that a
// later spelling of a key wins over an earlier one whatever their case.
base::Status decode(std::string_view line, LocalRequest& req) {
  auto rewritten = sanitize(line);
  if (!rewritten) return base::Fail(rewritten.error());
  std::string_view text = *rewritten ? std::string_view(**rewritten) : line;
  std::vector<std::pair<std::string, base::Json>> members;
  std::string last_key;
  base::Json top;
  try {
    // Each top-level member is moved out and dropped from the document,
    // so that a large value exists once, not twice.
    top = base::Json::parse(text, [&](int depth, base::Json::parse_event_t ev, base::Json& parsed) {
      using E = base::Json::parse_event_t;
      if (depth == 1 && ev == E::key) last_key = parsed.get<std::string>();
      if (depth == 1 && (ev == E::value || ev == E::object_end || ev == E::array_end)) {
        members.emplace_back(last_key, std::move(parsed));
        return false;
      }
      return true;
    });
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("{}", libraryMessage(e)));
  }
  if (top.is_null()) return base::Ok();
  if (!top.is_object()) {
    return base::Fail(base::Errorf("json: cannot unmarshal {} into a request object", kindName(top)));
  }
  std::optional<base::Error> first;
  auto note = [&](base::Error e) {
    if (!first) first = std::move(e);
  };
  for (auto& [key, value] : members) {
    std::string k = foldKey(key);
    if (k == "id") {
      if (value.is_null()) continue;
      // The library counts unsigned literals as integers too.
      if (value.is_number_unsigned()) {
        if (value.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
          req.Id = static_cast<int64_t>(value.get<uint64_t>());
        else
          note(fieldTypeError(value, "id", "int64"));
      } else if (value.is_number_integer()) {
        req.Id = value.get<int64_t>();
      } else {
        note(fieldTypeError(value, "id", "int64"));
      }
    } else if (k == "method") {
      if (value.is_null()) continue;
      if (value.is_string()) req.Method = value.get<std::string>();
      else note(fieldTypeError(value, "method", "string"));
    } else if (k == "params") {
      if (value.is_null()) {
        req.Params = base::Json::object();
      } else if (value.is_object()) {
        if (auto st = numbersToDouble(value); !st) note(st.error());
        else req.Params = std::move(value);
      } else {
        note(fieldTypeError(value, "params", "object"));
      }
    }
  }
  if (first) return base::Fail(*first);
  return base::Ok();
}

}  // namespace

base::Result<LocalRequest> parseRequest(std::string_view line) {
  LocalRequest req;
  if (auto st = decode(line, req); !st) return base::Fail(base::Wrapf(st.error(), "local: неверный запрос: "));
  if (req.Method.empty()) return base::Failf("local: пустой method");
  return req;
}

}  // namespace drovantis::api
