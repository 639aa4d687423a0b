"""Per-frame cost of the tracker's own work, against the floor of merely building its inputs
and outputs in Python.

A stand-in predictor returns precomputed detections of N targets that run right to left across
the 1280-wide frame (fresh records every call, as a detector makes them); the module's clock is
scripted at 33 ms per frame. For each N the script times, frame by frame:

  tracker  one `Tracker(frame, response)` call (detection stand-in included)
  floor    building the same detection records and one 8-tuple info record per target

and prints the medians, their ratio, and the log-log slope of each curve between the smallest
and the largest size (1 is linear, 2 quadratic). Each mode is timed on the same frames: the
specified tracker (`default`) and the refined mode (`refined`, `Tracker({"refine": True})`),
whose column "vs default" divides its time by the default mode's.

Two scenes: `spread` (the default) scatters the targets over the whole 1280x640 frame in 33
classes; `dense` packs them, 40x50 px each, into a 1280x300 band in 7 classes, so that each
detection meets many tracks of its own class inside the association's gates.

Each mode runs in its own pass, and within it the floor and the tracker are timed frame by
frame in turn, so that the load of a shared machine, which drifts over seconds, weighs on both
alike and their ratio holds still; the floor column is that pass's. Neither side times the
freeing of what it built: the floor drops its lists after its clock stops, and so does the
tracker's caller with the returned list.

    python bench/tracker_frame.py [--frames 3000] [--targets 10 30 100 300 1000]
                                  [--modes default refined] [--scene spread|dense]
    python bench/tracker_frame.py --scene dense --targets 250 500 1000 2000
"""

import argparse
import datetime
import math
import os
import statistics
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # no BLAS threads spinning beside the timings

import numpy as np

import tracker

FRAME_MS = 33.0
START = datetime.datetime(2026, 1, 1)


class Clock:
    """Stands in for `datetime.datetime`: now() is the scripted time of the current frame. The
    times are computed ahead, so that a call costs about what the real clock's does (~0.3 µs,
    where computing each would take ~1.3 µs of the tracker's measured time)."""

    def __init__(self):
        self.frame = 0
        self.times = []

    def script(self, frames):
        self.times = [
            START + datetime.timedelta(milliseconds=FRAME_MS * k) for k in range(frames + 1)
        ]

    def now(self):
        return self.times[self.frame]


def scene(targets, frames, seed=1, kind="spread"):
    """Per frame, the (left, right) window records of `targets` moving targets."""
    rng = np.random.default_rng(seed)
    dense = kind == "dense"
    x = rng.uniform(40, 1240, targets)
    y = rng.uniform(170, 470, targets) if dense else rng.uniform(40, 600, targets)
    speed = rng.uniform(0.1, 0.4, targets)  # px/ms to the left
    cls = rng.integers(0, 7, targets) if dense else rng.integers(7, 40, targets)
    heights = np.full(targets, 50) if dense else rng.integers(30, 90, targets)
    out = []
    for _ in range(frames):
        left, right = [], []
        for i in range(targets):
            cx = int(x[i])
            record = (int(cls[i]), 0.9, (cx, int(y[i]), 40, int(heights[i])))
            if cx < 640:
                left.append(record)
            else:
                right.append((record[0], record[1], (cx - 640, record[2][1], 40, record[2][3])))
        out.append((left, right))
        x -= speed * FRAME_MS
        wrapped = x < 20
        x[wrapped] = 1250  # a target that left re-enters at the right edge
    return out


class Replay:
    def __init__(self, windows):
        self.windows = windows
        self.turn = 0

    def predict(self, window):
        frame, side = divmod(self.turn, 2)
        self.turn += 1
        return [(c, s, list(b)) for c, s, b in self.windows[frame][side]]


MODES = {"default": {}, "refined": {"refine": True}}


def new_tracker(windows, mode):
    t = tracker.Tracker(dict(MODES[mode]))
    t.predictor = Replay(windows)
    return t


def build_floor(left, right):
    """The records a detector returns for one frame, and one info tuple per target."""
    records = [(c, s, list(b)) for c, s, b in left] + [(c, s, list(b)) for c, s, b in right]
    infos = [
        (i, r[0], r[1], r[2][0], r[2][1], r[2][2], r[2][3], -0.3) for i, r in enumerate(records)
    ]
    return records, infos


def time_frames(windows, clock, mode):
    """Per frame, the floor's time and then the tracker's, in turn."""
    clock.frame = 0  # the tracker starts its clock at frame 0
    t = new_tracker(windows, mode)
    image = np.zeros((640, 1280, 3), np.uint8)
    response = [0, 0, False, 0]
    floor, samples = [], []
    for k, (left, right) in enumerate(windows):
        t0 = time.perf_counter()
        built = build_floor(left, right)
        floor.append(time.perf_counter() - t0)
        del built
        clock.frame = k + 1
        t0 = time.perf_counter()
        out = t(image, response)
        samples.append(time.perf_counter() - t0)
        del out
    return floor, samples, len(t.current_tracks)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=3000)
    parser.add_argument("--targets", type=int, nargs="+", default=[10, 30, 100, 300, 1000])
    parser.add_argument("--modes", nargs="+", choices=list(MODES), default=list(MODES))
    parser.add_argument("--scene", choices=["spread", "dense"], default="spread")
    options = parser.parse_args()
    clock = Clock()
    tracker.datetime = clock
    warmup = 100
    print(
        f"{'mode':>8} {'targets':>8} {'tracks':>7} {'tracker µs':>11} {'floor µs':>9} "
        f"{'ratio':>6} {'vs default':>10}"
    )
    rows = {mode: [] for mode in options.modes}
    for n in options.targets:
        frames = max(500, options.frames * 30 // max(n, 30))
        windows = scene(n, frames + warmup, kind=options.scene)
        clock.script(len(windows))
        default_us = None
        for mode in options.modes:
            floor, samples, live = time_frames(windows, clock, mode)
            base = statistics.median(floor[warmup:]) * 1e6
            ours = statistics.median(samples[warmup:]) * 1e6
            default_us = ours if mode == "default" else default_us
            versus = f"{ours / default_us:>10.2f}" if default_us and mode != "default" else ""
            print(
                f"{mode:>8} {n:>8} {live:>7} {ours:>11.1f} {base:>9.1f} {ours / base:>6.1f} "
                f"{versus}",
                flush=True,
            )
            rows[mode].append((n, ours, base))
    for mode, measured in rows.items():
        if len(measured) > 1:
            (n0, ours0, base0), (n1, ours1, base1) = measured[0], measured[-1]
            span = math.log(n1 / n0)
            print(
                f"{mode}: log-log slope {n0}-{n1}: tracker "
                f"{math.log(ours1 / ours0) / span:.2f}, floor "
                f"{math.log(base1 / base0) / span:.2f}"
            )


if __name__ == "__main__":
    main()
