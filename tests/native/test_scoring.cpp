// The association score: its gates and weights, and a prepared track's view of it.

#include <cstdint>

#include "check.hpp"
#include "core/scoring.hpp"

namespace {

// ---- association score ------------------------------------------------------------------------

// Each gate is inclusive and refuses one step past it; the weights sum left to right.
void test_score_gates_and_weights() {
    using core::scoring::gated_score;
    struct Case {
        int64_t dx, dy;
        double variance;
        bool other_class;
        double expected;
    };
    const Case cases[] = {
        {0, 0, 0.0, false, 0.0},
        {250, 0, 0.0, false, 0.7 * 250},
        {251, 0, 0.0, false, -1.0},
        {0, 200, 0.0, false, 0.2 * 200},
        {0, 201, 0.0, false, -1.0},
        {0, 0, 6400.0, false, 0.1 * 6400.0},
        {0, 0, 6400.5, false, -1.0},
        {10, 20, 30.0, true, -1.0},
        {10, 20, 30.0, false, 0.7 * 10 + 0.2 * 20 + 0.1 * 30.0},
    };
    for (const Case& c : cases) {
        CHECK_MSG(gated_score(c.dx, c.dy, c.variance, c.other_class) == c.expected,
                  "dx=%lld dy=%lld variance=%g", static_cast<long long>(c.dx),
                  static_cast<long long>(c.dy), c.variance);
    }
}

// A prepared track scores a detection on either side alike; only a confirmed track refuses
// another class.
void test_prepared_score_symmetry_and_class() {
    using core::scoring::prepared_score;
    core::scoring::TrackView view{700, 56.0, 300, 11, true};
    CHECK(prepared_score(view, 11, 740, 310, 56.0) == prepared_score(view, 11, 660, 290, 56.0));
    CHECK(prepared_score(view, 11, 740, 310, 56.0) ==
          static_cast<float>(core::scoring::gated_score(40, 10, 0.0, false)));
    CHECK(prepared_score(view, 12, 740, 310, 56.0) == -1.0F);
    view.confirmed = false;
    CHECK(prepared_score(view, 12, 740, 310, 56.0) >= 0.0F);
    // statistics.variance([60, 56]) = 8
    CHECK(prepared_score(view, 11, 700, 300, 60.0) == static_cast<float>(0.1 * 8.0));
}

}  // namespace

int main() {
    static void (*const tests[])() = {
        test_score_gates_and_weights,
        test_prepared_score_symmetry_and_class,
    };
    return check::run(tests);
}
