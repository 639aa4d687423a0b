"""Soak: memory stays flat over long runs.

Runs a Tracker over many frames of a moving scene (stand-in detector, both windows, targets
entering, crossing the seam and leaving), then calls each native method many times, and prints
the process's resident size and the interpreter's allocated blocks at checkpoints. A leak shows
as a column that keeps growing after the first checkpoint.

    python bench/soak.py                       # 100k frames, 10^6 calls per method
    python bench/soak.py --frames 10000 --calls 100000
"""

import argparse
import gc
import os
import sys

import numpy as np

import tracker


def rss_kib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def checkpoint(label):
    gc.collect()
    print(f"{label:>28}  rss {rss_kib():>8} KiB  blocks {sys.getallocatedblocks():>9}", flush=True)


class Scene:
    """Targets that enter at the right, drift left at their own speed and leave; each window sees
    its own targets (the right one in window coordinates, straddlers in both)."""

    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.targets = []
        self.windows = []

    def advance(self):
        rng = self.rng
        if len(self.targets) < 12 and rng.random() < 0.3:
            self.targets.append(
                [
                    1250.0,
                    float(rng.integers(80, 560)),
                    -rng.uniform(0.5, 4.0),
                    int(rng.integers(1, 5)),
                ]
            )
        for target in self.targets:
            target[0] += target[2]
        self.targets = [t for t in self.targets if t[0] > -30]
        left, right = [], []
        for x, y, _, clas in self.targets:
            if rng.random() < 0.05:
                continue  # a missed detection
            box = [int(x), int(y), 40, 60]
            if x - 20 < 640:
                left.append((clas, 0.9, list(box)))
            if x + 20 >= 640:
                right.append((clas, 0.8, [box[0] - 640, box[1], 40, 60]))
        self.windows = [left, right]

    def predict(self, window):
        return self.windows.pop(0)


def soak_frames(frames):
    scene = Scene(1)
    t = tracker.Tracker()
    t.predictor = scene
    image = np.zeros((640, 1280, 3), np.uint8)
    response = [0, 0, False, 0]
    t.last_time = tracker.datetime.now()
    for frame in range(1, frames + 1):
        scene.advance()
        t(image, response)
        if frame % (frames // 5) == 0:
            checkpoint(f"frame {frame}")


def soak_calls(calls):
    track = tracker.Track(1)
    track._update_undefinite(33.0, 2, [700, 300, 40, 60])
    f = tracker.Filter(700, 40)
    eye = np.eye(2)
    kf = tracker.KalmanFilter(eye, eye, eye, eye, np.zeros(2), np.zeros(2), np.zeros(2), eye)
    records = [(2, 0.9, [630, 100, 20, 30]), (2, 0.8, [650, 100, 20, 30])]
    output = [np.array([[[10, 20, 50, 60, 0.9, 2]]], np.float32)]
    predictor = tracker.Predictor.__new__(tracker.Predictor)
    methods = {
        "Filter.filter": lambda: f.filter([700.0, -0.1, 40.0], 33.0),
        "KalmanFilter.filter": lambda: kf.filter([1.0, 2.0], 33.0),
        "Track.match_value": lambda: track.match_value(33.0, 2, [705, 300, 40, 60]),
        "Track._update_definite": lambda: track._update_definite(33.0, 2, [700, 300, 40, 60]),
        "Track.info": lambda: track.info,
        "str(Track)": lambda: str(track),
        "possible_filter": lambda: tracker.possible_filter(records, True),
        "Predictor.postprocess": lambda: predictor.postprocess(output),
    }
    for name, call in methods.items():
        call()
        checkpoint(f"{name} start")
        for _ in range(calls):
            call()
        checkpoint(f"{name} x{calls}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=100_000)
    parser.add_argument("--calls", type=int, default=1_000_000)
    args = parser.parse_args()
    checkpoint("start")
    soak_frames(args.frames)
    soak_calls(args.calls)


if __name__ == "__main__":
    main()
