#include "internal/api/client_metrics.h"

namespace drovantis::api {

// The request trace of the metrics package is not there yet; calls are
// handed over here once it is.
void RecordCall(std::string_view, std::chrono::system_clock::time_point,
                std::chrono::steady_clock::duration, int) {}

}  // namespace drovantis::api
