/*
 * Keeps the latest calls in one process-wide queue behind a mutex. RecordRPC adds at the back and
 * trims the front, and RecentRPCs copies the queue in reverse. RequestsPage formats that copy, so
 * recording is not blocked while the text is built.
 */
#include <deque>
#include <mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "internal/base/gofmt.h"
#include "internal/metricsx/requests.h"

namespace drovantis::metricsx {
namespace {

struct Ring {
  std::mutex mu;
  std::deque<RPCRecord> calls;  // oldest first
};

Ring& Recent() {
  // Never deleted, so a thread still running during exit can go on recording.
  static Ring* r = new Ring;
  return *r;
}

std::string FormatStart(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  // Division truncates toward zero, so times before 1970 need a step down: -1500 ms gives -1 s and
  // a rest of -500, which becomes -2 s and .500.
  if (ms % 1000 < 0) --secs;
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", fmt::gmtime(secs), ((ms % 1000) + 1000) % 1000);
}

}  // namespace

void RecordRPC(std::string method, std::chrono::system_clock::time_point start, std::chrono::nanoseconds duration,
               std::string status) {
  Ring& r = Recent();
  std::lock_guard lock(r.mu);
  r.calls.push_back(RPCRecord{std::move(method), start, duration, std::move(status)});
  while (r.calls.size() > kRecentRPCs) r.calls.pop_front();
}

std::vector<RPCRecord> RecentRPCs() {
  Ring& r = Recent();
  std::lock_guard lock(r.mu);
  return std::vector<RPCRecord>(r.calls.rbegin(), r.calls.rend());
}

std::string RequestsPage() {
  std::vector<RPCRecord> calls = RecentRPCs();
  std::string out = fmt::format("recent hub RPCs: {} (newest first, at most {})\n", calls.size(), kRecentRPCs);
  for (const auto& c : calls) {
    out += fmt::format("{}  {:>12}  {}  {}\n", FormatStart(c.start), base::FormatDuration(c.duration), c.method,
                       c.status);
  }
  return out;
}

}  // namespace drovantis::metricsx
