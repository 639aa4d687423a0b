// The assignment kernels: optimal matchings against enumeration, the order of choices of the
// plainest full scan, the block-wise solve of gated pair lists, and reuse without allocation.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "check.hpp"
#include "core/assignment.hpp"
#include "core/sparse_assignment.hpp"

namespace {

// ---------------------------------------------------------------------------------------------
// Assignment

namespace brute {

// Best (cardinality, cost) over all matchings of the allowed (finite) entries, by enumeration.
struct Best {
    int cardinality = -1;
    double cost = 0.0;
};

void search(const std::vector<double>& c, int rows, int cols, int r, std::vector<char>& used,
            int card, double cost, Best& best) {
    if (r == rows) {
        if (card > best.cardinality || (card == best.cardinality && cost < best.cost)) {
            best = {card, cost};
        }
        return;
    }
    search(c, rows, cols, r + 1, used, card, cost, best);
    for (int j = 0; j < cols; ++j) {
        const double v = c[static_cast<std::size_t>(r * cols + j)];
        if (used[static_cast<std::size_t>(j)] || !std::isfinite(v)) continue;
        used[static_cast<std::size_t>(j)] = 1;
        search(c, rows, cols, r + 1, used, card + 1, cost + v, best);
        used[static_cast<std::size_t>(j)] = 0;
    }
}

Best best(const std::vector<double>& c, int rows, int cols) {
    Best b;
    std::vector<char> used(static_cast<std::size_t>(cols), 0);
    search(c, rows, cols, 0, used, 0, 0.0, b);
    return b;
}

}  // namespace brute

// Checks that `col4row` is a matching over allowed entries and returns its (cardinality, cost).
bool matching_value(std::span<const core::assignment::Index> col4row, const std::vector<double>& c,
                    int rows, int cols, int& card, double& cost) {
    std::vector<char> used(static_cast<std::size_t>(cols), 0);
    card = 0;
    cost = 0.0;
    if (col4row.size() != static_cast<std::size_t>(rows)) return false;
    for (int r = 0; r < rows; ++r) {
        const auto j = col4row[static_cast<std::size_t>(r)];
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

void test_assignment_matches_brute_force() {
    namespace as = core::assignment;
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
        const bool integer = iter % 2 == 0;  // small integers: exact sums and many ties
        const double rate = forbid_rates[iter % 5];
        std::vector<double> c(static_cast<std::size_t>(rows * cols));
        for (double& v : c) {
            v = integer ? small(rng) : unit(rng) * 100.0 - 20.0;
            if (unit(rng) < rate) v = inf;
        }
        // Whole forbidden rows / columns, and the other non-finite values.
        if (rows > 0 && iter % 7 == 0) {
            const int r = static_cast<int>(rng() % static_cast<unsigned>(rows));
            for (int j = 0; j < cols; ++j)
                c[static_cast<std::size_t>(r * cols + j)] = inf;
        }
        if (cols > 0 && iter % 11 == 0) {
            const int j = static_cast<int>(rng() % static_cast<unsigned>(cols));
            for (int r = 0; r < rows; ++r)
                c[static_cast<std::size_t>(r * cols + j)] =
                    r % 2 ? -inf : std::numeric_limits<double>::quiet_NaN();
        }
        const brute::Best want = brute::best(c, rows, cols);
        const auto got = reused.solve(c.data(), rows, cols, cols);
        int card = 0;
        double cost = 0.0;
        const bool valid = matching_value(got, c, rows, cols, card, cost);
        const double tolerance = integer ? 0.0 : 1e-9 * (1.0 + std::fabs(want.cost));
        const bool ok =
            valid && card == want.cardinality && std::fabs(cost - want.cost) <= tolerance;

        // Both directions agree, and a fresh solver gives the same answer (reproducible).
        bool consistent = true;
        const auto back = reused.row_for_col();
        for (int j = 0; j < cols; ++j) {
            const auto r = back[static_cast<std::size_t>(j)];
            if (r != as::kUnassigned && got[static_cast<std::size_t>(r)] != j) consistent = false;
        }
        std::vector<as::Index> first(got.begin(), got.end());
        as::Solver fresh;
        const auto again = fresh.solve(c.data(), rows, cols, cols);
        if (!std::equal(first.begin(), first.end(), again.begin(), again.end())) consistent = false;

        // The transposed problem has the same optimum.
        std::vector<double> t(c.size());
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

        if (!(ok && consistent && tok) && ++failures <= 5) {
            std::fprintf(stderr, "assignment %dx%d iter %d: card %d/%d cost %g/%g valid %d %d %d\n",
                         rows, cols, iter, card, want.cardinality, cost, want.cost, valid,
                         consistent, tok);
        }
    }
    CHECK_MSG(failures == 0, "%d of 20000 problems wrong", failures);
}

void test_assignment_known_cases() {
    namespace as = core::assignment;
    const double inf = std::numeric_limits<double>::infinity();
    as::Solver s;
    {  // Row 0 takes column 0 first; row 1 has it cheaper and nowhere else to go.
        const double c[] = {5.0, 1.0};
        const auto got = s.solve(c, 2, 1, 1);
        CHECK(got[0] == as::kUnassigned && got[1] == 0);
    }
    {  // Maximum cardinality beats any cost (no finite big M is assumed).
        const double c[] = {0.0, 1e300, 1e300, inf};
        const auto got = s.solve(c, 2, 2, 2);
        CHECK(got[0] == 1 && got[1] == 0);
    }
    {  // A row stride wider than the block, and a forbidden row.
        const double c[] = {inf, inf, inf, -1.0, 3.0, 2.0, 7.0, -5.0};
        const auto got = s.solve(c, 2, 3, 4);
        CHECK(got[0] == as::kUnassigned && got[1] == 1);
    }
    {  // All ties: the documented order gives the identity.
        const double c[9] = {};
        const auto got = s.solve(c, 3, 3, 3);
        CHECK(got[0] == 0 && got[1] == 1 && got[2] == 2);
    }
    {  // Empty shapes.
        CHECK(s.solve(nullptr, 0, 0, 0).empty());
        const auto got = s.solve(nullptr, 3, 0, 0);
        CHECK(got.size() == 3 && got[0] == as::kUnassigned && got[2] == as::kUnassigned);
        CHECK(s.solve(nullptr, 0, 4, 4).empty() && s.row_for_col().size() == 4);
    }
}

namespace full_scan {

// The shortest-augmenting-path method in its plainest form, every column scanned for every row:
// the order of choices (ties to a free column, then to the lowest index) the solver must keep
// whatever columns it skips. Costs are (forbidden entries, sum) pairs, compared
// lexicographically and combined as ((min + entry) - u) - v. Rows <= columns.
struct Cost {
    int64_t f = 0;
    double v = 0.0;
};
bool less(Cost a, Cost b) {
    return a.f != b.f ? a.f < b.f : a.v < b.v;
}
bool same(Cost a, Cost b) {
    return a.f == b.f && a.v == b.v;
}

std::vector<long> solve(const std::vector<double>& c, int n, int m) {
    std::vector<long> col4row(static_cast<std::size_t>(n), -1),
        row4col(static_cast<std::size_t>(m), -1);
    std::vector<Cost> u(static_cast<std::size_t>(n)), v(static_cast<std::size_t>(m));
    for (int current = 0; current < n; ++current) {
        std::vector<Cost> shortest(static_cast<std::size_t>(m));
        std::vector<long> path(static_cast<std::size_t>(m), -1);
        std::vector<char> scanned(static_cast<std::size_t>(m), 0),
            reached(static_cast<std::size_t>(m), 0);
        std::vector<int> rows{};
        Cost low{};
        long i = current, sink = -1;
        while (sink < 0) {
            rows.push_back(static_cast<int>(i));
            long best = -1;
            for (int j = 0; j < m; ++j) {
                const auto uj = static_cast<std::size_t>(j);
                if (scanned[uj]) continue;
                const double e = c[static_cast<std::size_t>(i * m + j)];
                const bool allowed = std::isfinite(e);
                const Cost ui = u[static_cast<std::size_t>(i)];
                const Cost r{low.f + (allowed ? 0 : 1) - ui.f - v[uj].f,
                             ((low.v + (allowed ? e : 0.0)) - ui.v) - v[uj].v};
                if (!reached[uj] || less(r, shortest[uj])) {
                    reached[uj] = 1;
                    shortest[uj] = r;
                    path[uj] = i;
                }
                const auto ub = static_cast<std::size_t>(best);
                if (best < 0 || less(shortest[uj], shortest[ub]) ||
                    (same(shortest[uj], shortest[ub]) && row4col[uj] < 0 && row4col[ub] >= 0)) {
                    best = j;
                }
            }
            const auto ub = static_cast<std::size_t>(best);
            low = shortest[ub];
            scanned[ub] = 1;
            if (row4col[ub] < 0) {
                sink = best;
            } else {
                i = row4col[ub];
            }
        }
        auto& uc = u[static_cast<std::size_t>(current)];
        uc = {uc.f + low.f, uc.v + low.v};
        for (const int r : rows) {
            if (r == current) continue;
            auto& ur = u[static_cast<std::size_t>(r)];
            const Cost sm =
                shortest[static_cast<std::size_t>(col4row[static_cast<std::size_t>(r)])];
            ur = {ur.f + low.f - sm.f, (ur.v + low.v) - sm.v};
        }
        for (int j = 0; j < m; ++j) {
            const auto uj = static_cast<std::size_t>(j);
            if (scanned[uj])
                v[uj] = {v[uj].f - (low.f - shortest[uj].f), v[uj].v - (low.v - shortest[uj].v)};
        }
        for (long j = sink;;) {
            const long r = path[static_cast<std::size_t>(j)];
            row4col[static_cast<std::size_t>(j)] = r;
            std::swap(col4row[static_cast<std::size_t>(r)], j);
            if (r == current) break;
        }
    }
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
void test_assignment_keeps_the_full_scans_choices() {
    namespace as = core::assignment;
    std::mt19937_64 rng(31);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    as::Solver solver;
    std::vector<double> c, t;
    std::vector<long> got, by_column;
    int failures = 0;
    for (int iter = 0; iter < 4000; ++iter) {
        const int n = 1 + static_cast<int>(rng() % (iter % 4 == 0 ? 60 : 8));
        const int m = n + static_cast<int>(rng() % 4);  // a square one is not transposed
        const int shape = iter % 3;                     // chains, sparse, dense
        const double density = shape == 2 ? 0.8 : 0.15;
        c.assign(static_cast<std::size_t>(n * m), std::numeric_limits<double>::infinity());
        for (int r = 0; r < n; ++r) {
            for (int j = 0; j < m; ++j) {
                const bool on =
                    shape == 0 ? std::abs(r - j) <= 1 && unit(rng) < 0.8 : unit(rng) < density;
                if (!on) continue;
                const int kind = static_cast<int>(rng() % 4);
                c[static_cast<std::size_t>(r * m + j)] =
                    kind == 0   ? static_cast<double>(rng() % 3)  // ties
                    : kind == 1 ? static_cast<double>(static_cast<float>(unit(rng) * 80.0))
                    : kind == 2 ? unit(rng) * 10.0 - 5.0                   // negative
                                : (iter % 50 == 0 ? 1.5e308 : unit(rng));  // overflow
            }
        }
        const std::vector<long> expected = full_scan::solve(c, n, m);
        const auto direct = solver.solve(c.data(), n, m, m);
        got.assign(direct.begin(), direct.end());
        // The transposed problem (more rows than columns) goes through the same searches, one
        // per column of the original.
        t.resize(c.size());
        for (int r = 0; r < n; ++r)
            for (int j = 0; j < m; ++j)
                t[static_cast<std::size_t>(j * n + r)] = c[static_cast<std::size_t>(r * m + j)];
        by_column.assign(static_cast<std::size_t>(n), -1);
        const auto transposed = solver.solve(t.data(), m, n, n);
        for (int j = 0; j < m; ++j)
            if (transposed[static_cast<std::size_t>(j)] >= 0)
                by_column[static_cast<std::size_t>(transposed[static_cast<std::size_t>(j)])] = j;
        if (got != expected || (m > n && by_column != expected)) {
            if (++failures <= 3)
                std::fprintf(stderr, "full scan %dx%d iter %d differs\n", n, m, iter);
        }
    }
    CHECK_MSG(failures == 0, "%d of 4000 problems differ from the full scan", failures);
}

// Random gated pair lists: the block-wise solve reaches the dense optimum, and every block is a
// connected component with consistent local indices.
void test_sparse_assignment_matches_dense() {
    namespace as = core::assignment;
    std::mt19937_64 rng(99);
    std::uniform_int_distribution<int> size(0, 30);
    std::uniform_int_distribution<int> cost(0, 9);
    as::SparseSolver sparse;
    as::Solver dense;
    as::BlockSplitter splitter;
    int failures = 0;
    for (int iter = 0; iter < 2000; ++iter) {
        const int rows = size(rng), cols = size(rng);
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
            slot = std::min(slot, v);  // a repeated pair keeps its smaller cost
        }
        if (iter % 5 == 0) {  // ignored: out of range or forbidden
            pairs.push_back({rows, 0, 1.0});
            pairs.push_back({0, -1, 1.0});
            pairs.push_back({0, 0, std::numeric_limits<double>::infinity()});
        }
        const auto got = sparse.solve(rows, cols, pairs);
        const std::vector<as::Index> got_copy(got.begin(), got.end());
        int card = 0, dcard = 0;
        double total = 0.0, dtotal = 0.0;
        const bool valid = matching_value(got_copy, full, rows, cols, card, total);
        matching_value(dense.solve(full.data(), rows, cols, cols), full, rows, cols, dcard, dtotal);

        splitter.split(rows, cols, pairs);
        const as::BlockSplitter& blocks = splitter;
        bool structure = true;
        for (const as::Pair& p : pairs) {
            if (!blocks.usable(p)) continue;
            structure &= blocks.block_of_row(p.row) == blocks.block_of_col(p.col);
        }
        as::Index previous_first = -1;
        for (as::Index b = 0; b < blocks.block_count(); ++b) {
            const auto br = blocks.block_rows(b), bc = blocks.block_cols(b);
            structure &= !br.empty() && !bc.empty() && std::is_sorted(br.begin(), br.end()) &&
                         std::is_sorted(bc.begin(), bc.end()) && br.front() > previous_first;
            previous_first = br.empty() ? previous_first : br.front();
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
std::vector<long> blocks_solved_densely(const std::vector<core::assignment::Pair>& pairs, int rows,
                                        int cols) {
    namespace as = core::assignment;
    as::BlockSplitter blocks;
    blocks.split(rows, cols, pairs);
    as::Solver dense;
    std::vector<long> col4row(static_cast<std::size_t>(rows), -1);
    for (as::Index b = 0; b < blocks.block_count(); ++b) {
        const auto br = blocks.block_rows(b), bc = blocks.block_cols(b);
        const auto nr = static_cast<as::Index>(br.size()), nc = static_cast<as::Index>(bc.size());
        const bool transposed = nr > nc;
        std::vector<double> m(static_cast<std::size_t>(nr * nc),
                              std::numeric_limits<double>::infinity());
        for (const as::Pair& p : pairs) {
            if (!blocks.usable(p) || blocks.block_of_row(p.row) != b) continue;
            const as::Index r = blocks.local_row(p.row), c = blocks.local_col(p.col);
            double& slot = m[static_cast<std::size_t>(transposed ? c * nr + r : r * nc + c)];
            slot = std::min(slot, p.cost);
        }
        std::vector<as::Index> local;
        if (transposed) {
            dense.solve(m.data(), nc, nr, nr);
            local.assign(dense.row_for_col().begin(), dense.row_for_col().end());
        } else {
            const auto got = dense.solve(m.data(), nr, nc, nc);
            local.assign(got.begin(), got.end());
        }
        for (std::size_t r = 0; r < br.size(); ++r) {
            if (local[r] != as::kUnassigned)
                col4row[static_cast<std::size_t>(br[r])] = bc[static_cast<std::size_t>(local[r])];
        }
    }
    return col4row;
}

void test_sparse_assignment_keeps_each_blocks_dense_choices() {
    namespace as = core::assignment;
    std::mt19937_64 rng(47);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    as::SparseSolver sparse;
    std::vector<as::Pair> pairs;
    int failures = 0;
    for (int iter = 0; iter < 3000; ++iter) {
        const int rows = 1 + static_cast<int>(rng() % (iter % 5 == 0 ? 80 : 12));
        const int cols = 1 + static_cast<int>(rng() % (iter % 5 == 0 ? 80 : 12));
        const bool chains = iter % 2 == 0;  // neighbours paired, as gated tracks are
        pairs.clear();
        for (int r = 0; r < rows; ++r) {
            for (int j = 0; j < cols; ++j) {
                const bool on = chains ? std::abs(r * cols / rows - j) <= 1 && unit(rng) < 0.7
                                       : unit(rng) < 0.2;
                if (!on) continue;
                const double v = iter % 3 == 0
                                     ? static_cast<double>(rng() % 3)  // ties
                                     : static_cast<double>(static_cast<float>(unit(rng) * 50.0));
                pairs.push_back({r, j, v});
                if (rng() % 20 == 0) pairs.push_back({r, j, v + 1.0});  // a repeated pair
            }
        }
        const auto got = sparse.solve(rows, cols, pairs);
        const std::vector<long> expected = blocks_solved_densely(pairs, rows, cols);
        if (!std::equal(got.begin(), got.end(), expected.begin(), expected.end()) &&
            ++failures <= 3) {
            std::fprintf(stderr, "block-wise %dx%d iter %d differs\n", rows, cols, iter);
        }
    }
    CHECK_MSG(failures == 0, "%d of 3000 problems differ from their blocks' dense solves",
              failures);
}

void test_assignment_reuse_does_not_allocate() {
    namespace as = core::assignment;
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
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
    solver.solve(c.data(), 40, 40, 40);
    sparse.solve(40, 40, pairs);
    const long before = check::allocations.load();
    solver.solve(c.data(), 25, 40, 40);
    solver.solve(c.data(), 40, 17, 40);
    sparse.solve(40, 40, std::span<const as::Pair>(pairs).first(pairs.size() / 2));
    CHECK_MSG(check::allocations.load() == before, "%ld allocations",
              check::allocations.load() - before);
}

}  // namespace

int main() {
    static void (*const tests[])() = {
        test_assignment_matches_brute_force,
        test_assignment_known_cases,
        test_assignment_keeps_the_full_scans_choices,
        test_sparse_assignment_matches_dense,
        test_sparse_assignment_keeps_each_blocks_dense_choices,
        test_assignment_reuse_does_not_allocate,
    };
    return check::run(tests);
}
