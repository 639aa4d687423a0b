"""The demo's video: each frame annotated with what the tracker reported, and a writer.

Drawn on a copy of the frame: the seam (yellow), every ground-truth target (thin grey box), the
tracker's records (a box in a colour per track id, with a label "#id class speed px/ms" on a
filled background in the same colour), recent host actions (a ring; red with "CAPTURE" when the
action captured a target). The strip below the play field holds the HUD (frame, simulated
time, tracks drawn, targets present, captures, tracker time) and a legend.

Labels stay inside the frame and are shifted down (or up) when they would cover one already
placed. Text is black or white, whichever contrasts more with its background.

Video is H.264 in MP4 (plays inline in browsers) through the ffmpeg binary that the
`imageio-ffmpeg` package ships; without it, OpenCV's MPEG-4 Part 2 writer (`mp4v`), or MJPG.
"""

from __future__ import annotations

import subprocess
from collections.abc import Iterable, Mapping, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, cast

import cv2
import numpy as np

from .geometry import FIELD_HEIGHT, FIELD_WIDTH, WINDOW, TrackInfo, box_to_edges
from .sprites import CLASS_BY_ID

if TYPE_CHECKING:
    from .host import Action
    from .scene import Frame

Color = tuple[int, ...]  # BGR
Rect = tuple[int, int, int, int]  # x0, y0, x1, y1 in pixels, exclusive right and bottom

SEAM = (0, 255, 255)
TRUTH = (170, 170, 170)
CAPTURE = (0, 0, 255)
ACTION = (255, 255, 255)
HUD_BACKGROUND = (28, 28, 28)
HUD_TEXT = (220, 220, 220)
FONT = cv2.FONT_HERSHEY_SIMPLEX
LABEL_SCALE = 0.45
ACTION_FRAMES = 12  # an action's ring stays this many frames


def track_color(track_id: int) -> Color:
    """A saturated BGR colour per track id, hues spread so neighbours differ."""
    hue = (int(track_id) * 47) % 180
    pixel = np.array([[[hue, 220, 255]]], np.uint8)
    return tuple(int(c) for c in cv2.cvtColor(pixel, cv2.COLOR_HSV2BGR)[0, 0])


def text_color(background: Color) -> Color:
    """Black or white, whichever has the larger contrast ratio (WCAG) against `background`."""

    def linear(c: float) -> float:
        c /= 255.0
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4

    b, g, r = (linear(float(c)) for c in background)
    luminance = 0.2126 * r + 0.7152 * g + 0.0722 * b
    return (0, 0, 0) if (luminance + 0.05) / 0.05 >= 1.05 / (luminance + 0.05) else (255, 255, 255)


def _overlaps(a: Rect, b: Rect) -> bool:
    return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]


class LabelPlacer:
    """Places text labels with a filled background inside a region, avoiding earlier labels."""

    def __init__(self, width: int, height: int, scale: float = LABEL_SCALE) -> None:
        self.width, self.height, self.scale = width, height, scale
        self.placed: list[Rect] = []

    def place(self, text: str, anchor_x: int, top: int, bottom: int) -> Rect:
        """Rectangle (x0, y0, x1, y1) for `text`: above the box whose top edge is `top`, else
        below its bottom edge, moved by label heights until it covers no earlier label."""
        (tw, th), base = cv2.getTextSize(text, FONT, self.scale, 1)
        w, h = tw + 6, th + base + 4
        x0 = min(max(anchor_x, 0), self.width - w)
        first = top - h if top - h >= 0 else min(bottom, self.height - h)
        candidates = [first]
        for k in range(1, 8):
            candidates += [first - k * h, first + k * h]
        for y0 in candidates:
            if 0 <= y0 <= self.height - h:
                rect = (x0, y0, x0 + w, y0 + h)
                if not any(_overlaps(rect, other) for other in self.placed):
                    break
        else:
            y0 = min(max(first, 0), self.height - h)
            rect = (x0, y0, x0 + w, y0 + h)
        self.placed.append(rect)
        return rect


def draw_label(img: np.ndarray, text: str, rect: Rect, background: Color) -> None:
    x0, y0, x1, y1 = rect
    cv2.rectangle(img, (x0, y0), (x1 - 1, y1 - 1), background, -1)
    (_, th), base = cv2.getTextSize(text, FONT, LABEL_SCALE, 1)
    cv2.putText(
        img, text, (x0 + 3, y0 + 2 + th), FONT, LABEL_SCALE, text_color(background), 1, cv2.LINE_AA
    )


def _legend(img: np.ndarray, x: int, y: int) -> None:
    """Samples and names of what the frame shows, left to right from (x, y) (text baseline)."""
    items = (
        ("track box", "track"),
        ("ground truth", "truth"),
        ("seam", "seam"),
        ("capture", "capture"),
    )
    for name, kind in items:
        if kind == "track":
            cv2.rectangle(img, (x, y - 11), (x + 18, y + 1), track_color(3), 2)
        elif kind == "truth":
            cv2.rectangle(img, (x, y - 11), (x + 18, y + 1), TRUTH, 1)
        elif kind == "seam":
            cv2.line(img, (x + 9, y - 13), (x + 9, y + 3), SEAM, 1)
        else:
            cv2.circle(img, (x + 9, y - 5), 7, CAPTURE, 2)
        cv2.putText(img, name, (x + 24, y), FONT, 0.45, HUD_TEXT, 1, cv2.LINE_AA)
        (tw, _), _ = cv2.getTextSize(name, FONT, 0.45, 1)
        x += 24 + tw + 22


def annotate(
    frame: Frame,
    outputs: Sequence[TrackInfo],
    actions: Iterable[Action] = (),
    tracker_ms: float | None = None,
    captures: int | None = None,
    show_truth: bool = True,
    names: Mapping[int, str] | None = None,
) -> np.ndarray:
    """A copy of the frame with the seam, ground truth, the tracker's records and the host's
    recent actions drawn on it, and the HUD and legend in the strip below the play field.
    Labels name a track's class by `names` (class id -> name; default the play field's).
    "targets present" counts the targets visible in the frame (its ground truth)."""
    img = frame.image.copy()
    cv2.line(img, (WINDOW, 0), (WINDOW, FIELD_HEIGHT - 1), SEAM, 1)
    if show_truth:
        for t in frame.truth:
            x0, y0, x1, y1 = box_to_edges(t.box)
            cv2.rectangle(img, (x0, y0), (x1 - 1, y1 - 1), TRUTH, 1)
    labels = LabelPlacer(FIELD_WIDTH, FIELD_HEIGHT)
    known = names if names is not None else {c: k.name for c, k in CLASS_BY_ID.items()}
    pending = []
    for rec in outputs:
        tid, clas, _, cx, cy, w, h, v = rec
        x0, y0, x1, y1 = box_to_edges([cx, cy, w, h])
        color = track_color(tid)
        cv2.rectangle(img, (x0, y0), (x1 - 1, y1 - 1), color, 2)
        name = known.get(clas, str(clas))
        text = f"#{tid} {name} {v:+.2f} px/ms"
        pending.append((text, labels.place(text, x0, y0, y1), color))
    for text, rect, color in pending:  # after every box, so no box line crosses a label
        draw_label(img, text, rect, color)
    for act in actions:
        age = frame.index - act.frame
        if 0 <= age < ACTION_FRAMES:
            captured = act.captured_id is not None
            cv2.circle(img, (act.x, act.y), 14 + age, CAPTURE if captured else ACTION, 2)
            if captured:
                text = "CAPTURE"
                draw_label(img, text, labels.place(text, act.x + 18, act.y - 8, act.y + 8), CAPTURE)
    if img.shape[0] > FIELD_HEIGHT:
        hud = img[FIELD_HEIGHT:]
        hud[:] = HUD_BACKGROUND
        line = (
            f"frame {frame.index:4d}   t {frame.time_ms / 1000:6.2f} s   "
            f"tracks drawn {len(outputs)}   targets present {len(frame.truth)}"
        )
        if captures is not None:
            line += f"   captures {captures}"
        if tracker_ms is not None:
            line += f"   tracker {tracker_ms:.2f} ms"
        rows = img.shape[0] - FIELD_HEIGHT
        cv2.putText(hud, line, (12, min(24, rows - 4)), FONT, 0.55, HUD_TEXT, 1, cv2.LINE_AA)
        if rows >= 56:
            _legend(hud, 12, min(54, rows - 6))
    return img


class VideoWriter:
    """Writes BGR frames of one size to H.264 MP4 through imageio-ffmpeg's ffmpeg, else through
    OpenCV (mp4v, then MJPG in AVI). `path` and `codec` say what was written; `note` says why
    when it is not H.264."""

    def __init__(
        self, out_dir: Path, size: tuple[int, int], fps: float, stem: str = "demo"
    ) -> None:
        self.size = size
        self.note: str | None = None
        self._process: subprocess.Popen[bytes] | None = None
        self._writer: cv2.VideoWriter | None = None
        self.path: Path
        self.codec: str
        try:
            import imageio_ffmpeg

            exe = imageio_ffmpeg.get_ffmpeg_exe()
        except (ImportError, RuntimeError) as exc:
            self.note = f"no H.264 encoder ({exc}); install imageio-ffmpeg"
        else:
            self.path, self.codec = out_dir / f"{stem}.mp4", "H.264"
            width, height = size
            self._process = subprocess.Popen(
                [
                    exe,
                    "-y",
                    "-loglevel",
                    "error",
                    "-f",
                    "rawvideo",
                    "-pix_fmt",
                    "bgr24",
                    "-s",
                    f"{width}x{height}",
                    "-r",
                    f"{fps:.6f}",
                    "-i",
                    "-",
                    "-c:v",
                    "libx264",
                    "-preset",
                    "veryfast",
                    "-crf",
                    "20",
                    "-pix_fmt",
                    "yuv420p",
                    "-movflags",
                    "+faststart",
                    str(self.path),
                ],
                stdin=subprocess.PIPE,
                stderr=subprocess.PIPE,
            )
            return
        for name, fourcc, codec in (
            (f"{stem}.mp4", "mp4v", "MPEG-4 Part 2"),
            (f"{stem}.avi", "MJPG", "Motion JPEG"),
        ):
            path = out_dir / name
            # OpenCV's own stubs lack this module-level function.
            fourcc_code = cv2.VideoWriter_fourcc(*fourcc)  # type: ignore[attr-defined]
            writer = cv2.VideoWriter(str(path), fourcc_code, fps, size)
            if writer.isOpened():
                self._writer, self.path, self.codec = writer, path, codec
                return
            writer.release()
        raise RuntimeError("no video encoder: neither imageio-ffmpeg nor OpenCV's mp4v or MJPG")

    def write(self, image: np.ndarray) -> None:
        if self._process is not None:
            assert self._process.stdin is not None  # opened with stdin=PIPE
            self._process.stdin.write(np.ascontiguousarray(image).tobytes())
        else:
            cast(cv2.VideoWriter, self._writer).write(image)

    def close(self) -> None:
        if self._process is not None:
            process, self._process = self._process, None
            assert process.stdin is not None and process.stderr is not None  # both PIPE
            process.stdin.close()
            errors = process.stderr.read().decode(errors="replace").strip()
            process.stderr.close()
            if process.wait() != 0:
                raise RuntimeError(f"ffmpeg could not write {self.path}: {errors}")
        elif self._writer is not None:
            self._writer.release()
            self._writer = None
