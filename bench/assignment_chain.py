"""The optimal assignment on a chain with no full matching: a frame's association must not be
able to stall, whatever the tracks and detections.

n standing tracks (10 x 16 px boxes, 20 px apart along rows 40 px apart, row after row in a
snake) and n detections: two on the first track, one between each pair of neighbours along the
chain, and the last one also within reach of the last track. Under the refined gates (1.3 times
a track's size) each detection is admissible to those tracks only, so one detection must stay
unmatched and the solver's searches cross the whole chain again for each detection (n^3 steps
without a budget). `Tracker.match` is timed on the frame (a fresh copy of the tracks each run)
with {"refine": True} and with the specified greedy association on the same tracks (`refine`
without `optimal_assignment`) as the baseline; medians of interleaved runs.

    python bench/assignment_chain.py [--sizes 100,300,1002] [--repeat 5]
"""

from __future__ import annotations

import argparse
import datetime
import pickle
import statistics
import time

import numpy as np

import tracker

FRAME = np.zeros((640, 1280, 3), np.uint8)
SPACING, ROW, WIDTH, HEIGHT = 20, 40, 10, 16
PER_ROW = 1280 // SPACING - 1


def positions(n):
    """Track centres along the snake: rows left to right, then right to left."""
    out = []
    for k in range(n):
        row, place = divmod(k, PER_ROW)
        if row % 2:
            place = PER_ROW - 1 - place
        out.append((10 + SPACING * place, 20 + ROW * row))
    return out


def between(a, b):
    return ((a[0] + b[0]) // 2, (a[1] + b[1]) // 2)


def chain_frame(n):
    """The detections: two on the first track, one between each pair of neighbours up to the
    last but one, and the last track's own detection beside the last link, within reach of it
    and of both its neighbours."""
    at = positions(n)
    points = [at[0], at[0]] + [between(at[k], at[k + 1]) for k in range(n - 2)]
    return [(3, 0.9, [x, y, WIDTH, HEIGHT]) for x, y in points], at


class Clock:
    def __init__(self):
        self.value = datetime.datetime(2026, 12, 1)

    def now(self):
        self.value += datetime.timedelta(milliseconds=33)
        return self.value


def standing_tracker(settings, at):
    """A tracker whose tracks stand at `at`, confirmed by a few frames of detections there
    (handed over by `detect` as they are: the boxes beside the seam would merge)."""
    trk = tracker.Tracker(settings)
    trk.detect = lambda image: [(3, 0.9, [x, y, WIDTH, HEIGHT]) for x, y in at]
    for _ in range(4):
        trk(FRAME, [0, 0, False, 0])
    del trk.detect
    assert len(trk.current_tracks) == len(at)
    return trk


def time_match(saved, detections, repeat):
    times, unmatched = [], None
    for _ in range(repeat):
        trk = pickle.loads(saved)
        start = time.perf_counter()
        unmatched = trk.match(list(detections), 33.0)
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1000.0, len(unmatched)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="100,300,1002", help="tracks (and detections)")
    parser.add_argument("--repeat", type=int, default=5, help="runs per case (median)")
    args = parser.parse_args()
    tracker.datetime = Clock()
    print(
        "| tracks x detections | greedy (baseline) | optimal within the budget | ratio "
        "| unmatched |"
    )
    print("|---|---|---|---|---|")
    for n in (int(s) for s in args.sizes.split(",")):
        detections, at = chain_frame(n)
        # the last track stands beside the last link, 16 px off its row
        last_link = between(at[-3], at[-2])
        at[-1] = (last_link[0], last_link[1] + HEIGHT)
        saved = {
            name: pickle.dumps(standing_tracker(settings, at))
            for name, settings in (
                ("greedy", {"refine": True, "optimal_assignment": False}),
                ("optimal", {"refine": True}),
            )
        }
        greedy, left_g = time_match(saved["greedy"], detections, args.repeat)
        optimal, left_o = time_match(saved["optimal"], detections, args.repeat)
        print(
            f"| {n} x {len(detections)} | {greedy:.2f} ms | {optimal:.2f} ms | "
            f"{optimal / greedy:.1f} | {left_g} / {left_o} |"
        )


if __name__ == "__main__":
    main()
