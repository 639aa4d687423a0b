// Rectangular minimum-cost assignment with forbidden entries, for small dense blocks.
//
// Problem: a rows x cols cost matrix in which finite entries are allowed pairs and every other
// entry (+inf for a gated-out pair; -inf and NaN are treated the same way) is forbidden. The
// solution is a matching of maximum cardinality over allowed entries and, among those, of
// minimum total cost. This is what scipy.optimize.linear_sum_assignment returns on the matrix
// with forbidden entries replaced by a big M > n * max|cost|, after dropping the pairs at M --
// except that here M is infinite in effect: every cost is a pair (number of forbidden entries,
// sum of allowed costs) compared lexicographically, so no finite M can round costs away.
//
// Method: shortest augmenting paths with dual potentials (the Jonker-Volgenant / Crouse form of
// the Hungarian method), one augmentation per row of the smaller side, O(r^2 c) for r <= c. The
// matrix is complete once forbidden entries cost (1, 0), so every row of the smaller side is
// matched, and pairs through forbidden entries are dropped at the end. A search follows the
// allowed entries alone while no forbidden entry can change its choices (a gated block is
// mostly forbidden entries): then it costs O(allowed entries it meets), not O(c) per row.
//
// Determinism: the result is a function of the input alone. When rows > cols the transposed
// problem is solved. Rows of the smaller side are augmented in ascending order; in each search
// the next column scanned is the one with the smallest tentative path cost, ties going to an
// unassigned column, then to the lowest column index.
//
// Precision: allowed costs are added and subtracted in double, as in SciPy; the result is
// optimal up to that rounding (exactly optimal for integer-valued costs below 2^53 / n). Costs
// whose magnitudes push sums past the double range give an unspecified (but valid and
// memory-safe) matching.
//
// Workspace: a Solver keeps its buffers; repeated solves of blocks no larger than before do not
// allocate.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <span>
#include <utility>
#include <vector>

namespace core::assignment {

using Index = std::ptrdiff_t;

// No column (or row) for this row (or column).
inline constexpr Index kUnassigned = -1;

class Solver {
  public:
    // Solves the block `cost`, row-major with rows x cols entries, row r starting at
    // cost[r * row_stride] (row_stride >= cols). Returns, for every row, its column or
    // kUnassigned. The span stays valid until the next solve(). col_for_row() and row_for_col()
    // give both directions afterwards.
    std::span<const Index> solve(const double* cost, Index rows, Index cols, Index row_stride) {
        rows_ = rows < 0 ? 0 : rows;
        cols_ = cols < 0 ? 0 : cols;
        col4row_.assign(static_cast<std::size_t>(rows_), kUnassigned);
        row4col_.assign(static_cast<std::size_t>(cols_), kUnassigned);
        if (rows_ == 0 || cols_ == 0) return col4row_;
        if (rows_ <= cols_) {
            run<false>(rows_, cols_, cost, row_stride, col4row_, row4col_);
        } else {
            run<true>(cols_, rows_, cost, row_stride, row4col_, col4row_);
        }
        return col4row_;
    }

    std::span<const Index> col_for_row() const { return col4row_; }
    std::span<const Index> row_for_col() const { return row4col_; }

  private:
    // Shortest augmenting paths for an n x m problem with n <= m, entry (i, j) at
    // cost[i * stride + j] (or cost[j * stride + i] when `transposed`: the columns are then the
    // stored rows); matches every row of this problem, then drops the pairs on forbidden
    // entries.
    //
    // A cost is a pair (forbidden entries, sum of allowed costs) ordered lexicographically,
    // held in two arrays; an entry is (0, c) when allowed, (1, 0) when forbidden. Both parts are
    // combined in one order, reduced = ((min + entry) - u_i) - v_j, so that every double is
    // rounded the same way whichever search below computes it.
    template <bool transposed>
    void run(Index n, Index m, const double* cost, Index stride, std::vector<Index>& col4row,
             std::vector<Index>& row4col) {
        const Index row_step = transposed ? 1 : stride, col_step = transposed ? stride : 1;
        const auto un = static_cast<std::size_t>(n), um = static_cast<std::size_t>(m);
        u_forbidden_.assign(un, 0);
        u_value_.assign(un, 0.0);
        v_forbidden_.assign(um, 0);
        v_value_.assign(um, 0.0);
        path_.resize(um);
        shortest_forbidden_.resize(um);
        shortest_value_.resize(um);
        unscanned_.reserve(um);
        scanned_.reserve(um);
        rows_scanned_.reserve(un);
        reached_.reserve(um);
        // Per column, the search that reached it (allowed entries only) and that scanned it.
        reached_in_.assign(um, -1);
        scanned_in_.assign(um, -1);
        // The allowed entries of each row, ascending columns.
        entry_start_.resize(un + 1);
        entry_col_.clear();
        entry_cost_.clear();
        for (Index i = 0; i < n; ++i) {
            entry_start_[static_cast<std::size_t>(i)] = static_cast<Index>(entry_col_.size());
            for (Index j = 0; j < m; ++j) {
                const double c = cost[i * row_step + j * col_step];
                if (std::isfinite(c)) {
                    entry_col_.push_back(j);
                    entry_cost_.push_back(c);
                }
            }
        }
        entry_start_[un] = static_cast<Index>(entry_col_.size());

        sparse_ = true;
        for (Index current = 0; current < n; ++current) {
            Search found = sparse_ ? sparse_search(current, row4col) : Search{};
            if (found.sink == kUnassigned)
                found = dense_search(current, m, cost, row_step, col_step, row4col);

            // Dual update keeps reduced costs non-negative and zero along matched pairs.
            const auto uc = static_cast<std::size_t>(current);
            u_forbidden_[uc] += found.min_forbidden;
            u_value_[uc] = u_value_[uc] + found.min_value;
            for (const Index r : rows_scanned_) {
                if (r == current) continue;
                const auto ur = static_cast<std::size_t>(r);
                const auto matched = static_cast<std::size_t>(col4row[ur]);
                u_forbidden_[ur] =
                    u_forbidden_[ur] + found.min_forbidden - shortest_forbidden_[matched];
                u_value_[ur] = (u_value_[ur] + found.min_value) - shortest_value_[matched];
            }
            for (const Index column : scanned_) {
                const auto uj = static_cast<std::size_t>(column);
                v_forbidden_[uj] =
                    v_forbidden_[uj] - (found.min_forbidden - shortest_forbidden_[uj]);
                v_value_[uj] = v_value_[uj] - (found.min_value - shortest_value_[uj]);
                // A search scans columns in order of cost, so this never rises; the sparse
                // search's bound rests on it, and is given up should it not hold.
                sparse_ = sparse_ && v_forbidden_[uj] <= 0;
            }

            // Flip the alternating path from the sink back to the current row.
            Index j = found.sink;
            while (true) {
                const Index r = path_[static_cast<std::size_t>(j)];
                row4col[static_cast<std::size_t>(j)] = r;
                std::swap(col4row[static_cast<std::size_t>(r)], j);
                if (r == current) break;
            }
        }

        for (Index r = 0; r < n; ++r) {
            const Index c = col4row[static_cast<std::size_t>(r)];
            if (c != kUnassigned && !std::isfinite(cost[r * row_step + c * col_step])) {
                col4row[static_cast<std::size_t>(r)] = kUnassigned;
                row4col[static_cast<std::size_t>(c)] = kUnassigned;
            }
        }
    }

    // A search's end: the free column reached (kUnassigned when the search gave up) and the
    // cost of the path to it. rows_scanned_ and scanned_ list the rows and columns it scanned;
    // shortest_* and path_ hold their path costs and predecessors.
    struct Search {
        Index sink = kUnassigned;
        int64_t min_forbidden = 0;
        double min_value = 0.0;
    };

    // The search from row `current` over every column: each scanned row lowers the path cost
    // of every unscanned column, and the cheapest unscanned column is scanned next.
    Search dense_search(Index current, Index m, const double* cost, Index row_step, Index col_step,
                        const std::vector<Index>& row4col) {
        const auto um = static_cast<std::size_t>(m);
        // Columns not yet scanned in this search, ascending: the scan order, on which the
        // tie-breaks below depend.
        unscanned_.resize(um);
        std::iota(unscanned_.begin(), unscanned_.end(), Index{0});
        scanned_.clear();
        rows_scanned_.clear();

        Search found;
        Index i = current;
        // The first row of a search reaches every column; later rows lower what they can.
        bool first_row = true;
        while (found.sink == kUnassigned) {
            const auto ui = static_cast<std::size_t>(i);
            rows_scanned_.push_back(i);
            const double* row = cost + i * row_step;
            const int64_t u_f = u_forbidden_[ui];
            const double u_v = u_value_[ui];
            std::size_t best = 0;  // position in unscanned_
            int64_t best_f = 0;
            double best_v = 0.0;
            bool best_free = false;
            for (std::size_t k = 0; k < unscanned_.size(); ++k) {
                const auto uj = static_cast<std::size_t>(unscanned_[k]);
                const double c = row[static_cast<Index>(uj) * col_step];
                const bool allowed = std::isfinite(c);
                const int64_t reduced_f =
                    found.min_forbidden + (allowed ? 0 : 1) - u_f - v_forbidden_[uj];
                const double reduced_v =
                    ((found.min_value + (allowed ? c : 0.0)) - u_v) - v_value_[uj];
                int64_t& s_f = shortest_forbidden_[uj];
                double& s_v = shortest_value_[uj];
                if (first_row || reduced_f < s_f || (reduced_f == s_f && reduced_v < s_v)) {
                    s_f = reduced_f;
                    s_v = reduced_v;
                    path_[uj] = i;
                }
                // Smallest path cost; ties to a free column, then to the lowest index (the scan
                // is ascending, so a later equal column wins only by being free). NaN from
                // overflowing sums compares false: `best` is still set on the first unscanned
                // column, so the search always advances.
                const bool free = row4col[uj] == kUnassigned;
                if (k == 0 || (s_f != best_f ? s_f < best_f : s_v < best_v) ||
                    (s_f == best_f && s_v == best_v && free && !best_free)) {
                    best = k;
                    best_f = s_f;
                    best_v = s_v;
                    best_free = free;
                }
            }
            first_row = false;
            // n <= m and each search scans at most n columns before meeting a free one, so an
            // unscanned column always exists here.
            const Index column = unscanned_[best];
            unscanned_.erase(unscanned_.begin() + static_cast<std::ptrdiff_t>(best));
            scanned_.push_back(column);
            found.min_forbidden = best_f;
            found.min_value = best_v;
            if (row4col[static_cast<std::size_t>(column)] == kUnassigned) {
                found.sink = column;
            } else {
                i = row4col[static_cast<std::size_t>(column)];
            }
        }
        return found;
    }

    // The same search over the allowed entries alone, while that is provably the same: a
    // column reached only through forbidden entries costs at least F = min over the scanned
    // rows i of (min when i was scanned) + 1 - u_i in its first part (v's first parts stay at
    // or below 0), so while the cheapest column reached through allowed entries costs less
    // than F there, no forbidden entry can win, tie or lower a cost the search reads, and the
    // dense search would scan the same columns with the same costs and predecessors. Gives up
    // (sink kUnassigned) as soon as that no longer holds or no such column is left; the dense
    // search then redoes it. Costs O(allowed entries of the scanned rows + columns reached)
    // instead of O(m) per scanned row.
    Search sparse_search(Index current, const std::vector<Index>& row4col) {
        scanned_.clear();
        rows_scanned_.clear();
        reached_.clear();
        Search found;
        int64_t forbidden_floor = std::numeric_limits<int64_t>::max();
        Index i = current;
        while (true) {
            const auto ui = static_cast<std::size_t>(i);
            rows_scanned_.push_back(i);
            const int64_t u_f = u_forbidden_[ui];
            const double u_v = u_value_[ui];
            forbidden_floor = std::min(forbidden_floor, found.min_forbidden + 1 - u_f);
            const auto begin = static_cast<std::size_t>(entry_start_[ui]);
            const auto end = static_cast<std::size_t>(entry_start_[ui + 1]);
            for (std::size_t e = begin; e < end; ++e) {
                const Index j = entry_col_[e];
                const auto uj = static_cast<std::size_t>(j);
                if (scanned_in_[uj] == current) continue;
                const int64_t reduced_f = found.min_forbidden - u_f - v_forbidden_[uj];
                const double reduced_v = ((found.min_value + entry_cost_[e]) - u_v) - v_value_[uj];
                int64_t& s_f = shortest_forbidden_[uj];
                double& s_v = shortest_value_[uj];
                if (reached_in_[uj] != current) {
                    reached_in_[uj] = current;
                    reached_.push_back(j);
                } else if (!(reduced_f < s_f || (reduced_f == s_f && reduced_v < s_v))) {
                    continue;
                }
                s_f = reduced_f;
                s_v = reduced_v;
                path_[uj] = i;
            }
            // The cheapest reached column; ties to a free column, then to the lowest index, as
            // the dense scan breaks them.
            std::size_t best = reached_.size();
            int64_t best_f = 0;
            double best_v = 0.0;
            bool best_free = false;
            for (std::size_t k = 0; k < reached_.size(); ++k) {
                const auto uj = static_cast<std::size_t>(reached_[k]);
                const int64_t s_f = shortest_forbidden_[uj];
                const double s_v = shortest_value_[uj];
                // Not a number (overflowing sums) is left to the dense scan's own order.
                if (std::isnan(s_v)) return {};
                const bool free = row4col[uj] == kUnassigned;
                if (best == reached_.size() || s_f < best_f || (s_f == best_f && s_v < best_v) ||
                    (s_f == best_f && s_v == best_v &&
                     (free != best_free ? free : reached_[k] < reached_[best]))) {
                    best = k;
                    best_f = s_f;
                    best_v = s_v;
                    best_free = free;
                }
            }
            if (best == reached_.size() || best_f >= forbidden_floor) return {};
            const Index column = reached_[best];
            reached_[best] = reached_.back();
            reached_.pop_back();
            scanned_in_[static_cast<std::size_t>(column)] = current;
            scanned_.push_back(column);
            found.min_forbidden = best_f;
            found.min_value = best_v;
            if (row4col[static_cast<std::size_t>(column)] == kUnassigned) {
                found.sink = column;
                return found;
            }
            i = row4col[static_cast<std::size_t>(column)];
        }
    }

    Index rows_ = 0, cols_ = 0;
    std::vector<Index> col4row_, row4col_;
    std::vector<int64_t> u_forbidden_, v_forbidden_, shortest_forbidden_;
    std::vector<double> u_value_, v_value_, shortest_value_;
    std::vector<Index> path_, rows_scanned_, unscanned_, scanned_, reached_;
    std::vector<Index> reached_in_, scanned_in_;
    bool sparse_ = true;  // the sparse search's bound holds in this run
    std::vector<Index> entry_start_, entry_col_;
    std::vector<double> entry_cost_;
};

}  // namespace core::assignment
