// Standalone tests for the numeric kernels in src/core (no Python involved), built by the
// CMake option TRACKER_NATIVE_TESTS with the module's compiler flags; `make test` runs them
// through ctest, one test per group:
//
//   ctest --test-dir build/.venv-native --output-on-failure [-R core.kalman]
//   build/.venv-native/test_core [numeric|kalman|assignment|candidates]
//
// `make sanitize` runs them built with AddressSanitizer and UBSan (build/.venv-asan-native).
// stats_cases.inc is produced by gen_stats_cases.py from Python's statistics module.

#define EIGEN_RUNTIME_NO_MALLOC

#include <Eigen/Core>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/assignment.hpp"
#include "core/candidates.hpp"
#include "core/kalman.hpp"
#include "core/numeric.hpp"
#include "core/scoring.hpp"
#include "core/sparse_assignment.hpp"

// ---------------------------------------------------------------------------------------------
// Allocation counting: any heap allocation in the fixed-size step shows up here, including
// ones Eigen's own malloc guard would not see (std containers, strings).

static std::atomic<long> g_allocations{0};

// Replaces the global allocator so every heap allocation in the process bumps g_allocations; tests
// read the counter before and after a block of calls, and any difference is an allocation made
// inside that block.
void* operator new(std::size_t size) {
    // Relaxed ordering is enough because only the count matters, not ordering against other
    // memory; the tests read it from the same thread.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // A zero-byte request is turned into one byte because operator new must return a distinct
    // non-null pointer even for size zero, while malloc(0) may return null, which would then be
    // taken for failure and throw.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// The nothrow form is counted too, so containers or libraries that use it cannot allocate unseen;
// on failure it returns malloc's null instead of throwing.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}
// Not inlined: GCC's -Wmismatched-new-delete would see the free() of inlined code meet an
// operator new call and take the (matching) pair for a mismatch.
[[gnu::noinline]] void operator delete(void* p) noexcept {
    // Memory always comes from malloc in the two replacements above, so free is the matching
    // release.
    std::free(p);
}
// The sized form ignores the size and frees the same way, so sized and unsized deletes of one
// block behave alike.
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

// ---------------------------------------------------------------------------------------------

static int g_failures = 0;
// g_checks counts every CHECK or CHECK_MSG evaluated and g_failures the ones that failed; main
// prints the difference as passed and exits nonzero when g_failures is not zero.
static int g_checks = 0;

// Failing checks are recorded and printed with file, line and the stringized condition, but the
// test keeps running so one run reports every failure; the do-while(0) lets the macro stand as one
// statement after an unbraced if.
#define CHECK(cond)                                                                       \
    do {                                                                                  \
        ++g_checks;                                                                       \
        if (!(cond)) {                                                                    \
            ++g_failures;                                                                 \
            std::fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond); \
        }                                                                                 \
    } while (0)

// Same as CHECK, but on failure it also prints a printf-style message built from the remaining
// arguments, then a newline.
#define CHECK_MSG(cond, ...)                                                              \
    do {                                                                                  \
        ++g_checks;                                                                       \
        if (!(cond)) {                                                                    \
            ++g_failures;                                                                 \
            std::fprintf(stderr, "%s:%d: CHECK failed: %s: ", __FILE__, __LINE__, #cond); \
            std::fprintf(stderr, __VA_ARGS__);                                            \
            std::fputc('\n', stderr);                                                     \
        }                                                                                 \
    } while (0)

// Compares object representations, not values: 0.0 and -0.0 differ here though they compare equal
// with ==, and two NaNs with the same bits match though == says they differ.
static bool same_bits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}
// Float overload of the bitwise comparison, used for narrow_to_float32 results and scores.
static bool same_bits(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Any shape difference fails at once; otherwise every coefficient must match bit for bit, walked
// column by column through coeff so expressions, maps and fixed or dynamic matrices can be
// compared with each other.
template <class A, class B>
static bool same_bits_all(const Eigen::MatrixBase<A>& a, const Eigen::MatrixBase<B>& b) {
    // Checked first so the loops below never read outside either operand.
    if (a.rows() != b.rows() || a.cols() != b.cols()) return false;
    for (Eigen::Index j = 0; j < a.cols(); ++j) {
        for (Eigen::Index i = 0; i < a.rows(); ++i) {
            if (!same_bits(a.coeff(i, j), b.coeff(i, j))) return false;
        }
    }
    return true;
}

// Uses != 0.0, so -0.0 counts as zero, and a NaN also passes since NaN != 0.0 is true; all_finite
// is paired with it where that matters.
template <class A>
static bool all_zero(const Eigen::MatrixBase<A>& a) {
    for (Eigen::Index j = 0; j < a.cols(); ++j) {
        for (Eigen::Index i = 0; i < a.rows(); ++i) {
            if (a.coeff(i, j) != 0.0) return false;
        }
    }
    return true;
}

// True only when no coefficient is NaN or infinite; an empty matrix is finite.
template <class A>
static bool all_finite(const Eigen::MatrixBase<A>& a) {
    for (Eigen::Index j = 0; j < a.cols(); ++j) {
        for (Eigen::Index i = 0; i < a.rows(); ++i) {
            if (!std::isfinite(a.coeff(i, j))) return false;
        }
    }
    return true;
}

// Largest |a - b| relative to the largest |b|.
template <class A, class B>
static double rel_err(const Eigen::MatrixBase<A>& a, const Eigen::MatrixBase<B>& b) {
    // scale is taken from b alone, the reference; when b is all zero the absolute error is
    // returned. Example: a = (1.0, 2.001), b = (1.0, 2.0) gives worst 0.001, scale 2, so 5e-4.
    double scale = 0.0, worst = 0.0;
    for (Eigen::Index j = 0; j < b.cols(); ++j) {
        for (Eigen::Index i = 0; i < b.rows(); ++i) {
            scale = std::max(scale, std::fabs(b.coeff(i, j)));
            worst = std::max(worst, std::fabs(a.coeff(i, j) - b.coeff(i, j)));
        }
    }
    // Avoids dividing by zero when the reference is all zeros.
    return scale == 0.0 ? worst : worst / scale;
}

// ---------------------------------------------------------------------------------------------
// Conversions

static void test_trunc_to_int32() {
    using core::TruncStatus;
    // One input with the status and value trunc_to_int32_checked must return; on any status other
    // than ok the value is expected to be 0.
    struct Case {
        double in;
        TruncStatus status;
        int32_t value;
    };
    // Both signs of NaN and infinity are listed below, each expected to map to its own status
    // rather than overflow.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Truncation is toward zero, so 2147483647.9 still fits as INT32_MAX and -2147483648.9 as
    // INT32_MIN, while 2147483648.0 and -2147483649.0 are one past each end and overflow; the
    // smallest subnormal truncates to 0.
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
    // Each case goes through both entry points: the checked form gives status and value, and the
    // optional form must hold a value exactly when the status is ok, and then the same value.
    for (const Case& c : cases) {
        const core::TruncResult r = core::trunc_to_int32_checked(c.in);
        CHECK_MSG(r.status == c.status && r.value == c.value, "in=%a status=%d value=%d", c.in,
                  static_cast<int>(r.status), r.value);
        const std::optional<int32_t> o = core::trunc_to_int32(c.in);
        // The !o branch skips the value comparison when the optional is empty, so an empty
        // optional is never dereferenced.
        CHECK_MSG(o.has_value() == (c.status == TruncStatus::ok) && (!o || *o == c.value), "in=%a",
                  c.in);
    }
}

// narrow_to_float32 must round to nearest with ties to even, like an IEEE double-to-float
// conversion, including subnormals and overflow; each case is compared bitwise so the sign of zero
// counts.
static void test_narrow_to_float32() {
    // The overflow cases expect infinity of the input's sign rather than a clamp to FLT_MAX.
    const float finf = std::numeric_limits<float>::infinity();
    struct Case {
        double in;
        float out;
    };
    // Example of the tie rule: 1 + 2^-24 is halfway between 1 and 1 + 2^-23, and 1 is the
    // neighbour with an even last bit, so it wins; adding 2^-50 moves it past the tie and it
    // rounds up.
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
    // A failure prints input, result and expected value in hex-float so the last bit is visible.
    for (const Case& c : cases) {
        const float got = core::narrow_to_float32(c.in);
        CHECK_MSG(same_bits(got, c.out), "in=%a got=%a want=%a", c.in, static_cast<double>(got),
                  static_cast<double>(c.out));
    }
    // NaN is checked only with isnan, so any NaN bit pattern is accepted.
    CHECK(std::isnan(core::narrow_to_float32(std::numeric_limits<double>::quiet_NaN())));
}

// ---------------------------------------------------------------------------------------------
// Statistics against Python

struct MeanCase {
    // n says how many leading entries of values form the sample (0 to 3); the rest are unused.
    int n;
    int32_t values[3];
    double expected;
};
// a and m are one sample value and a mean, as variance2_exact takes them; expected is the double
// Python's statistics module gave for the same pair.
struct VarianceCase {
    double a;
    double m;
    double expected;
};
#include "stats_cases.inc"

// Every generated case must match Python's result bit for bit, not just within a tolerance.
static void test_mean_matches_python() {
    for (const MeanCase& c : kMeanCases) {
        // The span covers only the first n values, so cases with n below 3 ignore the unused
        // slots.
        const double got =
            core::mean_exact(std::span<const int32_t>(c.values, static_cast<std::size_t>(c.n)));
        CHECK_MSG(same_bits(got, c.expected), "n=%d {%d, %d, %d}: got %a want %a", c.n, c.values[0],
                  c.values[1], c.values[2], got, c.expected);
    }
    // An empty sample has no mean, and the exact mean reports that as NaN.
    CHECK(std::isnan(core::mean_exact(std::span<const int32_t>())));
    // Largest exact domain: 2^22 copies of INT32_MIN sum to -2^53, still exact.
    const std::vector<int32_t> many(core::kMeanExactMaxCount, INT32_MIN);
    // kMeanExactMaxCount copies of INT32_MIN is the largest sum the exact path is asked to handle;
    // the mean of identical values is that value.
    CHECK(core::mean_exact(many) == -2147483648.0);
    // One more element than the limit is refused with NaN even though every value is 1 and the sum
    // is tiny, so the limit is on count, not on magnitude.
    const std::vector<int32_t> too_many(core::kMeanExactMaxCount + 1, 1);
    CHECK(std::isnan(core::mean_exact(too_many)));
}

// Bit-exact comparison against Python's variance of the two-element sample.
static void test_variance_matches_python() {
    for (const VarianceCase& c : kVarianceCases) {
        // Swapping the arguments must give the same bits, since the result only depends on the
        // squared difference.
        const double got = core::variance2_exact(c.a, c.m);
        CHECK_MSG(same_bits(got, c.expected), "a=%a m=%a: got %a want %a", c.a, c.m, got,
                  c.expected);
        // The sample is unordered.
        CHECK_MSG(same_bits(core::variance2_exact(c.m, c.a), c.expected), "a=%a m=%a swapped", c.a,
                  c.m);
    }
}

// Cases outside the tracker's int32 domain, where the multi-limb path, subnormal rounding and
// overflow matter. Expected values were computed with Fraction arithmetic in Python:
// float((Fraction(a) - Fraction(m)) ** 2 / 2).
static void test_variance_extremes() {
    // The cases below cover overflow to infinity, results that stay finite only because of the
    // halving, subnormal rounding, and NaN and infinity inputs.
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double a, m, expected;
    };
    // 0x1p511 gives d^2 / 2 = 2^1022 / 2 = 2^1021, an exact power of two; the third case is just
    // above sqrt(2) * 2^511, so its half square lands one ulp above 2^1022.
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
    // Bitwise comparison, so a result off by one ulp or with the wrong zero sign fails.
    for (const Case& c : cases) {
        const double got = core::variance2_exact(c.a, c.m);
        CHECK_MSG(same_bits(got, c.expected), "a=%a m=%a: got %a want %a", c.a, c.m, got,
                  c.expected);
    }
    // Infinity minus infinity of the same sign is undefined, so the variance is NaN; a NaN in
    // either argument also gives NaN.
    CHECK(std::isnan(core::variance2_exact(inf, -inf)));
    CHECK(std::isnan(core::variance2_exact(nan, 1.0)));
    CHECK(std::isnan(core::variance2_exact(1.0, nan)));
}

// The fast path (exact difference, one IEEE multiply) and the multi-limb path are independent
// computations of the same rounding; they must agree everywhere the fast path applies.
static void test_variance_paths_agree() {
    // Fixed seed keeps the 200000 draws, and any reported mismatch, reproducible across runs.
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<int32_t> i32(INT32_MIN, INT32_MAX);
    std::uniform_int_distribution<int> small(-4, 4);
    std::uniform_int_distribution<int> count(1, 3);
    // Exponents from -1060 to 900 reach both the subnormal range and magnitudes whose squares
    // overflow.
    std::uniform_int_distribution<int> expo(-1060, 900);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    int mismatches = 0;
    // Each iteration uses one of four input kinds chosen by iter % 4, so each kind gets 50000
    // draws.
    for (int iter = 0; iter < 200000; ++iter) {
        double a = 0.0, m = 0.0;
        switch (iter % 4) {
            case 0: {  // int32 height vs mean of 1..3 int32 values
                int32_t v[3] = {i32(rng), i32(rng), i32(rng)};
                a = static_cast<double>(i32(rng));
                // The mean takes 1 to 3 int32 values, as track heights are averaged, so m may be
                // an integer or a third or half of one.
                m = core::mean_exact(std::span<const int32_t>(v, std::size_t(count(rng))));
                break;
            }
            case 1: {  // close values
                // Halving keeps base within about ±2^30, so adding up to ±4 cannot overflow int32.
                const int32_t base = i32(rng) / 2;
                int32_t v[3] = {base + small(rng), base + small(rng), base + small(rng)};
                a = static_cast<double>(base + small(rng));
                m = core::mean_exact(std::span<const int32_t>(v, std::size_t(count(rng))));
                break;
            }
            case 2: {  // large height, tiny mean
                int32_t v[3] = {small(rng), small(rng), small(rng)};
                a = static_cast<double>(i32(rng));
                // Three values in -4..4 give a mean of at most 4 in size against a height up to
                // 2^31.
                m = core::mean_exact(std::span<const int32_t>(v, 3));
                break;
            }
            default:  // arbitrary doubles of similar magnitude
                // ldexp scales a value in (-1, 1) by 2^expo, so a runs from subnormal to around
                // 2^900.
                a = std::ldexp(unit(rng), expo(rng));
                // -expo % 60 lies in (-60, 60) because the remainder keeps the sign of -expo, so m
                // = a * (1 + u * 2^k) ranges from nearly equal to a to far from it.
                m = a * (1.0 + std::ldexp(unit(rng), -expo(rng) % 60));
                break;
        }
        const double fast = core::variance2_exact(a, m);
        // half_square_diff_bigint is the multi-limb computation; variance2_exact takes its fast
        // path where that applies, and both must give identical bits.
        const double slow = core::detail::half_square_diff_bigint(a, m);
        if (!same_bits(fast, slow)) {
            // Only the first five disagreements are printed, to keep the log short; all are
            // counted.
            if (++mismatches <= 5) {
                std::fprintf(stderr, "paths disagree: a=%a m=%a fast=%a slow=%a\n", a, m, fast,
                             slow);
            }
        }
    }
    CHECK(mismatches == 0);
}

// ---------------------------------------------------------------------------------------------
// Kalman kernels

using Mat3 = Eigen::Matrix3d;
using Vec3 = Eigen::Vector3d;
using MatX = Eigen::MatrixXd;
using VecX = Eigen::VectorXd;
using RowMatX = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

static void test_identity_filter_returns_measurement() {
    namespace kf = core::kalman;
    const Mat3 I = Mat3::Identity();
    const Mat3 Z = Mat3::Zero();
    const Vec3 zero = Vec3::Zero();
    // Dyadic values keep z - x exact, so x + (z - x) == z in floating point.
    const Vec3 x(1280.0, -0.125, 40.0);
    const Vec3 z(1270.5, -0.375, 41.0);
    const auto pred = kf::predict(I, Z, zero, x, I);
    CHECK(same_bits_all(pred.mean, x));
    CHECK(same_bits_all(pred.covariance, I));
    const auto corr = kf::correct(I, Z, zero, pred.mean, pred.covariance, z);
    CHECK(corr.ok);
    CHECK(same_bits_all(corr.mean, z));
    CHECK(same_bits_all(corr.gain, I));
    CHECK(all_zero(corr.covariance));
}

// When the prior covariance and both noise covariances are zero, the predicted covariance F 0 F^T
// + 0 is zero, the gain is zero, and the correction must leave the predicted mean unchanged even
// for a residual of a million.
static void test_zero_covariances_give_zero_gain() {
    namespace kf = core::kalman;
    Mat3 F;
    // A constant-velocity step: the first state gains 0.5 times the second.
    F << 1, 0.5, 0, 0, 1, 0, 0, 0, 1;
    const Mat3 Z = Mat3::Zero();
    const Vec3 b(0.25, 0, -1), d(1, 2, 3);
    const Vec3 x(1280.0, -0.1, 40.0), z(1e6, -1e6, 3.0);
    const auto pred = kf::predict(F, Z, b, x, Z);
    CHECK(all_zero(pred.covariance));
    // The correction gets a nonzero observation offset d, which must not leak into the mean when
    // the gain is zero.
    const auto corr = kf::correct(Mat3::Identity(), Z, d, pred.mean, pred.covariance, z);
    CHECK(corr.ok);
    CHECK(all_zero(corr.gain));
    CHECK(same_bits_all(corr.mean, pred.mean));
    CHECK(all_zero(corr.covariance));
    // Also guards against a 0/0 in the gain producing NaN in the mean.
    CHECK(all_finite(corr.mean));
}

// Each block checks pinv against a pseudo-inverse known in closed form, to a relative error of
// 1e-12.
static void test_pinv_known_results() {
    namespace kf = core::kalman;
    {  // rank 1: outer product [1, 2]^T [1, 2], pseudo-inverse A / 25
        // A = v v^T with v = (1, 2), |v|^2 = 5, so A^+ = A / |v|^4 = A / 25, giving 0.04, 0.08 and
        // 0.16.
        Eigen::Matrix2d a;
        a << 1, 2, 2, 4;
        Eigen::Matrix2d want;
        want << 0.04, 0.08, 0.08, 0.16;
        const auto p = kf::pinv(a);
        CHECK(p.ok);
        CHECK_MSG(rel_err(p.matrix, want) < 1e-12, "err=%g", rel_err(p.matrix, want));
    }
    {  // rank 2 of 3, non-symmetric; exact pseudo-inverse is an integer matrix / 36
        // This matrix has rank 2 (the third row is 2 * row2 - row1), so an inverse does not exist
        // and only the pseudo-inverse is defined.
        Mat3 a;
        a << 1, 2, 3, 4, 5, 6, 7, 8, 9;
        Mat3 want;
        want << -23, -6, 11, -2, 0, 2, 19, 6, -7;
        want /= 36.0;
        const auto p = kf::pinv(a);
        CHECK(p.ok);
        CHECK_MSG(rel_err(p.matrix, want) < 1e-12, "err=%g", rel_err(p.matrix, want));
        // Same through the dynamic path and a row-major view of the same data.
        const RowMatX rm = a;
        const auto pd = kf::pinv(Eigen::Map<const RowMatX>(rm.data(), 3, 3));
        CHECK(same_bits_all(pd.matrix, p.matrix));
    }
    {  // singular values up to 1e-15 * max are dropped, larger ones kept
        // The singular values of a diagonal matrix are its entries, so the cutoff 1e-15 * 1
        // applies directly to 1e-15 and 2e-15.
        Mat3 a = Mat3::Zero();
        a(0, 0) = 1.0;
        // A value equal to the cutoff is dropped, so the cut is inclusive.
        a(1, 1) = 1e-15;  // exactly at the cutoff: dropped
        a(2, 2) = 2e-15;
        const auto p = kf::pinv(a);
        CHECK(p.ok);
        CHECK(p.matrix(0, 0) == 1.0);
        CHECK(p.matrix(1, 1) == 0.0);
        // 1 / 2e-15 = 0.5e15; within 1.0 allows for rounding in the SVD.
        CHECK_MSG(std::fabs(p.matrix(2, 2) - 0.5e15) < 1.0, "%a", p.matrix(2, 2));
    }
    {  // zero matrix -> zero, no division
        // All singular values are zero, so nothing is inverted and the result must be a finite
        // zero matrix, in both the fixed and the dynamic 4x4 form.
        const auto p = kf::pinv(Mat3::Zero());
        CHECK(p.ok);
        CHECK(all_zero(p.matrix) && all_finite(p.matrix));
        const auto pd = kf::pinv(MatX::Zero(4, 4));
        CHECK(pd.ok && pd.matrix.rows() == 4 && all_zero(pd.matrix));
    }
    {  // empty and non-finite inputs
        // A 0x0 input is valid and gives an empty matrix with ok set.
        const auto pe = kf::pinv(MatX(0, 0));
        CHECK(pe.ok && pe.matrix.size() == 0);
        Mat3 a = Mat3::Identity();
        a(1, 2) = std::numeric_limits<double>::quiet_NaN();
        // A NaN entry makes the result not ok, and its entries carry NaN (checked at (0, 0))
        // rather than a partial inverse.
        const auto pn = kf::pinv(a);
        CHECK(!pn.ok && std::isnan(pn.matrix(0, 0)));
        a(1, 2) = std::numeric_limits<double>::infinity();
        // An infinite entry is refused in the same way.
        CHECK(!kf::pinv(a).ok);
    }
}

// One predict + correct in NumPy (float64), for the Filter model with dt = 1/30 and an
// off-diagonal covariance, computed with the same parenthesisation.
static void test_step_matches_numpy() {
    namespace kf = core::kalman;
    // Constant-velocity transition with dt = 1/30: the first state is advanced by its rate, the
    // third is held.
    Mat3 F;
    F << 1, 1.0 / 30.0, 0, 0, 1, 0, 0, 0, 1;
    Mat3 P;
    P << 2.0, 0.3, -0.1, 0.3, 1.5, 0.2, -0.1, 0.2, 1.0;
    Eigen::Matrix<double, 2, 3> H;
    // H observes the first and third states only, so the correction solves a 2x2 innovation system
    // while updating all three states.
    H << 1, 0, 0, 0, 0, 1;
    Eigen::Matrix2d R;
    R << 0.01, 0.002, 0.002, 0.02;
    const Mat3 Q = 1e-4 * Mat3::Identity();
    const Vec3 x(1280.0, -0.1, 40.0);
    const Eigen::Vector2d z(1270.0, 41.0);
    const auto pred = kf::predict(F, Q, Vec3::Zero(), x, P);
    const auto corr = kf::correct(H, R, Eigen::Vector2d::Zero(), pred.mean, pred.covariance, z);
    CHECK(corr.ok);
    // Reference values from NumPy with the same order of operations; the slight asymmetry in
    // want_cov comes from that arithmetic and is kept as computed.
    const Vec3 want_mean(1270.0478743109193, -1.705146738005726, 40.99895254506278);
    Mat3 want_cov;
    want_cov << 0.009944876026934502, 0.002242764498541494, 0.0019417202927051597,
        0.002242764498541494, 1.3939994008946615, 0.004610362872517121, 0.0019417202927051735,
        0.004610362872517149, 0.01960078072702509;
    // rel_err divides by the largest reference entry, so small entries are checked only to that
    // scale.
    CHECK_MSG(rel_err(corr.mean, want_mean) < 1e-12, "err=%g", rel_err(corr.mean, want_mean));
    CHECK_MSG(rel_err(corr.covariance, want_cov) < 1e-12, "err=%g",
              rel_err(corr.covariance, want_cov));
}

// Random 3x3 problems through Matrix3d and through row-major maps of dynamic buffers (what
// the host passes) must agree bit for bit on the SVD path, as must a 2x3 observation model.
static void test_fixed_and_dynamic_agree() {
    namespace kf = core::kalman;
    // Fixed seed: 2000 random problems, each compared in two ways.
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    auto random_mat = [&](Eigen::Index r, Eigen::Index c) {
        MatX m(r, c);
        for (Eigen::Index j = 0; j < c; ++j)
            for (Eigen::Index i = 0; i < r; ++i)
                m(i, j) = u(rng);
        return m;
    };
    auto spd = [&](Eigen::Index n) {
        const MatX a = random_mat(n, n);
        return MatX(a * a.transpose() + 0.1 * MatX::Identity(n, n));
    };
    int disagreements = 0;
    for (int iter = 0; iter < 2000; ++iter) {
        const Mat3 F = random_mat(3, 3), H = random_mat(3, 3);
        const Mat3 Q = spd(3), R = spd(3), P = spd(3);
        const Vec3 b = random_mat(3, 1), d = random_mat(3, 1), x = random_mat(3, 1),
                   z = random_mat(3, 1);

        // The fixed-size path is asked for the pseudo-inverse gain explicitly, so the dynamic call
        // below, which passes no method, is held to the same SVD result bit for bit.
        const auto fp = kf::predict(F, Q, b, x, P);
        const auto fc =
            kf::correct(H, R, d, fp.mean, fp.covariance, z, kf::GainMethod::pseudo_inverse);

        // Row-major copies give the maps the memory layout the host passes.
        const RowMatX Fr = F, Hr = H, Qr = Q, Rr = R, Pr = P;
        using RMap = Eigen::Map<const RowMatX>;
        using VMap = Eigen::Map<const VecX>;
        const auto dp = kf::predict(RMap(Fr.data(), 3, 3), RMap(Qr.data(), 3, 3), VMap(b.data(), 3),
                                    VMap(x.data(), 3), RMap(Pr.data(), 3, 3));
        // The predicted covariance is copied into a row-major buffer so the correction reads it
        // through the same kind of map as the other operands.
        const RowMatX Ppr = dp.covariance;
        const auto dc =
            kf::correct(RMap(Hr.data(), 3, 3), RMap(Rr.data(), 3, 3), VMap(d.data(), 3),
                        VMap(dp.mean.data(), 3), RMap(Ppr.data(), 3, 3), VMap(z.data(), 3));
        // Every output of both steps must match bitwise, not just closely.
        const bool same =
            same_bits_all(fp.mean, dp.mean) && same_bits_all(fp.covariance, dp.covariance) &&
            same_bits_all(fc.mean, dc.mean) && same_bits_all(fc.covariance, dc.covariance) &&
            same_bits_all(fc.gain, dc.gain);
        if (!same) ++disagreements;

        // 2x3 observation model, fixed vs dynamic column-major.
        const Eigen::Matrix<double, 2, 3> H2 = H.topRows<2>();
        const Eigen::Matrix2d R2 = R.topLeftCorner<2, 2>();
        const Eigen::Vector2d d2 = d.head<2>(), z2 = z.head<2>();
        const auto f2 = kf::correct(H2, R2, d2, fp.mean, fp.covariance, z2);
        const auto g2 =
            kf::correct(MatX(H2), MatX(R2), VecX(d2), VecX(fp.mean), MatX(fp.covariance), VecX(z2));
        if (!same_bits_all(f2.mean, g2.mean) || !same_bits_all(f2.covariance, g2.covariance)) {
            ++disagreements;
        }
    }
    // Two comparisons per iteration over 2000 iterations gives the 4000 in the message.
    CHECK_MSG(disagreements == 0, "%d of 4000 problems differ", disagreements);
}

// The direct inverse: exact where the arithmetic is, refused unless the condition bound is far
// from pinv's cut-off, and refused for non-finite or singular input.
static void test_direct_inverse_bounds() {
    namespace kf = core::kalman;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // inverse3_if_well_conditioned writes inv and condition through its reference parameters and
    // returns whether it accepted the matrix.
    Mat3 inv;
    double condition = 0.0;
    Mat3 a;
    // Each row and column has one nonzero power of two, so the inverse is the transpose with
    // reciprocals and every step is exact.
    a << 0, 0, 4, 2, 0, 0, 0, 8, 0;  // a permutation with powers of two: every step is exact
    Mat3 want;
    want << 0, 0.5, 0, 0, 0, 0.125, 0.25, 0, 0;
    CHECK(kf::inverse3_if_well_conditioned(a, inv, condition));
    // The condition bound is 9 * max|a| * max|a^-1| = 9 * 8 * 0.5 = 36.
    CHECK(same_bits_all(inv, want) && condition == 9.0 * 8.0 * 0.5);
    struct Case {
        double small;  // middle diagonal entry against 1.0 elsewhere
        bool accepted;
    };
    // 9 max|a| max|a^-1| <= 1e12: accepted down to a smallest entry of 9e-12.
    const Case cases[] = {{1e-11, true}, {5e-12, false}, {1e-13, false}, {1e-16, false},
                          {0.0, false},  {nan, false},   {inf, false},   {1e10, true}};
    // Each case starts from the identity so only the middle diagonal entry changes.
    for (const Case& c : cases) {
        a = Mat3::Identity();
        a(1, 1) = c.small;
        CHECK_MSG(kf::inverse3_if_well_conditioned(a, inv, condition) == c.accepted, "small=%g",
                  c.small);
    }
    // A NaN off the diagonal is refused even though the diagonal alone would be well conditioned.
    a = Mat3::Identity();
    a(0, 2) = nan;
    CHECK(!kf::inverse3_if_well_conditioned(a, inv, condition));
    // Two equal rows make the matrix singular, so elimination meets a zero pivot.
    a << 1, 1, 1, 1, 1, 1, 1, 2, 3;  // exactly singular: a zero pivot
    CHECK(!kf::inverse3_if_well_conditioned(a, inv, condition));
    // The inverse would hold 1e300, and max|a| * max|a^-1| overflows, so the matrix is refused.
    a << 1e300, 0, 0, 0, 1e-300, 0, 0, 0, 1;  // the inverse overflows
    CHECK(!kf::inverse3_if_well_conditioned(a, inv, condition));
}

// The direct path and the SVD path compute the same function: on random well-conditioned
// problems (including long intervals) they agree to rounding, and where S is ill-conditioned
// or singular the automatic choice is the SVD path, bit for bit.
static void test_direct_gain_matches_pseudo_inverse() {
    namespace kf = core::kalman;
    // Fixed seed so the 2000 comparisons and any printed outliers repeat.
    std::mt19937_64 rng(314);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    auto random3 = [&] {
        Mat3 m;
        for (Eigen::Index j = 0; j < 3; ++j)
            for (Eigen::Index i = 0; i < 3; ++i)
                m(i, j) = u(rng);
        return m;
    };
    // Both paths carry errors of about cond(S) * 2^-53, so the problems here keep cond(S) small:
    // the Filter model at frame intervals, and random observation models with wider noise.
    int far = 0, same_as_svd = 0;
    for (int iter = 0; iter < 2000; ++iter) {
        // Even iterations use the tracker's filter shape (identity transition and observation,
        // small noise); odd ones use random models with wider noise.
        const bool filter_model = iter % 2 == 0;
        Mat3 F = filter_model ? Mat3::Identity() : random3();
        // For the filter shape the rate term is 33 * (1 + u), from 0 to 66, standing for long
        // frame intervals.
        F(0, 1) = filter_model ? 33.0 * (1.0 + u(rng)) : u(rng);
        const Mat3 A = random3();
        const Mat3 P = A * A.transpose() * (filter_model ? 1e-3 : 1.0) + 1e-3 * Mat3::Identity();
        const Mat3 H = filter_model ? Mat3::Identity() : random3();
        const Mat3 R = (filter_model ? 0.01 : 0.5) * Mat3::Identity();
        const Mat3 Q = 1e-4 * Mat3::Identity();
        const Vec3 x(700.0 * u(rng), 0.3 * u(rng), 40.0), z = x + Vec3(5 * u(rng), u(rng), u(rng));
        const auto pred = kf::predict(F, Q, Vec3::Zero(), x, P);
        // No method is passed, so the automatic choice is used; the problems here are meant to
        // take the direct path, and the SVD call is the reference.
        const auto direct = kf::correct(H, R, Vec3::Zero(), pred.mean, pred.covariance, z);
        const auto svd = kf::correct(H, R, Vec3::Zero(), pred.mean, pred.covariance, z,
                                     kf::GainMethod::pseudo_inverse);
        // The covariance difference is measured against the largest predicted covariance entry,
        // since small covariance entries carry cancellation error.
        const double scale = pred.covariance.cwiseAbs().maxCoeff();
        const bool close =
            rel_err(direct.mean, svd.mean) < 1e-12 && rel_err(direct.gain, svd.gain) < 1e-11 &&
            (direct.covariance - svd.covariance).cwiseAbs().maxCoeff() < 1e-11 * scale;
        // An outlier counts if the results are not close or the direct correction reported
        // failure; only three are printed.
        if ((!close || !direct.ok) && ++far <= 3) {
            std::fprintf(stderr, "direct vs svd: mean %g gain %g covariance %g\n",
                         rel_err(direct.mean, svd.mean), rel_err(direct.gain, svd.gain),
                         (direct.covariance - svd.covariance).cwiseAbs().maxCoeff() / scale);
        }
    }
    CHECK_MSG(far == 0, "%d of 2000 direct steps far from the SVD step", far);

    {  // A fixed 3x4 observation model (four states) takes the direct path as well.
        Eigen::Matrix<double, 3, 4> H;
        H << 1, 0, 0.5, 0, 0, 1, 0, 0.25, 0, 0, 1, 1;
        const Eigen::Matrix4d P = Eigen::Matrix4d::Identity() * 2.0;
        const Eigen::Vector4d x(1, 2, 3, 4);
        const Vec3 z(2, 1, 5);
        const auto direct = kf::correct(H, 0.01 * Mat3::Identity(), Vec3::Zero(), x, P, z);
        const auto svd = kf::correct(H, 0.01 * Mat3::Identity(), Vec3::Zero(), x, P, z,
                                     kf::GainMethod::pseudo_inverse);
        CHECK(rel_err(direct.mean, svd.mean) < 1e-12 &&
              rel_err(direct.covariance, svd.covariance) < 1e-12);
    }

    // Ill-conditioned and singular S: the automatic choice is the SVD path, bit for bit.
    const double smalls[] = {1e-12, 1e-14, 1e-17, 0.0};
    for (const double small : smalls) {
        Mat3 P = Mat3::Identity();
        P(1, 1) = small;
        const Mat3 Z = Mat3::Zero();
        const Vec3 x(1.0, 2.0, 3.0), z(2.0, 1.0, 5.0);
        // a uses the automatic choice and b forces the SVD path; all three outputs must be
        // identical for each of the four values.
        const auto a = kf::correct(Mat3::Identity(), Z, Vec3::Zero(), x, P, z);
        const auto b =
            kf::correct(Mat3::Identity(), Z, Vec3::Zero(), x, P, z, kf::GainMethod::pseudo_inverse);
        if (same_bits_all(a.mean, b.mean) && same_bits_all(a.covariance, b.covariance) &&
            same_bits_all(a.gain, b.gain)) {
            ++same_as_svd;
        }
    }
    CHECK_MSG(same_as_svd == 4, "%d of 4", same_as_svd);
}

// A fixed-size predict and correct must run with no heap allocation at all.
static void test_fixed_step_does_not_allocate() {
    namespace kf = core::kalman;
    Mat3 F;
    F << 1, 1.0 / 30.0, 0, 0, 1, 0, 0, 0, 1;
    const Mat3 H = Mat3::Identity(), Q = 1e-4 * Mat3::Identity(), R = 0.01 * Mat3::Identity();
    const Vec3 zero = Vec3::Zero(), z(1270.0, -0.3, 40.0);
    Vec3 x(1280.0, -0.1, 40.0);
    Mat3 P = Mat3::Identity();

    // Baseline before the loop; set_is_malloc_allowed(false) makes Eigen fail on its own
    // allocations, and the operator new counter catches any others.
    const long before = g_allocations.load();
    Eigen::internal::set_is_malloc_allowed(false);
    // Three steps feed each result into the next, so a steady state is exercised, not only the
    // first call.
    for (int i = 0; i < 3; ++i) {
        const auto pred = kf::predict(F, Q, zero, x, P);
        const auto corr = kf::correct(H, R, zero, pred.mean, pred.covariance, z);
        x = corr.mean;
        P = corr.covariance;
    }
    // Allocation is allowed again before CHECK_MSG, whose failure path and the rest of the run may
    // allocate.
    Eigen::internal::set_is_malloc_allowed(true);
    CHECK_MSG(g_allocations.load() == before, "%ld allocations", g_allocations.load() - before);
    CHECK(all_finite(x) && all_finite(P));
}

// Shapes are given as vectors of dimensions, as NumPy reports them: m33 is (3, 3), v3 is (3,), s0
// is the scalar shape (), m333 is three-dimensional.
static void test_shape_validation() {
    namespace kf = core::kalman;
    using S = std::vector<std::ptrdiff_t>;
    const S m33{3, 3}, m22{2, 2}, m23{2, 3}, m32{3, 2}, v3{3}, v2{2}, s0{}, m333{3, 3, 3};
    struct PredictCase {
        S F, Q, b, x, P;
        // A null error means the operands must be accepted; otherwise the exact message text is
        // required.
        const char* error;  // nullptr: valid
    };
    // F must be square; its size n then fixes the expected shapes of Q (n, n), b (n,), x (n,) and
    // P (n, n).
    const PredictCase predict_cases[] = {
        {m33, m33, v3, v3, m33, nullptr},
        {m33, m22, v3, v3, m33, "transition_covariance has shape (2, 2), expected (3, 3)"},
        {m32, m33, v3, v3, m33, "transition_matrix has shape (3, 2), expected a square matrix"},
        {v3, m33, v3, v3, m33, "transition_matrix has shape (3,), expected a square matrix"},
        {m333, m33, v3, v3, m33, "transition_matrix has shape (3, 3, 3), expected a square matrix"},
        {m33, m33, v2, v3, m33, "transition_offset has shape (2,), expected (3,)"},
        {m33, m33, v3, m33, m33, "mean has shape (3, 3), expected (3,)"},
        {m33, m33, v3, s0, m33, "mean has shape (), expected (3,)"},
        {m33, m33, v3, v3, v3, "covariance has shape (3,), expected (3, 3)"},
        // The first offending operand is reported.
        {m33, m22, v2, v2, m22, "transition_covariance has shape (2, 2), expected (3, 3)"},
    };
    // value_or("") makes an absent error compare as empty, so a valid case passes only when no
    // message is returned.
    for (const PredictCase& c : predict_cases) {
        const auto err = kf::validate_predict(c.F, c.Q, c.b, c.x, c.P);
        const std::string want = c.error ? c.error : "";
        CHECK_MSG(err.has_value() == (c.error != nullptr) && err.value_or("") == want,
                  "got '%s' want '%s'", err.value_or("<none>").c_str(), want.c_str());
    }

    struct CorrectCase {
        S H, R, d, x, P, z;
        const char* error;
    };
    // H is (k, n): k fixes R (k, k), d (k,) and z (k,), and n fixes x and P; a 3x3 H is accepted
    // as well as 2x3.
    const CorrectCase correct_cases[] = {
        {m23, m22, v2, v3, m33, v2, nullptr},
        {m33, m33, v3, v3, m33, v3, nullptr},
        {v3, m22, v2, v3, m33, v2, "observation_matrix has shape (3,), expected a matrix"},
        {m23, m33, v2, v3, m33, v2, "observation_covariance has shape (3, 3), expected (2, 2)"},
        {m23, m22, v3, v3, m33, v2, "observation_offset has shape (3,), expected (2,)"},
        {m23, m22, v2, v2, m33, v2, "mean has shape (2,), expected (3,)"},
        {m23, m22, v2, v3, m22, v2, "covariance has shape (2, 2), expected (3, 3)"},
        {m23, m22, v2, v3, m33, v3, "observation has shape (3,), expected (2,)"},
    };
    for (const CorrectCase& c : correct_cases) {
        const auto err = kf::validate_correct(c.H, c.R, c.d, c.x, c.P, c.z);
        const std::string want = c.error ? c.error : "";
        CHECK_MSG(err.has_value() == (c.error != nullptr) && err.value_or("") == want,
                  "got '%s' want '%s'", err.value_or("<none>").c_str(), want.c_str());
    }

    // OperandNames replaces an operand's name in the messages; only transition_covariance is set,
    // and the message uses Q.
    kf::OperandNames names;
    names.transition_covariance = "Q";
    CHECK(kf::validate_predict(m33, m22, v3, v3, m33, names).value_or("") ==
          "Q has shape (2, 2), expected (3, 3)");
}

// ---------------------------------------------------------------------------------------------
// Assignment

namespace brute {

// Best (cardinality, cost) over all matchings of the allowed (finite) entries, by enumeration.
struct Best {
    // -1 is below any real cardinality, so the first complete matching found, even an empty one,
    // replaces it.
    int cardinality = -1;
    double cost = 0.0;
};

// Depth-first over rows: each row is left unmatched or matched to an unused column with a finite
// cost, so every matching of allowed entries is visited, exponential in size but fine for at most
// 6x6.
static void search(const std::vector<double>& c, int rows, int cols, int r, std::vector<char>& used,
                   int card, double cost, Best& best) {
    if (r == rows) {
        // More matched pairs always wins; among equal cardinalities the strictly lower total cost
        // wins.
        if (card > best.cardinality || (card == best.cardinality && cost < best.cost)) {
            best = {card, cost};
        }
        return;
    }
    // Leaving the row unmatched is tried first, before each allowed column.
    search(c, rows, cols, r + 1, used, card, cost, best);
    for (int j = 0; j < cols; ++j) {
        const double v = c[static_cast<std::size_t>(r * cols + j)];
        // NaN and both infinities are forbidden here, matching how the solver is expected to treat
        // non-finite costs.
        if (used[static_cast<std::size_t>(j)] || !std::isfinite(v)) continue;
        used[static_cast<std::size_t>(j)] = 1;
        search(c, rows, cols, r + 1, used, card + 1, cost + v, best);
        // Frees the column again after the recursive call so later branches can use it.
        used[static_cast<std::size_t>(j)] = 0;
    }
}

// Wrapper that starts the search at row 0 with no columns used.
static Best best(const std::vector<double>& c, int rows, int cols) {
    Best b;
    std::vector<char> used(static_cast<std::size_t>(cols), 0);
    search(c, rows, cols, 0, used, 0, 0.0, b);
    return b;
}

}  // namespace brute

// Checks that `col4row` is a matching over allowed entries and returns its (cardinality, cost).
static bool matching_value(std::span<const core::assignment::Index> col4row,
                           const std::vector<double>& c, int rows, int cols, int& card,
                           double& cost) {
    // Returns false for a wrong length, a column out of range or used twice, or a pair on a
    // non-finite entry; otherwise card and cost hold the matching's size and total.
    std::vector<char> used(static_cast<std::size_t>(cols), 0);
    // Reset before any return, so the caller's values are defined even on failure.
    card = 0;
    cost = 0.0;
    if (col4row.size() != static_cast<std::size_t>(rows)) return false;
    for (int r = 0; r < rows; ++r) {
        const auto j = col4row[static_cast<std::size_t>(r)];
        // Unassigned rows are skipped and add nothing to cost.
        if (j == core::assignment::kUnassigned) continue;
        if (j < 0 || j >= cols || used[static_cast<std::size_t>(j)]) return false;
        const double v = c[static_cast<std::size_t>(r * cols + j)];
        if (!std::isfinite(v)) return false;
        used[static_cast<std::size_t>(j)] = 1;
        ++card;
        cost += v;
    }
    return true;
}

static void test_assignment_matches_brute_force() {
    namespace as = core::assignment;
    // Fixed seed; shapes from 0x0 to 6x6 include empty and non-square problems.
    std::mt19937_64 rng(2024);
    std::uniform_int_distribution<int> size(0, 6);
    std::uniform_int_distribution<int> small(-2, 3);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double inf = std::numeric_limits<double>::infinity();
    const double forbid_rates[] = {0.0, 0.2, 0.5, 0.8, 1.0};
    as::Solver reused;
    int failures = 0;
    for (int iter = 0; iter < 20000; ++iter) {
        const int rows = size(rng), cols = size(rng);
        // Integer costs in -2..3 make sums exact (so tolerance is zero) and produce many
        // equal-cost optima.
        const bool integer = iter % 2 == 0;  // small integers: exact sums and many ties
        const double rate = forbid_rates[iter % 5];
        std::vector<double> c(static_cast<std::size_t>(rows * cols));
        for (double& v : c) {
            v = integer ? small(rng) : unit(rng) * 100.0 - 20.0;
            // Each entry is forbidden with the rate chosen for this iteration, from none to all.
            if (unit(rng) < rate) v = inf;
        }
        // Whole forbidden rows / columns, and the other non-finite values.
        if (rows > 0 && iter % 7 == 0) {
            const int r = static_cast<int>(rng() % static_cast<unsigned>(rows));
            for (int j = 0; j < cols; ++j)
                c[static_cast<std::size_t>(r * cols + j)] = inf;
        }
        // Every eleventh has one column of NaN and -inf alternating by row; both are non-finite
        // and must be treated as forbidden, not as very cheap.
        if (cols > 0 && iter % 11 == 0) {
            const int j = static_cast<int>(rng() % static_cast<unsigned>(cols));
            for (int r = 0; r < rows; ++r)
                c[static_cast<std::size_t>(r * cols + j)] =
                    r % 2 ? -inf : std::numeric_limits<double>::quiet_NaN();
        }
        const brute::Best want = brute::best(c, rows, cols);
        // The last argument is the row stride, equal to cols here since c is a packed row-major
        // block.
        const auto got = reused.solve(c.data(), rows, cols, cols);
        int card = 0;
        double cost = 0.0;
        const bool valid = matching_value(got, c, rows, cols, card, cost);
        // Real-valued sums may differ in the last bits with summation order, so a relative
        // tolerance of 1e-9 is allowed.
        const double tolerance = integer ? 0.0 : 1e-9 * (1.0 + std::fabs(want.cost));
        const bool ok =
            valid && card == want.cardinality && std::fabs(cost - want.cost) <= tolerance;

        // Both directions agree, and a fresh solver gives the same answer (reproducible).
        bool consistent = true;
        // row_for_col must be the inverse of the returned col4row for every matched column.
        const auto back = reused.row_for_col();
        for (int j = 0; j < cols; ++j) {
            const auto r = back[static_cast<std::size_t>(j)];
            if (r != as::kUnassigned && got[static_cast<std::size_t>(r)] != j) consistent = false;
        }
        // The answer is copied before a second solver runs, and the fresh solver must give exactly
        // the same matching.
        std::vector<as::Index> first(got.begin(), got.end());
        as::Solver fresh;
        const auto again = fresh.solve(c.data(), rows, cols, cols);
        if (!std::equal(first.begin(), first.end(), again.begin(), again.end())) consistent = false;

        // The transposed problem has the same optimum.
        std::vector<double> t(c.size());
        // Transposing swaps rows and columns; the optimal cardinality and cost cannot change.
        for (int r = 0; r < rows; ++r)
            for (int j = 0; j < cols; ++j)
                t[static_cast<std::size_t>(j * rows + r)] =
                    c[static_cast<std::size_t>(r * cols + j)];
        int tcard = 0;
        double tcost = 0.0;
        const bool tvalid =
            matching_value(fresh.solve(t.data(), cols, rows, rows), t, cols, rows, tcard, tcost);
        const bool tok =
            tvalid && tcard == want.cardinality && std::fabs(tcost - want.cost) <= tolerance;

        // All three checks are combined and only the first five failures are printed.
        if (!(ok && consistent && tok) && ++failures <= 5) {
            std::fprintf(stderr, "assignment %dx%d iter %d: card %d/%d cost %g/%g valid %d %d %d\n",
                         rows, cols, iter, card, want.cardinality, cost, want.cost, valid,
                         consistent, tok);
        }
    }
    CHECK_MSG(failures == 0, "%d of 20000 problems wrong", failures);
}

static void test_assignment_known_cases() {
    namespace as = core::assignment;
    const double inf = std::numeric_limits<double>::infinity();
    as::Solver s;
    {  // Row 0 takes column 0 first; row 1 has it cheaper and nowhere else to go.
        // A 2x1 problem: both rows want column 0, and the optimum gives it to row 1 at cost 1,
        // leaving row 0 unassigned.
        const double c[] = {5.0, 1.0};
        const auto got = s.solve(c, 2, 1, 1);
        CHECK(got[0] == as::kUnassigned && got[1] == 0);
    }
    {  // Maximum cardinality beats any cost (no finite big M is assumed).
        // Matrix [[0, 1e300], [1e300, inf]]: row 0 to column 0 costs 0 but leaves row 1 only its
        // forbidden entry; the cross matching costs 2e300 but matches both rows, and it is chosen.
        const double c[] = {0.0, 1e300, 1e300, inf};
        const auto got = s.solve(c, 2, 2, 2);
        CHECK(got[0] == 1 && got[1] == 0);
    }
    {  // A row stride wider than the block, and a forbidden row.
        // Stride 4 over a 2x3 block: row 0 is all forbidden and row 1 is 3, 2, 7, so row 1 takes
        // column 1; the cheaper -1 and -5 sit in the padding and must never be read as costs.
        const double c[] = {inf, inf, inf, -1.0, 3.0, 2.0, 7.0, -5.0};
        const auto got = s.solve(c, 2, 3, 4);
        CHECK(got[0] == as::kUnassigned && got[1] == 1);
    }
    {  // All ties: the documented order gives the identity.
        // With every cost zero, the solver's tie rule makes each row take the lowest-indexed free
        // column, giving the identity.
        const double c[9] = {};
        const auto got = s.solve(c, 3, 3, 3);
        CHECK(got[0] == 0 && got[1] == 1 && got[2] == 2);
    }
    {  // Empty shapes.
        // A null pointer is passed for empty blocks, since no entry is read.
        CHECK(s.solve(nullptr, 0, 0, 0).empty());
        // Three rows and no columns: every row is reported unassigned.
        const auto got = s.solve(nullptr, 3, 0, 0);
        CHECK(got.size() == 3 && got[0] == as::kUnassigned && got[2] == as::kUnassigned);
        // No rows and four columns: col4row is empty but row_for_col still has one entry per
        // column.
        CHECK(s.solve(nullptr, 0, 4, 4).empty() && s.row_for_col().size() == 4);
    }
}

namespace full_scan {

// The shortest-augmenting-path method in its plainest form, every column scanned for every row:
// the order of choices (ties to a free column, then to the lowest index) the solver must keep
// whatever columns it skips. Costs are (forbidden entries, sum) pairs, compared
// lexicographically and combined as ((min + entry) - u) - v. Rows <= columns.
struct Cost {
    // f counts forbidden entries on a path and is compared before v, so one forbidden entry
    // outweighs any finite sum.
    int64_t f = 0;
    double v = 0.0;
};
// Lexicographic order on (f, v).
static bool less(Cost a, Cost b) {
    return a.f != b.f ? a.f < b.f : a.v < b.v;
}
static bool same(Cost a, Cost b) {
    return a.f == b.f && a.v == b.v;
}

// Adds one row at a time (current); for each, a Dijkstra-like search over reduced costs with row
// potentials u and column potentials v finds the cheapest path to a free column, then potentials
// are updated and the path is flipped.
static std::vector<long> solve(const std::vector<double>& c, int n, int m) {
    std::vector<long> col4row(static_cast<std::size_t>(n), -1),
        row4col(static_cast<std::size_t>(m), -1);
    std::vector<Cost> u(static_cast<std::size_t>(n)), v(static_cast<std::size_t>(m));
    for (int current = 0; current < n; ++current) {
        // Per-row search state: shortest path cost to each column, the row that reached it, and
        // whether it is finalized (scanned) or merely reached.
        std::vector<Cost> shortest(static_cast<std::size_t>(m));
        std::vector<long> path(static_cast<std::size_t>(m), -1);
        std::vector<char> scanned(static_cast<std::size_t>(m), 0),
            reached(static_cast<std::size_t>(m), 0);
        std::vector<int> rows{};
        Cost low{};
        // The search starts at the new row; low is the path cost of the last finalized column,
        // zero at the start.
        long i = current, sink = -1;
        // Each pass finalizes one column; the search ends once the finalized column is free.
        while (sink < 0) {
            rows.push_back(static_cast<int>(i));
            long best = -1;
            for (int j = 0; j < m; ++j) {
                const auto uj = static_cast<std::size_t>(j);
                if (scanned[uj]) continue;
                const double e = c[static_cast<std::size_t>(i * m + j)];
                const bool allowed = std::isfinite(e);
                const Cost ui = u[static_cast<std::size_t>(i)];
                // Reduced cost through row i: low plus the entry (a forbidden entry adds 1 to f
                // and 0 to v) minus both potentials, in the stated order of operations so the
                // solver's rounding can be matched.
                const Cost r{low.f + (allowed ? 0 : 1) - ui.f - v[uj].f,
                             ((low.v + (allowed ? e : 0.0)) - ui.v) - v[uj].v};
                // The first time a column is reached, or when a cheaper path is found, it is
                // recorded with i as its predecessor.
                if (!reached[uj] || less(r, shortest[uj])) {
                    reached[uj] = 1;
                    shortest[uj] = r;
                    path[uj] = i;
                }
                const auto ub = static_cast<std::size_t>(best);
                // Among unscanned columns, the lowest shortest cost wins; on equal costs a free
                // column beats a matched one; otherwise the earliest index stays, since later ties
                // do not replace it. best is only cast after the best < 0 test short-circuits.
                if (best < 0 || less(shortest[uj], shortest[ub]) ||
                    (same(shortest[uj], shortest[ub]) && row4col[uj] < 0 && row4col[ub] >= 0)) {
                    best = j;
                }
            }
            const auto ub = static_cast<std::size_t>(best);
            low = shortest[ub];
            scanned[ub] = 1;
            // A free column ends the search as the sink; a matched one continues from the row that
            // holds it.
            if (row4col[ub] < 0) {
                sink = best;
            } else {
                i = row4col[ub];
            }
        }
        auto& uc = u[static_cast<std::size_t>(current)];
        // The new row's potential rises by the total path length low.
        uc = {uc.f + low.f, uc.v + low.v};
        for (const int r : rows) {
            if (r == current) continue;
            auto& ur = u[static_cast<std::size_t>(r)];
            const Cost sm =
                shortest[static_cast<std::size_t>(col4row[static_cast<std::size_t>(r)])];
            // Each other row visited rises by low minus the path cost to the column it held,
            // keeping reduced costs on matched pairs at zero.
            ur = {ur.f + low.f - sm.f, (ur.v + low.v) - sm.v};
        }
        for (int j = 0; j < m; ++j) {
            const auto uj = static_cast<std::size_t>(j);
            // Finalized columns fall by the same difference, so the reduced costs of all entries
            // stay non-negative.
            if (scanned[uj])
                v[uj] = {v[uj].f - (low.f - shortest[uj].f), v[uj].v - (low.v - shortest[uj].v)};
        }
        // Walks back from the sink: each column takes the row that reached it, and swap hands that
        // row's old column to j for the next step, until the new row is reached.
        for (long j = sink;;) {
            const long r = path[static_cast<std::size_t>(j)];
            row4col[static_cast<std::size_t>(j)] = r;
            std::swap(col4row[static_cast<std::size_t>(r)], j);
            if (r == current) break;
        }
    }
    // Forbidden entries can be used to push a search through; any row left on one is reported
    // unassigned.
    for (int r = 0; r < n; ++r) {
        const long j = col4row[static_cast<std::size_t>(r)];
        if (j >= 0 && !std::isfinite(c[static_cast<std::size_t>(r * m + j)]))
            col4row[static_cast<std::size_t>(r)] = -1;
    }
    return col4row;
}

}  // namespace full_scan

// The solver scans only the allowed entries while no forbidden one can matter: its matching is
// the full scan's, ties and all, on chains of allowed pairs (as gated tracks make them), on
// sparse and dense random blocks, with rows that cannot all be matched, and with costs whose
// sums overflow.
static void test_assignment_keeps_the_full_scans_choices() {
    namespace as = core::assignment;
    // Fixed seed; a quarter of the problems have up to 60 rows, the rest up to 8.
    std::mt19937_64 rng(31);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    as::Solver solver;
    std::vector<double> c, t;
    std::vector<long> got, by_column;
    int failures = 0;
    for (int iter = 0; iter < 4000; ++iter) {
        const int n = 1 + static_cast<int>(rng() % (iter % 4 == 0 ? 60 : 8));
        // m is at least n because the full scan needs rows <= columns.
        const int m = n + static_cast<int>(rng() % 4);  // a square one is not transposed
        const int shape = iter % 3;                     // chains, sparse, dense
        const double density = shape == 2 ? 0.8 : 0.15;
        c.assign(static_cast<std::size_t>(n * m), std::numeric_limits<double>::infinity());
        for (int r = 0; r < n; ++r) {
            for (int j = 0; j < m; ++j) {
                // Chains allow only the diagonal and its neighbours, each with 80% chance; sparse
                // and dense draw each entry with 15% or 80% chance.
                const bool on =
                    shape == 0 ? std::abs(r - j) <= 1 && unit(rng) < 0.8 : unit(rng) < density;
                if (!on) continue;
                const int kind = static_cast<int>(rng() % 4);
                // Kinds: integers 0 to 2 for ties, values rounded through float, values in [-5,
                // 5), and on every fiftieth problem 1.5e308, where two such costs sum to infinity.
                c[static_cast<std::size_t>(r * m + j)] =
                    kind == 0   ? static_cast<double>(rng() % 3)  // ties
                    : kind == 1 ? static_cast<double>(static_cast<float>(unit(rng) * 80.0))
                    : kind == 2 ? unit(rng) * 10.0 - 5.0                   // negative
                                : (iter % 50 == 0 ? 1.5e308 : unit(rng));  // overflow
            }
        }
        // The reference matching, ties and all, from the plain method that scans every column.
        const std::vector<long> expected = full_scan::solve(c, n, m);
        const auto direct = solver.solve(c.data(), n, m, m);
        // Copied so the next solve on the same solver cannot change the compared values.
        got.assign(direct.begin(), direct.end());
        // The transposed problem (more rows than columns) goes through the same searches, one
        // per column of the original.
        t.resize(c.size());
        for (int r = 0; r < n; ++r)
            for (int j = 0; j < m; ++j)
                t[static_cast<std::size_t>(j * n + r)] = c[static_cast<std::size_t>(r * m + j)];
        by_column.assign(static_cast<std::size_t>(n), -1);
        // The transposed problem has more rows than columns; its result is turned back into a
        // column per original row.
        const auto transposed = solver.solve(t.data(), m, n, n);
        for (int j = 0; j < m; ++j)
            if (transposed[static_cast<std::size_t>(j)] >= 0)
                by_column[static_cast<std::size_t>(transposed[static_cast<std::size_t>(j)])] = j;
        // The transposed comparison is only made when m > n; for a square problem the two are
        // different problems for the tie rule.
        if (got != expected || (m > n && by_column != expected)) {
            if (++failures <= 3)
                std::fprintf(stderr, "full scan %dx%d iter %d differs\n", n, m, iter);
        }
    }
    CHECK_MSG(failures == 0, "%d of 4000 problems differ from the full scan", failures);
}

// Random gated pair lists: the block-wise solve reaches the dense optimum, and every block is a
// connected component with consistent local indices.
static void test_sparse_assignment_matches_dense() {
    namespace as = core::assignment;
    // Fixed seed; problems up to 30x30.
    std::mt19937_64 rng(99);
    std::uniform_int_distribution<int> size(0, 30);
    std::uniform_int_distribution<int> cost(0, 9);
    as::SparseSolver sparse;
    as::Solver dense;
    as::BlockSplitter splitter;
    int failures = 0;
    for (int iter = 0; iter < 2000; ++iter) {
        const int rows = size(rng), cols = size(rng);
        // No pairs when either side is empty, since the row and column draws below would divide by
        // zero.
        const int pair_count = rows * cols == 0 ? 0 : static_cast<int>(rng() % (2 * rows + 8));
        std::vector<as::Pair> pairs;
        std::vector<double> full(static_cast<std::size_t>(rows * cols),
                                 std::numeric_limits<double>::infinity());
        for (int k = 0; k < pair_count; ++k) {
            const int r = static_cast<int>(rng() % static_cast<unsigned>(rows));
            const int j = static_cast<int>(rng() % static_cast<unsigned>(cols));
            const double v = cost(rng);
            pairs.push_back({r, j, v});
            double& slot = full[static_cast<std::size_t>(r * cols + j)];
            // The dense matrix keeps the lower cost of a repeated pair, as the sparse solver is
            // required to.
            slot = std::min(slot, v);  // a repeated pair keeps its smaller cost
        }
        // These three pairs are out of range on either side or have infinite cost; both solvers
        // must ignore them.
        if (iter % 5 == 0) {  // ignored: out of range or forbidden
            pairs.push_back({rows, 0, 1.0});
            pairs.push_back({0, -1, 1.0});
            pairs.push_back({0, 0, std::numeric_limits<double>::infinity()});
        }
        const auto got = sparse.solve(rows, cols, pairs);
        const std::vector<as::Index> got_copy(got.begin(), got.end());
        int card = 0, dcard = 0;
        double total = 0.0, dtotal = 0.0;
        // The sparse result is checked as a valid matching on the dense matrix, and then its size
        // and cost must equal the dense optimum exactly, as costs are small integers.
        const bool valid = matching_value(got_copy, full, rows, cols, card, total);
        matching_value(dense.solve(full.data(), rows, cols, cols), full, rows, cols, dcard, dtotal);

        // The splitter is run on the same pairs to check its blocks directly.
        splitter.split(rows, cols, pairs);
        const as::BlockSplitter& blocks = splitter;
        bool structure = true;
        for (const as::Pair& p : pairs) {
            // Every usable pair must join a row and column in the same block, so no allowed pair
            // crosses blocks.
            if (!blocks.usable(p)) continue;
            structure &= blocks.block_of_row(p.row) == blocks.block_of_col(p.col);
        }
        // Blocks must be non-empty on both sides, list their rows and columns in ascending order,
        // and be ordered by their first row.
        as::Index previous_first = -1;
        for (as::Index b = 0; b < blocks.block_count(); ++b) {
            const auto br = blocks.block_rows(b), bc = blocks.block_cols(b);
            structure &= !br.empty() && !bc.empty() && std::is_sorted(br.begin(), br.end()) &&
                         std::is_sorted(bc.begin(), bc.end()) && br.front() > previous_first;
            previous_first = br.empty() ? previous_first : br.front();
            // The local index of a row or column is its position in its block's list, and it maps
            // back to the same block.
            for (std::size_t k = 0; k < br.size(); ++k)
                structure &= blocks.local_row(br[k]) == static_cast<as::Index>(k) &&
                             blocks.block_of_row(br[k]) == b;
            for (std::size_t k = 0; k < bc.size(); ++k)
                structure &= blocks.local_col(bc[k]) == static_cast<as::Index>(k) &&
                             blocks.block_of_col(bc[k]) == b;
        }
        if (!(valid && structure && card == dcard && total == dtotal) && ++failures <= 5) {
            std::fprintf(stderr, "sparse %dx%d iter %d: card %d/%d cost %g/%g valid %d blocks %d\n",
                         rows, cols, iter, card, dcard, total, dtotal, valid, structure);
        }
    }
    CHECK_MSG(failures == 0, "%d of 2000 sparse problems wrong", failures);
}

// Each block as the dense solver solves it (its matrix, transposed when it has more rows than
// columns): the block-wise solve must make the same choices, ties included, whether its
// searches stay on the block's pairs or a block needs a forbidden pair.
static std::vector<long> blocks_solved_densely(const std::vector<core::assignment::Pair>& pairs,
                                               int rows, int cols) {
    namespace as = core::assignment;
    // Splits into blocks, builds each block's dense matrix from its pairs in local indices, solves
    // it with the dense solver, and maps the result back to global rows and columns.
    as::BlockSplitter blocks;
    blocks.split(rows, cols, pairs);
    as::Solver dense;
    std::vector<long> col4row(static_cast<std::size_t>(rows), -1);
    for (as::Index b = 0; b < blocks.block_count(); ++b) {
        const auto br = blocks.block_rows(b), bc = blocks.block_cols(b);
        const auto nr = static_cast<as::Index>(br.size()), nc = static_cast<as::Index>(bc.size());
        // A block with more rows than columns is solved transposed, so the dense solver always
        // gets rows <= columns.
        const bool transposed = nr > nc;
        std::vector<double> m(static_cast<std::size_t>(nr * nc),
                              std::numeric_limits<double>::infinity());
        for (const as::Pair& p : pairs) {
            if (!blocks.usable(p) || blocks.block_of_row(p.row) != b) continue;
            const as::Index r = blocks.local_row(p.row), c = blocks.local_col(p.col);
            double& slot = m[static_cast<std::size_t>(transposed ? c * nr + r : r * nc + c)];
            // The lower cost of a repeated pair is kept.
            slot = std::min(slot, p.cost);
        }
        std::vector<as::Index> local;
        if (transposed) {
            // After the transposed solve, row_for_col gives, for each block row, its local column.
            dense.solve(m.data(), nc, nr, nr);
            local.assign(dense.row_for_col().begin(), dense.row_for_col().end());
        } else {
            const auto got = dense.solve(m.data(), nr, nc, nc);
            local.assign(got.begin(), got.end());
        }
        // Local column indices are mapped back through the block's column list.
        for (std::size_t r = 0; r < br.size(); ++r) {
            if (local[r] != as::kUnassigned)
                col4row[static_cast<std::size_t>(br[r])] = bc[static_cast<std::size_t>(local[r])];
        }
    }
    return col4row;
}

static void test_sparse_assignment_keeps_each_blocks_dense_choices() {
    namespace as = core::assignment;
    std::mt19937_64 rng(47);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    as::SparseSolver sparse;
    std::vector<as::Pair> pairs;
    int failures = 0;
    for (int iter = 0; iter < 3000; ++iter) {
        // One problem in five has up to 80 rows and columns; the rest up to 12.
        const int rows = 1 + static_cast<int>(rng() % (iter % 5 == 0 ? 80 : 12));
        const int cols = 1 + static_cast<int>(rng() % (iter % 5 == 0 ? 80 : 12));
        const bool chains = iter % 2 == 0;  // neighbours paired, as gated tracks are
        pairs.clear();
        for (int r = 0; r < rows; ++r) {
            for (int j = 0; j < cols; ++j) {
                // r * cols / rows scales the row to a diagonal across the columns, so chains link
                // neighbours even in non-square problems.
                const bool on = chains ? std::abs(r * cols / rows - j) <= 1 && unit(rng) < 0.7
                                       : unit(rng) < 0.2;
                if (!on) continue;
                const double v = iter % 3 == 0
                                     ? static_cast<double>(rng() % 3)  // ties
                                     : static_cast<double>(static_cast<float>(unit(rng) * 50.0));
                pairs.push_back({r, j, v});
                // Occasionally a repeated pair with a higher cost is added; the lower one must
                // win.
                if (rng() % 20 == 0) pairs.push_back({r, j, v + 1.0});  // a repeated pair
            }
        }
        const auto got = sparse.solve(rows, cols, pairs);
        const std::vector<long> expected = blocks_solved_densely(pairs, rows, cols);
        // Both the matching and which rows stay unassigned must match exactly.
        if (!std::equal(got.begin(), got.end(), expected.begin(), expected.end()) &&
            ++failures <= 3) {
            std::fprintf(stderr, "block-wise %dx%d iter %d differs\n", rows, cols, iter);
        }
    }
    CHECK_MSG(failures == 0, "%d of 3000 problems differ from their blocks' dense solves",
              failures);
}

static void test_assignment_reuse_does_not_allocate() {
    namespace as = core::assignment;
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // A 40x40 block with about half the entries allowed; the same entries also go in as sparse
    // pairs.
    std::vector<double> c(40 * 40);
    for (double& v : c)
        v = unit(rng) < 0.5 ? unit(rng) : std::numeric_limits<double>::infinity();
    std::vector<as::Pair> pairs;
    for (int r = 0; r < 40; ++r)
        for (int j = 0; j < 40; ++j)
            if (std::isfinite(c[static_cast<std::size_t>(r * 40 + j)]))
                pairs.push_back({r, j, c[static_cast<std::size_t>(r * 40 + j)]});
    as::Solver solver;
    as::SparseSolver sparse;
    // The first solves at full size size the internal buffers.
    solver.solve(c.data(), 40, 40, 40);
    sparse.solve(40, 40, pairs);
    const long before = g_allocations.load();
    // Smaller solves, including one with more rows than columns and one on half the pairs, must
    // reuse those buffers without allocating.
    solver.solve(c.data(), 25, 40, 40);
    solver.solve(c.data(), 40, 17, 40);
    sparse.solve(40, 40, std::span<const as::Pair>(pairs).first(pairs.size() / 2));
    CHECK_MSG(g_allocations.load() == before, "%ld allocations", g_allocations.load() - before);
}

// ---------------------------------------------------------------------------------------------
// Candidate index

// Exact differences of any two int64 centres for the reference test.
__extension__ typedef __int128 wide_int;

// Checks query and best of CandidateIndex against a plain walk over every track in random scenes,
// then checks buffer reuse, exclusion and always-included tracks on small fixed cases.
static void test_candidates_match_brute_force() {
    namespace cd = core::candidates;
    // Fixed seed; 3000 scenes of 0 to 60 tracks, 40 queries each.
    std::mt19937_64 rng(17);
    std::uniform_int_distribution<int> count(0, 60);
    std::uniform_int_distribution<int> offset(-3, 3);
    // Shifts that land just inside, on and just past the 250 and 200 gate edges, plus zero and a
    // far offset.
    const int64_t edges[] = {0, 1, 199, 200, 201, 249, 250, 251, 600};
    const int64_t big = std::numeric_limits<int64_t>::max(),
                  low = std::numeric_limits<int64_t>::min();
    // c + delta clamped to the int64 range.
    const auto shifted = [&](int64_t c, int64_t delta) {
        // Summing in 128 bits cannot overflow, so the clamp can bring the result back into the
        // int64 range.
        const wide_int v = static_cast<wide_int>(c) + delta;
        return static_cast<int64_t>(v > big ? big : v < low ? low : v);
    };
    cd::CandidateIndex index;
    int failures = 0;
    for (int scene = 0; scene < 3000; ++scene) {
        const int n = count(rng);
        // Coarse grids produce duplicate centres; the extreme scenes sit at the int64 limits.
        const int64_t base = scene % 10 == 0 ? big - 300 : scene % 10 == 1 ? low + 300 : 640;
        // step * spread / 4 gives a coarse grid of nine positions; with spread 50 they are at most
        // 50 apart, so many tracks fall within one gate.
        const int64_t spread = scene % 3 == 0 ? 50 : 400;
        std::vector<int64_t> cx(static_cast<std::size_t>(n)), cy(static_cast<std::size_t>(n));
        std::vector<char> always(static_cast<std::size_t>(n)),
            excluded(static_cast<std::size_t>(n));
        // Every other scene gives tracks class keys: kAnyClass or one of three classes (a small
        // id, one past the small-id table, a negative one); one scene in six gives most of its
        // tracks a single key, for runs long enough to be searched.
        const int64_t keys[] = {7, 300, -4};
        // kAnyClass marks a track with no class; such tracks match every query class in the
        // reference below.
        std::vector<int64_t> key(static_cast<std::size_t>(n), cd::kAnyClass);
        index.clear();
        for (int i = 0; i < n; ++i) {
            const auto u = static_cast<std::size_t>(i);
            const int64_t step = static_cast<int64_t>(rng() % 9) - 4;
            // Odd scenes add no jitter, so several tracks share exactly the same centre.
            cx[u] = shifted(base, step * spread / 4 + (scene % 2 ? 0 : offset(rng)));
            cy[u] =
                shifted(scene % 10 < 2 ? base : 300, (static_cast<int64_t>(rng() % 5) - 2) * 100);
            // About one track in 17 is added with add_always and must be returned by every query,
            // whatever its position or class.
            always[u] = rng() % 17 == 0;
            // Even scenes key about three quarters of the tracks; when the scene is also divisible
            // by three, all of those take the same key 7.
            if (scene % 2 == 0 && rng() % 4 != 0) key[u] = keys[scene % 3 == 0 ? 0 : rng() % 3];
            if (always[u])
                index.add_always(u);
            else
                index.add(u, cx[u], cy[u], key[u]);
        }
        // build() is called after all adds and before any query.
        index.build();
        for (int i = 0; i < n; ++i) {
            // Exclusion after build() removes a track from later queries; about one in eight is
            // excluded.
            if (rng() % 8 == 0) {
                excluded[static_cast<std::size_t>(i)] = 1;
                index.exclude(static_cast<std::size_t>(i));
            }
        }
        for (int q = 0; q < 40; ++q) {
            int64_t x = base, y = scene % 10 < 2 ? base : 300;
            if (n > 0) {  // a track's centre shifted to a gate edge in each direction
                // The query point is a track's centre shifted by a gate edge offset in each axis,
                // so each gate edge is tested from both sides.
                const auto k = static_cast<std::size_t>(rng() % static_cast<unsigned>(n));
                const int64_t sx = rng() % 2 ? 1 : -1, sy = rng() % 2 ? 1 : -1;
                const int64_t ex = edges[rng() % 9], ey = edges[rng() % 9];
                x = shifted(cx[k], sx * ex);
                y = shifted(cy[k], sy * ey);
            }
            // The keys that have tracks, and 10, which has none.
            const int64_t query_keys[] = {cd::kAnyClass, 7, 300, -4, 10};
            // clas may be kAnyClass, a class present in the scene, or 10, which no track has.
            const int64_t clas = query_keys[rng() % 5];
            std::vector<std::size_t> want;
            for (int i = 0; i < n; ++i) {
                const auto u = static_cast<std::size_t>(i);
                if (excluded[u]) continue;
                const wide_int dx = static_cast<wide_int>(cx[u]) - x;
                const wide_int dy = static_cast<wide_int>(cy[u]) - y;
                // The reference gate: |dx| <= 250 and |dy| <= 200 inclusive, computed in 128 bits,
                // and the track's key is kAnyClass or equal to the query's class.
                const bool gated = (dx < 0 ? -dx : dx) <= 250 && (dy < 0 ? -dy : dy) <= 200 &&
                                   (key[u] == cd::kAnyClass || key[u] == clas);
                // Tracks are walked in index order, so want is ascending and the index's result
                // must list the same tracks in that order.
                if (always[u] || gated) want.push_back(u);
            }
            const auto got = index.query(x, y, clas);
            if (!std::equal(want.begin(), want.end(), got.begin(), got.end()) && ++failures <= 5) {
                std::fprintf(stderr, "candidates scene %d query (%lld, %lld): %zu vs %zu\n", scene,
                             static_cast<long long>(x), static_cast<long long>(y), got.size(),
                             want.size());
            }
            // best(): scores of 0.7 |dx| plus a coarse extra (ties are common), some refused,
            // against the walk over the candidates in index order keeping a strictly lower one.
            const auto distance = [&](std::size_t u) {
                // |dx| in 128 bits, then as unsigned 64 bits, which holds the largest difference
                // of two int64 values.
                const wide_int dx = static_cast<wide_int>(cx[u]) - x;
                return static_cast<uint64_t>(dx < 0 ? -dx : dx);
            };
            const uint64_t salt = rng();
            const auto score = [&](std::size_t u) {
                // A hash of the track and a per-query salt: about one track in eleven is refused
                // with -1, and the others get a score floor plus 0, 0.5, 1 or 1.5, so equal scores
                // are common.
                const uint64_t h = (u * 0x9E3779B97F4A7C15ULL) ^ salt;
                if (h % 11 == 0) return -1.0F;
                return core::scoring::score_floor(static_cast<int64_t>(distance(u))) +
                       static_cast<float>(h % 4) * 0.5F;
            };
            // A quarter of the queries use a low ceiling of 60, so many candidates score above it
            // and best may find none.
            const float ceiling = rng() % 4 == 0 ? 60.0F : 10000.0F;
            std::size_t want_best = cd::CandidateIndex::kNone;
            float best_value = ceiling;
            for (const std::size_t u : want) {
                const float v = score(u);
                // The reference takes the first strictly lower score below the ceiling, so on
                // equal scores the earliest track wins; kNone is kept when none qualifies.
                if (v >= 0.0F && v < best_value) {
                    best_value = v;
                    want_best = u;
                }
            }
            std::size_t scored = 0;
            // best may skip candidates whose floor shows they cannot win, but must still return
            // the reference's track, and the score callback may not be called more times than
            // there are candidates.
            const std::size_t got_best = index.best(
                x, y, clas, ceiling,
                [&](std::size_t u) {
                    ++scored;
                    return score(u);
                },
                core::scoring::score_floor);
            if ((got_best != want_best || scored > want.size()) && ++failures <= 5) {
                std::fprintf(stderr, "candidates scene %d best (%lld, %lld): %zu vs %zu\n", scene,
                             static_cast<long long>(x), static_cast<long long>(y), got_best,
                             want_best);
            }
        }
    }
    CHECK_MSG(failures == 0, "%d candidate queries wrong", failures);

    // Before build() nothing is returned; a second frame reuses the buffers.
    index.clear();
    // A track added after clear() is not queryable until build().
    index.add(0, 0, 0);
    CHECK(index.query(0, 0).empty());
    index.build();
    // (250, -200) is exactly on both gate edges and is accepted; one past either edge is not.
    CHECK(index.query(250, -200).size() == 1 && index.query(251, 0).empty() &&
          index.query(0, 201).empty());
    // Adding without clear() keeps track 0, so after build the query holds all three tracks.
    index.add_always(1);
    index.add(2, 1, 1);
    index.build();
    CHECK(index.query(0, 0).size() == 3);
    // Exclusion before and after build().
    index.clear();
    index.add(0, 0, 0);
    index.add(1, 0, 0);
    // A track excluded before build() is left out of the built index.
    index.exclude(1);
    index.build();
    const auto kept = index.query(0, 0);
    CHECK(kept.size() == 1 && kept[0] == 0);
    // Excluding after build() removes track 0 from later queries too.
    index.exclude(0);
    CHECK(index.query(0, 0).empty());
    // From here clear, adds, build and query must reuse buffers already grown by the random
    // scenes.
    const long before = g_allocations.load();
    index.clear();
    index.add(2, 5, 5);
    index.add_always(0);
    index.add(1, 5, 5);
    index.build();
    const auto both = index.query(0, 0);
    // Tracks added as 2, 0, 1 come back in index order 0, 1, 2, with the always-included track
    // among them.
    CHECK(both.size() == 3 && both[0] == 0 && both[1] == 1 && both[2] == 2);
    CHECK_MSG(g_allocations.load() == before, "%ld allocations", g_allocations.load() - before);
}

// One ctest test per group (CMakeLists.txt); without an argument every group runs.
struct Test {
    // Group name matched against the command-line argument; several tests share a group.
    const char* group;
    // Test body; failures are recorded through the global counters rather than a return value.
    void (*run)();
};
// ---- association score ------------------------------------------------------------------------

// Each gate is inclusive and refuses one step past it; the weights sum left to right.
static void test_score_gates_and_weights() {
    using core::scoring::gated_score;
    // One score input and the exact double gated_score must return.
    struct Case {
        int64_t dx, dy;
        double variance;
        bool other_class;
        double expected;
    };
    // The gates are |dx| <= 250, |dy| <= 200 and variance <= 6400, each inclusive; one past a
    // gate, or another class, gives -1.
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
        // Compared with ==, so the weighted sum must be formed in the same left-to-right order as
        // the expected 0.7 * 10 + 0.2 * 20 + 0.1 * 30.
        CHECK_MSG(gated_score(c.dx, c.dy, c.variance, c.other_class) == c.expected,
                  "dx=%lld dy=%lld variance=%g", static_cast<long long>(c.dx),
                  static_cast<long long>(c.dy), c.variance);
    }
}

// A prepared track scores a detection on either side alike; only a confirmed track refuses
// another class.
static void test_prepared_score_symmetry_and_class() {
    using core::scoring::prepared_score;
    core::scoring::TrackView view{700, 56.0, 300, 11, true};
    // The detection at 740, 310 and at 660, 290 is 40 and 10 away from the view's 700 and 300 on
    // opposite sides, so both score the same.
    CHECK(prepared_score(view, 11, 740, 310, 56.0) == prepared_score(view, 11, 660, 290, 56.0));
    // With equal heights the variance term is zero, and the result equals gated_score(40, 10, 0,
    // false) narrowed to float.
    CHECK(prepared_score(view, 11, 740, 310, 56.0) ==
          static_cast<float>(core::scoring::gated_score(40, 10, 0.0, false)));
    // A confirmed view refuses class 12 against its own 11.
    CHECK(prepared_score(view, 12, 740, 310, 56.0) == -1.0F);
    view.confirmed = false;
    // Once the view is not confirmed, the other class is scored.
    CHECK(prepared_score(view, 12, 740, 310, 56.0) >= 0.0F);
    // statistics.variance([60, 56]) = 8
    CHECK(prepared_score(view, 11, 700, 300, 60.0) == static_cast<float>(0.1 * 8.0));
}

// Tests run in table order; entries of a group need not be contiguous.
static const Test kTests[] = {
    {"numeric", test_trunc_to_int32},
    {"numeric", test_narrow_to_float32},
    {"numeric", test_mean_matches_python},
    {"numeric", test_variance_matches_python},
    {"numeric", test_variance_extremes},
    {"numeric", test_variance_paths_agree},
    {"kalman", test_identity_filter_returns_measurement},
    {"kalman", test_zero_covariances_give_zero_gain},
    {"kalman", test_pinv_known_results},
    {"kalman", test_step_matches_numpy},
    {"kalman", test_fixed_and_dynamic_agree},
    {"kalman", test_direct_inverse_bounds},
    {"kalman", test_direct_gain_matches_pseudo_inverse},
    {"kalman", test_fixed_step_does_not_allocate},
    {"kalman", test_shape_validation},
    {"assignment", test_assignment_known_cases},
    {"assignment", test_assignment_matches_brute_force},
    {"assignment", test_sparse_assignment_matches_dense},
    {"assignment", test_assignment_keeps_the_full_scans_choices},
    {"assignment", test_sparse_assignment_keeps_each_blocks_dense_choices},
    {"assignment", test_assignment_reuse_does_not_allocate},
    {"candidates", test_candidates_match_brute_force},
    {"scoring", test_score_gates_and_weights},
    {"scoring", test_prepared_score_symmetry_and_class},
};

int main(int argc, char** argv) {
    // With no argument group is null and every test runs.
    const char* group = argc > 1 ? argv[1] : nullptr;
    bool found = false;
    for (const Test& test : kTests) {
        if (group && std::strcmp(group, test.group) != 0) continue;
        found = true;
        test.run();
    }
    // found stays false only when a group was named and no entry has it; group is non-null there,
    // so printing it is valid.
    if (!found) {
        std::fprintf(stderr,
                     "no test group '%s' (numeric, kalman, assignment, candidates, scoring)\n",
                     group);
        // Exit code 2 separates an unknown group from failed checks, which give 1.
        return 2;
    }
    // Passed is the number of checks evaluated minus those that failed, across all tests run.
    std::printf("%d passed, %d failed\n", g_checks - g_failures, g_failures);
    return g_failures == 0 ? 0 : 1;
}
