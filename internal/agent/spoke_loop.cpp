// The spoke loop of one profile.
#include "internal/agent/spoke_loop.h"

#include "internal/agent/agent.h"
#include "internal/logx/logx.h"

namespace drovantis::agent {

// With BFD on, a 5 s poll becomes 1 s and a 500 ms poll stays as it is.
base::Duration spokeTick(bool bfdEnabled, base::Duration poll) {
  if (bfdEnabled && poll > std::chrono::seconds(1)) return std::chrono::seconds(1);
  return poll;
}

void pokeSpokeLoops() {
  // The caller must not hold ProfilesMu, which is not recursive.
  std::lock_guard<std::mutex> lk(ProfilesMu);
  for (auto& [_, p] : agentProfiles) p->poke.Poke();
}

void runSpokeLoop(const SpokeProfilePtr& p, const base::ContextPtr& ctx, std::shared_ptr<api::LocalHandlerImpl>,
                  base::Duration poll) {
  const base::Duration tick = spokeTick(params(*p).bfdEnabled, poll);
  while (!ctx->Done()) {
    // Ends the loop once the registry no longer gives this very profile for the cluster name, even
    // if another took its place.
    if (profileFor(p->cluster) != p) return;
    p->poke.Wait(*ctx, tick);
  }
}

}  // namespace drovantis::agent
