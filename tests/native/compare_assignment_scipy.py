"""The native assignment solver against scipy.optimize.linear_sum_assignment on random matrices.

Forbidden entries (+inf) are given to SciPy as a big M larger than n * max|cost|, and its pairs
at M are dropped; the native solver treats them as forbidden outright. Both must reach the same
cardinality and the same total cost (to 1e-9 relative). Not part of the pytest suite: it needs
SciPy and a compiler.

    make native-build    # the CMake target assignment_driver, among the native tests
    python tests/native/compare_assignment_scipy.py [build/.venv-native/assignment_driver] \\
        [--problems 5000]
"""

import argparse
import subprocess
import sys

import numpy as np
from scipy.optimize import linear_sum_assignment


def problems(rng, count):
    for k in range(count):
        rows, cols = rng.integers(0, 13, size=2)
        if k % 2:
            cost = rng.integers(-3, 6, size=(rows, cols)).astype(float)  # many ties
        else:
            cost = rng.uniform(-50, 200, size=(rows, cols))
        cost[rng.random(size=(rows, cols)) < (0.0, 0.3, 0.6, 0.9)[k % 4]] = np.inf
        yield cost


def scipy_answer(cost):
    finite = np.isfinite(cost)
    if cost.size == 0:
        return 0, 0.0
    big = (np.abs(cost[finite]).max(initial=0.0) + 1.0) * (max(cost.shape) + 1) * 4
    rows, cols = linear_sum_assignment(np.where(finite, cost, big))
    keep = finite[rows, cols]
    return int(keep.sum()), float(cost[rows[keep], cols[keep]].sum())


def native_answer(cost, line):
    columns = [int(v) for v in line.split()] if line.strip() else []
    used = set()
    total = 0.0
    for r, c in enumerate(columns):
        if c < 0:
            continue
        assert c not in used and np.isfinite(cost[r, c]), (r, c)
        used.add(c)
        total += cost[r, c]
    return len(used), total


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("driver", nargs="?", default="build/.venv-native/assignment_driver")
    parser.add_argument("--problems", type=int, default=5000)
    parser.add_argument("--seed", type=int, default=1)
    options = parser.parse_args()
    rng = np.random.default_rng(options.seed)
    costs = list(problems(rng, options.problems))
    text = "".join(
        f"{c.shape[0]} {c.shape[1]} "
        + " ".join("inf" if not np.isfinite(v) else repr(float(v)) for v in c.ravel())
        + "\n"
        for c in costs
    )
    out = subprocess.run([options.driver], input=text, capture_output=True, text=True, check=True)
    lines = out.stdout.split("\n")
    wrong = 0
    for cost, line in zip(costs, lines):
        want, got = scipy_answer(cost), native_answer(cost, line)
        if want[0] != got[0] or abs(want[1] - got[1]) > 1e-9 * (1 + abs(want[1])):
            wrong += 1
            if wrong <= 5:
                print(f"{cost.shape}: scipy {want}, native {got}")
    print(f"{len(costs) - wrong} of {len(costs)} problems agree with SciPy")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
