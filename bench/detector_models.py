"""The bundled detector files against an earlier pair taken from git history, in one run.

Four `tracker.Predictor`s (the bundled fp32 and int8 files under models/, and the files of the
same names at git revision BASELINE, written to a temporary directory at run time) predict on
windows of generated frames. Each round gives every predictor a turn, in order (so drift on a
shared machine hits them alike): a pause that lets the other sessions' ONNX Runtime workers stop
spinning and fall asleep, --warm untimed calls, then --timed calls, each timed alone. A figure
is the median over all timed calls of

  wall   elapsed milliseconds of one predict (pixel conversion, inference, decoding)
  CPU    process CPU milliseconds of that call: the calling thread and ONNX Runtime's worker
         threads (spinning included), i.e. what the call takes from the other programs

and the ratios baseline / bundled. Calls of one file follow each other, as a host's do; with
single calls in turn (--warm 0 --timed 1 --pause 0) the previous session's workers still spin
through the next session's call, which charges their tail to whichever file runs next and
weighs most on the shortest. A host runs two windows a frame; the last lines put the bundled
files' CPU per frame beside a 60 fps frame (16.7 ms). bench/detector_cadence.py measures the
same files at a host's pace, where the tail after each frame counts too.

    python bench/detector_models.py [--baseline 9562616] [--rounds 60]
"""

import argparse
import statistics
import tempfile
import time

from detector_files import BUNDLED, NAMES, baseline_files, predictor

import playfield

FRAME_60FPS_MS = 1000.0 / 60.0


def windows(count):
    """Left and right windows of frames of a default scene, as views into the frame."""
    out = []
    for frame in playfield.Scene(seed=4242).frames(count):
        out.extend(playfield.windows(frame.image))
        if len(out) >= count:
            break
    return out[:count]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--baseline", default="9562616", help="git revision of the earlier files (default 9562616)"
    )
    parser.add_argument("--rounds", type=int, default=60)
    parser.add_argument("--warm", type=int, default=2, help="untimed calls opening a turn")
    parser.add_argument("--timed", type=int, default=4, help="timed calls of a turn")
    parser.add_argument(
        "--pause", type=float, default=60.0, help="ms of sleep before a turn (default 60)"
    )
    options = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="detector_baseline_") as tmp:
        baseline_files(options.baseline, tmp)
        predictors = {}
        for precision in NAMES:
            predictors[("baseline", precision)] = predictor(tmp, precision)
            predictors[("bundled", precision)] = predictor(BUNDLED, precision)
    inputs = windows(16)
    for p in predictors.values():  # first runs allocate and page in
        for window in inputs[:4]:
            p.predict(window)
    wall = {key: [] for key in predictors}
    cpu = {key: [] for key in predictors}
    calls = 0
    for r in range(options.rounds):
        for key, p in predictors.items():
            time.sleep(options.pause / 1000.0)
            for i in range(options.warm + options.timed):
                window = inputs[(calls + i) % len(inputs)]
                t0, c0 = time.perf_counter(), time.process_time()
                p.predict(window)
                if i >= options.warm:
                    wall[key].append((time.perf_counter() - t0) * 1000.0)
                    cpu[key].append((time.process_time() - c0) * 1000.0)
        calls += options.warm + options.timed
    wall = {key: statistics.median(v) for key, v in wall.items()}
    cpu = {key: statistics.median(v) for key, v in cpu.items()}

    print(
        f"{options.rounds} rounds; a turn per file a round: {options.pause:g} ms pause, "
        f"{options.warm} untimed and {options.timed} timed Predictor.predict calls; baseline = "
        f"models/ at {options.baseline}; medians per 640 x 640 window"
    )
    print(f"{'file':28s} {'wall ms':>8s} {'CPU ms':>8s}")
    for precision, name in NAMES.items():
        for which in ("baseline", "bundled"):
            key = (which, precision)
            print(f"{which + ' ' + name:28s} {wall[key]:8.2f} {cpu[key]:8.2f}")
    for precision in NAMES:
        old, new = ("baseline", precision), ("bundled", precision)
        print(
            f"{precision}: baseline / bundled  wall {wall[old] / wall[new]:.2f}x  "
            f"CPU {cpu[old] / cpu[new]:.2f}x"
        )
    new32, new8, old32 = ("bundled", "fp32"), ("bundled", "int8"), ("baseline", "fp32")
    print(
        f"bundled int8 / bundled fp32: wall {wall[new8] / wall[new32]:.2f}  "
        f"CPU {cpu[new8] / cpu[new32]:.2f}; baseline fp32 / bundled int8: "
        f"CPU {cpu[old32] / cpu[new8]:.2f}x"
    )
    for precision in NAMES:
        frame = 2 * cpu[("bundled", precision)]
        print(
            f"bundled {precision}, two windows a frame: {frame:.1f} ms CPU, "
            f"{100 * frame / FRAME_60FPS_MS:.0f} % of a 60 fps frame ({FRAME_60FPS_MS:.1f} ms)"
        )


if __name__ == "__main__":
    main()
