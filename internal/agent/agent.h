// What the agent's entry and its local socket rely on from the spoke
// lifecycle and the local services: the handler with its hooks, the profile
// scan loop, the network teardown, the agent-wide event publisher and
// reported strings, the exit control and state, and the reachability
// report.  Declared here are the parts loop/ and local/ implement; the
// included headers of the lower folders hold the rest.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/agent/hubs/reach_report.h"
#include "internal/agent/profile/exit_params.h"
#include "internal/agent/profile/globals.h"
#include "internal/agent/profile/seams.h"
#include "internal/agent/sync/teardown.h"
#include "internal/api/local/handler.h"
#include "internal/base/context.h"
#include "internal/base/gofmt.h"
#include "internal/base/json.h"
#include "internal/base/tasks.h"
#include "internal/firewall/firewall.h"
#include "internal/pki/pki.h"

namespace drovantis::agent {

// ---- start-up and shut-down ----

// NewAgentHandler builds the local handler with no clusters and all
// sixteen hooks filled, stores it in AgentHandlerRef and starts the exit
// engine once.
std::shared_ptr<api::LocalHandlerImpl> NewAgentHandler(const std::string& dataDir, const std::string& socketPath,
                                                       base::Duration poll, const std::string& dataplane,
                                                       const pki::Identity& id, const ExitParams& exit);

// SpokeScanLoop scans <dataDir>/clusters at once and then every 2 s until
// ctx ends; it marks wg done once when it returns.
void SpokeScanLoop(const base::ContextPtr& ctx, base::WaitGroup& wg, const std::string& dataDir,
                   const std::string& dataplane, base::Duration poll, std::shared_ptr<api::LocalHandlerImpl> h,
                   const ExitParams& exit);

// warnIfResolvectlMissing warns once per process when a joined cluster's
// directory exists and resolvectl is not on the search path.
void warnIfResolvectlMissing(const std::string& dataDir);
// StartDefault starts the speed-test responder on UDP port 51999 once.
void StartDefault(const base::ContextPtr& ctx);

// ---- exit control and state ----

// ExitControl applies an exit intent ("on" as a boolean, "preferred" as a
// text) to every running profile at once, re-applies their tunnels with
// the fast election (20 s in all), starts pushing the intent to the hubs
// and answers the exit state map, which it also publishes.
base::Result<base::Json> ExitControl(const base::Json& params);
// ExitStateNow is the exit state map of this moment (exit_state.h).
base::Json ExitStateNow();
// exitEngineStart starts the exit engine task once: every 5 s it pushes a
// pending intent and publishes "exit.state" when the state map changed.
// A start the system refused is tried again at the next call, and by
// exitEngineRetryStart, which the scan loop calls every scan (and which
// does nothing before the first exitEngineStart).
void exitEngineStart();
void exitEngineRetryStart();

}  // namespace drovantis::agent
