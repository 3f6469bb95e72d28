// profile.json: the node-local switches enabled, dns and lan of one
// profile, shown and changed by the local methods.  The agent acts on the
// hub's profile flags, not on this file.
#pragma once

#include <string>

#include "internal/api/local/handler.h"
#include "internal/base/error.h"

namespace drovantis::agent {

// loadProfileSettings: all switches on unless <dir>/profile.json is a JSON
// object that sets one of them to a JSON boolean.
api::ProfileSettings loadProfileSettings(const std::string& dir);
// saveProfileSettings writes {"enabled","dns","lan"} compactly through a
// temporary file (0600, removed when the write fails) renamed over
// profile.json; the first error is returned.  Two concurrent saves are not
// serialised: the last rename wins.
base::Status saveProfileSettings(const std::string& dir, const api::ProfileSettings& s);

}  // namespace drovantis::agent
