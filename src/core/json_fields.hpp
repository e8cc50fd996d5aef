// Small readers for loosely shaped JSON records (desktop state, saved history, stored files, bodies
// from outside): every accessor tolerates a missing key or a value of another type. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace pelorin {

// The member `key` of `value` when `value` is an object that has it, else nullptr.
inline const Json* field(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The member as text when it is a JSON string.
inline std::optional<std::string> text_field(const Json& value, std::string_view key) {
  const Json* member = field(value, key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

inline std::string text_or(const Json& value, std::string_view key, std::string_view fallback = {}) {
  auto text = text_field(value, key);
  return text ? *text : std::string(fallback);
}

// The member as text when it is a JSON string, else empty.
inline std::string text_of(const Json& value, std::string_view key) { return text_or(value, key); }

// The member when present and not null, else nullptr.
inline const Json* present(const Json& value, std::string_view key) {
  const Json* member = field(value, key);
  return member == nullptr || member->is_null() ? nullptr : member;
}

inline const Json& object_field(const Json& value, std::string_view key) {
  static const Json empty = Json::object();
  const Json* member = field(value, key);
  return member != nullptr && member->is_object() ? *member : empty;
}

inline const Json& array_field(const Json& value, std::string_view key) {
  static const Json empty = Json::array();
  const Json* member = field(value, key);
  return member != nullptr && member->is_array() ? *member : empty;
}

// Truthiness as the desktop's records use it: true only for a JSON true.
inline bool is_true(const Json& value, std::string_view key) {
  const Json* member = field(value, key);
  return member != nullptr && member->is_boolean() && member->get<bool>();
}

// Compact JSON (separators "," and ":"), non-ASCII unescaped, invalid UTF-8 replaced.
inline std::string compact_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// JSON indented by two spaces, non-ASCII unescaped.
inline std::string indented_json(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

// The text form of a scalar id as the desktop's records carry it ("3" for 3).
inline std::string id_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return compact_json(value);
}

}  // namespace pelorin
