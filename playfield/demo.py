"""The demo: a scene run through `tracker.Tracker`, written out as an annotated video (see
`video`), a plot of per-frame times, metrics and MOT-style rows.

The published figures are one set: the tracking scores of TrackEval (`evaluation.evaluate`,
when TrackEval is installed: `pip install ".[demo]"`) under TrackEval's own names, in percent;
the precision and recall of the detections the tracker was given, after its seam merge; and
the per-frame times as median, 95th percentile and maximum.

Detectors are chosen by name from `DETECTORS`; each entry builds, for a scene and a tracker,
the object put on `tracker_obj.predictor` (the tracker reads the detector through a cached
property, so assigning the attribute replaces it). "truth" is the ground-truth detector;
"model" keeps the module's own ONNX `Predictor`, built from the bundled model files with the
chosen precision. Further detectors register themselves here.
"""

from __future__ import annotations

import json
import math
import statistics
import sys
import time
from collections.abc import Callable, Mapping, Sequence
from dataclasses import asdict
from pathlib import Path
from typing import TYPE_CHECKING, Any, Protocol, TypedDict

from . import evaluation
from .clock import simulated_clock
from .detection import DetectionNoise, GroundTruthPredictor, SupportsPredict
from .geometry import WINDOW, Record
from .host import SimulatedHost
from .metrics import TrackingMetrics
from .scene import Scene, TargetTruth
from .video import VideoWriter, annotate

if TYPE_CHECKING:
    import numpy as np
    from numpy.typing import NDArray

    from tracker import Tracker


class TimedPredictor:
    """Wraps any predictor and accumulates the milliseconds spent in `predict`: elapsed
    (`detect_ms`), CPU time of the calling thread (`detect_cpu_ms`) and CPU time of the whole
    process (`detect_process_cpu_ms`: the calling thread and ONNX Runtime's worker threads,
    which run only inside `predict`)."""

    def __init__(self, inner: SupportsPredict) -> None:
        self.inner = inner
        self.detect_ms = 0.0
        self.detect_cpu_ms = 0.0
        self.detect_process_cpu_ms = 0.0

    def predict(self, window: Any) -> list[Record]:
        start, start_cpu = time.perf_counter(), time.thread_time()
        start_process = time.process_time()
        try:
            return self.inner.predict(window)
        finally:
            self.detect_ms += (time.perf_counter() - start) * 1000.0
            self.detect_cpu_ms += (time.thread_time() - start_cpu) * 1000.0
            self.detect_process_cpu_ms += (time.process_time() - start_process) * 1000.0


class DetectorOptions(TypedDict, total=False):
    """What `run` tells a detector of `DETECTORS` besides the scene and the tracker."""

    noise: DetectionNoise
    seed: int


def _truth_detector(scene: Scene, trk: Tracker, options: DetectorOptions) -> TimedPredictor:
    return TimedPredictor(
        GroundTruthPredictor(
            scene, options.get("noise", DetectionNoise()), seed=options.get("seed", 0)
        )
    )


def _model_detector(scene: Scene, trk: Tracker, options: DetectorOptions) -> TimedPredictor:
    try:
        return TimedPredictor(trk.predictor)  # builds the module's Predictor now
    except Exception as exc:  # missing model files, unknown precision, ...
        raise SystemExit(f"--detector model: the module's Predictor could not be built: {exc}")


DETECTORS: dict[str, Callable[[Scene, Tracker, DetectorOptions], TimedPredictor]] = {
    "truth": _truth_detector,
    "model": _model_detector,
}


def recording_tracker(tracker_module: Any) -> type[Any]:
    """A `Tracker` subclass that keeps a copy of each frame's merged detections in
    `last_detections`, and the time the copy took in `record_ms` and `record_cpu_ms` (not
    tracker work)."""
    base: Any = tracker_module.Tracker  # a module given at run time: any Tracker class

    class RecordingTracker(base):
        def detect(self, image: NDArray[np.uint8]) -> list[Record]:
            outs = super().detect(image)
            start, start_cpu = time.perf_counter(), time.thread_time()
            self.last_detections = [(c, s, list(b)) for c, s, b in outs]
            self.record_ms = (time.perf_counter() - start) * 1000.0
            self.record_cpu_ms = (time.thread_time() - start_cpu) * 1000.0
            return outs

    return RecordingTracker


def time_summary(values: Sequence[float]) -> dict[str, float | None]:
    """Median, 95th percentile (nearest rank) and maximum of per-frame milliseconds."""
    if not values:
        return {"median": None, "p95": None, "max": None}
    ordered = sorted(values)
    p95 = ordered[min(len(ordered) - 1, max(0, math.ceil(0.95 * len(ordered)) - 1))]
    return {
        "median": round(statistics.median(ordered), 4),
        "p95": round(p95, 4),
        "max": round(ordered[-1], 4),
    }


def write_timing_plot(
    path: str | Path,
    detect_ms: Sequence[float],
    tracker_ms: Sequence[float],
    title: str = "per-frame time",
    tracker_cpu_ms: Sequence[float] | None = None,
) -> bool:
    """PNG of per-frame detector and tracker milliseconds (log scale), and the tracker's CPU
    time when given; median and p95 in the legend, which sits beside the plot. Returns False,
    writing nothing, when matplotlib is not installed."""
    try:
        import matplotlib
    except ImportError:
        return False
    matplotlib.use("Agg")
    from matplotlib import pyplot as plt

    fig, ax = plt.subplots(figsize=(11, 4), dpi=100)
    frames = range(len(tracker_ms))
    series = [(detect_ms, "detector", "tab:blue", 0.8), (tracker_ms, "tracker", "tab:orange", 0.8)]
    if tracker_cpu_ms is not None:
        series.append((tracker_cpu_ms, "tracker CPU time", "tab:green", 0.6))
    for values, label, color, width in series:
        t = time_summary(values)
        text = (
            label
            if t["median"] is None
            else (f"{label}\nmedian {t['median']:.3f} ms\np95 {t['p95']:.3f} ms")
        )
        ax.plot(frames, [max(v, 1e-4) for v in values], lw=width, color=color, label=text)
    ax.set_yscale("log")
    ax.set_xlabel("frame")
    ax.set_ylabel("ms")
    ax.set_title(title)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0.0, frameon=False)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
    return True


FRAME_60FPS_MS = 1000.0 / 60.0


def cpu_budget(
    detector_cpu_ms: Sequence[float], tracker_cpu_ms: Sequence[float]
) -> dict[str, float] | None:
    """The frame's CPU cost: detector (all its threads) plus tracker CPU milliseconds, median
    over frames, and the share of a 60 fps frame (16.7 ms) that much CPU time takes."""
    if not detector_cpu_ms:
        return None
    frame = [d + t for d, t in zip(detector_cpu_ms, tracker_cpu_ms)]
    median = statistics.median(frame)
    return {
        "detector_cpu_ms": round(statistics.median(detector_cpu_ms), 4),
        "tracker_cpu_ms": round(statistics.median(tracker_cpu_ms), 4),
        "frame_cpu_ms": round(median, 4),
        "share_of_60fps_frame": round(median / FRAME_60FPS_MS, 4),
    }


class _Output(Protocol):
    """Where the progress bar goes: a terminal, a log file or a pipe (`isatty` is optional)."""

    def write(self, text: str, /) -> object: ...
    def flush(self) -> object: ...


def _progress(done: int, total: int, stream: _Output) -> None:
    """A bar redrawn in place on a terminal; elsewhere (a log file, a pipe) a line at each tenth,
    without carriage returns."""
    width = 30
    filled = width * done // total
    bar = f"[{'#' * filled}{'.' * (width - filled)}] {done}/{total} frames"
    isatty = getattr(stream, "isatty", None)
    if isatty is not None and isatty():
        stream.write(f"\r{bar}")
        if done == total:
            stream.write("\n")
    elif done == total or 10 * done // total != 10 * (done - 1) // total:
        stream.write(f"{bar}\n")
    stream.flush()


def _percent(fraction: float | None) -> float | None:
    return None if fraction is None else round(100.0 * fraction, 4)


def _ratio_percent(hits: int, misses: int) -> float | None:
    return round(100.0 * hits / (hits + misses), 4) if hits + misses else None


# TrackEval's names; the first six are fractions that the demo publishes in percent.
TRACKEVAL_PERCENT = ("HOTA", "DetA", "AssA", "MOTA", "MOTP", "IDF1")
TRACKEVAL_COUNTS = ("IDSW", "CLR_FP", "CLR_FN", "MT", "ML")


def run(
    frames: int = 300,
    seed: int = 1,
    out: str | Path | None = None,
    *,
    detector: str = "truth",
    precision: str = "fp32",
    detector_threads: int | None = None,
    model: str | Path | None = None,
    noise: DetectionNoise | None = None,
    height: int = 720,
    video: bool = True,
    progress: bool = True,
    scene_options: Mapping[str, Any] | None = None,
    host_options: Mapping[str, Any] | None = None,
    burn_in: int = 0,
    tracker_module: Any = None,
    refine: bool = False,
) -> dict[str, Any]:
    """Runs `frames` frames of Scene(seed) through a fresh `tracker.Tracker` with a simulated
    host and the simulated clock. Writes the video, timing.png, metrics.json, gt.txt and
    tracks.txt to `out` when given. The first `burn_in` frames are not scored.

    Returns what metrics.json holds: the run's settings, TrackEval's scores under
    "tracking" (absent without TrackEval, which "notes" then says), the precision and recall
    of the detections under "detections" (percent), the per-frame times under "time_ms":
    elapsed tracker time (the tracker's whole call less the detector's), the tracker's CPU
    time on its thread, and the detector's elapsed time. The returned dict also
    has "playfield_counts", the quick counters of `TrackingMetrics` (greedy IoU 0.3 matching)
    that the test suite uses as a regression check; they count differently from TrackEval, so
    they are neither printed nor written.
    `refine` runs the refined mode, {"refine": True}. `detector_threads` (with the model
    detector) gives its session that many ONNX Runtime threads ({"detector_threads": n}), and
    `model` names its file ({"detector_model": model}; default the bundled one)."""
    if tracker_module is None:
        import tracker as tracker_module
    if detector not in DETECTORS:
        raise ValueError(f"unknown detector {detector!r}; choose from {sorted(DETECTORS)}")
    noise = noise or DetectionNoise()
    scene = Scene(seed=seed, height=height, **(scene_options or {}))
    host = SimulatedHost(scene, **(host_options or {}))
    metrics = TrackingMetrics(burn_in=burn_in)
    out_dir = Path(out) if out is not None else None
    writer = None
    if out_dir is not None:
        out_dir.mkdir(parents=True, exist_ok=True)
        if video:
            writer = VideoWriter(out_dir, (2 * WINDOW, height), 1000.0 / scene.interval_ms)
    stream = sys.stderr
    truth_frames: list[list[TargetTruth]] = []
    track_frames: list[evaluation.TrackFrame] = []
    detection_frames: list[list[Record]] = []
    tracker_cpu_ms: list[float] = []
    detector_cpu_ms: list[float] = []
    try:
        with simulated_clock(tracker_module, scene):
            settings: dict[str, Any] = {"precision": precision}
            if refine:
                settings["refine"] = True
            if detector_threads is not None:
                settings["detector_threads"] = detector_threads
            if model is not None:
                settings["detector_model"] = str(model)
            trk = recording_tracker(tracker_module)(settings)
            predictor = DETECTORS[detector](scene, trk, {"noise": noise, "seed": seed})
            trk.predictor = predictor
            response = host.initial_response()
            for frame in scene.frames(frames):
                detect_before = predictor.detect_ms
                detect_cpu_before = predictor.detect_cpu_ms
                detect_process_before = predictor.detect_process_cpu_ms
                start, start_cpu = time.perf_counter(), time.thread_time()
                outputs = trk(frame.image, response)
                total_ms = (time.perf_counter() - start) * 1000.0 - trk.record_ms
                total_cpu_ms = (time.thread_time() - start_cpu) * 1000.0 - trk.record_cpu_ms
                detect_ms = predictor.detect_ms - detect_before
                tracker_cpu_ms.append(total_cpu_ms - (predictor.detect_cpu_ms - detect_cpu_before))
                detector_cpu_ms.append(predictor.detect_process_cpu_ms - detect_process_before)
                metrics.update(frame.index, frame.truth, outputs)
                metrics.add_timing(total_ms - detect_ms, detect_ms)
                truth_frames.append(frame.truth)
                track_frames.append(evaluation.info_to_tracks(outputs))
                detection_frames.append(trk.last_detections)
                response = host.respond(outputs)
                if writer is not None:
                    writer.write(
                        annotate(
                            frame, outputs, host.actions[-12:], total_ms - detect_ms, host.captures
                        )
                    )
                if progress and (
                    (frame.index + 1) % max(1, frames // 50) == 0 or frame.index + 1 == frames
                ):
                    _progress(frame.index + 1, frames, stream)
    finally:
        if writer is not None:
            writer.close()
    det = evaluation.detector_scores(
        truth_frames, detection_frames, min_visibility=metrics.min_visibility
    )
    summary: dict[str, Any] = {
        "frames": frames,
        "seed": seed,
        "detector": detector,
        "refine": refine,
        "precision": precision if detector == "model" else None,
        "model": str(model) if detector == "model" and model is not None else None,
        "noise": asdict(noise),
        "burn_in": burn_in,
        "min_visibility": metrics.min_visibility,
        "actions": len(host.actions),
        "captures": host.captures,
        "detections": dict(
            det,
            precision=_ratio_percent(det["true_positives"], det["false_positives"]),
            recall=_ratio_percent(det["true_positives"], det["false_negatives"]),
        ),
        "time_ms": {
            "tracker": time_summary(metrics.tracker_ms),
            "tracker_cpu": time_summary(tracker_cpu_ms),
            "detector": time_summary(metrics.detect_ms),
            "detector_cpu": time_summary(detector_cpu_ms),
        },
        "cpu_budget": cpu_budget(detector_cpu_ms, tracker_cpu_ms),
        "notes": [],
    }
    wall, cpu = summary["time_ms"]["tracker"], summary["time_ms"]["tracker_cpu"]
    if wall["p95"] is not None and wall["p95"] > 2 * cpu["p95"] + 0.05:
        summary["notes"].append(
            f"tracker time p95 {wall['p95']:.3f} ms, max {wall['max']:.3f} ms, while its CPU "
            f"time has p95 {cpu['p95']:.3f} ms, max {cpu['max']:.3f} ms: the slow frames waited "
            "for a core (other processes or threads ran), they did no more work"
        )
    if evaluation.available():
        scores = evaluation.evaluate(
            truth_frames, track_frames, min_visibility=metrics.min_visibility, burn_in=burn_in
        )
        tracking: dict[str, float | str | None] = {
            key: _percent(scores[key]) for key in TRACKEVAL_PERCENT
        }
        tracking.update(
            {
                "IDSW": scores["IDSW"],
                "CLR_FP": scores["FP"],
                "CLR_FN": scores["FN"],
                "MT": scores["MT"],
                "ML": scores["ML"],
                "gt_ids": scores["gt_targets"],
                "gt_dets": scores["gt_instances"],
                "evaluator": evaluation.evaluator_version(),
            }
        )
        summary["tracking"] = tracking
    else:
        summary["notes"].append(
            "TrackEval is not installed (pip install '.[demo]'): no tracking scores"
        )
    if out_dir is not None:
        metrics.write_mot(out_dir / "gt.txt", out_dir / "tracks.txt")
        plot = None
        if write_timing_plot(
            out_dir / "timing.png",
            metrics.detect_ms,
            metrics.tracker_ms,
            f"seed {seed}, detector {detector}: per-frame time",
            tracker_cpu_ms,
        ):
            plot = "timing.png"
        else:
            summary["notes"].append("matplotlib is not installed: no timing plot")
        if writer is not None and writer.note:
            summary["notes"].append(f"video is {writer.codec}: {writer.note}")
        summary["files"] = {
            "video": writer.path.name if writer else None,
            "video_codec": writer.codec if writer else None,
            "plot": plot,
            "gt": "gt.txt",
            "tracks": "tracks.txt",
        }
        (out_dir / "metrics.json").write_text(json.dumps(summary, indent=2) + "\n")
    counts = metrics.summary()
    counts["id_switch_log"] = metrics.switch_log[:50]
    summary["playfield_counts"] = counts
    return summary


def report(summary: Mapping[str, Any]) -> list[str]:
    """The demo's figures as printed lines: the ones metrics.json holds."""
    lines: list[str] = []
    what = summary["detector"] + (f" ({summary['precision']})" if summary["precision"] else "")
    if summary.get("model"):
        what += f", file {summary['model']}"
    lines.append(
        f"{summary['frames']} frames, seed {summary['seed']}, detector {what}, "
        f"{summary['actions']} host actions, {summary['captures']} captures"
    )
    tracking = summary.get("tracking")
    if tracking:
        lines.append(
            f"tracking ({tracking['evaluator']}, percent):  "
            + "  ".join(f"{key} {tracking[key]:.1f}" for key in TRACKEVAL_PERCENT)
        )
        lines.append(
            f"tracking ({tracking['gt_ids']} targets, {tracking['gt_dets']} target "
            "boxes):  " + "  ".join(f"{key} {tracking[key]}" for key in TRACKEVAL_COUNTS)
        )
    det = summary["detections"]
    if det["precision"] is not None:
        lines.append(
            f"detections after the seam merge (IoU {det['iou_threshold']}, same class): "
            f"precision {det['precision']:.1f} %  recall {det['recall']:.1f} %"
        )
    for name, what in (
        ("tracker", "tracker time"),
        ("tracker_cpu", "tracker CPU time"),
        ("detector", "detector time"),
        ("detector_cpu", "detector CPU time (all its threads)"),
    ):
        t = summary["time_ms"][name]
        if t["median"] is not None:
            lines.append(
                f"{what} per frame: median {t['median']:.3f} ms  "
                f"p95 {t['p95']:.3f} ms  max {t['max']:.3f} ms"
            )
    budget = summary.get("cpu_budget")
    if budget:
        lines.append(
            f"CPU budget per frame (median): detector {budget['detector_cpu_ms']:.2f} ms + "
            f"tracker {budget['tracker_cpu_ms']:.3f} ms = {budget['frame_cpu_ms']:.2f} ms of CPU, "
            f"{100 * budget['share_of_60fps_frame']:.0f} % of a 60 fps frame "
            f"({FRAME_60FPS_MS:.1f} ms)"
        )
    lines.extend(f"note: {note}" for note in summary["notes"])
    return lines
