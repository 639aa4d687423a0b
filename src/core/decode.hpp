// Decoding of the detector's output rows (x_min, y_min, x_max, y_max, confidence, class id) into
// detection records: a confidence threshold, then whole-pixel centre boxes. Pure arithmetic, no
// interpreter.
#pragma once

#include <cstddef>
#include <cstdint>

namespace core::decode {

// The columns of a model row that decoding reads.
enum Column : int { kXMin, kYMin, kXMax, kYMax, kConfidence, kClass, kColumns };

// A strided 2-D table of float32 or float64 elements (a model output seen through its buffer).
struct Table {
    const unsigned char* origin;  // element [0, 0]
    std::ptrdiff_t rows;
    std::ptrdiff_t columns;
    std::ptrdiff_t row_stride;  // bytes
    std::ptrdiff_t column_stride;
    bool is_double;

    double at(std::ptrdiff_t row, int column) const noexcept;
};

// A row is kept unless its confidence is below the threshold (equality keeps it).
inline bool kept(double confidence, double threshold) noexcept {
    return !(confidence < threshold);
}

struct Record {
    std::int64_t clas;
    std::int64_t cx, cy, w, h;
};

// Class id and corners truncated toward zero; cx = trunc((x_min + x_max) / 2) with the halving
// in floating point (likewise cy); w = x_max - x_min, h = y_max - y_min. Returns false, leaving
// `out` unspecified, when a value is not finite or its whole part exceeds 2^51 in magnitude: there
// the sum would no longer be exact in a double, and the caller decodes the row with the host's
// unbounded integers (which also report non-finite values).
bool decode_row(double clas, const double corners[4], Record& out) noexcept;

}  // namespace core::decode
