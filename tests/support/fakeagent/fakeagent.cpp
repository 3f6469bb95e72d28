/*
 * Serves JSON requests, one per line, on a Unix stream socket and answers them from a list of
 * scripted rules. One thread accepts connections and starts another for each; that one splits its
 * input into lines, records them, takes the first usable rule from match and writes what the rule
 * says. Rules, their use counts and the recorded requests are shared between the threads under
 * mu_. Both loops wait in poll for at most 50 ms at a time to notice stop_, and Stop returns once
 * these threads are joined.
 */
#include "tests/support/fakeagent/fakeagent.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>

namespace drovantis::testing {

namespace {

std::string answerLine(int64_t id, const Json& result, const std::string& error) {
  return Json{{"id", id}, {"result", result}, {"error", error}}.dump() + "\n";
}

// send may take only part of the bytes, so the loop goes on from off. MSG_NOSIGNAL turns a
// vanished peer into an error return instead of a SIGPIPE; the rest is then dropped.
void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string clusterOf(const Json& params) {
  if (params.contains("__cluster") && params["__cluster"].is_string()) return params["__cluster"];
  if (params.contains("args") && params["args"].is_object() && params["args"].contains("__cluster") &&
      params["args"]["__cluster"].is_string()) {
    return params["args"]["__cluster"];
  }
  return "";
}

}  // namespace

FakeRule RuleFromJson(const Json& j) {
  FakeRule r;
  r.method = j.value("method", "");
  r.forward = j.value("forward", "");
  r.cluster = j.value("cluster", "");
  if (j.contains("result")) r.result = j["result"];
  r.error = j.value("error", "");
  r.delayMs = j.value("delay_ms", 0);
  r.close = j.value("close", false);
  r.stale = j.value("stale", false);
  r.raw = j.contains("raw");
  if (r.raw) r.rawLine = j["raw"].get<std::string>();
  r.rawNoNewline = j.value("raw_no_newline", false);
  // The key's presence decides, not its value: a next_result of null still sends a second answer.
  r.withNext = j.contains("next_result");
  if (r.withNext) r.nextResult = j["next_result"];
  r.times = j.value("times", 0);
  return r;
}

FakeAgent::FakeAgent(std::string socketPath, std::vector<FakeRule> rules)
    : path_(std::move(socketPath)), rules_(std::move(rules)), used_(rules_.size(), 0) {}

FakeAgent::~FakeAgent() { Stop(); }

// Both vectors grow under one lock, so used_[i] stays the count of rules_[i].
void FakeAgent::Add(FakeRule r) {
  std::lock_guard lk(mu_);
  rules_.push_back(std::move(r));
  used_.push_back(0);
}

std::vector<Json> FakeAgent::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

bool FakeAgent::Start() {
  ::unlink(path_.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return false;
  if (::listen(listen_fd_, 16) != 0) return false;
  thread_ = std::thread([this] { serve(); });
  return true;
}

// The join comes before the close, so no thread polls the descriptor any more. A second call finds
// nothing left to do.
void FakeAgent::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(path_.c_str());
  }
}

void FakeAgent::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    conns_.emplace_back([this, fd] {
      serveConn(fd);
      ::close(fd);
    });
  }
  for (auto& t : conns_) t.join();
  conns_.clear();
}

// Rules are tried in list order and an empty field matches anything. If two rules name the same
// method and the first has times 1, the first request takes it and the next falls through to the
// second.
std::optional<FakeRule> FakeAgent::match(const Json& req) {
  std::string method = req.value("method", "");
  Json params = req.contains("params") && req["params"].is_object() ? req["params"] : Json::object();
  std::string forward = params.value("method", "");
  std::string cluster = clusterOf(params);
  std::lock_guard lk(mu_);
  for (size_t i = 0; i < rules_.size(); i++) {
    const FakeRule& r = rules_[i];
    if (!r.method.empty() && r.method != method) continue;
    if (!r.forward.empty() && r.forward != forward) continue;
    if (!r.cluster.empty() && r.cluster != cluster) continue;
    if (r.times > 0 && used_[i] >= r.times) continue;
    used_[i]++;
    // A copy, because Add may move the elements once the lock is released.
    return rules_[i];
  }
  return std::nullopt;
}

void FakeAgent::serveConn(int fd) {
  std::string buf;
  bool skipNext = false;
  for (;;) {
    size_t nl;
    while ((nl = buf.find('\n')) == std::string::npos) {
      if (stop_) return;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
    }
    std::string line = buf.substr(0, nl);
    buf.erase(0, nl + 1);
    Json req = Json::parse(line, nullptr, false);
    if (req.is_discarded()) req = Json{{"raw", line}};
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
      if (!log_.empty()) std::ofstream(log_, std::ios::app) << req.dump() << "\n";
    }
    // The answer to this request went out with the one before, so it is recorded but uses up no
    // rule.
    if (skipNext) {
      skipNext = false;
      continue;
    }
    int64_t id = req.contains("id") && req["id"].is_number() ? req["id"].get<int64_t>() : 0;
    std::optional<FakeRule> r = match(req);
    if (!r) {
      writeAll(fd, answerLine(id, nullptr, "local: неизвестный метод \"" + req.value("method", "") + "\""));
      continue;
    }
    if (r->delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(r->delayMs));
    if (r->close) return;
    std::string out;
    // For request 7 this puts an answer with id 6 ahead of the real one, in the same write.
    if (r->stale) out += answerLine(id - 1, Json{{"stale", true}}, "");
    if (r->raw) out += r->rawLine + (r->rawNoNewline ? "" : "\n");
    else out += answerLine(id, r->result, r->error);
    if (r->withNext) {
      out += answerLine(id + 1, r->nextResult, "");
      skipNext = true;
    }
    writeAll(fd, out);
    // Closing here makes the client see an unfinished line and then the end of the stream.
    if (r->raw && r->rawNoNewline) return;
  }
}

}  // namespace drovantis::testing
