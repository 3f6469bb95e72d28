// The node list and node detail views' building blocks, shared with the
// diagnostic report.
#pragma once

#include <string>
#include <vector>

#include "cmd/drovantis/cli/cmd.h"
#include "cmd/drovantis/render/table.h"
#include "internal/base/json.h"

namespace drovantis::client::views {

struct NodesTable {
  render::Row head;
  std::vector<render::Row> rows;
  std::vector<int> center;
};

// buildNodesTable: one row per node of answer["nodes"]; --ext and --version
// add their columns.
NodesTable buildNodesTable(const cli::Cmd& cmd, const base::Json& answer);
// filterNodesByRole keeps spokes (spoke) and hubs and observers (hub);
// with neither switch the list comes back unchanged.
base::Json filterNodesByRole(const base::Json& nodes, bool hub, bool spoke);
std::string emptyNodesMsg(const cli::Cmd& cmd);
std::string internetStr(const base::Json& node);
std::string serviceCell(const base::Json& node);

std::string formatEndpoints(const base::Json& endpoints);
std::string chainPathStr(const std::string& raw);
std::string chainLenStr(const std::string& raw);
// chainHops: per hop {"name","status"}; status unknown, disabled, offline
// or ok from the cluster's node list.
base::Json chainHops(const std::string& raw, const base::Json& nodes);
std::string chainHopsStr(const std::string& raw, const base::Json& nodes);
std::string exitChainStr(const std::string& raw);

void renderNodeDetailBlock(const base::Json& node, const base::Json& stat, const base::Json& nodes, bool ext);
base::Json detailJSON(const base::Json& node, const base::Json& stat, const base::Json& nodes);

}  // namespace drovantis::client::views
