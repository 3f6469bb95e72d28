/*
 * Keeps the built-in values of the cluster-level keys in one table and looks them up by exact
 * name. ClusterDefault reads the same table that ClusterLevelDefaults hands out, so a listing and
 * a single lookup cannot disagree.
 */
#include "internal/config/config.h"

namespace drovantis::config {

// Values are text, so "1.5", "deny" and a subnet share one table with whole numbers; turning them
// into numbers is left to the reader.
const std::vector<std::pair<std::string, std::string>>& ClusterLevelDefaults() {
  // Built on first use and never freed, so code running during static
  // destruction can still read it.
  static const auto* table = new std::vector<std::pair<std::string, std::string>>{
      {"DROVANTIS_P2P_FALLBACK_S", "30"},
      {"DROVANTIS_P2P_RX_WINDOW_S", "15"},
      {"DROVANTIS_P2P_RX_STALE_S", "5"},
      {"DROVANTIS_P2P_IDLE_TTL_S", "60"},
      {"DROVANTIS_P2P_PROBE_S", "5"},
      {"DROVANTIS_P2P_PROBE_K", "2"},
      {"DROVANTIS_P2P_RETRY_S", "60"},
      {"DROVANTIS_P2P_HS_FRESH_S", "300"},
      {"DROVANTIS_P2P_PULSE_S", "3"},
      {"DROVANTIS_P2P_BACKOFF_MAX_S", "1800"},
      {"DROVANTIS_BFD_ENABLED", "0"},
      {"DROVANTIS_BFD_INTERVAL_MS", "500"},
      {"DROVANTIS_BFD_LOSS", "3"},
      {"DROVANTIS_EXIT_WINDOW", "10"},
      {"DROVANTIS_EXIT_FACTOR", "1.5"},
      {"DROVANTIS_EXIT_FLOOR_MS", "2"},
      {"DROVANTIS_EXIT_K", "3"},
      {"DROVANTIS_EXIT_COOLDOWN_S", "60"},
      {"DROVANTIS_EXIT_GRACE_S", "180"},
      {"DROVANTIS_EXIT_GRACE_FAST_S", "15"},
      // An anycast resolver that answers ICMP and TCP 443 nearly everywhere.
      {"DROVANTIS_EXIT_PROBE_ADDR", "1.1.1.1"},
      {"DROVANTIS_EXIT_PROBE_INTERVAL_S", "15"},
      {"DROVANTIS_EXIT_PROBE_K", "3"},
      {"DROVANTIS_EXIT_PROBATION_S", "45"},
      {"DROVANTIS_EXIT_DEFAULT", "deny"},
      {"DROVANTIS_CHAIN_MAX_HOPS", "4"},
      {"DROVANTIS_CHAIN_FALLBACK", "direct"},
      {"DROVANTIS_CHAIN_COOLDOWN_S", "15"},
      {"DROVANTIS_CHAIN_GRACE_S", "180"},
      {"DROVANTIS_CHAIN_GRACE_FAST_S", "15"},
      {"DROVANTIS_CHAIN_RX_WINDOW_S", "15"},
      {"DROVANTIS_CHAIN_PROBE_ADDR", ""},
      {"DROVANTIS_CHAIN_PROBE_INTERVAL_S", "15"},
      {"DROVANTIS_CHAIN_PROBE_K", "3"},
      {"DROVANTIS_CHAINS_SUPPORT", "1"},
      {"DROVANTIS_WG_SUBNET", "10.99.0.0/24"},
      {"DROVANTIS_DOMAIN", "drovantis"},
  };
  return *table;
}

std::string ClusterDefault(std::string_view key) {
  // The table is grouped by subject and not sorted, so it is walked from the front; a binary
  // search would miss keys. DROVANTIS_P2P_PROBE_K, for instance, matches at the sixth entry and
  // gives "2". The value is returned as a copy.
  for (const auto& [k, v] : ClusterLevelDefaults()) {
    if (k == key) return v;
  }
  return "";
}

}  // namespace drovantis::config
