/*
 * Sends numbered requests to the agent over one socket and matches each answer to its request by
 * id. Call encodes a line, writes it under one deadline and reads under another; readAnswer cuts
 * lines out of buf_, has parseResponse check them and skips answers to earlier ids. ForwardAdmin
 * wraps its arguments and goes through Call. The connection, the id counter and buf_ carry over
 * from call to call, so calls must not overlap.
 */
#include "internal/api/local/local_client.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "internal/api/local/local_server.h"

namespace drovantis::api {

namespace {

// The callers read every number as a double, as the agent wrote it.
void numbersToDouble(base::Json& v) {
  // Integers beyond 2^53 lose their low digits here: 9007199254740993 becomes 9007199254740992.
  if (v.is_number_integer() || v.is_number_unsigned()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (auto& e : v) numbersToDouble(e);
  }
}

std::string kindOf(const base::Json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

base::Error fieldError(const base::Json& v, std::string_view field) {
  return base::Errorf("json: cannot unmarshal {} into field {}", kindOf(v), field);
}

// deniedByPermissions: the dial failed because this user may not open the
// socket; the error ends in the system's text for EACCES or EPERM.
bool deniedByPermissions(const base::Error& e) {
  // Compares text, not a code, so it must be given an error that still ends in the system's
  // message; anything appended after that would break the match.
  for (int err : {EACCES, EPERM}) {
    if (e.Message().ends_with(base::ErrnoError("", err).Message())) return true;
  }
  return false;
}

// Looks at object keys as well as values, at any depth.
bool holdsNul(const base::Json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().find('\0') != std::string::npos;
  if (v.is_object()) {
    for (const auto& [k, e] : v.items()) {
      if (k.find('\0') != std::string::npos || holdsNul(e)) return true;
    }
  } else if (v.is_array()) {
    for (const auto& e : v) {
      if (holdsNul(e)) return true;
    }
  }
  return false;
}

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

base::Result<std::string> encodeRequest(int64_t id, const std::string& method, const base::Json& params) {
  // The method goes through the JSON encoder so that quotes or control characters in it cannot
  // break the line. Id 1 with method "status" and empty params gives
  // {"id":1,"method":"status","params":{}}.
  auto m = base::EncodeJSON(base::Json(method));
  if (!m) return base::Fail(m.error());
  auto p = base::EncodeJSON(params);
  if (!p) return base::Fail(p.error());
  return fmt::format("{{\"id\":{},\"method\":{},\"params\":{}}}", id, *m, *p);
}

base::Result<LocalResponse> parseResponse(std::string_view line) {
  auto parsed = base::ParseJSON(line);
  if (!parsed) return base::Fail(parsed.error());
  base::Json& v = *parsed;
  LocalResponse r;
  // A bare null line counts as an answer with id 0, no result and no error.
  if (v.is_null()) return r;
  if (!v.is_object()) return base::Fail(base::Errorf("json: cannot unmarshal {} into an answer", kindOf(v)));
  if (auto it = v.find("id"); it != v.end() && !it->is_null()) {
    // is_number_integer also holds for unsigned values, so 9223372036854775808, one above
    // INT64_MAX, must be refused first; the conversion below would turn it negative. A fraction
    // such as 1.5 fails the integer test.
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) {
      return base::Fail(fieldError(*it, "id"));
    }
    if (it->is_number_integer()) {
      r.Id = it->get<int64_t>();
    } else {
      return base::Fail(fieldError(*it, "id"));
    }
  }
  if (auto it = v.find("result"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail(fieldError(*it, "result"));
    r.Result = std::move(*it);
    numbersToDouble(r.Result);
  }
  if (auto it = v.find("error"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return base::Fail(fieldError(*it, "error"));
    r.Error = it->get<std::string>();
  }
  if (r.Error.find('\0') != std::string::npos || holdsNul(r.Result)) {
    return base::Fail(base::Errorf("текст с байтом NUL"));
  }
  return r;
}

Local::Local(std::unique_ptr<LineConn> conn, LocalLimits limits)
    : conn_(std::move(conn)), limits_(limits) {}

Local::~Local() { (void)Close(); }

base::Result<std::unique_ptr<Local>> Local::LocalConnect(const std::string& path, LocalLimits limits) {
  auto conn = dialUnix(path);
  if (!conn) {
    base::Error e = base::Wrapf(conn.error(), "local: dial {}: ", path);
    // Only a permission failure gets the advice about joining the socket's group; other dial
    // errors pass on as they are.
    if (!deniedByPermissions(conn.error())) return base::Fail(e);
    return base::Failf("{} — сокет открыт только root и группе {} (usermod -aG {} <пользователь>, затем войти заново)",
                       e.Message(), kSocketGroup, kSocketGroup);
  }
  return std::unique_ptr<Local>(new Local(std::move(*conn), limits));
}

base::Status Local::Close() {
  // A null conn_ is the mark of a closed client, which Call checks too. It is reset even when
  // CloseNow reports a failure, so a second Close has nothing left to do.
  if (!conn_) return base::Ok();
  auto st = conn_->CloseNow();
  conn_.reset();
  return st;
}

base::Result<LocalResponse> Local::readAnswer() {
  for (;;) {
    auto got = readLine(*conn_, buf_, limits_.answerBytes);
    // readLine's own errors already carry "local: read: ".
    if (!got) {
      if (got.error().Message() == kLineTooLong) {
        // The rest of that line is still on its way: nothing after it on
        // this connection could be told apart from it.
        (void)Close();
        return base::Failf("local: read: ответ длиннее {} байт", limits_.answerBytes);
      }
      return base::Fail(got.error());
    }
    // An end of stream with text left over is not refused here: the unterminated rest is still
    // parsed as an answer.
    if (got->eof && got->line.empty()) {
      return base::Failf("local: read: демон закрыл соединение без ответа");
    }
    auto resp = parseResponse(got->line);
    if (!resp) return base::Fail(base::Wrapf(resp.error(), "local: ответ: "));
    // A late answer to an earlier request of this connection, one that the
    // agent already answered with its timeout error: skip it.  Id 0 is the
    // agent's answer to a line it could not read, and counts.
    if (resp->Id != id_ && resp->Id != 0) {
      // After the end of the stream no further line can come, so a skipped answer is then the last
      // one and the call fails.
      if (got->eof) return base::Failf("local: read: демон закрыл соединение без ответа");
      continue;
    }
    return resp;
  }
}

base::Result<base::Json> Local::Call(const base::ContextPtr&, const std::string& method,
                                     const base::Json& params) {
  if (!conn_) return base::Failf("local: write: use of closed network connection");
  // Raised before sending, so a late answer to the previous call carries a lower id: if call 3 ran
  // out of time, its answer arriving during call 4 is skipped.
  id_++;
  auto line = encodeRequest(id_, method, params.is_null() ? base::Json::object() : params);
  if (!line) return base::Fail(base::Wrapf(line.error(), "local: marshal: "));
  line->push_back('\n');
  conn_->SetWriteDeadline(base::Clock::now() + limits_.write);
  if (auto st = conn_->WriteAll(*line); !st) return base::Fail(base::Wrapf(st.error(), "local: write: "));
  // A fixed point in time, set once for the whole wait: with the 30-second default, a stale answer
  // skipped after 10 seconds leaves 20 for the right one.
  conn_->SetReadDeadline(base::Clock::now() + limits_.read);
  auto resp = readAnswer();
  if (!resp) return base::Fail(resp.error());
  if (!resp->Error.empty()) return base::Fail(base::Error(resp->Error));
  return std::move(resp->Result);
}

base::Result<base::Json> Local::ForwardAdmin(const base::ContextPtr& ctx, const std::string& method,
                                             const base::Json& args) {
  base::Json params = base::Json::object();
  params["method"] = method;
  params["args"] = args;
  params["home"] = envOr("HOME");
  std::string cluster;
  if (args.is_object()) {
    if (auto it = args.find("__cluster"); it != args.end() && it->is_string()) cluster = it->get<std::string>();
  }
  // An empty or non-string "__cluster" falls back to the environment like a missing one; if that
  // is empty too, the key is left out of params.
  if (cluster.empty()) cluster = envOr("DROVANTIS_CLUSTER");
  if (!cluster.empty()) params["__cluster"] = cluster;
  return Call(ctx, "forward_admin", params);
}

}  // namespace drovantis::api
