// Shared pieces of the hook tests: the agent tests' data directory and
// log capture, and an event recorder.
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
#include "tests/support/agent/support.h"

namespace drovantis::agent::testing {

struct Event {
  std::string name;
  base::Json data;
};

class EventLog {
 public:
  Publisher Sink() {
    return [this](const std::string& name, const base::Json& data) {
      std::lock_guard<std::mutex> lk(mu_);
      events_.push_back({name, data});
    };
  }
  std::vector<Event> Take() {
    std::lock_guard<std::mutex> lk(mu_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace drovantis::agent::testing
