// The candidate index against a brute-force walk over every track, and its reuse across
// frames without allocation.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "check.hpp"
#include "core/candidates.hpp"
#include "core/scoring.hpp"

namespace {

// ---------------------------------------------------------------------------------------------
// Candidate index

// Exact differences of any two int64 centres for the reference test.
__extension__ typedef __int128 wide_int;

void test_candidates_match_brute_force() {
    namespace cd = core::candidates;
    std::mt19937_64 rng(17);
    std::uniform_int_distribution<int> count(0, 60);
    std::uniform_int_distribution<int> offset(-3, 3);
    const int64_t edges[] = {0, 1, 199, 200, 201, 249, 250, 251, 600};
    const int64_t big = std::numeric_limits<int64_t>::max(),
                  low = std::numeric_limits<int64_t>::min();
    // c + delta clamped to the int64 range.
    const auto shifted = [&](int64_t c, int64_t delta) {
        const wide_int v = static_cast<wide_int>(c) + delta;
        return static_cast<int64_t>(v > big ? big : v < low ? low : v);
    };
    cd::CandidateIndex index;
    int failures = 0;
    for (int scene = 0; scene < 3000; ++scene) {
        const int n = count(rng);
        // Coarse grids produce duplicate centres; the extreme scenes sit at the int64 limits.
        const int64_t base = scene % 10 == 0 ? big - 300 : scene % 10 == 1 ? low + 300 : 640;
        const int64_t spread = scene % 3 == 0 ? 50 : 400;
        std::vector<int64_t> cx(static_cast<std::size_t>(n)), cy(static_cast<std::size_t>(n));
        std::vector<char> excluded(static_cast<std::size_t>(n));
        // Every other scene gives tracks class keys: kAnyClass or one of three classes (a small
        // id, a large one, a negative one); one scene in six gives most of its tracks a single
        // key, for long runs.
        const int64_t keys[] = {7, 300, -4};
        std::vector<int64_t> key(static_cast<std::size_t>(n), cd::kAnyClass);
        index.clear();
        for (int i = 0; i < n; ++i) {
            const auto u = static_cast<std::size_t>(i);
            const int64_t step = static_cast<int64_t>(rng() % 9) - 4;
            cx[u] = shifted(base, step * spread / 4 + (scene % 2 ? 0 : offset(rng)));
            cy[u] =
                shifted(scene % 10 < 2 ? base : 300, (static_cast<int64_t>(rng() % 5) - 2) * 100);
            if (scene % 2 == 0 && rng() % 4 != 0) key[u] = keys[scene % 3 == 0 ? 0 : rng() % 3];
            // Some tracks are excluded before build(), most after it.
            if (rng() % 40 == 0) {
                excluded[u] = 1;
                index.exclude(u);
            }
            index.add(u, cx[u], cy[u], key[u]);
        }
        index.build();
        for (int i = 0; i < n; ++i) {
            // Every track excluded in some scenes, as at the end of a frame whose tracks all
            // took a detection.
            if (scene % 7 == 0 || rng() % 8 == 0) {
                excluded[static_cast<std::size_t>(i)] = 1;
                index.exclude(static_cast<std::size_t>(i));
            }
        }
        for (int q = 0; q < 40; ++q) {
            int64_t x = base, y = scene % 10 < 2 ? base : 300;
            if (n > 0) {  // a track's centre shifted to a gate edge in each direction
                const auto k = static_cast<std::size_t>(rng() % static_cast<unsigned>(n));
                const int64_t sx = rng() % 2 ? 1 : -1, sy = rng() % 2 ? 1 : -1;
                const int64_t ex = edges[rng() % 9], ey = edges[rng() % 9];
                x = shifted(cx[k], sx * ex);
                y = shifted(cy[k], sy * ey);
            }
            // The keys that have tracks, and 10, which has none.
            const int64_t query_keys[] = {cd::kAnyClass, 7, 300, -4, 10};
            const int64_t clas = query_keys[rng() % 5];
            std::vector<std::size_t> want;
            for (int i = 0; i < n; ++i) {
                const auto u = static_cast<std::size_t>(i);
                if (excluded[u]) continue;
                const wide_int dx = static_cast<wide_int>(cx[u]) - x;
                const wide_int dy = static_cast<wide_int>(cy[u]) - y;
                const bool gated = (dx < 0 ? -dx : dx) <= 250 && (dy < 0 ? -dy : dy) <= 200 &&
                                   (key[u] == cd::kAnyClass || key[u] == clas);
                if (gated) want.push_back(u);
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
                const wide_int dx = static_cast<wide_int>(cx[u]) - x;
                return static_cast<uint64_t>(dx < 0 ? -dx : dx);
            };
            const uint64_t salt = rng();
            const auto score = [&](std::size_t u) {
                const uint64_t h = (u * 0x9E3779B97F4A7C15ULL) ^ salt;
                if (h % 11 == 0) return -1.0F;
                return core::scoring::score_floor(static_cast<int64_t>(distance(u))) +
                       static_cast<float>(h % 4) * 0.5F;
            };
            const float ceiling = rng() % 4 == 0 ? 60.0F : 10000.0F;
            std::size_t want_best = cd::CandidateIndex::kNone;
            float best_value = ceiling;
            for (const std::size_t u : want) {
                const float v = score(u);
                if (v >= 0.0F && v < best_value) {
                    best_value = v;
                    want_best = u;
                }
            }
            // Nearest first within each class run: a track is scored only when it is no
            // farther than the nearest best of its run or its floor does not exceed that best
            // score, and at most once.
            std::vector<std::size_t> scored;
            const std::size_t got_best = index.best(
                x, y, clas, ceiling,
                [&](std::size_t u) {
                    scored.push_back(u);
                    return score(u);
                },
                core::scoring::score_floor);
            bool local = true;
            for (const std::size_t u : scored) {
                float run_best = ceiling;
                uint64_t run_best_distance = 0;
                for (const std::size_t w : want) {
                    const float v = score(w);
                    if (key[w] != key[u] || v < 0.0F || v > run_best) continue;
                    if (v < run_best || distance(w) < run_best_distance) {
                        run_best = v;
                        run_best_distance = distance(w);
                    }
                }
                if (run_best < ceiling && distance(u) > run_best_distance &&
                    core::scoring::score_floor(static_cast<int64_t>(distance(u))) > run_best) {
                    local = false;
                }
            }
            std::sort(scored.begin(), scored.end());
            const bool once = std::adjacent_find(scored.begin(), scored.end()) == scored.end();
            const bool wanted =
                std::includes(want.begin(), want.end(), scored.begin(), scored.end());
            if ((got_best != want_best || !local || !once || !wanted) && ++failures <= 5) {
                std::fprintf(stderr, "candidates scene %d best (%lld, %lld): %zu vs %zu\n", scene,
                             static_cast<long long>(x), static_cast<long long>(y), got_best,
                             want_best);
            }
        }
    }
    CHECK_MSG(failures == 0, "%d candidate queries wrong", failures);

    // Before build() nothing is returned; a second frame reuses the buffers.
    index.clear();
    index.add(0, 0, 0);
    CHECK(index.query(0, 0).empty());
    index.build();
    CHECK(index.query(250, -200).size() == 1 && index.query(251, 0).empty() &&
          index.query(0, 201).empty());
    index.add(1, 1, 1);
    index.build();
    CHECK(index.query(0, 0).size() == 2);
    // Exclusion before and after build().
    index.clear();
    index.add(0, 0, 0);
    index.add(1, 0, 0);
    index.exclude(1);
    index.build();
    const auto kept = index.query(0, 0);
    CHECK(kept.size() == 1 && kept[0] == 0);
    index.exclude(0);
    CHECK(index.query(0, 0).empty());
    const long before = check::allocations.load();
    index.clear();
    index.add(2, 5, 5, 3);
    index.add(0, 9, 0);
    index.add(1, 5, 5);
    index.build();
    const auto all = index.query(0, 0, 3);
    CHECK(all.size() == 3 && all[0] == 0 && all[1] == 1 && all[2] == 2);
    CHECK(index.best(
              0, 0, 3, 1000.0F, [](std::size_t u) { return 10.0F + static_cast<float>(u); },
              core::scoring::score_floor) == 0);
    CHECK_MSG(check::allocations.load() == before, "%ld allocations",
              check::allocations.load() - before);
}

}  // namespace

int main() {
    static void (*const tests[])() = {
        test_candidates_match_brute_force,
    };
    return check::run(tests);
}
