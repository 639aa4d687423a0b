"""A real game at its own 60 Hz and the tracker on the wall clock.

    python -m playfield live --game Freeway --seconds 5 [--detector truth|FILE]
        [--detector-threads N] [--refine] [--video PATH]

The emulator plays in a thread of its own, one emulator frame every 1/60 s of wall time: each
frame is played at its deadline, and a frame that is late is played at once, so the game
catches up rather than slowing down. The host loop takes the newest frame whenever its previous
`Tracker` call has returned and calls the tracker with it; frames that came and went during a
call are dropped, as a host that captures the screen drops them. The tracker reads the
machine's clock, as it does in a host: nothing here is simulated time.

Measured per call: its wall time, the detector's CPU time (every thread of the process but the
emulator's: ONNX Runtime's workers run only inside the detector's call), the tracker's CPU time
on the calling thread without the detector's, and the age of the frame when the call returned
(from the moment the emulator made it). The video is drawn after the run from the Atari screens
of the frames the tracker was given, so writing it costs the timed loop nothing; each frame is
held until the next one the tracker saw, and the video plays at the game's 60 Hz.
"""

from __future__ import annotations

import dataclasses
import statistics
import threading
import time
from collections.abc import Callable, Mapping, Sequence
from pathlib import Path
from typing import Any

import numpy as np

from . import evaluation
from .demo import FRAME_60FPS_MS, recording_tracker, time_summary
from .detection import GroundTruthPredictor
from .games import EMULATOR_HZ, GameSource, host_image
from .geometry import FIELD_HEIGHT, FIELD_WIDTH, TrackInfo
from .scene import Frame
from .video import VideoWriter, annotate

# The host's report of its last action, [x, y, capture, number]: the live host never acts.
IDLE_RESPONSE = [0, 0, False, 0]
VIDEO_ROWS = 720  # the play field and the strip below it that the video's text is drawn in


@dataclasses.dataclass
class Shown:
    """A frame the emulator made: the host frame, the Atari screen it was made from and the
    wall time (perf_counter seconds) it was ready at."""

    frame: Frame
    screen: np.ndarray
    ready: float


@dataclasses.dataclass
class Call:
    """One tracker call of the live run."""

    shown: Shown
    outputs: list[TrackInfo]
    detections: list[Any]
    wall_ms: float
    detector_ms: float
    detector_cpu_ms: float
    tracker_cpu_ms: float
    age_ms: float  # from the frame being ready to the call's return


class Emulator(threading.Thread):
    """Plays `frames` emulator frames of `source` (skip 1) at 60 Hz of wall time and keeps the
    newest; `newest(after)` waits for a frame newer than index `after`."""

    def __init__(self, source: GameSource, frames: int) -> None:
        super().__init__(name="emulator", daemon=True)
        self.source = source
        self.frames = frames
        self.played = 0
        self.late = 0  # frames made more than a frame's time after their deadline
        self.started_at = 0.0
        self.finished_at = 0.0
        self.error: BaseException | None = None
        self._latest: Shown | None = None
        self._done = False
        self._halt = threading.Event()
        self._clock: int | None = None
        self._clock_ready = threading.Event()
        self._changed = threading.Condition()

    def run(self) -> None:
        period = 1.0 / EMULATOR_HZ
        try:
            self._clock = time.pthread_getcpuclockid(threading.get_ident())
        except (AttributeError, OSError):  # no per-thread CPU clocks on this system
            self._clock = None
        self._clock_ready.set()
        try:
            self.started_at = time.perf_counter()
            for k in range(self.frames):
                deadline = self.started_at + k * period
                wait = deadline - time.perf_counter()
                if wait > 0 and self._halt.wait(wait):
                    break
                if self._halt.is_set():
                    break
                frame = self.source.step()
                ready = time.perf_counter()
                if ready - deadline > period:
                    self.late += 1
                screen = self.source.screen
                assert screen is not None  # step() has just made it
                with self._changed:
                    self._latest = Shown(frame, screen, ready)
                    self.played += 1
                    self._changed.notify_all()
        except BaseException as exc:  # handed to the host loop, which raises it
            self.error = exc
        finally:
            self.finished_at = time.perf_counter()
            with self._changed:
                self._done = True
                self._changed.notify_all()

    def newest(self, after: int) -> Shown | None:
        """The newest frame once its index is past `after`; None when the play has ended."""
        with self._changed:
            while not self._done and (self._latest is None or self._latest.frame.index <= after):
                self._changed.wait()
            latest = self._latest
        if latest is None or latest.frame.index <= after:
            return None
        return latest

    def stop(self) -> None:
        self._halt.set()

    def cpu_clock(self) -> Callable[[], float]:
        """Seconds of CPU this thread has used, readable from another thread."""
        self._clock_ready.wait()
        clock, last = self._clock, 0.0

        def read() -> float:
            nonlocal last
            if clock is None:
                return 0.0
            try:
                last = time.clock_gettime(clock)
            except OSError:  # the thread has ended: its time no longer grows
                pass
            return last

        return read


class _Detector:
    """Wraps the detector and adds up, over its calls, their wall time (`wall_ms`), the CPU time
    of every thread but those `others` counts (`cpu_ms`: the calling thread and ONNX Runtime's
    workers) and the calling thread's CPU time (`thread_cpu_ms`)."""

    def __init__(self, inner: Any) -> None:
        self.inner = inner
        self.others: Callable[[], float] = lambda: 0.0
        self.wall_ms = self.cpu_ms = self.thread_cpu_ms = 0.0

    def predict(self, window: Any) -> Any:
        start, thread, process = time.perf_counter(), time.thread_time(), time.process_time()
        others = self.others()
        try:
            return self.inner.predict(window)
        finally:
            other_ms = (self.others() - others) * 1000.0
            thread_ms = (time.thread_time() - thread) * 1000.0
            self.wall_ms += (time.perf_counter() - start) * 1000.0
            self.thread_cpu_ms += thread_ms
            self.cpu_ms += max(thread_ms, (time.process_time() - process) * 1000.0 - other_ms)


class _Current:
    """What the truth detector reads the frame from: the frame the host loop is tracking."""

    def __init__(self) -> None:
        self.current: Frame | None = None


def run(
    game: str,
    *,
    seconds: float = 5.0,
    seed: int = 1,
    detector: str | Path = "truth",
    detector_threads: int | None = None,
    refine: bool = False,
    video: str | Path | None = None,
    tracker_module: Any = None,
) -> dict[str, Any]:
    """Plays `seconds` of `game` (seed `seed`) at 60 Hz and tracks it live (see the module's
    text). `detector` is "truth" (the frames' truth, exact) or an ONNX detector file, run with
    `detector_threads` ONNX Runtime threads (default ONNX Runtime's choice). Returns the run's
    figures (see `report`); writes the video to `video` when given."""
    if tracker_module is None:
        import tracker as tracker_module
    if seconds <= 0:
        raise ValueError(f"seconds must be positive, got {seconds}")
    source = GameSource(game, seed, skip=1)
    try:
        settings: dict[str, Any] = {"refine": True} if refine else {}
        if detector != "truth":
            settings["detector_model"] = str(detector)
            if detector_threads is not None:
                settings["detector_threads"] = detector_threads
        trk = recording_tracker(tracker_module)(settings)
        current = _Current()
        if detector == "truth":
            predictor = _Detector(GroundTruthPredictor(current, classes=source.classes))
        else:
            predictor = _Detector(trk.predictor)  # loads the file now
            blank = np.zeros((FIELD_HEIGHT, FIELD_HEIGHT, 3), np.uint8)
            for _ in range(2):  # the session's first runs set it up: not part of the play
                predictor.inner.predict(blank)
        trk.predictor = predictor
        emulator = Emulator(source, max(1, round(seconds * EMULATOR_HZ)))
        calls = _track(trk, predictor, current, emulator)
    finally:
        source.close()
    summary = _summary(game, seed, detector, detector_threads, refine, seconds, emulator, calls)
    if video is not None:
        summary["video"] = _write_video(Path(video), calls, emulator)
    return summary


def _track(trk: Any, predictor: _Detector, current: _Current, emulator: Emulator) -> list[Call]:
    """The host loop: the tracker on the newest frame until the play ends."""
    calls: list[Call] = []
    emulator.start()
    try:
        predictor.others = emulator.cpu_clock()
        last = -1
        while (shown := emulator.newest(last)) is not None:
            last = shown.frame.index
            current.current = shown.frame
            wall, cpu, thread = predictor.wall_ms, predictor.cpu_ms, predictor.thread_cpu_ms
            start, start_cpu = time.perf_counter(), time.thread_time()
            outputs = trk(shown.frame.image, IDLE_RESPONSE)
            done = time.perf_counter()
            thread_cpu = (time.thread_time() - start_cpu) * 1000.0 - trk.record_cpu_ms
            calls.append(
                Call(
                    shown,
                    outputs,
                    trk.last_detections,
                    (done - start) * 1000.0 - trk.record_ms,
                    predictor.wall_ms - wall,
                    predictor.cpu_ms - cpu,
                    thread_cpu - (predictor.thread_cpu_ms - thread),
                    (done - shown.ready) * 1000.0,
                )
            )
    finally:
        emulator.stop()
        emulator.join()
    if emulator.error is not None:
        raise emulator.error
    return calls


def _summary(
    game: str,
    seed: int,
    detector: str | Path,
    threads: int | None,
    refine: bool,
    seconds: float,
    emulator: Emulator,
    calls: Sequence[Call],
) -> dict[str, Any]:
    played_s = max(emulator.finished_at - emulator.started_at, 1e-9)
    detector_cpu = [c.detector_cpu_ms for c in calls]
    tracker_cpu = [c.tracker_cpu_ms for c in calls]
    summary: dict[str, Any] = {
        "game": game,
        "seed": seed,
        "seconds": seconds,
        "detector": str(detector),
        "detector_threads": threads,
        "refine": refine,
        "emulator": {
            "frames": emulator.played,
            "seconds": round(played_s, 4),
            "rate_hz": round(emulator.played / played_s, 3),
            "late": emulator.late,
        },
        "calls": len(calls),
        "rate_hz": round(len(calls) / played_s, 3),
        "dropped": emulator.played - len(calls),
        "time_ms": {
            "call": time_summary([c.wall_ms for c in calls]),
            "detector": time_summary([c.detector_ms for c in calls]),
            "detector_cpu": time_summary(detector_cpu),
            "tracker_cpu": time_summary(tracker_cpu),
            "age": time_summary([c.age_ms for c in calls]),
        },
        "cpu_per_call": None,
        "notes": [],
    }
    if calls:
        frame = statistics.median(d + t for d, t in zip(detector_cpu, tracker_cpu))
        summary["cpu_per_call"] = {
            "detector_cpu_ms": round(statistics.median(detector_cpu), 4),
            "tracker_cpu_ms": round(statistics.median(tracker_cpu), 4),
            "frame_cpu_ms": round(frame, 4),
            "share_of_60fps_frame": round(frame / FRAME_60FPS_MS, 4),
        }
    truth = [c.shown.frame.truth for c in calls]
    det = evaluation.detector_scores(truth, [c.detections for c in calls])
    hits, misses, false = det["true_positives"], det["false_negatives"], det["false_positives"]
    summary["detections"] = {
        "precision": round(100.0 * hits / (hits + false), 4) if hits + false else None,
        "recall": round(100.0 * hits / (hits + misses), 4) if hits + misses else None,
    }
    if calls and evaluation.available():
        scores = evaluation.evaluate(
            truth, [evaluation.info_to_tracks(c.outputs) for c in calls], every_target=True
        )
        summary["tracking"] = {
            "HOTA": round(100.0 * scores["HOTA"], 4),
            "IDF1": round(100.0 * scores["IDF1"], 4),
            "IDSW": scores["IDSW"],
            "gt_ids": scores["gt_targets"],
            "evaluator": evaluation.evaluator_version(),
        }
    elif calls:
        summary["notes"].append("TrackEval is not installed (pip install '.[demo]'): no scores")
    if emulator.late:
        summary["notes"].append(
            f"the emulator made {emulator.late} frames more than a frame late: the machine did "
            "not hold the game's 60 Hz beside the tracker"
        )
    return summary


def _write_video(path: Path, calls: Sequence[Call], emulator: Emulator) -> str:
    """Draws the frames the tracker was given, each with its tracks, held until the next."""
    names = {c.id: c.name for c in emulator.source.classes}
    path.parent.mkdir(parents=True, exist_ok=True)
    writer = VideoWriter(path.parent, (FIELD_WIDTH, VIDEO_ROWS), EMULATOR_HZ, stem=path.stem)
    try:
        for k, call in enumerate(calls):
            frame = call.shown.frame
            image = np.zeros((VIDEO_ROWS, FIELD_WIDTH, 3), np.uint8)
            image[:FIELD_HEIGHT] = host_image(call.shown.screen)
            drawn = annotate(
                dataclasses.replace(frame, image=image),
                call.outputs,
                tracker_ms=call.wall_ms - call.detector_ms,
                names=names,
            )
            following = calls[k + 1].shown.frame.index if k + 1 < len(calls) else emulator.played
            for _ in range(max(1, following - frame.index)):
                writer.write(drawn)
    finally:
        writer.close()
    return str(writer.path)


def report(summary: Mapping[str, Any]) -> list[str]:
    """The live run's figures as printed lines."""
    what = summary["detector"]
    if what != "truth":
        threads = summary["detector_threads"]
        what += (
            f" ({threads} ONNX Runtime thread{'s' if threads != 1 else ''})"
            if threads
            else " (ONNX Runtime's default threads)"
        )
    mode = "refined" if summary["refine"] else "specified"
    emu = summary["emulator"]
    lines = [
        f"live {summary['game']}, seed {summary['seed']}, {summary['seconds']:g} s of play, "
        f"detector {what}, {mode} mode",
        f"emulator: {emu['frames']} frames in {emu['seconds']:.2f} s ({emu['rate_hz']:.1f} Hz), "
        f"{emu['late']} late",
        f"tracker: {summary['calls']} calls, {summary['rate_hz']:.1f} frames a second "
        f"({summary['dropped']} frame{'s' if summary['dropped'] != 1 else ''} dropped)",
    ]
    for key, what_text in (
        ("call", "call (wall)"),
        ("detector", "detector (wall)"),
        ("age", "frame age at the output"),
    ):
        t = summary["time_ms"][key]
        if t["median"] is not None:
            lines.append(
                f"{what_text}: median {t['median']:.2f} ms  p95 {t['p95']:.2f} ms  "
                f"max {t['max']:.2f} ms"
            )
    cpu = summary["cpu_per_call"]
    if cpu:
        lines.append(
            f"CPU per call (median): detector {cpu['detector_cpu_ms']:.2f} ms (all its threads) + "
            f"tracker {cpu['tracker_cpu_ms']:.3f} ms = {cpu['frame_cpu_ms']:.2f} ms, "
            f"{100 * cpu['share_of_60fps_frame']:.0f} % of a 60 fps frame"
        )
    tracking = summary.get("tracking")
    if tracking:
        lines.append(
            f"tracking ({tracking['evaluator']}, the frames the tracker was given, every target "
            f"from its first frame): HOTA {tracking['HOTA']:.1f}  IDF1 {tracking['IDF1']:.1f}  "
            f"IDSW {tracking['IDSW']}  ({tracking['gt_ids']} targets)"
        )
    det = summary["detections"]
    if det["precision"] is not None and det["recall"] is not None:
        lines.append(
            f"detections after the seam merge: precision {det['precision']:.1f} %  "
            f"recall {det['recall']:.1f} %"
        )
    if summary.get("video"):
        lines.append(f"video: {summary['video']}")
    lines.extend(f"note: {note}" for note in summary["notes"])
    return lines
