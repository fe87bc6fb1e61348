#include "config/duration.hpp"

#include <array>
#include <limits>
#include <optional>

namespace orvel::config {
namespace {

// Sums are kept in nanoseconds in 128 bits, wide enough for the largest
// duration (2^64 - 1 seconds and 999,999,999 ns) times ten, so every
// overflow test below is a plain comparison.
__extension__ using Nanos128 = unsigned __int128;

constexpr std::uint64_t kNanosPerSec = 1'000'000'000;
constexpr Nanos128 kMaxTotal = Nanos128(std::numeric_limits<std::uint64_t>::max()) * kNanosPerSec + (kNanosPerSec - 1);
// Fraction digits past this many change the sum by far less than a
// nanosecond even for years, and more would not fit the 128-bit product.
constexpr int kMaxFractionDigits = 19;

constexpr std::string_view kMicroSign = "\xC2\xB5";

struct Unit {
    std::string_view name;
    std::uint64_t nanos;
};

constexpr std::uint64_t kNs = 1;
constexpr std::uint64_t kUs = 1'000;
constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kSec = kNanosPerSec;
constexpr std::uint64_t kMin = 60 * kSec;
constexpr std::uint64_t kHour = 3'600 * kSec;
constexpr std::uint64_t kDay = 86'400 * kSec;
constexpr std::uint64_t kWeek = 604'800 * kSec;
// The year is the Julian year of 365.25 days and the month a twelfth of it.
constexpr std::uint64_t kMonth = 2'630'016 * kSec;
constexpr std::uint64_t kYear = 31'557'600 * kSec;

// Unit names are case-sensitive: "m" is a minute, "M" a month.
// clang-format off
constexpr std::array kUnits{
    Unit{"ns", kNs},       Unit{"nsec", kNs},      Unit{"nanos", kNs},
    Unit{"us", kUs},       Unit{"usec", kUs},      Unit{"\xC2\xB5s", kUs},
    Unit{"ms", kMs},       Unit{"msec", kMs},      Unit{"millis", kMs},
    Unit{"s", kSec},       Unit{"sec", kSec},      Unit{"secs", kSec},     Unit{"second", kSec},  Unit{"seconds", kSec},
    Unit{"m", kMin},       Unit{"min", kMin},      Unit{"mins", kMin},     Unit{"minute", kMin},  Unit{"minutes", kMin},
    Unit{"h", kHour},      Unit{"hr", kHour},      Unit{"hrs", kHour},     Unit{"hour", kHour},   Unit{"hours", kHour},
    Unit{"d", kDay},       Unit{"day", kDay},      Unit{"days", kDay},
    Unit{"w", kWeek},      Unit{"wk", kWeek},      Unit{"wks", kWeek},     Unit{"week", kWeek},   Unit{"weeks", kWeek},
    Unit{"M", kMonth},     Unit{"month", kMonth},  Unit{"months", kMonth},
    Unit{"y", kYear},      Unit{"yr", kYear},      Unit{"yrs", kYear},     Unit{"year", kYear},   Unit{"years", kYear},
};
// clang-format on

std::optional<std::uint64_t> unit_nanos(std::string_view name) {
    for (const Unit& unit : kUnits)
        if (unit.name == name) return unit.nanos;
    return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length in bytes of the letter at `pos`, 0 when there is none. The micro
// sign is the only letter outside ASCII that a unit name can hold.
std::size_t letter_length(std::string_view text, std::size_t pos) {
    if (is_ascii_letter(text[pos])) return 1;
    if (text.substr(pos).starts_with(kMicroSign)) return kMicroSign.size();
    return 0;
}

// The character at `pos` for an error message: itself when it is printable
// UTF-8, else its bytes escaped so a terminal never sees raw control codes.
std::string describe_character(std::string_view text, std::size_t pos) {
    auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = lead < 0x80             ? 1
                         : (lead & 0xE0) == 0xC0 ? 2
                         : (lead & 0xF0) == 0xE0 ? 3
                         : (lead & 0xF8) == 0xF0 ? 4
                                                 : 0;
    bool valid = length > 0 && pos + length <= text.size();
    for (std::size_t i = 1; valid && i < length; ++i)
        valid = (static_cast<unsigned char>(text[pos + i]) & 0xC0) == 0x80;
    if (valid && (lead >= 0x80 || (lead >= 0x20 && lead != 0x7F))) return std::string(text.substr(pos, length));
    return fmt::format("\\x{:02x}", lead);
}

std::string_view trim_spaces(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

std::optional<std::size_t> find_invalid_character(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        char c = text[pos];
        if (is_digit(c) || c == '.' || is_space(c)) {
            ++pos;
            continue;
        }
        std::size_t letter = letter_length(text, pos);
        if (letter == 0) return pos;
        pos += letter;
    }
    return std::nullopt;
}

// One group's number: whole part and up to kMaxFractionDigits digits of the
// fraction, kept as an integer with its digit count.
struct Number {
    Nanos128 whole = 0;
    Nanos128 fraction = 0;
    int fraction_digits = 0;
    bool too_large = false;
};

class DurationParser {
public:
    explicit DurationParser(std::string_view text) : text_(text) {}

    Result<Duration> parse() {
        while (true) {
            skip_spaces();
            if (at_end()) break;
            if (auto status = parse_group(); !status) return std::unexpected(std::move(status.error()));
        }
        return Duration{static_cast<std::uint64_t>(total_ / kNanosPerSec),
                        static_cast<std::uint32_t>(total_ % kNanosPerSec)};
    }

private:
    Status parse_group() {
        std::size_t start = pos_;
        if (letter_length(text_, pos_) > 0) return fail("unit without number: `{}`", scan_letters());

        Number number = scan_number();
        std::string_view number_text = text_.substr(start, pos_ - start);
        if (!at_end() && text_[pos_] == '.') return fail("invalid number: `{}.`", number_text);
        if (number_text == ".") return fail("invalid number: `.`");

        skip_spaces();
        std::string_view unit_name = scan_letters();
        if (unit_name.empty()) return fail("number without unit: `{}`", number_text);
        auto unit = unit_nanos(unit_name);
        if (!unit) {
            return fail(
                "unknown unit `{}` (valid units: ns, us, \xC2\xB5s, ms, s, m, h, d, w, M, y and their longer names)",
                unit_name);
        }
        if (!add(number, *unit)) return fail("duration too large: `{}`", text_);
        return {};
    }

    Number scan_number() {
        Number number;
        for (; !at_end() && is_digit(text_[pos_]); ++pos_) {
            number.whole = number.whole * 10 + static_cast<unsigned>(text_[pos_] - '0');
            // Pinned just above the limit, so the next step cannot wrap.
            if (number.whole > kMaxTotal) {
                number.too_large = true;
                number.whole = kMaxTotal + 1;
            }
        }
        if (at_end() || text_[pos_] != '.') return number;
        ++pos_;
        for (; !at_end() && is_digit(text_[pos_]); ++pos_) {
            if (number.fraction_digits == kMaxFractionDigits) continue;
            number.fraction = number.fraction * 10 + static_cast<unsigned>(text_[pos_] - '0');
            ++number.fraction_digits;
        }
        return number;
    }

    std::string_view scan_letters() {
        std::size_t start = pos_;
        while (!at_end()) {
            std::size_t length = letter_length(text_, pos_);
            if (length == 0) break;
            pos_ += length;
        }
        return text_.substr(start, pos_ - start);
    }

    bool add(const Number& number, std::uint64_t unit_nanos) {
        if (number.too_large || number.whole > (kMaxTotal - total_) / unit_nanos) return false;
        Nanos128 sum = total_ + number.whole * unit_nanos;
        if (number.fraction_digits > 0) {
            Nanos128 scale = 1;
            for (int i = 0; i < number.fraction_digits; ++i) scale *= 10;
            // fraction < 10^19 and unit_nanos < 2^55, so the product fits.
            sum += number.fraction * unit_nanos / scale;
        }
        if (sum > kMaxTotal) return false;
        total_ = sum;
        return true;
    }

    void skip_spaces() {
        while (!at_end() && is_space(text_[pos_])) ++pos_;
    }
    bool at_end() const { return pos_ >= text_.size(); }

    std::string_view text_;
    std::size_t pos_ = 0;
    Nanos128 total_ = 0;
};

// Writes `value` + the first `digits` digits of `remainder` / 10^digits with
// trailing zeros dropped, then `unit`.
std::string format_decimal(std::uint64_t value, std::uint32_t remainder, int digits, std::string_view unit) {
    if (remainder == 0) return fmt::format("{}{}", value, unit);
    std::string fraction = fmt::format("{:0{}}", remainder, digits);
    while (fraction.back() == '0') fraction.pop_back();
    return fmt::format("{}.{}{}", value, fraction, unit);
}

}  // namespace

std::chrono::nanoseconds Duration::to_chrono() const {
    constexpr auto kMax = std::numeric_limits<std::chrono::nanoseconds::rep>::max();
    constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(kMax) / kNanosPerSec;
    if (secs > kMaxSecs) return std::chrono::nanoseconds::max();
    std::uint64_t total = secs * kNanosPerSec + nanos;
    if (total > static_cast<std::uint64_t>(kMax)) return std::chrono::nanoseconds::max();
    return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(total));
}

Result<Duration> parse_duration(std::string_view text) {
    std::string_view trimmed = trim_spaces(text);
    if (trimmed.empty()) return fail("empty duration");
    if (auto pos = find_invalid_character(trimmed))
        return fail("invalid character `{}` in duration", describe_character(trimmed, *pos));
    if (trimmed == "0") return Duration{};
    return DurationParser(trimmed).parse();
}

std::string format_duration(Duration duration) {
    if (duration.secs > 0) return format_decimal(duration.secs, duration.nanos, 9, "s");
    if (duration.nanos >= 1'000'000)
        return format_decimal(duration.nanos / 1'000'000, duration.nanos % 1'000'000, 6, "ms");
    if (duration.nanos >= 1'000) return format_decimal(duration.nanos / 1'000, duration.nanos % 1'000, 3, "\xC2\xB5s");
    if (duration.nanos > 0) return fmt::format("{}ns", duration.nanos);
    return "0s";
}

}  // namespace orvel::config
