// The identity files of the node (<data dir>/identity.{cert,key}) and of a
// profile that has its own (<profile dir>/identity.{cert,key}).
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/pki/pki.h"

namespace drovantis::agent {

// LoadOrGenIdentity is LoadOrGenIdentityPath(<dir>/identity).
pki::Identity LoadOrGenIdentity(const std::string& dir);
// LoadOrGenIdentityPath loads <prefix>.cert and <prefix>.key, or makes and
// stores a new identity when neither exists.  Any other failure ends the
// process with a fatal log line naming the file.
pki::Identity LoadOrGenIdentityPath(const std::string& prefix);

// LoadOrCreateIdentity is the same with the failure returned.  An enrolled
// node's identity is never replaced: a new one is made only when both
// files are absent; a damaged, unreadable or mismatched pair is an error.
base::Result<pki::Identity> LoadOrCreateIdentity(const std::string& prefix);

}  // namespace drovantis::agent
