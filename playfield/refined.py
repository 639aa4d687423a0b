"""Refined tracking: the reference implementation, a subclass of `tracker.Tracker`.

The specified tracker keeps ghosts of targets that left, hands a detection to a neighbour's
track when it comes first, merges the wrong halves at the seam and reports every new track at
once. This subclass implements the remedies as opt-in settings read from the same settings dict
the host passes:

    cls = reference_class()                       # a subclass of tracker.Tracker
    trk = cls({"refine": True})                   # the recommended set (REFINED)
    trk = cls({"refine": True, "coast_limit": 0}) # explicit keys override what refine sets
    trk = cls({"exit_prune": 1})                  # one refinement alone

Without these keys it is the specified tracker, output for output. It is the oracle of the
native mode: it states when each refinement acts in the frame, which numbers it reads (the
filter's double state or the track's 32-bit mirrors), how it rounds and how it breaks ties, and
it is deterministic. The cycle is the base class's own `__call__`, which calls `detect`, `match`,
`deal_unmatched_tracks`, `deal_unmatched_detects` and `postprocess` by name; this class
overrides those steps and rebuilds the returned list.

Time: every refined step that reads the frame interval takes elapsed(delta_time): the float32
interval where it is positive, capped at LONGEST_INTERVAL, and 0.0 where the clock stood still
or stepped back or the interval is not a number. With 0.0 nothing moves: the association runs,
each winner is marked as matched (set_matched) but not updated, and coasting tracks hold.

Bounds the module adds and this class leaves out: the optimal assignment and the seam pairing
stop at a work budget per frame (a chain of hundreds of tracks with no full matching, thousands
of seam halves that reach one another); the scenes the tests compare stay far below both.

Per track the refined mode keeps one counter beyond the track's fields: `unmatched`, the
consecutive frames without a detection (0 in a frame the track took one; a new track starts at
0), which the native mode keeps in the track's `disappear_cnt`; `hits` is the track's
`match_cnt`, the detections it has taken.

Settings (key: default -> value under "refine"), in the order they act within a frame:

- `seam_pairing` False -> True (`detect`, dual mode only). Left-window candidates whose right
  edge cx + w/2 >= 640 - SEAM_TOUCH and right-window candidates (shifted to frame columns) whose
  left edge cx - w/2 <= 640 + SEAM_TOUCH, of the same class, are pairs when their vertical
  overlap (intersection / union of [cy - h/2, cy + h/2], half pixels exact, in double) is at
  least SEAM_MIN_OVERLAP. Pairs are taken one-to-one by decreasing overlap, ties by left index
  then right index. A pair becomes (left class, (left score + right score) / 2, union box): the
  union of the exact edges x0, y0, x1, y1, then [int((x0 + x1) / 2), int((y0 + y1) / 2),
  int(x1 - x0), int(y1 - y0)], int truncating toward zero. A box with an edge that is not a
  finite number never pairs. Output order as specified: unpaired
  left records, unpaired right records, then merged records in the order the pairs were taken.
- `optimal_assignment` False -> True, `gate_x` 250 -> 120, `gate_y` 200 -> 60 (`match`). With
  dt = elapsed(delta_time), the pair (detection i, track j) is admissible when track j is
  at its first place in current_tracks (a track listed twice takes one detection at most), the
  specified score s = float32(match_value(dt, clas, box)) is >= 0,
  |compute_next_cx(dt) - cx| <= gate_x and |track cy - box cy| <= gate_y (integers).
  Optimal: per connected block of the admissible pairs, the assignment that takes the most
  pairs and, among those, has the least sum of s (in double). Without optimal_assignment the
  specified greedy rule runs on the same admissible set. A frame with more than
  OPTIMAL_PAIR_BUDGET admissible pairs (a crowd inside the gates) takes the greedy rule
  instead, which bounds its cost. Winners take their detection exactly as in the specified
  step (match_flag set, capture_flag cleared, update(dt, clas, box, score)), in detection
  order; the unmatched detections are returned in their order.
- `gate_size` 0 -> 1.3 (`match`): besides the gates above, a pair is admissible only when
  |compute_next_cx(dt) - cx| <= gate_size * w and |track cy - box cy| <= gate_size * h, w
  and h the track's box's width and height (its filtered width and truncated mean height),
  compared in double; 0 turns it off. Neighbours spaced by little more than their size
  (lanes, a formation's rows) then do not take each other's detections.
- `fitted_filter` False -> True, with `position_noise` 1.0, `width_noise` 1.0 (px, standard
  deviations) and `acceleration_noise` 3e-7 -> 1e-6 (px^2/ms^3) (`match`,
  `deal_unmatched_tracks`).
  The specified filter measures the centre, the speed (the change of centre over the frame
  interval) and the width, each with a variance of 0.01: a track follows every jittered
  centre, and at short intervals its speed is mostly jitter. Fitted (`fit_motion`, at the start
  of `match`, before the association reads anything), a track's filter measures the centre
  and the width only, with the detector's noise, and models the speed as a random walk whose
  variance grows with the frame interval; a confirmed track without a detection takes a pure
  prediction step (`predict_motion`) in place of the specified coasting update (and of
  exact_coast's), then correct_buff as specified.
- `vertical_smoothing` 0 -> 30.0 (ms; `match`). After a winner takes its detection, its row
  (cy, which the specified update sets to the detection's) is smoothed: gain = 1 -
  exp(-dt / vertical_smoothing) with dt = elapsed(delta_time), and `smooth_row` sets cy to
  floor(prior + gain * (cy - prior) + 0.5), the prior being the row before the update, moved by
  path_row(cx after) - path_row(cx before) (the 32-bit centres) when the track's class is in
  Track.BUFFS. 0 leaves the detection's row.
- `exact_coast` False -> True (`deal_unmatched_tracks`). The prediction-only update of a
  confirmed track starts from the filter's double state (x, v, w) instead of (current_cx,
  current_cv, current_width): measurement [x + dt * v, v, w], delta_t = dt = elapsed(delta_time),
  then correct_buff(dt, 100) as specified. Capture check and tentative-track removal unchanged.
  The specified step feeds the filter a centre truncated toward zero, which the filter reads
  as extra speed toward x = 0 every frame (a track coasting 40 frames runs hundreds of pixels
  ahead), and which holds a slow track that crossed x = 0 at the border for ever.
- `exit_prune` 0 -> 1 and `coast_limit` 0 -> 30 (`postprocess`, after the specified tests, on
  the tracks that survive them, in list order, reading the double state (x, v, w)): a track is
  removed when unmatched > coast_limit (if coast_limit > 0), or when unmatched >= exit_prune
  (if exit_prune > 0) and either x - w/2 <= 0 and v <= STALL_SPEED (it reached the left border
  and does not move away from it) or x + w/2 >= 1280 and v >= -STALL_SPEED (the right border).
- `open_column` 640 -> 0 (`deal_unmatched_detects`): an unmatched detection opens a track
  when its centre column cx >= open_column; as specified otherwise (640: the right window
  only). A real game's targets enter from either side.
- `output_age` 0 -> 4, `output_hits` 1 -> 2, `detection_box` False (the returned list):
  of the uncaptured tracks, in track order, only those with unmatched < output_age (if
  output_age > 0) and hits >= output_hits are returned; under detection_box a track that took a
  detection this frame reports that detection's box [cx, cy, w, h] in place of its filtered
  centre, cy, filtered width and mean height (the other fields of its info unchanged).

Tracks held back from the output stay tracked; removed tracks are gone and their ids are not
reused.
"""

from __future__ import annotations

import math
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any, Protocol, cast

import numpy as np

if TYPE_CHECKING:
    from typing import TypeAlias

    from numpy.typing import NDArray

    from tracker import Filter, KalmanFilter, Track
    from tracker import Tracker as _Base  # the class _Refined is mixed into

    from .geometry import Record, TrackInfo

    Settings: TypeAlias = dict[str, bool | int | float]  # as `Tracker.refined` holds them
else:
    _Base = object


# Values of the keys under {"refine": True}, tuned over the grid of play conditions of
# playfield.matrix and the comparison's two streams on seeds 901-903, and over the real games
# of playfield.games on seeds 101-102 (not those the README reports).
REFINED: Settings = {
    "seam_pairing": True,
    "optimal_assignment": True,
    "gate_x": 120,
    "gate_y": 60,
    "fitted_filter": True,
    "position_noise": 1.0,
    "width_noise": 1.0,
    "acceleration_noise": 1e-6,
    "vertical_smoothing": 30.0,
    "exact_coast": True,
    "exit_prune": 1,
    "coast_limit": 30,
    "output_age": 4,
    "output_hits": 2,
    "detection_box": False,
    "open_column": 0,
    "gate_size": 1.3,
}
DEFAULTS: Settings = {
    "seam_pairing": False,
    "optimal_assignment": False,
    "gate_x": 250,
    "gate_y": 200,
    "fitted_filter": False,
    "position_noise": 1.0,
    "width_noise": 1.0,
    "acceleration_noise": 3e-7,
    "vertical_smoothing": 0.0,
    "exact_coast": False,
    "exit_prune": 0,
    "coast_limit": 0,
    "output_age": 0,
    "output_hits": 1,
    "detection_box": False,
    "open_column": 640,
    "gate_size": 0.0,
}

FIELD_WIDTH = 1280
WINDOW = 640
# Seam pairing: a left-window box touches the seam when its right edge reaches
# WINDOW - SEAM_TOUCH, a right-window box when its left edge is at most WINDOW + SEAM_TOUCH
# (frame pixels, half pixels exact); two halves pair when their vertical extents overlap by at
# least SEAM_MIN_OVERLAP of their union.
SEAM_TOUCH = 8
SEAM_MIN_OVERLAP = 0.5
# Exit pruning: a track at a border moves away from it only faster than this (px/ms); slower,
# it has stalled there, as the clipped boxes of a leaving target slow its filter down. The
# slowest target moves at 0.05 px/ms.
STALL_SPEED = 0.02

_TRACK_FILTER = 5  # index of `kalman_filter` in a Track's pickled state (fields sorted by name)
_TRACK_CAPTURE = 1  # index of `capture_flag`
_TRACK_CLASS = 2  # index of `clas`
_TRACK_ROW = 3  # index of `cy`
_TRACK_HITS = 6  # index of `match_cnt`
_TRACK_MATCHED = 7  # index of `match_flag`
_TRACK_STATE = 10  # index of `state`
# Indices in a Filter's pickled state (fields sorted by name).
_FILTER_CV, _FILTER_CX, _FILTER_COV, _FILTER_MEAN, _FILTER_WIDTH = 0, 1, 2, 3, 4
_FILTER_R, _FILTER_H, _FILTER_Q, _FILTER_F, _FILTER_B = 8, 9, 11, 12, 13
# The fitted filter: the prior variance of a new track's speed ((px/ms)^2) and the drift of its
# width (px^2/ms).
SPEED_PRIOR = 0.04
LONGEST_INTERVAL = 60000.0  # ms: a longer pause counts as this long in the refined steps
WIDTH_DRIFT = 0.01
# Beyond this many admissible pairs in a frame the optimal assignment gives way to the greedy
# choice.
OPTIMAL_PAIR_BUDGET = 8192


def settings_from(args: Mapping[str, Any]) -> Settings:
    """The refined settings a settings dict asks for: `refine` chooses the base set (REFINED or
    DEFAULTS), then every key present in `args` overrides its value."""
    chosen = dict(REFINED if args.get("refine", False) else DEFAULTS)
    for key in chosen:
        if key in args:
            chosen[key] = args[key]
    return chosen


def f32(value: float) -> float:
    """A double narrowed to a 32-bit float and widened back, as the native code stores it."""
    return float(np.float32(value))


def elapsed(delta_time: float) -> float:
    """The interval the refined steps that read time take: the float32 delta_time where it is
    a positive number of ms up to LONGEST_INTERVAL, 0.0 where the clock stood still or stepped
    back or the interval is not a number (the state is held, nothing extrapolated), and
    LONGEST_INTERVAL beyond it."""
    dt = f32(delta_time)
    if not dt > 0.0:
        return 0.0
    return min(dt, LONGEST_INTERVAL)


class _Pickled(Protocol):
    """A Track or filter as pickle sees it (the stub names these methods `__reduce_cython__`
    and `__setstate_cython__`): its state is the tuple of its fields, sorted by name."""

    def __reduce__(self) -> tuple[Any, Any, tuple[Any, ...]]: ...
    def __setstate__(self, state: tuple[Any, ...], /) -> None: ...


def _fields(obj: Track | KalmanFilter) -> tuple[Any, ...]:
    """The fields of a track or filter, as its pickled state holds them."""
    return cast(_Pickled, obj).__reduce__()[2]


def _set_fields(obj: Track | KalmanFilter, fields: list[Any]) -> None:
    cast(_Pickled, obj).__setstate__(tuple(fields))


def filter_of(track: Track) -> Filter | None:
    """The track's motion filter; None until its first update."""
    return _fields(track)[_TRACK_FILTER]


def motion_filter(track: Track) -> Filter:
    """The motion filter of a track that has one: every track that has taken a detection."""
    f = filter_of(track)
    assert f is not None, "the track has no motion filter"
    return f


def state_mean(track: Track) -> tuple[float, float, float]:
    """The track's filter state (x, v, w) as doubles: centre px, speed px/ms, width px."""
    x, v, w = _fields(motion_filter(track))[_FILTER_MEAN]
    return float(x), float(v), float(w)


DEFINITE = 20  # TrackState.DEFINITE


def is_confirmed(track: Track) -> bool:
    return int(_fields(track)[_TRACK_STATE]) == DEFINITE


def _hits(track: Track) -> int:
    """The detections the track has taken (its match_cnt)."""
    return int(_fields(track)[_TRACK_HITS])


def took_detection(track: Track) -> bool:
    """The track's match_flag: it took a detection in the current frame."""
    return bool(_fields(track)[_TRACK_MATCHED])


def set_captured(track: Track) -> None:
    state = list(_fields(track))
    state[_TRACK_CAPTURE] = True
    _set_fields(track, state)


def set_matched(track: Track) -> None:
    """What the specified step does to a winner besides its update: match_flag set,
    capture_flag cleared."""
    state = list(_fields(track))
    state[_TRACK_MATCHED] = True
    state[_TRACK_CAPTURE] = False
    _set_fields(track, state)


def fit_motion(track: Track, dt: float, settings: Mapping[str, float]) -> None:
    """Under fitted_filter, at the start of every association step: a track's filter, when not
    yet fitted (its observation matrix still measures the speed), measures the centre and the
    width with variances position_noise**2 and width_noise**2 and not the speed (observation
    matrix diag(1, 0, 1), covariance diag(position_noise**2, 1, width_noise**2)), and its state
    covariance restarts at diag(position_noise**2, SPEED_PRIOR, width_noise**2); then, fitted or
    not, its process noise is that of a constant-speed model over dt (float32 delta_time):
    [[q dt^3/3, q dt^2/2, 0], [q dt^2/2, q dt, 0], [0, 0, WIDTH_DRIFT dt]] with
    q = acceleration_noise. A track without a filter is left alone."""
    f = filter_of(track)
    if f is None:
        return
    state = list(_fields(f))
    rx = settings["position_noise"] * settings["position_noise"]
    rw = settings["width_noise"] * settings["width_noise"]
    if state[_FILTER_H][1, 1] != 0.0:
        state[_FILTER_H] = np.diag([1.0, 0.0, 1.0])
        state[_FILTER_COV] = np.diag([rx, SPEED_PRIOR, rw])
    # Set on every frame: a changed setting reaches the tracks fitted before the change.
    state[_FILTER_R] = np.diag([rx, 1.0, rw])
    q = settings["acceleration_noise"]
    cross = q * (dt * dt) / 2.0
    state[_FILTER_Q] = np.array(
        [[q * (dt * dt * dt) / 3.0, cross, 0.0], [cross, q * dt, 0.0], [0.0, 0.0, WIDTH_DRIFT * dt]]
    )
    _set_fields(f, state)


def predict_motion(track: Track, dt: float) -> None:
    """The fitted filter's coasting step: a pure prediction over dt with the filter's own model
    (the kernel of KalmanFilter._filter_predict, dt written into the transition matrix), then
    the mirrors as cache_state sets them; the gain is kept."""
    import tracker

    f = motion_filter(track)
    state = list(_fields(f))
    transition = np.array(state[_FILTER_F], dtype=float)
    transition[0, 1] = dt
    mean, covariance = tracker.KalmanFilter._filter_predict(
        transition, state[_FILTER_Q], state[_FILTER_B], state[_FILTER_MEAN], state[_FILTER_COV]
    )
    state[_FILTER_F] = transition
    state[_FILTER_MEAN] = np.asarray(mean)
    state[_FILTER_COV] = np.asarray(covariance)
    state[_FILTER_CX] = int(state[_FILTER_MEAN][0])
    state[_FILTER_CV] = f32(state[_FILTER_MEAN][1])
    state[_FILTER_WIDTH] = int(state[_FILTER_MEAN][2])
    _set_fields(f, state)


def path_row(x: float) -> float:
    """The row of the path that Track.BUFFS classes follow, at column x (the coasting path)."""
    return 71.3123166 * math.sin(0.0103128545 * x + -1.069477199) + 256.637925 + 100


def row_and_centre(track: Track) -> tuple[int, int] | None:
    """(cy, current_cx) of a track as its fields hold them; None for a track without a filter."""
    f = filter_of(track)
    if f is None:
        return None
    return int(_fields(track)[_TRACK_ROW]), int(_fields(f)[_FILTER_CX])


def smooth_row(track: Track, before: tuple[int, int], gain: float) -> None:
    """Under vertical_smoothing, after a track took a detection: its row becomes
    floor(prior + gain * (detection row - prior) + 0.5), the prior being its row before the update,
    moved along path_row from its centre before the update to its centre after it when its
    class is one of Track.BUFFS."""
    import tracker

    cy_before, cx_before = before
    state = list(_fields(track))
    prior = float(cy_before)
    if state[_TRACK_CLASS] in tracker.Track.BUFFS:
        cx_after = int(_fields(motion_filter(track))[_FILTER_CX])
        prior += path_row(float(cx_after)) - path_row(float(cx_before))
    state[_TRACK_ROW] = math.floor(prior + gain * (float(state[_TRACK_ROW]) - prior) + 0.5)
    _set_fields(track, state)


def box_edges(box: Sequence[float]) -> tuple[float, float, float, float]:
    """[cx, cy, w, h] -> (x0, y0, x1, y1) with exact half pixels, as the seam tests use them."""
    cx, cy, w, h = box
    return cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2


def _finite(box: Sequence[float]) -> bool:
    return all(math.isfinite(edge) for edge in box_edges(box))


def seam_pairs(left: Sequence[Record], right: Sequence[Record]) -> list[tuple[int, int]]:
    """Pairs (i, j) of left-window record i and right-window record j (frame coordinates) that
    are the two halves of one target: same class, both touching the seam with four finite
    edges, vertical overlap at least SEAM_MIN_OVERLAP. One-to-one, best overlap first; ties by
    left index, then right."""
    found: list[tuple[float, int, int]] = []
    for i, (lc, _, lb) in enumerate(left):
        lx0, ly0, lx1, ly1 = box_edges(lb)
        if not (lx1 >= WINDOW - SEAM_TOUCH and _finite(lb)):
            continue
        for j, (rc, _, rb) in enumerate(right):
            if rc != lc:
                continue
            rx0, ry0, rx1, ry1 = box_edges(rb)
            if not (rx0 <= WINDOW + SEAM_TOUCH and _finite(rb)):
                continue
            inter = min(ly1, ry1) - max(ly0, ry0)
            union = max(ly1, ry1) - min(ly0, ry0)
            overlap = inter / union if union > 0 else 0.0
            if overlap >= SEAM_MIN_OVERLAP:
                found.append((-overlap, i, j))
    found.sort()
    used_left: set[int] = set()
    used_right: set[int] = set()
    pairs: list[tuple[int, int]] = []
    for _, i, j in found:
        if i not in used_left and j not in used_right:
            used_left.add(i)
            used_right.add(j)
            pairs.append((i, j))
    return pairs


def merge_halves(left_record: Record, right_record: Record) -> Record:
    """The union box of two seam halves: (left class, mean score, [cx, cy, w, h]); centre and
    size from the exact edges, each truncated toward zero."""
    lc, ls, lb = left_record
    _, rs, rb = right_record
    lx0, ly0, lx1, ly1 = box_edges(lb)
    rx0, ry0, rx1, ry1 = box_edges(rb)
    x0, y0, x1, y1 = min(lx0, rx0), min(ly0, ry0), max(lx1, rx1), max(ly1, ry1)
    box = [int((x0 + x1) / 2), int((y0 + y1) / 2), int(x1 - x0), int(y1 - y0)]
    return (lc, (ls + rs) / 2, box)


def connected_blocks(
    admissible: Sequence[tuple[int, int]], n_rows: int, n_cols: int
) -> list[tuple[list[int], list[int]]]:
    """Connected components of the bipartite graph of admissible (row, col) pairs, as lists of
    rows and columns in increasing order; blocks ordered by their smallest row."""
    parent = list(range(n_rows + n_cols))

    def find(a: int) -> int:
        while parent[a] != a:
            parent[a] = parent[parent[a]]
            a = parent[a]
        return a

    for r, c in admissible:
        a, b = find(r), find(n_rows + c)
        if a != b:
            parent[max(a, b)] = min(a, b)
    blocks: dict[int, tuple[list[int], list[int]]] = {}
    for r, _ in admissible:
        blocks.setdefault(find(r), ([], []))
    for r in range(n_rows):
        if find(r) in blocks:
            blocks[find(r)][0].append(r)
    for c in range(n_cols):
        if find(n_rows + c) in blocks:
            blocks[find(n_rows + c)][1].append(c)
    return [blocks[k] for k in sorted(blocks)]


def assign(costs: Mapping[tuple[int, int], float], n_rows: int, n_cols: int) -> dict[int, int]:
    """Minimum-cost maximum-cardinality assignment. `costs` maps admissible (row, col) to a
    cost >= 0. Returns {row: col}. Each connected block is solved on its own: inadmissible
    cells cost more than all admissible cells of the block together, so the solver first
    maximises the number of pairs, then minimises their summed cost (in double)."""
    from scipy.optimize import linear_sum_assignment

    result: dict[int, int] = {}
    for rows, cols in connected_blocks(sorted(costs), n_rows, n_cols):
        block = {(r, c): v for (r, c), v in costs.items() if r in set(rows)}
        big = 1.0 + sum(block.values())
        matrix = np.full((len(rows), len(cols)), big)
        for (r, c), v in block.items():
            matrix[rows.index(r), cols.index(c)] = v
        for a, b in zip(*linear_sum_assignment(matrix)):
            if (rows[a], cols[b]) in block:
                result[rows[a]] = cols[b]
    return result


class _Extra:
    """What a refined tracker keeps per track beyond the track's own fields: `unmatched` counts
    consecutive frames without a detection (0 in a frame the track took one)."""

    __slots__ = ("unmatched",)

    def __init__(self) -> None:
        self.unmatched = 0


class _Refined(_Base):
    """The refinements, mixed into a `Tracker` class by `reference_class` (module docstring)."""

    def __init__(self, args: dict[str, Any] = {}, logger: Any = None) -> None:
        super().__init__(args, logger)
        self.refined = settings_from(args)
        self.extra: dict[Track, _Extra] = {}  # for the tracks in current_tracks
        self.matched: set[Track] = set()  # tracks that took a detection in the current frame
        # Track -> the box of the detection it took in the current frame
        self.boxes: dict[Track, list[int]] = {}

    def _extra(self, track: Track) -> _Extra:
        extra = self.extra.get(track)
        if extra is None:  # a track the host put in current_tracks itself
            extra = self.extra[track] = _Extra()
        return extra

    # -- the cycle's output -----------------------------------------------------------------

    def __call__(self, image: NDArray[np.uint8], response: list[int]) -> list[TrackInfo]:
        outputs = super().__call__(image, response)
        age, hits = self.refined["output_age"], self.refined["output_hits"]
        detection_box = self.refined["detection_box"]
        if age <= 0 and hits <= 1 and not detection_box:
            return outputs
        # The list the base step builds (the info of every uncaptured track, in track order),
        # less the tracks that have not taken a detection in the last `age` frames or have
        # taken fewer than `hits` detections; under detection_box a track that took a
        # detection this frame reports that detection's box in place of its filtered box.
        kept: list[TrackInfo] = []
        for track in self.current_tracks:
            extra = self._extra(track)
            if track.captured or _hits(track) < hits or (age > 0 and extra.unmatched >= age):
                continue
            info = track.info
            box = self.boxes.get(track) if detection_box else None
            if box is not None:
                info = info[:3] + (box[0], box[1], box[2], box[3]) + info[7:]
            kept.append(info)
        return kept

    # -- detection --------------------------------------------------------------------------

    def detect(self, image: NDArray[np.uint8]) -> list[Record]:
        if not (self.refined["seam_pairing"] and self.dual_detect):
            return super().detect(image)
        left = self.predictor.predict(image[:WINDOW, :WINDOW])
        right = self.right_offset(self.predictor.predict(image[:WINDOW, WINDOW:]))
        pairs = seam_pairs(left, right)
        paired_left = {i for i, _ in pairs}
        paired_right = {j for _, j in pairs}
        # Unpaired records keep their order, left window first; merged records follow in the
        # order the pairs were chosen.
        outs = [r for i, r in enumerate(left) if i not in paired_left]
        outs += [r for j, r in enumerate(right) if j not in paired_right]
        outs += [merge_halves(left[i], right[j]) for i, j in pairs]
        return outs

    # -- association ------------------------------------------------------------------------

    def _admissible_costs(
        self, detect_outs: Sequence[Record], delta_time: float
    ) -> dict[tuple[int, int], float]:
        """{(detection index, track index): cost} over the admissible pairs: the specified score
        narrowed to float32, when it is not -1 and both centre distances are within the gates.
        The horizontal distance is taken from the score's own prediction (the truncated centre
        advanced by delta_time times the float32 speed, truncated toward zero); the vertical
        one from the track's cy."""
        gate_x, gate_y = self.refined["gate_x"], self.refined["gate_y"]
        size = self.refined["gate_size"]
        costs: dict[tuple[int, int], float] = {}
        # A track listed more than once takes part at its first place only.
        first = [
            all(other is not track for other in self.current_tracks[:j])
            for j, track in enumerate(self.current_tracks)
        ]
        for i, (clas, _, box) in enumerate(detect_outs):
            for j, track in enumerate(self.current_tracks):
                if not first[j]:
                    continue
                value = f32(track.match_value(delta_time=delta_time, clas=clas, box=box))
                if value < 0:
                    continue
                if abs(track.compute_next_cx(delta_time) - box[0]) > gate_x:
                    continue
                if abs(track.xy[1] - box[1]) > gate_y:
                    continue
                if size > 0 and not self._within_size(track, box, delta_time, size):
                    continue
                costs[i, j] = value
        return costs

    @staticmethod
    def _within_size(track: Track, box: Sequence[int], delta_time: float, size: float) -> bool:
        """Under gate_size: the detection's centre lies within size times the track's filtered
        width of its predicted centre and size times its mean height (both as its box reports
        them) of its row."""
        _, _, width, height = track.box
        dx = abs(track.compute_next_cx(delta_time) - box[0])
        dy = abs(track.xy[1] - box[1])
        return float(dx) <= size * width and float(dy) <= size * height

    def _greedy(self, costs: Mapping[tuple[int, int], float], n_detections: int) -> dict[int, int]:
        """The specified association on the given costs: in detection order, the lowest cost
        among the tracks not yet taken wins; ties go to the earlier track."""
        taken: set[int] = set()
        result: dict[int, int] = {}
        for i in range(n_detections):
            best, best_value = -1, f32(10000.0)
            for j in range(len(self.current_tracks)):
                value = costs.get((i, j))
                if value is not None and j not in taken and value < best_value:
                    best, best_value = j, value
            if best >= 0:
                taken.add(best)
                result[i] = best
        return result

    def match(self, detect_outs: list[Record], delta_time: float) -> list[Record]:
        gated = (
            self.refined["gate_x"] < 250
            or self.refined["gate_y"] < 200
            or self.refined["gate_size"] > 0
        )
        fitted = self.refined["fitted_filter"]
        smoothing = self.refined["vertical_smoothing"]
        self.boxes = {}  # Track -> the box of the detection it took this frame
        reshaped = self.refined["optimal_assignment"] or gated or self.refined["detection_box"]
        if not (reshaped or fitted or smoothing > 0):
            unmatched = super().match(detect_outs, delta_time)
            self.matched = {t for t in self.current_tracks if took_detection(t)}
            return unmatched
        delta_time = elapsed(delta_time)  # float32, as the specified step takes it
        if fitted:
            for track in self.current_tracks:
                fit_motion(track, delta_time, self.refined)
        tracks = self.current_tracks
        # The base steps below are the specified ones: the module reads this tracker's `refined`
        # dict too, and must not refine what it is handed a second time.
        settings, self.refined = self.refined, {}
        try:
            super().match([], delta_time)  # clears every track's match_flag
        finally:
            self.refined = settings
        costs = self._admissible_costs(detect_outs, delta_time)
        if self.refined["optimal_assignment"] and len(costs) <= OPTIMAL_PAIR_BUDGET:
            pairs = assign(costs, len(detect_outs), len(tracks))
        else:
            pairs = self._greedy(costs, len(detect_outs))
        # Each winner takes its detection as the specified step does it (match_flag set,
        # capture_flag cleared, update with the record), in detection order: the base step run
        # on that one track and that one record, which it scores admissible.
        gain = 1.0 - math.exp(-delta_time / smoothing) if smoothing > 0 else 0.0
        if delta_time == 0.0:
            # No time elapsed: each winner is marked as having taken its detection, and its
            # state holds (the specified update measures a speed over the interval).
            for i in sorted(pairs):
                set_matched(tracks[pairs[i]])
            self.matched = {tracks[j] for j in pairs.values()}
            self.boxes = {tracks[j]: list(detect_outs[i][2]) for i, j in pairs.items()}
            return [r for i, r in enumerate(detect_outs) if i not in pairs]
        settings, self.refined = self.refined, {}
        try:
            for i in sorted(pairs):
                track = tracks[pairs[i]]
                before = row_and_centre(track)
                self.current_tracks = [track]
                left_over = super().match([detect_outs[i]], delta_time)
                assert not left_over, "an admissible pair must match"
                if smoothing > 0 and before is not None:
                    smooth_row(track, before, gain)
        finally:
            self.current_tracks = tracks
            self.refined = settings
        self.matched = {tracks[j] for j in pairs.values()}
        self.boxes = {tracks[j]: list(detect_outs[i][2]) for i, j in pairs.items()}
        return [r for i, r in enumerate(detect_outs) if i not in pairs]

    # -- unmatched tracks and new tracks -----------------------------------------------------

    def deal_unmatched_tracks(self, delta_time: float, response: list[int] | None) -> None:
        before = list(self.current_tracks)
        matched = self.matched
        for track in before:
            extra = self._extra(track)
            if track in matched:
                extra.unmatched = 0
            else:
                extra.unmatched += 1  # tentative ones are removed below
        fitted = self.refined["fitted_filter"]
        if not (self.refined["exact_coast"] or fitted):
            return super().deal_unmatched_tracks(delta_time, response)
        # The specified step, with the coasting update of a confirmed track starting from the
        # filter's double state (x, v, w) instead of the truncated centre, the float32 speed
        # and the truncated width: measurement [x + dt * v, v, w], dt = elapsed(delta_time).
        dt = elapsed(delta_time)
        for track in before:
            if track in matched:
                continue
            if not is_confirmed(track):
                self.current_tracks.remove(track)
                continue
            # A None response reaches check_capture, as in the base step, which refuses it there.
            if self.check_capture(xy=track.xy, response=response):  # type: ignore[arg-type]
                set_captured(track)
            if dt == 0.0:
                continue  # no time elapsed: the track holds
            if fitted:
                predict_motion(track, dt)
            else:
                x, v, w = state_mean(track)
                motion_filter(track).filter([x + dt * v, v, w], dt)
            track.correct_buff(delta_time=dt, y_offset=100)
        return None

    def deal_unmatched_detects(self, umatched_detects: list[Record], delta_time: float) -> None:
        before = set(self.current_tracks)
        # The specified step, whose window test the module moves to the refined open_column:
        # a track has no public update with which this class could open one itself.
        settings, self.refined = self.refined, {"open_column": self.refined["open_column"]}
        try:
            super().deal_unmatched_detects(umatched_detects, delta_time)
        finally:
            self.refined = settings
        # New tracks: one hit, matched this frame; their filtered box is their detection's.
        for track in self.current_tracks:
            if track not in before:
                self._extra(track)

    # -- pruning ------------------------------------------------------------------------------

    def postprocess(self) -> None:
        # The specified pruning alone: the module would otherwise apply the refined pruning
        # from this tracker's `refined` dict itself, and this step would not state it.
        settings, self.refined = self.refined, {}
        try:
            super().postprocess()
        finally:
            self.refined = settings
        limit, exit_prune = self.refined["coast_limit"], self.refined["exit_prune"]
        if limit > 0 or exit_prune:
            for track in list(self.current_tracks):
                if self._leaves(track, limit, exit_prune):
                    self.current_tracks.remove(track)
        alive = set(self.current_tracks)
        for track in [t for t in self.extra if t not in alive]:
            del self.extra[track]

    def _leaves(self, track: Track, limit: float, exit_prune: float) -> bool:
        """Whether a track that survived the specified pruning is removed: it has gone without a
        detection for more than `limit` frames, or (exit pruning) it went without one this
        frame while its filtered box (the double state after this frame's step) reaches past a
        border of the field that it is not moving away from: x - w/2 <= 0 with v <= STALL_SPEED,
        or x + w/2 >= 1280 with v >= -STALL_SPEED."""
        unmatched = self._extra(track).unmatched
        if limit > 0 and unmatched > limit:
            return True
        if not exit_prune or unmatched < exit_prune:
            return False
        x, v, w = state_mean(track)
        if x - w / 2 <= 0 and v <= STALL_SPEED:
            return True
        return x + w / 2 >= FIELD_WIDTH and v >= -STALL_SPEED


_CLASSES: dict[Any, type[_Refined]] = {}


def reference_class(tracker_module: Any = None) -> type[_Refined]:
    """The reference refined tracker: a subclass of `tracker_module.Tracker` (the installed
    `tracker` by default), one class per module."""
    if tracker_module is None:
        import tracker as tracker_module
    cls = _CLASSES.get(tracker_module)
    if cls is None:
        cls = _CLASSES[tracker_module] = cast(
            "type[_Refined]",
            type("RefinedTracker", (_Refined, tracker_module.Tracker), {"__module__": __name__}),
        )
    return cls
