// The event loops behind LocalServer: a few threads, each reading request
// lines and writing answers and event frames for its own connections; the
// first also accepts and deals new connections out in turn.  Requests that
// may wait run on one RequestPool shared by the loops.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "internal/api/local/local_server.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace drovantis::api {

struct LoopConfig {
  std::string path;  // named in errors and log lines
  base::ContextPtr ctx;
  std::shared_ptr<LocalHandler> handler;
  std::shared_ptr<api::broker> events;  // may be null: streams then only beat
  base::Clock::duration limit;          // per request, and for an idle connection
  base::Clock::duration heartbeat;
  size_t maxConns;  // across all loops
  size_t workers;
  size_t loops;
  size_t requestBudget;
};

// A request line beyond this is refused and its connection closed.
inline constexpr size_t kMaxRequestLine = 4 << 20;

// serveConnections serves the listening socket listenFd until closeFd (an
// eventfd) becomes readable, then closes every connection it holds; both
// descriptors stay the caller's.  It fails only when accepting fails for a
// reason that is not about resources; those are logged and retried.
base::Status serveConnections(int listenFd, int closeFd, const LoopConfig& cfg);

}  // namespace drovantis::api
