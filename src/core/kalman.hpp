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
// Build requirement: -ffp-contract=off (the compiler must not fuse the loops below either).
#pragma once

#include <Eigen/Core>
#include <Eigen/SVD>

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

// y_pred = H x_pred + d
// S      = H (P_pred H^T) + R
// K      = P_pred (H^T pinv(S))
// x      = x_pred + K (z - y_pred)
// P      = P_pred - K (H P_pred)
//   H: m x n;  R: m x m;  d, z: length m;  x_pred: length n;  P_pred: n x n.
// The plain (non-Joseph) covariance update is used and nothing is symmetrised.
template <class DH, class DR, class DD, class DX, class DP, class DZ>
auto correct(const Eigen::MatrixBase<DH>& H, const Eigen::MatrixBase<DR>& R,
             const Eigen::MatrixBase<DD>& d, const Eigen::MatrixBase<DX>& x_pred,
             const Eigen::MatrixBase<DP>& P_pred, const Eigen::MatrixBase<DZ>& z) {
    auto y_pred = multiply(H, x_pred);
    y_pred += d;
    const auto PHt = multiply(P_pred, H.transpose());
    auto S = multiply(H, PHt);
    S += R;
    const auto S_pinv = pinv(S);
    const auto HtSinv = multiply(H.transpose(), S_pinv.matrix);
    auto K = multiply(P_pred, HtSinv);

    auto innovation = y_pred;
    for (Index i = 0; i < innovation.size(); ++i)
        innovation(i) = z.coeff(i) - y_pred(i);
    auto mean = multiply(K, innovation);
    for (Index i = 0; i < mean.size(); ++i)
        mean(i) = x_pred.coeff(i) + mean(i);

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
// Shapes are NumPy-style dimension lists (PyArray_DIMS / PyArray_NDIM map directly onto a
// span of ptrdiff_t). Validators check every operand before any arithmetic and return the
// message for the first mismatch, e.g. "transition_covariance has shape (2, 2), expected
// (3, 3)", or nullopt when all shapes agree. n comes from the transition matrix (predict,
// step) or the observation matrix columns (correct); m from the observation matrix rows.

using Shape = std::span<const std::ptrdiff_t>;

// Names used in messages; the host may substitute its own parameter names.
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

inline std::optional<std::string> expect_vector(const char* name, Shape got, std::ptrdiff_t len) {
    if (got.size() == 1 && got[0] == len) return std::nullopt;
    const std::ptrdiff_t want[1] = {len};
    return mismatch(name, got, format_shape(want));
}

inline std::optional<std::string> expect_matrix(const char* name, Shape got, std::ptrdiff_t rows,
                                                std::ptrdiff_t cols) {
    if (got.size() == 2 && got[0] == rows && got[1] == cols) return std::nullopt;
    const std::ptrdiff_t want[2] = {rows, cols};
    return mismatch(name, got, format_shape(want));
}

inline bool is_square(Shape s) {
    return s.size() == 2 && s[0] == s[1];
}

}  // namespace detail

inline std::optional<std::string> validate_predict(Shape F, Shape Q, Shape b, Shape x, Shape P,
                                                   const OperandNames& names = {}) {
    using namespace detail;
    if (!is_square(F)) return mismatch(names.transition_matrix, F, "(n, n)");
    const std::ptrdiff_t n = F[0];
    if (auto e = expect_matrix(names.transition_covariance, Q, n, n)) return e;
    if (auto e = expect_vector(names.transition_offset, b, n)) return e;
    if (auto e = expect_vector(names.mean, x, n)) return e;
    if (auto e = expect_matrix(names.covariance, P, n, n)) return e;
    return std::nullopt;
}

inline std::optional<std::string> validate_correct(Shape H, Shape R, Shape d, Shape x, Shape P,
                                                   Shape z, const OperandNames& names = {}) {
    using namespace detail;
    if (H.size() != 2) return mismatch(names.observation_matrix, H, "(m, n)");
    const std::ptrdiff_t m = H[0], n = H[1];
    if (auto e = expect_matrix(names.observation_covariance, R, m, m)) return e;
    if (auto e = expect_vector(names.observation_offset, d, m)) return e;
    if (auto e = expect_vector(names.mean, x, n)) return e;
    if (auto e = expect_matrix(names.covariance, P, n, n)) return e;
    if (auto e = expect_vector(names.observation, z, m)) return e;
    return std::nullopt;
}

// Both halves of a step; the observation matrix must have n columns with n from F.
inline std::optional<std::string> validate_step(Shape F, Shape H, Shape Q, Shape R, Shape b,
                                                Shape d, Shape x, Shape P, Shape z,
                                                const OperandNames& names = {}) {
    using namespace detail;
    if (!is_square(F)) return mismatch(names.transition_matrix, F, "(n, n)");
    const std::ptrdiff_t n = F[0];
    if (H.size() != 2)
        return mismatch(names.observation_matrix, H, "(m, " + std::to_string(n) + ")");
    if (auto e = expect_matrix(names.observation_matrix, H, H[0], n)) return e;
    if (auto e = validate_predict(F, Q, b, x, P, names)) return e;
    return validate_correct(H, R, d, x, P, z, names);
}

}  // namespace core::kalman
