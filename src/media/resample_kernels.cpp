/*
 * Applies ready-made runs of weights to four-channel samples in two steps: the vertical pass
 * blends several source rows into one row of int16 values, and the horizontal pass blends
 * neighbouring pixels of that row into final bytes. Both start from a rounding constant,
 * accumulate in 32 bits, then shift right and clamp. With SSE2 the public passes are vector loops;
 * without it they forward to the scalar versions, which are built either way. Nothing is kept
 * between calls; the tables and buffers belong to the caller.
 */
#include "media/resample_kernels.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvel::media::kernels {
namespace {

// The shifts come to 8 and 20. A flat sample of 200 leaves the vertical pass as 200 * 16384 >> 8 =
// 12800, and the horizontal pass takes 12800 * 16384 >> 20 back to 200.
constexpr int kVerticalShift = kWeightBits - kIntermediateBits;
constexpr int kHorizontalShift = kWeightBits + kIntermediateBits;
// Half of what each shift divides by, 128 and 524288, so that the flooring right shift rounds to
// nearest.
constexpr std::int32_t kVerticalRounding = 1 << (kVerticalShift - 1);
constexpr std::int32_t kHorizontalRounding = 1 << (kHorizontalShift - 1);

#if defined(__SSE2__)
// Two int16 weights side by side, the operand pmaddwd wants.
__m128i weight_pair(std::int16_t first, std::int16_t second) {
    // Going through uint16_t keeps a negative first weight from sign-extending over the second: -1
    // and 2 must give 0x0002FFFF, not 0xFFFFFFFF.
    return _mm_set1_epi32(
        static_cast<std::int32_t>(static_cast<std::uint16_t>(first)) |
        static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(second)) << 16));
}
#endif

}  // namespace

void vertical_pass_scalar(const std::uint8_t* const* rows, const std::int16_t* weights, std::uint32_t taps,
                          std::size_t count, std::int16_t* out) {
    for (std::size_t x = 0; x < count; ++x) {
        std::int32_t sum = kVerticalRounding;
        for (std::uint32_t k = 0; k < taps; ++k) sum += rows[k][x] * weights[k];
        // Clamping has to precede the narrowing cast, which would wrap a large overshoot to the
        // opposite sign.
        out[x] = static_cast<std::int16_t>(std::clamp(sum >> kVerticalShift, -32768, 32767));
    }
}

void horizontal_pass_scalar(const std::int16_t* in, std::uint32_t pixels, const std::uint32_t* first,
                            const std::uint32_t* taps, const std::size_t* weight_offset, const std::int16_t* weights,
                            std::uint8_t* out) {
    for (std::uint32_t i = 0; i < pixels; ++i) {
        // `first` counts pixels while `in` holds samples, hence the factor of four.
        const std::int16_t* pixel = in + std::size_t{first[i]} * 4;
        const std::int16_t* w = weights + weight_offset[i];
        for (int channel = 0; channel < 4; ++channel) {
            std::int32_t sum = kHorizontalRounding;
            for (std::uint32_t k = 0; k < taps[i]; ++k) sum += pixel[k * 4 + channel] * w[k];
            // Negative weights can push a sum outside the byte range beside a sharp edge: -3
            // becomes 0 and 260 becomes 255.
            out[i * 4 + channel] = static_cast<std::uint8_t>(std::clamp(sum >> kHorizontalShift, 0, 255));
        }
    }
}

#if defined(__SSE2__)

// Sixteen samples at a time, two source rows per multiply-add: the bytes of
// the two rows are interleaved so pmaddwd forms row_a * w_a + row_b * w_b.
void vertical_pass(const std::uint8_t* const* rows, const std::int16_t* weights, std::uint32_t taps, std::size_t count,
                   std::int16_t* out) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i rounding = _mm_set1_epi32(kVerticalRounding);
    // The last step may run past `count`: with 20 samples it handles 32, so up to 15 extra samples
    // are read from each row and written to `out`. The row padding absorbs this.
    for (std::size_t x = 0; x < count; x += 16) {
        __m128i acc0 = rounding, acc1 = rounding, acc2 = rounding, acc3 = rounding;
        std::uint32_t k = 0;
        for (; k + 2 <= taps; k += 2) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + x));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k + 1] + x));
            const __m128i w = weight_pair(weights[k], weights[k + 1]);
            const __m128i lo = _mm_unpacklo_epi8(a, b);
            const __m128i hi = _mm_unpackhi_epi8(a, b);
            // Zero-extending the interleaved bytes gives int16 pairs a, b. acc0 to acc3 hold
            // samples 0-3, 4-7, 8-11 and 12-15, the order the packing below relies on.
            acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), w));
            acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), w));
            acc2 = _mm_add_epi32(acc2, _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), w));
            acc3 = _mm_add_epi32(acc3, _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), w));
        }
        // An odd tap count leaves one row over. It is paired with zeros and a zero weight, so no
        // row pointer past the run is read.
        if (k < taps) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + x));
            const __m128i w = weight_pair(weights[k], 0);
            const __m128i lo = _mm_unpacklo_epi8(a, zero);
            const __m128i hi = _mm_unpackhi_epi8(a, zero);
            acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(_mm_unpacklo_epi16(lo, zero), w));
            acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(_mm_unpackhi_epi16(lo, zero), w));
            acc2 = _mm_add_epi32(acc2, _mm_madd_epi16(_mm_unpacklo_epi16(hi, zero), w));
            acc3 = _mm_add_epi32(acc3, _mm_madd_epi16(_mm_unpackhi_epi16(hi, zero), w));
        }
        // Signed saturation in the pack does the work of the scalar clamp, and the arithmetic
        // shift floors negative sums the same way.
        const __m128i first =
            _mm_packs_epi32(_mm_srai_epi32(acc0, kVerticalShift), _mm_srai_epi32(acc1, kVerticalShift));
        const __m128i second =
            _mm_packs_epi32(_mm_srai_epi32(acc2, kVerticalShift), _mm_srai_epi32(acc3, kVerticalShift));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), first);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x + 8), second);
    }
}

// One output pixel at a time, two source pixels per multiply-add: the
// shuffles turn R0 G0 B0 A0 R1 G1 B1 A1 into R0 R1 G0 G1 B0 B1 A0 A1.
void horizontal_pass(const std::int16_t* in, std::uint32_t pixels, const std::uint32_t* first,
                     const std::uint32_t* taps, const std::size_t* weight_offset, const std::int16_t* weights,
                     std::uint8_t* out) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i rounding = _mm_set1_epi32(kHorizontalRounding);
    for (std::uint32_t i = 0; i < pixels; ++i) {
        const std::int16_t* pixel = in + std::size_t{first[i]} * 4;
        const std::int16_t* w = weights + weight_offset[i];
        const std::uint32_t n = taps[i];
        __m128i acc = rounding;
        std::uint32_t k = 0;
        for (; k + 2 <= n; k += 2) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixel + k * 4));
            v = _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 1, 2, 0));
            v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(3, 1, 2, 0));
            v = _mm_shufflehi_epi16(v, _MM_SHUFFLE(3, 1, 2, 0));
            acc = _mm_add_epi32(acc, _mm_madd_epi16(v, weight_pair(w[k], w[k + 1])));
        }
        // The last odd pixel is loaded as 8 bytes only, so the read ends with the run.
        if (k < n) {
            const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pixel + k * 4));
            acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_unpacklo_epi16(v, zero), weight_pair(w[k], 0)));
        }
        acc = _mm_srai_epi32(acc, kHorizontalShift);
        // Two saturating packs replace the clamp to 0..255: the first narrows to int16, the second
        // turns negatives into 0 and large values into 255.
        const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(acc, acc), zero);
        const std::int32_t bytes = _mm_cvtsi128_si32(packed);
        // memcpy stores the four channels without needing `out` to be aligned for a 32-bit write.
        std::memcpy(out + std::size_t{i} * 4, &bytes, 4);
    }
}

#else

void vertical_pass(const std::uint8_t* const* rows, const std::int16_t* weights, std::uint32_t taps, std::size_t count,
                   std::int16_t* out) {
    vertical_pass_scalar(rows, weights, taps, count, out);
}

void horizontal_pass(const std::int16_t* in, std::uint32_t pixels, const std::uint32_t* first,
                     const std::uint32_t* taps, const std::size_t* weight_offset, const std::int16_t* weights,
                     std::uint8_t* out) {
    horizontal_pass_scalar(in, pixels, first, taps, weight_offset, weights, out);
}

#endif

}  // namespace orvel::media::kernels
