// KEY=VALUE configuration files, the lookup order of a key over the
// environment and those files, the platform the process runs on and the
// cluster-level defaults.  Nothing is cached: every load reads the files
// again and the environment is read at each call.  An empty value, in the
// environment or in a file, counts as unset.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drovantis::config {

// Map is one loaded configuration: key to value, owned by the caller.
using Map = std::map<std::string, std::string, std::less<>>;

// LoadFile parses one file; a missing or unreadable file gives an empty map.
Map LoadFile(const std::string& path);

// The server file set: /etc/drovantis.conf then /etc/default/drovantis.conf
// (on macOS /usr/local/etc/drovantis.conf alone).
std::vector<std::string> ServerPaths();
// The client file set: DROVANTIS_CONFIG alone when set; otherwise nothing
// without HOME, else ~/.drovantis.conf then ~/.config/drovantis/drovantis.conf.
std::vector<std::string> ClientPaths();
// The merged map of a file set: later files replace earlier keys, even with
// an empty value.
Map LoadPaths(const std::vector<std::string>& paths);
Map ServerLoad();
Map ClientLoad();

// Get: the environment variable when not empty, else the map's value when
// not empty, else def.
std::string Get(const Map& m, std::string_view key, std::string_view def);
// Lookup: the environment, then a fresh ServerLoad, then a fresh ClientLoad,
// then def; the first non-empty value wins.
std::string Lookup(std::string_view key, std::string_view def);

// Platform gives "macos", "openwrt" or "linux".
std::string Platform();
// IsDarwin tells whether OSTYPE is exactly "darwin".
bool IsDarwin();
std::string DefaultDataDir();
// DefaultConfigPath is the first server file.
std::string DefaultConfigPath();

// ClusterDefault gives the cluster-level default of key, empty when the
// key is not a cluster-level key.
std::string ClusterDefault(std::string_view key);
// ClusterLevelDefaults lists the cluster-level keys with their defaults in
// their fixed order.
const std::vector<std::pair<std::string, std::string>>& ClusterLevelDefaults();

}  // namespace drovantis::config
