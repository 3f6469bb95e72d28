/*
 * Prints JSON replies as aligned key-value lists and tables. renderDiag divides the top-level keys
 * of a reply into titled groups and gives each group to renderKVMap. That prints plain values
 * first, then calls itself for nested objects and renderKVTable for lists of objects, adding two
 * spaces of indent per level. All of it goes to render::out(), and a value of the wrong shape at
 * the top of a call prints nothing.
 */
#include "cmd/drovantis/render/kv.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "cmd/drovantis/render/out.h"
#include "cmd/drovantis/render/table.h"
#include "cmd/drovantis/render/values.h"

namespace drovantis::client::render {

namespace {

// Judged by the first element only; renderKVTable copes with later ones that are not objects.
bool isListOfMaps(const base::Json& v) { return v.is_array() && !v.empty() && v.front().is_object(); }

std::string joinTexts(const base::Json& list) {
  std::string s;
  bool first = true;
  for (const auto& e : list) {
    if (!first) s += ", ";
    first = false;
    s += goText(e);
  }
  return s;
}

std::vector<std::string> sortedKeys(const base::Json& m) {
  std::vector<std::string> keys;
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  return keys;  // objects are kept sorted by key
}

}  // namespace

// Plain values keep the order of keys, while nested objects and tables follow them sorted by name.
// Keys absent from m are skipped.
void renderKVMap(const base::Json& m, const std::vector<std::string>& keys, const std::string& indent) {
  if (!m.is_object()) return;
  std::vector<Row> simple;
  std::vector<std::string> maps, tables;
  for (const auto& k : keys) {
    auto it = m.find(k);
    if (it == m.end()) continue;
    const base::Json& v = *it;
    std::string text;
    if (v.is_null()) {
      text = "";
    } else if (v.is_object()) {
      if (!v.empty()) {
        maps.push_back(k);
        continue;
      }
      // An empty object is shown as a value, since a heading with nothing under it would look like
      // lost output.
      text = "(пусто)";
    } else if (isListOfMaps(v)) {
      tables.push_back(k);
      continue;
    } else if (v.is_array()) {
      text = joinTexts(v);
    } else {
      text = goText(v);
    }
    simple.push_back({k + ":", text});
  }
  // The rows are gathered before any is printed because alignment depends on all of them.
  alignColon(simple, 0);
  std::ostream& o = out();
  for (const Row& r : simple) o << indent << r[0] << ' ' << r[1] << '\n';
  std::sort(maps.begin(), maps.end());
  for (const auto& k : maps) {
    o << indent << k << ":\n";
    renderKVMap(m[k], sortedKeys(m[k]), indent + "  ");
  }
  std::sort(tables.begin(), tables.end());
  for (const auto& k : tables) {
    o << indent << k << ":\n";
    renderKVTable(m[k], indent + "  ");
  }
}

void renderKVTable(const base::Json& items, const std::string& indent) {
  if (!items.is_array() || items.empty()) return;
  // The columns are the union of all the objects' keys, in sorted order: [{"a":1},{"b":2}] gives A
  // and B with the rows "1 -" and "- 2".
  std::set<std::string> cols;
  for (const auto& e : items) {
    if (!e.is_object()) continue;
    for (auto it = e.begin(); it != e.end(); ++it) cols.insert(it.key());
  }
  Row head;
  for (const auto& c : cols) {
    std::string up = c;
    // toupper is undefined for negative values, hence the unsigned char for bytes of non-ASCII
    // text.
    std::transform(up.begin(), up.end(), up.begin(), [](unsigned char ch) { return std::toupper(ch); });
    head.push_back(up);
  }
  std::vector<Row> rows;
  for (const auto& e : items) {
    Row r;
    for (const auto& c : cols) {
      // An element that is no object still gets a row, all dashes, so rows and elements match in
      // number.
      if (!e.is_object()) {
        r.push_back("-");
        continue;
      }
      auto it = e.find(c);
      r.push_back(it == e.end() ? "-" : kvCell(*it));
    }
    rows.push_back(std::move(r));
  }
  renderTableIndent(indent, head, rows, {});
}

std::string kvCell(const base::Json& v) {
  if (v.is_null()) return "-";
  if (v.is_boolean()) return v.get<bool>() ? "yes" : "no";
  if (v.is_number()) {
    double d = v.get<double>();
    // Whole numbers lose their fraction, so 3.0 prints as "3" and 0.26 as "0.3". The bound lies
    // just under the int64_t maximum, about 9.22e18, and keeps the cast defined.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
      return fmt::format("{}", static_cast<int64_t>(d));
    }
    return fmt::format("{:.1f}", d);
  }
  return goText(v);
}

// Groups without a key in resp are left out, title included. A key listed in two groups is printed
// in both, and keys in no group come last, so nothing in the reply is dropped. plain omits only
// the titles.
void renderDiag(const base::Json& resp, const std::vector<diagGroup>& groups, bool plain) {
  if (!resp.is_object()) return;
  std::set<std::string> claimed;
  std::ostream& o = out();
  std::vector<std::vector<std::string>> present(groups.size());
  for (size_t g = 0; g < groups.size(); g++) {
    for (const auto& k : groups[g].keys) {
      if (!resp.contains(k)) continue;
      present[g].push_back(k);
      claimed.insert(k);
    }
  }
  for (size_t g = 0; g < groups.size(); g++) {
    auto& keys = present[g];
    if (keys.empty()) continue;
    std::sort(keys.begin(), keys.end());
    if (!plain) o << "-- " << groups[g].title << " --\n";
    renderKVMap(resp, keys, "");
  }
  std::vector<std::string> rest;
  for (auto it = resp.begin(); it != resp.end(); ++it) {
    if (!claimed.count(it.key())) rest.push_back(it.key());
  }
  if (rest.empty()) return;
  if (!plain) o << "-- прочее --\n";
  renderKVMap(resp, rest, "");
}

}  // namespace drovantis::client::render
