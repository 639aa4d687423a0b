// The association score of a detection against a track, from plain numbers: what the tracker's
// association compares (lower is better; -1 refuses the pair).
//
// Gates: the detection's centre x within 250 px of the track's predicted centre, its centre y
// within 200 px of the track's, the height variance statistics.variance([h, mean]) within 6400
// (all inclusive: a distance of exactly the gate passes), and, for a confirmed track, the same
// class. The score is 0.7 dx + 0.2 dy + 0.1 variance, summed left to right in double.
#pragma once

#include <cstdint>

#include "core/numeric.hpp"

namespace core::scoring {

constexpr int64_t kHorizontalGate = 250;  // px
constexpr int64_t kVerticalGate = 200;    // px
constexpr double kHeightVarianceGate = 6400.0;
constexpr double kWeightX = 0.7, kWeightY = 0.2, kWeightHeight = 0.1;
// The association's starting "best so far": a score must be below it to win.
constexpr float kScoreCeiling = 10000.0F;

// dx, dy: absolute centre distances (px); variance: of the detection's height and the track's
// mean height; other_class: a confirmed track sees another class.
constexpr double gated_score(int64_t dx, int64_t dy, double variance, bool other_class) {
    if (dx > kHorizontalGate || dy > kVerticalGate || variance > kHeightVarianceGate ||
        other_class) {
        return -1.0;
    }
    return kWeightX * static_cast<double>(dx) + kWeightY * static_cast<double>(dy) +
           kWeightHeight * variance;
}

// A lower bound of every score (narrowed to float32) of a track at horizontal distance dx,
// nondecreasing in dx: the other two terms are nonnegative, and rounding a sum of nonnegative
// terms, or narrowing, never falls below a rounded partial sum.
inline float score_floor(int64_t dx) {
    return static_cast<float>(kWeightX * static_cast<double>(dx));
}

// What scoring needs of a track within a frame.
struct TrackView {
    int64_t next_cx;     // predicted centre x (px), truncated toward zero
    double mean_height;  // mean of the height history, exact
    int32_t cy;          // centre y (px)
    int32_t clas;
    bool confirmed;  // confirmed tracks refuse other classes
};

// The score of a detection (class, centre x, centre y, height) against a track, narrowed to
// float32 as the association compares it.
inline float prepared_score(const TrackView& view, int32_t clas, int64_t x, int64_t y,
                            double height) {
    const int64_t dx = view.next_cx > x ? view.next_cx - x : x - view.next_cx;
    const int64_t dy = view.cy > y ? view.cy - y : y - view.cy;
    const double variance = variance2_exact(height, view.mean_height);
    return static_cast<float>(gated_score(dx, dy, variance, view.confirmed && clas != view.clas));
}

}  // namespace core::scoring
