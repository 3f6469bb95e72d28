// The client end of the agent's local control socket: one connection per
// client command, requests numbered 1, 2, 3 ... and answered strictly in
// turn.  The framing is the one of lineio.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/api/local/lineio.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace drovantis::api {

// The write and read limits of one call.  The read limit lies beyond the
// agent's own 25-second request limit, so a slow request normally ends
// with the agent's timeout answer rather than ours; it holds for the whole
// answer, however the agent spreads its bytes out.  An answer line longer
// than answerBytes is refused as the agent refuses a long request line.
struct LocalLimits {
  base::Clock::duration write = std::chrono::seconds(15);
  base::Clock::duration read = std::chrono::seconds(30);
  size_t answerBytes = size_t{64} << 20;
};

// Local is used by one thread at a time; it lives from LocalConnect to
// Close and is never reconnected.  A failed call leaves it open, except
// one whose answer line passed LocalLimits::answerBytes: the rest of that
// line cannot be told apart from later answers, so the call closes it.
class Local {
 public:
  // LocalConnect dials path with no time limit: "local: dial <path>: ...".
  static base::Result<std::unique_ptr<Local>> LocalConnect(const std::string& path,
                                                           LocalLimits limits = {});
  ~Local();
  Local(const Local&) = delete;
  Local& operator=(const Local&) = delete;

  // Call sends one request and gives the answer's result: a JSON object, or
  // null when the agent sent none.  Numbers in it are doubles.  An answer
  // with a non-empty error gives exactly that text.  ctx is accepted for
  // the callers' sake; a call ends by its limits, not by cancellation.
  base::Result<base::Json> Call(const base::ContextPtr& ctx, const std::string& method,
                                const base::Json& params);

  // ForwardAdmin sends a hub administrative method through "forward_admin"
  // with HOME and the cluster (args' "__cluster", else DROVANTIS_CLUSTER).
  base::Result<base::Json> ForwardAdmin(const base::ContextPtr& ctx, const std::string& method,
                                        const base::Json& args);

  // Close releases the connection and gives the failure of closing it
  // ("close unix <path>: ..."); later calls do nothing and give none.
  base::Status Close();

  // The id of the last request sent (0 right after connecting).
  int64_t LastId() const { return id_; }

 private:
  Local(std::unique_ptr<LineConn> conn, LocalLimits limits);
  base::Result<LocalResponse> readAnswer();

  std::unique_ptr<LineConn> conn_;
  LocalLimits limits_;
  int64_t id_ = 0;
  std::string buf_;  // bytes received after the last answer line
};

// encodeRequest gives {"id":..,"method":..,"params":..} in that key order,
// without its line feed.
base::Result<std::string> encodeRequest(int64_t id, const std::string& method, const base::Json& params);

// parseResponse decodes one answer line; its numbers become doubles.  A
// text holding a NUL byte, in the result or the error, makes the answer
// invalid: no view could print it faithfully.
base::Result<LocalResponse> parseResponse(std::string_view line);

}  // namespace drovantis::api
