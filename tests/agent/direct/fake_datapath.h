// A Datapath whose readings a test sets and whose probes it counts; every
// read can be made to fail.  Safe for the monitor's tasks and the test
// thread at once.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/dataplane/datapath.h"

namespace drovantis::monitor::testing {

// Tests set readings by peer key through the upper methods and the monitor reads them through the
// overrides. Calls that would change the interface or its peers succeed without altering the
// readings.
class FakeDatapath : public dataplane::Datapath {
 public:
  void SetHandshake(const std::string& key, int64_t at) {
    std::lock_guard lock(mu_);
    handshakes_[key] = {at};
  }
  void SetCounters(const std::string& key, uint64_t rx, uint64_t tx) {
    std::lock_guard lock(mu_);
    counters_[key] = {rx, tx};
  }
  void SetEndpoint(const std::string& key, const std::string& ep) {
    std::lock_guard lock(mu_);
    endpoints_[key] = ep;
  }
  void SetBFD(const std::string& key, dataplane::BFDPeerStats s) {
    std::lock_guard lock(mu_);
    bfd_[key] = s;
  }
  // Fail makes the named read fail: "handshakes", "counters", "state",
  // "bfd" or "probe".
  void Fail(const std::string& what, bool on = true) {
    std::lock_guard lock(mu_);
    failing_[what] = on;
  }
  // Returns a copy made under the lock, so a test can count entries while the monitor goes on
  // adding to the list.
  std::vector<std::string> Probes() {
    std::lock_guard lock(mu_);
    return probes_;
  }
  // Counts attempts, including those made to fail, because the counter rises before the failure
  // switch is looked at. A name not read yet gives 0.
  int Reads(const std::string& what) {
    std::lock_guard lock(mu_);
    return reads_[what];
  }

  base::Status ApplyConfig(const base::ContextPtr&, const dataplane::InterfaceSpec&) override { return base::Ok(); }
  base::Result<dataplane::BFDStatsByPeer> BFDStats(const base::ContextPtr&) override {
    std::lock_guard lock(mu_);
    if (auto e = failed("bfd")) return *e;
    return bfd_;
  }
  base::Status Close() override { return base::Ok(); }
  base::Result<dataplane::CountersByPeer> Counters(const base::ContextPtr&) override {
    std::lock_guard lock(mu_);
    if (auto e = failed("counters")) return *e;
    return counters_;
  }
  // The state is built from the endpoints alone: a peer without SetEndpoint is absent, and the
  // remaining fields stay empty or zero even if counters or handshakes were set for it.
  base::Result<dataplane::State> CurrentState(const base::ContextPtr&) override {
    std::lock_guard lock(mu_);
    if (auto e = failed("state")) return *e;
    dataplane::State s;
    for (const auto& [key, ep] : endpoints_) s.Peers.push_back({key, ep, {}, 0, 0, 0});
    return s;
  }
  base::Status EnsureInterface(const base::ContextPtr&) override { return base::Ok(); }
  base::Result<dataplane::HandshakesByPeer> Handshakes(const base::ContextPtr&) override {
    std::lock_guard lock(mu_);
    if (auto e = failed("handshakes")) return *e;
    return handshakes_;
  }
  std::string IfaceName() override { return "drovantis0"; }
  std::string Name() override { return "kernel"; }
  void RekeyAll() override {}
  base::Status SendProbe(const base::ContextPtr&, const std::string& key) override {
    std::lock_guard lock(mu_);
    // Recorded before the failure check, so refused probes appear in Probes() too; the BFD sender
    // test counts probes while they are set to fail.
    probes_.push_back(key);
    if (auto e = failed("probe")) return *e;
    return base::Ok();
  }
  base::Status SetPeerAllowed(const base::ContextPtr&, const std::string&, const std::vector<std::string>&) override {
    return base::Ok();
  }
  base::Status SetPeerEndpoint(const base::ContextPtr&, const std::string&, const std::string&) override {
    return base::Ok();
  }
  bool SupportsTrustSrc() override { return false; }

 private:
  // The caller must already hold mu_. The mutex is not recursive, so locking it again here would
  // be an error. An empty result means the read may go on; otherwise the caller returns the held
  // error as its own result.
  std::optional<std::unexpected<base::Error>> failed(const std::string& what) {
    ++reads_[what];
    if (!failing_[what]) return std::nullopt;
    return base::Fail(base::Errorf("{} read failed", what));
  }

  // Guards all the fields below, which the test thread writes while the monitor's tasks read.
  std::mutex mu_;
  dataplane::HandshakesByPeer handshakes_;
  dataplane::CountersByPeer counters_;
  std::map<std::string, std::string> endpoints_;
  dataplane::BFDStatsByPeer bfd_;
  std::map<std::string, bool> failing_;
  std::map<std::string, int> reads_;
  std::vector<std::string> probes_;
};

}  // namespace drovantis::monitor::testing
