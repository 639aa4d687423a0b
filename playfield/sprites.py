"""The target classes of the play field and their sprites.

Every class has its own shape, colour and size so that a detector can tell them apart. Class
ids follow the tracker's conventions: ids in `BUFFS` (0..6) move along the fixed vertical path
below while they run, ids in `DUALR` (42, 43) are the wide twin targets.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from functools import cache
from typing import Any

import cv2
import numpy as np

# Class ids the tracker treats specially (tracker.Track.BUFFS / tracker.Track.DUALR).
BUFFS = (0, 1, 2, 3, 4, 5, 6)
DUALR = (42, 43)

# Vertical path of BUFFS targets: y = A * sin(B * x + C) + D, x and y in frame pixels. The tracker
# coasts confirmed BUFFS tracks along the same curve (with its y offset of 100 folded into D).
PATH_A = 71.3123166
PATH_B = 0.0103128545
PATH_C = -1.069477199
PATH_D = 256.637925 + 100


def path_y(x: float) -> float:
    """Vertical centre of a BUFFS target whose horizontal centre is x (float pixels)."""
    return PATH_A * math.sin(PATH_B * x + PATH_C) + PATH_D


@dataclass(frozen=True)
class TargetClass:
    id: int
    name: str
    width: int  # sprite size in pixels (even, so the box centre is a whole pixel)
    height: int
    color: tuple[int, int, int]  # BGR body colour
    speed: tuple[float, float]  # (min, max) leftward speed in px/ms
    on_path: bool = False  # follows path_y (BUFFS classes)
    can_drift: bool = False  # may turn round and drift slowly to the right


CLASSES = (
    TargetClass(0, "gem", 28, 28, (235, 220, 40), (0.15, 0.45), on_path=True),
    TargetClass(3, "orb", 36, 36, (60, 60, 230), (0.10, 0.35), on_path=True),
    TargetClass(5, "star", 44, 44, (40, 210, 250), (0.08, 0.30), on_path=True),
    TargetClass(7, "beetle", 48, 32, (40, 150, 40), (0.05, 0.25), can_drift=True),
    TargetClass(11, "crate", 56, 56, (40, 100, 170), (0.05, 0.20), can_drift=True),
    TargetClass(18, "bird", 64, 40, (200, 80, 200), (0.20, 0.50)),
    TargetClass(26, "cart", 80, 56, (150, 150, 150), (0.08, 0.30), can_drift=True),
    TargetClass(42, "twin_a", 112, 48, (30, 200, 120), (0.10, 0.40)),
    TargetClass(43, "twin_b", 128, 64, (180, 120, 30), (0.08, 0.30)),
)
CLASS_BY_ID = {c.id: c for c in CLASSES}


def _shade(color: tuple[int, ...], factor: float) -> tuple[int, ...]:
    return tuple(int(max(0, min(255, c * factor))) for c in color)


def _draw_shape(cls: TargetClass, canvas: np.ndarray, color: Any) -> None:
    """Draws the class's silhouette onto `canvas` (h x w) in `color`; also used for the mask."""
    w, h = cls.width, cls.height
    dark = color if canvas.ndim == 2 else _shade(color, 0.55)
    light = color if canvas.ndim == 2 else _shade(color, 1.35)
    if cls.name == "gem":
        pts = np.array([[w // 2, 0], [w - 1, h // 2], [w // 2, h - 1], [0, h // 2]], np.int32)
        cv2.fillConvexPoly(canvas, pts, color)
        cv2.line(canvas, (0, h // 2), (w - 1, h // 2), dark, 2)
    elif cls.name == "orb":
        cv2.circle(canvas, (w // 2, h // 2), w // 2 - 1, color, -1)
        cv2.circle(canvas, (w // 2, h // 2), w // 4, dark, 3)
        cv2.circle(canvas, (w // 3, h // 3), 3, light, -1)
    elif cls.name == "star":
        r_out, r_in = w / 2 - 1, w / 5
        star = []
        for k in range(10):
            r = r_out if k % 2 == 0 else r_in
            a = -math.pi / 2 + k * math.pi / 5
            star.append([w / 2 + r * math.cos(a), h / 2 + r * math.sin(a)])
        cv2.fillPoly(canvas, [np.round(star).astype(np.int32)], color)
    elif cls.name == "beetle":
        cv2.ellipse(canvas, (w // 2, h // 2), (w // 2 - 6, h // 2 - 3), 0, 0, 360, color, -1)
        for k in (-1, 0, 1):
            x = w // 2 + k * 10
            cv2.line(canvas, (x, 0), (x, h - 1), dark, 2)
        cv2.line(canvas, (6, h // 2), (w - 6, h // 2), dark, 2)
    elif cls.name == "crate":
        cv2.rectangle(canvas, (0, 0), (w - 1, h - 1), color, -1)
        cv2.rectangle(canvas, (0, 0), (w - 1, h - 1), dark, 4)
        cv2.line(canvas, (0, 0), (w - 1, h - 1), dark, 4)
        cv2.line(canvas, (w - 1, 0), (0, h - 1), dark, 4)
    elif cls.name == "bird":
        body = np.array([[0, h // 2], [w // 2, 0], [w - 1, h // 2], [w // 2, h - 1]], np.int32)
        cv2.fillConvexPoly(canvas, body, color)
        cv2.circle(canvas, (w // 6, h // 2 - 2), 4, light, -1)
    elif cls.name == "cart":
        cv2.rectangle(canvas, (0, 0), (w - 1, h - 17), color, -1)
        cv2.rectangle(canvas, (4, 4), (w - 5, h - 21), light, 3)
        for x in (w // 4, 3 * w // 4):
            cv2.circle(canvas, (x, h - 9), 8, dark, -1)
    elif cls.name == "twin_a":
        r = h // 2 - 1
        cv2.circle(canvas, (r + 1, h // 2), r, color, -1)
        cv2.circle(canvas, (w - r - 2, h // 2), r, color, -1)
        cv2.rectangle(canvas, (r, h // 2 - 5), (w - r - 1, h // 2 + 5), dark, -1)
    elif cls.name == "twin_b":
        s = 3 * w // 8  # two tall blocks joined by a bar
        cv2.rectangle(canvas, (0, 0), (s - 1, h - 1), color, -1)
        cv2.rectangle(canvas, (w - s, 0), (w - 1, h - 1), color, -1)
        cv2.rectangle(canvas, (s, h // 2 - 8), (w - 1 - s, h // 2 + 8), dark, -1)
        cv2.circle(canvas, (s // 2, h // 2), s // 4, light, -1)
        cv2.circle(canvas, (w - 1 - s // 2, h // 2), s // 4, light, -1)
    else:  # pragma: no cover - every catalogued class has a shape
        raise ValueError(f"no sprite for class {cls.name!r}")


@cache
def sprite(class_id: int) -> tuple[np.ndarray, np.ndarray]:
    """(image h x w x 3 uint8 BGR, mask h x w bool) of a class; cached, do not modify."""
    cls = CLASS_BY_ID[class_id]
    image: np.ndarray = np.zeros((cls.height, cls.width, 3), np.uint8)
    mask: np.ndarray = np.zeros((cls.height, cls.width), np.uint8)
    _draw_shape(cls, image, cls.color)
    _draw_shape(cls, mask, 255)
    # Stretch the drawing so the silhouette touches all four sides: the sprite rectangle is then
    # the tight box of the target, which is what ground truth reports.
    rows, cols = np.flatnonzero(mask.any(axis=1)), np.flatnonzero(mask.any(axis=0))
    crop = np.s_[rows[0] : rows[-1] + 1, cols[0] : cols[-1] + 1]
    size = (cls.width, cls.height)
    image = cv2.resize(image[crop], size, interpolation=cv2.INTER_NEAREST)
    mask = cv2.resize(mask[crop], size, interpolation=cv2.INTER_NEAREST)
    # Shapes drawn in dark shades can land on pure black; keep such pixels opaque and non-black
    # so that "sprite pixel" and "mask pixel" mean the same thing.
    hole = (mask > 0) & (image.max(axis=2) == 0)
    image[hole] = (1, 1, 1)
    image.setflags(write=False)
    mask = mask > 0
    mask.setflags(write=False)
    return image, mask
