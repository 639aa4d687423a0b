/*
 * Reads detector output rows and turns them into whole-pixel centre boxes: Table::at fetches one
 * float32 or float64 element through byte strides, and decode_row truncates the class and corners
 * and derives centre and size, refusing values it cannot handle exactly.
 */
#include "core/decode.hpp"

#include <cmath>
#include <cstring>

namespace core::decode {
namespace {

// Whole parts up to 2^51 keep x_min + x_max (at most 2^52) exact in a double, so the halving and
// the truncation give what unbounded integer arithmetic gives.
constexpr double kExactLimit = 0x1p51;

// Truncates toward zero, so -3.7 gives -3; NaN, infinities and magnitudes above 2^51 return false
// with out untouched.
bool whole_part(double value, std::int64_t& out) noexcept {
    if (!std::isfinite(value)) return false;
    const double whole = std::trunc(value);
    if (std::fabs(whole) > kExactLimit) return false;
    out = static_cast<std::int64_t>(whole);
    return true;
}

std::int64_t halved(std::int64_t low, std::int64_t high) noexcept {
    // Truncation, not floor: 3 and 6 give 4, while -3 and 0 give -1.
    return static_cast<std::int64_t>(std::trunc(static_cast<double>(low + high) / 2.0));
}

}  // namespace

double Table::at(std::ptrdiff_t row, int column) const noexcept {
    // Strides are in bytes and the element may be unaligned, so it is copied rather than
    // dereferenced.
    const unsigned char* element = origin + row * row_stride + column * column_stride;
    if (is_double) {
        double value;
        std::memcpy(&value, element, sizeof value);
        return value;
    }
    float value;
    std::memcpy(&value, element, sizeof value);
    return static_cast<double>(value);
}

bool decode_row(double clas, const double corners[4], Record& out) noexcept {
    std::int64_t x_min = 0, y_min = 0, x_max = 0, y_max = 0;
    // out.clas may already be written when a later corner fails.
    if (!whole_part(clas, out.clas) || !whole_part(corners[kXMin], x_min) ||
        !whole_part(corners[kYMin], y_min) || !whole_part(corners[kXMax], x_max) ||
        !whole_part(corners[kYMax], y_max)) {
        return false;
    }
    out.cx = halved(x_min, x_max);
    out.cy = halved(y_min, y_max);
    // Plain differences, so swapped corners give a negative width or height.
    out.w = x_max - x_min;
    out.h = y_max - y_min;
    return true;
}

}  // namespace core::decode
