// A scripted stand-in for the agent's control socket, for the client's
// tests: answers chosen by local method, forwarded hub method and cluster,
// with delays, an early close, two answers in one write, a stale answer
// before the real one, or raw bytes in place of an answer.  Every request
// line it reads is kept, so tests can check the params the client sent.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace drovantis::testing {

using Json = nlohmann::json;

struct FakeRule {
  std::string method;   // local method; empty matches any
  std::string forward;  // with forward_admin: the hub method (params "method")
  std::string cluster;  // params "__cluster" (or args' "__cluster"); empty matches any
  Json result;          // the answer's result (null allowed)
  std::string error;    // the answer's error text
  int delayMs = 0;      // wait before answering
  bool close = false;   // close the connection instead of answering
  bool stale = false;   // first write an answer with the previous id
  bool raw = false;     // write rawLine (plus a line feed unless rawNoNewline)
  std::string rawLine;
  bool rawNoNewline = false;
  // withNext: the answer to the following request is written in the same
  // write as this one, and that request is then read but not answered.
  bool withNext = false;
  Json nextResult;
  int times = 0;  // used this many times at most (0: no limit)
};

// FakeRule from its JSON form: the field names above in snake case
// (method, forward, cluster, result, error, delay_ms, close, stale, raw,
// raw_no_newline, with_next, next_result, times).
FakeRule RuleFromJson(const Json& j);

class FakeAgent {
 public:
  explicit FakeAgent(std::string socketPath, std::vector<FakeRule> rules = {});
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  // Start listens and serves each connection in a thread of its own.
  bool Start();
  void Stop();
  void Add(FakeRule r);
  // Requests gives every request line read so far, parsed ({"raw": text}
  // for a line that is not JSON).
  std::vector<Json> Requests() const;
  const std::string& Path() const { return path_; }
  // logFile, when set before Start, gets each request as one JSON line.
  void LogTo(std::string logFile) { log_ = std::move(logFile); }

 private:
  void serve();
  void serveConn(int fd);
  std::optional<FakeRule> match(const Json& req);

  std::string path_;
  std::string log_;
  mutable std::mutex mu_;
  std::vector<FakeRule> rules_;
  std::vector<int> used_;
  std::vector<Json> requests_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;  // joined by Stop
};

}  // namespace drovantis::testing
