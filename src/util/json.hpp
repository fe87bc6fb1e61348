#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace orvel::util {

// Parses a whole JSON document, refusing one in which an object names the
// same key twice: the library would keep the last, so a file saying two
// things about one field would be silently half-read. Errors carry the
// library's reason without its internal tag.
Result<nlohmann::json> parse_json_strict(std::string_view text);

// The member `key` of `object` when it has the JSON type `type`; else an
// error naming the key ("missing field \"mode\"", "field \"mode\" is not
// a string", with `type_name` as the reader would say it). Negative and
// beyond-64-bit numbers parse as other kinds, so the type check alone keeps
// an unsigned member in range.
Result<const nlohmann::json*> typed_member(const nlohmann::json& object, std::string_view key,
                                           nlohmann::json::value_t type, std::string_view type_name);
Result<std::string> string_member(const nlohmann::json& object, std::string_view key);

// The library's messages start with an internal tag
// ("[json.exception.parse_error.101] "), which tells a reader nothing.
std::string without_library_tag(std::string_view message);

}  // namespace orvel::util
