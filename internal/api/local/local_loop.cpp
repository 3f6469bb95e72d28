#include "internal/api/local/local_loop.h"

#include <malloc.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/api/local/lineio.h"
#include "internal/api/local/local_pool.h"
#include "internal/api/local/local_work.h"
#include "internal/logx/logx.h"

namespace drovantis::api {

namespace {

using namespace std::chrono_literals;
using Clock = base::Clock;
using TimePoint = Clock::time_point;
using localwork::answerLine;
using localwork::Budget;
using localwork::Job;
using localwork::Mailbox;
using localwork::peerCred;
using localwork::runJob;
using localwork::Socket;
using localwork::WorkEnv;

constexpr auto kAnswerWriteLimit = 5s;
constexpr auto kFrameWriteLimit = 10s;
constexpr auto kAcceptPause = 100ms;
constexpr auto kAcceptLogEvery = 30s;
// Freed buffers are handed back to the system a moment after the load that
// needed them, not on every free.
constexpr auto kTrimDelay = 200ms;
constexpr size_t kTrimAfter = size_t{1} << 20;
constexpr size_t kReadChunk = 64 << 10;
// A connection keeps buffers up to this size between lines; larger ones
// are released once emptied.
constexpr size_t kKeepCapacity = 64 << 10;
constexpr int kAcceptBatch = 64;
// Lines up to this size are parsed on the loop, so that the methods that
// never wait are answered there; a longer line is parsed by its worker and
// costs the loop nothing.
constexpr size_t kInlineLine = 4 << 10;
constexpr TimePoint kNever = TimePoint::max();

const char* kTimeoutText = "local: timeout (обработка запроса зависла)";

constexpr uint64_t kListenKey = 1;
constexpr uint64_t kCloseKey = 2;
constexpr uint64_t kMailKey = 3;
constexpr uint64_t kFirstConn = 16;

// What the loops of one server share.  Set up before any loop runs;
// afterwards only the atomics change.
struct Shared {
  explicit Shared(size_t workers) : pool(workers) {}
  RequestPool pool;  // thread-safe; stopped once every loop has ended
  std::shared_ptr<Budget> budget = std::make_shared<Budget>();
  // Connections open on all loops: raised by the accepting loop, lowered
  // by the loop that closes one.
  std::atomic<size_t> live{0};
  // Every loop's mailbox, the accepting loop's hand-over to each: filled
  // before the loops are made, cut to the loops that run before the
  // accepting loop starts, and read by it alone from then on.
  std::vector<std::shared_ptr<Mailbox>> mails;
};

bool aboutResources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == ECONNABORTED;
}

enum class Phase {
  kReading,  // waiting for the next request line
  kWaiting,  // a request is with the workers
  kStream,   // subscribed: event frames and heartbeats
  kClosing,  // the last answer goes out, then the end
};

struct Conn {
  uint64_t id = 0;
  std::shared_ptr<Socket> sock;
  int fd = -1;  // sock's, while the connection lives
  PeerCred peer;
  Phase phase = Phase::kReading;
  bool peerDone = false;  // the client ended its side of the stream
  bool hangup = false;    // ... or the whole connection
  bool dead = false;
  bool watched = true;  // still registered with epoll
  uint32_t events = 0;
  std::string in;      // bytes not yet cut into lines
  size_t counted = 0;  // of in, in the budget
  size_t scanned = 0;  // of in, known to hold no line feed
  std::string out;
  size_t sent = 0;
  TimePoint readBy = kNever, answerBy = kNever, writeBy = kNever, beatAt = kNever;
  uint64_t seq = 0;
  std::shared_ptr<Job> job;
  std::shared_ptr<EventQueue> q;
};

// One loop serves its own connections on its own thread; every member is
// that thread's.  The accepting loop (listenFd >= 0) also hands each new
// connection to a loop in turn, itself included.
class Loop {
 public:
  Loop(int listenFd, int closeFd, int stopFd, const LoopConfig& cfg, Shared& shared, size_t index)
      : lfd_(listenFd), closeFd_(closeFd), stopFd_(stopFd), cfg_(cfg), shared_(shared), index_(index) {
    env_ = std::make_shared<WorkEnv>();
    env_->ctx = cfg.ctx;
    env_->handler = cfg.handler;
    env_->mail = shared.mails[index];
    env_->budget = shared.budget;
    scratch_.resize(kReadChunk);
  }
  ~Loop() {
    for (auto& [id, c] : conns_) closeConn(*c);
    if (ep_ >= 0) ::close(ep_);
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // SetUp makes the loop's epoll set; Run serves until the close or the
  // stop descriptor is readable.
  base::Status SetUp();
  base::Status Run();

 private:
  bool closeRequested() const;
  base::Status acceptSome(TimePoint now);
  void pauseAccept(int err, TimePoint now);
  void handOver(int fd, TimePoint now);
  void admit(int fd, TimePoint now);

  void onEvent(Conn& c, uint32_t ev, TimePoint now);
  void readRequests(Conn& c, TimePoint now);
  void drainStream(Conn& c);
  void progress(Conn& c, TimePoint now);
  bool flush(Conn& c);
  bool nextLine(Conn& c, TimePoint now);
  void submit(Conn& c, size_t nl, TimePoint now);
  void dropLine(Conn& c, size_t nl);
  bool nextFrame(Conn& c, TimePoint now);
  void queueOut(Conn& c, std::string_view bytes, TimePoint now, Clock::duration limit);
  void refuse(Conn& c, std::string_view text, TimePoint now);
  void startStream(Conn& c, int64_t id, TimePoint now);
  void answered(Conn& c, TimePoint now);
  void closeConn(Conn& c);
  void setInterest(Conn& c);
  void account(Conn& c);
  void releaseBuffer(std::string& s);

  void takeMail(TimePoint now);
  void scan(TimePoint now);
  void scanConn(Conn& c, TimePoint now);
  TimePoint nextDeadline(const Conn& c) const;
  void arm(TimePoint t) {
    if (t < nextScan_) nextScan_ = t;
  }
  int waitMs(TimePoint now) const;
  void reapDead();

  int lfd_;
  int closeFd_;
  int stopFd_;
  const LoopConfig& cfg_;
  Shared& shared_;
  size_t index_;
  size_t nextLoop_ = 0;  // the accepting loop's turn
  std::shared_ptr<WorkEnv> env_;
  int ep_ = -1;
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns_;
  std::vector<uint64_t> dead_;
  uint64_t nextId_ = kFirstConn;
  std::string scratch_;
  TimePoint nextScan_ = kNever;
  TimePoint acceptResume_ = kNever;
  TimePoint lastAcceptLog_{};
  bool acceptLogged_ = false;
  size_t released_ = 0;
  TimePoint trimAt_ = kNever;
  Mailbox::News news_;
};

base::Status Loop::SetUp() {
  if (env_->mail->Fd() < 0) return base::Fail(base::ErrnoError("local: eventfd", errno));
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep_ < 0) return base::Fail(base::ErrnoError("local: epoll", errno));
  for (auto [fd, key] :
       {std::pair{lfd_, kListenKey}, {closeFd_, kCloseKey}, {stopFd_, kCloseKey}, {env_->mail->Fd(), kMailKey}}) {
    if (fd < 0) continue;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = key;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) return base::Fail(base::ErrnoError("local: epoll", errno));
  }
  return base::Ok();
}

bool Loop::closeRequested() const {
  pollfd p{closeFd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

base::Status Loop::Run() {
  std::vector<epoll_event> evs(256);
  for (;;) {
    TimePoint now = Clock::now();
    if (now >= nextScan_) scan(now);
    int n = ::epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), waitMs(now));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("local: epoll_wait", errno));
    }
    now = Clock::now();
    for (int i = 0; i < n; i++) {
      if (evs[i].data.u64 == kCloseKey) return base::Ok();
    }
    for (int i = 0; i < n; i++) {
      uint64_t key = evs[i].data.u64;
      if (key == kListenKey) {
        if (auto st = acceptSome(now); !st) return closeRequested() ? base::Ok() : st;
      } else if (key == kMailKey) {
        takeMail(now);
      } else if (auto it = conns_.find(key); it != conns_.end() && !it->second->dead) {
        onEvent(*it->second, evs[i].events, now);
      }
    }
    reapDead();
    if (released_ >= kTrimAfter && trimAt_ == kNever) {
      trimAt_ = now + kTrimDelay;
      arm(trimAt_);
    }
  }
}

int Loop::waitMs(TimePoint now) const {
  if (nextScan_ == kNever) return 1000;
  if (nextScan_ <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(nextScan_ - now).count();
  return static_cast<int>(std::min<int64_t>(ms, 1000));
}

// ---- accepting ----

base::Status Loop::acceptSome(TimePoint now) {
  for (int i = 0; i < kAcceptBatch; i++) {
    int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      handOver(fd, now);
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return base::Ok();
    if (aboutResources(err)) {
      pauseAccept(err, now);
      return base::Ok();
    }
    return base::Fail(base::Wrapf(base::ErrnoError(fmt::format("accept unix {}", cfg_.path), err), "local: accept: "));
  }
  return base::Ok();
}

// pauseAccept stops accepting for a moment: the pending connection stays
// in the backlog, and the loop does not spin on a listener that stays
// readable while descriptors or memory are short.
void Loop::pauseAccept(int err, TimePoint now) {
  if (!acceptLogged_ || now - lastAcceptLog_ >= kAcceptLogEvery) {
    acceptLogged_ = true;
    lastAcceptLog_ = now;
    logx::Warnf("local: accept: {} (новые подключения ждут)",
                base::ErrnoError(fmt::format("accept unix {}", cfg_.path), err).Message());
  }
  epoll_event ev{};
  ev.events = 0;
  ev.data.u64 = kListenKey;
  ::epoll_ctl(ep_, EPOLL_CTL_MOD, lfd_, &ev);
  acceptResume_ = now + kAcceptPause;
  arm(acceptResume_);
}

// handOver counts a new connection against the cap and gives it to the
// next loop in turn.
void Loop::handOver(int fd, TimePoint now) {
  if (shared_.live.load() >= cfg_.maxConns) {
    ::close(fd);
    return;
  }
  shared_.live++;
  const size_t to = nextLoop_;
  nextLoop_ = (nextLoop_ + 1) % shared_.mails.size();
  if (to == index_)
    admit(fd, now);
  else
    shared_.mails[to]->PostConn(fd);
}

// admit serves a connection counted in live already.
void Loop::admit(int fd, TimePoint now) {
  auto c = std::make_unique<Conn>();
  c->id = nextId_++;
  c->sock = std::make_shared<Socket>(fd);
  c->fd = fd;
  c->peer = peerCred(fd);
  c->events = EPOLLIN;
  epoll_event ev{};
  ev.events = c->events;
  ev.data.u64 = c->id;
  if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    int err = errno;
    c.reset();  // closes fd
    shared_.live--;
    if (lfd_ >= 0) pauseAccept(err, now);
    return;
  }
  c->readBy = now + cfg_.limit;
  arm(c->readBy);
  conns_.emplace(c->id, std::move(c));
}

// ---- one connection ----

void Loop::onEvent(Conn& c, uint32_t ev, TimePoint now) {
  if (ev & EPOLLERR) {
    closeConn(c);
    return;
  }
  if (ev & EPOLLHUP) c.hangup = true;
  if (c.phase == Phase::kStream) {
    if (c.hangup) {
      closeConn(c);
      return;
    }
    if (ev & EPOLLIN) drainStream(c);
    if (!c.dead && (ev & EPOLLOUT)) progress(c, now);
    return;
  }
  if (c.phase == Phase::kReading && !c.peerDone && (ev & (EPOLLIN | EPOLLHUP))) {
    readRequests(c, now);
    return;
  }
  if (c.phase == Phase::kWaiting && (ev & EPOLLIN) && !c.hangup) {
    // More lines before the answer: they wait in the socket until it is out.
    epoll_event off{};
    off.data.u64 = c.id;
    if (::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &off) == 0) c.events = 0;
    return;
  }
  progress(c, now);
}

// readRequests takes one chunk (all that is left once the peer hung up)
// and cuts what it can into requests.
void Loop::readRequests(Conn& c, TimePoint now) {
  do {
    ssize_t n = ::recv(c.fd, scratch_.data(), scratch_.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      closeConn(c);
      return;
    }
    if (n == 0) {
      c.peerDone = true;
      break;
    }
    auto& b = *env_->budget;
    if (b.used.load() + static_cast<size_t>(n) > b.limit) {
      refuse(c, kLineTooLong, now);
      break;
    }
    c.in.append(scratch_.data(), static_cast<size_t>(n));
    account(c);
  } while (c.hangup && c.phase == Phase::kReading);
  progress(c, now);
}

// Requests on a subscribed connection are read and dropped; its end ends
// the stream.
void Loop::drainStream(Conn& c) {
  for (;;) {
    ssize_t n = ::recv(c.fd, scratch_.data(), scratch_.size(), 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    closeConn(c);
    return;
  }
}

// progress moves the connection on as far as it can without waiting: out
// is written first, and only an empty out lets the next line or frame in,
// so a client that does not read holds back only itself.
void Loop::progress(Conn& c, TimePoint now) {
  while (!c.dead) {
    if (!flush(c)) break;
    if (c.phase == Phase::kClosing) {
      closeConn(c);
      break;
    }
    if (c.phase == Phase::kReading) {
      if (nextLine(c, now)) continue;
      if (c.peerDone) closeConn(c);  // an unterminated last line is never answered
      break;
    }
    if (c.phase == Phase::kStream && nextFrame(c, now)) continue;
    break;
  }
  if (!c.dead) setInterest(c);
}

bool Loop::flush(Conn& c) {
  while (c.sent < c.out.size()) {
    ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !c.hangup) return false;
    closeConn(c);
    return false;
  }
  if (c.out.capacity() > kKeepCapacity) releaseBuffer(c.out);
  c.out.clear();
  c.sent = 0;
  c.writeBy = kNever;
  return true;
}

// nextLine hands the next whole line to the workers, or refuses an
// overlong one; false when no line is complete yet.
bool Loop::nextLine(Conn& c, TimePoint now) {
  size_t nl = c.in.find('\n', c.scanned);
  if (nl == std::string::npos) {
    if (c.in.size() > kMaxRequestLine) {
      refuse(c, kLineTooLong, now);
      return true;
    }
    c.scanned = c.in.size();
    return false;
  }
  if (nl > kMaxRequestLine) {
    refuse(c, kLineTooLong, now);
    return true;
  }
  submit(c, nl, now);
  return true;
}

void Loop::submit(Conn& c, size_t nl, TimePoint now) {
  std::optional<LocalRequest> parsed;
  if (nl <= kInlineLine) {
    auto got = localwork::tryInline(env_->handler.get(), std::string_view(c.in).substr(0, nl));
    if (got.kind != localwork::InlineOutcome::kForWorker) {
      dropLine(c, nl);
      if (got.kind == localwork::InlineOutcome::kSubscribe) {
        startStream(c, got.id, now);
        return;
      }
      queueOut(c, got.bytes, now, kAnswerWriteLimit);
      c.readBy = now + cfg_.limit;
      arm(c.readBy);
      return;
    }
    parsed = std::move(got.req);
  }
  auto job = std::make_shared<Job>();
  job->conn = c.id;
  job->seq = ++c.seq;
  job->peer = c.peer;
  job->sock = c.sock;
  if (parsed) {
    job->req = std::move(parsed);
    dropLine(c, nl);
  } else if (nl + 1 == c.in.size()) {
    // The usual case: the buffer holds just this line and is passed on whole.
    job->line = std::move(c.in);
    c.in = std::string();
    job->line.resize(nl);
  } else {
    job->line.assign(c.in, 0, nl);
    c.in.erase(0, nl + 1);
    if (c.in.capacity() > kKeepCapacity && c.in.size() < c.in.capacity() / 4) {
      released_ += c.in.capacity();
      c.in.shrink_to_fit();
    }
  }
  c.scanned = 0;
  env_->budget->used += job->line.size();
  account(c);
  c.job = job;
  c.phase = Phase::kWaiting;
  c.answerBy = now + cfg_.limit;
  arm(c.answerBy);
  shared_.pool.Submit([env = env_, job] { runJob(env, job); });
}

// dropLine takes the first line, of nl bytes and its line feed, off the
// connection's buffer.
void Loop::dropLine(Conn& c, size_t nl) {
  if (nl + 1 == c.in.size())
    c.in.clear();
  else
    c.in.erase(0, nl + 1);
  c.scanned = 0;
  account(c);
}

bool Loop::nextFrame(Conn& c, TimePoint now) {
  auto got = c.q->TryPop();
  if (got.frame) {
    queueOut(c, *got.frame, now, kFrameWriteLimit);
    return true;
  }
  if (got.closed) closeConn(c);
  return false;
}

void Loop::queueOut(Conn& c, std::string_view bytes, TimePoint now, Clock::duration limit) {
  if (c.out.empty()) {
    c.writeBy = now + limit;
    arm(c.writeBy);
  }
  c.out.append(bytes);
}

// refuse answers with text and ends the connection; what it had buffered
// is dropped at once.
void Loop::refuse(Conn& c, std::string_view text, TimePoint now) {
  if (c.job) c.job->Claim(Job::kGivenUp);
  c.job.reset();
  releaseBuffer(c.in);
  c.scanned = 0;
  account(c);
  queueOut(c, answerLine({0, nullptr, std::string(text)}), now, kAnswerWriteLimit);
  c.phase = Phase::kClosing;
}

void Loop::startStream(Conn& c, int64_t id, TimePoint now) {
  auto mail = env_->mail;
  uint64_t conn = c.id;
  auto notify = [mail, conn] { mail->PostReady(conn); };
  if (cfg_.events) {
    c.q = cfg_.events->Subscribe(notify);
  } else {
    // Without a broker the stream still answers and beats.
    c.q = std::make_shared<EventQueue>();
  }
  releaseBuffer(c.in);
  c.scanned = 0;
  account(c);
  c.phase = Phase::kStream;
  queueOut(c, answerLine({id, base::Json{{"ok", true}}, ""}), now, kAnswerWriteLimit);
  c.beatAt = now + cfg_.heartbeat;
  arm(c.beatAt);
}

void Loop::answered(Conn& c, TimePoint now) {
  c.job.reset();
  c.answerBy = kNever;
  c.phase = Phase::kReading;
  c.readBy = now + cfg_.limit;
  arm(c.readBy);
}

void Loop::closeConn(Conn& c) {
  if (c.dead) return;
  c.dead = true;
  if (c.q) {
    if (cfg_.events) cfg_.events->Unsubscribe(c.q);
    c.q->Close();
    c.q.reset();
  }
  if (c.job) c.job->Claim(Job::kGivenUp);
  c.job.reset();
  // A worker may still hold the descriptor: it leaves epoll now, and the
  // shut-down makes a late write fail rather than wait.
  if (c.watched) ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
  ::shutdown(c.fd, SHUT_RDWR);
  c.sock.reset();
  c.fd = -1;
  releaseBuffer(c.in);
  releaseBuffer(c.out);
  account(c);
  shared_.live--;
  dead_.push_back(c.id);
}

void Loop::setInterest(Conn& c) {
  if (!c.watched) return;
  if (c.hangup) {
    // A hung-up socket is always readable; it would wake the loop until
    // closed.  What is still to come (an answer) is written blindly.
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
    c.watched = false;
    return;
  }
  uint32_t want = 0;
  if (!c.out.empty()) want = EPOLLOUT;
  if (c.phase == Phase::kStream || (c.phase == Phase::kReading && c.out.empty() && !c.peerDone)) want |= EPOLLIN;
  // While a request runs, reading stays registered until the client
  // actually sends more (see onEvent): a client that waits for its answer
  // then costs no epoll changes at all.
  if (c.phase == Phase::kWaiting && c.out.empty()) want = c.events & EPOLLIN;
  if (want == c.events) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.u64 = c.id;
  if (::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev) == 0) c.events = want;
}

void Loop::account(Conn& c) {
  auto& used = env_->budget->used;
  if (c.in.size() >= c.counted)
    used += c.in.size() - c.counted;
  else
    used -= c.counted - c.in.size();
  c.counted = c.in.size();
}

void Loop::releaseBuffer(std::string& s) {
  if (s.capacity() > kKeepCapacity) released_ += s.capacity();
  std::string().swap(s);
}

void Loop::reapDead() {
  for (uint64_t id : dead_) conns_.erase(id);
  dead_.clear();
}

// ---- other threads' news ----

void Loop::takeMail(TimePoint now) {
  env_->mail->Take(news_);
  for (int fd : news_.conns) admit(fd, now);
  for (auto& a : news_.answers) {
    released_ += a.freed >= kKeepCapacity ? a.freed : 0;
    auto it = conns_.find(a.conn);
    if (it == conns_.end()) continue;
    Conn& c = *it->second;
    if (c.dead || c.phase != Phase::kWaiting || !c.job || c.job->seq != a.seq) continue;  // answered by its timeout
    answered(c, now);
    if (a.subscribe) {
      startStream(c, a.id, now);
      progress(c, now);
      continue;
    }
    if (!a.bytes.empty()) queueOut(c, a.bytes, now, kAnswerWriteLimit);
    // The client may have sent its next line already: look before asking
    // epoll.
    if (c.out.empty() && !c.peerDone)
      readRequests(c, now);
    else
      progress(c, now);
  }
  for (uint64_t id : news_.ready) {
    auto it = conns_.find(id);
    if (it != conns_.end() && !it->second->dead && it->second->phase == Phase::kStream) progress(*it->second, now);
  }
  news_.clear();
}

// ---- time ----

// scan acts on every passed deadline and finds the next one.  It runs
// only when the earliest known deadline has come, so its cost does not
// grow with the request rate.
void Loop::scan(TimePoint now) {
  nextScan_ = kNever;
  if (acceptResume_ <= now) {
    acceptResume_ = kNever;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenKey;
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, lfd_, &ev);
  }
  if (trimAt_ <= now) {
    trimAt_ = kNever;
    released_ = 0;
    ::malloc_trim(0);
  }
  for (auto& [id, c] : conns_) {
    if (c->dead) continue;
    scanConn(*c, now);
    if (!c->dead) arm(nextDeadline(*c));
  }
  arm(acceptResume_);
  arm(trimAt_);
  reapDead();
}

void Loop::scanConn(Conn& c, TimePoint now) {
  if (!c.out.empty() && now >= c.writeBy) {
    closeConn(c);
    return;
  }
  switch (c.phase) {
    case Phase::kReading:
      // An idle client's limit: its own answer could not leave in time
      // either, so the connection just ends.
      if (c.out.empty() && now >= c.readBy) closeConn(c);
      break;
    case Phase::kWaiting:
      if (now >= c.answerBy) {
        // A request with a longer limit of its own keeps going until then.
        const auto own = std::chrono::nanoseconds(c.job->limitNs.load());
        if (own > cfg_.limit && c.answerBy - cfg_.limit + own > now) {
          c.answerBy = c.answerBy - cfg_.limit + own;
          break;
        }
        // A worker that has started writing its answer is let finish.
        if (!c.job->Claim(Job::kGivenUp)) {
          c.answerBy = kNever;
          break;
        }
        int64_t id = c.job->id;
        answered(c, now);
        queueOut(c, answerLine({id, nullptr, kTimeoutText}), now, kAnswerWriteLimit);
        progress(c, now);
      }
      break;
    case Phase::kStream:
      if (c.out.empty() && now >= c.beatAt) {
        static const std::string heartbeat = [] {
          auto line = encodeEvent("heartbeat", base::Json::object());
          return (line ? *line : std::string("{\"data\":{},\"event\":\"heartbeat\"}")) + "\n";
        }();
        queueOut(c, heartbeat, now, kFrameWriteLimit);
        c.beatAt = now + cfg_.heartbeat;
        progress(c, now);
      }
      break;
    case Phase::kClosing: break;
  }
}

TimePoint Loop::nextDeadline(const Conn& c) const {
  TimePoint t = c.out.empty() ? kNever : c.writeBy;
  switch (c.phase) {
    case Phase::kReading: return std::min(t, c.readBy);
    case Phase::kWaiting: return std::min(t, c.answerBy);
    case Phase::kStream: return std::min(t, c.beatAt);
    case Phase::kClosing: return t;
  }
  return t;
}

}  // namespace

namespace {

// Request buffers come and go in sizes of up to megabytes, on the loop and
// on every worker.  With the allocator's sliding thresholds each thread's
// heap keeps such sizes after the free, and a trim does not reach them;
// fixed thresholds give large blocks their own mappings, returned as
// they are freed, and keep each heap's free top small.
void fixAllocatorThresholds() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::mallopt(M_MMAP_THRESHOLD, 256 << 10);
    ::mallopt(M_TRIM_THRESHOLD, 256 << 10);
  });
}

void poke(int fd) {
  uint64_t one = 1;
  (void)!::write(fd, &one, sizeof(one));
}

// startLoops runs every loop but the first on a thread of its own, which
// leaves its outcome in ended[i] (that thread's until joined) and, on a
// failure, ends the others through stopFd.  A loop that cannot be set up
// or whose thread cannot be started (the system is out of descriptors or
// tasks) is left out, with the ones after it, and gets no connections.
std::vector<std::thread> startLoops(std::vector<std::unique_ptr<Loop>>& loops, Shared& shared, int stopFd,
                                    std::vector<base::Status>& ended) {
  std::vector<std::thread> threads;
  for (size_t i = 1; i < loops.size(); i++) {
    if (!loops[i]->SetUp()) break;
    try {
      threads.emplace_back([loop = loops[i].get(), stopFd, &out = ended[i]] {
        pthread_setname_np(pthread_self(), "local-loop");
        out = loop->Run();
        if (!out) poke(stopFd);
      });
    } catch (const std::system_error&) {
      break;
    }
  }
  shared.mails.resize(threads.size() + 1);
  return threads;
}

}  // namespace

base::Status serveConnections(int listenFd, int closeFd, const LoopConfig& cfg) {
  fixAllocatorThresholds();
  // The first loop accepts and runs on the caller's thread; when it ends,
  // for whatever reason, stopFd ends the others.
  int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) return base::Fail(base::ErrnoError("local: eventfd", errno));
  Shared shared(cfg.workers);
  shared.budget->limit = cfg.requestBudget;
  const size_t n = std::max<size_t>(cfg.loops, 1);
  for (size_t i = 0; i < n; i++) shared.mails.push_back(std::make_shared<Mailbox>());
  std::vector<base::Status> ended(n);
  std::vector<std::unique_ptr<Loop>> loops;
  for (size_t i = 0; i < n; i++)
    loops.push_back(std::make_unique<Loop>(i == 0 ? listenFd : -1, closeFd, stopFd, cfg, shared, i));
  base::Status st = loops[0]->SetUp();
  std::vector<std::thread> threads;
  if (st) {
    threads = startLoops(loops, shared, stopFd, ended);
    st = loops[0]->Run();
  }
  poke(stopFd);
  for (auto& t : threads) t.join();
  for (auto& e : ended) {
    if (st && !e) st = e;
  }
  loops.clear();
  shared.pool.Stop();
  ::close(stopFd);
  return st;
}

}  // namespace drovantis::api
