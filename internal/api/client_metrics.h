// Where the hub client hands each finished RPC to the request trace.
#pragma once

#include <chrono>
#include <string_view>

namespace drovantis::api {

void RecordCall(std::string_view method, std::chrono::system_clock::time_point start,
                std::chrono::steady_clock::duration took, int code);

}  // namespace drovantis::api
