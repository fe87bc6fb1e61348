/*
 * Keeps one set of decode limits for the whole program, built with its defaults on first use.
 */
#include "media/decode_limits.hpp"

namespace orvel::media {
namespace {

DecodeLimits& limits_in_force() {
    static DecodeLimits limits;
    return limits;
}

}  // namespace

const DecodeLimits& decode_limits() { return limits_in_force(); }

void set_decode_limits(const DecodeLimits& limits) { limits_in_force() = limits; }

}  // namespace orvel::media
