// The numeric kernels: int32 truncation, float32 narrowing, and the exact mean and variance
// against Python's statistics module (stats_cases.inc, made by gen_stats_cases.py).

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>

#include "check.hpp"
#include "core/numeric.hpp"

namespace {

// ---------------------------------------------------------------------------------------------
// Conversions

void test_trunc_to_int32() {
    using core::TruncStatus;
    struct Case {
        double in;
        TruncStatus status;
        int32_t value;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {639.9, TruncStatus::ok, 639},
        {-639.9, TruncStatus::ok, -639},
        {-0.7, TruncStatus::ok, 0},
        {-0.0, TruncStatus::ok, 0},
        {0.0, TruncStatus::ok, 0},
        {2147483647.9, TruncStatus::ok, INT32_MAX},
        {2147483647.0, TruncStatus::ok, INT32_MAX},
        {2147483648.0, TruncStatus::overflow, 0},
        {-2147483648.9, TruncStatus::ok, INT32_MIN},
        {-2147483648.0, TruncStatus::ok, INT32_MIN},
        {-2147483649.0, TruncStatus::overflow, 0},
        {1e300, TruncStatus::overflow, 0},
        {-1e300, TruncStatus::overflow, 0},
        {0x1p-1074, TruncStatus::ok, 0},
        {nan, TruncStatus::nan, 0},
        {-nan, TruncStatus::nan, 0},
        {inf, TruncStatus::inf, 0},
        {-inf, TruncStatus::inf, 0},
    };
    for (const Case& c : cases) {
        const core::TruncResult r = core::trunc_to_int32_checked(c.in);
        CHECK_MSG(r.status == c.status && r.value == c.value, "in=%a status=%d value=%d", c.in,
                  static_cast<int>(r.status), r.value);
        const std::optional<int32_t> o = core::trunc_to_int32(c.in);
        CHECK_MSG(o.has_value() == (c.status == TruncStatus::ok) && (!o || *o == c.value), "in=%a",
                  c.in);
    }
}

void test_narrow_to_float32() {
    const float finf = std::numeric_limits<float>::infinity();
    struct Case {
        double in;
        float out;
    };
    const Case cases[] = {
        {639.9, 639.9f},
        {0.1, 0.1f},
        {-0.0, -0.0f},
        {1.0 + 0x1p-24, 1.0f},                          // exact tie, even neighbour is 1
        {1.0 + 0x1p-23 + 0x1p-24, 1.0f + 0x1p-22f},     // exact tie, rounds up to even
        {1.0 + 0x1p-24 + 0x1p-50, 1.0f + 0x1p-23f},     // just above the tie
        {0x1.fffffep+127, 0x1.fffffep+127f},            // FLT_MAX
        {0x1.ffffffp+127 - 0x1p+75, 0x1.fffffep+127f},  // just below the overflow midpoint
        {0x1.ffffffp+127, finf},                        // the midpoint ties away to infinity
        {1e300, finf},
        {-1e300, -finf},
        {0x1p-149, 0x1p-149f},  // smallest subnormal
        {0x1p-150, 0.0f},       // tie to even (zero)
        {0x1.8p-150, 0x1p-149f},
        {std::numeric_limits<double>::infinity(), finf},
    };
    for (const Case& c : cases) {
        const float got = core::narrow_to_float32(c.in);
        CHECK_MSG(check::same_bits(got, c.out), "in=%a got=%a want=%a", c.in,
                  static_cast<double>(got), static_cast<double>(c.out));
    }
    CHECK(std::isnan(core::narrow_to_float32(std::numeric_limits<double>::quiet_NaN())));
}

// ---------------------------------------------------------------------------------------------
// Statistics against Python

struct MeanCase {
    int n;
    int32_t values[3];
    double expected;
};
struct VarianceCase {
    double a;
    double m;
    double expected;
};
#include "stats_cases.inc"

void test_mean_matches_python() {
    for (const MeanCase& c : kMeanCases) {
        const double got =
            core::mean_exact(std::span<const int32_t>(c.values, static_cast<std::size_t>(c.n)));
        CHECK_MSG(check::same_bits(got, c.expected), "n=%d {%d, %d, %d}: got %a want %a", c.n,
                  c.values[0], c.values[1], c.values[2], got, c.expected);
    }
    CHECK(std::isnan(core::mean_exact(std::span<const int32_t>())));
    // Largest exact domain: 2^22 copies of INT32_MIN sum to -2^53, still exact.
    const std::vector<int32_t> many(core::kMeanExactMaxCount, INT32_MIN);
    CHECK(core::mean_exact(many) == -2147483648.0);
    const std::vector<int32_t> too_many(core::kMeanExactMaxCount + 1, 1);
    CHECK(std::isnan(core::mean_exact(too_many)));
}

void test_variance_matches_python() {
    for (const VarianceCase& c : kVarianceCases) {
        const double got = core::variance2_exact(c.a, c.m);
        CHECK_MSG(check::same_bits(got, c.expected), "a=%a m=%a: got %a want %a", c.a, c.m, got,
                  c.expected);
        // The sample is unordered.
        CHECK_MSG(check::same_bits(core::variance2_exact(c.m, c.a), c.expected),
                  "a=%a m=%a swapped", c.a, c.m);
    }
}

// Cases outside the tracker's int32 domain, where the multi-limb path, subnormal rounding and
// overflow matter. Expected values were computed with Fraction arithmetic in Python:
// float((Fraction(a) - Fraction(m)) ** 2 / 2).
void test_variance_extremes() {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double a, m, expected;
    };
    const Case cases[] = {
        {1e200, 1e-200, inf},  // Python raises OverflowError here
        {0x1p511, 0.0, 0x1p1021},
        {0x1.6a09e667f3bcdp+511, 0.0, 0x1.0000000000001p+1022},
        {0x1.6a09e667f3bccp+512, 0.0, 0x1.ffffffffffffep+1023},  // d^2 overflows, d^2 / 2 not
        {1.0, 0x1p-60, 0x1p-1},                                  // inexact difference
        {0x1.0000000000001p-500, 0x1p-560, 0x1.0000000000002p-1001},
        {1e-160, 3e-170, 0x0.00000000003f4p-1022},  // inexact difference, subnormal result
        {0x1p-540, 0.0, 0.0},                       // underflows to +0
        {0x1p-537, 0.0, 0.0},                       // exactly 2^-1075: tie to even gives 0
        {0x1.8p-537, 0.0, 0x1p-1074},               // 1.125 * 2^-1074
        {0x1p-1074, -0x1p-1074, 0.0},
        {0x1p-1022, 0x1p-1074, 0.0},
        {1e-300, -1e-300, 0.0},
        {3.0, 3.0, 0.0},
        {-0.0, 0.0, 0.0},
        // int32 domain, where rounding a - m first gives a result one ulp off
        {0x1.f767c45p+28, 0x1.5555555555555p-2, 0x1.eef477b67aa13p+56},
        {-0x1.06913408p+29, -0x1.5555555555555p-2, 0x1.0d4d88d6e3478p+57},
        {0x1.101a5514p+30, -0x1.5555555555555p-1, 0x1.2137f7858f8d6p+59},
        {inf, 1.0, inf},
        {1.0, -inf, -inf},
        {inf, inf, inf},
    };
    for (const Case& c : cases) {
        const double got = core::variance2_exact(c.a, c.m);
        CHECK_MSG(check::same_bits(got, c.expected), "a=%a m=%a: got %a want %a", c.a, c.m, got,
                  c.expected);
    }
    CHECK(std::isnan(core::variance2_exact(inf, -inf)));
    CHECK(std::isnan(core::variance2_exact(nan, 1.0)));
    CHECK(std::isnan(core::variance2_exact(1.0, nan)));
}

// The fast path (exact difference, one IEEE multiply) and the multi-limb path are independent
// computations of the same rounding; they must agree everywhere the fast path applies.
void test_variance_paths_agree() {
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<int32_t> i32(INT32_MIN, INT32_MAX);
    std::uniform_int_distribution<int> small(-4, 4);
    std::uniform_int_distribution<int> count(1, 3);
    std::uniform_int_distribution<int> expo(-1060, 900);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    int mismatches = 0;
    for (int iter = 0; iter < 200000; ++iter) {
        double a = 0.0, m = 0.0;
        switch (iter % 4) {
            case 0: {  // int32 height vs mean of 1..3 int32 values
                int32_t v[3] = {i32(rng), i32(rng), i32(rng)};
                a = static_cast<double>(i32(rng));
                m = core::mean_exact(std::span<const int32_t>(v, std::size_t(count(rng))));
                break;
            }
            case 1: {  // close values
                const int32_t base = i32(rng) / 2;
                int32_t v[3] = {base + small(rng), base + small(rng), base + small(rng)};
                a = static_cast<double>(base + small(rng));
                m = core::mean_exact(std::span<const int32_t>(v, std::size_t(count(rng))));
                break;
            }
            case 2: {  // large height, tiny mean
                int32_t v[3] = {small(rng), small(rng), small(rng)};
                a = static_cast<double>(i32(rng));
                m = core::mean_exact(std::span<const int32_t>(v, 3));
                break;
            }
            default:  // arbitrary doubles of similar magnitude
                a = std::ldexp(unit(rng), expo(rng));
                m = a * (1.0 + std::ldexp(unit(rng), -expo(rng) % 60));
                break;
        }
        const double fast = core::variance2_exact(a, m);
        const double slow = core::detail::half_square_diff_bigint(a, m);
        if (!check::same_bits(fast, slow)) {
            if (++mismatches <= 5) {
                std::fprintf(stderr, "paths disagree: a=%a m=%a fast=%a slow=%a\n", a, m, fast,
                             slow);
            }
        }
    }
    CHECK(mismatches == 0);
}

}  // namespace

int main() {
    static void (*const tests[])() = {
        test_trunc_to_int32,          test_narrow_to_float32, test_mean_matches_python,
        test_variance_matches_python, test_variance_extremes, test_variance_paths_agree,
    };
    return check::run(tests);
}
