"""The demo: a scene run through `tracker.Tracker`, written out as an annotated video, a plot
of per-frame times, metrics and MOT-style rows.

The metrics are the simple ones of `TrackingMetrics`, TrackEval's HOTA, MOTA, IDF1 and ID
switches (`evaluation.evaluate`, when TrackEval is installed: `pip install ".[demo]"`) and the
precision and recall of the detections the tracker was given, after its seam merge.

Detectors are chosen by name from `DETECTORS`; each entry builds, for a scene and a tracker,
the object put on `tracker_obj.predictor` (the tracker reads the detector through a cached
property, so assigning the attribute replaces it). "truth" is the ground-truth detector;
"model" keeps the module's own ONNX `Predictor`, built from the bundled model files with the
chosen precision. Further detectors register themselves here.
"""

from __future__ import annotations

import json
import statistics
import sys
import time
from dataclasses import asdict
from pathlib import Path

import cv2

from . import evaluation
from .clock import simulated_clock
from .detection import DetectionNoise, GroundTruthPredictor
from .geometry import FIELD_HEIGHT, WINDOW, box_to_edges
from .host import SimulatedHost
from .metrics import TrackingMetrics
from .scene import Scene
from .sprites import CLASS_BY_ID


class TimedPredictor:
    """Wraps any predictor and accumulates the milliseconds spent in `predict`."""

    def __init__(self, inner):
        self.inner = inner
        self.detect_ms = 0.0

    def predict(self, window):
        start = time.perf_counter()
        try:
            return self.inner.predict(window)
        finally:
            self.detect_ms += (time.perf_counter() - start) * 1000.0


def _truth_detector(scene, trk, options):
    return GroundTruthPredictor(scene, options.get("noise", DetectionNoise()),
                                seed=options.get("seed", 0))


def _model_detector(scene, trk, options):
    try:
        return TimedPredictor(trk.predictor)  # builds the module's Predictor now
    except Exception as exc:  # missing model files, unknown precision, ...
        raise SystemExit(f"--detector model: the module's Predictor could not be built: {exc}")


DETECTORS = {"truth": _truth_detector, "model": _model_detector}


def recording_tracker(tracker_module, refine=False):
    """A `Tracker` subclass that keeps a copy of each frame's merged detections in
    `last_detections`, and the time the copy took in `record_ms` (not tracker work). With
    `refine` it derives from the refined mode's Python reference, which reads the settings."""
    base = tracker_module.Tracker
    if refine:
        from .refined import reference_class

        base = reference_class(tracker_module)

    class RecordingTracker(base):
        def detect(self, image):
            outs = super().detect(image)
            start = time.perf_counter()
            self.last_detections = [(c, s, list(b)) for c, s, b in outs]
            self.record_ms = (time.perf_counter() - start) * 1000.0
            return outs

    return RecordingTracker


def write_timing_plot(path, detect_ms, tracker_ms, title="per-frame time"):
    """PNG of per-frame detector and tracker milliseconds (log scale), medians in the legend.
    Returns False, writing nothing, when matplotlib is not installed."""
    try:
        import matplotlib
    except ImportError:
        return False
    matplotlib.use("Agg")
    from matplotlib import pyplot as plt

    fig, ax = plt.subplots(figsize=(10, 4), dpi=100)
    frames = range(len(tracker_ms))
    for values, label, color in ((detect_ms, "detector", "tab:blue"),
                                 (tracker_ms, "tracker", "tab:orange")):
        med = statistics.median(values) if values else 0.0
        ax.plot(frames, [max(v, 1e-4) for v in values], lw=0.8, color=color,
                label=f"{label} (median {med:.3f} ms)")
    ax.set_yscale("log")
    ax.set_xlabel("frame")
    ax.set_ylabel("ms")
    ax.set_title(title)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(loc="upper right")
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
    return True


def _color(track_id):
    hue = (track_id * 47) % 180
    hsv = cv2.cvtColor(bytes_to_pixel(hue), cv2.COLOR_HSV2BGR)[0, 0]
    return tuple(int(c) for c in hsv)


def bytes_to_pixel(hue):
    import numpy as np

    return np.array([[[hue, 220, 255]]], np.uint8)


def annotate(frame, outputs, actions=(), tracker_ms=None, show_truth=True):
    """A copy of the frame with the seam, ground truth (thin grey), the tracker's outputs (id,
    class, speed) and recent host actions drawn on it."""
    img = frame.image.copy()
    cv2.line(img, (WINDOW, 0), (WINDOW, FIELD_HEIGHT - 1), (0, 255, 255), 1)
    if show_truth:
        for t in frame.truth:
            x0, y0, x1, y1 = box_to_edges(t.box)
            cv2.rectangle(img, (x0, y0), (x1 - 1, y1 - 1), (170, 170, 170), 1)
    for rec in outputs:
        tid, clas, _, cx, cy, w, h, v = rec
        x0, y0, x1, y1 = box_to_edges([cx, cy, w, h])
        color = _color(int(tid))
        cv2.rectangle(img, (x0, y0), (x1 - 1, y1 - 1), color, 2)
        name = CLASS_BY_ID[clas].name if clas in CLASS_BY_ID else str(clas)
        label = f"#{tid} {name} {v:+.2f}"
        cv2.putText(img, label, (x0, max(12, y0 - 4)), cv2.FONT_HERSHEY_SIMPLEX, 0.42, color, 1,
                    cv2.LINE_AA)
    for act in actions:
        age = frame.index - act.frame
        if 0 <= age < 12:
            color = (0, 0, 255) if act.captured_id is not None else (255, 255, 255)
            cv2.circle(img, (act.x, act.y), 14 + age, color, 2)
            if act.captured_id is not None:
                cv2.putText(img, "CAPTURE", (act.x + 18, act.y), cv2.FONT_HERSHEY_SIMPLEX, 0.5,
                            color, 1, cv2.LINE_AA)
    if tracker_ms is not None and img.shape[0] > FIELD_HEIGHT:
        cv2.putText(img, f"tracker {tracker_ms:6.2f} ms", (img.shape[1] - 220, FIELD_HEIGHT + 30),
                    cv2.FONT_HERSHEY_SIMPLEX, 0.6, (220, 220, 220), 1, cv2.LINE_AA)
    return img


def _open_video(out_dir, size, fps):
    for name, fourcc in (("demo.mp4", "mp4v"), ("demo.avi", "MJPG")):
        path = out_dir / name
        writer = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*fourcc), fps, size)
        if writer.isOpened():
            return writer, path
        writer.release()
    raise RuntimeError("OpenCV can write neither mp4v nor MJPG video here")


def _progress(done, total, stream):
    width = 30
    filled = width * done // total
    stream.write(f"\r[{'#' * filled}{'.' * (width - filled)}] {done}/{total} frames")
    if done == total:
        stream.write("\n")
    stream.flush()


def run(frames=300, seed=1, out=None, *, detector="truth", precision="fp32", noise=None,
        height=720, video=True, progress=True, scene_options=None, host_options=None,
        burn_in=0, tracker_module=None, refine=False):
    """Runs `frames` frames of Scene(seed) through a fresh `tracker.Tracker` with a simulated
    host and the simulated clock. Writes the video, timing.png, metrics.json, gt.txt and
    tracks.txt to `out` when given; returns the metrics dict. The first `burn_in` frames are not
    scored. Without TrackEval the dict has no TrackEval figures and says so in "notes".
    `refine` runs the tracker with {"refine": True}."""
    if tracker_module is None:
        import tracker as tracker_module
    if detector not in DETECTORS:
        raise ValueError(f"unknown detector {detector!r}; choose from {sorted(DETECTORS)}")
    noise = noise or DetectionNoise()
    scene = Scene(seed=seed, height=height, **(scene_options or {}))
    host = SimulatedHost(scene, **(host_options or {}))
    metrics = TrackingMetrics(burn_in=burn_in)
    out_dir = Path(out) if out is not None else None
    writer = video_path = None
    if out_dir is not None:
        out_dir.mkdir(parents=True, exist_ok=True)
        if video:
            writer, video_path = _open_video(out_dir, (2 * WINDOW, height),
                                             1000.0 / scene.interval_ms)
    stream = sys.stderr
    truth_frames, track_frames, detection_frames = [], [], []
    try:
        with simulated_clock(tracker_module, scene):
            settings = dict({"precision": precision}, **({"refine": True} if refine else {}))
            trk = recording_tracker(tracker_module, refine)(settings)
            predictor = DETECTORS[detector](scene, trk, {"noise": noise, "seed": seed})
            trk.predictor = predictor
            response = host.initial_response()
            for frame in scene.frames(frames):
                detect_before = predictor.detect_ms
                start = time.perf_counter()
                outputs = trk(frame.image, response)
                total_ms = (time.perf_counter() - start) * 1000.0
                detect_ms = predictor.detect_ms - detect_before
                total_ms -= trk.record_ms
                metrics.update(frame.index, frame.truth, outputs)
                metrics.add_timing(total_ms - detect_ms, detect_ms)
                truth_frames.append(frame.truth)
                track_frames.append(evaluation.info_to_tracks(outputs))
                detection_frames.append(trk.last_detections)
                response = host.respond(outputs)
                if writer is not None:
                    writer.write(annotate(frame, outputs, host.actions[-12:], total_ms - detect_ms))
                if progress and ((frame.index + 1) % max(1, frames // 50) == 0
                                 or frame.index + 1 == frames):
                    _progress(frame.index + 1, frames, stream)
    finally:
        if writer is not None:
            writer.release()
    summary = metrics.summary()
    summary.update({
        "seed": seed,
        "detector": detector,
        "refine": refine,
        "precision": precision if detector == "model" else None,
        "noise": asdict(noise),
        "actions": len(host.actions),
        "captures": host.captures,
        "id_switch_log": metrics.switch_log[:50],
        "median_tracker_ms": round(statistics.median(metrics.tracker_ms), 4),
        "median_detector_ms": round(statistics.median(metrics.detect_ms), 4),
        "notes": [],
    })
    det = evaluation.detector_scores(truth_frames, detection_frames,
                                     min_visibility=metrics.min_visibility)
    summary["detector_precision"], summary["detector_recall"] = det["precision"], det["recall"]
    summary["detector_quality"] = det
    if evaluation.available():
        scores = evaluation.evaluate(truth_frames, track_frames,
                                     min_visibility=metrics.min_visibility, burn_in=burn_in)
        summary["trackeval"] = dict(scores, evaluator=evaluation.evaluator_version())
        summary.update({"HOTA": scores["HOTA"], "MOTA": scores["MOTA"],
                        "IDF1": scores["IDF1"], "IDSW": scores["IDSW"]})
    else:
        summary["notes"].append("TrackEval is not installed (pip install '.[demo]'): "
                                "no HOTA, MOTA, IDF1 or IDSW")
    if out_dir is not None:
        metrics.write_mot(out_dir / "gt.txt", out_dir / "tracks.txt")
        plot = None
        if write_timing_plot(out_dir / "timing.png", metrics.detect_ms, metrics.tracker_ms,
                             f"seed {seed}, detector {detector}: per-frame time"):
            plot = "timing.png"
        else:
            summary["notes"].append("matplotlib is not installed: no timing plot")
        summary["files"] = {"video": video_path.name if video_path else None, "plot": plot,
                            "gt": "gt.txt", "tracks": "tracks.txt"}
        (out_dir / "metrics.json").write_text(json.dumps(summary, indent=2) + "\n")
    return summary
