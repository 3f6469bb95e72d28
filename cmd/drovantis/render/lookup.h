// Typed lookups over the agent's answer maps.  Answers are read leniently:
// a missing map, a missing entry or one of another type gives the empty
// text, false, 0 or an empty list, never an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"

namespace drovantis::client::render {

using Json = base::Json;

std::string getS(const Json& m, std::string_view key);
bool getB(const Json& m, std::string_view key);
// getI truncates a double toward zero; integers are taken as they are.
int64_t getI(const Json& m, std::string_view key);
// getU converts a double to unsigned (values from 2^63 up included).
uint64_t getU(const Json& m, std::string_view key);
double getF(const Json& m, std::string_view key);
// getSlice gives the text elements of a list, in order.
std::vector<std::string> getSlice(const Json& m, std::string_view key);

// entry gives the value under key, or null.
const Json& entry(const Json& m, std::string_view key);
// listOf gives the entry when it is a list, else an empty list.
const Json& listOf(const Json& m, std::string_view key);
// asMap gives v when it is an object, else an empty object (list elements
// that are not maps are read as empty maps).
const Json& asMap(const Json& v);

}  // namespace drovantis::client::render
