// Reads assignment problems from stdin and prints the solver's answer, for comparing it with
// other solvers (tests/native/compare_assignment_scipy.py).
//
// Input: per problem, "rows cols" then rows * cols costs in row-major order ("inf" for a
// forbidden entry). Output: per problem, one line with the column of each row (-1: none).

#include <cstdio>
#include <vector>

#include "core/sparse_assignment.hpp"

int main() {
    core::assignment::SparseSolver solver;
    long rows = 0, cols = 0;
    std::vector<core::assignment::Pair> pairs;
    while (std::scanf("%ld %ld", &rows, &cols) == 2) {
        if (rows < 0 || cols < 0 || rows > 10000 || cols > 10000) return 2;
        // Every entry as a pair: the solver ignores the forbidden (non-finite) ones.
        pairs.clear();
        for (long r = 0; r < rows; ++r) {
            for (long c = 0; c < cols; ++c) {
                double cost = 0.0;
                if (std::scanf("%lf", &cost) != 1) return 2;
                pairs.push_back({r, c, cost});
            }
        }
        const auto got = solver.solve(rows, cols, pairs);
        for (std::size_t r = 0; r < got.size(); ++r)
            std::printf(r ? " %ld" : "%ld", static_cast<long>(got[r]));
        std::printf("\n");
    }
    return 0;
}
