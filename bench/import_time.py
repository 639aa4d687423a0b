"""Import overhead of `tracker` beyond its dependencies.

Each sample is a fresh interpreter that first imports everything the module imports (so their
cost is paid and measured apart), then times `import tracker` alone. Prints medians over the
runs and the module's own share.

    python bench/import_time.py [--runs N]
"""

import argparse
import statistics
import subprocess
import sys

PROBE = """
import time
t0 = time.perf_counter()
import cv2, statistics, onnxruntime, numpy, datetime, functools, pathlib, enum
t1 = time.perf_counter()
import tracker
t2 = time.perf_counter()
print(t1 - t0, t2 - t1)
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=15)
    runs = parser.parse_args().runs
    dependencies, own = [], []
    for _ in range(runs):
        out = subprocess.run(
            [sys.executable, "-c", PROBE], capture_output=True, text=True, check=True
        ).stdout.split()
        dependencies.append(float(out[0]) * 1e3)
        own.append(float(out[1]) * 1e3)
    deps_ms, own_ms = statistics.median(dependencies), statistics.median(own)
    print(f"runs: {runs}")
    print(f"dependencies alone          median {deps_ms:8.2f} ms")
    print(
        f"import tracker beyond them  median {own_ms:8.2f} ms  ({own_ms / deps_ms:.2%} of theirs)"
    )


if __name__ == "__main__":
    main()
