/*
 * Checks, repairs and decodes UTF-8 held in plain byte strings. The work rests on sequence_length,
 * whose positive result is the size of a valid sequence and whose negative one is the number of
 * bytes to skip. lossy_utf8, is_valid_utf8 and next_code_point differ only in what they do with
 * that result: replace, refuse or stop.
 */
#include "util/text.hpp"

#include <cstdint>

namespace orvel::util {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at `at`, or the length of the
// maximal prefix of one that is invalid (at least 1) negated.
int sequence_length(std::string_view bytes, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::uint8_t lead = byte(at);
    if (lead < 0x80) return 1;
    int need = 0;
    // Only the first continuation byte has a narrower range: the limits below shut out overlong
    // forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
    std::uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return -1;
    }
    for (int k = 1; k <= need; ++k) {
        const std::size_t i = at + static_cast<std::size_t>(k);
        // Byte k is missing, so the k bytes before it form the bad prefix: "E2 82" at the end of
        // the text gives -2.
        if (i >= bytes.size()) return -k;
        const std::uint8_t continuation = byte(i);
        const std::uint8_t lo = k == 1 ? low : 0x80;
        const std::uint8_t hi = k == 1 ? high : 0xBF;
        if (continuation < lo || continuation > hi) return -k;
    }
    return need + 1;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        const int length = sequence_length(bytes, at);
        if (length > 0) {
            text.append(bytes.substr(at, static_cast<std::size_t>(length)));
            at += static_cast<std::size_t>(length);
        } else {
            text.append(kReplacement);
            // The skipped length is at least 1, so the loop always advances.
            at += static_cast<std::size_t>(-length);
        }
    }
    return text;
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const int length = sequence_length(bytes, at);
        if (length < 0) return false;
        at += static_cast<std::size_t>(length);
    }
    return true;
}

std::optional<char32_t> next_code_point(std::string_view bytes, std::size_t& at) {
    if (at >= bytes.size()) return std::nullopt;
    const int length = sequence_length(bytes, at);
    if (length < 0) return std::nullopt;
    // The lead byte keeps 7, 5, 4 or 3 bits of the value; each continuation
    // byte adds six.
    constexpr std::uint8_t kLeadBits[] = {0x7F, 0x1F, 0x0F, 0x07};
    // For E2 82 AC the lead leaves 0x2, the next byte makes it 0x82 and the last 0x20AC.
    char32_t value = static_cast<std::uint8_t>(bytes[at]) & kLeadBits[length - 1];
    for (int k = 1; k < length; ++k)
        value = (value << 6) | (static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(k)]) & 0x3F);
    at += static_cast<std::size_t>(length);
    return value;
}

std::string to_lower_ascii(std::string_view text) {
    std::string lowered(text);
    // Bytes of multi-byte UTF-8 sequences are 0x80 or above, so they pass unchanged.
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lowered;
}

}  // namespace orvel::util
