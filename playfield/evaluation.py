"""Tracking quality from a third-party evaluator, and the detector's precision and recall.

Tracking metrics come from TrackEval (`pip install trackeval`, the reference implementation of
HOTA by its authors; it also has CLEAR-MOT and the identity metrics). The run is written as a
MOTChallenge sequence and read back through TrackEval's own `MotChallenge2DBox` dataset, so
reading, IoU similarity, the removal of outputs on ignored targets and every metric are
TrackEval's code; nothing here scores a track.

Ground truth a tracker cannot be asked to follow goes in as MOTChallenge "distractor" rows
(class 8): targets less visible than `min_visibility`, and, on the play field, targets before
their centre has reached the right window (the specified tracker opens tracks only there; a
target the field started with in the left half is never required). A real game's targets enter
from either side: its streams count every visible target from its first frame (`every_target`).
TrackEval removes an output matched (IoU >= 0.5) to a distractor and then the distractor
itself: no miss, no false positive. Classes are not compared: the scores are for class-agnostic
tracking.

`detector_scores` counts detections against ground truth itself (IoU >= 0.5, same class,
one-to-one, best IoU first); it needs nothing beyond the standard library.
"""

from __future__ import annotations

import contextlib
import io
import tempfile
from collections.abc import Iterable, Mapping, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

from .geometry import WINDOW, Record, TrackInfo, box_to_edges, iou

if TYPE_CHECKING:
    from .scene import TargetTruth

PEDESTRIAN, DISTRACTOR = 1, 8  # MOTChallenge class ids: scored, ignored
SEQUENCE = "playfield"

# One tracker's output in one frame: (track id, (left, top, w, h) in pixels, score) per track.
TrackFrame = list[tuple[int, tuple[float, float, float, float], float]]


def evaluator_version() -> str | None:
    """'trackeval X.Y.Z', or None when TrackEval is not installed."""
    try:
        from importlib.metadata import PackageNotFoundError, version

        return f"trackeval {version('trackeval')}"
    except PackageNotFoundError:
        return None


def available() -> bool:
    try:
        import trackeval  # noqa: F401
    except ImportError:
        return False
    return True


def truth_rows(
    truth_frames: Sequence[Sequence[TargetTruth]],
    min_visibility: float = 0.25,
    burn_in: int = 0,
    *,
    every_target: bool = False,
) -> list[tuple[float, ...]]:
    """MOTChallenge gt rows (frame, id, left, top, w, h, 1, class, visibility) for a run;
    `truth_frames[k]` is the list of TargetTruth of frame k. Frames before `burn_in` are left
    out. A target is required once its centre has reached the right window, or, with
    `every_target`, from its first frame (a real game's targets enter from either side)."""
    rows: list[tuple[float, ...]] = []
    eligible: set[int] = set()
    for k, truth in enumerate(truth_frames):
        for t in truth:
            if every_target or t.box[0] >= WINDOW:
                eligible.add(t.id)
        if k < burn_in:
            continue
        for t in truth:
            x0, y0, _, _ = box_to_edges(t.box)
            scored = t.visibility >= min_visibility and t.id in eligible
            rows.append(
                (
                    k + 1,
                    t.id,
                    x0,
                    y0,
                    t.box[2],
                    t.box[3],
                    1,
                    PEDESTRIAN if scored else DISTRACTOR,
                    round(float(t.visibility), 4),
                )
            )
    return rows


def track_rows(track_frames: Sequence[TrackFrame], burn_in: int = 0) -> list[tuple[float, ...]]:
    """MOTChallenge result rows from `track_frames[k]`, a list of (id, (left, top, w, h), score)
    for frame k."""
    rows: list[tuple[float, ...]] = []
    for k, tracks in enumerate(track_frames):
        if k < burn_in:
            continue
        for tid, (x0, y0, w, h), score in tracks:
            rows.append(
                (
                    k + 1,
                    int(tid),
                    _num(x0),
                    _num(y0),
                    _num(w),
                    _num(h),
                    round(float(score), 4),
                    -1,
                    -1,
                    -1,
                )
            )
    return rows


def _num(v: float) -> float:
    v = float(v)
    return int(v) if v.is_integer() else round(v, 3)


def info_to_tracks(outputs: Iterable[TrackInfo]) -> TrackFrame:
    """The tracker's info tuples (_id, clas, score, cx, cy, w, h, v) -> evaluator track rows."""
    tracks: TrackFrame = []
    for rec in outputs:
        x0, y0, x1, y1 = box_to_edges(rec[3:7])
        tracks.append((int(rec[0]), (x0, y0, x1 - x0, y1 - y0), float(rec[2])))
    return tracks


def _write(path: Path, rows: Iterable[Iterable[object]]) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "w", encoding="utf-8") as fh:
        fh.writelines(",".join(str(v) for v in row) + "\n" for row in rows)


def evaluate_many(
    truth_frames: Sequence[Sequence[TargetTruth]],
    runs: Mapping[str, Sequence[TrackFrame]],
    *,
    min_visibility: float = 0.25,
    burn_in: int = 0,
    every_target: bool = False,
) -> dict[str, dict[str, Any]]:
    """Scores several trackers' outputs on one run's ground truth with TrackEval.
    `every_target`: every visible target is required from its first frame (`truth_rows`).

    `runs` maps a name to its track frames (see `track_rows`). Returns {name: metrics} with
    HOTA, DetA, AssA (means over TrackEval's 19 IoU thresholds), MOTA, MOTP, IDF1, IDSW, FP, FN,
    MT, ML and the counts of scored ground-truth targets and instances. Raises ImportError
    when TrackEval is not installed."""
    n = len(truth_frames)
    for name, frames in runs.items():
        if len(frames) != n:
            raise ValueError(f"{name}: {len(frames)} frames of tracks for {n} of ground truth")
    import trackeval

    results = {}
    with tempfile.TemporaryDirectory(prefix="playfield-eval-") as tmp:
        root = Path(tmp)
        _write(
            root / "gt" / SEQUENCE / "gt" / "gt.txt",
            truth_rows(truth_frames, min_visibility, burn_in, every_target=every_target),
        )
        names = {}
        for k, (name, frames) in enumerate(runs.items()):
            names[name] = f"t{k}"  # folder names stay plain whatever the display name
            _write(
                root / "trackers" / names[name] / "data" / f"{SEQUENCE}.txt",
                track_rows(frames, burn_in),
            )
        config = {
            "GT_FOLDER": str(root / "gt"),
            "TRACKERS_FOLDER": str(root / "trackers"),
            "OUTPUT_FOLDER": str(root / "out"),
            "TRACKERS_TO_EVAL": list(names.values()),
            "BENCHMARK": "MOT17",
            "SKIP_SPLIT_FOL": True,
            "SEQ_INFO": {SEQUENCE: n},
            "DO_PREPROC": True,
            "PRINT_CONFIG": False,
        }
        quiet = {"PRINT_CONFIG": False}
        with contextlib.redirect_stdout(io.StringIO()):
            dataset = trackeval.datasets.MotChallenge2DBox(config)
            metrics = (
                trackeval.metrics.HOTA(),
                trackeval.metrics.CLEAR(quiet),
                trackeval.metrics.Identity(quiet),
            )
            for name, folder in names.items():
                raw = dataset.get_raw_seq_data(folder, SEQUENCE)
                data = dataset.get_preprocessed_seq_data(raw, "pedestrian")
                res = {}
                for metric in metrics:
                    res.update(metric.eval_sequence(data))
                results[name] = _summary(res, data)
    return results


def evaluate(
    truth_frames: Sequence[Sequence[TargetTruth]],
    track_frames: Sequence[TrackFrame],
    **options: Any,
) -> dict[str, Any]:
    """`evaluate_many` for one tracker."""
    return evaluate_many(truth_frames, {"tracker": track_frames}, **options)["tracker"]


def _summary(res: dict[str, Any], data: dict[str, Any]) -> dict[str, Any]:
    def mean(key: str) -> float:
        return round(float(res[key].mean()), 6)

    return {
        "HOTA": mean("HOTA"),
        "DetA": mean("DetA"),
        "AssA": mean("AssA"),
        "MOTA": round(float(res["MOTA"]), 6),
        "MOTP": round(float(res["MOTP"]), 6),
        "IDF1": round(float(res["IDF1"]), 6),
        "IDSW": int(res["IDSW"]),
        "FP": int(res["CLR_FP"]),
        "FN": int(res["CLR_FN"]),
        "MT": int(res["MT"]),
        "ML": int(res["ML"]),
        "gt_targets": int(data["num_gt_ids"]),
        "gt_instances": int(data["num_gt_dets"]),
    }


def detector_scores(
    truth_frames: Sequence[Sequence[TargetTruth]],
    detection_frames: Sequence[Sequence[Record]],
    *,
    iou_threshold: float = 0.5,
    min_visibility: float = 0.25,
) -> dict[str, Any]:
    """Precision and recall of full-frame detections `(class, score, [cx, cy, w, h])` against
    ground truth: a detection is a true positive when it overlaps a target of its class with
    IoU >= `iou_threshold` (one-to-one, best IoU first). Targets less visible than
    `min_visibility` are not required, and a detection on one is not counted at all."""
    tp = fp = fn = 0
    for truth, detections in zip(truth_frames, detection_frames, strict=True):
        pairs = sorted(
            (
                (iou(t.box, d[2]), i, j)
                for i, t in enumerate(truth)
                for j, d in enumerate(detections)
                if t.clas == d[0]
            ),
            reverse=True,
        )
        used_t, used_d = set(), set()
        for score, i, j in pairs:
            if score < iou_threshold:
                break
            if i in used_t or j in used_d:
                continue
            used_t.add(i)
            used_d.add(j)
            if truth[i].visibility >= min_visibility:
                tp += 1
        fp += len(detections) - len(used_d)
        fn += sum(
            1 for i, t in enumerate(truth) if t.visibility >= min_visibility and i not in used_t
        )
    return {
        "precision": round(tp / (tp + fp), 4) if tp + fp else None,
        "recall": round(tp / (tp + fn), 4) if tp + fn else None,
        "true_positives": tp,
        "false_positives": fp,
        "false_negatives": fn,
        "iou_threshold": iou_threshold,
    }
