// The process-wide registry of named 64-bit metric cells.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace drovantis::metricsx {

enum class Kind { kCounter = 0, kGauge = 1 };

// Labels are a flat list: name, value, name, value; an odd last element is ignored.
using Labels = std::vector<std::string>;

// Entry finds or creates the cell of name+labels; the pointer stays valid
// for the life of the process, so hot paths look a cell up once.
std::atomic<uint64_t>* Entry(std::string_view name, Kind kind, const Labels& labels = {});
void IncBy(std::string_view name, uint64_t amount, const Labels& labels = {});
void Set(std::string_view name, uint64_t value, const Labels& labels = {});

}  // namespace drovantis::metricsx
