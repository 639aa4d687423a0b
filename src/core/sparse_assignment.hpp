// Gated assignment problems given as lists of allowed pairs: the pairs split into independent
// blocks (connected components of the bipartite graph), each block solved as the dense Solver
// (assignment.hpp) solves its matrix, on the pairs themselves while no forbidden entry can
// change a choice. The tracker's optimal association hands its gated pairs to SparseSolver.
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

#include "core/assignment.hpp"

namespace core::assignment {

// ---------------------------------------------------------------------------------------------
// Splitting a gated pair list into independent blocks

// The root of node x in a union-find forest, halving the path on the way.
inline Index root_of(std::vector<Index>& parent, Index x) {
    while (parent[static_cast<std::size_t>(x)] != x) {
        Index& px = parent[static_cast<std::size_t>(x)];
        px = parent[static_cast<std::size_t>(px)];
        x = px;
    }
    return x;
}

// One allowed (row, col) pair with its cost.
struct Pair {
    Index row;
    Index col;
    double cost;
};

// Connected components of the bipartite graph of allowed pairs (union-find with path halving
// and union by size). Optimal matchings decompose over components, so each block can be solved
// on its own, on a dense matrix of only its rows and columns.
//
// Blocks are numbered by their smallest row index; rows and columns inside a block ascend.
// Rows and columns that appear in no pair belong to no block.
class BlockSplitter {
  public:
    // rows, cols: sizes of the full problem. Pairs outside 0 <= row < rows, 0 <= col < cols, or
    // with a non-finite cost (forbidden) are ignored.
    void split(Index rows, Index cols, std::span<const Pair> pairs) {
        rows_ = rows < 0 ? 0 : rows;
        cols_ = cols < 0 ? 0 : cols;
        const auto nodes = static_cast<std::size_t>(rows_ + cols_);
        parent_.resize(nodes);
        std::iota(parent_.begin(), parent_.end(), Index{0});
        size_.assign(nodes, 1);
        used_.assign(nodes, 0);
        for (const Pair& p : pairs) {
            if (!usable(p)) continue;
            const Index a = p.row, b = rows_ + p.col;
            used_[static_cast<std::size_t>(a)] = used_[static_cast<std::size_t>(b)] = 1;
            unite(a, b);
        }

        // Number the blocks by first appearance in row order, then lay out their members.
        block_of_root_.assign(nodes, kUnassigned);
        block_of_node_.assign(nodes, kUnassigned);
        local_.assign(nodes, kUnassigned);
        block_count_ = 0;
        for (Index node = 0; node < rows_ + cols_; ++node) {
            if (!used_[static_cast<std::size_t>(node)]) continue;
            const auto root = static_cast<std::size_t>(find(node));
            if (block_of_root_[root] == kUnassigned) block_of_root_[root] = block_count_++;
            block_of_node_[static_cast<std::size_t>(node)] = block_of_root_[root];
        }
        const auto nb = static_cast<std::size_t>(block_count_);
        row_start_.assign(nb + 1, 0);
        col_start_.assign(nb + 1, 0);
        for (Index node = 0; node < rows_ + cols_; ++node) {
            const Index b = block_of_node_[static_cast<std::size_t>(node)];
            if (b == kUnassigned) continue;
            auto& start = node < rows_ ? row_start_ : col_start_;
            ++start[static_cast<std::size_t>(b) + 1];
        }
        for (std::size_t b = 0; b < nb; ++b) {
            row_start_[b + 1] += row_start_[b];
            col_start_[b + 1] += col_start_[b];
        }
        members_rows_.resize(static_cast<std::size_t>(row_start_[nb]));
        members_cols_.resize(static_cast<std::size_t>(col_start_[nb]));
        fill_row_.assign(row_start_.begin(), row_start_.end() - 1);
        fill_col_.assign(col_start_.begin(), col_start_.end() - 1);
        for (Index node = 0; node < rows_ + cols_; ++node) {
            const Index b = block_of_node_[static_cast<std::size_t>(node)];
            if (b == kUnassigned) continue;
            const auto ub = static_cast<std::size_t>(b);
            if (node < rows_) {
                local_[static_cast<std::size_t>(node)] = fill_row_[ub] - row_start_[ub];
                members_rows_[static_cast<std::size_t>(fill_row_[ub]++)] = node;
            } else {
                local_[static_cast<std::size_t>(node)] = fill_col_[ub] - col_start_[ub];
                members_cols_[static_cast<std::size_t>(fill_col_[ub]++)] = node - rows_;
            }
        }
    }

    Index block_count() const { return block_count_; }

    // Rows / columns of block b, ascending.
    std::span<const Index> block_rows(Index b) const {
        return members(members_rows_, row_start_, b);
    }
    std::span<const Index> block_cols(Index b) const {
        return members(members_cols_, col_start_, b);
    }

    // Block of a row / column (kUnassigned when it is in no pair) and its position inside its
    // block's row / column list.
    Index block_of_row(Index r) const { return block_of_node_[static_cast<std::size_t>(r)]; }
    Index block_of_col(Index c) const {
        return block_of_node_[static_cast<std::size_t>(rows_ + c)];
    }
    Index local_row(Index r) const { return local_[static_cast<std::size_t>(r)]; }
    Index local_col(Index c) const { return local_[static_cast<std::size_t>(rows_ + c)]; }

    bool usable(const Pair& p) const {
        return p.row >= 0 && p.row < rows_ && p.col >= 0 && p.col < cols_ && std::isfinite(p.cost);
    }

  private:
    Index find(Index x) { return root_of(parent_, x); }
    void unite(Index a, Index b) {
        a = find(a);
        b = find(b);
        if (a == b) return;
        if (size_[static_cast<std::size_t>(a)] < size_[static_cast<std::size_t>(b)]) {
            std::swap(a, b);
        }
        parent_[static_cast<std::size_t>(b)] = a;
        size_[static_cast<std::size_t>(a)] += size_[static_cast<std::size_t>(b)];
    }
    static std::span<const Index> members(const std::vector<Index>& all,
                                          const std::vector<Index>& start, Index b) {
        const auto ub = static_cast<std::size_t>(b);
        return std::span<const Index>(all).subspan(
            static_cast<std::size_t>(start[ub]),
            static_cast<std::size_t>(start[ub + 1] - start[ub]));
    }

    Index rows_ = 0, cols_ = 0, block_count_ = 0;
    std::vector<Index> parent_, size_;
    std::vector<unsigned char> used_;
    std::vector<Index> block_of_root_, block_of_node_, local_;
    std::vector<Index> row_start_, col_start_, fill_row_, fill_col_;
    std::vector<Index> members_rows_, members_cols_;
};

// ---------------------------------------------------------------------------------------------
// Sparse gated problems, block by block

// Solves the problem given as a list of allowed pairs (every other pair forbidden), block by
// block: each connected block of pairs is solved as the dense Solver solves the block's matrix
// (transposed when it has more rows than columns). A pair listed twice keeps its smaller cost;
// pairs with a non-finite cost or out of range are ignored. Same optimum as the dense Solver on
// the full matrix; among tied optima the choice follows each block's own (deterministic)
// order. Buffers are reused across calls.
//
// The blocks' searches run on the pairs themselves (Solver::sparse_search's argument: while a
// search ends on allowed pairs alone, the forbidden parts of all its costs stay 0 and no
// forbidden entry can change a choice), so gated pairs cost O(pairs + rows + cols) plus the
// searches' own steps. Blocks are independent, so their searches may interleave; each block is
// searched from its smaller side in ascending order, as Solver searches its matrix, with ties
// to a free node, then to the lowest. A block whose search runs out of nodes reached through
// pairs (it needs a forbidden pair), or meets a cost that is not a number, is solved again on
// its dense matrix.
class SparseSolver {
  public:
    // Returns the column of every row 0..rows-1 or kUnassigned; valid until the next solve().
    std::span<const Index> solve(Index rows, Index cols, std::span<const Pair> pairs) {
        rows = rows < 0 ? 0 : rows;
        cols = cols < 0 ? 0 : cols;
        col4row_.assign(static_cast<std::size_t>(rows), kUnassigned);
        if (take_lone_pairs(rows, cols, pairs)) return col4row_;
        prepare_searches(rows, cols, pairs);
        // Rows are nodes 0..rows-1, columns nodes rows..rows+cols-1.
        bool any_failed = false;
        for (Index node = 0; node < rows + cols; ++node) {
            const auto un = static_cast<std::size_t>(node);
            if (start_[un] == start_[un + 1]) continue;  // in no pair
            if (start_[un] + 1 == start_[un + 1] && node < rows) {
                // A block of one pair: its only matching.
                const auto other =
                    static_cast<std::size_t>(other_[static_cast<std::size_t>(start_[un])]);
                if (start_[other] + 1 == start_[other + 1]) {
                    partner_[un] = static_cast<Index>(other);
                    continue;
                }
            }
            const auto root = static_cast<std::size_t>(find(node));
            // A block is searched from its rows when it has no more rows than columns.
            if ((balance_[root] <= 0) != (node < rows) || failed_[root]) continue;
            if (!search_and_augment(node)) {
                failed_[root] = 1;
                any_failed = true;
            }
        }
        for (Index r = 0; r < rows; ++r) {
            const Index c = partner_[static_cast<std::size_t>(r)];
            if (c != kUnassigned && !failed_[static_cast<std::size_t>(find(r))]) {
                col4row_[static_cast<std::size_t>(r)] = c - rows;
            }
        }
        if (any_failed) solve_failed_blocks(rows, cols, pairs);
        return col4row_;
    }

  private:
    static bool usable(Index rows, Index cols, const Pair& p) {
        return p.row >= 0 && p.row < rows && p.col >= 0 && p.col < cols && std::isfinite(p.cost);
    }

    // When no row and no column has two usable pairs, every pair is a block of its own and its
    // only matching: taken as it is. False (nothing taken) otherwise.
    bool take_lone_pairs(Index rows, Index cols, std::span<const Pair> pairs) {
        col_taken_.assign(static_cast<std::size_t>(cols), 0);
        for (const Pair& p : pairs) {
            if (!usable(rows, cols, p)) continue;
            Index& row = col4row_[static_cast<std::size_t>(p.row)];
            unsigned char& col = col_taken_[static_cast<std::size_t>(p.col)];
            if (row != kUnassigned || col) {
                col4row_.assign(static_cast<std::size_t>(rows), kUnassigned);
                return false;
            }
            row = p.col;
            col = 1;
        }
        return true;
    }

    // The blocks (union-find over the pairs, with each root's rows minus columns), the usable
    // pairs of every node, and the search state of every node.
    void prepare_searches(Index rows, Index cols, std::span<const Pair> pairs) {
        const auto nodes = static_cast<std::size_t>(rows + cols);
        parent_.resize(nodes);
        std::iota(parent_.begin(), parent_.end(), Index{0});
        size_.assign(nodes, 1);
        start_.assign(nodes + 1, 0);
        std::size_t usable_count = 0;
        for (const Pair& p : pairs) {
            if (!usable(rows, cols, p)) continue;
            ++usable_count;
            ++start_[static_cast<std::size_t>(p.row) + 1];
            ++start_[static_cast<std::size_t>(rows + p.col) + 1];
            Index a = find(p.row), b = find(rows + p.col);
            if (a == b) continue;
            // Union by size: short paths to the roots.
            if (size_[static_cast<std::size_t>(a)] < size_[static_cast<std::size_t>(b)])
                std::swap(a, b);
            parent_[static_cast<std::size_t>(b)] = a;
            size_[static_cast<std::size_t>(a)] += size_[static_cast<std::size_t>(b)];
        }
        for (std::size_t k = 0; k < nodes; ++k)
            start_[k + 1] += start_[k];
        // Each usable pair is listed twice: under its row (leading to its column's node) and
        // under its column (leading to its row's node).
        other_.resize(2 * usable_count);
        cost_.resize(2 * usable_count);
        fill_.assign(start_.begin(), start_.end() - 1);
        for (const Pair& p : pairs) {
            if (!usable(rows, cols, p)) continue;
            const auto at_row = static_cast<std::size_t>(fill_[static_cast<std::size_t>(p.row)]++);
            other_[at_row] = rows + p.col;
            cost_[at_row] = p.cost;
            const auto at_col =
                static_cast<std::size_t>(fill_[static_cast<std::size_t>(rows + p.col)]++);
            other_[at_col] = p.row;
            cost_[at_col] = p.cost;
        }
        balance_.assign(nodes, 0);
        for (Index node = 0; node < rows + cols; ++node) {
            if (has_pairs(node))
                balance_[static_cast<std::size_t>(find(node))] += node < rows ? 1 : -1;
        }
        failed_.assign(nodes, 0);
        dual_.assign(nodes, 0.0);
        partner_.assign(nodes, kUnassigned);
        mark_.assign(nodes, kUnmarked);
        shortest_.resize(nodes);
        via_.resize(nodes);
    }

    bool has_pairs(Index node) const {
        return start_[static_cast<std::size_t>(node)] != start_[static_cast<std::size_t>(node) + 1];
    }

    Index find(Index x) { return root_of(parent_, x); }

    // The search from node `start` and, when it ends on a free node, the augmentation along its
    // path, with the dual update that keeps reduced costs non-negative and zero along matched
    // pairs. False when the search gives up (nothing augmented).
    bool search_and_augment(Index start) {
        const Index sink = search(start);
        if (sink == kUnassigned) return false;
        const auto us = static_cast<std::size_t>(start);
        dual_[us] = dual_[us] + path_cost_;
        for (const Index node : searched_nodes_) {
            if (node == start) continue;
            const auto un = static_cast<std::size_t>(node);
            const auto matched = static_cast<std::size_t>(partner_[un]);
            dual_[un] = (dual_[un] + path_cost_) - shortest_[matched];
        }
        for (const Index node : scanned_nodes_) {
            const auto un = static_cast<std::size_t>(node);
            dual_[un] = dual_[un] - (path_cost_ - shortest_[un]);
        }
        Index j = sink;
        while (true) {
            const Index r = via_[static_cast<std::size_t>(j)];
            partner_[static_cast<std::size_t>(j)] = r;
            std::swap(partner_[static_cast<std::size_t>(r)], j);
            if (r == start) break;
        }
        return true;
    }

    // One search from node `start`: the free node it ends on (its path cost in path_cost_), or
    // kUnassigned when it gives up. mark_ holds, per node of the other side, `start` once the
    // search reached it and ~start (negative) once it scanned it; kUnmarked before any search.
    Index search(Index start) {
        searched_nodes_.clear();
        scanned_nodes_.clear();
        reached_nodes_.clear();
        path_cost_ = 0.0;
        const Index reached = start, scanned = ~start;
        Index i = start;
        while (true) {
            searched_nodes_.push_back(i);
            const auto ui = static_cast<std::size_t>(i);
            const double u = dual_[ui];
            const auto end = static_cast<std::size_t>(start_[ui + 1]);
            for (auto e = static_cast<std::size_t>(start_[ui]); e < end; ++e) {
                const auto uo = static_cast<std::size_t>(other_[e]);
                if (mark_[uo] == scanned) continue;
                const double reduced = ((path_cost_ + cost_[e]) - u) - dual_[uo];
                if (mark_[uo] != reached) {
                    mark_[uo] = reached;
                    reached_nodes_.push_back(other_[e]);
                } else if (!(reduced < shortest_[uo])) {
                    continue;
                }
                shortest_[uo] = reduced;
                via_[uo] = i;
            }
            std::size_t best = reached_nodes_.size();
            double best_cost = 0.0;
            bool best_free = false;
            for (std::size_t k = 0; k < reached_nodes_.size(); ++k) {
                const auto uo = static_cast<std::size_t>(reached_nodes_[k]);
                const double value = shortest_[uo];
                if (std::isnan(value)) return kUnassigned;
                const bool free = partner_[uo] == kUnassigned;
                if (best == reached_nodes_.size() || value < best_cost ||
                    (value == best_cost &&
                     (free != best_free ? free : reached_nodes_[k] < reached_nodes_[best]))) {
                    best = k;
                    best_cost = value;
                    best_free = free;
                }
            }
            if (best == reached_nodes_.size()) return kUnassigned;
            const Index node = reached_nodes_[best];
            reached_nodes_[best] = reached_nodes_.back();
            reached_nodes_.pop_back();
            mark_[static_cast<std::size_t>(node)] = scanned;
            scanned_nodes_.push_back(node);
            path_cost_ = best_cost;
            if (partner_[static_cast<std::size_t>(node)] == kUnassigned) return node;
            i = partner_[static_cast<std::size_t>(node)];
        }
    }

    // The blocks whose searches gave up, each solved on its dense matrix.
    void solve_failed_blocks(Index rows, Index cols, std::span<const Pair> pairs) {
        splitter_.split(rows, cols, pairs);
        const Index nb = splitter_.block_count();
        // Pairs grouped by block so that each block's fill touches only its own pairs.
        pair_start_.assign(static_cast<std::size_t>(nb) + 1, 0);
        for (const Pair& p : pairs) {
            if (splitter_.usable(p))
                ++pair_start_[static_cast<std::size_t>(splitter_.block_of_row(p.row)) + 1];
        }
        for (std::size_t b = 0; b < static_cast<std::size_t>(nb); ++b)
            pair_start_[b + 1] += pair_start_[b];
        grouped_.resize(static_cast<std::size_t>(pair_start_.back()));
        fill_.assign(pair_start_.begin(), pair_start_.end() - 1);
        for (const Pair& p : pairs) {
            if (!splitter_.usable(p)) continue;
            const auto b = static_cast<std::size_t>(splitter_.block_of_row(p.row));
            grouped_[static_cast<std::size_t>(fill_[b]++)] = p;
        }
        for (Index b = 0; b < nb; ++b) {
            const auto block_rows = splitter_.block_rows(b);
            const auto block_cols = splitter_.block_cols(b);
            if (!failed_[static_cast<std::size_t>(find(block_rows[0]))]) continue;
            const auto br = static_cast<Index>(block_rows.size());
            const auto bc = static_cast<Index>(block_cols.size());
            // Laid out transposed when it has more rows than columns, as the dense solver
            // solves it (one search per column), so that its scans read memory in order.
            const bool transposed = br > bc;
            dense_.assign(static_cast<std::size_t>(br * bc),
                          std::numeric_limits<double>::infinity());
            const auto ub = static_cast<std::size_t>(b);
            for (Index k = pair_start_[ub]; k < pair_start_[ub + 1]; ++k) {
                const Pair& p = grouped_[static_cast<std::size_t>(k)];
                const Index r = splitter_.local_row(p.row), c = splitter_.local_col(p.col);
                double& slot =
                    dense_[static_cast<std::size_t>(transposed ? c * br + r : r * bc + c)];
                slot = std::isfinite(slot) ? std::min(slot, p.cost) : p.cost;
            }
            std::span<const Index> local;
            if (transposed) {
                solver_.solve(dense_.data(), bc, br, br);
                local = solver_.row_for_col();
            } else {
                local = solver_.solve(dense_.data(), br, bc, bc);
            }
            for (Index r = 0; r < br; ++r) {
                const Index c = local[static_cast<std::size_t>(r)];
                if (c != kUnassigned) {
                    col4row_[static_cast<std::size_t>(block_rows[static_cast<std::size_t>(r)])] =
                        block_cols[static_cast<std::size_t>(c)];
                }
            }
        }
    }

    static constexpr Index kUnmarked = std::numeric_limits<Index>::max();

    std::vector<unsigned char> col_taken_, failed_;
    std::vector<Index> col4row_;
    // Blocks and pairs by node: parent_ and size_ (union-find), balance_ (rows minus columns, at
    // a root), start_/other_/cost_ (each node's pairs).
    std::vector<Index> parent_, size_, balance_, start_, other_;
    std::vector<double> cost_;
    // Search state by node.
    std::vector<double> dual_, shortest_;
    std::vector<Index> partner_, via_, mark_;
    std::vector<Index> searched_nodes_, scanned_nodes_, reached_nodes_;
    double path_cost_ = 0.0;
    // The dense solve of the blocks that need it.
    BlockSplitter splitter_;
    Solver solver_;
    std::vector<Index> pair_start_, fill_;
    std::vector<Pair> grouped_;
    std::vector<double> dense_;
};

}  // namespace core::assignment
