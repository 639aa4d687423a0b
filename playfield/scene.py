"""A seeded, deterministic play field with ground truth.

Time is simulated: frame k is shown at `time_ms` = the sum of the first k frame intervals, each
about `interval_ms` with jitter and the odd stall. Everything random comes from NumPy generators
seeded from `seed`, split into independent streams (background, spawning, timing), so what
the host does to the scene (captures) does not change when or what the scene spawns next, except
that a capture frees a place under the `max_targets` cap.
"""

from __future__ import annotations

import math
from collections.abc import Iterable, Iterator
from dataclasses import dataclass, field

import cv2
import numpy as np

from .geometry import FIELD_HEIGHT, FIELD_WIDTH, WINDOW, Edges, clip_edges, edges_to_box
from .sprites import CLASS_BY_ID, CLASSES, path_y, sprite

Occluder = tuple[int, int, int, int, tuple[int, ...]]  # x0, y0, x1, y1, BGR colour


@dataclass(frozen=True)
class TargetTruth:
    """One visible target in one frame. `box` is [cx, cy, w, h] in frame pixels, clipped to the
    play field (the part a camera can see); occluders do not shrink it, `visibility` says how
    much of the sprite is actually visible (0 < visibility <= 1, parts outside the field count
    as hidden). `speed` is the true horizontal speed in px/ms (negative = moving left)."""

    id: int
    clas: int
    box: tuple[int, ...]
    visibility: float
    speed: float

    @property
    def straddles_seam(self) -> bool:
        cx, _, w, _ = self.box
        x0 = cx - w // 2
        return x0 < WINDOW < x0 + w


@dataclass
class Frame:
    index: int  # 0-based frame number
    time_ms: float  # simulated time of the frame, ms since the scene started
    dt_ms: float  # interval since the previous frame
    image: np.ndarray  # height x 1280 x 3 uint8 BGR; rows 0..639 are the play field
    truth: list[TargetTruth]  # per visible target, in drawing order (back to front)

    def truth_by_id(self) -> dict[int, TargetTruth]:
        return {t.id: t for t in self.truth}


@dataclass
class _Target:
    id: int
    clas: int
    x: float  # centre, float frame pixels
    vx: float  # px/ms
    lane: float  # vertical centre for targets off the path
    bob_amp: float
    bob_period: float
    bob_phase: float
    turn_x: float | None = None  # where a drifter turns round
    drift_vx: float = 0.0
    y: float = field(default=0.0)

    def place(self, t_ms: float) -> None:
        cls = CLASS_BY_ID[self.clas]
        if cls.on_path:
            self.y = path_y(self.x)
        else:
            self.y = self.lane + self.bob_amp * math.sin(
                2 * math.pi * t_ms / self.bob_period + self.bob_phase
            )

    def edges(self) -> Edges:
        """Integer sprite rectangle (x0, y0, x1, y1) in frame pixels, unclipped."""
        cls = CLASS_BY_ID[self.clas]
        x0 = int(math.floor(self.x + 0.5)) - cls.width // 2
        y0 = int(math.floor(self.y + 0.5)) - cls.height // 2
        return x0, y0, x0 + cls.width, y0 + cls.height


def make_background(
    rng: np.random.Generator, width: int = FIELD_WIDTH, height: int = FIELD_HEIGHT
) -> np.ndarray:
    """Textured field: a vertical sky-to-ground gradient, blurred noise blotches and a tile grid."""
    yy = np.linspace(0.0, 1.0, height, dtype=np.float32)[:, None, None]
    top = np.array([120, 90, 60], np.float32)  # BGR
    bottom = np.array([50, 95, 70], np.float32)
    img = np.broadcast_to(top * (1 - yy) + bottom * yy, (height, width, 3)).copy()
    # Mostly brightness texture with a little colour, like grass and soil seen from above.
    coarse: np.ndarray = rng.normal(0.0, 1.0, (height // 32 + 1, width // 32 + 1)).astype(
        np.float32
    )
    coarse = cv2.resize(coarse, (width, height), interpolation=cv2.INTER_CUBIC)
    fine = cv2.GaussianBlur(rng.normal(0.0, 1.0, (height, width)).astype(np.float32), (0, 0), 1.2)
    tint: np.ndarray = rng.normal(0.0, 1.0, (height // 64 + 1, width // 64 + 1, 3)).astype(
        np.float32
    )
    tint = cv2.resize(tint, (width, height), interpolation=cv2.INTER_CUBIC)
    img += (16.0 * coarse + 9.0 * fine)[:, :, None] + 6.0 * tint
    img[::40, :, :] -= 18.0
    img[:, ::40, :] -= 18.0
    return np.clip(img, 0, 255).astype(np.uint8)


def make_occluders(
    rng: np.random.Generator, count: int, height: int = FIELD_HEIGHT, width: int = FIELD_WIDTH
) -> list[Occluder]:
    """Static foreground posts (x0, y0, x1, y1, BGR), kept away from the seam band so that seam
    merging and occlusion can be looked at separately."""
    posts: list[Occluder] = []
    while len(posts) < count:
        w = int(rng.integers(14, 30))
        x0 = int(rng.integers(60, width - 60 - w))
        if x0 + w > WINDOW - 60 and x0 < WINDOW + 60:
            continue
        y0 = int(rng.integers(0, height // 3))
        y1 = int(rng.integers(2 * height // 3, height + 1))
        color = tuple(int(c) for c in rng.integers(20, 70, 3))
        posts.append((x0, y0, x0 + w, y1, color))
    return posts


class Scene:
    """The play field. Iterate `frames(n)`; between frames the host may `act` on it.

    Parameters (all keyword): `seed`; `height` of the frame (>= 640, rows below 640 are a HUD
    strip); `interval_ms`, `jitter_ms` (standard deviation) and `stall_rate` (chance that a frame
    takes two intervals) of the frame clock; `max_targets` alive at once; `spawn_per_s`;
    `drift_rate` (share of driftable targets that turn round); `occluders` (number of posts);
    `warmup_ms` of simulated play before the first frame so the field starts populated.
    """

    def __init__(
        self,
        seed: int = 0,
        *,
        height: int = 720,
        interval_ms: float = 33.0,
        jitter_ms: float = 3.0,
        stall_rate: float = 0.02,
        max_targets: int = 10,
        spawn_per_s: float = 2.0,
        drift_rate: float = 0.25,
        occluders: int = 3,
        warmup_ms: float = 4000.0,
        classes: Iterable[int] | None = None,
    ) -> None:
        if height < FIELD_HEIGHT:
            raise ValueError(f"height must be at least {FIELD_HEIGHT}, got {height}")
        self.seed = seed
        self.height = height
        self.interval_ms = float(interval_ms)
        self.jitter_ms = float(jitter_ms)
        self.stall_rate = float(stall_rate)
        self.max_targets = int(max_targets)
        self.spawn_per_s = float(spawn_per_s)
        self.drift_rate = float(drift_rate)
        self.classes = tuple(classes) if classes is not None else tuple(c.id for c in CLASSES)
        streams = np.random.SeedSequence(seed).spawn(3)
        self._rng_spawn = np.random.default_rng(streams[0])
        self._rng_clock = np.random.default_rng(streams[1])
        rng_look = np.random.default_rng(streams[2])
        self.background = make_background(rng_look)
        self.occluders = make_occluders(rng_look, occluders)
        self._occluded = np.zeros((FIELD_HEIGHT, FIELD_WIDTH), bool)
        for x0, y0, x1, y1, _ in self.occluders:
            self._occluded[y0:y1, x0:x1] = True
        self._empty = self._draw_occluders(self.background.copy())
        self._targets: list[_Target] = []  # alive, in drawing order (back to front)
        self._next_id = 0
        self._sim_ms = -float(warmup_ms)
        self.index = -1
        self.current: Frame | None = None  # the most recent Frame
        self.captured: list[tuple[int, int]] = []  # (frame index, target id) of every capture
        while self._sim_ms < 0:
            self._advance(min(self.interval_ms, -self._sim_ms))

    # -- simulation ---------------------------------------------------------------------------

    def _spawn(self) -> None:
        rng = self._rng_spawn
        cls = CLASS_BY_ID[self.classes[int(rng.integers(len(self.classes)))]]
        speed = float(rng.uniform(*cls.speed))
        margin = cls.height / 2 + 8
        target = _Target(
            id=self._next_id,
            clas=cls.id,
            x=FIELD_WIDTH + cls.width / 2,
            vx=-speed,
            lane=float(rng.uniform(margin, FIELD_HEIGHT - margin)),
            bob_amp=float(rng.uniform(0.0, 6.0)),
            bob_period=float(rng.uniform(800, 2500)),
            bob_phase=float(rng.uniform(0, 2 * math.pi)),
        )
        drift = rng.random() < self.drift_rate  # drawn for every class: keeps the stream aligned
        turn_x = float(rng.uniform(450, 1100))
        drift_vx = float(rng.uniform(0.05, 0.12))
        if cls.can_drift and drift:
            target.turn_x, target.drift_vx = turn_x, drift_vx
        self._next_id += 1
        self._targets.append(target)

    def _advance(self, dt: float) -> None:
        """Moves the world on by dt ms: motion, leaving targets, spawning."""
        self._sim_ms += dt
        for t in self._targets:
            t.x += t.vx * dt
            if t.turn_x is not None and t.vx < 0 and t.x <= t.turn_x:
                t.vx = t.drift_vx
            t.place(self._sim_ms)
        self._targets = [t for t in self._targets if not self._gone(t)]
        # Spawning is a Poisson process sampled once per step; the draw happens every step so the
        # stream does not depend on how many targets are alive.
        spawn = self._rng_spawn.random() < 1.0 - math.exp(-self.spawn_per_s * dt / 1000.0)
        if spawn and len(self._targets) < self.max_targets:
            self._spawn()
            self._targets[-1].place(self._sim_ms)

    @staticmethod
    def _gone(t: _Target) -> bool:
        x0, _, x1, _ = t.edges()
        return x1 <= 0 or x0 >= FIELD_WIDTH + 2 and t.vx > 0

    def _next_interval(self) -> float:
        rng = self._rng_clock
        dt = self.interval_ms + rng.normal(0.0, self.jitter_ms)
        if rng.random() < self.stall_rate:
            dt += self.interval_ms
        return float(np.clip(dt, 0.5 * self.interval_ms, 3.0 * self.interval_ms))

    # -- rendering ----------------------------------------------------------------------------

    def _draw_occluders(self, image: np.ndarray) -> np.ndarray:
        for x0, y0, x1, y1, color in self.occluders:
            cv2.rectangle(image, (x0, y0), (x1 - 1, y1 - 1), color, -1)
            cv2.line(image, (x0 + 3, y0), (x0 + 3, y1 - 1), tuple(c + 40 for c in color), 2)
        return image

    def empty_field(self) -> np.ndarray:
        """The play field (640 x 1280) as it looks without targets: background and posts."""
        return self._empty.copy()

    def _render(self) -> tuple[np.ndarray, list[TargetTruth]]:
        field_img = self.background.copy()
        owner = np.full((FIELD_HEIGHT, FIELD_WIDTH), -1, np.int32)
        drawn: list[tuple[_Target, Edges | None, int]] = []
        for t in self._targets:
            img, mask = sprite(t.clas)
            x0, y0, x1, y1 = t.edges()
            clipped = clip_edges((x0, y0, x1, y1), 0, 0, FIELD_WIDTH, FIELD_HEIGHT)
            drawn.append((t, clipped, int(mask.sum())))
            if clipped is None:
                continue
            cx0, cy0, cx1, cy1 = clipped
            sub = mask[cy0 - y0 : cy1 - y0, cx0 - x0 : cx1 - x0]
            field_img[cy0:cy1, cx0:cx1][sub] = img[cy0 - y0 : cy1 - y0, cx0 - x0 : cx1 - x0][sub]
            owner[cy0:cy1, cx0:cx1][sub] = t.id
        owner[self._occluded] = -1
        self._draw_occluders(field_img)
        truth: list[TargetTruth] = []
        for t, clipped, area in drawn:
            if clipped is None:
                continue
            cx0, cy0, cx1, cy1 = clipped
            visible = int(np.count_nonzero(owner[cy0:cy1, cx0:cx1] == t.id))
            if visible == 0:
                continue
            truth.append(
                TargetTruth(
                    id=t.id,
                    clas=t.clas,
                    box=tuple(edges_to_box(*clipped)),
                    visibility=round(visible / area, 4),
                    speed=t.vx,
                )
            )
        image = np.zeros((self.height, FIELD_WIDTH, 3), np.uint8)
        image[:FIELD_HEIGHT] = field_img
        return image, truth

    def _draw_hud(self, image: np.ndarray, frame_index: int, time_ms: float) -> None:
        if self.height <= FIELD_HEIGHT:
            return
        hud = image[FIELD_HEIGHT:]
        hud[:] = (28, 28, 28)
        text = (
            f"frame {frame_index:5d}   t {time_ms / 1000:7.2f} s   "
            f"targets {len(self._targets)}   captures {len(self.captured)}"
        )
        baseline = min(hud.shape[0] - 8, 30)
        cv2.putText(
            hud,
            text,
            (12, baseline),
            cv2.FONT_HERSHEY_SIMPLEX,
            0.6,
            (220, 220, 220),
            1,
            cv2.LINE_AA,
        )

    # -- public API -----------------------------------------------------------------------------

    @property
    def time_ms(self) -> float:
        """Simulated time of the current frame (0 before the first frame)."""
        return max(self._sim_ms, 0.0) if self.current is None else self.current.time_ms

    def step(self) -> Frame:
        """Advances one frame interval and returns the new Frame."""
        dt = self._next_interval()
        self._advance(dt)
        self.index += 1
        image, truth = self._render()
        self._draw_hud(image, self.index, self._sim_ms)
        self.current = Frame(self.index, self._sim_ms, dt, image, truth)
        return self.current

    def frames(self, n: int) -> Iterator[Frame]:
        """Yields the next n frames; the scene advances lazily, so acting on it between frames
        (captures) affects the frames that follow."""
        for _ in range(n):
            yield self.step()

    def target_at(self, x: int, y: int, margin: int = 0) -> int | None:
        """Id of the front-most alive target whose sprite rectangle (grown by `margin` pixels)
        contains the point (x, y) of the current frame, or None."""
        for t in reversed(self._targets):
            x0, y0, x1, y1 = t.edges()
            if x0 - margin <= x < x1 + margin and y0 - margin <= y < y1 + margin:
                return t.id
        return None

    def capture(self, target_id: int) -> None:
        """Removes a target from the scene (it is absent from every later frame)."""
        before = len(self._targets)
        self._targets = [t for t in self._targets if t.id != target_id]
        if len(self._targets) == before:
            raise KeyError(f"no alive target {target_id}")
        self.captured.append((self.index, target_id))

    def alive_ids(self) -> list[int]:
        return [t.id for t in self._targets]
