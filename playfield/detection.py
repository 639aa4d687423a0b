"""Detection records from ground truth, in the format of the module's detector.

A record is `(class_id: int, score: float, [cx, cy, w, h])` with plain Python ints in the
coordinates of the 640 x 640 window it was found in. The tracker insists on exact `int`/`float`
types, so nothing NumPy-typed leaks out of here.

The ground-truth detector sees, in each window, the part of every visible target's box that
lies inside that window; a target straddling the seam therefore yields a left part and a right
part, as a real detector would, and the tracker merges them. Misses, jitter and false positives
are drawn from a generator seeded by (seed, frame index, window), so the records of a window do
not depend on call order or on how many windows were asked before.
"""

from __future__ import annotations

import time
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Protocol

import numpy as np

from .geometry import FIELD_HEIGHT, WINDOW, Record, box_to_edges, clip_edges, edges_to_box
from .sprites import CLASSES, TargetClass

if TYPE_CHECKING:
    from .scene import Frame, TargetTruth

LEFT, RIGHT = 0, WINDOW  # column offsets of the two windows


class SupportsPredict(Protocol):
    """A detector as `Tracker.predictor` uses it: the module's `Predictor`, a
    `GroundTruthPredictor` or a wrapper of either; `predict(window)` gives its records."""

    def predict(self, window: Any, /) -> list[Record]: ...


class HasCurrentFrame(Protocol):
    """A source of frames as the ground-truth detector reads it: a `Scene` or a
    `playfield.games.GameSource`, whose `current` is the frame last made."""

    @property
    def current(self) -> Frame | None: ...


def windows(image: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The left and right 640 x 640 windows of a frame, as views (no copy)."""
    if image.shape[0] < FIELD_HEIGHT or image.shape[1] != 2 * WINDOW:
        raise ValueError(
            f"frame must be at least {FIELD_HEIGHT} rows by {2 * WINDOW} columns, "
            f"got {image.shape[:2]}"
        )
    return image[:WINDOW, :WINDOW], image[:WINDOW, WINDOW:]


def window_offset(window: np.ndarray, image: np.ndarray) -> int | None:
    """Column offset (0 or 640) of `window` inside `image`, found from the view's memory
    position; None when `window` is not a 640 x 640 view into `image`'s top rows."""
    if window.shape[:2] != (WINDOW, WINDOW) or window.strides != image.strides:
        return None
    delta = window.__array_interface__["data"][0] - image.__array_interface__["data"][0]
    if delta % image.strides[1] != 0:
        return None
    offset = delta // image.strides[1]
    return offset if offset in (LEFT, RIGHT) else None


def to_frame(records: Iterable[Record], offset: int) -> list[Record]:
    """Window records -> new records in frame coordinates (cx shifted by the offset)."""
    return [(c, s, [b[0] + offset, b[1], b[2], b[3]]) for c, s, b in records]


@dataclass(frozen=True)
class DetectionNoise:
    """How the ground-truth detector errs.

    miss_rate: chance to drop a record; min_visibility: targets less visible than this are
    never found; jitter_px: standard deviation of the centre error (sizes get half of it);
    false_positives: mean number of spurious records per window; min_width: window parts of a
    seam-straddling target narrower than this are not found."""

    miss_rate: float = 0.0
    min_visibility: float = 0.25
    jitter_px: float = 0.0
    false_positives: float = 0.0
    min_width: int = 6


def truth_detections(
    truth: Iterable[TargetTruth],
    offset: int,
    *,
    noise: DetectionNoise = DetectionNoise(),
    rng: np.random.Generator | None = None,
    classes: Sequence[TargetClass] | None = None,
) -> list[Record]:
    """Records for the window at column `offset` (0 or 640) from a frame's ground truth. False
    positives take the id and size of one of `classes` (default: the play field's)."""
    if rng is None:
        rng = np.random.default_rng(0)
    pool = CLASSES if classes is None else classes
    records: list[Record] = []
    for t in truth:
        edges = clip_edges(box_to_edges(t.box), offset, 0, offset + WINDOW, WINDOW)
        # Draw every random number for every target so one target's fate does not shift the
        # stream for the next.
        miss = rng.random()
        jitter = rng.normal(0.0, 1.0, 4)
        score = float(rng.uniform(0.6, 0.99))
        if edges is None or t.visibility < noise.min_visibility:
            continue
        x0, y0, x1, y1 = edges
        if x1 - x0 < noise.min_width or miss < noise.miss_rate:
            continue
        cx, cy, w, h = edges_to_box(x0 - offset, y0, x1 - offset, y1)
        if noise.jitter_px > 0:
            cx += int(round(jitter[0] * noise.jitter_px))
            cy += int(round(jitter[1] * noise.jitter_px))
            w = max(2, w + int(round(jitter[2] * noise.jitter_px / 2)))
            h = max(2, h + int(round(jitter[3] * noise.jitter_px / 2)))
        records.append((int(t.clas), round(score, 4), [int(cx), int(cy), int(w), int(h)]))
    for _ in range(int(rng.poisson(noise.false_positives)) if noise.false_positives else 0):
        cls = pool[int(rng.integers(len(pool)))]
        cx = int(rng.integers(cls.width // 2, WINDOW - cls.width // 2))
        cy = int(rng.integers(cls.height // 2, WINDOW - cls.height // 2))
        records.append(
            (cls.id, round(float(rng.uniform(0.5, 0.7)), 4), [cx, cy, cls.width, cls.height])
        )
    return records


class GroundTruthPredictor:
    """Stands in for the module's `Predictor`: `predict(window)` returns the records of that
    window of the scene's current frame.

    The window must be one of the two views the tracker cuts from the frame it was given (the
    scene's current frame); the predictor finds out which one from the view's position in
    memory. A copied window cannot be placed that way: pass `offset` explicitly, or use
    `records(offset)`. `detect_ms` accumulates the time spent here, so callers can tell
    detector time from tracker time. `classes` are those its false positives take (default: the
    play field's; a game's own for a `GameSource`)."""

    def __init__(
        self,
        scene: HasCurrentFrame,
        noise: DetectionNoise = DetectionNoise(),
        seed: int = 0,
        *,
        classes: Sequence[TargetClass] | None = None,
    ) -> None:
        self.scene = scene
        self.noise = noise
        self.seed = seed
        self.classes = tuple(classes) if classes is not None else None
        self.detect_ms = 0.0
        self.calls = 0

    def records(self, offset: int, frame: Frame | None = None) -> list[Record]:
        frame = frame if frame is not None else self.scene.current
        if frame is None:
            raise RuntimeError("the scene has not produced a frame yet")
        rng = np.random.default_rng([self.seed, frame.index, offset])
        return truth_detections(
            frame.truth, offset, noise=self.noise, rng=rng, classes=self.classes
        )

    def predict(self, window: Any, offset: int | None = None) -> list[Record]:
        start = time.perf_counter()
        window = np.asarray(window)
        if window.shape[:2] != (WINDOW, WINDOW):
            raise ValueError("Image size must be 640x640")
        frame = self.scene.current
        if offset is None:
            offset = window_offset(window, frame.image) if frame is not None else None
            if offset is None:
                raise ValueError(
                    "window is not a view of the scene's current frame; pass offset=0 or offset=640"
                )
        out = self.records(offset, frame)
        self.calls += 1
        self.detect_ms += (time.perf_counter() - start) * 1000.0
        return out
