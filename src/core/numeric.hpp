// Scalar conversions and exactly rounded small-sample statistics.
//
// Everything here reproduces, bit for bit, what the equivalent Python expression returns
// (int(), float32 narrowing, statistics.mean, statistics.variance), so that results computed
// natively are interchangeable with results computed by the Python layer.
//
// Build requirement: IEEE-754 binary64 arithmetic with round-to-nearest-even, no FMA
// contraction (-ffp-contract=off) and no -ffast-math; the error-free transforms below rely on it.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

namespace core {

static_assert(std::numeric_limits<double>::is_iec559, "binary64 doubles required");
static_assert(std::numeric_limits<float>::is_iec559, "binary32 floats required");

// ---------------------------------------------------------------------------------------------
// Float -> int32 truncation

enum class TruncStatus {
    ok,        // value holds the truncated result
    overflow,  // finite, but the truncated value does not fit in int32
    nan,       // Python: ValueError "cannot convert float NaN to integer"
    inf,       // Python: OverflowError "cannot convert float infinity to integer"
};

struct TruncResult {
    TruncStatus status;
    int32_t value;  // 0 unless status == ok
};

// Truncation toward zero, like Python's int(float), restricted to the int32 range.
inline TruncResult trunc_to_int32_checked(double v) {
    if (std::isnan(v)) return {TruncStatus::nan, 0};
    if (std::isinf(v)) return {TruncStatus::inf, 0};
    const double t = std::trunc(v);
    // Both bounds are exact doubles, so the comparison decides membership without rounding.
    if (t < -2147483648.0 || t > 2147483647.0) return {TruncStatus::overflow, 0};
    return {TruncStatus::ok, static_cast<int32_t>(t)};
}

inline std::optional<int32_t> trunc_to_int32(double v) {
    const TruncResult r = trunc_to_int32_checked(v);
    if (r.status != TruncStatus::ok) return std::nullopt;
    return r.value;
}

// A 32-bit counter that stops at its maximum instead of overflowing (a counter loaded from a
// pickle may already stand there).
constexpr int32_t saturating_increment(int32_t counter) {
    return counter == std::numeric_limits<int32_t>::max() ? counter : counter + 1;
}

// ---------------------------------------------------------------------------------------------
// Double -> float32 narrowing

// Round to nearest, ties to even, as the FPU does. Magnitudes that round past FLT_MAX become
// +-inf; that case is handled explicitly because an out-of-range floating conversion is
// undefined behaviour in C++ even though IEEE hardware would produce the same infinity.
inline float narrow_to_float32(double v) {
    // Midpoint between FLT_MAX and 2^128; FLT_MAX has an odd significand, so the tie rounds up.
    constexpr double kOverflowThreshold = 0x1.ffffffp+127;
    if (std::fabs(v) >= kOverflowThreshold) {
        constexpr float kInf = std::numeric_limits<float>::infinity();
        return std::signbit(v) ? -kInf : kInf;
    }
    return static_cast<float>(v);
}

// ---------------------------------------------------------------------------------------------
// statistics.mean of int32 samples

// Largest sample count for which mean_exact is exact: |sum| <= 2^31 * 2^22 = 2^53, so both the
// sum and the count convert to double without rounding and the single IEEE division is the
// correctly rounded exact quotient -- which is what statistics.mean returns (exact Fraction
// sum / n, converted once with correctly rounded int/int true division).
inline constexpr std::size_t kMeanExactMaxCount = std::size_t{1} << 22;

// Returns NaN when values is empty (Python raises StatisticsError) or longer than
// kMeanExactMaxCount. Note that Python returns an int, not a float, when n divides the sum;
// the value is the same.
inline double mean_exact(std::span<const int32_t> values) {
    if (values.empty() || values.size() > kMeanExactMaxCount) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    int64_t sum = 0;
    for (const int32_t v : values)
        sum += v;
    return static_cast<double>(sum) / static_cast<double>(values.size());
}

// ---------------------------------------------------------------------------------------------
// statistics.variance of a two-element float sample

namespace detail {

// -Wpedantic rejects __int128 unless marked as an extension.
__extension__ typedef unsigned __int128 uint128;

// Unsigned multi-limb integer, little-endian 64-bit limbs, fixed capacity (no allocation).
// Only the handful of operations needed for exact (a - m)^2 is provided.
template <std::size_t Limbs>
struct BigUint {
    uint64_t limb[Limbs] = {};
    std::size_t used = 0;  // limbs above `used` are zero

    void trim() {
        while (used > 0 && limb[used - 1] == 0)
            --used;
    }

    // this = v << shift, v < 2^64
    void set_shifted(uint64_t v, std::size_t shift) {
        for (std::size_t i = 0; i < Limbs; ++i)
            limb[i] = 0;
        const std::size_t word = shift / 64;
        const unsigned bit = static_cast<unsigned>(shift % 64);
        limb[word] = v << bit;
        if (bit != 0 && word + 1 < Limbs) limb[word + 1] = v >> (64 - bit);
        used = Limbs;
        trim();
    }

    std::size_t bit_length() const {
        if (used == 0) return 0;
        const uint64_t top = limb[used - 1];
        return (used - 1) * 64 + static_cast<std::size_t>(64 - std::countl_zero(top));
    }

    bool bit(std::size_t i) const {
        const std::size_t word = i / 64;
        if (word >= used) return false;
        return ((limb[word] >> (i % 64)) & 1u) != 0;
    }

    // True when any of bits [0, n) is set.
    bool any_below(std::size_t n) const {
        const std::size_t words = n / 64;
        for (std::size_t i = 0; i < words && i < used; ++i) {
            if (limb[i] != 0) return true;
        }
        const unsigned rem = static_cast<unsigned>(n % 64);
        if (rem == 0 || words >= used) return false;
        return (limb[words] & ((uint64_t{1} << rem) - 1)) != 0;
    }

    // Bits [lo, lo + count) as an integer; count <= 64.
    uint64_t extract(std::size_t lo, unsigned count) const {
        uint64_t out = 0;
        for (unsigned i = 0; i < count; ++i) {
            if (bit(lo + i)) out |= uint64_t{1} << i;
        }
        return out;
    }

    int compare(const BigUint& o) const {
        if (used != o.used) return used < o.used ? -1 : 1;
        for (std::size_t i = used; i-- > 0;) {
            if (limb[i] != o.limb[i]) return limb[i] < o.limb[i] ? -1 : 1;
        }
        return 0;
    }

    void add(const BigUint& o) {
        uint128 carry = 0;
        const std::size_t n = used > o.used ? used : o.used;
        for (std::size_t i = 0; i < n; ++i) {
            carry += static_cast<uint128>(limb[i]) + o.limb[i];
            limb[i] = static_cast<uint64_t>(carry);
            carry >>= 64;
        }
        used = n;
        if (carry != 0) limb[used++] = static_cast<uint64_t>(carry);
    }

    // Requires *this >= o.
    void sub(const BigUint& o) {
        uint64_t borrow = 0;
        for (std::size_t i = 0; i < used; ++i) {
            const uint64_t rhs = (i < o.used ? o.limb[i] : 0);
            const uint64_t d1 = limb[i] - rhs;
            const uint64_t b1 = limb[i] < rhs ? 1 : 0;
            const uint64_t d2 = d1 - borrow;
            const uint64_t b2 = d1 < borrow ? 1 : 0;
            limb[i] = d2;
            borrow = b1 | b2;
        }
        trim();
    }
};

template <std::size_t OutLimbs, std::size_t InLimbs>
BigUint<OutLimbs> square(const BigUint<InLimbs>& x) {
    static_assert(OutLimbs >= 2 * InLimbs);
    BigUint<OutLimbs> r;
    for (std::size_t i = 0; i < x.used; ++i) {
        uint128 carry = 0;
        for (std::size_t j = 0; j < x.used; ++j) {
            carry += static_cast<uint128>(x.limb[i]) * x.limb[j] + r.limb[i + j];
            r.limb[i + j] = static_cast<uint64_t>(carry);
            carry >>= 64;
        }
        r.limb[i + x.used] = static_cast<uint64_t>(carry);
    }
    r.used = 2 * x.used;
    r.trim();
    return r;
}

// Correctly rounded (nearest, ties to even) value of n * 2^exp, with gradual underflow; +inf
// when it rounds past DBL_MAX.
template <std::size_t Limbs>
double round_scaled(const BigUint<Limbs>& n, long exp) {
    const std::size_t nb = n.bit_length();
    if (nb == 0) return 0.0;
    const long lead = static_cast<long>(nb) - 1 + exp;  // exponent of the leading bit
    if (lead > 1023) return std::numeric_limits<double>::infinity();
    const long low = lead - 52 > -1074 ? lead - 52 : -1074;  // exponent of the last kept bit
    const long drop = low - exp;                             // bits of n below the kept range
    if (drop <= 0) {
        // n has at most 53 significant bits here and the result is representable exactly.
        return std::ldexp(static_cast<double>(n.extract(0, static_cast<unsigned>(nb))),
                          static_cast<int>(exp));
    }
    const std::size_t d = static_cast<std::size_t>(drop);
    uint64_t q = 0;
    if (d < nb) q = n.extract(d, static_cast<unsigned>(nb - d));
    const bool round_bit = n.bit(d - 1);
    const bool sticky = n.any_below(d - 1);
    if (round_bit && (sticky || (q & 1u) != 0)) ++q;
    // q <= 2^53, exact as a double; ldexp only overflows when the true result does.
    return std::ldexp(static_cast<double>(q), static_cast<int>(low));
}

// |x| = mant * 2^exp with mant < 2^53 an integer; x finite and nonzero.
inline void decompose(double x, uint64_t& mant, long& exp) {
    int e = 0;
    const double f = std::frexp(std::fabs(x), &e);
    mant = static_cast<uint64_t>(std::ldexp(f, 53));
    exp = static_cast<long>(e) - 53;
}

// Exact (a - m)^2 / 2 rounded once, for finite a and m of any magnitude. Finite doubles have
// scaled exponents in [-1126, 971], so |a - m| / 2^min_exp needs at most 53 + 2097 + 1 bits
// (34 limbs) and its square 68 limbs.
inline double half_square_diff_bigint(double a, double m) {
    constexpr std::size_t kDiffLimbs = 34;
    BigUint<kDiffLimbs> x, y;
    uint64_t ma = 0, mm = 0;
    long ea = 0, em = 0;
    const bool a_zero = (a == 0.0), m_zero = (m == 0.0);
    if (!a_zero) decompose(a, ma, ea);
    if (!m_zero) decompose(m, mm, em);
    long base = 0;
    if (a_zero && m_zero) return 0.0;
    if (a_zero)
        base = em;
    else if (m_zero)
        base = ea;
    else
        base = ea < em ? ea : em;
    if (!a_zero) x.set_shifted(ma, static_cast<std::size_t>(ea - base));
    if (!m_zero) y.set_shifted(mm, static_cast<std::size_t>(em - base));
    // |a - m|: magnitudes add when the signs differ, subtract when they agree.
    if (std::signbit(a) != std::signbit(m)) {
        x.add(y);
    } else if (x.compare(y) >= 0) {
        x.sub(y);
    } else {
        y.sub(x);
        x = y;
    }
    const BigUint<2 * kDiffLimbs> sq = square<2 * kDiffLimbs>(x);
    return round_scaled(sq, 2 * base - 1);
}

}  // namespace detail

// statistics.variance([a, m]): the exact rational (a - m)^2 / 2 rounded once to double.
//
// Python converts both floats to exact fractions, so the sample mean, the squared deviations
// and their sum are exact, and the final Fraction -> float conversion is a single correctly
// rounded integer division (same in 3.10 through 3.13). Here:
//   * if a - m is exact (its TwoSum error term is zero), RN((d/2) * d) is that single rounding,
//     because d/2 is exact and IEEE multiplication rounds the exact product once, including
//     into the subnormal range and to +inf on overflow;
//   * otherwise the exact square is formed in a multi-limb integer and rounded explicitly.
//
// Edge behaviour:
//   * finite result too large for a double: returns +inf (Python raises OverflowError
//     "integer division result too large for a float"). Cannot happen for |a|, |m| < 2^511.
//   * non-finite input: returns the float sum of the non-finite inputs (nan, +inf, -inf
//     combine as in Python 3.11+, where variance([inf, 1.0]) == inf and
//     variance([inf, -inf]) is nan). Python 3.10 raises instead (OverflowError/ValueError
//     "cannot convert ... to integer ratio").
//   * the result is never -0.0.
inline double variance2_exact(double a, double m) {
    const bool a_finite = std::isfinite(a), m_finite = std::isfinite(m);
    if (!a_finite || !m_finite) {
        if (a_finite) return m;
        if (m_finite) return a;
        return a + m;
    }
    // TwoSum (Knuth): s + e == a - m exactly whenever s is finite.
    const double s = a - m;
    const double bv = s - a;
    const double e = (a - (s - bv)) + (-m - bv);
    constexpr double kMinExactHalving = 0x1p-1021;  // below this, s / 2 may lose its last bit
    if (std::isfinite(s) && e == 0.0 && std::fabs(s) >= kMinExactHalving) {
        return (s * 0.5) * s;
    }
    if (s == 0.0 && e == 0.0) return 0.0;
    return detail::half_square_diff_bigint(a, m);
}

}  // namespace core
