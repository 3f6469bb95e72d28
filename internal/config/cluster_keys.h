// The client's view of the cluster-level keys: how a change of each one
// reaches the nodes, and a one-line description for the operator.  The
// defaults are ClusterLevelDefaults (config.h); the agent never reads
// these tables.  Built once on first use and never changed.
#pragma once

#include <string_view>
#include <vector>

namespace drovantis::config {

// Dynamic: applied to the running loops without breaking connections.
// Reconnect: rebuilds the tunnels, so it is committed only after every node
// has staged it.
enum class ClusterCategory { Dynamic, Reconnect };

// CategoryName gives "dynamic" or "reconnect".
std::string_view CategoryName(ClusterCategory c);

struct ClusterKeyInfo {
  std::string_view key;
  ClusterCategory category;
  std::string_view desc;
};

// ClusterLevelKeys lists the cluster-level keys in byte order of their
// names, the order in which every view shows them.
const std::vector<ClusterKeyInfo>& ClusterLevelKeys();

// FindClusterKey gives the key's entry, or nullptr when it is not a
// cluster-level key.
const ClusterKeyInfo* FindClusterKey(std::string_view key);

}  // namespace drovantis::config
