#pragma once

#include <cstddef>
#include <cstdint>

// The inner loops of the Lanczos resampler, kept apart so the vector and the
// plain versions can be checked against each other.
//
// Fixed point: weights are int16 with kWeightBits fraction bits and each run
// of weights sums to exactly kWeightOne, so a flat colour comes out unchanged.
// The vertical pass turns 8-bit samples into int16 with kIntermediateBits
// extra fraction bits (room for the overshoot of the negative lobes); the
// horizontal pass turns those back into clamped 8-bit samples. The
// accumulators are 32-bit: a run's weights may add up to at most
// 2 * kWeightOne in absolute value, far above what a Lanczos run reaches.
namespace orvel::media::kernels {

inline constexpr int kWeightBits = 14;
inline constexpr std::int32_t kWeightOne = 1 << kWeightBits;
inline constexpr int kIntermediateBits = 6;

// Both passes may read and write up to this many bytes past the end of the
// rows they are given; buffers are padded by it.
inline constexpr std::size_t kRowPadding = 64;

// out[x] = clamp_int16(round(sum_k rows[k][x] * weights[k] >> (kWeightBits - kIntermediateBits)))
// for x < count (count samples, not pixels).
void vertical_pass(const std::uint8_t* const* rows, const std::int16_t* weights, std::uint32_t taps, std::size_t count,
                   std::int16_t* out);

// For each of `pixels` output pixels: out = clamp_uint8(round(sum_k in[first + k] * weights[k]
// >> (kWeightBits + kIntermediateBits))) per channel, where first, taps and the weights' offset come
// from the per-pixel tables.
void horizontal_pass(const std::int16_t* in, std::uint32_t pixels, const std::uint32_t* first,
                     const std::uint32_t* taps, const std::size_t* weight_offset, const std::int16_t* weights,
                     std::uint8_t* out);

// The plain C++ versions of both passes; the vector versions must agree with
// them bit for bit.
void vertical_pass_scalar(const std::uint8_t* const* rows, const std::int16_t* weights, std::uint32_t taps,
                          std::size_t count, std::int16_t* out);
void horizontal_pass_scalar(const std::int16_t* in, std::uint32_t pixels, const std::uint32_t* first,
                            const std::uint32_t* taps, const std::size_t* weight_offset, const std::int16_t* weights,
                            std::uint8_t* out);

}  // namespace orvel::media::kernels
