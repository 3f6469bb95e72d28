// The process-wide registry of named 64-bit metric cells and its text
// exposition (format 0.0.4).  The debug listener that serves it is in
// listener.h, the hub RPC trace in requests.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"

namespace drovantis::metricsx {

// Writer takes one piece of output; Render stops at its first error.
using Writer = std::function<base::Status(std::string_view)>;

enum class Kind { kCounter = 0, kGauge = 1 };

// Labels are a flat list: name, value, name, value; an odd last element is ignored.
using Labels = std::vector<std::string>;

// Registry maps name{labels} to a cell.  The process has one (Default);
// tests make their own.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  std::atomic<uint64_t>* Entry(std::string_view name, Kind kind, const Labels& labels = {});
  base::Status Render(const Writer& w) const;
  std::string RenderText() const;

 private:
  struct Cell {
    Kind kind;
    std::string name;
    std::string labels;
    std::atomic<uint64_t>* val;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Cell> entries_;
  std::deque<std::atomic<uint64_t>> cells_;  // stable addresses
};

// Default is the process-wide registry; it is never destroyed, so tasks
// that outlive main may still count.
Registry& Default();

// Entry finds or creates the cell of name+labels; the pointer stays valid
// for the life of the process, so hot paths look a cell up once.  An
// existing cell keeps the kind it was created with.
std::atomic<uint64_t>* Entry(std::string_view name, Kind kind, const Labels& labels = {});
void IncBy(std::string_view name, uint64_t amount, const Labels& labels = {});
void Set(std::string_view name, uint64_t value, const Labels& labels = {});

// LabelKey is the canonical label text: pairs sorted, joined as
// name="value" with commas, values unescaped; "" for no labels.
std::string LabelKey(const Labels& labels);

// Render and RenderText are those of Default().
base::Status Render(const Writer& w);
std::string RenderText();

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace drovantis::metricsx
