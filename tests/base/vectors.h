// Readers for the Go reference vectors: texts (a JSON string or
// {"bytes_hex": ...}) and tagged Go values turned into the JSON values the
// encoder sees for them.
#pragma once

#include <string>

#include "internal/base/files.h"
#include "internal/base/gofmt.h"
#include "internal/base/json.h"

namespace drovantis::base::testing {

inline Json LoadVectors(const std::string& name) {
  auto text = ReadFile(std::string(DROVANTIS_TESTDATA_DIR) + "/gofmt/" + name);
  if (!text) throw std::runtime_error(text.error().Message());
  return Json::parse(*text);
}

inline std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

inline std::string Text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return FromHex(v.at("bytes_hex").get<std::string>());
}

// GoValue maps a tagged value to what Go's encoding/json sees: numbers are
// float64, an error has no exported fields ({}), []byte is binary (base64),
// nil slices and maps are null.
inline Json GoValue(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return Json(v.get<double>());
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& e : v) out.push_back(GoValue(e));
      return out;
    }
    case Json::value_t::object:
      break;
    default:
      return v;
  }
  if (v.size() == 1) {
    const std::string tag = v.begin().key();
    const Json& arg = v.begin().value();
    if (tag == "bytes_hex") return Json(Text(v));
    if (tag == "int" || tag == "duration_ns") return Json(*ParseInt(arg.get<std::string>()));
    if (tag == "uint") return Json(*ParseUint(arg.get<std::string>()));
    if (tag == "float") return Json(*ParseFloat(arg.get<std::string>()));
    if (tag == "error") return Json::object();
    if (tag == "byte_slice_hex") {
      const std::string bytes = FromHex(arg.get<std::string>());
      return Json::binary(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }
    if (tag == "strings") {
      Json out = Json::array();
      for (const auto& e : arg) out.push_back(Text(e));
      return out;
    }
    if (tag == "ints") {
      Json out = Json::array();
      for (const auto& e : arg) out.push_back(e.get<int64_t>());
      return out;
    }
    if (tag == "string_map") {
      Json out = Json::object();
      for (const auto& [k, e] : arg.items()) out[k] = Text(e);
      return out;
    }
    if (tag == "map") {
      Json out = Json::object();
      for (const auto& [k, e] : arg.items()) out[k] = GoValue(e);
      return out;
    }
    if (tag == "map_entries") {
      Json out = Json::object();
      for (const auto& pair : arg) out[Text(pair[0])] = GoValue(pair[1]);
      return out;
    }
    if (tag == "nil") return Json(nullptr);
  }
  Json out = Json::object();
  for (const auto& [k, e] : v.items()) out[k] = GoValue(e);
  return out;
}

}  // namespace drovantis::base::testing
