"""What the detector takes from the other programs at a host's frame rate.

A host predicts on a frame's two windows, then waits for the next frame. ONNX Runtime's worker
threads spin for a while after each run before they sleep, so the CPU a frame costs its host
includes that tail, which a benchmark of back-to-back calls hides (the next call overlaps it).
Here a `tracker.Predictor` predicts on the two windows of a generated frame once per
`--interval` ms, and the figure is the process CPU over the whole paced period divided by the
windows, beside the median wall time of one predict:

  default      the Predictor a Tracker builds (ONNX Runtime's default session options)
  no spin      Predictor(spinning=False): its threads sleep as soon as they are idle
  1 thread     Predictor(threads=1): the run stays on the calling thread

for the bundled files and, with --baseline, for the files of the same names at that git
revision (written to a temporary directory at run time); --files adds any other detector files
(an int8 file when "int8" is in its name, fp32 otherwise), each beside the others of its
precision, so that a candidate is measured in the same run as the files it would replace.
Each predictor runs alone in turn, after a pause that lets the previous one's threads fall
asleep; the detections are the same in every session. The last column is the CPU of the first
file's default session over this row's.

--load N runs N busy processes beside it for the whole run (a game that keeps N cores busy), so
that what a session costs and how long a run takes can be read at several loads.

    python bench/detector_cadence.py [--baseline REV] [--files A.onnx,B.onnx] [--interval 33]
                                     [--frames 60] [--load N]
"""

import argparse
import contextlib
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

from detector_files import BUNDLED, NAMES, baseline_files, predictor

import playfield

SESSIONS = {"default": {}, "no spin": {"spinning": False}, "1 thread": {"threads": 1}}
FRAME_60FPS_MS = 1000.0 / 60.0


def paced(p, windows, frames, interval_s):
    """(median wall ms of one predict, process CPU ms per window over the paced period)."""
    for window in windows:
        p.predict(window)
    time.sleep(0.5)
    walls = []
    cpu0 = time.process_time()
    for _ in range(frames):
        start = time.perf_counter()
        for window in windows:
            t0 = time.perf_counter()
            p.predict(window)
            walls.append(time.perf_counter() - t0)
        time.sleep(max(0.0, interval_s - (time.perf_counter() - start)))
    cpu = (time.process_time() - cpu0) / (frames * len(windows))
    return statistics.median(walls) * 1e3, cpu * 1e3


@contextlib.contextmanager
def busy(count):
    """`count` processes that keep a core busy each until the block ends."""
    spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]
    try:
        yield
    finally:
        for spinner in spinners:
            spinner.kill()
            spinner.wait()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", help="also the files of this git revision, first")
    parser.add_argument("--interval", type=float, default=33.0, help="ms from frame to frame")
    parser.add_argument("--frames", type=int, default=60, help="paced frames per predictor")
    parser.add_argument(
        "--files",
        type=lambda text: [pathlib.Path(f) for f in text.split(",") if f],
        default=[],
        help="more detector files, comma-separated, measured after the bundled ones",
    )
    parser.add_argument(
        "--load", type=int, default=0, help="busy processes beside the run (default 0)"
    )
    args = parser.parse_args()
    if args.load < 0:
        parser.error("--load: a count of processes, 0 or more")
    for path in args.files:
        if not path.is_file():
            parser.error(f"--files: no such file {path}")
    frame = next(iter(playfield.Scene(seed=4242).frames(1))).image
    windows = playfield.windows(frame)
    baseline = f"; baseline = models/ at {args.baseline}" if args.baseline else ""
    load = f"; {args.load} busy processes beside it" if args.load else ""
    print(
        f"a frame's two windows every {args.interval:g} ms, {args.frames} frames a "
        f"predictor{baseline}{load}; per 640 x 640 window"
    )
    header = ("file", "session", "wall ms", "CPU ms", "CPU, first default / this")
    print(f"{header[0]:28s} {header[1]:9s} {header[2]:>8s} {header[3]:>8s}  {header[4]}")
    results = {}
    with tempfile.TemporaryDirectory(prefix="detector_baseline_") as tmp, busy(args.load):
        sources = [("bundled", BUNDLED, NAMES)]
        if args.baseline:
            baseline_files(args.baseline, tmp)
            sources.insert(0, ("baseline", pathlib.Path(tmp), NAMES))
        for i, path in enumerate(args.files):
            # The Predictor reads its file by name from a directory: one directory a file.
            precision = "int8" if "int8" in path.name else "fp32"
            directory = pathlib.Path(tmp) / f"file{i}"
            directory.mkdir()
            (directory / NAMES[precision]).symlink_to(path.resolve())
            sources.append((str(path), directory, {precision: path.name}))
        for precision in NAMES:
            for which, directory, names in sources:
                if precision not in names:
                    continue
                name = names[precision] if which in ("bundled", "baseline") else ""
                for label, options in SESSIONS.items():
                    p = predictor(directory, precision, **options)
                    results[which, precision, label] = paced(
                        p, windows, args.frames, args.interval / 1e3
                    )
                    del p
                    wall, cpu = results[which, precision, label]
                    base = results[sources[0][0], precision, "default"][1]
                    print(
                        f"{(which + ' ' + name).strip():28s} {label:9s} {wall:8.2f} {cpu:8.2f}  "
                        f"{base / cpu:.2f}x"
                    )
    for which in ["bundled"] + [str(path) for path in args.files]:
        for precision in NAMES:
            for label in SESSIONS:
                if (which, precision, label) not in results:
                    continue
                frame_cpu = 2 * results[which, precision, label][1]
                print(
                    f"{which} {precision}, {label}: {frame_cpu:.1f} ms CPU a frame, "
                    f"{100 * frame_cpu / FRAME_60FPS_MS:.0f} % of a 60 fps frame"
                )


if __name__ == "__main__":
    main()
