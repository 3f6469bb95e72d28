// The actions of the client's views and setting commands.  Each opens one
// connection to the agent, closes it on every way out, and prints to out().
#pragma once

#include "cmd/drovantis/cli/cmd.h"

namespace drovantis::client::views {

using cli::Cmd;

// Daemon state (show_diag kinds).
base::Status showConfig(Cmd& cmd);
base::Status showHubs(Cmd& cmd);
base::Status showCounters(Cmd& cmd);
base::Status showSupervision(Cmd& cmd);
base::Status showExit(Cmd& cmd);
base::Status showDiag(Cmd& cmd);

// Timers catalogue and hub reachability.
base::Status showTimers(Cmd& cmd);
base::Status showReach(Cmd& cmd);

// Node list and node detail.
base::Status showNodes(Cmd& cmd);

// Cluster, peers and status.
base::Status showCluster(Cmd& cmd);
base::Status showPeers(Cmd& cmd);
base::Status showBrief(Cmd& cmd);
base::Status showTopology(Cmd& cmd);
base::Status showCandidates(Cmd& cmd);
base::Status showDns(Cmd& cmd);
base::Status showInfo(Cmd& cmd);

// Up, down and set.
base::Status up(Cmd& cmd);
base::Status down(Cmd& cmd);
base::Status set(Cmd& cmd);

}  // namespace drovantis::client::views
