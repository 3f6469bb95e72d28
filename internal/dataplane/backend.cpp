/*
 * Turns a back-end kind name into a shared Datapath object, or into an error that quotes the
 * unknown name.
 */
#include "internal/dataplane/backend.h"

#include "internal/base/gofmt.h"
#include "internal/dataplane/kernel/kernel.h"
#include "internal/dataplane/userspace/userspace.h"

namespace drovantis::dataplane {

base::Result<DatapathPtr> New(const std::string& kind, const std::string& iface) {
  if (kind == "kernel" || kind == "amneziawg") return DatapathPtr(std::make_shared<KernelDP>(iface, "amneziawg", false));
  if (kind == "amneziadv") return DatapathPtr(std::make_shared<KernelDP>(iface, "amneziadv", true));
  if (kind == "userspace") return DatapathPtr(NewUserspaceDP(iface));
  return base::Failf("dataplane: неизвестный бэкенд {}", base::Quote(kind));
}

// Must list the same names that New maps to KernelDP; a kernel kind added there has to be added
// here too.
bool IsKernelKind(const std::string& kind) {
  return kind == "kernel" || kind == "amneziawg" || kind == "amneziadv";
}

}  // namespace drovantis::dataplane
