// The HTTP server behind the debug listener, bounded against local
// clients that hold connections open, trickle their request heads or send
// endless headers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include <httplib.h>

namespace drovantis::metricsx {

struct HeadLimits {
  size_t maxConns = 64;
  size_t maxHeaders = 100;
  size_t maxHeadBytes = 64 << 10;
  std::chrono::milliseconds headTimeout{10'000};
};

// GuardedServer serves each connection on a thread of its own, at most
// maxConns at once (a connection beyond that is closed as it is
// accepted), one request per connection.  The request head must arrive
// whole within headTimeout and within the header limits, else the
// connection ends (431 for a head too large).
class GuardedServer : public httplib::Server {
 public:
  explicit GuardedServer(HeadLimits limits = {});
  ~GuardedServer() override;

  // Stopping tells handlers to finish early: Server::stop waits for them.
  void MarkStopping() { stopping_ = true; }

 private:
  bool process_and_close_socket(socket_t sock) override;

  class Tasks;
  HeadLimits limits_;
  std::atomic<bool> stopping_{false};
};

// ClientGone tells a handler running on a GuardedServer whether its
// client has gone away or the server is stopping; false elsewhere.
bool ClientGone();

}  // namespace drovantis::metricsx
