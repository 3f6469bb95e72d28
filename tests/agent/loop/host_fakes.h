// Recording stand-ins for the host-network managers, so lifecycle tests
// run without root and can see what a teardown removed.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "internal/agent/profile/seams.h"
#include "internal/base/command.h"

namespace drovantis::agent::testing {

// Calls records "what arg arg" lines in order across all fakes.
class Calls {
 public:
  // Locked because a fake may be called from a loop's thread while the test thread reads the
  // record.
  void Add(std::string line) {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.push_back(std::move(line));
  }
  // Empties the record as it returns it, so each check sees only the calls made since the previous
  // Take.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lk(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Only host routes and the spoke teardown are recorded. The other changes do nothing and leave no
// line, so a test cannot tell from Calls whether they were requested.
class FakeRoutes : public dataplane::RouteOps {
 public:
  explicit FakeRoutes(Calls& c) : c_(c) {}
  void AddHostRoute(const std::string& ip, const std::string& phys) override { c_.Add("route add " + ip + " " + phys); }
  void ChainRuleAdd(int, const std::string&, const std::string&) override {}
  void ChainRuleDel(int, const std::string&, const std::string&) override {}
  void ChainTableApply(int, const std::string&) override {}
  void ChainTableSweep(const std::map<int, std::string>&) override {}
  std::string DefaultIface() override { return "eth9"; }
  void DelHostRoute(const std::string& ip, const std::string& phys) override { c_.Add("route del " + ip + " " + phys); }
  void ExitOff(const std::string&) override {}
  void ExitOn(const std::string&, const std::vector<std::string>&, const std::vector<std::string>&) override {}
  void ExitRefresh(const std::string&, const std::vector<std::string>&, const std::vector<std::string>&) override {}
  // Stays false even after AddHostRoute, because the fake keeps no table of routes.
  bool HasHostRoute(const std::string&, const std::string&) override { return false; }
  std::pair<std::string, std::string> PhysSubnet(const std::string&) override { return {}; }
  void RouteReplace(const std::string&, const std::string&) override {}
  void SetUpIface(const std::string&, const std::string&) override {}
  void TeardownExitPolicy() override {}
  void TeardownSpokeNet(const std::string& iface) override { c_.Add("route teardown " + iface); }

 private:
  Calls& c_;
};

class FakeDNS : public dns::SplitDNS {
 public:
  explicit FakeDNS(Calls& c) : c_(c) {}
  base::Status Apply(const std::string& iface, const std::string& zone, const std::string& server) override {
    c_.Add("dns apply " + iface + " " + zone + " " + server);
    return base::Ok();
  }
  base::Status Remove(const std::string& iface, const std::string& zone) override {
    // Recorded before the failure is returned, so a failed removal still shows as attempted.
    c_.Add("dns remove " + iface + " " + zone);
    if (failRemove) return base::Failf("resolvectl: boom");
    return base::Ok();
  }
  // Set by a test to make Remove fail; Apply is not affected.
  bool failRemove = false;

 private:
  Calls& c_;
};

// Records switching per interface only; Disable and the relay calls succeed without leaving a
// line.
class FakeNatBackend : public nat::Backend {
 public:
  explicit FakeNatBackend(Calls& c) : c_(c) {}
  base::Status Disable() override { return base::Ok(); }
  base::Status DisableIface(const std::string& iface) override {
    c_.Add("nat off " + iface);
    return base::Ok();
  }
  base::Status DisableRelay(const std::string&) override { return base::Ok(); }
  base::Status Enable(const std::string& iface) override {
    c_.Add("nat on " + iface);
    return base::Ok();
  }
  std::string Name() const override { return "fake"; }
  base::Status Relay(const std::string&) override { return base::Ok(); }

 private:
  Calls& c_;
};

// HostFakes puts all of them (and a FakeRunner for anything else that
// would run a tool) in place for one test.
struct HostFakes {
  // The fakes hold a reference to calls and the applyRoutes lambda captures this, so the object
  // must stay where it is while the seams are in use.
  explicit HostFakes(HostNetSeams& s) {
    base::SetDefaultRunner(runner);
    s.routes = std::make_shared<FakeRoutes>(calls);
    // Kept under its concrete type as well as in the seam, so a test can reach failRemove.
    dnsFake = std::make_shared<FakeDNS>(calls);
    s.dns = dnsFake;
    s.nat = std::make_shared<nat::Manager>(std::make_unique<FakeNatBackend>(calls), *runner);
    s.applyRoutes = [this](const dataplane::SpokeRoutesState& prev, const std::string& iface,
                           const dataplane::InterfaceSpec& spec) {
      calls.Add("routes apply " + iface);
      // Starting from prev carries over fields such as Subnet; only the host routes and their key
      // are replaced. The whole apply is one recorded line, with no "route add" for each address.
      dataplane::SpokeRoutesState st = prev;
      st.HostRoutes = spec.HostRoutes;
      st.HostKey = hostKey;
      return st;
    };
  }
  // The default runner is shared by the process, so the fake must not stay installed for the next
  // test.
  ~HostFakes() { base::SetDefaultRunner(nullptr); }

  Calls calls;
  std::shared_ptr<base::FakeRunner> runner = std::make_shared<base::FakeRunner>();
  std::shared_ptr<FakeDNS> dnsFake;
  // Read at each apply, so a change made by a test shows up in the next returned state.
  std::string hostKey = "eth9|192.168.1.1";
};

}  // namespace drovantis::agent::testing
