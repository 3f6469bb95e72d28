// Text of the exit state map and of applied node settings, shared by
// show exit and set.
#pragma once

#include "internal/base/json.h"

namespace drovantis::client::views {

// printExitState prints the exit intent, the preferred exit, the pool
// owner and the internet line.
void printExitState(const base::Json& st);
void printExitInternet(const base::Json& st);
// printSetApplied prints the settings the agent or the hub reports as set.
void printSetApplied(const base::Json& res);

}  // namespace drovantis::client::views
