// A TCP relay in front of a server that can stop passing bytes while its
// connections stay open: a hub whose host stops answering.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/error.h"

namespace drovantis::testsupport {

class StallRelay {
 public:
  // Listens on 127.0.0.1 (an ephemeral port) and relays to target
  // ("host:port", IPv4 or bracketed IPv6).
  static base::Result<std::unique_ptr<StallRelay>> Start(const std::string& target);
  ~StallRelay();
  StallRelay(const StallRelay&) = delete;
  StallRelay& operator=(const StallRelay&) = delete;

  std::string Addr() const;
  // From now on nothing is read or passed on, in either direction.
  void Stall() { stalled_ = true; }

 private:
  StallRelay(int listen_fd, int port, std::string target);
  void Run();

  int listen_fd_;
  int port_;
  std::string target_;
  std::atomic<bool> stalled_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace drovantis::testsupport
