"""What the bundled detector takes from the other programs at a host's frame rate.

A host predicts on a window, then waits for the next frame. ONNX Runtime's worker threads spin
for a while after each run before they sleep, so the CPU a run costs its host includes that
tail, which a benchmark of back-to-back calls hides (the next call overlaps it). Here each
session runs once per `--interval` ms, and the figure is the process CPU over the whole paced
period divided by the runs:

  Predictor   the module's `tracker.Predictor` (its session: default session options)
  no spin     the same file in an ONNX Runtime session with session.intra_op.allow_spinning = 0
  1 thread    the same file with intra_op_num_threads = 1

Each variant runs alone in turn (one session alive at a time), after a pause that lets the
previous one's threads fall asleep. The outputs of all three are the same; only the thread
pool's waiting differs.

    python bench/detector_cadence.py [--interval 33] [--runs 60]
"""

import argparse
import functools
import pathlib
import time

import numpy as np
import onnxruntime as ort

import tracker

ROOT = pathlib.Path(__file__).resolve().parent.parent
FILES = {"fp32": "pelmox_fp32.onnx", "int8": "pelmox_int8.onnx"}


def paced(run, runs: int, interval_s: float) -> tuple[float, float]:
    """Median wall ms of one run and process CPU ms per run over the paced period."""
    for _ in range(3):
        run()
    time.sleep(0.5)
    walls = []
    cpu0 = time.process_time()
    for _ in range(runs):
        start = time.perf_counter()
        run()
        walls.append(time.perf_counter() - start)
        time.sleep(max(0.0, interval_s - walls[-1]))
    cpu = (time.process_time() - cpu0) / runs
    return float(np.median(walls)) * 1e3, cpu * 1e3


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--interval", type=float, default=33.0, help="ms from run to run")
    parser.add_argument("--runs", type=int, default=60, help="paced runs per variant")
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    window = (rng.random((640, 640, 3)) * 255).astype(np.uint8)
    tensor = np.ascontiguousarray(window[:, :, ::-1].transpose(2, 0, 1)[None], np.float32) / 255
    print(f"one run every {args.interval:g} ms, {args.runs} runs; per 640 x 640 window")
    header = ("file", "session", "run wall ms", "CPU ms/run", "vs Predictor")
    print(f"{header[0]:18s} {header[1]:10s} {header[2]:>12s} {header[3]:>11s} {header[4]:>13s}")
    for precision, name in FILES.items():
        predictor = tracker.Predictor(precision=precision)
        base_wall, base_cpu = paced(
            functools.partial(predictor.predict, window), args.runs, args.interval / 1e3
        )
        del predictor
        print(f"{name:18s} {'Predictor':10s} {base_wall:12.2f} {base_cpu:11.2f} {1.0:12.2f}x")
        for label, configure in (
            (
                "no spin",
                lambda o: o.add_session_config_entry("session.intra_op.allow_spinning", "0"),
            ),
            ("1 thread", lambda o: setattr(o, "intra_op_num_threads", 1)),
        ):
            options = ort.SessionOptions()
            configure(options)
            session = ort.InferenceSession(
                str(ROOT / "models" / name), options, providers=["CPUExecutionProvider"]
            )
            run = functools.partial(session.run, None, {"images": tensor})
            wall, cpu = paced(run, args.runs, args.interval / 1e3)
            del run, session
            print(f"{name:18s} {label:10s} {wall:12.2f} {cpu:11.2f} {base_cpu / cpu:12.2f}x")


if __name__ == "__main__":
    main()
