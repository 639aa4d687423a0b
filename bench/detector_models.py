"""The bundled detector files against an earlier pair taken from git history, in one run.

Four `tracker.Predictor`s (the bundled fp32 and int8 files under models/, and the files of the
same names at git revision BASELINE, written to a temporary directory at run time) predict on
windows of generated frames. Each round calls every predictor once, in turn, on the same window
(so drift on a shared machine hits them alike); a figure is the median over the rounds of

  wall   elapsed milliseconds of one predict (pixel conversion, inference, decoding)
  CPU    process CPU milliseconds of that call: the calling thread and ONNX Runtime's worker
         threads (spinning included), i.e. what the call takes from the other programs

and the ratios baseline / bundled. A host runs two windows a frame; the last lines put the
bundled files' CPU per frame beside a 60 fps frame (16.7 ms).

    python bench/detector_models.py [--baseline 9562616] [--rounds 200]
"""

import argparse
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import playfield
import tracker

ROOT = pathlib.Path(__file__).resolve().parent.parent
NAMES = {"fp32": "pelmox_fp32.onnx", "int8": "pelmox_int8.onnx"}
FRAME_60FPS_MS = 1000.0 / 60.0


def predictor(directory, precision):
    """A Predictor on the model files in `directory` (the module looks for them beside its own
    file, so it is pointed there while the session is made)."""
    saved = tracker.__file__
    tracker.__file__ = str(pathlib.Path(directory) / "tracker.so")
    try:
        return tracker.Predictor(precision=precision)
    finally:
        tracker.__file__ = saved


def baseline_files(revision, directory):
    for name in NAMES.values():
        try:
            data = subprocess.run(
                ["git", "-C", str(ROOT), "show", f"{revision}:models/{name}"],
                check=True,
                capture_output=True,
            ).stdout
        except (OSError, subprocess.CalledProcessError) as exc:
            detail = getattr(exc, "stderr", b"") or str(exc).encode()
            sys.exit(f"cannot read models/{name} at {revision}: {detail.decode().strip()}")
        (pathlib.Path(directory) / name).write_bytes(data)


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
    parser.add_argument("--rounds", type=int, default=200)
    options = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="detector_baseline_") as tmp:
        baseline_files(options.baseline, tmp)
        predictors = {}
        for precision in NAMES:
            predictors[("baseline", precision)] = predictor(tmp, precision)
            predictors[("bundled", precision)] = predictor(ROOT / "models", precision)
    inputs = windows(16)
    for p in predictors.values():  # first runs allocate and page in
        for window in inputs[:4]:
            p.predict(window)
    wall = {key: [] for key in predictors}
    cpu = {key: [] for key in predictors}
    for r in range(options.rounds):
        window = inputs[r % len(inputs)]
        for key, p in predictors.items():
            t0, c0 = time.perf_counter(), time.process_time()
            p.predict(window)
            wall[key].append((time.perf_counter() - t0) * 1000.0)
            cpu[key].append((time.process_time() - c0) * 1000.0)
    wall = {key: statistics.median(v) for key, v in wall.items()}
    cpu = {key: statistics.median(v) for key, v in cpu.items()}

    print(
        f"{options.rounds} rounds, one Predictor.predict per file per round; baseline = "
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
