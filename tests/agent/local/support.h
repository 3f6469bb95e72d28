// Shared pieces of the hook tests: the agent tests' data directory, log
// capture and event recorder.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/base/files.h"
#include "internal/logx/logx.h"
#include "tests/support/agent/events.h"
#include "tests/support/agent/support.h"

namespace drovantis::agent::testing {

}  // namespace drovantis::agent::testing
