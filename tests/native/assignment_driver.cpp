// Reads assignment problems from stdin and prints the solver's answer, for comparing it with
// other solvers (tests/native/compare_assignment_scipy.py).
//
// Input: per problem, "rows cols" then rows * cols costs in row-major order ("inf" for a
// forbidden entry). Output: per problem, one line with the column of each row (-1: none).

#include <cstdio>
#include <vector>

#include "core/assignment.hpp"

int main() {
    core::assignment::Solver solver;
    long rows = 0, cols = 0;
    std::vector<double> cost;
    while (std::scanf("%ld %ld", &rows, &cols) == 2) {
        if (rows < 0 || cols < 0 || rows > 10000 || cols > 10000) return 2;
        cost.resize(static_cast<std::size_t>(rows * cols));
        for (double& c : cost) {
            if (std::scanf("%lf", &c) != 1) return 2;
        }
        const auto got = solver.solve(cost.data(), rows, cols, cols);
        for (std::size_t r = 0; r < got.size(); ++r)
            std::printf(r ? " %ld" : "%ld", static_cast<long>(got[r]));
        std::printf("\n");
    }
    return 0;
}
