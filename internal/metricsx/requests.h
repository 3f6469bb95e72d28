// The most recent hub RPCs, recorded by the hub client's interceptor and
// shown at /debug/requests.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace drovantis::metricsx {

inline constexpr size_t kRecentRPCs = 100;

struct RPCRecord {
  std::string method;
  std::chrono::system_clock::time_point start;
  std::chrono::nanoseconds duration{0};
  std::string status;
};

// RecordRPC keeps the call; only the newest kRecentRPCs are kept.
void RecordRPC(std::string method, std::chrono::system_clock::time_point start, std::chrono::nanoseconds duration,
               std::string status);
// RecentRPCs gives the kept calls, newest first.
std::vector<RPCRecord> RecentRPCs();
// RequestsPage is the text of /debug/requests.
std::string RequestsPage();

}  // namespace drovantis::metricsx
