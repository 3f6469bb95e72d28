// The spoke loop of one profile: its passes in order, its tick and its
// side tasks.  How a profile's network comes down lives in sync/teardown.h.
//
// Threads: runSpokeLoop is one task per profile; its side tasks run under
// the profile's sideCtx.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/agent/profile/profile.h"
#include "internal/api/local/handler.h"
#include "internal/base/context.h"
#include "internal/base/gofmt.h"

namespace drovantis::agent {

// runSpokeLoop runs passes until ctx ends, the hub removes the node or the
// profile leaves the node.  poll > 0.
void runSpokeLoop(const SpokeProfilePtr& p, const base::ContextPtr& ctx, std::shared_ptr<api::LocalHandlerImpl> h,
                  base::Duration poll);

// spokeTick: one second when BFD is on and the poll is longer, else the
// poll.  Chosen once when the loop starts.
base::Duration spokeTick(bool bfdEnabled, base::Duration poll);

}  // namespace drovantis::agent
