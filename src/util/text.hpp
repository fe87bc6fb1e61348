#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::util {

// Valid UTF-8 passes through; each maximal invalid subsequence becomes one
// U+FFFD, so any byte string (a file name, an X property) turns into text
// that JSON and the terminal can carry.
std::string lossy_utf8(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// The code point whose sequence starts at `at`, moving `at` past it; nothing
// (and `at` untouched) at the end or at an invalid sequence.
std::optional<char32_t> next_code_point(std::string_view bytes, std::size_t& at);

std::string to_lower_ascii(std::string_view text);

}  // namespace orvel::util
