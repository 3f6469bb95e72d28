// A data plane that records the path switches supervision and the epoch
// holds make, and can refuse them; its readings are the monitor fake's.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/agent/direct/fake_datapath.h"

namespace drovantis::agent::testing {

// Records the path switches made through the data plane interface so that a test can compare them,
// in order, with what it expected. Setters append and getters copy under one mutex, so a test may
// look while another thread switches paths. Handshakes, counters and the other readings come from
// the FakeDatapath base.
class SwitchingDatapath : public monitor::testing::FakeDatapath, public dataplane::HandshakeKicker {
 public:
  struct Call {
    std::string key;
    std::vector<std::string> value;  // allowed IPs, or the one endpoint
    bool operator==(const Call&) const = default;
  };

  explicit SwitchingDatapath(std::string name = "kernel") : name_(std::move(name)) {}

  void FailAllowed(bool on) {
    std::lock_guard lock(mu_);
    failAllowed_ = on;
  }
  // Returns a copy, so the caller can compare it after the lock is gone and later calls do not
  // change it.
  std::vector<Call> Allowed() {
    std::lock_guard lock(mu_);
    return allowed_;
  }
  std::vector<Call> Endpoints() {
    std::lock_guard lock(mu_);
    return endpoints_;
  }
  int Kicks() {
    std::lock_guard lock(mu_);
    return kicks_;
  }
  // Drops the recorded calls only; the kick count and the refusal switch stay as they are.
  void Clear() {
    std::lock_guard lock(mu_);
    allowed_.clear();
    endpoints_.clear();
  }

  std::string Name() override { return name_; }
  base::Status SetPeerAllowed(const base::ContextPtr&, const std::string& key,
                              const std::vector<std::string>& allowed) override {
    std::lock_guard lock(mu_);
    // Refuses before recording, so Allowed() lists accepted changes only. Endpoint changes are not
    // affected by this switch.
    if (failAllowed_) return base::Fail(base::Errorf("set allowed refused"));
    allowed_.push_back({key, allowed});
    return base::Ok();
  }
  base::Status SetPeerEndpoint(const base::ContextPtr&, const std::string& key, const std::string& ep) override {
    std::lock_guard lock(mu_);
    endpoints_.push_back({key, {ep}});
    return base::Ok();
  }
  void KickHandshakes() override {
    std::lock_guard lock(mu_);
    ++kicks_;
  }

 private:
  const std::string name_;
  std::mutex mu_;
  bool failAllowed_ = false;
  std::vector<Call> allowed_;
  std::vector<Call> endpoints_;
  int kicks_ = 0;
};

}  // namespace drovantis::agent::testing
