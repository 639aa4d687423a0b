"""Cost of the detector's own work around the model run.

For a 640x640 window that is a view into a 1280-wide frame (rows not contiguous), times in the
same run (rounds of a block of calls per case, cases interleaved round by round so that drift on
a shared machine hits them alike; a figure is the median over all calls):

  preprocess       Predictor.preprocess(window), the module's conversion into its tensor
  blobFromImage    cv2.dnn.blobFromImage(window, 1 / 255, swapRB=True)
  numpy idiom      (window[..., ::-1].transpose(2, 0, 1)[None] / 255.0).astype(np.float32)
  floor            np.copyto between two preallocated float32 (1, 3, 640, 640) arrays: a
                   memcpy-class pass over the 4.9 MB the conversion must write

and, with a tiny model (a fixed 20-row output) beside a stand-in module file, predict's time
outside session.run: each predict call minus the session.run inside it, timed by a wrapper
installed as the predictor's session.

    python bench/detector.py [--rounds N] [--block N]
"""

import argparse
import pathlib
import statistics
import sys
import tempfile
import time

import cv2
import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
import models  # noqa: E402
import tracker  # noqa: E402


class TimedSession:
    """The predictor's session, timing each run."""

    def __init__(self, session):
        self.session = session
        self.last_ms = 0.0

    def run(self, output_names, feed):
        start = time.perf_counter_ns()
        outputs = self.session.run(output_names, feed)
        self.last_ms = (time.perf_counter_ns() - start) / 1e6
        return outputs


def timed(function):
    start = time.perf_counter_ns()
    function()
    return (time.perf_counter_ns() - start) / 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--block", type=int, default=20)
    options = parser.parse_args()
    rounds, block = options.rounds, options.block

    rng = np.random.default_rng(0)
    frame = rng.integers(0, 256, (640, 1280, 3), dtype=np.uint8)
    window = frame[:, 640:]

    with tempfile.TemporaryDirectory() as directory:
        module_dir = pathlib.Path(directory)
        rows = np.column_stack([rng.uniform(0, 600, (20, 4)), rng.uniform(0, 1, 20), np.arange(20)])
        (module_dir / models.FP32).write_bytes(models.table_model(rows))
        tracker.__file__ = str(module_dir / "tracker.so")
        predictor = tracker.Predictor()
    state = list(predictor.__reduce__()[2])  # conf_threshold, int8, interface_data, iou, session
    session = TimedSession(state[4])
    state[4] = session
    predictor.__setstate__(tuple(state))
    predictor.preprocess(window)
    source = np.ones((1, 3, 640, 640), np.float32)
    target = np.empty_like(source)

    blob = cv2.dnn.blobFromImage(window, 1 / 255, swapRB=True)
    idiom = (window[..., ::-1].transpose(2, 0, 1)[None] / 255.0).astype(np.float32)
    assert np.array_equal(idiom, predictor.preprocess(window)), "the idiom is the exact reference"
    assert np.allclose(blob, idiom, atol=1e-6)

    cases = {
        "preprocess": lambda: predictor.preprocess(window),
        "blobFromImage": lambda: cv2.dnn.blobFromImage(window, 1 / 255, swapRB=True),
        "numpy idiom": lambda: (window[..., ::-1].transpose(2, 0, 1)[None] / 255.0).astype(
            np.float32
        ),
        "floor (np.copyto)": lambda: np.copyto(target, source),
        "predict": lambda: predictor.predict(window),
    }
    for case in cases.values():  # warm caches, page in the outputs
        for _ in range(5):
            case()
    samples = {name: [] for name in cases}
    samples["outside session.run"] = []
    for _ in range(rounds):
        for name, case in cases.items():
            for _ in range(block):
                samples[name].append(timed(case))
                if name == "predict":
                    samples["outside session.run"].append(samples[name][-1] - session.last_ms)
    median = {name: statistics.median(values) for name, values in samples.items()}

    floor = median["floor (np.copyto)"]
    print(f"rounds: {rounds} x {block} calls; window: 640x640 view into a 640x1280x3 frame")
    print(f"{'':20s} {'median ms':>10s} {'x floor':>8s}")
    for name in ("preprocess", "blobFromImage", "numpy idiom", "floor (np.copyto)"):
        print(f"{name:20s} {median[name]:10.3f} {median[name] / floor:8.2f}")
    print(f"blobFromImage / preprocess: {median['blobFromImage'] / median['preprocess']:.1f}x")
    print(f"numpy idiom / preprocess:   {median['numpy idiom'] / median['preprocess']:.1f}x")
    outside = median["outside session.run"]
    print(
        f"predict {median['predict']:.3f} ms, of it outside session.run {outside:.3f} ms "
        f"(preprocess alone {median['preprocess']:.3f} ms)"
    )


if __name__ == "__main__":
    main()
