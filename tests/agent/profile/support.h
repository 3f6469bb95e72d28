// Pieces of the profile tests: a recording Datapath, the back-end
// factory that makes them and a clean tuning environment; the data
// directory, the log capture and the event recorder are shared
// (tests/support/agent).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/agent/profile/identity_files.h"
#include "internal/agent/profile/profile.h"
#include "internal/agent/profile/seams.h"
#include "internal/base/files.h"
#include "internal/logx/logx.h"
#include "tests/support/agent/events.h"
#include "tests/support/agent/support.h"

namespace drovantis::agent::testing {

// FakeDatapath records what the lifecycle asks of a back-end.
class FakeDatapath : public dataplane::Datapath {
 public:
  explicit FakeDatapath(std::string iface) : iface_(std::move(iface)) {}
  // Keeps each requested configuration in call order, so a test can check what was applied and
  // when.
  base::Status ApplyConfig(const base::ContextPtr&, const dataplane::InterfaceSpec& s) override {
    std::lock_guard<std::mutex> lk(mu_);
    applied_.push_back(s);
    return base::Ok();
  }
  base::Result<dataplane::BFDStatsByPeer> BFDStats(const base::ContextPtr&) override { return {}; }
  base::Status Close() override {
    // Counts calls and does not guard against a second one, so a test can see a back-end being
    // closed twice.
    closes++;
    return base::Ok();
  }
  base::Result<dataplane::CountersByPeer> Counters(const base::ContextPtr&) override { return {}; }
  base::Result<dataplane::State> CurrentState(const base::ContextPtr&) override { return dataplane::State{}; }
  base::Status EnsureInterface(const base::ContextPtr&) override {
    ensures++;
    return base::Ok();
  }
  base::Result<dataplane::HandshakesByPeer> Handshakes(const base::ContextPtr&) override { return {}; }
  // Returns the name given to the factory, which lets a test match a back-end to its profile.
  std::string IfaceName() override { return iface_; }
  std::string Name() override { return "userspace"; }
  void RekeyAll() override {}
  base::Status SendProbe(const base::ContextPtr&, const std::string&) override { return base::Ok(); }
  base::Status SetPeerAllowed(const base::ContextPtr&, const std::string&, const std::vector<std::string>&) override {
    return base::Ok();
  }
  base::Status SetPeerEndpoint(const base::ContextPtr&, const std::string&, const std::string&) override {
    return base::Ok();
  }
  bool SupportsTrustSrc() override { return false; }

  // Returns a copy made under the lock, so the caller can walk it while other threads keep
  // applying.
  std::vector<dataplane::InterfaceSpec> Applied() {
    std::lock_guard<std::mutex> lk(mu_);
    return applied_;
  }

  // Atomic, so tests can read the counters directly without taking mu_.
  std::atomic<int> closes{0};
  std::atomic<int> ensures{0};

 private:
  std::string iface_;
  // Guards applied_; iface_ is not changed after construction.
  std::mutex mu_;
  std::vector<dataplane::InterfaceSpec> applied_;
};

// FakeBackends installs a Datapath factory that makes FakeDatapaths and
// remembers every one by interface name.
class FakeBackends {
 public:
  // Installing here means that declaring the object is enough. It must outlive any use of the
  // factory, because the installed function points back to it.
  FakeBackends() { Install(); }
  // Puts the seams back before the members die; otherwise the global factory would keep a dangling
  // pointer.
  ~FakeBackends() { ResetHostNetForTest(); }
  // The argument lets a test replace other seams too, but its datapath and resolve are overwritten
  // here. Calling it again keeps the back-ends made so far.
  void Install(HostNetSeams extra = {}) {
    extra.datapath = [this](const std::string& kind, const std::string& iface)
        -> base::Result<dataplane::DatapathPtr> {
      std::lock_guard<std::mutex> lk(mu_);
      // Recorded before the failure check, so refused requests are in the list too.
      kinds_.push_back(kind);
      // The text goes in as an argument and not as the format, so braces in it do no harm. A
      // failed request adds nothing to made_.
      if (!fail_.empty()) return base::Failf("{}", fail_);
      auto dp = std::make_shared<FakeDatapath>(iface);
      // The extra reference keeps the back-end alive after the profile drops it, so its counters
      // can still be read.
      made_.push_back(dp);
      return dp;
    };
    // "auto" becomes "userspace" without looking at the host; other kinds pass through unchanged.
    extra.resolve = [](const std::string& kind) { return kind == "auto" ? std::string("userspace") : kind; };
    SetHostNetForTest(std::move(extra));
  }
  // Applies to later requests, and an empty text makes them succeed again.
  void FailWith(std::string text) {
    std::lock_guard<std::mutex> lk(mu_);
    fail_ = std::move(text);
  }
  // Counts back-ends that were really made, not requests.
  size_t Made() {
    std::lock_guard<std::mutex> lk(mu_);
    return made_.size();
  }
  // The list is a copy, but it points to the same back-ends, so their counters stay current.
  std::vector<std::shared_ptr<FakeDatapath>> All() {
    std::lock_guard<std::mutex> lk(mu_);
    return made_;
  }

 private:
  std::mutex mu_;
  std::string fail_;
  std::vector<std::string> kinds_;
  std::vector<std::shared_ptr<FakeDatapath>> made_;
};

// Clean environment for the tuning keys a profile reads.
class TuningEnv {
 public:
  TuningEnv() {
    for (const char* k : kKeys) {
      // The value is copied before unsetenv, since the pointer from getenv may not survive the
      // change. A variable that was not set is not saved and so stays unset at the end.
      if (const char* v = std::getenv(k)) saved_.emplace_back(k, v);
      unsetenv(k);
    }
  }
  ~TuningEnv() {
    // First drops whatever the test set, then restores the saved values, so variables that were
    // unset at the start do not leak into the next test.
    for (const char* k : kKeys) unsetenv(k);
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }
  // A key not listed here is neither cleared nor restored, so a new tuning variable has to be
  // added to keep the tests independent of the caller's environment.
  static constexpr const char* kKeys[] = {
      "DROVANTIS_P2P_PORT",          "DROVANTIS_P2P_FALLBACK_S", "DROVANTIS_P2P_RX_WINDOW_S",
      "DROVANTIS_P2P_RX_STALE_S",    "DROVANTIS_P2P_IDLE_TTL_S", "DROVANTIS_P2P_PROBE_S",
      "DROVANTIS_P2P_PROBE_K",       "DROVANTIS_P2P_RETRY_S",    "DROVANTIS_P2P_HS_FRESH_S",
      "DROVANTIS_P2P_PULSE_S",       "DROVANTIS_P2P_BACKOFF_MAX_S", "DROVANTIS_BFD_ENABLED",
      "DROVANTIS_BFD_INTERVAL_MS",   "DROVANTIS_BFD_LOSS",
  };

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// The registry is global and outlives a test, so profiles left in it would be seen by the next
// one. ProfilesMu must not already be held by the caller.
inline void ClearRegistry() {
  std::lock_guard<std::mutex> lk(ProfilesMu);
  agentProfiles.clear();
}

}  // namespace drovantis::agent::testing
