/*
 * Holds one read-only table of cluster-level keys and searches it by name. FindClusterKey relies
 * on the order in which ClusterLevelKeys writes its entries, since nothing sorts or checks them at
 * run time. Views and pointers handed out stay valid until the process ends, because the texts are
 * string literals and the table is neither changed nor freed.
 */
#include "internal/config/cluster_keys.h"

#include <algorithm>

namespace drovantis::config {

// The result views a string literal, so callers may keep it without copying. Only Reconnect is
// tested for: a category added to the enum later would read as "dynamic" until it gets a case of
// its own here.
std::string_view CategoryName(ClusterCategory c) {
  return c == ClusterCategory::Reconnect ? "reconnect" : "dynamic";
}

// Entries must stay in ascending byte order of key, or the binary search in FindClusterKey misses
// keys that are present. Byte order is not dictionary order: DROVANTIS_CHAINS_SUPPORT stands
// before DROVANTIS_CHAIN_COOLDOWN_S because 'S' (0x53) is below '_' (0x5F). Put a new key at its
// sorted place, not at the end or beside related keys. The first call builds the table, and C++
// makes other threads arriving meanwhile wait for it, so readers need no lock. DROVANTIS_DOMAIN
// and DROVANTIS_WG_SUBNET are the two Reconnect entries.
const std::vector<ClusterKeyInfo>& ClusterLevelKeys() {
  // Never freed, like the defaults table, so that it outlives every reader.
  static const auto* table = new std::vector<ClusterKeyInfo>{
      {"DROVANTIS_BFD_ENABLED", ClusterCategory::Dynamic,
       "BFD-сигнал живости direct (session-layer пробы; kernel amneziadv, 0 = выкл)"},
      {"DROVANTIS_BFD_INTERVAL_MS", ClusterCategory::Dynamic,
       "период BFD-проб, мс (500 = 3 пропуска ≈1.5с)"},
      {"DROVANTIS_BFD_LOSS", ClusterCategory::Dynamic,
       "нет BFD-reply за interval×loss → BFDStale (детект ≤3с, hs не доминирует)"},
      {"DROVANTIS_CHAINS_SUPPORT", ClusterCategory::Dynamic,
       "relay-chain trust-src: 1 — только capable-хабы (поддержка trust-src) участвуют в цепочках, 0 — без фильтра"},
      {"DROVANTIS_CHAIN_COOLDOWN_S", ClusterCategory::Dynamic,
       "пауза после short-circuit/восстановления хопа (против флаппинга пути), сек"},
      {"DROVANTIS_CHAIN_FALLBACK", ClusterCategory::Dynamic,
       "поведение при полной смерти цепочки: direct (откат на однохоповый exit) | deny (без 0.0.0.0/0)"},
      {"DROVANTIS_CHAIN_GRACE_FAST_S", ClusterCategory::Dynamic,
       "vpn-liveness следующего хопа при провале внешней пробы, сек"},
      {"DROVANTIS_CHAIN_GRACE_S", ClusterCategory::Dynamic,
       "vpn-liveness следующего хопа chain-leg (grace), сек"},
      {"DROVANTIS_CHAIN_MAX_HOPS", ClusterCategory::Dynamic,
       "длина relay-chain (entry+middle+exit); дефолт 4, жёсткий потолок 8 (FR-CHAIN-10)"},
      {"DROVANTIS_CHAIN_PROBE_ADDR", ClusterCategory::Dynamic,
       "внешний адрес для ICMP-проб через цепочку (пусто = выкл; ранний индикатор, не критерий)"},
      {"DROVANTIS_CHAIN_PROBE_INTERVAL_S", ClusterCategory::Dynamic,
       "как часто пробовать цепочку, сек"},
      {"DROVANTIS_CHAIN_PROBE_K", ClusterCategory::Dynamic,
       "проб подряд без ответа = end-to-end смерть цепочки"},
      {"DROVANTIS_CHAIN_RX_WINDOW_S", ClusterCategory::Dynamic,
       "окно без движения rx у leg-пира → следующий хоп мёртв (relay-chain vpn-liveness), сек"},
      {"DROVANTIS_DOMAIN", ClusterCategory::Reconnect,
       "внутренний домен (DNS-зона <cluster>.<domain>); смена = переконфигурация split-DNS"},
      {"DROVANTIS_EXIT_COOLDOWN_S", ClusterCategory::Dynamic,
       "пауза после переключения exit (защита флаппинга), сек"},
      {"DROVANTIS_EXIT_DEFAULT", ClusterCategory::Dynamic,
       "кластерный дефолт использования exit-нод: allow|deny (deny — спицы не получают exit-кандидатов)"},
      {"DROVANTIS_EXIT_FACTOR", ClusterCategory::Dynamic,
       "RTT активного exit > best×factor — порог sustained-деградации"},
      {"DROVANTIS_EXIT_FLOOR_MS", ClusterCategory::Dynamic,
       "нижняя граница деградации, мс"},
      {"DROVANTIS_EXIT_GRACE_FAST_S", ClusterCategory::Dynamic,
       "таймаут exit при провале внешней UDP-пробы, сек"},
      {"DROVANTIS_EXIT_GRACE_S", ClusterCategory::Dynamic,
       "vpn-liveness: таймаут handshake активного exit, сек"},
      {"DROVANTIS_EXIT_K", ClusterCategory::Dynamic,
       "окон подтверждения деградации подряд"},
      {"DROVANTIS_EXIT_PROBATION_S", ClusterCategory::Dynamic,
       "grace после смены владельца exit-пула (оптимизм к новому owner), сек"},
      {"DROVANTIS_EXIT_PROBE_ADDR", ClusterCategory::Dynamic,
       "внешний адрес проверки интернета: спица — через туннель до exit, хаб-выход — свой аплинк (TCP:443, ICMP fallback)"},
      {"DROVANTIS_EXIT_PROBE_INTERVAL_S", ClusterCategory::Dynamic,
       "как часто пробовать exit, сек"},
      {"DROVANTIS_EXIT_PROBE_K", ClusterCategory::Dynamic,
       "проб подряд без ответа = exit мёртв"},
      {"DROVANTIS_EXIT_WINDOW", ClusterCategory::Dynamic,
       "окно RTT-проб (N) для медианы деградации exit"},
      {"DROVANTIS_P2P_BACKOFF_MAX_S", ClusterCategory::Dynamic,
       "kernel: потолок экспоненциального backoff retry-пробы в fallback (пиры за symmetric NAT перестают рвать relay каждый retryS), сек (0 = выкл)"},
      {"DROVANTIS_P2P_FALLBACK_S", ClusterCategory::Dynamic,
       "userspace per-packet fallback на хаб для прямого пира без ключей (grace на handshake, сек; 0 = выкл)"},
      {"DROVANTIS_P2P_HS_FRESH_S", ClusterCategory::Dynamic,
       "окно свежести handshake direct-пира (> rekey ~120с, сек)"},
      {"DROVANTIS_P2P_IDLE_TTL_S", ClusterCategory::Dynamic,
       "TTL гашения неиспользуемого direct: нет data-трафика к пиру за окно → relay-only (p2p возобновляется при следующем пакете), сек (0 = выкл)"},
      {"DROVANTIS_P2P_PROBE_K", ClusterCategory::Dynamic,
       "провалов пробы подряд → direct считается мёртвым"},
      {"DROVANTIS_P2P_PROBE_S", ClusterCategory::Dynamic,
       "ICMP-проба direct-пути (пинг WG-адреса через /32), сек (0 = выкл)"},
      {"DROVANTIS_P2P_PULSE_S", ClusterCategory::Dynamic,
       "kernel: окно probing direct (время, на которое /32 рвёт relay при неудачной пробе), сек (0 = verifyS 15-20с)"},
      {"DROVANTIS_P2P_RETRY_S", ClusterCategory::Dynamic,
       "период seamless-пробы восстановления direct в fallback, сек"},
      {"DROVANTIS_P2P_RX_STALE_S", ClusterCategory::Dynamic,
       "userspace: окно без приёма data от пира → direct-путь мёртв (relay через хаб), сек; дефолт 5с = keepalive"},
      {"DROVANTIS_P2P_RX_WINDOW_S", ClusterCategory::Dynamic,
       "kernel: liveness direct-пира по росту rx за окно, сек (0 = выкл)"},
      {"DROVANTIS_WG_SUBNET", ClusterCategory::Reconnect,
       "VPN-подсеть кластера (CIDR); смена = детерминированная миграция WG-адресов всех узлов + пересборка туннелей"},
  };
  return *table;
}

// The match is exact and case-sensitive, and takes the full name with its DROVANTIS_ prefix. The
// pointer leads into the shared table, so the caller must not delete it and may keep it.
const ClusterKeyInfo* FindClusterKey(std::string_view key) {
  const auto& keys = ClusterLevelKeys();
  // lower_bound gives the first entry whose key is not less than the one sought, halving the range
  // each time, so the 37 entries take about six comparisons. The lambda compares an entry with a
  // bare key, which saves building a ClusterKeyInfo for the search.
  auto it = std::lower_bound(keys.begin(), keys.end(), key,
                             [](const ClusterKeyInfo& e, std::string_view k) { return e.key < k; });
  // The end test comes first, as a key sorting after DROVANTIS_WG_SUBNET leaves no entry to read.
  // The equality test is needed because lower_bound also stops at a mere neighbour:
  // "DROVANTIS_EXIT" lands on DROVANTIS_EXIT_COOLDOWN_S, which differs, so the answer is nullptr,
  // while "DROVANTIS_DOMAIN" lands on its own entry.
  return it != keys.end() && it->key == key ? &*it : nullptr;
}

}  // namespace drovantis::config
