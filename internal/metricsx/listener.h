// The debug HTTP listener of --pprof: /metrics, the profiling pages under
// /debug/pprof/ and the recent hub RPCs at /debug/requests.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace drovantis::metricsx {

class GuardedServer;

// BindAddr gives the address the listener binds for a --pprof value: ""
// (off) for "", 127.0.0.1 for a bare port, an empty host or 0.0.0.0 (and
// for a text that is not host:port), any other host as given.
std::string BindAddr(std::string_view pprof);
// IsLoopbackHost tells whether a bound host is reachable from this machine
// only.
bool IsLoopbackHost(std::string_view host);

// Handler answers the metrics page from the process-wide registry.
void Handler(const httplib::Request& req, httplib::Response& res);

// StartPprof starts the listener for a --pprof value in a task of its own;
// a failure to listen is logged and the agent goes on.
void StartPprof(std::string_view pprof);

// DebugListener is one bound listener with every debug page.  It takes at
// most 64 connections at once, one request each, whose head (at most 100
// headers, 64 KiB) must arrive within 10 seconds.
class DebugListener {
 public:
  // Listen binds bind_addr ("host:port"; port 0 picks a free one).
  static base::Result<std::unique_ptr<DebugListener>> Listen(const std::string& bind_addr);
  ~DebugListener();
  DebugListener(const DebugListener&) = delete;
  DebugListener& operator=(const DebugListener&) = delete;

  int Port() const { return port_; }
  // Serve answers requests until Stop; it gives an error when serving
  // failed.
  base::Status Serve();
  void Stop();

 private:
  DebugListener();
  std::unique_ptr<GuardedServer> srv_;
  std::string addr_;
  int port_ = 0;
  // The bound socket until Serve hands it to the server, which closes it
  // on stop; a listener that never served closes it itself.
  std::mutex mu_;
  int fd_ = -1;
  bool stopped_ = false;
  std::atomic<bool> serving_{false};
};

}  // namespace drovantis::metricsx
