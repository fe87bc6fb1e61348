#pragma once

#include <string>
#include <string_view>

namespace orvel::util {

// Valid UTF-8 passes through; each maximal invalid subsequence becomes one
// U+FFFD, so any byte string (a file name, an X property) turns into text
// that JSON and the terminal can carry.
std::string lossy_utf8(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

std::string to_lower_ascii(std::string_view text);

}  // namespace orvel::util
