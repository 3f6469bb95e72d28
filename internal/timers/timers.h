// The timers catalogue: the timing and count settings a node runs with,
// where each value came from, and the consistency checks between them.
// It only reports; every consumer reads its own key with its own fallback.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace drovantis::timers {

struct Item {
  std::string Group;
  std::string Name;
  int64_t Value = 0;
  std::string Unit;    // "s", "ms" or "count"
  std::string Source;  // "env:" + key, or "default"

  bool operator==(const Item&) const = default;
};

struct Check {
  std::string Name;
  bool OK = false;
  std::string Detail;

  bool operator==(const Check&) const = default;
};

void to_json(nlohmann::json& j, const Item& i);
void to_json(nlohmann::json& j, const Check& c);

// Row is one catalogue entry as built in: the key a node may set and the
// value the catalogue reports when the key is unset or not a positive
// integer.
struct Row {
  std::string_view group;
  std::string_view name;
  std::string_view key;
  int64_t def;
  std::string_view unit;
};

// Rows gives the catalogue in its fixed order; it reads nothing, so the
// reference documentation can be made from it.
std::span<const Row> Rows();

// Items gives the 28 catalogue rows in their fixed order, each read afresh
// through config::Lookup.
std::vector<Item> Items();
// Checks gives the seven rules over items (an item missing counts as 0).
std::vector<Check> Checks(const std::vector<Item>& items);

}  // namespace drovantis::timers
