// The frame-to-tensor conversion of the detector: a 640x640 window of an 8-bit image, addressed
// through byte strides of any sign, becomes three planar float32 planes in 0..1 with the channel
// order reversed (BGR pixels -> RGB planes). Pure computation, no interpreter: it runs with the
// interpreter lock released.
#pragma once

#include <cstddef>
#include <cstdint>

namespace core::pixels {

// The side of the square window the model reads, in pixels, and the floats in one plane.
inline constexpr std::ptrdiff_t kSide = 640;
inline constexpr std::ptrdiff_t kPlaneSize = kSide * kSide;
inline constexpr int kPlanes = 3;

// An 8-bit image indexed [row, column, channel]; strides in bytes, any sign (a window of a
// wider frame, a flipped view, interleaved or planar channels).
struct ImageView {
    const std::uint8_t* origin;  // element [0, 0, 0]
    std::ptrdiff_t row_stride;
    std::ptrdiff_t column_stride;
    std::ptrdiff_t channel_stride;
};

// byte / 255 computed in double and rounded to float32: the value every kernel writes.
float unit_value(std::uint8_t byte) noexcept;

// Writes rows 0..639, columns 0..639 of `image` into `planes` (kPlanes consecutive row-major
// planes of kPlaneSize floats): plane c receives channel 2 - c. The caller guarantees that the
// image has at least kSide rows and columns and 3 channels; only those elements are read, and
// no byte outside the span they cover. Interleaved pixels (column stride 3 or 4, channel stride
// +-1) take an AVX2 kernel where the CPU has it; every other layout, and every CPU without it,
// takes the portable one. Both write identical values.
void to_planes(const ImageView& image, float* planes) noexcept;

}  // namespace core::pixels
