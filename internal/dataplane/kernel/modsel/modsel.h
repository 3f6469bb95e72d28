// Choosing the data-plane kind: "auto" probes the kernel modules in order
// of preference and falls back to the userspace engine.  A module counts
// only when its generic-netlink family is already registered; the agent
// never loads one.  Each module is probed at most once per process, on a
// temporary interface of the probe's own, under one process-wide mutex.
#pragma once

#include <string>
#include <vector>

namespace drovantis::modsel {

enum class Result : int {
  Absent = 0,        // no family, no link of its type, or a failure before the first request
  Incompatible = 1,  // the module refused the probe configuration
  OK = 2,            // the module accepted it
};

struct Compat {
  Result Res = Result::Absent;
  std::string Ver;   // /sys/module/<module>/version, empty when unknown
  bool BFD = false;  // the module sent a BFD probe when asked

  bool operator==(const Compat&) const = default;
};

// The modules "auto" tries, in order.
extern const std::vector<std::string> Modules;

// "auto": the first module of Modules whose Check is OK, else "userspace";
// "kernel": "amneziawg" without a probe; anything else unchanged.
std::string Resolve(const std::string& kind);
// The cached answer for the module, probing it on first use.
Compat Check(const std::string& module);
std::string ModuleVersion(const std::string& module);
bool HasKernelFamily(const std::string& name);

// The probe's listen port; a busy one is logged as such.
inline constexpr uint16_t kProbePort = 51830;

// Forgets every cached answer; for tests that probe several stand-ins in
// one process.
void ResetCacheForTest();

}  // namespace drovantis::modsel
