"""Our tracker against the trackers a user would otherwise pick, on the same detections.

A detection stream is made once per scene: a `tracker.Tracker` runs its own `detect(frame)`
(both windows through the detector, seam-straddling halves merged) on every frame; what the
detector returned for each window and the resulting full-frame records `(class, score, [cx,
cy, w, h])` are stored (and, given a cache directory, kept on disk between runs). Every tracker
then gets exactly those detections, frame by frame:

- ours, in the specified and in the refined mode: a `Tracker` whose predictor hands out the
  stored window records, so each call runs its whole cycle (its own seam merge, match,
  deal_unmatched_tracks, deal_unmatched_detects, postprocess and the output records) on the
  simulated clock of the scene;
- the peers: the specified merge's full-frame boxes as corner coordinates with their scores
  (and classes where the peer takes them), through the peer's documented per-frame update,
  with its default settings.

No host acts during a comparison (the response is always "no action"), so nothing a tracker
outputs changes the scene or the detections the next tracker sees. Detector time is excluded
everywhere; a tracker's time per frame includes turning the records into its input type,
which a user of that tracker would do too. Scores come from TrackEval (see `evaluation`).

Streams: "model" (the module's ONNX detector; skipped with a note when the model files are
not there) and "noisy truth" (ground-truth detections with injected misses, jitter and false
positives).
"""

from __future__ import annotations

import logging
import statistics
import time
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Protocol, TypeVar

import numpy as np

from . import evaluation
from .clock import simulated_clock
from .detection import DetectionNoise, GroundTruthPredictor, SupportsPredict
from .geometry import Record, box_to_edges
from .scene import Frame, Scene, TargetTruth

if TYPE_CHECKING:
    from pathlib import Path
    from types import ModuleType

    import norfair
    from numpy.typing import NDArray
    from supervision import Detections

    from tracker import Tracker

_T = TypeVar("_T")
# What a tracker of the comparison gives for a stream: its tracks in each frame, and the time
# of each frame in ms.
RunResult = tuple[list[evaluation.TrackFrame], list[float]]

NO_ACTION = [0, 0, False, 0]
NOISY = DetectionNoise(miss_rate=0.1, jitter_px=2.0, false_positives=0.3)


@dataclass
class Stream:
    name: str
    times_ms: list[float] = field(default_factory=list)  # simulated time of each frame
    truth: list[list[TargetTruth]] = field(default_factory=list)
    # full-frame records per frame (seam merged)
    detections: list[list[Record]] = field(default_factory=list)
    # What the detector returned for each frame: (left, right) records in window coordinates,
    # before the shift and the seam merge. Our trackers replay these through their own
    # `detect`, so a tracker with another seam merge gets the detector's view, not ours.
    windows: list[tuple[list[Record], list[Record]]] = field(default_factory=list)
    # Whether every visible target is scored from its first frame (a real game's targets enter
    # from either side), not only once it has reached the right window (the play field's rule:
    # its targets enter on the right, where the specified tracker opens tracks).
    every_target: bool = False


class Source(Protocol):
    """What a stream is made from: a `Scene` or a real game (`playfield.games.GameSource`)."""

    @property
    def time_ms(self) -> float: ...
    def frames(self, n: int, /) -> Iterable[Frame]: ...


class Runner(Protocol):
    """A tracker of the comparison: ours in either mode, or a peer."""

    name: str

    def run(self, stream: Stream) -> RunResult: ...


class RecordingPredictor:
    """Wraps a predictor and keeps a copy of every list of records it returns."""

    def __init__(self, inner: SupportsPredict) -> None:
        self.inner = inner
        self.calls: list[list[Record]] = []

    def predict(self, window: Any) -> list[Record]:
        records = self.inner.predict(window)
        self.calls.append([(c, s, list(b)) for c, s, b in records])
        return records


class ReplayPredictor:
    """Stands in for the detector of a replaying `Tracker`: `predict` hands out the records put
    in `pending`, one list per call (left window first in dual mode), whatever the window."""

    def __init__(self) -> None:
        self.pending: list[list[Record]] = []

    def predict(self, window: Any) -> list[Record]:
        return self.pending.pop(0) if self.pending else []


# The frame a replaying tracker is called with: `detect` cuts its two windows from it and hands
# them to the ReplayPredictor, which ignores them.
_BLANK = np.zeros((640, 1280, 3), np.uint8)


def make_stream(
    name: str,
    frames: int,
    seed: int,
    *,
    predictor: Callable[[Any], SupportsPredict] | None = None,
    precision: str = "fp32",
    model: str | Path | None = None,
    tracker_module: Any = None,
    scene_args: Mapping[str, Any] | None = None,
    source: Callable[[], Source] | None = None,
    every_target: bool = False,
) -> Stream:
    """Runs `frames` frames of `source()` (default Scene(seed, **scene_args)) through
    `Tracker.detect`. `predictor(scene)` builds the detector put on the tracker; None keeps the
    module's own model (`precision`), or the file `model` names. `every_target` is the stream's
    scoring rule."""
    if tracker_module is None:
        import tracker as tracker_module
    scene = source() if source is not None else Scene(seed=seed, **(scene_args or {}))
    stream = Stream(name, every_target=every_target)
    try:
        with simulated_clock(tracker_module, scene):
            settings: dict[str, Any] = {"precision": precision}
            if model is not None:
                settings["detector_model"] = str(model)
            det = tracker_module.Tracker(settings)
            # A missing model fails here, before any frame is drawn.
            inner = predictor(scene) if predictor is not None else det.predictor
            det.predictor = recorder = RecordingPredictor(inner)
            for frame in scene.frames(frames):
                stream.times_ms.append(frame.time_ms)
                stream.truth.append(frame.truth)
                recorder.calls.clear()
                records = det.detect(frame.image)
                stream.detections.append([(c, s, list(b)) for c, s, b in records])
                left, right = recorder.calls
                stream.windows.append((left, right))
    finally:
        close = getattr(scene, "close", None)
        if close is not None:
            close()
    return stream


def cached_stream(
    cache_dir: str | Path | None, key: object, make: Callable[[], _T], prefix: str = ""
) -> _T:
    """The value stored under `key` in `cache_dir`, or `make()` stored there (a stream, or the
    matrix's peer scores, whose files are named with `prefix`). Values are pickled; the key must
    name everything the value depends on."""
    if cache_dir is None:
        return make()
    import hashlib
    import pickle
    from pathlib import Path

    digest = hashlib.sha256(repr(key).encode()).hexdigest()[:16]
    path = Path(cache_dir) / f"{prefix}{digest}.pkl"
    if path.exists():
        with open(path, "rb") as fh:
            return pickle.load(fh)
    value = make()
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_suffix(".tmp")
    with open(tmp, "wb") as fh:
        pickle.dump(value, fh, protocol=pickle.HIGHEST_PROTOCOL)
    tmp.replace(path)
    return value


def model_digest(
    tracker_module: Any, precision: str, model: str | Path | None = None
) -> str | None:
    """SHA-256 prefix of the model file the module's Predictor loads (or of `model`), for cache
    keys; None when it cannot be found."""
    import hashlib
    from pathlib import Path

    name = "pelmox_int8.onnx" if precision == "int8" else "pelmox_fp32.onnx"
    here = Path(tracker_module.__file__).parent
    places = (Path(model),) if model is not None else (here / name, here.parent / name)
    for path in places:
        if path.exists():
            return hashlib.sha256(path.read_bytes()).hexdigest()[:16]
    return None


def noisy_truth(source: Any, noise: DetectionNoise, seed: int) -> GroundTruthPredictor:
    """The noisy-truth detector of a source: a game's false detections take its own classes,
    the play field's its sprites'."""
    if isinstance(source, Scene):
        return GroundTruthPredictor(source, noise, seed=seed)
    return GroundTruthPredictor(source, noise, seed=seed, classes=source.classes)


def stream_for(
    kind: str,
    frames: int,
    seed: int,
    *,
    precision: str = "fp32",
    model: str | Path | None = None,
    noise: DetectionNoise = NOISY,
    tracker_module: Any = None,
    cache_dir: str | Path | None = None,
    scene_args: Mapping[str, Any] | None = None,
    source: Callable[[], Source] | None = None,
    source_key: tuple[object, ...] = (),
    every_target: bool = False,
) -> Stream:
    """The `kind` stream ("model" or "noisy") of `frames` frames of Scene(seed, **scene_args),
    or of `source()` (a real game; `source_key` names it in the cache key), from the cache when
    it holds it. The noisy stream's false detections take a game's own classes (`noisy_truth`).
    The model stream raises FileNotFoundError or RuntimeError when the module's detector cannot
    be built."""
    if tracker_module is None:
        import tracker as tracker_module
    # The default scene keeps the keys its streams were cached under.
    scene_key: tuple[object, ...] = (tuple(sorted(scene_args.items())),) if scene_args else ()
    scene_key += source_key
    if kind == "model":
        label = f"model ({precision})" if model is None else f"model ({model})"
        key: tuple[object, ...] = (
            "model",
            2,
            frames,
            seed,
            precision,
            model_digest(tracker_module, precision, model),
            *scene_key,
        )
        return cached_stream(
            cache_dir,
            key,
            lambda: make_stream(
                label,
                frames,
                seed,
                precision=precision,
                model=model,
                tracker_module=tracker_module,
                scene_args=scene_args,
                source=source,
                every_target=every_target,
            ),
        )
    if kind == "noisy":
        label = (
            f"noisy truth (miss {noise.miss_rate:g}, jitter {noise.jitter_px:g} px, "
            f"{noise.false_positives:g} false/window)"
        )
        key = ("noisy", 2, frames, seed, repr(noise), *scene_key)
        return cached_stream(
            cache_dir,
            key,
            lambda: make_stream(
                label,
                frames,
                seed,
                tracker_module=tracker_module,
                predictor=lambda s: noisy_truth(s, noise, seed),
                scene_args=scene_args,
                source=source,
                every_target=every_target,
            ),
        )
    raise ValueError(f"unknown stream {kind!r}; choose from 'model', 'noisy'")


def _corners(
    records: Sequence[Record],
) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.int_]]:
    """Records -> (N, 4) float corners x0, y0, x1, y1, (N,) scores, (N,) classes."""
    if not records:
        return np.empty((0, 4)), np.empty(0), np.empty(0, int)
    xyxy = np.array([box_to_edges(b) for _, _, b in records], float)
    return xyxy, np.array([s for _, s, _ in records], float), np.array([c for c, _, _ in records])


def _ltwh(x0: float, y0: float, x1: float, y1: float) -> tuple[float, float, float, float]:
    return (float(x0), float(y0), float(x1 - x0), float(y1 - y0))


def refined_tracker(
    tracker_module: Any, settings: Mapping[str, Any] | None = None
) -> Callable[[dict[str, Any]], Tracker]:
    """Builds a tracker in the refined mode from a settings dict (with `settings` added)."""
    extra = dict(settings or {})
    return lambda args: tracker_module.Tracker(dict(args, refine=True, **extra))


def _run_detections_tracker(
    sv: ModuleType, stream: Stream, update: Callable[[Detections], Detections]
) -> RunResult:
    """Runs a tracker that takes and returns `sv.Detections` over the stream, timing each frame's
    update with the conversion of its records. Detections that come back without a track (id -1,
    immature or unmatched tracks) are left out."""
    frames: list[evaluation.TrackFrame] = []
    times: list[float] = []
    for records in stream.detections:
        start = time.perf_counter()
        xyxy, scores, classes = _corners(records)
        dets = sv.Detections(xyxy=xyxy, confidence=scores, class_id=classes.astype(int))
        out = update(dets)
        times.append((time.perf_counter() - start) * 1000.0)
        # Both peers return their tracks with tracker_id and confidence set.
        frames.append(
            [
                (int(tid), _ltwh(*box), float(conf))
                for box, tid, conf in zip(out.xyxy, out.tracker_id, out.confidence)  # type: ignore[arg-type]
                if tid >= 0
            ]
        )
    return frames, times


class Ours:
    """Our tracker on a stream: each frame's window records are handed to its own `detect`
    through a stand-in predictor, so the rest of the cycle (seam merge, match, unmatched
    tracks and detections, pruning, output) runs as in a host, on the scene's clock. The time
    per frame covers the whole call, seam merge included."""

    name = "tracker (ours)"

    def __init__(
        self,
        tracker_module: Any = None,
        *,
        make: Callable[[dict[str, Any]], Tracker] | None = None,
        name: str | None = None,
    ) -> None:
        if tracker_module is None:
            import tracker as tracker_module
        self.module = tracker_module
        self.make: Callable[[dict[str, Any]], Tracker] = make or tracker_module.Tracker
        if name is not None:
            self.name = name

    def run(self, stream: Stream) -> RunResult:
        clock = _Clock()
        frames: list[evaluation.TrackFrame] = []
        times: list[float] = []
        with simulated_clock(self.module, clock):
            clock.time_ms = stream.times_ms[0] if stream.times_ms else 0.0
            trk = self.make({})
            trk.predictor = replay = ReplayPredictor()
            for t_ms, (left, right) in zip(stream.times_ms, stream.windows):
                clock.time_ms = t_ms
                replay.pending = [
                    [(c, s, list(b)) for c, s, b in left],
                    [(c, s, list(b)) for c, s, b in right],
                ]
                start = time.perf_counter()
                outputs = trk(_BLANK, list(NO_ACTION))
                times.append((time.perf_counter() - start) * 1000.0)
                frames.append(evaluation.info_to_tracks(outputs))
        return frames, times


class Refined(Ours):
    name = "tracker, refined (ours)"

    def __init__(
        self, tracker_module: Any = None, settings: Mapping[str, Any] | None = None
    ) -> None:
        if tracker_module is None:
            import tracker as tracker_module
        super().__init__(tracker_module, make=refined_tracker(tracker_module, settings))


class _Clock:
    time_ms = 0.0


class ByteTrack:
    name = "ByteTrack (supervision)"

    def __init__(self) -> None:
        import supervision as sv

        self.sv = sv
        self.version = _version("supervision")

    def run(self, stream: Stream) -> RunResult:
        tracker = self.sv.ByteTrack(frame_rate=30)
        return _run_detections_tracker(self.sv, stream, tracker.update_with_detections)


class Norfair:
    name = "Norfair"

    def __init__(self) -> None:
        import norfair

        self.norfair = norfair
        self.version = _version("norfair-enough") or _version("norfair")

    def run(self, stream: Stream) -> RunResult:
        nf = self.norfair
        # The bounding-box setup of Norfair's detector demos: IoU distance, threshold 0.7.
        tracker = nf.Tracker(distance_function="iou", distance_threshold=0.7)
        frames: list[evaluation.TrackFrame] = []
        times: list[float] = []
        # Norfair logs a warning for every estimate whose corners have crossed.
        log = logging.getLogger("norfair.distances")
        level = log.level
        log.setLevel(logging.ERROR)
        try:
            self._frames(tracker, stream, frames, times)
        finally:
            log.setLevel(level)
        return frames, times

    def _frames(
        self,
        tracker: norfair.Tracker,
        stream: Stream,
        frames: list[evaluation.TrackFrame],
        times: list[float],
    ) -> None:
        nf = self.norfair
        for records in stream.detections:
            start = time.perf_counter()
            xyxy, scores, classes = _corners(records)
            dets = [
                nf.Detection(points=box.reshape(2, 2), scores=np.array([s, s]), label=int(c))
                for box, s, c in zip(xyxy, scores, classes)
            ]
            objects = tracker.update(detections=dets)
            times.append((time.perf_counter() - start) * 1000.0)
            # `update` returns the active objects, which have ids; every detection has scores.
            frames.append(
                [
                    (
                        int(o.id),  # type: ignore[arg-type]
                        _ltwh(*o.estimate.reshape(4)),
                        float(o.last_detection.scores.mean()),  # type: ignore[union-attr]
                    )
                    for o in objects
                ]
            )


class Sort:
    name = "SORT (sort-tracker-py)"

    def __init__(self) -> None:
        from sort_tracker import Sort as sort_class

        self.sort_class = sort_class
        self.version = _version("sort-tracker-py")

    def run(self, stream: Stream) -> RunResult:
        tracker = self.sort_class()
        frames: list[evaluation.TrackFrame] = []
        times: list[float] = []
        for records in stream.detections:
            start = time.perf_counter()
            xyxy, scores, _ = _corners(records)
            out = tracker.update(
                np.column_stack([xyxy, scores]) if len(scores) else np.empty((0, 5))
            )
            times.append((time.perf_counter() - start) * 1000.0)
            # Rows are x0, y0, x1, y1, the last detection's score, id.
            frames.append([(int(row[-1]), _ltwh(*row[:4]), float(row[4])) for row in out])
        return frames, times


class OcSort:
    """OC-SORT from Roboflow's `trackers` package: a maintained NumPy/SciPy implementation (no
    torch, nothing downloaded at run time), unlike BoxMOT's (which needs torch) or the `ocsort`
    package (last released 2022, pins SciPy 1.9 and lap 0.4)."""

    name = "OC-SORT (trackers)"

    def __init__(self) -> None:
        import warnings

        with warnings.catch_warnings():  # deprecation notices of its dependencies at import
            warnings.simplefilter("ignore")
            import supervision as sv
            from trackers import OCSORTTracker
        self.sv = sv
        self.tracker_class = OCSORTTracker
        self.version = _version("trackers")

    def run(self, stream: Stream) -> RunResult:
        return _run_detections_tracker(self.sv, stream, self.tracker_class().update)


PEERS: tuple[type[Runner], ...] = (ByteTrack, Norfair, Sort, OcSort)


def _version(dist: str) -> str | None:
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version(dist)
    except PackageNotFoundError:
        return None


def _median(values: Sequence[float]) -> float | None:
    return round(statistics.median(values), 4) if values else None


SCORES = ("HOTA", "DetA", "AssA", "MOTA", "IDF1", "IDSW")


def parse_seeds(text: str) -> list[int]:
    """ "1-5" -> [1, 2, 3, 4, 5]; "1,3,7" -> [1, 3, 7]; both forms can be mixed ("1-3,9")."""
    seeds: list[int] = []
    for part in text.split(","):
        part = part.strip()
        if not part:
            continue
        lo, sep, hi = part.partition("-")
        if sep:
            if int(hi) < int(lo):
                raise ValueError(f"empty seed range {part!r}")
            seeds.extend(range(int(lo), int(hi) + 1))
        else:
            seeds.append(int(part))
    if not seeds:
        raise ValueError("no seeds given")
    return seeds


def compare(
    frames: int = 600,
    seed: int = 1,
    *,
    seeds: Iterable[int] | None = None,
    streams: Sequence[str] = ("model", "noisy"),
    precision: str = "fp32",
    model: str | Path | None = None,
    noise: DetectionNoise = NOISY,
    peers: Iterable[type[Runner]] = PEERS,
    refined: bool = True,
    tracker_module: Any = None,
    progress: Callable[[str], None] | None = None,
    cache_dir: str | Path | None = None,
    settings: Mapping[str, Any] | None = None,
) -> tuple[list[dict[str, Any]], list[str]]:
    """Runs every tracker over every stream of every seed (`seeds`, else just `seed`). Returns
    (rows, notes): one dict per (stream, tracker) with the TrackEval scores (means over the
    seeds; None without TrackEval), their standard deviations under "sd" (None for one seed),
    the median tracker time per frame in ms (median of the per-seed medians) and its ratio to
    our specified mode's, and the notes on what was skipped. `cache_dir` keeps the streams
    between runs; `settings` are added to the refined mode's `{"refine": True}`; `model` names
    the model stream's detector file (default the module's bundled one)."""
    if tracker_module is None:
        import tracker as tracker_module
    seeds = list(seeds) if seeds is not None else [seed]
    say = progress or (lambda message: None)
    notes: list[str] = []
    runners: list[Runner] = [Ours(tracker_module)]
    for runner_class in ((Refined,) if refined else ()) + tuple(peers):
        try:
            runners.append(
                runner_class(tracker_module, settings)
                if runner_class is Refined
                else runner_class()
            )
        except ImportError as exc:
            notes.append(
                f"{runner_class.name}: not installed ({exc.name}); pip install '.[compare]'"
            )
    if not evaluation.available():
        notes.append("TrackEval is not installed: no scores (pip install '.[compare]')")
    # (stream name, tracker) -> list of per-seed result dicts
    per_seed: dict[tuple[str, str], list[dict[str, Any]]] = {}
    for kind in streams:
        if kind not in ("model", "noisy"):
            raise ValueError(f"unknown stream {kind!r}; choose from 'model', 'noisy'")
    for one_seed in seeds:
        for kind in streams:
            say(f"detections: {kind} stream, {frames} frames of seed {one_seed}")
            try:
                stream = stream_for(
                    kind,
                    frames,
                    one_seed,
                    precision=precision,
                    model=model,
                    noise=noise,
                    tracker_module=tracker_module,
                    cache_dir=cache_dir,
                )
            except (FileNotFoundError, RuntimeError) as exc:
                note = f"model stream skipped: the module's detector could not be built ({exc})"
                if note not in notes:
                    notes.append(note)
                continue
            outputs: dict[str, list[evaluation.TrackFrame]] = {}
            times: dict[str, list[float]] = {}
            for runner in runners:
                say(f"{stream.name}, seed {one_seed}: {runner.name}")
                outputs[runner.name], times[runner.name] = runner.run(stream)
            det = evaluation.detector_scores(stream.truth, stream.detections)
            scores = (
                evaluation.evaluate_many(stream.truth, outputs, every_target=stream.every_target)
                if evaluation.available()
                else {}
            )
            for runner in runners:
                result = dict(
                    scores.get(runner.name, {}),
                    median_ms=_median(times[runner.name]),
                    detector_precision=det["precision"],
                    detector_recall=det["recall"],
                )
                per_seed.setdefault((stream.name, runner.name), []).append(result)
    rows: list[dict[str, Any]] = []
    for (stream_name, name), results in per_seed.items():
        runner = next(r for r in runners if r.name == name)
        row: dict[str, Any] = {
            "stream": stream_name,
            "tracker": name,
            "version": getattr(runner, "version", None),
            "seeds": seeds,
            "sd": {},
        }
        for key in SCORES + ("median_ms", "detector_precision", "detector_recall"):
            values: list[Any] = [r.get(key) for r in results]
            if any(v is None for v in values):
                row[key], row["sd"][key] = None, None
                continue
            if key == "median_ms":
                row[key] = round(statistics.median(values), 4)
                continue
            row[key] = round(statistics.mean(values), 4 if key != "IDSW" else 1)
            row["sd"][key] = (
                round(statistics.stdev(values), 4 if key != "IDSW" else 1)
                if len(values) > 1
                else None
            )
        rows.append(row)
    for row in rows:
        ours = next(r for r in rows if r["stream"] == row["stream"] and r["tracker"] == Ours.name)
        row["time_ratio"] = (
            round(row["median_ms"] / ours["median_ms"], 2)
            if row["median_ms"] and ours["median_ms"]
            else None
        )
    return rows, notes


COLUMNS = (
    ("stream", "detections"),
    ("tracker", "tracker"),
    ("HOTA", "HOTA"),
    ("DetA", "DetA"),
    ("AssA", "AssA"),
    ("MOTA", "MOTA"),
    ("IDF1", "IDF1"),
    ("IDSW", "ID switches"),
    ("median_ms", "ms / frame (median)"),
    ("time_ratio", "time / ours"),
)


def markdown_table(rows: Iterable[Mapping[str, Any]]) -> str:
    def cell(row: Mapping[str, Any], key: str) -> str:
        value = row[key]
        if value is None:
            return "–"
        sd = row.get("sd", {}).get(key)
        if key in ("HOTA", "DetA", "AssA", "MOTA", "IDF1"):
            text = f"{100 * value:.1f}"
            return text if sd is None else f"{text} ± {100 * sd:.1f}"
        if key == "IDSW":
            text = f"{value:g}"
            return text if sd is None else f"{value:.1f} ± {sd:.1f}"
        if key == "median_ms":
            return f"{value:.3f}"
        if key == "time_ratio":
            return f"{value:.2f}×" if value < 10 else f"{value:.0f}×"
        return str(value)

    lines = ["| " + " | ".join(title for _, title in COLUMNS) + " |", "|" + "---|" * len(COLUMNS)]
    for row in rows:
        lines.append("| " + " | ".join(cell(row, k) for k, _ in COLUMNS) + " |")
    return "\n".join(lines) + "\n"


def report(
    rows: Sequence[Mapping[str, Any]],
    notes: Iterable[str],
    frames: int,
    seed: int,
    seeds: list[int] | None = None,
) -> str:
    """The markdown written by `python -m playfield compare`: table, detector figures, notes."""
    parts = [markdown_table(rows)]
    seen: list[str] = []
    for row in rows:
        if row["stream"] not in seen:
            seen.append(row["stream"])
            p, r = row["detector_precision"], row["detector_recall"]
            parts.append(
                f"- {row['stream']}: detector precision {p}, recall {r} (IoU 0.5, class-matched)"
            )
    versions = sorted({f"{row['tracker']} {row['version']}" for row in rows if row["version"]})
    runs = (
        f"{frames} frames of seed {seed}"
        if not seeds or len(seeds) == 1
        else f"{frames} frames of each of the seeds {_seed_text(seeds)}; mean ± sd over seeds, "
        "time the median of the per-seed medians"
    )
    parts.append(
        f"- {runs}; HOTA/DetA/AssA/MOTA/IDF1 in %, by "
        f"{evaluation.evaluator_version() or 'no evaluator'}; "
        "peers: " + (", ".join(versions) or "none") + ", default settings"
    )
    parts.append(
        "- every tracker gets the same detections: the peers the specified seam merge's "
        "full-frame records, our modes the two windows' records through their own "
        "`detect`; detector time excluded; no host actions"
    )
    if any(row["tracker"] == Refined.name for row in rows):
        parts.append(f'- {Refined.name}: `Tracker({{"refine": True}})`')
    parts.extend(f"- note: {note}" for note in notes)
    return "\n".join(parts) + "\n"


def _seed_text(seeds: list[int]) -> str:
    if seeds == list(range(seeds[0], seeds[-1] + 1)):
        return f"{seeds[0]}-{seeds[-1]}"
    return ",".join(str(s) for s in seeds)
