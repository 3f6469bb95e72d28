/*
 * Turns request lines into answer lines for the local socket. A line can first go through
 * tryInline, which answers it, reports a subscribe or hands back the parsed request. What is left
 * runs on a worker in runJob, which parses the line if that is still to be done and calls the
 * handler. The job's state decides whether the worker may write, the line's bytes go back to the
 * shared budget, and the outcome reaches the loop through the mailbox.
 */
#include "internal/api/local/local_work.h"

#include "internal/api/local/local_server.h"

#include <sys/socket.h>
#include <cerrno>

namespace drovantis::api::localwork {

PeerCred peerCred(int fd) {
  ucred uc{};
  socklen_t len = sizeof(uc);
  // A failed lookup gives the default PeerCred. Its Uid is 0 as well, so users of the result must
  // check Known before they compare ids.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0) return {};
  return PeerCred{true, uc.uid, uc.gid, uc.pid};
}

namespace {

LocalResponse dispatch(const WorkEnv& env, const PeerCred& peer, const LocalRequest& req) {
  if (!env.handler) return {req.Id, nullptr, "local: нет обработчика"};
  try {
    auto r = env.handler->Handle(RequestContext{env.ctx, peer}, req.Method, req.Params);
    if (!r) return {req.Id, nullptr, r.error().Message()};
    return {req.Id, std::move(*r), ""};
  } catch (const std::exception& e) {
    // A faulty method must not take the whole agent down with it.
    return {req.Id, nullptr, fmt::format("local: {}: {}", req.Method, e.what())};
  }
}

}  // namespace

InlineOutcome tryInline(LocalHandler* handler, std::string_view line) {
  InlineOutcome out;
  auto req = parseRequest(line);
  if (!req) {
    out.kind = InlineOutcome::kAnswered;
    // No request came out of the parse, so there is no id to echo and the answer carries 0.
    out.bytes = answerLine({0, nullptr, req.error().Message()});
    return out;
  }
  if (req->Method == "subscribe") {
    out.kind = InlineOutcome::kSubscribe;
    out.id = req->Id;
    return out;
  }
  if (handler) {
    std::optional<base::Result<std::shared_ptr<const std::string>>> r;
    try {
      r = handler->HandleInlineEncoded(req->Method, req->Params);
    } catch (const std::exception& e) {
      // An exception counts as an answer. Leaving r empty instead would send the request on to a
      // worker and run it a second time through Handle.
      r = base::Result<std::shared_ptr<const std::string>>(base::Failf("local: {}: {}", req->Method, e.what()));
    }
    if (r) {
      out.kind = InlineOutcome::kAnswered;
      // The stars unwrap the optional, the Result and the pointer in turn, so a successful result
      // must hold a non-null pointer.
      out.bytes = *r ? resultLine(req->Id, ***r) : answerLine({req->Id, nullptr, r->error().Message()});
      return out;
    }
  }
  // kind still has its default, kForWorker. The parsed request goes along so that the worker need
  // not parse the line again.
  out.req = std::move(*req);
  return out;
}

// result must be one complete JSON value without a raw line feed, since it is pasted in as it
// stands: id 7 and {"a":1} give {"id":7,"result":{"a":1},"error":""} and a line feed.
std::string resultLine(int64_t id, std::string_view result) {
  // encodeResponse's layout, with the empty error it encodes as "".
  return fmt::format("{{\"id\":{},\"result\":{},\"error\":\"\"}}\n", id, result);
}

std::string answerLine(const LocalResponse& resp) {
  auto line = encodeResponse(resp);
  if (!line) {
    auto err = base::Wrapf(line.error(), "local: marshal: ");
    // The second try drops the result and keeps only the message. If even that cannot be encoded,
    // the fixed text below needs nothing but the number.
    line = encodeResponse({resp.Id, nullptr, err.Message()});
    if (!line) line = fmt::format("{{\"id\":{},\"result\":null,\"error\":\"local: marshal\"}}", resp.Id);
  }
  line->push_back('\n');
  return std::move(*line);
}

namespace {

// sendAnswer writes what the socket takes at once and gives the rest, for
// the loop to finish.  Writing here saves the answer a hand-over to the
// loop's thread; the loop does not touch the connection meanwhile.
std::string sendAnswer(Job& job, std::string bytes) {
  // The claim comes before the first byte: if the loop has already given the request up, writing
  // here would put a second answer on the connection.
  if (!job.Claim(Job::kAnswered)) return {};
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_DONTWAIT keeps a slow reader from holding the worker, and MSG_NOSIGNAL turns a closed
    // peer into an error instead of SIGPIPE. If 600 of 1000 bytes are taken, the last 400 are
    // returned.
    ssize_t n = ::send(job.sock->fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // full, or the peer is gone: the loop finds out which
  }
  bytes.erase(0, sent);
  return bytes;
}

}  // namespace

void runJob(const std::shared_ptr<WorkEnv>& env, const std::shared_ptr<Job>& job) {
  Mailbox::Answer a;
  a.conn = job->conn;
  a.seq = job->seq;
  // Read before release empties the line. It is 0 when the loop parsed the line already, and the
  // budget then stays as it is.
  const size_t n = job->line.size();
  auto release = [&] {
    // Swapping with a temporary frees the memory itself, which clear() need not do, before the
    // bytes leave the budget.
    std::string().swap(job->line);
    env->budget->used -= n;
    a.freed = n;
  };
  if (job->GivenUp()) {
    release();
  } else {
    auto req = job->req ? base::Result<LocalRequest>(std::move(*job->req)) : parseRequest(job->line);
    // The line goes back before the handler runs, so a long request does not hold budget while it
    // works.
    release();
    if (!req) {
      a.bytes = sendAnswer(*job, answerLine({0, nullptr, req.error().Message()}));
    } else if (req->Method == "subscribe") {
      a.subscribe = true;
      a.id = req->Id;
    } else {
      // The id and the limit are stored before dispatch, because the loop may need them while the
      // handler is still running.
      job->id = req->Id;
      job->limitNs =
          std::chrono::duration_cast<std::chrono::nanoseconds>(MethodLimit(req->Method, req->Params)).count();
      a.bytes = sendAnswer(*job, answerLine(dispatch(*env, job->peer, *req)));
    }
  }
  // A job that was given up is posted too, with no bytes to write, so that the loop still learns
  // what was freed.
  env->mail->PostAnswer(std::move(a));
}

}  // namespace drovantis::api::localwork

namespace drovantis::api {

std::optional<base::Result<std::shared_ptr<const std::string>>> LocalHandler::HandleInlineEncoded(
    const std::string& method, const base::Json& params) {
  auto r = HandleInline(method, params);
  if (!r) return std::nullopt;
  if (!*r) return base::Fail(r->error());
  auto text = base::EncodeJSON(**r);
  if (!text) return base::Fail(base::Wrapf(text.error(), "local: marshal: "));
  return std::make_shared<const std::string>(std::move(*text));
}

base::Clock::duration MethodLimit(const std::string& method, const base::Json& params) {
  if (method != "speedtest") return base::Clock::duration::zero();
  // The hook's reading of duration: a number whose whole part is above 0,
  // else 5; one phase lasts at most 15 s.
  int64_t phase = 5;
  if (params.is_object()) {
    auto it = params.find("duration");
    if (it != params.end() && it->is_number()) {
      const double d = it->get<double>();
      // The range is tested before the cast, so huge values never reach it, and NaN fails the
      // first test and leaves 5. A duration of 7.9 counts as 7 and gives 44 s, 0.5 gives 40 s and
      // 100 gives 60 s.
      if (d >= 1) phase = d >= 15 ? 15 : static_cast<int64_t>(d);
    }
  }
  return std::chrono::seconds(2 * phase + 30);
}

}  // namespace drovantis::api
