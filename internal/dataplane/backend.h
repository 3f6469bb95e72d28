// Building a back-end from its kind name.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/dataplane/datapath.h"

namespace drovantis::dataplane {

using DatapathPtr = std::shared_ptr<Datapath>;

// "kernel" and "amneziawg": the kernel back-end of module amneziawg without
// trust-source; "amneziadv": module amneziadv with it; "userspace": the
// userspace back-end.  Any other text (also "auto" and the empty text)
// fails with "dataplane: неизвестный бэкенд %q".  New only builds the
// record: no socket, no command.
base::Result<DatapathPtr> New(const std::string& kind, const std::string& iface);

// True for "kernel", "amneziawg" and "amneziadv".
bool IsKernelKind(const std::string& kind);

}  // namespace drovantis::dataplane
