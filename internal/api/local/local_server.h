// The agent's local control socket: a Unix stream socket that answers one
// JSON request line after another per connection, and turns a connection
// that sends "subscribe" into a stream of event lines.
#pragma once

#include <sys/types.h>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "internal/api/local/lineio.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"

namespace drovantis::api {

// The user and group of the process at the other end of a connection, read
// when the connection was accepted.  Known is false for requests that did
// not come through a socket; such callers get no user's rights.
struct PeerCred {
  bool Known = false;
  uid_t Uid = 0;
  gid_t Gid = 0;
  pid_t Pid = 0;
};

// What a handler gets with every request: the server's context and the
// peer credentials of the request's connection.
struct RequestContext {
  base::ContextPtr Ctx;
  PeerCred Peer;
};

// LocalHandler answers every request but "subscribe".  A null result is a
// success without a result map.
class LocalHandler {
 public:
  virtual ~LocalHandler() = default;
  virtual base::Result<base::Json> Handle(const RequestContext& rc, const std::string& method,
                                          const base::Json& params) = 0;
  // HandleInline answers the methods that never wait (no hub, no tool, no
  // lock held across either) on the socket's loop threads, saving them
  // the hand-over to a worker; nullopt sends the request on to Handle on a
  // worker.  It runs on a thread that serves many connections, so it must
  // not block, and on several such threads at once.
  virtual std::optional<base::Result<base::Json>> HandleInline(const std::string& method, const base::Json& params) {
    (void)method;
    (void)params;
    return std::nullopt;
  }
  // HandleInlineEncoded is HandleInline with the result already encoded
  // as JSON text, which a handler may keep from one request to the next;
  // the loop asks this one.  The default encodes what HandleInline gives
  // (a result that cannot be encoded is the "local: marshal: " error).
  virtual std::optional<base::Result<std::shared_ptr<const std::string>>> HandleInlineEncoded(const std::string& method,
                                                                                              const base::Json& params);
};

// One subscriber's queue of encoded event lines.  Closed exactly once, by
// the broker when it is full or by Unsubscribe.
class EventQueue {
 public:
  static constexpr size_t kCapacity = 64;
  using Frame = std::shared_ptr<const std::string>;

  // SetNotify installs fn, called (without the queue's lock) after every
  // push and on the close; fn must not block and may run on any thread.
  // Set it before the queue is shared.
  void SetNotify(std::function<void()> fn);
  // TryPush never waits: false when the queue is full or closed.
  bool TryPush(Frame f);
  void Close();
  // Interrupt wakes a Pop without a frame (the stream has other reasons to
  // end); it stays set.
  void Interrupt();

  struct Popped {
    Frame frame;          // set when a frame was taken
    bool closed = false;  // the queue was closed and is empty of interest
    bool interrupted = false;
  };
  // Pop waits until a frame, the close, an interrupt or the time point.
  Popped Pop(std::chrono::steady_clock::time_point until);
  // TryPop is Pop without the wait.
  Popped TryPop();

 private:
  Popped takeLocked() REQUIRES(mu_);

  std::function<void()> notify_;  // set before the queue is shared
  base::Mutex mu_;
  std::condition_variable cv_;
  std::deque<Frame> frames_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool interrupted_ GUARDED_BY(mu_) = false;
};

// broker fans published events out to the subscribed queues; publishing
// never blocks, and a subscriber whose queue is full is dropped.
class broker {
 public:
  std::shared_ptr<EventQueue> Subscribe();
  // Subscribe with notify installed on the queue before it is shared.
  std::shared_ptr<EventQueue> Subscribe(std::function<void()> notify);
  void Unsubscribe(const std::shared_ptr<EventQueue>& q);
  void Publish(const std::string& event, const base::Json& data);

 private:
  base::Mutex mu;
  std::set<std::shared_ptr<EventQueue>> subs GUARDED_BY(mu);
};

class LocalListener;  // the listening socket while serving

// CheckNotServed: the "демон уже запущен" error when a live process
// answers on path (or keeps it busy), else Ok; a socket that nobody serves
// is left for Serve to clear.  The agent asks before it writes anything.
base::Status CheckNotServed(const std::string& path);

// MethodLimit: how long one request of method may take when that is more
// than the server's per-request limit, else zero.  A speed test runs under
// a limit of its own (2 x the phase duration + 30 s), so its request is
// given as long; the client waits a little longer still.
base::Clock::duration MethodLimit(const std::string& method, const base::Json& params);

// LocalServer is filled field by field; zero durations and counts mean the
// defaults.  A few loop threads, Serve's caller the first of them, serve
// the connections and subscribers, each loop its own; requests that may
// wait run on a fixed pool of workers.
class LocalServer {
 public:
  static constexpr base::Clock::duration requestTimeout = std::chrono::seconds(25);
  static constexpr base::Clock::duration heartbeatInterval = std::chrono::seconds(30);
  static constexpr size_t defaultMaxConns = 1024;
  static constexpr size_t defaultWorkers = 16;
  static constexpr size_t defaultRequestBudget = size_t{32} << 20;
  // defaultLoops: one loop per four processors, one to four.
  static size_t defaultLoops();

  std::string path;
  std::shared_ptr<LocalHandler> handler;
  std::shared_ptr<api::broker> broker;
  base::Clock::duration reqTimeout{};
  base::Clock::duration hbInterval{};
  // Connections beyond maxConns are closed as soon as they are accepted.
  size_t maxConns = 0;
  // Requests handled at the same time; the rest wait their turn.
  size_t workers = 0;
  // Loop threads the connections are dealt out to.
  size_t loops = 0;
  // Request bytes buffered across all connections; a connection whose
  // bytes would pass it is refused with the line-limit error.
  size_t requestBudget = 0;

  LocalServer() = default;
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Serve sets the socket up and accepts until ctx ends (then no error).
  base::Status Serve(const base::ContextPtr& ctx);
  // Close closes the listener, removing the socket file.
  base::Status Close();
  // PublishEvent hands the event to the broker; never blocks.
  void PublishEvent(const std::string& event, const base::Json& data);

 private:
  std::shared_ptr<LocalListener> takeListener();

  base::Mutex lis_mu_;
  std::shared_ptr<LocalListener> lis;
};

// The group that is given the socket; created when missing and root.
inline constexpr const char* kSocketGroup = "drovantis";

// ensureSocketGroup gives the socket file to the group "drovantis".
base::Status ensureSocketGroup(const std::string& path);
// socketMode is the socket file's mode on this platform.
mode_t socketMode();

}  // namespace drovantis::api
