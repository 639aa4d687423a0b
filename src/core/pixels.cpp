#include "core/pixels.hpp"

#include <array>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TRACKER_PIXELS_X86 1
#else
#define TRACKER_PIXELS_X86 0
#endif

namespace core::pixels {
namespace {

// Exact by construction: the compiler evaluates byte / 255.0 in double and rounds it once.
constexpr std::array<float, 256> make_unit_table() {
    std::array<float, 256> table{};
    for (int b = 0; b < 256; ++b)
        table[static_cast<std::size_t>(b)] = static_cast<float>(b / 255.0);
    return table;
}
constexpr std::array<float, 256> kUnit = make_unit_table();

void to_planes_portable(const ImageView& image, float* planes) noexcept {
    float* const out0 = planes;
    float* const out1 = planes + kPlaneSize;
    float* const out2 = planes + 2 * kPlaneSize;
    const std::ptrdiff_t red = 2 * image.channel_stride, green = image.channel_stride;
    for (std::ptrdiff_t y = 0; y < kSide; ++y) {
        const std::uint8_t* pixel = image.origin + y * image.row_stride;
        const std::ptrdiff_t row = y * kSide;
        for (std::ptrdiff_t x = 0; x < kSide; ++x, pixel += image.column_stride) {
            out0[row + x] = kUnit[pixel[red]];
            out1[row + x] = kUnit[pixel[green]];
            out2[row + x] = kUnit[pixel[0]];
        }
    }
}

#if TRACKER_PIXELS_X86

bool interleaved(const ImageView& image) noexcept {
    return (image.channel_stride == 1 || image.channel_stride == -1) &&
           (image.column_stride == 3 || image.column_stride == 4);
}

bool cpu_has_avx2() noexcept {
    static const bool has = __builtin_cpu_supports("avx2") != 0;
    return has;
}

// 1/255 split into a 16-bit head and a float32 tail: b * kHead is exact for a byte b, so
// b * kHead + b * kTail rounds once and equals the double quotient rounded to float32 for all 256
// bytes (the tests check every byte against the portable table).
constexpr float kHead = 0x1.0102p-8F;
constexpr float kTail = -0x1.fdfdfep-25F;

// Eight pixels per step. Their bytes span [0, 7 * step + 3) from the lowest channel byte of the
// first pixel; two 16-byte loads at 0 and at 7 * step + 3 - 16 cover that span exactly, so the
// last pixel of the image never causes a read past its own channel bytes.
__attribute__((target("avx2"))) void to_planes_avx2(const ImageView& image,
                                                    float* planes) noexcept {
    const std::ptrdiff_t step = image.column_stride;
    const std::ptrdiff_t second = 7 * step + 3 - 16;
    // Offset of channel c inside a pixel's three bytes, counted from its lowest byte.
    const std::ptrdiff_t lowest = image.channel_stride < 0 ? 2 * image.channel_stride : 0;
    __m128i from_first[kPlanes], from_second[kPlanes];
    for (int plane = 0; plane < kPlanes; ++plane) {
        alignas(16) std::array<std::int8_t, 16> first{}, next{};
        first.fill(-1);
        next.fill(-1);
        const std::ptrdiff_t channel = (2 - plane) * image.channel_stride - lowest;
        for (std::ptrdiff_t i = 0; i < 8; ++i) {
            const std::ptrdiff_t byte = i * step + channel;
            if (byte < 16) {
                first[static_cast<std::size_t>(i)] = static_cast<std::int8_t>(byte);
            } else {
                next[static_cast<std::size_t>(i)] = static_cast<std::int8_t>(byte - second);
            }
        }
        from_first[plane] = _mm_load_si128(reinterpret_cast<const __m128i*>(first.data()));
        from_second[plane] = _mm_load_si128(reinterpret_cast<const __m128i*>(next.data()));
    }
    const __m256 head = _mm256_set1_ps(kHead), tail = _mm256_set1_ps(kTail);
    for (std::ptrdiff_t y = 0; y < kSide; ++y) {
        const std::uint8_t* block = image.origin + y * image.row_stride + lowest;
        float* out = planes + y * kSide;
        for (std::ptrdiff_t x = 0; x < kSide; x += 8, block += 8 * step) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + second));
            for (std::size_t plane = 0; plane < kPlanes; ++plane) {
                const __m128i bytes = _mm_or_si128(_mm_shuffle_epi8(a, from_first[plane]),
                                                   _mm_shuffle_epi8(b, from_second[plane]));
                const __m256 f = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
                const __m256 q = _mm256_add_ps(_mm256_mul_ps(f, head), _mm256_mul_ps(f, tail));
                _mm256_storeu_ps(out + static_cast<std::ptrdiff_t>(plane) * kPlaneSize + x, q);
            }
        }
    }
}

#endif

}  // namespace

float unit_value(std::uint8_t byte) noexcept {
    return kUnit[byte];
}

void to_planes(const ImageView& image, float* planes) noexcept {
#if TRACKER_PIXELS_X86
    if (interleaved(image) && cpu_has_avx2()) return to_planes_avx2(image, planes);
#endif
    to_planes_portable(image, planes);
}

}  // namespace core::pixels
