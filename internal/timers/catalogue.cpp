/*
 * Reports the node's timing and count settings and judges whether they fit together. Items walks a
 * built-in table and resolves each row through Get, which also records where the value came from.
 * Checks works only on the list it is handed, finding values by name, so it can judge a list from
 * elsewhere as well. Arithmetic between settings is done in a wider type, which Dec turns into
 * text. The to_json functions give both results their JSON form.
 */
#include <string_view>
#include <utility>

#include "internal/base/gofmt.h"
#include "internal/config/config.h"
#include "internal/timers/timers.h"

namespace drovantis::timers {
namespace {

// Names must be unique across groups, because ValueOf searches by name alone. Renaming a row
// without changing Checks makes the rule see 0 instead of the setting.
constexpr Row kRows[] = {
    {"p2p", "rekey_after", "DROVANTIS_P2P_REKEY_AFTER_S", 120, "s"},
    {"p2p", "handshake_retry", "DROVANTIS_P2P_RETRY_S", 25, "s"},
    {"p2p", "handshake_retry_keyless", "DROVANTIS_P2P_KEYLESS_RETRY_S", 2, "s"},
    {"p2p", "rx_stale", "DROVANTIS_P2P_RX_STALE_S", 5, "s"},
    {"p2p", "hold_after_roam", "DROVANTIS_P2P_HOLD_S", 15, "s"},
    {"p2p", "hub_sock_min_age", "DROVANTIS_HUB_SOCK_MIN_AGE_S", 60, "s"},
    {"p2p", "hub_sock_idle", "DROVANTIS_HUB_SOCK_IDLE_S", 45, "s"},
    {"p2p", "hub_sock_tick", "DROVANTIS_HUB_SOCK_TICK_S", 5, "s"},
    {"p2p", "hub_sock_rotate_min", "DROVANTIS_HUB_SOCK_ROTATE_MIN_S", 60, "s"},
    {"bfd", "interval", "DROVANTIS_BFD_INTERVAL_MS", 1000, "ms"},
    {"bfd", "loss", "DROVANTIS_BFD_LOSS", 3, "count"},
    {"exit", "exit_window", "DROVANTIS_EXIT_WINDOW", 10, "count"},
    {"exit", "exit_cooldown", "DROVANTIS_EXIT_COOLDOWN_S", 60, "s"},
    {"exit", "exit_grace", "DROVANTIS_EXIT_GRACE_S", 180, "s"},
    {"exit", "exit_grace_fast", "DROVANTIS_EXIT_GRACE_FAST_S", 15, "s"},
    {"exit", "exit_live_k", "DROVANTIS_EXIT_LIVE_K", 3, "count"},
    {"exit", "exit_probe_interval", "DROVANTIS_EXIT_PROBE_INTERVAL_S", 15, "s"},
    {"exit", "exit_probe_k", "DROVANTIS_EXIT_PROBE_K", 3, "count"},
    {"exit", "exit_probation", "DROVANTIS_EXIT_PROBATION_S", 45, "s"},
    {"exit", "exit_switch_margin", "DROVANTIS_EXIT_SWITCH_MARGIN_MS", 40, "ms"},
    {"chain", "chain_grace", "DROVANTIS_CHAIN_GRACE_S", 15, "s"},
    {"chain", "chain_cooldown", "DROVANTIS_CHAIN_COOLDOWN_S", 15, "s"},
    {"chain", "chain_max_hops", "DROVANTIS_CHAIN_MAX_HOPS", 4, "count"},
    {"raft", "contact_timeout", "DROVANTIS_RAFT_CONTACT_TIMEOUT_S", 10, "s"},
    {"raft", "watchdog_restart", "DROVANTIS_RAFT_WATCHDOG_RESTART_S", 60, "s"},
    {"raft", "read_timeout", "DROVANTIS_RAFT_READ_TIMEOUT_S", 30, "s"},
    // A size in MiB, shown as a count.
    {"log", "rotate_mb", "DROVANTIS_LOG_ROTATE_MB", 5, "count"},
    {"log", "rotate_keep", "DROVANTIS_LOG_ROTATE_KEEP", 2, "count"},
};

// Get gives the configured value when it is a positive integer, wherever
// it was found (environment or file), else the row's default.
std::pair<int64_t, std::string> Get(std::string_view key, int64_t def) {
  std::string raw = config::Lookup(key, "");
  auto v = base::ParseInt(raw);
  // A key set to 0, a negative number or text is reported as if unset: DROVANTIS_BFD_LOSS=0 gives
  // 3 with source "default".
  if (v && *v > 0) return {*v, "env:" + std::string(key)};
  return {def, "default"};
}

// Values are widened so that products and doublings of any int64 settle
// the comparison without overflow.
using Wide = __int128;

// The first item with the name wins.
Wide ValueOf(const std::vector<Item>& items, std::string_view name) {
  for (const auto& i : items) {
    if (i.Name == name) return i.Value;
  }
  return 0;
}

std::string Dec(Wide v) {
  if (v == 0) return "0";
  // The sign is kept apart and each digit negated on its own, because the lowest value has no
  // positive counterpart. For -46 the remainders are -6 and -4, giving "6", then "46", then "-46".
  bool neg = v < 0;
  std::string out;
  while (v != 0) {
    int d = static_cast<int>(v % 10);
    out.insert(out.begin(), static_cast<char>('0' + (neg ? -d : d)));
    v /= 10;
  }
  if (neg) out.insert(out.begin(), '-');
  return out;
}

}  // namespace

// The library finds this overload through the namespace of Item, so it must stay beside the type.
// The lower-case keys are what readers of the JSON see.
void to_json(nlohmann::json& j, const Item& i) {
  j = nlohmann::json{{"group", i.Group}, {"name", i.Name},     {"value", i.Value},
                     {"unit", i.Unit},   {"source", i.Source}};
}

void to_json(nlohmann::json& j, const Check& c) {
  j = nlohmann::json{{"name", c.Name}, {"ok", c.OK}, {"detail", c.Detail}};
}

// The span points at a constant array that lives as long as the program, so callers may keep it.
std::span<const Row> Rows() { return kRows; }

std::vector<Item> Items() {
  std::vector<Item> out;
  out.reserve(std::size(kRows));
  for (const Row& r : kRows) {
    // The value and its source come from one lookup, so they cannot disagree.
    auto [value, source] = Get(r.key, r.def);
    out.push_back(Item{std::string(r.group), std::string(r.name), value, std::string(r.unit), std::move(source)});
  }
  return out;
}

// The defaults pass every rule. For an empty list, where all values are 0, the three strict
// comparisons fail and the other four hold.
std::vector<Check> Checks(const std::vector<Item>& items) {
  auto v = [&items](std::string_view name) { return ValueOf(items, name); };
  Wide retry = v("handshake_retry");
  Wide idle = v("hub_sock_idle");
  Wide rotate_min = v("hub_sock_rotate_min");
  Wide hold = v("hold_after_roam");
  Wide rekey = v("rekey_after");
  // The BFD detection window in whole seconds, truncated.
  Wide window = v("interval") * v("loss") / 1000;
  // The window above is 1000 * 3 / 1000 = 3 by default. An interval of 1300 gives 3900 / 1000,
  // still 3, and passes the 3 s rule; 1400 gives 4 and fails it.
  Wide chain_grace = v("chain_grace");
  Wide cooldown = v("exit_cooldown");
  Wide probe = v("exit_probe_interval");
  Wide restart = v("watchdog_restart");
  Wide contact = v("contact_timeout");

  // Detail is filled in whether or not the rule holds, so a reader sees the compared numbers
  // either way. The limits differ on equality: idle equal to the keepalive fails, while rotate_min
  // equal to idle passes.
  return {
      {"hub_sock_idle > handshake_retry", retry < idle,
       "idle=" + Dec(idle) + "s, keepalive=" + Dec(retry) +
           "s: иначе idle-сессия ротируется на каждом тике (шторм, dev-46)"},
      {"hub_sock_rotate_min >= hub_sock_idle", rotate_min >= idle,
       "rotate_min=" + Dec(rotate_min) + "s, idle=" + Dec(idle) + "s"},
      {"hold_after_roam < rekey_after", hold < rekey,
       "hold=" + Dec(hold) + "s, rekey=" + Dec(rekey) + "s: удержание не должно переживать rekey-цикл"},
      {"bfd interval*loss <= 3s", window <= 3, "окно детекта=" + Dec(window) + "s"},
      {"chain_grace >= bfd window", chain_grace >= window,
       "grace=" + Dec(chain_grace) + "s, bfd=" + Dec(window) + "s"},
      {"exit_cooldown >= 2*probe_interval", cooldown >= 2 * probe,
       "cooldown=" + Dec(cooldown) + "s, probe=" + Dec(probe) + "s"},
      {"watchdog_restart > contact_timeout", contact < restart,
       "restart=" + Dec(restart) + "s, contact=" + Dec(contact) + "s"},
  };
}

}  // namespace drovantis::timers
