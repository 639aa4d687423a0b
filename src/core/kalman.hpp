// Linear Kalman filter predict / correct kernels.
//
// Every function is a template over Eigen dense expressions, so the same code serves the
// fixed-size 3x3 hot path (Eigen::Matrix3d / Vector3d, no heap allocation) and arbitrary
// sizes (Eigen::MatrixXd, or Eigen::Map of NumPy buffers in either storage order, without
// copying). Results are plain column-major Eigen matrices; assigning them to a row-major Map
// converts the layout.
//
// Arithmetic order is part of the contract. Matrix products are computed here rather than by
// Eigen: Eigen's product kernels choose their reduction order by matrix type (and fuse
// multiply-adds in packet code when FMA is enabled), so Matrix3d and MatrixXd products of the
// same data differ in the last bit for about two thirds of random 3x3 inputs. multiply()
// always accumulates k = 0, 1, ... onto +0.0 with separate multiply and add, so the fixed and
// dynamic paths agree bit for bit.
//
// Gain: the correct step needs pinv(S) of the innovation covariance S. When S is a fixed-size
// 3x3 matrix whose condition number is provably far below pinv's cut-off (1e-15), pinv(S) is
// the inverse, and an LU-based inverse replaces the SVD (refined in double-double when S is
// only moderately well-conditioned); that path also updates the covariance in Joseph form
// (see correct()). Everything else -- dynamic sizes, singular or ill-conditioned S -- takes
// the SVD path with the plain update.
//
// Build requirement: -ffp-contract=off (the compiler must not fuse the loops below either).
#pragma once

#include <Eigen/Core>
#include <Eigen/SVD>

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace core::kalman {

using Index = Eigen::Index;

// Plain column-major result of a (Rows x ?) * (? x Cols) product.
template <class DA, class DB>
using ProductType = Eigen::Matrix<double, DA::RowsAtCompileTime, DB::ColsAtCompileTime>;

template <class D>
using SquareOfRows = Eigen::Matrix<double, D::RowsAtCompileTime, D::RowsAtCompileTime>;

// a * b with each entry summed in increasing k from +0.0, no FMA. Operands must not be
// unevaluated products (coeff() would recompute them).
template <class DA, class DB>
ProductType<DA, DB> multiply(const Eigen::MatrixBase<DA>& a, const Eigen::MatrixBase<DB>& b) {
    eigen_assert(a.cols() == b.rows());
    ProductType<DA, DB> out;
    // Not the (rows, cols) constructor: for fixed 2-vectors it would set coefficients instead.
    out.resize(a.rows(), b.cols());
    const Index inner = a.cols();
    for (Index j = 0; j < b.cols(); ++j) {
        for (Index i = 0; i < a.rows(); ++i) {
            double acc = 0.0;
            for (Index k = 0; k < inner; ++k)
                acc += a.coeff(i, k) * b.coeff(k, j);
            out.coeffRef(i, j) = acc;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Pseudo-inverse

template <class M>
struct PseudoInverse {
    M matrix;
    // False when the input had a NaN or infinite entry: Eigen's SVD refuses it and `matrix` is
    // filled with NaN. (numpy.linalg.pinv raises LinAlgError "SVD did not converge" for NaN and
    // may not terminate for inf.)
    bool ok;
};

// Moore-Penrose pseudo-inverse of a square matrix, mirroring numpy.linalg.pinv(a) with its
// default rcond = 1e-15: singular values s <= 1e-15 * max(s) are treated as zero, and the
// result is V * (s_inv[:, None] * U^T), the inner elementwise scaling formed first. A zero
// matrix yields a zero pseudo-inverse without dividing.
template <class DS>
PseudoInverse<SquareOfRows<DS>> pinv(const Eigen::MatrixBase<DS>& s_in) {
    using Mat = SquareOfRows<DS>;
    eigen_assert(s_in.rows() == s_in.cols());
    const Index m = s_in.rows();
    PseudoInverse<Mat> result{Mat(), true};
    result.matrix.resize(m, m);
    if (m == 0) return result;

    const Mat a = s_in;
    // The input is square, so no QR preconditioning is needed; for fixed sizes this keeps the
    // decomposition allocation-free.
    const Eigen::JacobiSVD<Mat, Eigen::NoQRPreconditioner> svd(
        a, Eigen::ComputeFullU | Eigen::ComputeFullV);
    if (svd.info() != Eigen::Success) {
        result.matrix.setConstant(std::numeric_limits<double>::quiet_NaN());
        result.ok = false;
        return result;
    }
    const auto& sv = svd.singularValues();
    const auto& u = svd.matrixU();
    const auto& v = svd.matrixV();

    double smax = sv(0);
    for (Index i = 1; i < m; ++i)
        smax = sv(i) > smax ? sv(i) : smax;
    const double cutoff = 1e-15 * smax;

    // scaled(i, j) = s_inv(i) * U(j, i)
    Mat scaled;
    scaled.resize(m, m);
    for (Index i = 0; i < m; ++i) {
        const double s_inv = sv(i) > cutoff ? 1.0 / sv(i) : 0.0;
        for (Index j = 0; j < m; ++j)
            scaled(i, j) = s_inv * u(j, i);
    }
    result.matrix = multiply(v, scaled);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Double-double arithmetic for the refined gain
//
// Error-free transforms (Knuth's TwoSum, Dekker's TwoProduct by splitting, no FMA needed) and
// unevaluated sums hi + lo with about 106 significant bits. They rely on round-to-nearest
// binary64 and -ffp-contract=off; inputs must be below about 1e300 in magnitude so that the
// splitting does not overflow (the caller checks the results for finiteness).

namespace dd {

struct Num {
    double hi = 0.0;
    double lo = 0.0;
};

inline Num two_sum(double a, double b) {
    const double s = a + b;
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

// |a| >= |b| or a == 0
inline Num fast_two_sum(double a, double b) {
    const double s = a + b;
    return {s, b - (s - a)};
}

inline Num two_product(double a, double b) {
    constexpr double kSplitter = 134217729.0;  // 2^27 + 1
    const double p = a * b;
    const double ca = kSplitter * a, cb = kSplitter * b;
    const double ah = ca - (ca - a), al = a - ah;
    const double bh = cb - (cb - b), bl = b - bh;
    return {p, ((ah * bh - p) + ah * bl + al * bh) + al * bl};
}

inline Num add(Num a, Num b) {
    const Num s = two_sum(a.hi, b.hi);
    return fast_two_sum(s.hi, s.lo + (a.lo + b.lo));
}

inline Num add(Num a, double b) {
    const Num s = two_sum(a.hi, b);
    return fast_two_sum(s.hi, s.lo + a.lo);
}

inline Num mul(Num a, double b) {
    const Num p = two_product(a.hi, b);
    return fast_two_sum(p.hi, p.lo + a.lo * b);
}

inline Num mul(Num a, Num b) {
    const Num p = two_product(a.hi, b.hi);
    return fast_two_sum(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}

inline Num neg(Num a) {
    return {-a.hi, -a.lo};
}

inline double value(Num a) {
    return a.hi + a.lo;
}

}  // namespace dd

// ---------------------------------------------------------------------------------------------
// Direct inverse and refined gain for well-conditioned 3x3 innovation covariances

// Largest condition number (Frobenius bound) for which the direct solve replaces pinv. The
// cut-off of pinv drops singular values at 1e-15 * max, so 1e12 leaves a factor of 1000.
inline constexpr double kDirectSolveMaxCondition = 1e12;

// Above this condition bound the direct path refines its gain in double-double (see
// refine_gain): a plain double solve would carry a relative error of cond * 2^-53.
inline constexpr double kRefineAboveCondition = 1e4;

// Inverse of a 3x3 matrix through an LU factorisation with partial pivoting (backward
// stable, unlike the cofactor formula, whose errors the gain would multiply by P_pred H^T
// when the prediction is much wider than the noise).
//
// Returns false unless the matrix is provably well-conditioned: finite, nonsingular, and
// 9 max|a_ij| max|inv_ij| <= kDirectSolveMaxCondition. That product bounds ||A||_F ||A^-1||_F
// (||M||_F <= 3 max|m_ij| for 3x3), hence sigma_max / sigma_min; the computed inverse has a
// relative error of about cond * 2^-53 <= 1e-4, so an accepted matrix has every singular value
// above 1e-15 * max: pinv(A) is A^-1 exactly, and only rounding differs. `condition` receives
// the bound.
template <class DA>
bool inverse3_if_well_conditioned(const Eigen::MatrixBase<DA>& a, Eigen::Matrix3d& inverse,
                                  double& condition) {
    eigen_assert(a.rows() == 3 && a.cols() == 3);
    double lu[3][3];
    int row[3] = {0, 1, 2};  // row[i]: the row of A that became row i
    double max_a = 0.0;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            lu[i][j] = a.coeff(i, j);
            if (!std::isfinite(lu[i][j])) return false;
            const double m = std::fabs(lu[i][j]);
            max_a = m > max_a ? m : max_a;
        }
    }
    for (int k = 0; k < 3; ++k) {
        int pivot = k;  // the first row of largest magnitude, for a reproducible choice
        for (int i = k + 1; i < 3; ++i) {
            if (std::fabs(lu[i][k]) > std::fabs(lu[pivot][k])) pivot = i;
        }
        if (lu[pivot][k] == 0.0) return false;
        if (pivot != k) {
            for (int j = 0; j < 3; ++j)
                std::swap(lu[k][j], lu[pivot][j]);
            std::swap(row[k], row[pivot]);
        }
        for (int i = k + 1; i < 3; ++i) {
            lu[i][k] /= lu[k][k];
            for (int j = k + 1; j < 3; ++j)
                lu[i][j] -= lu[i][k] * lu[k][j];
        }
    }
    // Column j of the inverse solves A x = e_j: forward substitution with the unit lower
    // factor on the permuted unit vector, then back substitution.
    double max_inverse = 0.0;
    for (int j = 0; j < 3; ++j) {
        double y[3];
        for (int i = 0; i < 3; ++i) {
            double acc = row[i] == j ? 1.0 : 0.0;
            for (int k = 0; k < i; ++k)
                acc -= lu[i][k] * y[k];
            y[i] = acc;
        }
        for (int i = 2; i >= 0; --i) {
            double acc = y[i];
            for (int k = i + 1; k < 3; ++k)
                acc -= lu[i][k] * inverse(k, j);
            const double v = acc / lu[i][i];
            if (!std::isfinite(v)) return false;  // overflow inside the factorisation
            inverse(i, j) = v;
            const double m = std::fabs(v);
            max_inverse = m > max_inverse ? m : max_inverse;
        }
    }
    condition = 9.0 * max_a * max_inverse;
    return condition <= kDirectSolveMaxCondition;
}

// Refines K ~ P_pred H^T S^-1 (S = H P_pred H^T + R, 3x3, S_inv its computed inverse) into
// K_hi + K_lo, accurate to about 2^-53 relative even when S is ill-conditioned.
//
// S rounded to double already carries an error of 2^-53 |S|, which the solve amplifies by
// the condition number; so P_pred H^T and S are re-formed in double-double from P_pred, H and
// R, and K is corrected by (P_pred H^T - K S) S_inv with the residual in double-double, once or
// twice: each round shrinks the error by about cond * 2^-53 <= 1e-4. K_lo keeps the low parts, so
// that the mean can use the gain at full precision. Returns false if anything overflowed.
template <class DP, class DH, class DR, class Gain>
bool refine_gain(const Eigen::MatrixBase<DP>& P_pred, const Eigen::MatrixBase<DH>& H,
                 const Eigen::MatrixBase<DR>& R, const Eigen::Matrix3d& S_inv, double condition,
                 bool h_is_identity, Gain& K_hi, Gain& K_lo) {
    static_assert(DP::RowsAtCompileTime != Eigen::Dynamic, "fixed sizes only");
    constexpr auto kRows = static_cast<std::size_t>(DP::RowsAtCompileTime);
    const Index n = P_pred.rows(), cols = H.cols();
    K_lo.setZero();
    const auto at = [](auto& rows, Index r, Index c) -> auto& {
        return rows[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
    };

    // P_pred H^T and S = H (P_pred H^T) + R (H is 3 x n); with H = I they are P_pred and
    // P_pred + R, for which one TwoSum per entry is exact.
    std::array<std::array<dd::Num, 3>, kRows> PHt;
    std::array<std::array<dd::Num, 3>, 3> S;
    for (Index r = 0; r < n; ++r) {
        for (Index c = 0; c < 3; ++c) {
            dd::Num acc;
            if (h_is_identity) {
                acc.hi = P_pred.coeff(r, c);
            } else {
                for (Index k = 0; k < cols; ++k)
                    acc = dd::add(acc, dd::two_product(P_pred.coeff(r, k), H.coeff(c, k)));
            }
            at(PHt, r, c) = acc;
        }
    }
    for (Index i = 0; i < 3; ++i) {
        for (Index j = 0; j < 3; ++j) {
            if (h_is_identity) {
                at(S, i, j) = dd::two_sum(P_pred.coeff(i, j), R.coeff(i, j));
                continue;
            }
            dd::Num acc{R.coeff(i, j), 0.0};
            for (Index k = 0; k < cols; ++k)
                acc = dd::add(acc, dd::mul(at(PHt, k, j), H.coeff(i, k)));
            at(S, i, j) = acc;
        }
    }
    // One round leaves an error of about (cond * 2^-53)^2, below 2^-53 up to cond ~ 1e8.
    const int rounds = condition > 1e8 ? 2 : 1;
    for (int round = 0; round < rounds; ++round) {
        for (Index r = 0; r < n; ++r) {
            double residual[3];
            for (Index j = 0; j < 3; ++j) {
                dd::Num acc = at(PHt, r, j);
                for (Index k = 0; k < 3; ++k) {
                    const dd::Num kk{K_hi(r, k), K_lo(r, k)};
                    acc = dd::add(acc, dd::neg(dd::mul(kk, at(S, k, j))));
                }
                residual[j] = acc.hi;
            }
            for (Index c = 0; c < 3; ++c) {
                double delta = 0.0;
                for (Index k = 0; k < 3; ++k)
                    delta += residual[k] * S_inv(k, c);
                if (!std::isfinite(delta)) return false;
                const dd::Num sum = dd::add(dd::Num{K_hi(r, c), K_lo(r, c)}, delta);
                K_hi(r, c) = sum.hi;
                K_lo(r, c) = sum.lo;
            }
        }
    }
    return true;
}

template <class D>
bool is_identity(const Eigen::MatrixBase<D>& m) {
    if (m.rows() != m.cols()) return false;
    for (Index j = 0; j < m.cols(); ++j)
        for (Index i = 0; i < m.rows(); ++i)
            if (m.coeff(i, j) != (i == j ? 1.0 : 0.0)) return false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Predict / correct

template <class Vec, class Mat>
struct Prediction {
    Vec mean;
    Mat covariance;
};

template <class Vec, class Mat, class Gain>
struct Correction {
    Vec mean;
    Mat covariance;
    Gain gain;
    // False when the innovation covariance had a non-finite entry; mean, covariance and gain
    // are then NaN-filled (see PseudoInverse::ok).
    bool ok;
};

// x_pred = F x + b;  P_pred = F (P F^T) + Q
//   F, Q, P: n x n;  b, x: length n.
template <class DF, class DQ, class DB, class DX, class DP>
auto predict(const Eigen::MatrixBase<DF>& F, const Eigen::MatrixBase<DQ>& Q,
             const Eigen::MatrixBase<DB>& b, const Eigen::MatrixBase<DX>& x,
             const Eigen::MatrixBase<DP>& P) {
    auto mean = multiply(F, x);
    mean += b;
    const auto PFt = multiply(P, F.transpose());
    auto cov = multiply(F, PFt);
    cov += Q;
    return Prediction<decltype(mean), decltype(cov)>{std::move(mean), std::move(cov)};
}

// x_pred + (K_hi + K_lo) (z - (H x_pred + d)), accumulated in double-double and rounded once.
template <class DK, class DH, class DD, class DX, class DZ>
auto corrected_mean_dd(const Eigen::MatrixBase<DK>& K_hi, const Eigen::MatrixBase<DK>& K_lo,
                       const Eigen::MatrixBase<DH>& H, const Eigen::MatrixBase<DD>& d,
                       const Eigen::MatrixBase<DX>& x_pred, const Eigen::MatrixBase<DZ>& z) {
    static_assert(DH::RowsAtCompileTime != Eigen::Dynamic, "fixed sizes only");
    std::array<dd::Num, static_cast<std::size_t>(DH::RowsAtCompileTime)> innovation;
    for (Index i = 0; i < H.rows(); ++i) {
        dd::Num acc = dd::two_sum(z.coeff(i), -d.coeff(i));
        for (Index k = 0; k < H.cols(); ++k)
            acc = dd::add(acc, dd::neg(dd::two_product(H.coeff(i, k), x_pred.coeff(k))));
        innovation[static_cast<std::size_t>(i)] = acc;
    }
    Eigen::Matrix<double, DK::RowsAtCompileTime, 1> mean;
    mean.resize(K_hi.rows(), 1);
    for (Index i = 0; i < K_hi.rows(); ++i) {
        dd::Num acc{x_pred.coeff(i), 0.0};
        for (Index k = 0; k < K_hi.cols(); ++k)
            acc = dd::add(acc, dd::mul(innovation[static_cast<std::size_t>(k)],
                                       dd::Num{K_hi.coeff(i, k), K_lo.coeff(i, k)}));
        mean(i) = dd::value(acc);
    }
    return mean;
}

// x_pred + K (z - y_pred)
template <class DK, class DX, class DY, class DZ>
auto corrected_mean(const Eigen::MatrixBase<DK>& K, const Eigen::MatrixBase<DX>& x_pred,
                    const Eigen::MatrixBase<DY>& y_pred, const Eigen::MatrixBase<DZ>& z) {
    auto innovation = y_pred.eval();
    for (Index i = 0; i < innovation.size(); ++i)
        innovation(i) = z.coeff(i) - y_pred.coeff(i);
    auto mean = multiply(K, innovation);
    for (Index i = 0; i < mean.size(); ++i)
        mean(i) = x_pred.coeff(i) + mean(i);
    return mean;
}

enum class GainMethod {
    // The direct inverse with the Joseph update where it applies (fixed-size 3x3 S, provably
    // well-conditioned), the SVD pseudo-inverse with the plain update everywhere else.
    automatic,
    // Always the SVD pseudo-inverse and the plain update.
    pseudo_inverse,
};

// y_pred = H x_pred + d
// S      = H (P_pred H^T) + R
// K      = P_pred (H^T pinv(S))
// x      = x_pred + K (z - y_pred)
// P      = P_pred - K (H P_pred)                                      (SVD path)
//        = (I - K H) P_pred (I - K H)^T + (K R) K^T                   (direct path)
//   H: m x n;  R: m x m;  d, z: length m;  x_pred: length n;  P_pred: n x n.
//
// The two covariance forms are equal whenever S is invertible and K = P_pred H^T S^-1 (expand
// the Joseph form and use K S K^T = P_pred H^T K^T; no symmetry of P_pred or R is needed), so
// the direct path computes the same function. In floating point the Joseph form is far more
// accurate: the plain form subtracts K H P_pred from P_pred, which cancels to a small remainder
// when the prediction is much less certain than the measurement (long frame intervals), while
// the Joseph form is a sum of two products and first-order insensitive to errors in K. Against
// a 60-digit reference (tools/kalman_accuracy.py) it brings the covariance's worst relative
// error from about 1e-5 to 1e-12 on long intervals. Nothing is symmetrised on either path.
template <class DH, class DR, class DD, class DX, class DP, class DZ>
auto correct(const Eigen::MatrixBase<DH>& H, const Eigen::MatrixBase<DR>& R,
             const Eigen::MatrixBase<DD>& d, const Eigen::MatrixBase<DX>& x_pred,
             const Eigen::MatrixBase<DP>& P_pred, const Eigen::MatrixBase<DZ>& z,
             GainMethod method = GainMethod::automatic) {
    auto y_pred = multiply(H, x_pred);
    y_pred += d;
    const auto PHt = multiply(P_pred, H.transpose());
    auto S = multiply(H, PHt);
    S += R;

    // n x m gain and n x n covariance; the direct path is taken only when both are fixed-size,
    // so it never allocates.
    using GainType = Eigen::Matrix<double, DP::RowsAtCompileTime, DH::RowsAtCompileTime>;
    using CovType = Eigen::Matrix<double, DP::RowsAtCompileTime, DH::ColsAtCompileTime>;
    constexpr bool kFixed3 = DH::RowsAtCompileTime == 3 &&
                             DP::RowsAtCompileTime != Eigen::Dynamic &&
                             DH::ColsAtCompileTime != Eigen::Dynamic;
    if constexpr (kFixed3) {
        Eigen::Matrix3d S_inv;
        double condition = 0.0;
        if (method == GainMethod::automatic && inverse3_if_well_conditioned(S, S_inv, condition)) {
            GainType K = multiply(PHt, S_inv);
            const bool h_is_identity = is_identity(H);
            bool finite = true;
            Eigen::Matrix<double, GainType::RowsAtCompileTime, 1> mean;
            if (condition > kRefineAboveCondition) {
                GainType K_lo;
                finite = refine_gain(P_pred, H, R, S_inv, condition, h_is_identity, K, K_lo);
                mean = corrected_mean_dd(K, K_lo, H, d, x_pred, z);
                for (Index i = 0; i < K.size(); ++i)
                    K(i) = K(i) + K_lo(i);
            } else {
                mean = corrected_mean(K, x_pred, y_pred, z);
            }

            CovType A = -multiply(K, H);
            if constexpr (DH::RowsAtCompileTime == DH::ColsAtCompileTime) {
                if (h_is_identity) A = -K;  // the same values without the product
            }
            A.diagonal().array() += 1.0;
            const auto AP = multiply(A, P_pred);
            auto cov = multiply(AP, A.transpose());
            const auto KR = multiply(K, R);
            const auto KRKt = multiply(KR, K.transpose());
            cov += KRKt;
            // Overflow anywhere (entries near the double range) leaves the result to the SVD
            // path, which then behaves exactly as it always has.
            if (finite && K.allFinite() && mean.allFinite() && cov.allFinite()) {
                return Correction<decltype(mean), decltype(cov), decltype(K)>{
                    std::move(mean), std::move(cov), std::move(K), true};
            }
        }
    }

    const auto S_pinv = pinv(S);
    const auto HtSinv = multiply(H.transpose(), S_pinv.matrix);
    auto K = multiply(P_pred, HtSinv);

    auto mean = corrected_mean(K, x_pred, y_pred, z);

    const auto HP = multiply(H, P_pred);
    auto cov = multiply(K, HP);
    for (Index j = 0; j < cov.cols(); ++j) {
        for (Index i = 0; i < cov.rows(); ++i)
            cov(i, j) = P_pred.coeff(i, j) - cov(i, j);
    }
    return Correction<decltype(mean), decltype(cov), decltype(K)>{std::move(mean), std::move(cov),
                                                                  std::move(K), S_pinv.ok};
}

// ---------------------------------------------------------------------------------------------
// Shape validation for the dynamic path
//
// Shapes are NumPy-style dimension lists (a host array's dimensions map directly onto a span of
// ptrdiff_t). Validators check every operand before any arithmetic and return the message for
// the first mismatch, e.g. "transition_covariance has shape (2, 2), expected (3, 3)", or
// nullopt when all shapes agree; the module raises these texts as they are. n comes from the
// transition matrix (predict) or the observation matrix columns (correct); m from the
// observation matrix rows.

using Shape = std::span<const std::ptrdiff_t>;

// Names used in messages; the host substitutes its own parameter names.
struct OperandNames {
    const char* transition_matrix = "transition_matrix";
    const char* observation_matrix = "observation_matrix";
    const char* transition_covariance = "transition_covariance";
    const char* observation_covariance = "observation_covariance";
    const char* transition_offset = "transition_offset";
    const char* observation_offset = "observation_offset";
    const char* mean = "mean";
    const char* covariance = "covariance";
    const char* observation = "observation";
};

namespace detail {

// Python tuple repr: (), (3,), (2, 2)
inline std::string format_shape(Shape s) {
    std::string out = "(";
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(s[i]);
    }
    if (s.size() == 1) out += ",";
    out += ")";
    return out;
}

inline std::string mismatch(const char* name, Shape got, const std::string& expected) {
    return std::string(name) + " has shape " + format_shape(got) + ", expected " + expected;
}

inline bool is_square(Shape s) {
    return s.size() == 2 && s[0] == s[1];
}

}  // namespace detail

inline std::optional<std::string> expect_vector(const char* name, Shape got, std::ptrdiff_t len) {
    if (got.size() == 1 && got[0] == len) return std::nullopt;
    const std::ptrdiff_t want[1] = {len};
    return detail::mismatch(name, got, detail::format_shape(want));
}

inline std::optional<std::string> expect_matrix(const char* name, Shape got, std::ptrdiff_t rows,
                                                std::ptrdiff_t cols) {
    if (got.size() == 2 && got[0] == rows && got[1] == cols) return std::nullopt;
    const std::ptrdiff_t want[2] = {rows, cols};
    return detail::mismatch(name, got, detail::format_shape(want));
}

inline std::optional<std::string> validate_predict(Shape F, Shape Q, Shape b, Shape x, Shape P,
                                                   const OperandNames& names = {}) {
    if (!detail::is_square(F))
        return detail::mismatch(names.transition_matrix, F, "a square matrix");
    const std::ptrdiff_t n = F[0];
    if (auto e = expect_matrix(names.transition_covariance, Q, n, n)) return e;
    if (auto e = expect_vector(names.transition_offset, b, n)) return e;
    if (auto e = expect_vector(names.mean, x, n)) return e;
    if (auto e = expect_matrix(names.covariance, P, n, n)) return e;
    return std::nullopt;
}

inline std::optional<std::string> validate_correct(Shape H, Shape R, Shape d, Shape x, Shape P,
                                                   Shape z, const OperandNames& names = {}) {
    if (H.size() != 2) return detail::mismatch(names.observation_matrix, H, "a matrix");
    const std::ptrdiff_t m = H[0], n = H[1];
    if (auto e = expect_matrix(names.observation_covariance, R, m, m)) return e;
    if (auto e = expect_vector(names.observation_offset, d, m)) return e;
    if (auto e = expect_vector(names.mean, x, n)) return e;
    if (auto e = expect_matrix(names.covariance, P, n, n)) return e;
    if (auto e = expect_vector(names.observation, z, m)) return e;
    return std::nullopt;
}

}  // namespace core::kalman
