"""One Filter step three ways, timed in the same run:

  native   the fixed 3x3 step as a track runs it (no host arrays): bench/native_kalman.cpp,
           compiled with the module's numeric flags (`make bench` builds it); it times the
           SVD path (the step before the direct solve) and the automatic path at dt 33 ms
  filter   Filter.filter(measurement, delta_t) called from Python (returns a NumPy array)
  numpy    the same predict/correct formulas written with NumPy (pinv included)

Prints medians (ns per step) and the ratios. Times are CPU time of the calling thread, so that
time spent descheduled on a shared machine does not count.

    python bench/motion_filter.py [--native build/.venv-native/native_kalman] [--repeat 31]
                                  [--baseline path/to/other/tracker.so]

--baseline loads another build of the module (e.g. one built from an older commit with
`pip install --no-deps --target DIR <checkout>`) beside this one and times its Filter.filter
in the same process, alternating with ours.
"""

import argparse
import importlib.machinery
import importlib.util
import os
import re
import statistics
import subprocess
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # no BLAS threads spinning beside the timings

import numpy as np

import tracker

STEPS = 2000


def measurements():
    cx = 1270.0
    for _ in range(STEPS):
        cx -= 0.3 * 33
        yield [cx, -0.3, 40.0]


def load_baseline(path):
    """Another build of the module, loaded under its own name so that both coexist."""
    loader = importlib.machinery.ExtensionFileLoader("tracker", path)
    spec = importlib.util.spec_from_file_location("tracker", path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def time_filter(repeat, module=tracker):
    samples = []
    zs = list(measurements())
    for _ in range(repeat):
        f = module.Filter(1280, 40)
        step = f.filter
        t0 = time.thread_time()
        for z in zs:
            step(z, 33.0)
        samples.append((time.thread_time() - t0) / STEPS)
    return samples


def time_numpy(repeat):
    F = np.array([[1.0, -0.2, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]])
    H, Q, R = np.eye(3), np.eye(3) * 1e-4, np.eye(3) * 0.1**2
    b = d = np.zeros(3)
    zs = list(measurements())
    samples = []
    for _ in range(max(3, repeat // 4)):
        x, P = np.array([1280.0, -0.1, 40.0]), np.eye(3)
        t0 = time.thread_time()
        for z in zs:
            F[0, 1] = 33.0
            xp = F.dot(x) + b
            Pp = F.dot(P.dot(F.T)) + Q
            y = H.dot(xp) + d
            S = H.dot(Pp.dot(H.T)) + R
            K = Pp.dot(H.T.dot(np.linalg.pinv(S)))
            x = xp + K.dot(np.array(z) - y)
            P = Pp - K.dot(H.dot(Pp))
        samples.append((time.thread_time() - t0) / STEPS)
    return samples


def time_native(binary):
    """(svd, automatic) seconds per step at dt 33 ms."""
    out = subprocess.run([binary, "50", "10000"], capture_output=True, text=True, check=True).stdout
    found = re.search(r"dt 33 ms: svd ([0-9.]+) ns, automatic ([0-9.]+) ns", out)
    return float(found.group(1)) * 1e-9, float(found.group(2)) * 1e-9


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--native", default="build/.venv-native/native_kalman")
    parser.add_argument("--repeat", type=int, default=31)
    parser.add_argument("--baseline", help="another build of the module (.so) to compare")
    options = parser.parse_args()
    native_svd, native = time_native(options.native)
    filter_ = statistics.median(time_filter(options.repeat))
    numpy_ = statistics.median(time_numpy(options.repeat))
    print(f"native step, SVD {native_svd * 1e9:9.0f} ns")
    print(f"native step      {native * 1e9:9.0f} ns   ({native_svd / native:.2f}x faster than SVD)")
    print(f"Filter.filter    {filter_ * 1e9:9.0f} ns   ({filter_ / native:.1f}x native)")
    print(f"NumPy step       {numpy_ * 1e9:9.0f} ns   ({numpy_ / filter_:.1f}x Filter.filter)")
    if options.baseline:
        baseline = load_baseline(options.baseline)
        ours, theirs = [], []
        for _ in range(5):  # alternating, so that both see the same machine load
            ours += time_filter(options.repeat)
            theirs += time_filter(options.repeat, baseline)
        ours, theirs = statistics.median(ours), statistics.median(theirs)
        print(
            f"Filter.filter    {ours * 1e9:9.0f} ns   vs baseline {theirs * 1e9:.0f} ns "
            f"({theirs / ours:.2f}x)"
        )


if __name__ == "__main__":
    main()
