// The request side of the local socket's loop: what a request carries to
// a worker, how the worker answers it, and how news gets back to the loop.
// Shared by local_loop.cpp only.
#pragma once

#include <sys/eventfd.h>
#include <sys/types.h>
#include <unistd.h>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/local/lineio.h"
#include "internal/api/local/local_server.h"

namespace drovantis::api::localwork {

// Mailbox carries what other threads hand to one loop: finished requests,
// subscriber queues that have something to send, and connections the
// accepting loop gave it.  It is shared with the workers, the queues'
// notifiers and the accepting loop, which may outlive its own loop; its
// eventfd, and any connection never taken, go with the last of them.
class Mailbox {
 public:
  struct Answer {
    uint64_t conn = 0;
    uint64_t seq = 0;
    bool subscribe = false;  // the line asked for the event stream
    int64_t id = 0;          // of a subscribe
    std::string bytes;       // what is still to be written of the answer line
    size_t freed = 0;        // request bytes the worker let go of
  };
  struct News {
    std::vector<Answer> answers;
    std::vector<uint64_t> ready;
    std::vector<int> conns;  // accepted descriptors, now the taker's

    bool empty() const { return answers.empty() && ready.empty() && conns.empty(); }
    void clear() {
      answers.clear();
      ready.clear();
      conns.clear();
    }
  };

  Mailbox() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Mailbox() {
    for (int c : news_.conns) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  int Fd() const { return fd_; }

  void PostAnswer(Answer a) {
    bool first;
    {
      base::MutexLock lk(mu_);
      first = news_.empty();
      news_.answers.push_back(std::move(a));
    }
    if (first) poke();
  }
  void PostReady(uint64_t conn) {
    bool first;
    {
      base::MutexLock lk(mu_);
      first = news_.empty();
      news_.ready.push_back(conn);
    }
    if (first) poke();
  }
  // PostConn hands over an accepted connection's descriptor.
  void PostConn(int fd) {
    bool first;
    {
      base::MutexLock lk(mu_);
      first = news_.empty();
      news_.conns.push_back(fd);
    }
    if (first) poke();
  }
  // Take drains the eventfd before the lists, so that a post after the
  // drain always pokes again.  into is swapped with the lists: give it
  // back empty.
  void Take(News& into) {
    uint64_t n;
    (void)!::read(fd_, &n, sizeof(n));
    base::MutexLock lk(mu_);
    std::swap(into, news_);
  }

 private:
  // Only the first post since the last Take pokes: the loop takes
  // everything at once.
  void poke() {
    uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof(one));
  }

  int fd_;
  base::Mutex mu_;
  News news_ GUARDED_BY(mu_);
};

// Bytes of request lines held anywhere: in connection buffers and in
// requests not yet parsed.
struct Budget {
  std::atomic<size_t> used{0};
  size_t limit = 0;
};

// A connection's descriptor, closed with the last holder: a worker that
// writes an answer keeps the number from being reused under it.
struct Socket {
  int fd;
  explicit Socket(int f) : fd(f) {}
  ~Socket() { ::close(fd); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
};

// One request line on its way through a worker.  Exactly one side answers
// it: the worker, which writes its answer itself, or the loop, which gives
// the request up when its time is over or its connection is gone; whoever
// moves state from kRunning first.
struct Job {
  static constexpr int kRunning = 0, kAnswered = 1, kGivenUp = 2;
  uint64_t conn = 0;
  uint64_t seq = 0;
  PeerCred peer;
  std::shared_ptr<Socket> sock;
  std::string line;
  std::optional<LocalRequest> req;  // set when the loop parsed the line already (line is then empty)
  std::atomic<int> state{kRunning};
  std::atomic<int64_t> id{0};  // the request's id once parsed
  // The request's own limit once parsed, in nanoseconds; 0: the server's.
  // Written by the worker before it runs the request, read by the loop.
  std::atomic<int64_t> limitNs{0};

  bool Claim(int to) {
    int running = kRunning;
    return state.compare_exchange_strong(running, to);
  }
  bool GivenUp() const { return state.load() == kGivenUp; }
};

// What the workers need; shared since a worker may finish after the loop.
struct WorkEnv {
  base::ContextPtr ctx;
  std::shared_ptr<LocalHandler> handler;
  std::shared_ptr<Mailbox> mail;
  std::shared_ptr<Budget> budget;
};

PeerCred peerCred(int fd);
// answerLine encodes resp with its line feed; an answer that cannot be
// encoded becomes an error answer of the same id.
std::string answerLine(const LocalResponse& resp);
// resultLine is answerLine of a success whose result is encoded already.
std::string resultLine(int64_t id, std::string_view result);
// What the loop makes of a short line before any worker sees it.
struct InlineOutcome {
  enum Kind { kAnswered, kSubscribe, kForWorker };
  Kind kind = kForWorker;
  std::string bytes;                // kAnswered: the answer line
  int64_t id = 0;                   // kSubscribe: the request's id
  std::optional<LocalRequest> req;  // kForWorker: the parsed request
};
// tryInline parses line and answers it when it is malformed or its method
// is one the handler answers without waiting (LocalHandler::HandleInline);
// a subscribe and every other method are handed back.
InlineOutcome tryInline(LocalHandler* handler, std::string_view line);
// runJob parses and answers one request line (a subscribe is handed back
// to the loop) and posts the outcome to the mailbox.
void runJob(const std::shared_ptr<WorkEnv>& env, const std::shared_ptr<Job>& job);

}  // namespace drovantis::api::localwork
