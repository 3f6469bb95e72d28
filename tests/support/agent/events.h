// The events the agent publishes, recorded for its in-process tests, and
// the fixture base that captures them with the process log.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/profile/globals.h"
#include "internal/base/json.h"
#include "tests/support/agent/support.h"

namespace drovantis::agent::testing {

struct Event {
  std::string name;
  base::Json data;
};

// EventLog records what its Sink is given, from any thread.
class EventLog {
 public:
  Publisher Sink() {
    return [this](const std::string& name, const base::Json& data) {
      std::lock_guard<std::mutex> lk(mu_);
      events_.push_back({name, data});
    };
  }
  std::vector<Event> All() {
    std::lock_guard<std::mutex> lk(mu_);
    return events_;
  }
  // Take is every event so far, which it forgets.
  std::vector<Event> Take() {
    std::lock_guard<std::mutex> lk(mu_);
    return std::exchange(events_, {});
  }
  // Count is how many events of this name were about cluster.
  size_t Count(const std::string& name, const std::string& cluster) {
    size_t n = 0;
    for (const auto& [e, d] : All()) n += e == name && d.value("cluster", "") == cluster;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

// ObservedTest captures the process log at info into log_ and the
// published events into events_ from SetUp to TearDown; a fixture that
// overrides either calls it first.
class ObservedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = CaptureLogs("info");
    SetPublisher(events_.Sink());
  }
  void TearDown() override { SetPublisher(nullptr); }

  std::shared_ptr<LogCapture> log_;
  EventLog events_;
};

}  // namespace drovantis::agent::testing
