"""Seam merge of a crowd at the seam: the refined pairing against the specified merge.

A detector's output must not be able to stall a frame: n same-class records per window, all
touching the seam, go through `Tracker.detect` with a stand-in predictor, in the specified mode
and with `seam_pairing`; medians of interleaved runs, and the growth from one size to the next
(a ratio of 4 per 4x more records is linear, 16 quadratic); the stand-in predictor's own time
(copying the records it hands out) is left out. Three crowds: every box the same
(every pair ties), boxes spread over 600 rows (a few overlaps each), and tall left halves
facing many short right halves near their top (every right half within reach of every left
one, none overlapping enough to pair: the walk's worst case), the last also with float rows,
as a host's own detector may give them.

    python bench/seam_merge.py [--sizes 100,400,1600] [--repeat 7]
"""

from __future__ import annotations

import argparse
import statistics
import time

import numpy as np

import tracker

FRAME = np.zeros((640, 1280, 3), np.uint8)


class Replay:
    """Hands out fresh copies of the windows' records (the detection shifts the right window's
    boxes in place) and keeps the time that takes, which is not the merge's."""

    def __init__(self, windows):
        self.windows = windows
        self.calls = 0
        self.spent = 0.0

    def predict(self, window):
        start = time.perf_counter()
        records = self.windows[self.calls % 2]
        self.calls += 1
        copy = [(c, s, list(b)) for c, s, b in records]
        self.spent += time.perf_counter() - start
        return copy


def crowd(n, kind, rng):
    if kind == "identical":
        left = [(3, 0.6, [620, 300, 40, 50])] * n
        right = [(3, 0.6, [10, 300, 20, 50])] * n
    elif kind == "spread":
        ys = rng.integers(25, 615, (2, n))
        left = [(3, 0.6, [620, int(y), 40, 50]) for y in ys[0]]
        right = [(3, 0.6, [10, int(y), 20, 50]) for y in ys[1]]
    else:  # tall left halves facing many short right halves near their top, none pairable
        left = [(3, 0.6, [620, 320, 40, 600])] * n
        ys, hs = rng.integers(25, 525, n), rng.integers(4, 40, n)
        number = float if kind == "tall, float boxes" else int
        right = [(3, 0.6, [10, number(y), 20, int(h)]) for y, h in zip(ys, hs)]
    return left, right


def time_detect(settings, windows, repeat):
    trk = tracker.Tracker(settings)
    trk.predictor = Replay(windows)
    times = []
    for _ in range(repeat):
        trk.predictor.spent = 0.0
        start = time.perf_counter()
        trk.detect(FRAME)
        times.append(time.perf_counter() - start - trk.predictor.spent)
    return statistics.median(times) * 1000.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="100,400,1600", help="records per window")
    parser.add_argument("--repeat", type=int, default=7, help="runs per case (median)")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    rng = np.random.default_rng(1)
    print("| crowd | records per window | specified merge | refined pairing | ratio |")
    print("|---|---|---|---|---|")
    for kind in ("identical", "spread", "tall", "tall, float boxes"):
        for n in sizes:
            windows = crowd(n, kind, rng)
            specified = time_detect({}, windows, args.repeat)
            refined = time_detect({"seam_pairing": True}, windows, args.repeat)
            print(
                f"| {kind} | {n} | {specified:.2f} ms | {refined:.2f} ms | "
                f"{refined / specified:.2f} |"
            )


if __name__ == "__main__":
    main()
