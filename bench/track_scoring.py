"""Per-pair cost of scoring a detection against a track, three ways in the same run:

  match_value  Track.match_value(delta_time, clas, box) called from Python
  native       the scoring as the tracker runs it: Tracker.match over D detections x T tracks,
               minus the same call with no tracks, divided by D*T (every pair is inside the
               position and class gates, so the association scores it, and is refused at the
               height gate: the detections are 240 px taller than the tracks, so no update runs
               and no score bounds the walk)
  python       the same formula in pure Python with statistics.mean / statistics.variance

Prints medians (ns per pair) and ratios.

    python bench/track_scoring.py [--repeat 31]
"""

import argparse
import os
import statistics
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # no BLAS threads spinning beside the timings

import tracker

DETECTIONS, TRACKS = 30, 30


def confirmed_track(i):
    t = tracker.Track(i)
    for k in range(3):
        t._update_undefinite(33.0, 1, [1200 - 10 * k, 300 + i, 40, 60 + k])
    return t


def detections():
    return [(1, 0.9, [1160 + i, 300 + i, 40, 300]) for i in range(DETECTIONS)]


def time_match_value(tracks, repeat):
    boxes = [d[2] for d in detections()]
    samples = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        for track in tracks:
            mv = track.match_value
            for box in boxes:
                mv(33.0, 1, box)
        samples.append((time.perf_counter() - t0) / (len(tracks) * len(boxes)))
    return samples


def time_tracker(tracks, repeat):
    with_tracks, empty = tracker.Tracker(), tracker.Tracker()
    with_tracks.current_tracks.extend(tracks)
    records = detections()
    samples = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(20):
            with_tracks.match(records, 33.0)
        t1 = time.perf_counter()
        for _ in range(20):
            empty.match(records, 33.0)
        t2 = time.perf_counter()
        samples.append(((t1 - t0) - (t2 - t1)) / (20 * len(tracks) * len(records)))
    return samples


def python_score(
    track_cx, track_cv, cy, heights, state_definite, track_clas, delta_time, clas, box
):
    next_cx = int(track_cx + delta_time * track_cv)
    distance_cx = abs(next_cx - box[0])
    distance_cy = abs(cy - box[1])
    mean = float(statistics.mean(heights))
    variance = statistics.variance([box[3], mean])
    if distance_cx > 250 or distance_cy > 200 or variance > 6400.0:
        return -1
    if state_definite and clas != track_clas:
        return -1
    return 0.7 * distance_cx + 0.2 * distance_cy + 0.1 * variance


def time_python(tracks, repeat):
    states = [(t.info[3], t.info[7], t.info[4], [60, 61, 62], True, 1) for t in tracks]
    boxes = [d[2] for d in detections()]
    samples = []
    for _ in range(max(3, repeat // 4)):
        t0 = time.perf_counter()
        for cx, cv, cy, heights, definite, clas in states:
            for box in boxes:
                python_score(cx, cv, cy, heights, definite, clas, 33.0, 1, box)
        samples.append((time.perf_counter() - t0) / (len(states) * len(boxes)))
    return samples


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=31)
    repeat = parser.parse_args().repeat
    tracks = [confirmed_track(i) for i in range(TRACKS)]
    native = statistics.median(time_tracker(tracks, repeat))
    from_python = statistics.median(time_match_value(tracks, repeat))
    pure = statistics.median(time_python(tracks, repeat))
    print(f"native scoring (tracker)   {native * 1e9:8.1f} ns/pair")
    print(
        f"match_value from Python    {from_python * 1e9:8.1f} ns/pair   "
        f"({from_python / native:.1f}x native)"
    )
    print(f"pure Python + statistics   {pure * 1e9:8.1f} ns/pair   ({pure / native:.1f}x native)")


if __name__ == "__main__":
    main()
