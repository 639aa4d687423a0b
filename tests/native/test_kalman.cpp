// The Kalman kernels: predict/correct against NumPy, the gain by direct solve and by
// pseudo-inverse, fixed and dynamic shapes, shape validation, and no allocation per step.

#define EIGEN_RUNTIME_NO_MALLOC

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "core/kalman.hpp"

namespace {

// Shapes must match before any coefficient is read. Each pair then goes through check::same_bits,
// and the first failing pair ends the walk. The tests use it wherever two computations are
// expected to give identical doubles, not just close ones.
template <class A, class B>
bool same_bits_all(const Eigen::MatrixBase<A>& a, const Eigen::MatrixBase<B>& b) {
    if (a.rows() != b.rows() || a.cols() != b.cols()) return false;
    for (Eigen::Index j = 0; j < a.cols(); ++j) {
        for (Eigen::Index i = 0; i < a.rows(); ++i) {
            if (!check::same_bits(a.coeff(i, j), b.coeff(i, j))) return false;
        }
    }
    return true;
}

// Uses != 0.0, so -0.0 counts as zero and any NaN coefficient makes it return false. An empty
// matrix passes because the loops never run.
template <class A>
bool all_zero(const Eigen::MatrixBase<A>& a) {
    for (Eigen::Index j = 0; j < a.cols(); ++j) {
        for (Eigen::Index i = 0; i < a.rows(); ++i) {
            if (a.coeff(i, j) != 0.0) return false;
        }
    }
    return true;
}

// Like all_zero, an empty matrix passes. Pairing it with all_zero rules out NaN and infinity as
// well as nonzero values.
template <class A>
bool all_finite(const Eigen::MatrixBase<A>& a) {
    for (Eigen::Index j = 0; j < a.cols(); ++j) {
        for (Eigen::Index i = 0; i < a.rows(); ++i) {
            if (!std::isfinite(a.coeff(i, j))) return false;
        }
    }
    return true;
}

// Largest |a - b| relative to the largest |b|.
template <class A, class B>
double rel_err(const Eigen::MatrixBase<A>& a, const Eigen::MatrixBase<B>& b) {
    // Walks b's shape only, so a must have at least b's extent. Example: a = [1.0, 2.0] and b =
    // [1.0, 2.5] give scale 2.5 and worst 0.5, so the result is 0.2.
    double scale = 0.0, worst = 0.0;
    for (Eigen::Index j = 0; j < b.cols(); ++j) {
        for (Eigen::Index i = 0; i < b.rows(); ++i) {
            scale = std::max(scale, std::fabs(b.coeff(i, j)));
            worst = std::max(worst, std::fabs(a.coeff(i, j) - b.coeff(i, j)));
        }
    }
    // When every entry of b is zero, dividing would give NaN or infinity, so the absolute worst
    // difference is returned instead.
    return scale == 0.0 ? worst : worst / scale;
}

// ---------------------------------------------------------------------------------------------
// Kalman kernels

using Mat3 = Eigen::Matrix3d;
using Vec3 = Eigen::Vector3d;
using MatX = Eigen::MatrixXd;
using VecX = Eigen::VectorXd;
using RowMatX = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

void test_identity_filter_returns_measurement() {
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
    // The zero observation offset and zero noise make the expected gain exactly I. The checks are
    // bit for bit, so any rounding in the gain or update would show.
    const auto corr = kf::correct(I, Z, zero, pred.mean, pred.covariance, z);
    CHECK(corr.ok);
    CHECK(same_bits_all(corr.mean, z));
    CHECK(same_bits_all(corr.gain, I));
    CHECK(all_zero(corr.covariance));
}

// With P and Q both zero, the predicted covariance and the innovation covariance are all zero. The
// test expects a zero gain and finite output, so even a measurement a million units away leaves
// the predicted mean bit for bit unchanged.
void test_zero_covariances_give_zero_gain() {
    namespace kf = core::kalman;
    Mat3 F;
    // Comma initialisation fills row by row, so 0.5 sits at (0, 1), where the second state feeds
    // the first.
    F << 1, 0.5, 0, 0, 1, 0, 0, 0, 1;
    const Mat3 Z = Mat3::Zero();
    const Vec3 b(0.25, 0, -1), d(1, 2, 3);
    const Vec3 x(1280.0, -0.1, 40.0), z(1e6, -1e6, 3.0);
    const auto pred = kf::predict(F, Z, b, x, Z);
    CHECK(all_zero(pred.covariance));
    const auto corr = kf::correct(Mat3::Identity(), Z, d, pred.mean, pred.covariance, z);
    CHECK(corr.ok);
    CHECK(all_zero(corr.gain));
    CHECK(same_bits_all(corr.mean, pred.mean));
    CHECK(all_zero(corr.covariance));
    CHECK(all_finite(corr.mean));
}

void test_pinv_known_results() {
    namespace kf = core::kalman;
    {  // rank 1: outer product [1, 2]^T [1, 2], pseudo-inverse A / 25
        Eigen::Matrix2d a;
        a << 1, 2, 2, 4;
        Eigen::Matrix2d want;
        want << 0.04, 0.08, 0.08, 0.16;
        // For A = v v^T with v = [1, 2], |v|^2 = 5 and the pseudo-inverse is v v^T / |v|^4 = A /
        // 25. For example, entry (0, 0) is 1 / 25 = 0.04.
        const auto p = kf::pinv(a);
        CHECK(p.ok);
        CHECK_MSG(rel_err(p.matrix, want) < 1e-12, "err=%g", rel_err(p.matrix, want));
    }
    {  // rank 2 of 3, non-symmetric; exact pseudo-inverse is an integer matrix / 36
        Mat3 a;
        a << 1, 2, 3, 4, 5, 6, 7, 8, 9;
        Mat3 want;
        want << -23, -6, 11, -2, 0, 2, 19, 6, -7;
        // Entering integers and dividing once keeps each expected entry as close to the exact
        // fraction as a double allows.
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
        Mat3 a = Mat3::Zero();
        a(0, 0) = 1.0;
        // The largest singular value is 1, so the cutoff is 1e-15. A value equal to the cutoff is
        // dropped, which means only values strictly above it are inverted.
        a(1, 1) = 1e-15;  // exactly at the cutoff: dropped
        a(2, 2) = 2e-15;
        const auto p = kf::pinv(a);
        CHECK(p.ok);
        CHECK(p.matrix(0, 0) == 1.0);
        CHECK(p.matrix(1, 1) == 0.0);
        // 2e-15 is above the cutoff and inverts to 5e14. It is checked to within 1.0 absolute, and
        // printed in hex if it differs.
        CHECK_MSG(std::fabs(p.matrix(2, 2) - 0.5e15) < 1.0, "%a", p.matrix(2, 2));
    }
    {  // zero matrix -> zero, no division
        // With every singular value zero, the cutoff is zero too, so nothing is kept and the
        // result stays zero for both the fixed and the dynamic 4x4 path.
        const auto p = kf::pinv(Mat3::Zero());
        CHECK(p.ok);
        CHECK(all_zero(p.matrix) && all_finite(p.matrix));
        const auto pd = kf::pinv(MatX::Zero(4, 4));
        CHECK(pd.ok && pd.matrix.rows() == 4 && all_zero(pd.matrix));
    }
    {  // empty and non-finite inputs
        // A 0x0 input is not an error; it yields ok and an empty matrix.
        const auto pe = kf::pinv(MatX(0, 0));
        CHECK(pe.ok && pe.matrix.size() == 0);
        Mat3 a = Mat3::Identity();
        a(1, 2) = std::numeric_limits<double>::quiet_NaN();
        const auto pn = kf::pinv(a);
        // A single NaN at (1, 2) makes the result not ok. The test also expects NaN at (0, 0), an
        // entry the bad value does not sit in.
        CHECK(!pn.ok && std::isnan(pn.matrix(0, 0)));
        a(1, 2) = std::numeric_limits<double>::infinity();
        CHECK(!kf::pinv(a).ok);
    }
}

// One predict + correct in NumPy (float64), for the Filter model with dt = 1/30 and an
// off-diagonal covariance, computed with the same parenthesisation.
void test_step_matches_numpy() {
    namespace kf = core::kalman;
    Mat3 F;
    F << 1, 1.0 / 30.0, 0, 0, 1, 0, 0, 0, 1;
    Mat3 P;
    P << 2.0, 0.3, -0.1, 0.3, 1.5, 0.2, -0.1, 0.2, 1.0;
    Eigen::Matrix<double, 2, 3> H;
    H << 1, 0, 0, 0, 0, 1;
    Eigen::Matrix2d R;
    R << 0.01, 0.002, 0.002, 0.02;
    const Mat3 Q = 1e-4 * Mat3::Identity();
    const Vec3 x(1280.0, -0.1, 40.0);
    const Eigen::Vector2d z(1270.0, 41.0);
    // The zero transition offset leaves the mean change entirely to F and the correction.
    const auto pred = kf::predict(F, Q, Vec3::Zero(), x, P);
    const auto corr = kf::correct(H, R, Eigen::Vector2d::Zero(), pred.mean, pred.covariance, z);
    CHECK(corr.ok);
    // The expected covariance itself differs from its transpose in the last digits at (0, 2) and
    // (2, 0). That is why both checks use a 1e-12 relative bound rather than exact bits.
    const Vec3 want_mean(1270.0478743109193, -1.705146738005726, 40.99895254506278);
    Mat3 want_cov;
    want_cov << 0.009944876026934502, 0.002242764498541494, 0.0019417202927051597,
        0.002242764498541494, 1.3939994008946615, 0.004610362872517121, 0.0019417202927051735,
        0.004610362872517149, 0.01960078072702509;
    CHECK_MSG(rel_err(corr.mean, want_mean) < 1e-12, "err=%g", rel_err(corr.mean, want_mean));
    CHECK_MSG(rel_err(corr.covariance, want_cov) < 1e-12, "err=%g",
              rel_err(corr.covariance, want_cov));
}

// Random 3x3 problems through Matrix3d and through row-major maps of dynamic buffers (what
// the host passes) must agree bit for bit on the SVD path, as must a 2x3 observation model.
void test_fixed_and_dynamic_agree() {
    namespace kf = core::kalman;
    // A fixed seed makes the 2000 problems reproducible, so a failing run can be repeated with the
    // same inputs.
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    // Fills column by column. The order of draws determines which random numbers each operand
    // receives.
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

        const auto fp = kf::predict(F, Q, b, x, P);
        // The fixed path forces the pseudo-inverse. The dynamic correct below passes no method,
        // and the test still expects identical bits, so its default for these operands must
        // reproduce the SVD path.
        const auto fc =
            kf::correct(H, R, d, fp.mean, fp.covariance, z, kf::GainMethod::pseudo_inverse);

        // These row-major copies hold the same values as the fixed matrices in a different storage
        // order. The maps below read them the way host buffers are read.
        const RowMatX Fr = F, Hr = H, Qr = Q, Rr = R, Pr = P;
        using RMap = Eigen::Map<const RowMatX>;
        using VMap = Eigen::Map<const VecX>;
        const auto dp = kf::predict(RMap(Fr.data(), 3, 3), RMap(Qr.data(), 3, 3), VMap(b.data(), 3),
                                    VMap(x.data(), 3), RMap(Pr.data(), 3, 3));
        // The predicted covariance is copied to row-major storage before correct, so the
        // correction also reads its covariance through a row-major map.
        const RowMatX Ppr = dp.covariance;
        const auto dc =
            kf::correct(RMap(Hr.data(), 3, 3), RMap(Rr.data(), 3, 3), VMap(d.data(), 3),
                        VMap(dp.mean.data(), 3), RMap(Ppr.data(), 3, 3), VMap(z.data(), 3));
        const bool same =
            same_bits_all(fp.mean, dp.mean) && same_bits_all(fp.covariance, dp.covariance) &&
            same_bits_all(fc.mean, dc.mean) && same_bits_all(fc.covariance, dc.covariance) &&
            same_bits_all(fc.gain, dc.gain);
        // Disagreements are counted rather than failing at once, so one message reports how many
        // problems differ in total.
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
    // 4000 is two comparisons per iteration over 2000 iterations.
    CHECK_MSG(disagreements == 0, "%d of 4000 problems differ", disagreements);
}

// The direct inverse: exact where the arithmetic is, refused unless the condition bound is far
// from pinv's cut-off, and refused for non-finite or singular input.
void test_direct_inverse_bounds() {
    namespace kf = core::kalman;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    Mat3 inv;
    double condition = 0.0;
    Mat3 a;
    // Rows are (0,0,4), (2,0,0) and (0,8,0). Each entry's reciprocal lands at the transposed
    // position. The condition is 9 max|a| max|a^-1| = 9 * 8 * 0.5 = 36.
    a << 0, 0, 4, 2, 0, 0, 0, 8, 0;  // a permutation with powers of two: every step is exact
    Mat3 want;
    want << 0, 0.5, 0, 0, 0, 0.125, 0.25, 0, 0;
    CHECK(kf::inverse3_if_well_conditioned(a, inv, condition));
    CHECK(same_bits_all(inv, want) && condition == 9.0 * 8.0 * 0.5);
    struct Case {
        double small;  // middle diagonal entry against 1.0 elsewhere
        bool accepted;
    };
    // 9 max|a| max|a^-1| <= 1e12: accepted down to a smallest entry of 9e-12.
    const Case cases[] = {{1e-11, true}, {5e-12, false}, {1e-13, false}, {1e-16, false},
                          {0.0, false},  {nan, false},   {inf, false},   {1e10, true}};
    // Worked cases from the bound: 1e-11 gives 9 * 1 * 1e11 = 9e11, which is accepted. 5e-12 gives
    // 1.8e12, which is refused. 1e10 gives 9 * 1e10 * 1 = 9e10, which is accepted because the
    // large entry sits in a rather than in the inverse.
    for (const Case& c : cases) {
        a = Mat3::Identity();
        a(1, 1) = c.small;
        CHECK_MSG(kf::inverse3_if_well_conditioned(a, inv, condition) == c.accepted, "small=%g",
                  c.small);
    }
    a = Mat3::Identity();
    a(0, 2) = nan;
    CHECK(!kf::inverse3_if_well_conditioned(a, inv, condition));
    // The first two rows are equal, so the determinant is zero.
    a << 1, 1, 1, 1, 1, 1, 1, 2, 3;  // exactly singular: a zero pivot
    CHECK(!kf::inverse3_if_well_conditioned(a, inv, condition));
    // max|a| times max|a^-1| is about 1e300 * 1e300, beyond double range, and the test expects
    // this to be refused.
    a << 1e300, 0, 0, 0, 1e-300, 0, 0, 0, 1;  // the inverse overflows
    CHECK(!kf::inverse3_if_well_conditioned(a, inv, condition));
}

// The direct path and the SVD path compute the same function: on random well-conditioned
// problems (including long intervals) they agree to rounding, and where S is ill-conditioned
// or singular the automatic choice is the SVD path, bit for bit.
void test_direct_gain_matches_pseudo_inverse() {
    namespace kf = core::kalman;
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
        // Even iterations use the Filter model, and odd ones use random F and H with wider
        // observation noise.
        const bool filter_model = iter % 2 == 0;
        Mat3 F = filter_model ? Mat3::Identity() : random3();
        // For the Filter model, F(0, 1) falls in [0, 66). Since u can reach -1, this includes
        // intervals near zero as well as long ones.
        F(0, 1) = filter_model ? 33.0 * (1.0 + u(rng)) : u(rng);
        const Mat3 A = random3();
        const Mat3 P = A * A.transpose() * (filter_model ? 1e-3 : 1.0) + 1e-3 * Mat3::Identity();
        const Mat3 H = filter_model ? Mat3::Identity() : random3();
        const Mat3 R = (filter_model ? 0.01 : 0.5) * Mat3::Identity();
        const Mat3 Q = 1e-4 * Mat3::Identity();
        const Vec3 x(700.0 * u(rng), 0.3 * u(rng), 40.0), z = x + Vec3(5 * u(rng), u(rng), u(rng));
        const auto pred = kf::predict(F, Q, Vec3::Zero(), x, P);
        const auto direct = kf::correct(H, R, Vec3::Zero(), pred.mean, pred.covariance, z);
        const auto svd = kf::correct(H, R, Vec3::Zero(), pred.mean, pred.covariance, z,
                                     kf::GainMethod::pseudo_inverse);
        // The largest predicted covariance entry scales the absolute covariance tolerance, because
        // entries near zero make a relative bound meaningless.
        const double scale = pred.covariance.cwiseAbs().maxCoeff();
        const bool close =
            rel_err(direct.mean, svd.mean) < 1e-12 && rel_err(direct.gain, svd.gain) < 1e-11 &&
            (direct.covariance - svd.covariance).cwiseAbs().maxCoeff() < 1e-11 * scale;
        // Short-circuiting increments far only for failing steps. Every failure is counted, but
        // only the first three are printed.
        if ((!close || !direct.ok) && ++far <= 3) {
            std::fprintf(stderr, "direct vs svd: mean %g gain %g covariance %g\n",
                         rel_err(direct.mean, svd.mean), rel_err(direct.gain, svd.gain),
                         (direct.covariance - svd.covariance).cwiseAbs().maxCoeff() / scale);
        }
    }
    CHECK_MSG(far == 0, "%d of 2000 direct steps far from the SVD step", far);

    {  // A fixed 3x4 observation model (four states) takes the direct path as well.
        // The rows are observations and the columns four states. The state size differs from the
        // observation size, so S is still 3x3.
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
        const auto a = kf::correct(Mat3::Identity(), Z, Vec3::Zero(), x, P, z);
        const auto b =
            kf::correct(Mat3::Identity(), Z, Vec3::Zero(), x, P, z, kf::GainMethod::pseudo_inverse);
        if (same_bits_all(a.mean, b.mean) && same_bits_all(a.covariance, b.covariance) &&
            same_bits_all(a.gain, b.gain)) {
            ++same_as_svd;
        }
    }
    // All four cases must match the forced pseudo-inverse exactly in mean, covariance and gain.
    CHECK_MSG(same_as_svd == 4, "%d of 4", same_as_svd);
}

// Runs three fixed-size steps under Eigen's runtime malloc guard, which is enabled by the define
// at the top. It also compares check's allocation counter before and after.
void test_fixed_step_does_not_allocate() {
    namespace kf = core::kalman;
    Mat3 F;
    F << 1, 1.0 / 30.0, 0, 0, 1, 0, 0, 0, 1;
    const Mat3 H = Mat3::Identity(), Q = 1e-4 * Mat3::Identity(), R = 0.01 * Mat3::Identity();
    const Vec3 zero = Vec3::Zero(), z(1270.0, -0.3, 40.0);
    Vec3 x(1280.0, -0.1, 40.0);
    Mat3 P = Mat3::Identity();

    const long before = check::allocations.load();
    Eigen::internal::set_is_malloc_allowed(false);
    // Each step's result feeds the next, so the loop covers the evolving state and not just one
    // starting point.
    for (int i = 0; i < 3; ++i) {
        const auto pred = kf::predict(F, Q, zero, x, P);
        const auto corr = kf::correct(H, R, zero, pred.mean, pred.covariance, z);
        x = corr.mean;
        P = corr.covariance;
    }
    // The guard is lifted before any check runs, so later tests that build dynamic matrices are
    // not stopped by it.
    Eigen::internal::set_is_malloc_allowed(true);
    CHECK_MSG(check::allocations.load() == before, "%ld allocations",
              check::allocations.load() - before);
    CHECK(all_finite(x) && all_finite(P));
}

void test_shape_validation() {
    namespace kf = core::kalman;
    using S = std::vector<std::ptrdiff_t>;
    // Shapes are lists of extents in the style of array shapes. s0 is the empty shape () and m333
    // has three dimensions.
    const S m33{3, 3}, m22{2, 2}, m23{2, 3}, m32{3, 2}, v3{3}, v2{2}, s0{}, m333{3, 3, 3};
    struct PredictCase {
        S F, Q, b, x, P;
        const char* error;  // nullptr: valid
    };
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
    for (const PredictCase& c : predict_cases) {
        const auto err = kf::validate_predict(c.F, c.Q, c.b, c.x, c.P);
        // value_or("") lets a missing error compare equal to the empty expectation for valid
        // cases.
        const std::string want = c.error ? c.error : "";
        CHECK_MSG(err.has_value() == (c.error != nullptr) && err.value_or("") == want,
                  "got '%s' want '%s'", err.value_or("<none>").c_str(), want.c_str());
    }

    struct CorrectCase {
        S H, R, d, x, P, z;
        const char* error;
    };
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

    // OperandNames changes the label used in messages. Only transition_covariance is renamed, and
    // the rest of the message keeps its form.
    kf::OperandNames names;
    names.transition_covariance = "Q";
    CHECK(kf::validate_predict(m33, m22, v3, v3, m33, names).value_or("") ==
          "Q has shape (2, 2), expected (3, 3)");
}

}  // namespace

int main() {
    // A static array of test functions is handed to check::run, which decides the return code for
    // main.
    static void (*const tests[])() = {
        test_identity_filter_returns_measurement,
        test_zero_covariances_give_zero_gain,
        test_pinv_known_results,
        test_step_matches_numpy,
        test_fixed_and_dynamic_agree,
        test_direct_inverse_bounds,
        test_direct_gain_matches_pseudo_inverse,
        test_fixed_step_does_not_allocate,
        test_shape_validation,
    };
    return check::run(tests);
}
