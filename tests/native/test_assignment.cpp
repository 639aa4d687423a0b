// The assignment solver: optimal matchings against enumeration, the order of choices of the
// plainest full scan on every block, the optimum of large gated pair lists, and reuse without
// allocation.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <span>
#include <vector>

#include "check.hpp"
#include "core/sparse_assignment.hpp"

namespace {

namespace as = core::assignment;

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

// The allowed (finite) entries of a rows x cols matrix as a pair list, row by row.
std::vector<as::Pair> pairs_of(const std::vector<double>& c, int rows, int cols) {
    std::vector<as::Pair> pairs;
    for (int r = 0; r < rows; ++r)
        for (int j = 0; j < cols; ++j)
            if (std::isfinite(c[static_cast<std::size_t>(r * cols + j)]))
                pairs.push_back({r, j, c[static_cast<std::size_t>(r * cols + j)]});
    return pairs;
}

// The same problem with rows and columns exchanged.
std::vector<as::Pair> swapped(std::span<const as::Pair> pairs) {
    std::vector<as::Pair> out;
    for (const as::Pair& p : pairs)
        out.push_back({p.col, p.row, p.cost});
    return out;
}

void test_assignment_matches_brute_force() {
    std::mt19937_64 rng(2024);
    std::uniform_int_distribution<int> size(0, 6);
    std::uniform_int_distribution<int> small(-2, 3);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double inf = std::numeric_limits<double>::infinity();
    const double forbid_rates[] = {0.0, 0.2, 0.5, 0.8, 1.0};
    as::SparseSolver reused;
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
        // Every entry as a pair: the non-finite ones must be ignored.
        std::vector<as::Pair> pairs;
        for (int r = 0; r < rows; ++r)
            for (int j = 0; j < cols; ++j)
                pairs.push_back({r, j, c[static_cast<std::size_t>(r * cols + j)]});
        const brute::Best want = brute::best(c, rows, cols);
        const auto got = reused.solve(rows, cols, pairs);
        int card = 0;
        double cost = 0.0;
        const bool valid = matching_value(got, c, rows, cols, card, cost);
        const double tolerance = integer ? 0.0 : 1e-9 * (1.0 + std::fabs(want.cost));
        const bool ok =
            valid && card == want.cardinality && std::fabs(cost - want.cost) <= tolerance;

        // A fresh solver gives the same answer (reproducible).
        const std::vector<as::Index> first(got.begin(), got.end());
        as::SparseSolver fresh;
        const auto again = fresh.solve(rows, cols, pairs);
        const bool consistent = std::equal(first.begin(), first.end(), again.begin(), again.end());

        // The transposed problem has the same optimum.
        std::vector<double> t(c.size());
        for (int r = 0; r < rows; ++r)
            for (int j = 0; j < cols; ++j)
                t[static_cast<std::size_t>(j * rows + r)] =
                    c[static_cast<std::size_t>(r * cols + j)];
        int tcard = 0;
        double tcost = 0.0;
        const bool tvalid =
            matching_value(fresh.solve(cols, rows, swapped(pairs)), t, cols, rows, tcard, tcost);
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
    const double inf = std::numeric_limits<double>::infinity();
    as::SparseSolver s;
    {  // Row 0 takes column 0 first; row 1 has it cheaper and nowhere else to go.
        const as::Pair p[] = {{0, 0, 5.0}, {1, 0, 1.0}};
        const auto got = s.solve(2, 1, p);
        CHECK(got[0] == as::kUnassigned && got[1] == 0);
    }
    {  // Maximum cardinality beats any cost (no finite big M is assumed).
        const as::Pair p[] = {{0, 0, 0.0}, {0, 1, 1e300}, {1, 0, 1e300}};
        const auto got = s.solve(2, 2, p);
        CHECK(got[0] == 1 && got[1] == 0);
    }
    {  // Pairs out of range or not finite are ignored; a row with none stays unassigned.
        const as::Pair p[] = {{1, 0, 3.0},   {1, 1, 2.0}, {1, 2, 7.0}, {0, 3, -5.0},
                              {-1, 1, -1.0}, {0, 0, inf}, {0, 1, -inf}};
        const auto got = s.solve(2, 3, p);
        CHECK(got.size() == 2 && got[0] == as::kUnassigned && got[1] == 1);
    }
    {  // A pair listed twice keeps its smaller cost.
        const as::Pair p[] = {{0, 0, 9.0}, {0, 0, 1.0}, {0, 1, 2.0}, {1, 0, 2.0}, {1, 1, 2.0}};
        const auto got = s.solve(2, 2, p);
        CHECK(got[0] == 0 && got[1] == 1);
    }
    {  // All ties: the documented order gives the identity.
        std::vector<as::Pair> p;
        for (int r = 0; r < 3; ++r)
            for (int j = 0; j < 3; ++j)
                p.push_back({r, j, 0.0});
        const auto got = s.solve(3, 3, p);
        CHECK(got[0] == 0 && got[1] == 1 && got[2] == 2);
    }
    {  // Empty shapes; negative sizes count as none.
        CHECK(s.solve(0, 0, {}).empty());
        const auto got = s.solve(3, 0, {});
        CHECK(got.size() == 3 && got[0] == as::kUnassigned && got[2] == as::kUnassigned);
        CHECK(s.solve(0, 4, {}).empty() && s.solve(-2, 4, {}).empty());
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

// Each block (connected component of the pairs) as the full scan solves its matrix, transposed
// when it has more rows than columns: the solver's choices, ties included, whether its searches
// stay on the block's pairs or a block needs a forbidden entry.
std::vector<long> blocks_by_full_scan(std::span<const as::Pair> pairs, int rows, int cols) {
    std::vector<int> root(static_cast<std::size_t>(rows + cols));
    std::iota(root.begin(), root.end(), 0);
    const auto find = [&](int x) {
        while (root[static_cast<std::size_t>(x)] != x)
            x = root[static_cast<std::size_t>(x)];
        return x;
    };
    const auto usable = [&](const as::Pair& p) {
        return p.row >= 0 && p.row < rows && p.col >= 0 && p.col < cols && std::isfinite(p.cost);
    };
    for (const as::Pair& p : pairs)
        if (usable(p))
            root[static_cast<std::size_t>(find(static_cast<int>(p.row)))] =
                find(rows + static_cast<int>(p.col));
    std::vector<long> col4row(static_cast<std::size_t>(rows), -1);
    std::vector<char> used(static_cast<std::size_t>(rows + cols), 0);
    for (const as::Pair& p : pairs)
        if (usable(p))
            used[static_cast<std::size_t>(p.row)] = used[static_cast<std::size_t>(rows + p.col)] =
                1;
    std::vector<char> done(static_cast<std::size_t>(rows + cols), 0);
    for (int node = 0; node < rows + cols; ++node) {
        const int b = find(node);
        if (!used[static_cast<std::size_t>(node)] || done[static_cast<std::size_t>(b)]) continue;
        done[static_cast<std::size_t>(b)] = 1;
        std::vector<int> br, bc;  // ascending
        for (int k = 0; k < rows + cols; ++k) {
            if (!used[static_cast<std::size_t>(k)] || find(k) != b) continue;
            (k < rows ? br : bc).push_back(k < rows ? k : k - rows);
        }
        const int nr = static_cast<int>(br.size()), nc = static_cast<int>(bc.size());
        const bool transposed = nr > nc;
        std::vector<double> m(static_cast<std::size_t>(nr * nc),
                              std::numeric_limits<double>::infinity());
        for (const as::Pair& p : pairs) {
            if (!usable(p) || find(static_cast<int>(p.row)) != b) continue;
            const auto r = std::lower_bound(br.begin(), br.end(), p.row) - br.begin();
            const auto c = std::lower_bound(bc.begin(), bc.end(), p.col) - bc.begin();
            double& slot = m[static_cast<std::size_t>(transposed ? c * nr + r : r * nc + c)];
            slot = std::min(slot, p.cost);
        }
        const std::vector<long> local =
            transposed ? full_scan::solve(m, nc, nr) : full_scan::solve(m, nr, nc);
        for (std::size_t k = 0; k < local.size(); ++k) {
            if (local[k] < 0) continue;
            const auto other = static_cast<std::size_t>(local[k]);
            if (transposed)
                col4row[static_cast<std::size_t>(br[other])] = bc[k];
            else
                col4row[static_cast<std::size_t>(br[k])] = bc[other];
        }
    }
    return col4row;
}

// The solver's choices are the full scan's on matrices of every density, on chains of allowed
// pairs (as gated tracks make them), with rows that cannot all be matched, and with costs whose
// sums overflow; the transposed problem goes through the same searches.
void test_assignment_keeps_the_full_scans_choices() {
    std::mt19937_64 rng(31);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    as::SparseSolver solver;
    std::vector<double> c;
    int failures = 0;
    for (int iter = 0; iter < 4000; ++iter) {
        const int n = 1 + static_cast<int>(rng() % (iter % 4 == 0 ? 60 : 8));
        const int m = n + static_cast<int>(rng() % 4);
        const int shape = iter % 3;  // chains, sparse, dense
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
        const std::vector<as::Pair> pairs = pairs_of(c, n, m);
        const std::vector<long> expected = blocks_by_full_scan(pairs, n, m);
        const auto got = solver.solve(n, m, pairs);
        bool same = std::equal(got.begin(), got.end(), expected.begin(), expected.end());
        // The transposed problem: its blocks with more rows than columns are searched from
        // their columns.
        const std::vector<as::Pair> t = swapped(pairs);
        const std::vector<long> expected_t = blocks_by_full_scan(t, m, n);
        const auto got_t = solver.solve(m, n, t);
        same = same && std::equal(got_t.begin(), got_t.end(), expected_t.begin(), expected_t.end());
        if (!same && ++failures <= 3)
            std::fprintf(stderr, "full scan %dx%d iter %d differs\n", n, m, iter);
    }
    CHECK_MSG(failures == 0, "%d of 4000 problems differ from the full scan", failures);
}

void test_sparse_assignment_keeps_each_blocks_full_scan_choices() {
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
        const std::vector<long> expected = blocks_by_full_scan(pairs, rows, cols);
        if (!std::equal(got.begin(), got.end(), expected.begin(), expected.end()) &&
            ++failures <= 3) {
            std::fprintf(stderr, "block-wise %dx%d iter %d differs\n", rows, cols, iter);
        }
    }
    CHECK_MSG(failures == 0, "%d of 3000 problems differ from their blocks' full scans", failures);
}

// Random gated pair lists, too large to enumerate: the optimum of the full scan on the whole
// matrix.
void test_sparse_assignment_matches_the_full_optimum() {
    std::mt19937_64 rng(99);
    std::uniform_int_distribution<int> size(0, 30);
    std::uniform_int_distribution<int> cost(0, 9);
    as::SparseSolver sparse;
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
        int card = 0, want_card = 0;
        double total = 0.0, want_total = 0.0;
        const bool valid = matching_value(got, full, rows, cols, card, total);
        std::vector<as::Index> want(static_cast<std::size_t>(rows), as::kUnassigned);
        if (rows <= cols) {
            const std::vector<long> by_row = full_scan::solve(full, rows, cols);
            std::copy(by_row.begin(), by_row.end(), want.begin());
        } else {
            std::vector<double> t(full.size());
            for (int r = 0; r < rows; ++r)
                for (int j = 0; j < cols; ++j)
                    t[static_cast<std::size_t>(j * rows + r)] =
                        full[static_cast<std::size_t>(r * cols + j)];
            const std::vector<long> by_col = full_scan::solve(t, cols, rows);
            for (int j = 0; j < cols; ++j)
                if (by_col[static_cast<std::size_t>(j)] >= 0)
                    want[static_cast<std::size_t>(by_col[static_cast<std::size_t>(j)])] = j;
        }
        matching_value(want, full, rows, cols, want_card, want_total);
        if (!(valid && card == want_card && total == want_total) && ++failures <= 5) {
            std::fprintf(stderr, "sparse %dx%d iter %d: card %d/%d cost %g/%g valid %d\n", rows,
                         cols, iter, card, want_card, total, want_total, valid);
        }
    }
    CHECK_MSG(failures == 0, "%d of 2000 sparse problems wrong", failures);
}

// After the first solves, no allocation: gated pairs, and blocks that need forbidden entries.
void test_assignment_reuse_does_not_allocate() {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<as::Pair> pairs, deficient;
    for (int r = 0; r < 40; ++r) {
        for (int j = 0; j < 40; ++j) {
            if (unit(rng) < 0.5) pairs.push_back({r, j, unit(rng)});
            // Every row wants the first three columns.
            if (j < 3) deficient.push_back({r, j, unit(rng)});
        }
    }
    as::SparseSolver sparse;
    sparse.solve(40, 40, pairs);
    sparse.solve(40, 40, deficient);
    const long before = check::allocations.load();
    sparse.solve(40, 40, std::span<const as::Pair>(pairs).first(pairs.size() / 2));
    sparse.solve(40, 40, deficient);
    sparse.solve(25, 40, std::span<const as::Pair>(deficient).first(25 * 3));
    CHECK_MSG(check::allocations.load() == before, "%ld allocations",
              check::allocations.load() - before);
}

// A chain with no full matching (two rows only column 0 takes, then each row between two
// neighbouring columns, the last also on the last column): the searches cross the chain again
// for every row, n^3 steps. Within a budget the result is the unlimited solve's; beyond it the
// solve stops there, returns nothing and says so, and the next solve starts afresh.
void test_assignment_work_budget() {
    const int n = 200;
    std::vector<as::Pair> chain{{0, 0, 1.0}, {1, 0, 1.0}};
    for (int k = 2; k < n; ++k) {
        chain.push_back({k, k - 2, 1.0});
        chain.push_back({k, k - 1, 1.0});
    }
    chain.push_back({n - 1, n - 1, 5.0});
    as::SparseSolver solver;
    const auto unlimited = solver.solve(n, n, chain);
    const std::vector<as::Index> full(unlimited.begin(), unlimited.end());
    const std::size_t work = solver.work();
    CHECK(!solver.exhausted() && work > std::size_t{1000000});
    CHECK(std::count(full.begin(), full.end(), as::kUnassigned) == 1);
    const auto within = solver.solve(n, n, chain, work);
    CHECK(!solver.exhausted() && std::equal(within.begin(), within.end(), full.begin()));
    CHECK(solver.solve(n, n, chain, work - 1).empty() && solver.exhausted());
    CHECK(solver.work() <= work + 2 * n + 1);  // stopped within one node's scan of the budget
    // A small problem after an exhausted one is solved in full.
    const auto small = solver.solve(2, 2, std::vector<as::Pair>{{0, 1, 1.0}, {1, 0, 1.0}}, 100);
    CHECK(!solver.exhausted() && small.size() == 2 && small[0] == 1 && small[1] == 0);
}

}  // namespace

int main() {
    static void (*const tests[])() = {
        test_assignment_matches_brute_force,
        test_assignment_known_cases,
        test_assignment_keeps_the_full_scans_choices,
        test_sparse_assignment_keeps_each_blocks_full_scan_choices,
        test_sparse_assignment_matches_the_full_optimum,
        test_assignment_reuse_does_not_allocate,
        test_assignment_work_budget,
    };
    return check::run(tests);
}
