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

// The library's messages start with an internal tag
// ("[json.exception.parse_error.101] "), which tells a reader nothing.
std::string without_library_tag(std::string_view message);

}  // namespace orvel::util
