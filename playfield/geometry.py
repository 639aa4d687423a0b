"""Integer boxes as the tracker uses them: [cx, cy, w, h] in pixels.

A box covers the half-open pixel ranges [x0, x1) x [y0, y1) with x0 = cx - w // 2 and
x1 = x0 + w (likewise for y). `edges_to_box` and `box_to_edges` are exact inverses, so a box
can be cut at a column (the seam) and put back together without losing a pixel.
"""

from __future__ import annotations

from collections.abc import Sequence

Edges = tuple[int, int, int, int]  # x0, y0, x1, y1: exclusive right and bottom edges
Record = tuple[int, float, list[int]]  # a detection: (class id, score, [cx, cy, w, h])
TrackInfo = tuple[int, int, float, int, int, int, int, float]  # (_id, clas, score, cx, cy, w, h, v)

FIELD_WIDTH = 1280
FIELD_HEIGHT = 640
WINDOW = 640  # side of the square detector window; the seam is the column WINDOW


def box_to_edges(box: Sequence[float]) -> Edges:
    """[cx, cy, w, h] -> (x0, y0, x1, y1), exclusive right/bottom edges."""
    cx, cy, w, h = (int(v) for v in box)
    x0 = cx - w // 2
    y0 = cy - h // 2
    return x0, y0, x0 + w, y0 + h


def edges_to_box(x0: float, y0: float, x1: float, y1: float) -> list[int]:
    """(x0, y0, x1, y1) -> [cx, cy, w, h] as plain ints."""
    left, top, right, bottom = int(x0), int(y0), int(x1), int(y1)
    w, h = right - left, bottom - top
    return [left + w // 2, top + h // 2, w, h]


def clip_edges(edges: Edges, x_lo: int, y_lo: int, x_hi: int, y_hi: int) -> Edges | None:
    """Intersection of edges with a rectangle, or None when it is empty."""
    x0, y0, x1, y1 = edges
    x0, y0, x1, y1 = max(x0, x_lo), max(y0, y_lo), min(x1, x_hi), min(y1, y_hi)
    if x1 <= x0 or y1 <= y0:
        return None
    return x0, y0, x1, y1


def iou(a: Sequence[float], b: Sequence[float]) -> float:
    """Intersection over union of two [cx, cy, w, h] boxes (edges from box_to_edges)."""
    ax0, ay0, ax1, ay1 = box_to_edges(a)
    bx0, by0, bx1, by1 = box_to_edges(b)
    iw = min(ax1, bx1) - max(ax0, bx0)
    ih = min(ay1, by1) - max(ay0, by0)
    if iw <= 0 or ih <= 0:
        return 0.0
    inter = iw * ih
    union = (ax1 - ax0) * (ay1 - ay0) + (bx1 - bx0) * (by1 - by0) - inter
    return inter / union if union > 0 else 0.0
