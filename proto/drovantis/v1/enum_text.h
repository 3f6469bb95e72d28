// The text of a schema enum value: its name, or its decimal number when the
// value is outside the enum (values read from the wire keep such numbers).
#pragma once

#include <string>

#include <google/protobuf/generated_enum_reflection.h>

namespace drovantis::v1 {

template <class E>
std::string EnumText(E value) {
  const auto* desc = google::protobuf::GetEnumDescriptor<E>();
  if (const auto* v = desc->FindValueByNumber(static_cast<int>(value))) return v->name();
  return std::to_string(static_cast<int>(value));
}

}  // namespace drovantis::v1
