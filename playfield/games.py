"""Real Atari 2600 games as a source of frames with ground truth.

The Arcade Learning Environment (`ale-py`, which bundles the ROMs) runs the game and OCAtari reads
the objects of every emulator frame (category, x, y, w, h) from the console's RAM. A seeded random
policy plays; after a seeded warm-up the source yields host frames, each `skip` emulator frames
(60 Hz) apart, with the 160 x 210 screen stretched onto the 1280 x 640 play field.

Coordinates: an Atari column x covers host columns [8x, 8x + 8); an Atari row y covers the host
rows r with floor(r * 210 / 640) == y (the nearest-neighbour resize), i.e. [ceil(y * 640 / 210),
ceil((y + 1) * 640 / 210)). Truth boxes use the same mapping of their edges, so a box covers
exactly the host pixels of its Atari pixels; an 8 x 10 car is 64 x 30 or 64 x 31.

Boxes: a truth box is what the screen draws of the object, not the RAM's box: OCAtari gives a
position and a fixed size per object kind, while the console draws a third of Freeway's cars a
column to the right of it and Demon Attack's demons a pixel or two aside and in wing-flapping
frames of their own heights. The box is the extent of the pixels that differ from the
background within the RAM box grown by `SNAP` pixels, leaving out other listed objects
(`drawn_edges`); a detector trained on such boxes can match the truth exactly.

Identities: OCAtari keeps no track identity (some games build new objects every frame), so this
module links the objects of consecutive host frames itself; see `IdentityLinker`.

Visibility: OCAtari lists objects the console does not draw (the first 8 columns are blanked,
Asterix keeps its objects through the death pause, some games flicker). A target's visibility is
the share of its box's columns in which some pixel differs from the play's background. The
background is the per-pixel mode of warm-up frames in which every listed object's box (grown by a
pixel) is masked out, so scenery that never moves (lane marks, buildings, the sea bed) belongs to
it and sprites do not, even sprites that stand still; a pixel that no sampled frame showed
uncovered takes the mode of its row (Atari backgrounds are horizontal bands). Targets listed but
with no visible column are left out of the truth, as the play field leaves out a hidden sprite;
their identity still carries through, since linking uses every listed object. One exception: the
console draws the part of a sprite that lies past a screen edge at the other edge (a Freeway
car at x = -3 shows its left three columns at the right edge while its own place is blanked).
Such a target is kept with the box of that wrapped part and visibility 0: it is on the screen,
so a detector that finds it is not wrong, but nobody is asked to find it (`wrapped_edges`).
"""

from __future__ import annotations

import math
import os
import re
from collections import deque
from collections.abc import Iterator, Mapping, Sequence
from dataclasses import dataclass
from types import TracebackType
from typing import Any

import cv2
import numpy as np

from .geometry import FIELD_HEIGHT, FIELD_WIDTH, clip_edges, edges_to_box
from .scene import Frame, TargetTruth
from .sprites import TargetClass

EMULATOR_HZ = 60.0
# Names the rules that make a game's frames and truth (policy, mapping, linking, visibility,
# boxes): raised whenever one of them changes, so that cached streams made under the old rules
# are not replayed.
SOURCE_VERSION = 2
SNAP = 2  # Atari pixels on each side of a RAM box in which its drawn sprite is looked for
SCREEN_WIDTH = 160
SCREEN_HEIGHT = 210  # rows the objects' coordinates refer to; Carnival's screen has 4 more
SCALE_X = FIELD_WIDTH // SCREEN_WIDTH  # 8 host columns per Atari column

# Warm-up: emulator frames played before the first host frame, WARMUP_FRAMES + U[0, WARMUP_SPREAD)
# so that seeds start in different phases of the game.
WARMUP_FRAMES = 120
WARMUP_SPREAD = 600
BACKGROUND_SAMPLES = 64  # warm-up frames (evenly spread) the background mode is taken over
ACTION_HOLD = 4  # emulator frames each drawn action is held, so moves are not pure jitter
FIRE_SHARE = 0.5  # chance that a drawn action is one of the actions that fire
SPEED_FRAMES = 8  # host frames the reported speed is averaged over (positions are whole pixels)


def host_x(x: float) -> int:
    """Host column of the left edge of Atari column x."""
    return int(math.floor(x * SCALE_X))


def host_y(y: float) -> int:
    """First host row that shows Atari row y (the resize maps host row r to row r * 210 // 640)."""
    return -((-int(math.floor(y)) * FIELD_HEIGHT) // SCREEN_HEIGHT)


@dataclass(frozen=True)
class GameTarget:
    """One kind of object a host would follow in a game.

    `category` is OCAtari's name for it; `width` x `height` its usual size in Atari pixels;
    `vx`, `vy` the largest step it makes in one emulator frame (Atari pixels, seen in play);
    `step_y` a one-off vertical step it makes in formation (Space Invaders' rows drop 10 pixels
    when the swarm turns); `color` nominal BGR."""

    category: str
    clas: int
    width: int
    height: int
    vx: int
    vy: int
    color: tuple[int, int, int]
    step_y: int = 0

    def gate(self, skip: int) -> tuple[float, float]:
        """Largest |dx|, |dy| (Atari pixels) between the centres of one object in consecutive
        host frames: its largest move per emulator frame times `skip`, one pixel of slack (RAM
        positions round, and some sprites change width as they animate), and its formation step.
        At skip 2 every gate stays below the spacing of two objects of one category in these
        games (16 pixels along a row, 18 between Space Invaders' rows), so an object moving
        within its gate is nearer to its own last position than to a neighbour's."""
        return self.vx * skip + 1.0, self.vy * skip + 1.0 + self.step_y

    def target_class(self) -> TargetClass:
        width = self.width * SCALE_X
        height = math.ceil(self.height * FIELD_HEIGHT / SCREEN_HEIGHT)
        top = self.vx * SCALE_X * EMULATOR_HZ / 1000.0  # px/ms
        return TargetClass(self.clas, self.category, width, height, self.color, (0.0, top))


@dataclass(frozen=True)
class GameSpec:
    """A game: its canonical name (the ALE id is `ALE/<name>-v5`) and the targets it has."""

    name: str
    targets: tuple[GameTarget, ...]

    @property
    def env_id(self) -> str:
        return f"ALE/{self.name}-v5"

    @property
    def classes(self) -> tuple[TargetClass, ...]:
        return tuple(t.target_class() for t in self.targets)

    def target(self, category: str) -> GameTarget | None:
        for t in self.targets:
            if t.category == category:
                return t
        return None


# Class ids start at 10 in every game: 0..6 and 42, 43 mean special motion to the tracker.
# Sizes are OCAtari's, speeds the largest step per emulator frame seen over thousands of frames
# of random play (ids are only linked within a game, so ids repeat across games).
GAMES: dict[str, GameSpec] = {
    spec.name: spec
    for spec in (
        GameSpec("Freeway", (GameTarget("Car", 10, 8, 10, 1, 0, (80, 80, 200)),)),
        GameSpec(
            "Carnival",
            (
                GameTarget("Rabbit", 10, 8, 15, 1, 0, (170, 170, 170)),
                GameTarget("Duck", 11, 8, 15, 1, 0, (60, 190, 190)),
                GameTarget("Owl", 12, 8, 15, 1, 0, (40, 100, 200)),
                GameTarget("ExtraBullets", 13, 8, 9, 1, 0, (80, 170, 80)),
                GameTarget("FlyingDuck", 14, 16, 15, 1, 1, (60, 190, 190)),
            ),
        ),
        GameSpec(
            "Atlantis",
            (
                GameTarget("GorgonShip", 10, 15, 8, 2, 0, (200, 80, 60)),
                GameTarget("BanditBomber", 11, 9, 7, 2, 1, (173, 48, 125)),
            ),
        ),
        GameSpec(
            "Asterix",
            (
                # Both speed up in later waves: 3 pixels per frame is the fastest seen.
                GameTarget("Enemy", 10, 7, 11, 3, 0, (60, 60, 200)),
                GameTarget("Consumable", 11, 7, 11, 3, 0, (60, 180, 200)),
            ),
        ),
        GameSpec(
            "Seaquest",
            (
                GameTarget("Shark", 10, 8, 7, 2, 1, (80, 200, 90)),
                GameTarget("Submarine", 11, 8, 11, 2, 1, (170, 170, 170)),
                GameTarget("Diver", 12, 8, 11, 1, 1, (200, 72, 66)),
            ),
        ),
        GameSpec("DemonAttack", (GameTarget("Enemy", 10, 16, 7, 2, 2, (180, 60, 200)),)),
        GameSpec(
            "SpaceInvaders",
            (
                GameTarget("Alien", 10, 8, 10, 1, 0, (50, 180, 130), step_y=10),
                GameTarget("Satellite", 11, 7, 8, 1, 0, (122, 25, 151)),
            ),
        ),
    )
}


def _fold(text: str) -> str:
    return re.sub(r"[\s_\-.]+", "", text).lower()


_BY_FOLDED = {_fold(name): name for name in GAMES}


def game_name(text: str) -> str:
    """The canonical name of a game, whatever the case and separators ("demon_attack",
    "Demon Attack" -> "DemonAttack")."""
    name = _BY_FOLDED.get(_fold(text))
    if name is None:
        raise ValueError(f"unknown game {text!r}: the games are {', '.join(GAMES)}")
    return name


def available() -> str | None:
    """None when the emulator and the object extractor import, else why not (for a note)."""
    os.environ.setdefault("PYGAME_HIDE_SUPPORT_PROMPT", "1")  # OCAtari imports pygame
    try:
        import ale_py  # noqa: F401
        import ocatari.core  # noqa: F401
    except ImportError as exc:
        missing = exc.name or str(exc)
        return (
            f"the module {missing!r} is missing (pip install '.[games]', then "
            "pip install --no-deps ocatari==2.2.1)"
        )
    return None


# -- identities ------------------------------------------------------------------------------------


@dataclass(frozen=True)
class Sighting:
    """A listed object of one host frame: its category and centre in Atari pixels."""

    category: str
    x: float
    y: float


_FAR = 1e12  # cost of a pair outside the gate: the solver takes it only when it must


class IdentityLinker:
    """Gives the objects of consecutive host frames their identities.

    Within each category, the objects of this frame are matched to those of the previous frame
    by the assignment of least total squared centre distance among the pairs inside the
    category's gate (`gates`: category -> largest |dx|, |dy|). A matched object keeps its id;
    any other gets a new one: a wrap-around or a respawn jumps beyond the gate, and an object
    absent from a frame is not remembered, so it returns under a new id. Categories never mix."""

    def __init__(self, gates: Mapping[str, tuple[float, float]]) -> None:
        self.gates = dict(gates)
        self.next_id = 0
        self._last: dict[str, list[tuple[int, float, float]]] = {}

    def forget(self) -> None:
        """Starts afresh (a new episode): every later object gets a new id."""
        self._last = {}

    def link(self, sightings: Sequence[Sighting]) -> list[int]:
        from scipy.optimize import linear_sum_assignment

        ids = [-1] * len(sightings)
        by_category: dict[str, list[int]] = {}
        for k, s in enumerate(sightings):
            if s.category not in self.gates:
                raise KeyError(f"no gate for the category {s.category!r}")
            by_category.setdefault(s.category, []).append(k)
        current: dict[str, list[tuple[int, float, float]]] = {}
        for category, members in by_category.items():
            previous = self._last.get(category, [])
            if previous:
                gx, gy = self.gates[category]
                px = np.array([p[1] for p in previous])
                py = np.array([p[2] for p in previous])
                cx = np.array([sightings[k].x for k in members])
                cy = np.array([sightings[k].y for k in members])
                dx = np.abs(cx[:, None] - px[None, :])
                dy = np.abs(cy[:, None] - py[None, :])
                inside = (dx <= gx) & (dy <= gy)
                cost = np.where(inside, dx * dx + dy * dy, _FAR)
                rows, cols = linear_sum_assignment(cost)
                for r, c in zip(rows, cols, strict=True):
                    if inside[r, c]:
                        ids[members[r]] = previous[c][0]
            for k in members:
                if ids[k] < 0:
                    ids[k] = self.next_id
                    self.next_id += 1
            current[category] = [(ids[k], sightings[k].x, sightings[k].y) for k in members]
        self._last = current
        return ids


# -- the background and visibility -----------------------------------------------------------------

_MASKED = np.uint32(0xFFFFFFFF)  # never a packed RGB colour (those fit in 24 bits)


def pack_rgb(screen: np.ndarray) -> np.ndarray:
    """H x W x 3 uint8 -> H x W uint32 colour codes."""
    s = screen.astype(np.uint32)
    packed: np.ndarray = (s[:, :, 0] << 16) | (s[:, :, 1] << 8) | s[:, :, 2]
    return packed


def masked_mode(samples: np.ndarray) -> np.ndarray:
    """Per-pixel mode of N x H x W colour codes, ignoring `_MASKED` entries. A pixel masked in
    every sample takes the mode of its row's known pixels (of the whole image when its row has
    none, black when nothing is known)."""
    colors = np.unique(samples)
    colors = colors[colors != _MASKED]
    height, width = samples.shape[1:]
    if colors.size == 0:
        return np.zeros((height, width), np.uint32)
    counts = np.stack([(samples == c).sum(axis=0) for c in colors])
    background = colors[counts.argmax(axis=0)]
    known = counts.sum(axis=0) > 0
    if known.all():
        return background
    fallback = _mode(background[known])
    for row in range(height):
        if not known[row].all():
            seen = background[row][known[row]]
            background[row][~known[row]] = _mode(seen) if seen.size else fallback
    return background


def _mode(values: np.ndarray) -> np.uint32:
    colors, counts = np.unique(values, return_counts=True)
    return np.uint32(colors[int(np.argmax(counts))])


def visibility(
    screen: np.ndarray, background: np.ndarray, edges: tuple[float, float, float, float]
) -> float:
    """Share of the columns of an Atari box (x0, y0, x1, y1, exclusive) in which some pixel of
    `screen` (colour codes) differs from `background`; columns off the screen count as hidden."""
    x0, y0, x1, y1 = (int(math.floor(v)) for v in edges)
    if x1 <= x0:
        return 0.0
    cx0, cx1 = max(x0, 0), min(x1, screen.shape[1])
    cy0, cy1 = max(y0, 0), min(y1, screen.shape[0])
    if cx1 <= cx0 or cy1 <= cy0:
        return 0.0
    differs = screen[cy0:cy1, cx0:cx1] != background[cy0:cy1, cx0:cx1]
    return int(np.count_nonzero(differs.any(axis=0))) / (x1 - x0)


def atari_box(x: float, y: float, w: float, h: float) -> tuple[int, int, int, int]:
    """An object's RAM box as whole Atari pixels (x0, y0, x1, y1, exclusive)."""
    return (math.floor(x), math.floor(y), math.floor(x + w), math.floor(y + h))


def drawn_edges(
    changed: np.ndarray,
    box: tuple[int, int, int, int],
    others: Sequence[tuple[int, int, int, int]] = (),
    snap: int = SNAP,
) -> tuple[int, int, int, int] | None:
    """The Atari box (x0, y0, x1, y1, exclusive) of what the screen draws of an object whose RAM
    box is `box`: the pixels that differ from the background (`changed`) within the box grown by
    SNAP on every side, leaving out what lies in the boxes of the other listed objects `others`
    outside the object's own box. None when nothing is drawn there (see the module's text on
    boxes for why the truth is the drawn box)."""
    x0, y0, x1, y1 = box
    height, width = changed.shape
    gx0, gy0 = max(x0 - snap, 0), max(y0 - snap, 0)
    gx1, gy1 = min(x1 + snap, width), min(y1 + snap, height)
    if gx1 <= gx0 or gy1 <= gy0:
        return None
    region = changed[gy0:gy1, gx0:gx1].copy()
    own = np.zeros_like(region)
    own[max(y0 - gy0, 0) : max(y1 - gy0, 0), max(x0 - gx0, 0) : max(x1 - gx0, 0)] = True
    for a0, b0, a1, b1 in others:
        if a1 <= gx0 or a0 >= gx1 or b1 <= gy0 or b0 >= gy1:
            continue
        other = np.zeros_like(region)
        other[max(b0 - gy0, 0) : max(b1 - gy0, 0), max(a0 - gx0, 0) : max(a1 - gx0, 0)] = True
        region &= ~(other & ~own)
    cols = np.flatnonzero(region.any(axis=0))
    if not len(cols):
        return None
    rows = np.flatnonzero(region.any(axis=1))
    return (
        gx0 + int(cols[0]),
        gy0 + int(rows[0]),
        gx0 + int(cols[-1]) + 1,
        gy0 + int(rows[-1]) + 1,
    )


def wrapped_edges(
    changed: np.ndarray,
    box: tuple[int, int, int, int],
    others: Sequence[tuple[int, int, int, int]] = (),
) -> tuple[int, int, int, int] | None:
    """What the screen draws of the part of a RAM box past the left or right screen edge, which
    the console draws at the other edge (see `drawn_edges`); None when there is no such part or
    nothing of it is drawn."""
    x0, y0, x1, y1 = box
    width = changed.shape[1]
    if x0 < 0:
        part = (x0 + width, y0, width, y1)
    elif x1 > width:
        part = (0, y0, x1 - width, y1)
    else:
        return None
    return drawn_edges(changed, part, others, snap=0)


def host_edges(x: float, y: float, w: float, h: float) -> tuple[int, int, int, int] | None:
    """An Atari box (left, top, width, height) on the host field, clipped; None when off it."""
    edges = (host_x(x), host_y(y), host_x(x + w), host_y(y + h))
    return clip_edges(edges, 0, 0, FIELD_WIDTH, FIELD_HEIGHT)


def host_image(screen: np.ndarray) -> np.ndarray:
    """The host frame (FIELD_HEIGHT x FIELD_WIDTH, BGR) of an Atari screen (RGB)."""
    return cv2.resize(
        cv2.cvtColor(np.ascontiguousarray(screen), cv2.COLOR_RGB2BGR),
        (FIELD_WIDTH, FIELD_HEIGHT),
        interpolation=cv2.INTER_NEAREST,
    )


# -- the source ------------------------------------------------------------------------------------


def _make_env(spec: GameSpec) -> Any:
    """An OCAtari environment of the game, reading the RAM as int64.

    OCAtari's RAM arithmetic was written against NumPy 1, where a uint8 scalar plus a Python int
    promotes; under NumPy 2 it stays uint8 and wraps or raises (Freeway's cars ran from x = 253
    instead of -3; Seaquest raised OverflowError), so the RAM is handed over widened."""
    os.environ.setdefault("PYGAME_HIDE_SUPPORT_PROMPT", "1")
    from ocatari.core import OCAtari
    from ocatari.ram.extract_ram_info import detect_objects_ram

    env = OCAtari(
        spec.env_id,
        mode="ram",
        hud=False,
        render_mode="rgb_array",
        obs_mode="ori",
        create_buffer_stacks=[],  # no copies of past screens: the source reads the screen itself
        frameskip=1,
        repeat_action_probability=0.0,
    )
    ale = env._env.unwrapped.ale

    def detect_objects() -> None:
        ram = ale.getRAM().astype(np.int64)
        detect_objects_ram(env.objects, ram, env.game_name, env.hud)
        if spec.name == "Carnival":
            _carnival_rows(env.objects, ram)

    env.detect_objects = detect_objects  # the instance's hook, called by step() and reset()
    return env


_CARNIVAL_ROW_KINDS = {0: 0, 16: 1, 32: 2, 48: 3}  # sprite code -> OCAtari's target kind
_CARNIVAL_ROW_CATEGORIES = ("Duck", "Rabbit", "Owl", "ExtraBullets")


def _carnival_rows(objects: list[Any], ram: np.ndarray) -> None:
    """While a duck flies down, OCAtari's Carnival reader empties its list of the rows' targets
    when it meets the duck's slot, so the rows' targets vanish from the list while they are
    still drawn. Reads them again, every slot, with OCAtari's own row decoder."""
    if not any(o is not None and o.category == "FlyingDuck" for o in objects):
        return
    from ocatari.ram import carnival

    rows = []
    for slot in range(6):
        kind = _CARNIVAL_ROW_KINDS.get(int(ram[24 + 2 * slot]))
        if kind is not None:
            rows += carnival._calculate_targets(ram, kind, int(ram[18 + slot]) - 4, slot)
    objects[:] = [
        o for o in objects if o is None or o.category not in _CARNIVAL_ROW_CATEGORIES
    ] + rows


class GameSource:
    """Frames and truth of a game played by a seeded random policy.

    `frames(n)` yields the next n host frames (`Frame`, as the play field's `Scene` makes them:
    the first has index 0 and time_ms = dt_ms = skip * 1000 / 60). The same (game, seed, skip)
    gives the same frames every time, and the play itself does not depend on `skip`: the
    policy and the warm-up count emulator frames."""

    def __init__(self, game: str, seed: int, *, skip: int = 2) -> None:
        if skip < 1:
            raise ValueError(f"skip must be at least 1, got {skip}")
        self.spec = GAMES[game_name(game)]
        self.seed = seed
        self.skip = int(skip)
        self.dt_ms = self.skip * 1000.0 / EMULATOR_HZ
        self.classes: tuple[TargetClass, ...] = self.spec.classes
        self.current: Frame | None = None
        self.screen: np.ndarray | None = None  # the Atari screen (RGB) of `current`
        self.index = -1
        streams = np.random.SeedSequence(seed).spawn(3)
        self._rng_env = np.random.default_rng(streams[0])
        self._rng_policy = np.random.default_rng(streams[1])
        rng_warmup = np.random.default_rng(streams[2])
        self._linker = IdentityLinker({t.category: t.gate(self.skip) for t in self.spec.targets})
        self._history: dict[int, deque[tuple[float, float]]] = {}  # id -> (time ms, host cx)
        self._env: Any = _make_env(self.spec)
        meanings = list(self._env._env.unwrapped.get_action_meanings())
        self._actions = len(meanings)
        self._fire = [k for k, m in enumerate(meanings) if "FIRE" in m]
        self._action = 0
        self._played = 0  # emulator frames since the start, for the policy's hold
        self._reset()
        warmup = WARMUP_FRAMES + int(rng_warmup.integers(WARMUP_SPREAD))
        every = max(1, warmup // BACKGROUND_SAMPLES)
        samples = []
        for k in range(warmup):
            self._emulate()
            if (warmup - 1 - k) % every == 0:
                samples.append(self._masked_screen())
        self.background = masked_mode(np.stack(samples))

    # -- emulation -----------------------------------------------------------------------------

    def _reset(self) -> None:
        self._env.reset(seed=int(self._rng_env.integers(2**31)))

    def _emulate(self) -> None:
        """One emulator frame under the policy; a finished episode starts the next."""
        if self._played % ACTION_HOLD == 0:
            rng = self._rng_policy
            fire = rng.random() < FIRE_SHARE  # drawn every time: keeps the stream aligned
            pick = rng.random()
            pool = self._fire if fire and self._fire else range(self._actions)
            self._action = int(pool[int(pick * len(pool))])
        self._played += 1
        # OCAtari returns (obs, reward, truncated, terminated, info); either ends the episode.
        _, _, truncated, terminated, _ = self._env.step(self._action)
        if truncated or terminated:
            self._reset()
            self._linker.forget()

    def _screen(self) -> np.ndarray:
        screen: np.ndarray = self._env._env.unwrapped.ale.getScreenRGB()
        return screen[:SCREEN_HEIGHT]

    def _listed(self) -> list[Any]:
        """The objects OCAtari lists now, each box once: it can list one object several times
        (Carnival's flying duck once per row slot), and a copy is no second target."""
        seen: set[tuple[Any, ...]] = set()
        listed = []
        for o in self._env.objects:
            if o is None or not o:
                continue
            key = (o.category, o.x, o.y, o.w, o.h)
            if key not in seen:
                seen.add(key)
                listed.append(o)
        return listed

    def _masked_screen(self) -> np.ndarray:
        packed = pack_rgb(self._screen())
        for o in self._listed():
            x0, y0 = max(int(o.x) - 1, 0), max(int(o.y) - 1, 0)
            packed[y0 : int(o.y + o.h) + 1, x0 : int(o.x + o.w) + 1] = _MASKED
        return packed

    # -- frames --------------------------------------------------------------------------------

    @property
    def time_ms(self) -> float:
        """Simulated time of the current frame (0 before the first frame)."""
        return 0.0 if self.current is None else self.current.time_ms

    def step(self) -> Frame:
        """Plays `skip` emulator frames and returns the new host frame."""
        for _ in range(self.skip):
            self._emulate()
        self.index += 1
        time_ms = (self.index + 1) * self.dt_ms
        screen = self._screen()
        packed = pack_rgb(screen)
        changed = packed != self.background
        listed = self._listed()
        boxes = [atari_box(o.x, o.y, o.w, o.h) for o in listed]
        targets = [
            (k, o, t)
            for k, o in enumerate(listed)
            if (t := self.spec.target(o.category)) is not None
        ]
        ids = self._linker.link(
            [Sighting(o.category, o.x + o.w / 2, o.y + o.h / 2) for _, o, _ in targets]
        )
        truth: list[TargetTruth] = []
        history: dict[int, deque[tuple[float, float]]] = {}
        for (k, o, target), ident in zip(targets, ids, strict=True):
            past = self._history.get(ident, deque(maxlen=SPEED_FRAMES))
            cx = (o.x + o.w / 2) * SCALE_X
            past.append((time_ms, cx))
            history[ident] = past
            seen = visibility(packed, self.background, (o.x, o.y, o.x + o.w, o.y + o.h))
            others = boxes[:k] + boxes[k + 1 :]
            drawn = drawn_edges(changed, boxes[k], others) if seen > 0.0 else None
            if drawn is None:
                seen, drawn = 0.0, wrapped_edges(changed, boxes[k], others)
            if drawn is None:
                continue
            edges = host_edges(drawn[0], drawn[1], drawn[2] - drawn[0], drawn[3] - drawn[1])
            if edges is None:
                continue
            (t0, x0), (t1, x1) = past[0], past[-1]
            speed = (x1 - x0) / (t1 - t0) if t1 > t0 else 0.0
            truth.append(
                TargetTruth(
                    id=ident,
                    clas=target.clas,
                    box=tuple(edges_to_box(*edges)),
                    visibility=round(seen, 4),
                    speed=speed,
                )
            )
        self._history = history
        self.screen = screen
        self.current = Frame(self.index, time_ms, self.dt_ms, host_image(screen), truth)
        return self.current

    def frames(self, n: int) -> Iterator[Frame]:
        for _ in range(n):
            yield self.step()

    def close(self) -> None:
        env, self._env = self._env, None
        if env is not None:
            env.close()

    def __enter__(self) -> GameSource:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        self.close()
