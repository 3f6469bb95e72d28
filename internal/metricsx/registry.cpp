/*
 * Keeps named 64-bit cells and prints them in a stable order. Registry::Entry finds or makes a
 * cell under the mutex and hands out a pointer to its atomic, which callers then update without
 * the lock. Render copies the cell descriptions under the same mutex, then sorts and writes them
 * with the lock released. The free functions do the same on the one registry of Default.
 */
#include <algorithm>
#include <set>

#include "internal/metricsx/metricsx.h"

namespace drovantis::metricsx {
namespace {

std::string EntryKey(std::string_view name, const std::string& labels) {
  std::string k;
  k.reserve(name.size() + labels.size() + 2);
  k.append(name);
  k.push_back('{');
  k.append(labels);
  k.push_back('}');
  return k;
}

bool EndsWithTotal(std::string_view name) {
  constexpr std::string_view suffix = "_total";
  return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

}  // namespace

std::string LabelKey(const Labels& labels) {
  // Labels {"b", "2", "a", "1"} give a="1",b="2", so the order in which a caller lists the pairs
  // does not make a second cell.
  if (labels.size() < 2) return {};
  // name NUL value sorts by name first, then by value, as byte strings.
  std::vector<std::string> pairs;
  pairs.reserve(labels.size() / 2);
  for (size_t i = 0; i + 1 < labels.size(); i += 2) {
    std::string p = labels[i];
    // NUL sorts below every other byte, so "a" comes before "a1"; with "=" in its place "a1" would
    // come first.
    p.push_back('\0');
    p.append(labels[i + 1]);
    pairs.push_back(std::move(p));
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& p : pairs) {
    if (!out.empty()) out.push_back(',');
    size_t nul = p.find('\0');
    out.append(p, 0, nul);
    out.append("=\"");
    out.append(p, nul + 1, std::string::npos);
    out.push_back('"');
  }
  return out;
}

std::atomic<uint64_t>* Registry::Entry(std::string_view name, Kind kind, const Labels& labels) {
  std::string lk = LabelKey(labels);
  std::string key = EntryKey(name, lk);
  // The search and the insertion share one lock, so two threads asking for the same new name get
  // the same cell.
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end()) return it->second.val;
  // A deque does not move its elements when it grows at the end, which keeps the pointers given
  // out earlier valid.
  auto* cell = &cells_.emplace_back(0);
  entries_.emplace(std::move(key), Cell{kind, std::string(name), std::move(lk), cell});
  return cell;
}

base::Status Registry::Render(const Writer& w) const {
  // Working on a copy lets w be slow, or call Entry itself, without holding up or deadlocking on
  // mu_. The values are loaded later, one by one, so the output is not a snapshot of a single
  // moment.
  std::vector<Cell> cells;
  {
    std::lock_guard lock(mu_);
    cells.reserve(entries_.size());
    for (const auto& [_, c] : entries_) cells.push_back(c);
  }
  std::sort(cells.begin(), cells.end(), [](const Cell& a, const Cell& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.labels < b.labels;
  });
  // The views point into the names in cells, which must not change or move while typed is in use.
  std::set<std::string_view> typed;
  std::string line;
  for (const auto& c : cells) {
    line.clear();
    // The type follows the name's suffix, not the kind the cell was made with.
    if (typed.insert(c.name).second) {
      line.append("# TYPE ").append(c.name).append(EndsWithTotal(c.name) ? " counter\n" : " gauge\n");
    }
    line.append(c.name);
    if (!c.labels.empty()) line.append("{").append(c.labels).append("}");
    line.append(" ").append(std::to_string(c.val->load(std::memory_order_relaxed))).append("\n");
    if (auto st = w(line); !st) return st;
  }
  return base::Ok();
}

std::string Registry::RenderText() const {
  std::string out;
  (void)Render([&out](std::string_view s) {
    out.append(s);
    return base::Ok();
  });
  return out;
}

Registry& Default() {
  static Registry* reg = new Registry;
  return *reg;
}

std::atomic<uint64_t>* Entry(std::string_view name, Kind kind, const Labels& labels) {
  return Default().Entry(name, kind, labels);
}

void IncBy(std::string_view name, uint64_t amount, const Labels& labels) {
  // Relaxed order keeps each addition whole but orders no other memory; the count wraps at 2^64.
  Entry(name, Kind::kCounter, labels)->fetch_add(amount, std::memory_order_relaxed);
}

void Set(std::string_view name, uint64_t value, const Labels& labels) {
  Entry(name, Kind::kGauge, labels)->store(value, std::memory_order_relaxed);
}

base::Status Render(const Writer& w) { return Default().Render(w); }
std::string RenderText() { return Default().RenderText(); }

}  // namespace drovantis::metricsx
