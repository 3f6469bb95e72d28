// A stand-in for the internet behind exit nodes.  Internet is a namespace
// of its own holding one host address, the "server on the internet", and
// one uplink per exit namespace: a veth pair whose exit end carries that
// namespace's default route, so an exit's NAT has an uplink to hide its
// clients behind.  The server is a TCP line echo run by a thread of the
// test inside the namespace; it notes the source address of every line it
// echoes, so a test can tell which exit carried a connection.  Nothing in
// it reaches beyond the namespaces the test made.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/netns/netns.h"

namespace drovantis::testsupport {

class Internet {
 public:
  // The namespace, the server's address on it and the listening server;
  // throws std::runtime_error when the system refuses.
  Internet();
  // Stops the server; the uplinks go with the namespace.
  ~Internet();
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;

  // AddUplink links ns to the internet and routes ns's default through
  // the link.  It gives the uplink address of ns: the source the server
  // sees for traffic that ns masquerades.
  std::string AddUplink(const NetNs& ns);

  const std::string& ServerAddr() const { return server_; }
  uint16_t Port() const { return port_; }
  // ServerHostPort is "addr:port".
  std::string ServerHostPort() const;
  const NetNs& Ns() const { return *ns_; }

  // SourceOf gives the address from which the line came to the server
  // ("" while it has not).
  std::string SourceOf(const std::string& line) const;

 private:
  void serve(int listenFd);

  std::unique_ptr<NetNs> ns_;
  std::vector<std::unique_ptr<VethPair>> uplinks_;
  std::string server_ = "172.30.200.10";
  uint16_t port_ = 8443;
  int stopFd_ = -1;  // eventfd that ends the serving thread
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> sources_;  // line -> source address
};

// TcpLine is one client connection, opened from inside a namespace (the
// socket stays there) and used from any thread.  Every operation has its
// own deadline.
class TcpLine {
 public:
  // Dial connects from ns to host:port within limit; false on failure.
  bool Dial(const NetNs& ns, const std::string& host, uint16_t port, std::chrono::milliseconds limit);
  // Echo sends line and waits for the same line back.
  bool Echo(const std::string& line, std::chrono::milliseconds limit);
  void Close();
  ~TcpLine() { Close(); }

 private:
  int fd_ = -1;
  std::string buf_;
};

}  // namespace drovantis::testsupport
