// Host-network stand-ins for the sync and apply tests: a firewall, a NAT
// back-end and a split-DNS back-end that record what they were asked, and
// a scope that installs them (and a recording command runner) for one test.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/agent/profile/seams.h"
#include "internal/base/command.h"
#include "internal/dataplane/datapath.h"

namespace drovantis::agent::testing {

// Stands in for the host and the tunnel engine, noting calls and giving fixed answers. A host fake
// writes short text lines to a Journal, and HostNetScope creates one journal per kind, so a test
// reads the same object the fake writes to. The scope installs the set when built and resets it
// when destroyed, so it must outlive the calls under test. FakeDatapath is handed to a profile
// directly and keeps its state in public fields. Tests compare journal lines word for word, so
// their format is part of the contract.
class Journal {
 public:
  void Add(std::string s) {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.push_back(std::move(s));
  }
  // Returns a copy taken under the lock, so a caller can compare it while other threads go on
  // adding.
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.clear();
  }

 private:
  // Mutable, so that the const Lines can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class FakeFwCmd : public firewall::Cmd {
 public:
  // fail makes only the two allow calls fail.
  explicit FakeFwCmd(std::shared_ptr<Journal> j, bool fail = false) : j_(std::move(j)), fail_(fail) {}
  base::Status Allow(int port, const std::string& proto) override { return Note(fmt::format("allow {}/{}", port, proto)); }
  base::Status AllowOnIface(const std::string& iface, int port, const std::string& proto) override {
    return Note(fmt::format("allow {}/{}@{}", port, proto, iface));
  }
  // Removal bypasses Note, so it succeeds even when openings are set to fail.
  base::Status Remove(int port, const std::string& proto) override {
    j_->Add(fmt::format("remove {}/{}", port, proto));
    return base::Ok();
  }
  base::Status RemoveOnIface(const std::string& iface, int port, const std::string& proto) override {
    j_->Add(fmt::format("remove {}/{}@{}", port, proto, iface));
    return base::Ok();
  }

 private:
  base::Status Note(std::string s) {
    // Recorded before the failure is decided, so a refused opening still leaves its line.
    j_->Add(s);
    if (fail_) return base::Fail(base::Errorf("ufw refused"));
    return base::Ok();
  }
  std::shared_ptr<Journal> j_;
  bool fail_;
};

class FakeNat : public nat::Backend {
 public:
  explicit FakeNat(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
  // The bare "disable" differs from "disable <iface>", which lets a test tell a general shutdown
  // from that of one interface.
  base::Status Disable() override { return Note("disable"); }
  base::Status DisableIface(const std::string& iface) override { return Note("disable " + iface); }
  base::Status DisableRelay(const std::string& iface) override { return Note("disable-relay " + iface); }
  base::Status Enable(const std::string& iface) override { return Note("enable " + iface); }
  std::string Name() const override { return "fake"; }
  base::Status Relay(const std::string& iface) override { return Note("relay " + iface); }

 private:
  base::Status Note(std::string s) {
    j_->Add(std::move(s));
    return base::Ok();
  }
  std::shared_ptr<Journal> j_;
};

class FakeDns : public dns::SplitDNS {
 public:
  explicit FakeDns(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
  base::Status Apply(const std::string& iface, const std::string& zone, const std::string& server) override {
    // The line is added even when the call then fails, so an empty journal proves that Apply was
    // not called.
    j_->Add(fmt::format("apply {} {} {}", iface, zone, server));
    if (fail) return base::Fail(base::Errorf("resolvectl failed"));
    return base::Ok();
  }
  base::Status Remove(const std::string& iface, const std::string& zone) override {
    j_->Add(fmt::format("remove {} {}", iface, zone));
    return base::Ok();
  }
  // Affects Apply only. It is neither locked nor atomic, so change it while no other thread is in
  // Apply.
  bool fail = false;

 private:
  std::shared_ptr<Journal> j_;
};

// FakeRouteOps records the teardown calls; nothing reaches the host.
class FakeRouteOps : public dataplane::RouteOps {
 public:
  explicit FakeRouteOps(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
  void AddHostRoute(const std::string& ip, const std::string&) override { j_->Add("add-host " + ip); }
  // The chain calls leave no line, so a journal cannot show whether they happened.
  void ChainRuleAdd(int, const std::string&, const std::string&) override {}
  void ChainRuleDel(int, const std::string&, const std::string&) override {}
  void ChainTableApply(int, const std::string&) override {}
  void ChainTableSweep(const std::map<int, std::string>&) override {}
  std::string DefaultIface() override { return "eth-test"; }
  void DelHostRoute(const std::string& ip, const std::string&) override { j_->Add("del-host " + ip); }
  void ExitOff(const std::string& tun) override { j_->Add("exit-off " + tun); }
  // Only the tunnel name is kept; the two address lists are not checkable through the journal.
  void ExitOn(const std::string& tun, const std::vector<std::string>&, const std::vector<std::string>&) override {
    j_->Add("exit-on " + tun);
  }
  void ExitRefresh(const std::string&, const std::vector<std::string>&, const std::vector<std::string>&) override {}
  // Code that asks first is told that no host route exists yet.
  bool HasHostRoute(const std::string&, const std::string&) override { return false; }
  std::pair<std::string, std::string> PhysSubnet(const std::string&) override { return {}; }
  void RouteReplace(const std::string& network, const std::string& iface) override {
    j_->Add("route " + network + " " + iface);
  }
  void SetUpIface(const std::string&, const std::string&) override {}
  void TeardownExitPolicy() override { j_->Add("exit-teardown"); }
  void TeardownSpokeNet(const std::string& iface) override { j_->Add("teardown " + iface); }

 private:
  std::shared_ptr<Journal> j_;
};

// HostNetScope installs the fakes for its lifetime.  Without an applier of
// its own a test's spoke routes are only counted: nothing reaches the host.
class HostNetScope {
 public:
  // A caller's own applier replaces the default one but is still counted. fwFails makes the
  // firewall refuse openings. routeApplies has a member initializer, so it already exists when the
  // body copies it.
  explicit HostNetScope(RoutesApplier routes = nullptr, bool fwFails = false)
      : fw(std::make_shared<Journal>()), nat(std::make_shared<Journal>()), dns(std::make_shared<Journal>()),
        routeOps(std::make_shared<Journal>()), runner(std::make_shared<base::FakeRunner>()) {
    dnsBackend = std::make_shared<FakeDns>(dns);
    HostNetSeams s;
    s.fw = std::make_shared<firewall::Manager>(std::make_unique<FakeFwCmd>(fw, fwFails), true);
    s.nat = std::make_shared<nat::Manager>(std::make_unique<FakeNat>(nat), *runner);
    s.dns = dnsBackend;
    s.routes = std::make_shared<FakeRouteOps>(routeOps);
    // The lambda below shares ownership of the counter instead of capturing this, so it stays
    // valid even if it is kept longer than the scope.
    auto count = routeApplies;
    if (!routes) {
      routes = [](const dataplane::SpokeRoutesState& prev, const std::string&, const dataplane::InterfaceSpec& spec) {
        // Starts from the previous state and replaces only the host routes, so other fields carry
        // over from one apply to the next.
        dataplane::SpokeRoutesState st = prev;
        st.HostRoutes = spec.HostRoutes;
        return st;
      };
    }
    s.applyRoutes = [count, routes](const dataplane::SpokeRoutesState& prev, const std::string& iface,
                                    const dataplane::InterfaceSpec& spec) {
      // Counted before the applier runs, so the number is of attempts, whatever the applier
      // returns.
      ++*count;
      return routes(prev, iface, spec);
    };
    SetHostNetForTest(std::move(s));
  }
  // The reset takes no account of which scope installed the fakes, so keep one scope alive at a
  // time and end it before building another.
  ~HostNetScope() { ResetHostNetForTest(); }
  // A copy's destructor would remove the fakes while the original still relies on them.
  HostNetScope(const HostNetScope&) = delete;
  HostNetScope& operator=(const HostNetScope&) = delete;

  std::shared_ptr<Journal> fw, nat, dns, routeOps;
  std::shared_ptr<base::FakeRunner> runner;
  std::shared_ptr<std::atomic<int>> routeApplies = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<FakeDns> dnsBackend;
};

}  // namespace drovantis::agent::testing

namespace drovantis::agent::testing {

// FakeDatapath keeps the last applied tunnel in memory; each operation can
// be made to fail.
class FakeDatapath : public dataplane::Datapath {
 public:
  // A refused call still raises applies but leaves applied at the previous tunnel, as an engine
  // that keeps its old configuration would.
  base::Status ApplyConfig(const base::ContextPtr&, const dataplane::InterfaceSpec& spec) override {
    std::lock_guard<std::mutex> lk(mu);
    applies++;
    if (failApply) return base::Fail(base::Errorf("engine refused"));
    applied = spec;
    return base::Ok();
  }
  base::Result<dataplane::BFDStatsByPeer> BFDStats(const base::ContextPtr&) override { return dataplane::BFDStatsByPeer{}; }
  base::Status Close() override { return base::Ok(); }
  base::Result<dataplane::CountersByPeer> Counters(const base::ContextPtr&) override {
    return dataplane::CountersByPeer{};
  }
  base::Result<dataplane::State> CurrentState(const base::ContextPtr&) override {
    std::lock_guard<std::mutex> lk(mu);
    // Before the first successful apply there is no state to report, so this fails even with
    // failState unset.
    if (failState || !applied) return base::Failf("userspace: интерфейс drovantis0 не инициализирован");
    dataplane::State st;
    st.Name = applied->Name;
    // Keys, endpoints and addresses mirror the applied tunnel; the trailing numbers are the same
    // for each peer, whatever was sent.
    for (const auto& p : applied->Peers) st.Peers.push_back({p.PublicKey, p.Endpoint, p.AllowedIPs, 1700000000, 10, 20});
    return st;
  }
  base::Status EnsureInterface(const base::ContextPtr&) override {
    std::lock_guard<std::mutex> lk(mu);
    if (failEnsure) return base::Fail(base::Errorf("no tun"));
    return base::Ok();
  }
  base::Result<dataplane::HandshakesByPeer> Handshakes(const base::ContextPtr&) override {
    return dataplane::HandshakesByPeer{};
  }
  std::string IfaceName() override { return "drovantis0"; }
  std::string Name() override { return "userspace"; }
  void RekeyAll() override {
    std::lock_guard<std::mutex> lk(mu);
    rekeys++;
  }
  // Probes succeed without being recorded, so this class cannot show whether one was sent.
  base::Status SendProbe(const base::ContextPtr&, const std::string&) override { return base::Ok(); }
  base::Status SetPeerAllowed(const base::ContextPtr&, const std::string&, const std::vector<std::string>&) override {
    return base::Ok();
  }
  base::Status SetPeerEndpoint(const base::ContextPtr&, const std::string&, const std::string&) override {
    return base::Ok();
  }
  bool SupportsTrustSrc() override { return true; }

  // The methods that touch the fields below lock this. Tests read them directly, which is sound
  // only while no other thread is calling in.
  std::mutex mu;
  std::optional<dataplane::InterfaceSpec> applied;
  int applies = 0, rekeys = 0;
  // Each switch stays on until a test clears it, so clear it before expecting a success.
  bool failApply = false, failEnsure = false, failState = false;
};

}  // namespace drovantis::agent::testing
