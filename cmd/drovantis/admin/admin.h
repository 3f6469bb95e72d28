// The actions of the client's administration commands: clusters, peers,
// access tokens, obfuscation and identity rotation, configuration export,
// ping and the speed test.  Each opens one connection to the agent, closes
// it on every way out, and prints to render::out().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/drovantis/cli/cmd.h"
#include "cmd/drovantis/render/table.h"
#include "internal/base/json.h"

namespace drovantis::client::admin {

using cli::Cmd;
using base::Json;

// Shared by the actions.  jsonOut: the root --json.  hubCall forwards a
// hub method with --cluster and gives the hub's result (null when the hub
// sent none).
bool jsonOut(const Cmd& cmd);
base::Result<Json> hubCall(const Cmd& cmd, api::Local& cl, const std::string& method, Json args);

// oneShot runs every command that is one request and a fixed outcome
// (one_shot.cpp holds the table, keyed by command path).
base::Status oneShot(Cmd& cmd);
// oneShotPaths lists the commands that oneShot serves.
std::vector<std::string_view> oneShotPaths();

// Clusters.
base::Status clusterLs(Cmd& cmd);
base::Status clusterRequestsList(Cmd& cmd);
base::Status clusterConfigGet(Cmd& cmd);
base::Status clusterConfigSet(Cmd& cmd);
// clusterConfigParamsHelp prints every cluster-level key with its
// category, default and description.
void clusterConfigParamsHelp();

// Peers.
base::Status peersRoutes(Cmd& cmd);
base::Status peersEndpoints(Cmd& cmd);

// Access tokens.
base::Status authIssue(Cmd& cmd);
base::Status authList(Cmd& cmd);
// parseTTL reads a lifetime ("90", "30m", "1h30m", "2d", "5w", "1y") as
// seconds; 0 means no expiry.
base::Result<int64_t> parseTTL(std::string_view text);
// buildAuthTable gives the header and one row per token of an AuthList
// result; renderAuthList prints it, or "(нет PAT)" without tokens.
render::clusterTable buildAuthTable(const Json& result);
void renderAuthList(const Json& result);

// Obfuscation rotation and configuration export.
base::Status obfuscationStatus(Cmd& cmd);
void renderObfuscationStatus(const Json& result);
base::Status configExport(Cmd& cmd);

// Ping and speed test.
base::Status ping(Cmd& cmd);
base::Status speedtest(Cmd& cmd);
void renderPing(const Json& answer);
void renderSpeedtest(const Json& answer);

}  // namespace drovantis::client::admin
