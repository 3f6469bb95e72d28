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

// What a pass leaves the loop to do.
enum class PassNext {
  kWaitTickOrPoke,  // the pass ran to its end
  kWaitTick,        // the pass was cut short: only the ticker ends the wait
  kAtOnce,          // start the next pass without waiting
  kEnd,             // the loop ends
};

// spokePass runs one pass in its fixed order (docs/architecture.md, "A
// pass") on the loop's task; runSpokeLoop repeats it.
PassNext spokePass(const SpokeProfilePtr& p, const base::ContextPtr& ctx, api::LocalHandlerImpl* h);

// spokeTick: one second when BFD is on and the poll is longer, else the
// poll.  Chosen once when the loop starts.
base::Duration spokeTick(bool bfdEnabled, base::Duration poll);

}  // namespace drovantis::agent
