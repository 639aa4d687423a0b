// Minimum-cost assignment of a gated pair list: the tracker's optimal association hands its
// admissible (detection, track) pairs to SparseSolver.
//
// Problem: rows and columns, and a list of allowed (row, col, cost) pairs; every other pair is
// forbidden. The solution is a matching of maximum cardinality over allowed pairs and, among
// those, of minimum total cost. This is what scipy.optimize.linear_sum_assignment returns on the
// matrix with forbidden entries replaced by a big M > n * max|cost|, after dropping the pairs at
// M -- except that here M is infinite in effect: every cost is a pair (number of forbidden
// entries, sum of allowed costs) compared lexicographically, so no finite M can round costs away.
//
// Method: the pairs split into independent blocks (connected components of the bipartite graph;
// optimal matchings decompose over them). Each block is solved by shortest augmenting paths with
// dual potentials (the Jonker-Volgenant / Crouse form of the Hungarian method), one search per
// node of its smaller side (its rows when it has no more rows than columns), in ascending order.
// The block's matrix is complete once forbidden entries cost (1, 0), so every node of the smaller
// side is matched, and pairs through forbidden entries are dropped at the end.
//
// A search first follows the allowed pairs alone. That is the same search as over the block's
// complete matrix while no forbidden entry can change a choice: a node reached only through
// forbidden entries costs at least F = min over the scanned nodes i of (path cost when i was
// scanned) + 1 - u_i in its first part (the other side's duals keep first parts <= 0), so while
// the cheapest node reached through allowed pairs costs less than F there, no forbidden entry
// can win, tie or lower a cost the search reads. Where that fails (the block has no matching of
// its smaller side on allowed pairs alone, or sums overflow to NaN), the search is run again
// over the block's complete matrix. Gated pairs thus cost O(pairs + rows + cols) plus the
// searches' own steps; a block that needs forbidden entries costs O(n^2 m) at worst.
//
// Determinism: in each search the next node scanned is the one with the smallest tentative path
// cost, ties going to an unmatched node, then to the lowest index. The result is a function of
// the input alone (a pair listed twice keeps its smaller cost; pairs with a non-finite cost or
// out of range are ignored).
//
// Precision: allowed costs are added and subtracted in double, as in SciPy, in one order,
// reduced = ((path + entry) - u_i) - v_j, whichever form of the search computes it; the result is
// optimal up to that rounding (exactly optimal for integer-valued costs below 2^53 / n). Costs
// whose magnitudes push sums past the double range give an unspecified (but valid and
// memory-safe) matching.
//
// Work budget: solve() may be given a number of steps (a step is one entry a search relaxes or
// one reached node it compares while choosing the next); a solve that would take more stops
// there, returns no assignment and reports exhausted(). At the sizes a frame holds (tens of
// pairs) a solve takes hundreds of steps; a block whose searches need forbidden entries takes up
// to n^2 m, and the budget is what bounds it.
//
// Workspace: a solver keeps its buffers; repeated solves no larger than before do not allocate.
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

// One allowed (row, col) pair with its cost.
struct Pair {
    Index row;
    Index col;
    double cost;
};

class SparseSolver {
  public:
    static constexpr std::size_t kUnlimited = SIZE_MAX;

    // Returns the column of every row 0..rows-1 or kUnassigned; valid until the next solve().
    // Empty, with exhausted() true, when the solve would take more than `budget` steps.
    std::span<const Index> solve(Index rows, Index cols, std::span<const Pair> pairs,
                                 std::size_t budget = kUnlimited) {
        budget_ = budget;
        work_ = 0;
        exhausted_ = false;
        rows_ = static_cast<std::size_t>(std::max<Index>(rows, 0));
        const auto columns = static_cast<std::size_t>(std::max<Index>(cols, 0));
        const std::size_t nodes = rows_ + columns;
        link(pairs, rows, cols, nodes);
        grouped_ = false;
        may_skip_forbidden_ = true;
        dual_.assign(nodes, Cost{});
        partner_.assign(nodes, kNone);
        mark_.assign(nodes, 0);
        search_mark_ = 0;
        shortest_.resize(nodes);
        via_.resize(nodes);
        // Rows are nodes 0..rows-1, columns nodes rows..; a block is searched from its rows when
        // it has no more rows than columns.
        for (std::size_t node = 0; node < nodes; ++node) {
            if (start_[node] == start_[node + 1]) continue;  // in no pair
            if ((balance_[root_[node]] <= 0) != (node < rows_)) continue;
            const std::size_t other = other_[start_[node]];
            if (start_[node] + 1 == start_[node + 1] && start_[other] + 1 == start_[other + 1]) {
                partner_[node] = other;  // a block of one pair: its only matching
                partner_[other] = node;
                continue;
            }
            if (!may_skip_forbidden_ || !search_and_augment(node, false)) {
                search_and_augment(node, true);
            }
            if (exhausted_) {
                col4row_.clear();
                return col4row_;
            }
        }
        // Only a complete search can match through a forbidden entry.
        col4row_.assign(rows_, kUnassigned);
        for (std::size_t r = 0; r < rows_; ++r) {
            const std::size_t c = partner_[r];
            if (c != kNone && (!grouped_ || allowed(r, c))) {
                col4row_[r] = static_cast<Index>(c - rows_);
            }
        }
        return col4row_;
    }

    // Whether the last solve ran out of its budget (and returned no assignment).
    bool exhausted() const { return exhausted_; }
    // The steps the last solve took (up to where it stopped).
    std::size_t work() const { return work_; }

  private:
    // A path cost: (forbidden entries, sum of allowed costs), ordered lexicographically.
    struct Cost {
        int64_t forbidden = 0;
        double value = 0.0;

        bool operator<(const Cost& o) const {
            return forbidden != o.forbidden ? forbidden < o.forbidden : value < o.value;
        }
        bool operator==(const Cost& o) const = default;
    };
    static constexpr std::size_t kNone = SIZE_MAX;

    // The usable pairs of every node (each pair listed under its row, leading to its column's
    // node, and under its column, leading to its row's node), the blocks (union-find by size,
    // then each node's root), and each root's rows minus columns.
    void link(std::span<const Pair> pairs, Index rows, Index cols, std::size_t nodes) {
        const auto usable = [&](const Pair& p) {
            return p.row >= 0 && p.row < rows && p.col >= 0 && p.col < cols &&
                   std::isfinite(p.cost);
        };
        root_.resize(nodes);
        std::iota(root_.begin(), root_.end(), std::size_t{0});
        size_.assign(nodes, 1);
        start_.assign(nodes + 1, 0);
        for (const Pair& p : pairs) {
            if (!usable(p)) continue;
            const auto r = static_cast<std::size_t>(p.row),
                       c = rows_ + static_cast<std::size_t>(p.col);
            ++start_[r + 1];
            ++start_[c + 1];
            std::size_t a = find(r), b = find(c);
            if (a == b) continue;
            if (size_[a] < size_[b]) std::swap(a, b);
            root_[b] = a;
            size_[a] += size_[b];
        }
        for (std::size_t k = 0; k < nodes; ++k)
            start_[k + 1] += start_[k];
        other_.resize(start_[nodes]);
        cost_.resize(start_[nodes]);
        fill_.assign(start_.begin(), start_.end() - 1);
        for (const Pair& p : pairs) {
            if (!usable(p)) continue;
            const auto r = static_cast<std::size_t>(p.row),
                       c = rows_ + static_cast<std::size_t>(p.col);
            other_[fill_[r]] = c;
            cost_[fill_[r]++] = p.cost;
            other_[fill_[c]] = r;
            cost_[fill_[c]++] = p.cost;
        }
        balance_.assign(nodes, 0);
        for (std::size_t node = 0; node < nodes; ++node) {
            root_[node] = find(node);
            if (start_[node] != start_[node + 1]) balance_[root_[node]] += node < rows_ ? 1 : -1;
        }
    }

    std::size_t find(std::size_t x) {
        while (root_[x] != x) {
            root_[x] = root_[root_[x]];  // path halving
            x = root_[x];
        }
        return x;
    }

    bool allowed(std::size_t node, std::size_t other) const {
        const auto first = other_.begin() + static_cast<std::ptrdiff_t>(start_[node]);
        const auto last = other_.begin() + static_cast<std::ptrdiff_t>(start_[node + 1]);
        return std::find(first, last, other) != last;
    }

    // The nodes of each block, ascending (so a block's rows come before its columns), and the
    // scratch of allowed costs, for the searches over complete matrices; made on the first such
    // search of a solve.
    void group_blocks() {
        const std::size_t nodes = root_.size();
        block_start_.assign(nodes + 1, 0);
        for (std::size_t node = 0; node < nodes; ++node) {
            if (start_[node] != start_[node + 1]) ++block_start_[root_[node] + 1];
        }
        for (std::size_t k = 0; k < nodes; ++k)
            block_start_[k + 1] += block_start_[k];
        members_.resize(block_start_[nodes]);
        fill_.assign(block_start_.begin(), block_start_.end() - 1);
        for (std::size_t node = 0; node < nodes; ++node) {
            if (start_[node] != start_[node + 1]) members_[fill_[root_[node]]++] = node;
        }
        allowed_in_.assign(nodes, kNone);
        allowed_cost_.resize(nodes);
        grouped_ = true;
    }

    // The search from node `start`, over the allowed pairs alone or over its block's complete
    // matrix, and, when it ends on an unmatched node, the augmentation along its path with the
    // dual update that keeps reduced costs non-negative and zero along matched pairs. False when
    // a search over the allowed pairs gives up (nothing changed).
    bool search_and_augment(std::size_t start, bool complete) {
        const std::size_t sink = search(start, complete);
        if (sink == kNone) return false;
        const Cost low = shortest_[sink];
        Cost& first = dual_[start];
        first = {first.forbidden + low.forbidden, first.value + low.value};
        for (const std::size_t node : searched_) {
            if (node == start) continue;
            const Cost matched = shortest_[partner_[node]];
            Cost& u = dual_[node];
            u = {u.forbidden + low.forbidden - matched.forbidden,
                 (u.value + low.value) - matched.value};
        }
        for (const std::size_t node : scanned_) {
            Cost& v = dual_[node];
            v = {v.forbidden - (low.forbidden - shortest_[node].forbidden),
                 v.value - (low.value - shortest_[node].value)};
            // A search scans nodes in order of cost, so this never rises; skipping forbidden
            // entries rests on it, and stops should it not hold.
            may_skip_forbidden_ = may_skip_forbidden_ && v.forbidden <= 0;
        }
        for (std::size_t j = sink;;) {
            const std::size_t i = via_[j];
            partner_[j] = i;
            std::swap(partner_[i], j);
            if (i == start) break;
        }
        return true;
    }

    // One search from `start`: the unmatched node it ends on (its path cost in shortest_), or
    // kNone when a search over the allowed pairs gives up. searched_ and scanned_ list the nodes
    // it scanned on the start's side and on the other; reached_ the others it reached.
    std::size_t search(std::size_t start, bool complete) {
        searched_.clear();
        scanned_.clear();
        reached_.clear();
        // mark_ of a node this search reached, and scanned: values no earlier search used.
        search_mark_ += 2;
        const std::size_t reached = search_mark_, scanned = search_mark_ + 1;
        std::span<const std::size_t> others;  // the block's other side, for a complete search
        if (complete) {
            if (!grouped_) group_blocks();
            const std::size_t root = root_[start];
            const std::span<const std::size_t> block(members_.data() + block_start_[root],
                                                     block_start_[root + 1] - block_start_[root]);
            const auto columns = static_cast<std::size_t>(
                std::partition_point(block.begin(), block.end(),
                                     [&](std::size_t node) { return node < rows_; }) -
                block.begin());
            others = start < rows_ ? block.subspan(columns) : block.first(columns);
        }
        const auto relax = [&](std::size_t j, Cost reduced, std::size_t i) {
            if (mark_[j] == scanned) return;
            if (mark_[j] != reached) {
                mark_[j] = reached;
                reached_.push_back(j);
            } else if (!(reduced < shortest_[j])) {
                return;
            }
            shortest_[j] = reduced;
            via_[j] = i;
        };
        Cost low;
        int64_t forbidden_floor = std::numeric_limits<int64_t>::max();
        for (std::size_t i = start;;) {
            // The steps of this node's scan: its entries, then the reached nodes compared.
            work_ += (complete ? others.size() : start_[i + 1] - start_[i]) + reached_.size() + 1;
            if (work_ > budget_) {
                exhausted_ = true;
                return kNone;
            }
            searched_.push_back(i);
            const Cost u = dual_[i];
            forbidden_floor = std::min(forbidden_floor, low.forbidden + 1 - u.forbidden);
            const auto reduced = [&](std::size_t j, int64_t forbidden, double cost) {
                return Cost{low.forbidden + forbidden - u.forbidden - dual_[j].forbidden,
                            ((low.value + cost) - u.value) - dual_[j].value};
            };
            if (complete) {
                // Every node of the other side, in ascending order: the allowed ones at their
                // (smallest) cost, the others forbidden.
                for (std::size_t e = start_[i]; e < start_[i + 1]; ++e) {
                    const std::size_t j = other_[e];
                    if (allowed_in_[j] != i || cost_[e] < allowed_cost_[j])
                        allowed_cost_[j] = cost_[e];
                    allowed_in_[j] = i;
                }
                for (const std::size_t j : others) {
                    const bool allowed = allowed_in_[j] == i;
                    relax(j, reduced(j, allowed ? 0 : 1, allowed ? allowed_cost_[j] : 0.0), i);
                }
                for (std::size_t e = start_[i]; e < start_[i + 1]; ++e)
                    allowed_in_[other_[e]] = kNone;
            } else {
                for (std::size_t e = start_[i]; e < start_[i + 1]; ++e)
                    relax(other_[e], reduced(other_[e], 0, cost_[e]), i);
            }
            // The cheapest reached node; ties to an unmatched one, then to the lowest index. A
            // complete search keeps reached_ in ascending order, so a path cost that is not a
            // number (overflowing sums) falls to its first node, as a scan in index order has
            // it; a search over the allowed pairs leaves such costs to a complete one.
            std::size_t best = reached_.size();
            for (std::size_t k = 0; k < reached_.size(); ++k) {
                const std::size_t j = reached_[k];
                if (!complete && std::isnan(shortest_[j].value)) return kNone;
                if (best == reached_.size()) {
                    best = k;
                    continue;
                }
                const std::size_t b = reached_[best];
                const bool free = partner_[j] == kNone, best_free = partner_[b] == kNone;
                if (shortest_[j] < shortest_[b] ||
                    (shortest_[j] == shortest_[b] && (free != best_free ? free : j < b))) {
                    best = k;
                }
            }
            if (best == reached_.size()) return kNone;
            const std::size_t j = reached_[best];
            if (!complete && shortest_[j].forbidden >= forbidden_floor) return kNone;
            if (complete) {
                reached_.erase(reached_.begin() + static_cast<std::ptrdiff_t>(best));
            } else {
                reached_[best] = reached_.back();  // the order matters to complete searches only
                reached_.pop_back();
            }
            mark_[j] = scanned;
            scanned_.push_back(j);
            low = shortest_[j];
            if (partner_[j] == kNone) return j;
            i = partner_[j];
        }
    }

    std::size_t rows_ = 0;
    std::size_t budget_ = kUnlimited, work_ = 0;
    bool exhausted_ = false;
    std::vector<Index> col4row_;
    // Blocks and pairs by node: root_ and size_ (union-find, then each node's root), balance_
    // (rows minus columns, at a root), start_/other_/cost_ (each node's pairs).
    std::vector<std::size_t> root_, size_, start_, other_, fill_;
    std::vector<Index> balance_;
    std::vector<double> cost_;
    // Each block's nodes, for complete searches.
    std::vector<std::size_t> block_start_, members_;
    bool grouped_ = false;
    bool may_skip_forbidden_ = true;
    // Search state by node: duals, matches, marks (by search), path costs and predecessors, and
    // the allowed costs of the node a complete search is scanning.
    std::vector<Cost> dual_, shortest_;
    std::vector<std::size_t> partner_, via_, allowed_in_, mark_;
    std::size_t search_mark_ = 0;
    std::vector<double> allowed_cost_;
    std::vector<std::size_t> searched_, scanned_, reached_;
};

}  // namespace core::assignment
