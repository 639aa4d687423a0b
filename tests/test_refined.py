"""Refined tracking: each opt-in setting on a small scripted scene, through the public
`Tracker(settings)` API, and the default behaviour kept when no setting asks for a change.

Every test runs against each implementation in IMPLEMENTATIONS (a callable taking the settings
dict and returning a tracker): the module's `Tracker` and the Python reference in
`playfield.refined`, which states the mode's rules in a few lines."""

import datetime

import numpy as np
import pytest

import playfield
import tracker
from helpers import fields, make_track, with_fields
from playfield import compare, evaluation, refined

FRAME = np.zeros((640, 1280, 3), np.uint8)
STEP_MS = 33.0


def reference(settings):
    return refined.reference_class(tracker)(settings)


IMPLEMENTATIONS = [
    pytest.param(tracker.Tracker, id="native"),
    pytest.param(reference, id="reference"),
]


class Clock:
    def __init__(self):
        self.now_value = datetime.datetime(2026, 12, 1, 12, 0, 0)

    def now(self):
        return self.now_value

    def advance(self):
        self.now_value += datetime.timedelta(milliseconds=STEP_MS)


class Scripted:
    """Predictor handing out one scripted list per window, left window first."""

    def __init__(self):
        self.pending = []

    def predict(self, window):
        records = self.pending.pop(0) if self.pending else []
        return [(c, s, list(b)) for c, s, b in records]


def builder(implementation, monkeypatch):
    """make(settings) -> (tracker, step); step(frame_records, response=None) runs one frame
    whose detections are given in frame coordinates (split into the two windows here)."""
    clock = Clock()
    monkeypatch.setattr(tracker, "datetime", clock)

    def build(settings):
        trk = implementation(settings)
        trk.predictor = scripted = Scripted()

        def step(records=(), response=None, left=None, right=None):
            if left is None:
                left = [(c, s, list(b)) for c, s, b in records if b[0] < 640]
                right = [(c, s, [b[0] - 640] + list(b[1:])) for c, s, b in records if b[0] >= 640]
            clock.advance()
            scripted.pending = [left, right]
            return trk(FRAME, response or [0, 0, False, 0])

        step.clock = clock
        return trk, step

    return build


@pytest.fixture(params=IMPLEMENTATIONS)
def make(request, monkeypatch):
    return builder(request.param, monkeypatch)


@pytest.fixture
def make_native(monkeypatch):
    return builder(tracker.Tracker, monkeypatch)


def clipped(cx, cy, w, h):
    """The part of a box inside the 1280-wide field, as a detector reports it; None when less
    than 6 px of it is visible."""
    x0, x1 = max(cx - w // 2, 0), min(cx - w // 2 + w, 1280)
    if x1 - x0 < 6:
        return None
    return [(x0 + x1) // 2, cy, x1 - x0, h]


def run_target(step, path, clas=11, size=(56, 56)):
    """Feeds a target along `path` (cx, cy per frame, None while hidden); returns the outputs."""
    outputs = []
    for point in path:
        box = clipped(point[0], point[1], *size) if point is not None else None
        outputs.append(step([(clas, 0.9, box)] if box else []))
    return outputs


def ids(outputs):
    """Track ids per frame."""
    return [[rec[0] for rec in out] for out in outputs]


# -- a track leaving left, one leaving right after turning ----------------------------------------


def leaving_left():
    # 0.5 px/ms to the left, from the right window to 40 px past the left border
    return [(1000 - int(16.5 * k), 300) for k in range(64)] + [None] * 20


def turning_right():
    # left at 0.3 px/ms for 20 frames, then right at 0.12 px/ms past the right border
    path = [(1100 - int(9.9 * k), 400) for k in range(20)]
    path += [(path[-1][0] + int(4 * k), 400) for k in range(1, 100)]
    return path + [None] * 30


@pytest.mark.parametrize("path", [leaving_left(), turning_right()], ids=["left", "right"])
def test_exit_pruning_ends_a_track_at_the_border_it_leaves_by(make, path):
    last_seen = max(
        k for k, p in enumerate(path) if p is not None and clipped(p[0], p[1], 56, 56) is not None
    )
    _, step = make({"exit_prune": True})
    pruned = run_target(step, path)
    assert ids(pruned[last_seen : last_seen + 1]) == [[0]]
    assert all(out == [] for out in pruned[last_seen + 1 :])
    # The specified pruning keeps the track coasting past the border.
    _, step = make({})
    kept = run_target(step, path)
    assert ids(kept[last_seen + 1 : last_seen + 2]) == [[0]]


def test_exact_coasting_lets_a_slow_track_leave_where_truncation_holds_it(make):
    """A confirmed track coasting left at 0.02 px/ms: the specified step starts from the centre
    truncated toward zero, so past x = 0 it is pulled back to 0 every frame and its box never
    leaves; on its double state it leaves and the specified pruning removes it."""

    def slow_track():
        track = make_track(
            cx=8, cv=-0.02, width=40, clas=11, state=20, classes=(11, 11, 11), match_cnt=3
        )
        with_fields(fields(track)["kalman_filter"], current_state_mean=np.array([8.0, -0.02, 40.0]))
        return track

    for settings, gone in (({}, False), ({"exact_coast": True}, True)):
        trk, step = make(settings)
        trk.current_tracks.append(slow_track())
        for _ in range(60):
            step()
        assert (trk.current_tracks == []) is gone, settings
    trk, step = make({"exact_coast": True})
    trk.current_tracks.append(slow_track())
    xs = [step()[0][3] for _ in range(5)]
    assert xs == sorted(xs, reverse=True) and xs[-1] < 8 - 2


# -- a target hidden 40 frames -------------------------------------------------------------------


def hidden_path():
    # 0.2 px/ms to the left from 1200; hidden in frames 20-59; stays in the right window
    return [None if 20 <= k < 60 else (1200 - int(6.6 * k), 250) for k in range(70)]


@pytest.mark.parametrize(
    ("settings", "same_id", "shown_while_hidden"),
    # The specified coasting step starts from the truncated centre, which lies behind the
    # filter's own prediction; the filter reads that as a faster speed every frame, so after
    # 40 frames the track is hundreds of pixels ahead and the target comes back as a new track.
    [
        ({}, False, 40),
        ({"exact_coast": True}, True, 40),
        ({"exact_coast": True, "coast_limit": 30}, False, 30),
        ({"exact_coast": True, "coast_limit": 45}, True, 40),
        ({"exact_coast": True, "output_age": 2}, True, 1),
        ({"exact_coast": True, "output_age": 3, "coast_limit": 30}, False, 2),
    ],
)
def test_coasting_a_hidden_target(make, settings, same_id, shown_while_hidden):
    trk, step = make(settings)
    outputs = run_target(step, hidden_path())
    assert ids(outputs[19:20]) == [[0]]
    assert sum(1 for out in outputs[20:60] if out) == shown_while_hidden
    if same_id:
        assert ids(outputs[60:]) == [[0]] * 10
    else:
        assert all(1 in frame for frame in ids(outputs[60:]))
        assert trk.id_cnt == 2


def test_output_hits_hides_a_one_frame_detection(make):
    _, step = make({"output_hits": 2})
    assert step([(7, 0.6, [900, 200, 48, 32])]) == []
    _, step = make({})
    assert ids([step([(7, 0.6, [900, 200, 48, 32])])]) == [[0]]
    _, step = make({"output_hits": 2})
    out = run_target(step, [(1000 - 5 * k, 200) for k in range(3)])
    assert ids(out) == [[], [0], [0]]


# -- two same-class halves at the seam -----------------------------------------------------------

# Two targets of class 3 at the seam: one straddles it (left part 600-640, right part 640-670 in
# frame columns, rows 275-325 and 276-328), the other lies just left of the seam at rows 80-120.
SEAM_LEFT = [(3, 0.8, [625, 100, 30, 40]), (3, 0.6, [620, 300, 40, 50])]
SEAM_RIGHT = [(3, 0.7, [15, 302, 30, 52])]


@pytest.mark.parametrize(
    ("settings", "expected"),
    [
        ({"seam_pairing": True}, [(3, 0.8, [625, 100, 30, 40]), (3, 0.65, [635, 301, 70, 53])]),
        # the specified merge pairs the first left candidate of the class, and adds the widths
        ({}, [(3, 0.6, [620, 300, 40, 50]), (3, 0.75, [640, 201, 60, 46])]),
        # boxes of floats pair by their exact edges too
        (
            {"seam_pairing": True, "_right": [(3, 0.7, [15.0, 302.5, 30.0, 52.0])]},
            [(3, 0.8, [625, 100, 30, 40]), (3, 0.65, [635, 301, 70, 53])],
        ),
        # halves that do not overlap vertically enough stay apart
        (
            {"seam_pairing": True, "_right": [(3, 0.7, [15, 340, 30, 40])]},
            [
                (3, 0.8, [625, 100, 30, 40]),
                (3, 0.6, [620, 300, 40, 50]),
                (3, 0.7, [655, 340, 30, 40]),
            ],
        ),
        # a class of its own is never merged
        (
            {"seam_pairing": True, "_right": [(4, 0.7, [15, 302, 30, 52])]},
            [
                (3, 0.8, [625, 100, 30, 40]),
                (3, 0.6, [620, 300, 40, 50]),
                (4, 0.7, [655, 302, 30, 52]),
            ],
        ),
    ],
    ids=["paired-by-overlap", "specified", "float-boxes", "no-overlap", "other-class"],
)
def test_seam_pairing(make, settings, expected):
    settings = dict(settings)  # the table's dict is shared by every implementation's run
    right = settings.pop("_right", SEAM_RIGHT)
    trk, _ = make(settings)
    trk.predictor.pending = [list(SEAM_LEFT), list(right)]
    got = trk.detect(FRAME)
    assert [(c, round(s, 6), b) for c, s, b in got] == [(c, s, b) for c, s, b in expected]


def test_seam_pairing_touch_and_one_to_one(make):
    trk, _ = make({"seam_pairing": True})
    # a left box whose right edge stops 10 px short of the seam does not touch it
    trk.predictor.pending = [[(3, 0.8, [610, 300, 40, 50])], [(3, 0.6, [15, 300, 30, 50])]]
    assert len(trk.detect(FRAME)) == 2
    # two right halves for one left half: the better vertical overlap wins, the other stays
    trk.predictor.pending = [
        [(3, 0.8, [620, 300, 40, 50])],
        [(3, 0.6, [15, 320, 30, 50]), (3, 0.6, [15, 301, 30, 50])],
    ]
    got = trk.detect(FRAME)
    assert [b for _, _, b in got] == [[655, 320, 30, 50], [635, 300, 70, 51]]


# -- the fitted filter ---------------------------------------------------------------------------


def jittered_path(frames=50, jitter=6):
    # 0.3 px/ms to the left (9.9 px a frame) with the centre off by +-jitter px, alternately
    return [(1200 - int(9.9 * k) + (jitter if k % 2 else -jitter), 300) for k in range(frames)]


@pytest.mark.parametrize(
    ("settings", "steady"), [({}, False), ({"fitted_filter": True}, True), ({"refine": True}, True)]
)
def test_the_fitted_filter_reads_speed_through_jitter(make, settings, steady):
    """Centres jittered by +-6 px: the specified filter measures the speed from each pair of
    centres (+-1.2 px/ms of noise at 33 ms) and follows it; the fitted one measures only
    centres and settles near the true -0.3 px/ms."""
    trk, step = make(settings)
    out = run_target(step, jittered_path())
    speeds = [rec[7] for frame in out[30:] for rec in frame]
    assert len(speeds) == 20
    assert (max(abs(v + 0.3) for v in speeds) < 0.05) is steady


def test_the_fitted_filter_coasts_on_its_prediction(make):
    """A hidden target: the fitted filter's coasting is a pure prediction, so the track keeps
    its speed and its box runs on at it."""
    trk, step = make({"fitted_filter": True, "output_age": 0})
    out = run_target(step, jittered_path(40, jitter=0) + [None] * 10)
    seen, hidden = out[39][0], out[49][0]
    assert hidden[0] == seen[0]
    assert hidden[7] == pytest.approx(seen[7], abs=1e-6)
    assert hidden[3] == pytest.approx(seen[3] + 10 * 33 * seen[7], abs=2)


class Far(tracker.Track):
    """A host track that scores every detection 0 and says it will be 2**63 px to the left."""

    far = -(2**63)

    def match_value(self, delta_time, clas, box):
        return 0.0

    def compute_next_cx(self, delta_time):
        return type(self).far


class FarBelow(Far):
    far = 700

    @property
    def xy(self):
        return (700, -(2**63))


@pytest.mark.parametrize("cls", [Far, FarBelow], ids=["next_cx", "xy"])
def test_a_track_predicted_beyond_the_int64_range_is_outside_the_gates(make, cls):
    """The gates compare distances without overflow: a track whose prediction or row lies
    near -2**63 or 2**63 does not take a detection at 700, 300 (the wrapped difference would
    pass); the detection opens a track of its own, and the tentative track is dropped."""
    trk, step = make({"gate_x": 120, "gate_y": 60})
    trk.current_tracks.append(with_fields(standing_track(10, 700, cls=cls), state=10))
    step([(11, 0.9, [700, 300, 56, 56])])
    assert trk.id_cnt == 1 and [type(t) for t in trk.current_tracks] == [tracker.Track]


def test_a_crowd_beyond_the_pair_budget_is_assigned_greedily(make):
    """A contested pair (as below) beside a crowd of n tracks and n detections, every pair of
    which is admissible: with n = 91 the frame has 8,285 admissible pairs, over the budget of
    8,192, and takes the greedy choice (B takes the first detection, A the second); with n = 90
    (8,104 pairs) it takes the optimal one."""

    def first_taken_by_a(n):
        trk, step = make({"optimal_assignment": True})
        a, b = standing_track(10, 700), standing_track(11, 760)
        trk.current_tracks.extend([a, b] + [standing_track(20 + k, 1100 + k) for k in range(n)])
        contested = [(11, 0.9, [740, 300, 56, 56]), (11, 0.9, [775, 300, 56, 56])]
        step(contested + [(11, 0.9, [1100 + k, 300, 56, 56]) for k in range(n)])
        assert trk.id_cnt == 0
        return a.xy[0] in range(735, 745) and b.xy[0] in range(770, 780)

    assert first_taken_by_a(90)
    assert not first_taken_by_a(91)


class Picky(tracker.Track):
    """A host track that admits only the detections it lists (by box height), at their cost."""

    def match_value(self, delta_time, clas, box):
        return self.accepts.get(box[3], -1.0)


def test_a_chain_beyond_the_work_budget_is_assigned_greedily(make_native):
    """A chain with no full matching: two detections only its first track accepts, each later
    one accepted by two neighbours, so the solver's searches cross the chain again for every
    detection (n^3 steps). Beside the contested pair below, a chain of 20 is solved optimally
    (A takes the first detection); one of 300 would take about 20 million steps, over the work
    budget of about 4 million, and the frame takes the greedy choice (B takes it), as a crowd
    over the pair budget does."""

    def first_taken_by_a(n):
        trk, step = make_native({"optimal_assignment": True})
        a, b = standing_track(10, 700), standing_track(11, 760)
        chain = [standing_track(20 + k, 1100, cls=Picky) for k in range(n)]
        for track in chain:
            track.accepts = {}
        heights = [1000 + k for k in range(n)]
        chain[0].accepts.update({heights[0]: 1.0, heights[1]: 1.0})
        for k in range(2, n):
            chain[k - 2].accepts[heights[k]] = 1.0
            chain[k - 1].accepts[heights[k]] = 1.0
        chain[-1].accepts[heights[-1]] = 5.0
        trk.current_tracks.extend([a, b, *chain])
        contested = [(11, 0.9, [740, 300, 56, 56]), (11, 0.9, [775, 300, 56, 56])]
        step(contested + [(11, 0.9, [1100, 300, 56, h]) for h in heights])
        assert trk.id_cnt == 1  # the one detection no track could take opens a track
        return a.xy[0] in range(735, 745) and b.xy[0] in range(770, 780)

    assert first_taken_by_a(20)
    assert not first_taken_by_a(300)


# -- a contested pair ----------------------------------------------------------------------------


def standing_track(_id, cx, cy=300, cls=None, heights=(56,)):
    track = make_track(
        cls,
        _id=_id,
        cx=cx,
        cv=0.0,
        width=56,
        cy=cy,
        heights=heights,
        clas=11,
        state=20,
        classes=(11, 11, 11),
        match_cnt=3,
    )
    with_fields(fields(track)["kalman_filter"], current_state_mean=np.array([float(cx), 0.0, 56.0]))
    return track


@pytest.mark.parametrize(
    ("settings", "first_goes_to"),
    # A stands at 700, B at 760. The first detection (740) lies nearer B, the second (775)
    # only near B: greedy gives the first to B and the second to A (75 px away); the optimal
    # assignment gives each its own.
    [({}, "B"), ({"optimal_assignment": True}, "A"), ({"refine": True}, "A")],
)
def test_contested_pair(make, settings, first_goes_to):
    trk, step = make(settings)
    a, b = standing_track(10, 700), standing_track(11, 760)
    trk.current_tracks.extend([a, b])
    step([(11, 0.9, [740, 300, 56, 56]), (11, 0.9, [775, 300, 56, 56])])
    winner = a if first_goes_to == "A" else b
    other = b if winner is a else a
    # (the fitted filter of the refined mode moves a track most of the way to its detection)
    assert winner.xy[0] in range(720, 745) and other.xy[0] in range(765, 780)
    assert trk.id_cnt == 0  # both detections were taken


@pytest.mark.parametrize(
    ("settings", "taken"),
    [
        ({}, True),
        ({"gate_x": 100}, False),
        ({"gate_x": 100, "optimal_assignment": True}, False),
        ({"gate_y": 30}, True),
        ({"gate_y": 20}, False),
        # size gates: the track's box is 56 x 56
        ({"gate_size": 2.15}, True),
        ({"gate_size": 2.1}, False),
        ({"refine": True, "gate_x": 250, "gate_size": 2.15}, True),
    ],
)
def test_gates(make, settings, taken):
    trk, step = make(settings)
    a = standing_track(10, 700)
    trk.current_tracks.append(a)
    step([(11, 0.9, [820, 325, 56, 56])])  # 120 px right of and 25 px below the track
    assert (a.xy[0] > 750) is taken
    assert trk.id_cnt == (0 if taken else 1)


@pytest.mark.parametrize(
    "settings", [{"optimal_assignment": True}, {"gate_x": 200}, {"refine": True}]
)
def test_a_track_listed_twice_takes_one_detection(make, settings):
    trk, step = make(settings)
    a = standing_track(10, 700)
    trk.current_tracks.extend([a, a])
    step([(11, 0.9, [700, 300, 56, 56]), (11, 0.9, [706, 300, 56, 56])])
    assert fields(a)["match_cnt"] == 4  # three before the frame, one taken in it
    assert trk.id_cnt == 1  # the other detection opened a track


@pytest.mark.parametrize(
    ("settings", "opened"),
    # Unmatched detections at columns 100, 580 and 700; a track opens from open_column on.
    [
        ({}, [700]),
        ({"open_column": 640}, [700]),
        ({"open_column": 0}, [100, 580, 700]),
        ({"open_column": 580}, [580, 700]),
        ({"open_column": 581}, [700]),
        ({"refine": True}, [100, 580, 700]),
        ({"refine": True, "open_column": 640}, [700]),
    ],
)
def test_open_column_is_where_tracks_open(make, settings, opened):
    trk, step = make(settings)
    step([(11, 0.9, [cx, 100 + k * 150, 56, 56]) for k, cx in enumerate((100, 580, 700))])
    assert [t.xy[0] for t in trk.current_tracks] == opened
    assert [t.info[0] for t in trk.current_tracks] == list(range(len(opened)))
    assert trk.id_cnt == len(opened)


@pytest.mark.parametrize(
    "settings", [{"detection_box": True}, {"refine": True, "detection_box": True}]
)
def test_detection_box_reports_the_detection_a_track_took(make, settings):
    trk, step = make(settings)
    trk.current_tracks.append(standing_track(10, 700))
    out = step([(11, 0.9, [712, 304, 50, 60])])
    assert [rec[3:7] for rec in out] == [(712, 304, 50, 60)]
    # a coasting track reports its filtered box
    out = step([])
    filtered = trk.current_tracks[0].box
    assert [list(rec[3:7]) for rec in out] == [filtered] and filtered[3] == 58  # mean of 56, 60
    # the specified output is the filtered box
    trk, step = make({})
    trk.current_tracks.append(standing_track(10, 700))
    out = step([(11, 0.9, [712, 304, 50, 60])])
    assert [list(rec[3:7]) for rec in out] == [trk.current_tracks[0].box] != [[712, 304, 50, 60]]


class LongInfoTrack(tracker.Track):
    @property
    def info(self):
        return super().info + ("tag",)


class CopiedInfoTrack(tracker.Track):
    @property
    def info(self):
        return tuple(super().info)


@pytest.mark.parametrize(
    ("cls", "heights"),
    [(LongInfoTrack, (56,)), (CopiedInfoTrack, (56,)), (None, (56.5,))],
    ids=["longer-info", "host-info", "float-height"],
)
def test_detection_box_replaces_only_the_box_fields_of_the_info(make, cls, heights):
    trk, step = make({"detection_box": True})
    track = standing_track(10, 700, cls=cls, heights=heights)
    trk.current_tracks.append(track)
    [info] = step([(11, 0.9, [712, 304, 50, 60])])
    own = track.info
    assert info == own[:3] + (712, 304, 50, 60) + own[7:] and info[3:7] != own[3:7]


def test_refine_turns_on_the_set_and_explicit_keys_win(make):
    _, step = make({"refine": True})
    assert step([(7, 0.6, [900, 200, 48, 32])]) == []  # not on its birth frame
    _, step = make({"refine": True, "output_hits": 1})
    assert ids([step([(7, 0.6, [900, 200, 48, 32])])]) == [[0]]
    path = leaving_left()
    last_seen = max(k for k, p in enumerate(path) if p and clipped(p[0], p[1], 56, 56))
    _, step = make({"refine": True, "exit_prune": False})
    out = run_target(step, path)
    assert ids(out[last_seen + 1 : last_seen + 2]) == [[0]]


# -- defaults ------------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def noisy_stream():
    noise = playfield.DetectionNoise(miss_rate=0.1, jitter_px=2.0, false_positives=0.5)
    return compare.make_stream(
        "noisy", 60, 3, predictor=lambda s: playfield.GroundTruthPredictor(s, noise, seed=3)
    )


@pytest.mark.parametrize("settings", [{}, {"refine": False}, {"debug": False, "unknown": 1}])
def test_without_refinements_outputs_are_the_specified_trackers(noisy_stream, settings):
    specified, _ = compare.Ours(tracker).run(noisy_stream)
    for impl in IMPLEMENTATIONS:
        make = impl.values[0]
        got, _ = compare.Ours(tracker, make=lambda args: make(dict(args, **settings))).run(
            noisy_stream
        )
        assert got == specified
    assert sum(map(len, specified)) > 100


@pytest.fixture(scope="module")
def long_noisy_stream():
    noise = playfield.DetectionNoise(miss_rate=0.15, jitter_px=3.0, false_positives=0.5)
    return compare.make_stream(
        "noisy", 240, 5, predictor=lambda s: playfield.GroundTruthPredictor(s, noise, seed=5)
    )


@pytest.mark.parametrize(
    "settings",
    [
        {"refine": True},
        {"seam_pairing": True},
        {"optimal_assignment": True},
        {"gate_x": 120, "gate_y": 60},
        {"exact_coast": True},
        {"exit_prune": 1},
        {"exact_coast": True, "coast_limit": 12},
        {"output_age": 2, "output_hits": 3},
        {"detection_box": True},
        {"refine": True, "optimal_assignment": False},
        {"refine": True, "detection_box": True},
        {"fitted_filter": True},
        {"fitted_filter": True, "position_noise": 0.5, "width_noise": 6, "acceleration_noise": 0},
        {"refine": True, "exact_coast": False, "acceleration_noise": 1e-5},
        {"vertical_smoothing": 45.5},
        {"refine": True, "vertical_smoothing": 0},
        {"gate_size": 0.7},
        {"refine": True, "gate_size": 1.3},
        {"refine": True, "gate_size": 1.3, "optimal_assignment": False},
        {"open_column": 0},
        {"refine": True, "open_column": 640},
        {"fitted_filter": True, "gate_size": 2.0, "optimal_assignment": True},
    ],
    ids=lambda settings: ",".join(f"{k}={v}" for k, v in settings.items()),
)
def test_the_module_tracks_as_the_reference_does(long_noisy_stream, settings):
    """Ids, boxes and scores of every frame of a noisy stream, the module against the Python
    reference that states the rules."""
    outputs = [
        compare.Ours(tracker, make=lambda args: impl.values[0](dict(args, **settings))).run(
            long_noisy_stream
        )[0]
        for impl in IMPLEMENTATIONS
    ]
    assert outputs[0] == outputs[1]
    assert sum(map(len, outputs[0])) > 300


def test_settings_live_only_on_a_refined_tracker():
    plain = tracker.Tracker({"refine": False, "gate_x": 250, "unknown": 1})
    assert "refined" not in vars(plain)
    assert list(vars(plain)) == list(vars(tracker.Tracker()))
    chosen = tracker.Tracker({"refine": True, "coast_limit": 0, "exit_prune": False}).refined
    assert chosen == dict(refined.REFINED, coast_limit=0, exit_prune=0)
    assert list(chosen) == list(refined.REFINED)
    assert tracker.Tracker({"output_hits": 2}).refined == dict(refined.DEFAULTS, output_hits=2)


@pytest.mark.parametrize(
    ("settings", "error", "text"),
    [
        ({"coast_limit": "30"}, TypeError, "refined setting 'coast_limit' must be an int, not str"),
        ({"gate_x": 1.5}, TypeError, "refined setting 'gate_x' must be an int, not float"),
        (
            {"position_noise": "3"},
            TypeError,
            "refined setting 'position_noise' must be a number, not str",
        ),
        (
            {"width_noise": float("nan")},
            ValueError,
            "refined setting 'width_noise' must be a finite number >= 0",
        ),
        (
            {"refine": True, "acceleration_noise": -1e-7},
            ValueError,
            "refined setting 'acceleration_noise' must be a finite number >= 0",
        ),
        (
            {"refine": True, "output_age": -1},
            ValueError,
            "refined setting 'output_age' must be >= 0, not -1",
        ),
        (
            {"open_column": 0.5},
            TypeError,
            "refined setting 'open_column' must be an int, not float",
        ),
        (
            {"refine": True, "gate_size": -1.3},
            ValueError,
            "refined setting 'gate_size' must be a finite number >= 0",
        ),
        # squared, or times the cube of an interval, these would overflow the filter
        (
            {"position_noise": 1e154},
            ValueError,
            "refined setting 'position_noise' must be at most 10000.0",
        ),
        (
            {"width_noise": 10000.5},
            ValueError,
            "refined setting 'width_noise' must be at most 10000.0",
        ),
        (
            {"acceleration_noise": 1e308},
            ValueError,
            "refined setting 'acceleration_noise' must be at most 1.0",
        ),
    ],
)
def test_settings_are_checked_when_the_tracker_is_built(settings, error, text):
    with pytest.raises(error) as caught:
        tracker.Tracker(settings)
    assert str(caught.value) == text


def test_noise_settings_at_their_bounds_and_changed_back(make):
    """The largest noise settings keep a track's filter finite, and a value changed back
    reaches the track fitted meanwhile (its measurement variances follow the setting)."""
    trk, step = make(
        {"refine": True, "position_noise": 1e4, "width_noise": 1e4, "acceleration_noise": 1.0}
    )
    out = run_target(step, jittered_path(20, jitter=0))
    assert [len(frame) for frame in out[-5:]] == [1] * 5
    (track,) = trk.current_tracks
    covariance = fields(fields(track)["kalman_filter"])["observation_covariance"]
    assert np.diag(covariance).tolist() == [1e8, 1.0, 1e8]
    trk.refined.update(position_noise=1.0, width_noise=2.0, acceleration_noise=1e-6)
    out = run_target(step, [(1200 - int(9.9 * k), 300) for k in range(20, 40)])
    covariance = fields(fields(track)["kalman_filter"])["observation_covariance"]
    assert np.diag(covariance).tolist() == [1.0, 1.0, 4.0]
    assert all(np.isfinite(fields(fields(track)["kalman_filter"])["current_state_covariance"]).flat)
    assert abs(out[-1][0][7] + 0.3) < 0.05  # the speed read again through the lowered noise


def test_a_setting_out_of_range_set_between_frames_is_refused_while_set(make_native):
    trk, step = make_native({"refine": True})
    run_target(step, [(900, 300)] * 5)
    trk.refined["position_noise"] = 1e200
    with pytest.raises(ValueError, match="'position_noise' must be at most 10000.0"):
        step([(11, 0.9, [900, 300, 56, 56])])
    trk.refined["position_noise"] = 1.0
    assert [rec[0] for rec in step([(11, 0.9, [900, 300, 56, 56])])] == [0]


# -- the clock --------------------------------------------------------------------------------


@pytest.mark.parametrize("back_ms", [0, 33, 100, 300, 1000, 10**7])
def test_a_clock_that_stands_or_steps_back_holds_the_state(make, back_ms):
    """The local wall clock may stand still or step back (an NTP correction). The refined steps
    that read time take such a frame as no time elapsed: nothing is extrapolated backwards, rows
    stay in the field and every track keeps its id; the next frame tracks on."""
    trk, step = make({"refine": True})
    path = [(1100 - int(9.9 * k), 300 + 2 * k) for k in range(30)]
    out = run_target(step, path[:20])
    before = out[-1]
    assert len(before) == 1
    step.clock.now_value -= datetime.timedelta(milliseconds=STEP_MS + back_ms)
    held = run_target(step, [path[20]])[0]
    assert held == before  # taken by the track, which holds
    out = run_target(step, path[21:])
    assert ids(out) == [[before[0][0]]] * 9
    assert abs(out[-1][0][3] - path[-1][0]) <= 3 and abs(out[-1][0][4] - path[-1][1]) <= 2


@pytest.mark.parametrize("interval", [float("nan"), float("inf"), -float("inf"), -500.0, 3e38])
def test_a_coasting_track_survives_any_interval(make, interval):
    """A confirmed track coasting through an interval that is not a number, infinite, negative
    or enormous keeps a finite state (no time elapsed, or at most a minute), and the tracker
    goes on: the track coasts on and ends at the coast limit."""
    trk, step = make({"refine": True, "exit_prune": 0})
    run_target(step, [(900, 300)] * 10)
    (track,) = trk.current_tracks
    trk.match([], interval)
    trk.deal_unmatched_tracks(interval, [0, 0, False, 0])
    state = fields(fields(track)["kalman_filter"])
    assert np.isfinite(state["current_state_mean"]).all()
    assert np.isfinite(state["current_state_covariance"]).all()
    assert track.xy[1] == 300 and abs(track.xy[0] - 900) <= 1
    outputs = [step() for _ in range(40)]
    assert trk.current_tracks == []
    assert not any(outputs[5:])


def test_a_refined_tracker_pickles_with_its_settings_and_counters(make_native):
    import pickle

    trk, step = make_native({"refine": True})
    run_target(step, hidden_path()[:25])
    copy = pickle.loads(pickle.dumps(trk))
    assert copy.refined == trk.refined
    assert [fields(t)["disappear_cnt"] for t in copy.current_tracks] == [5]
    # the host may change a setting between frames; a non-dict is refused at the next step
    trk.refined["output_age"] = 0
    assert trk.refined["output_age"] == 0
    trk.refined = None
    with pytest.raises(TypeError, match="Tracker.refined must be a dict, not NoneType"):
        step()


def test_refined_mode_tracks_the_stream(noisy_stream):
    """Every refinement at once on a noisy stream: fewer false outputs than the specified mode,
    no duplicate ids in a frame."""
    specified, _ = compare.Ours(tracker).run(noisy_stream)
    for impl in IMPLEMENTATIONS:
        make = impl.values[0]
        got, _ = compare.Ours(tracker, make=lambda args: make(dict(args, refine=True))).run(
            noisy_stream
        )
        for tracks in got:
            assert len({tid for tid, _, _ in tracks}) == len(tracks)
        if evaluation.available():
            before = evaluation.evaluate(noisy_stream.truth, specified)
            after = evaluation.evaluate(noisy_stream.truth, got)
            assert after["FP"] < before["FP"] and after["HOTA"] > before["HOTA"]


# -- the assignment solver of the reference -------------------------------------------------------


def brute_force(costs, n_rows, n_cols):
    """(pairs, summed cost) of the best assignment by enumeration: most pairs, then least cost."""
    best = (0, 0.0)

    def walk(row, used, count, total):
        nonlocal best
        if row == n_rows:
            if count > best[0] or (count == best[0] and total < best[1] - 1e-9):
                best = (count, total)
            return
        walk(row + 1, used, count, total)
        for col in range(n_cols):
            if col not in used and (row, col) in costs:
                walk(row + 1, used | {col}, count + 1, total + costs[row, col])

    walk(0, frozenset(), 0, 0.0)
    return best


@pytest.mark.parametrize("seed", range(40))
def test_assignment_takes_the_most_pairs_then_the_least_cost(seed):
    rng = np.random.default_rng(seed)
    n_rows, n_cols = int(rng.integers(1, 7)), int(rng.integers(1, 7))
    density = rng.uniform(0.2, 0.8)
    costs = {
        (r, c): float(np.float32(rng.uniform(0, 855) if rng.random() > 0.2 else rng.integers(0, 4)))
        for r in range(n_rows)
        for c in range(n_cols)
        if rng.random() < density
    }
    result = refined.assign(costs, n_rows, n_cols)
    assert len(set(result.values())) == len(result)
    assert all((r, c) in costs for r, c in result.items())
    count, total = brute_force(costs, n_rows, n_cols)
    assert len(result) == count
    assert sum(costs[r, c] for r, c in result.items()) == pytest.approx(total, abs=1e-6)


def seam_crowd(rng, n, *, classes, spread):
    """n records per window at the seam: boxes of `spread` rows of freedom, some exact
    duplicates of a neighbour, some floats, a few with an edge that is not finite."""
    windows = []
    for _ in range(2):
        records = []
        for k in range(n):
            h = int(rng.integers(20, 60))
            box = [int(rng.integers(590, 640)), int(rng.integers(100, 100 + spread)), 60, h]
            roll = rng.random()
            if roll < 0.2 and records:
                box = list(records[-1][2])
            elif roll < 0.3:
                box = [float(v) + 0.5 for v in box]
            elif roll < 0.33:
                box[int(rng.integers(4))] = float(rng.choice([np.nan, np.inf, -np.inf]))
            records.append((int(rng.integers(classes)), 0.5 + k / (4 * n), box))
        windows.append(records)
    left, right = windows
    right = [(c, s, [b[0] - 600, *b[1:]]) for c, s, b in right]  # right-window columns
    return left, right


@pytest.mark.parametrize(
    ("n", "classes", "spread"),
    [(30, 3, 200), (60, 1, 8), (80, 2, 1), (40, 4, 400)],
    ids=["mixed", "crowd", "duplicates", "sparse"],
)
@pytest.mark.parametrize("seed", range(3))
def test_seam_pairing_in_a_crowd_pairs_as_the_reference_does(n, classes, spread, seed):
    """Native pairing (grouped halves, a heap of best partners) against the reference's trial
    of every pair, on crowds with ties, duplicates and non-finite edges."""
    rng = np.random.default_rng(seed)
    left, right = seam_crowd(rng, n, classes=classes, spread=spread)
    got = []
    for impl in IMPLEMENTATIONS:
        trk = impl.values[0]({"seam_pairing": True})
        trk.predictor = Scripted()
        trk.predictor.pending = [[(c, s, list(b)) for c, s, b in w] for w in (left, right)]
        got.append(trk.detect(FRAME))
    native, reference_out = got
    assert repr(native) == repr(reference_out)
    assert len(native) < 2 * n  # some halves paired


def test_seam_pairing_of_a_hostile_crowd_is_near_linear():
    """1,600 identical halves per window pair one-to-one in index order without trying every
    pair (which takes seconds); a box whose edges are not finite never pairs."""
    same = [(3, 0.5, [620, 300, 40, 50])] * 1600
    trk = tracker.Tracker({"seam_pairing": True})
    trk.predictor = Scripted()
    trk.predictor.pending = [list(same), [(3, 0.5, [10, 300, 20, 50])] * 1600]
    got = trk.detect(FRAME)
    assert len(got) == 1600 and got[0] == (3, 0.5, [630, 300, 60, 50])
    trk.predictor.pending = [
        [(3, 0.5, [620, 300, 40, float("nan")])],
        [(3, 0.5, [10, 300, 20, 50])],
    ]
    assert len(trk.detect(FRAME)) == 2


@pytest.mark.parametrize("classes", [int, float], ids=["int classes", "other classes"])
@pytest.mark.parametrize("place", ["first", "last"])
def test_seam_pairing_stops_at_its_work_budget(classes, place):
    """3,000 tall left halves facing 3,000 short right halves near their top: every right half
    within reach of every left one, none overlapping enough to pair, 9 million looks in all.
    The pairing stops after about 2 million: a real pair whose left half comes first is still
    found, one whose left half comes last stays two records."""
    rng = np.random.default_rng(5)
    tall = [(classes(3), 0.5, [620, 320, 40, 600])] * 3000
    right = [
        (classes(3), 0.5, [10, int(y), 20, int(h)])
        for y, h in zip(rng.integers(25, 525, 3000), rng.integers(4, 40, 3000))
    ]
    pair = ((classes(5), 0.5, [620, 300, 40, 50]), (classes(5), 0.5, [10, 300, 20, 50]))
    left = [pair[0], *tall] if place == "first" else [*tall, pair[0]]
    trk = tracker.Tracker({"seam_pairing": True})
    trk.predictor = Scripted()
    trk.predictor.pending = [left, [*right, pair[1]]]
    got = trk.detect(FRAME)
    merged = (classes(5), 0.5, [630, 300, 60, 50])
    if place == "first":
        assert len(got) == 6001 and got[-1] == merged
    else:
        assert len(got) == 6002 and merged not in got


def test_seam_pairing_survives_python_code_in_a_box(make_native):
    """A box value whose conversion runs Python code that empties the window's list and runs
    the refined detection again (the nested call has buffers of its own)."""
    trk, _ = make_native({"seam_pairing": True})
    left = []

    class Sneaky:
        def __float__(self):
            left.clear()
            trk.predictor.pending = [[], []]
            assert trk.detect(FRAME) == []
            return 625.0

    left.extend([(3, 0.8, [Sneaky(), 300, 30, 50]), (3, 0.6, [100, 100, 20, 20])])
    trk.predictor.pending = [left, list(SEAM_RIGHT)]
    trk.predictor.predict = lambda window, p=trk.predictor: p.pending.pop(0)
    got = trk.detect(FRAME)
    # the list was emptied while its first record was read: that record is kept, the rest gone
    assert [(c, round(s, 6), b) for c, s, b in got] == [(3, 0.75, [640, 301, 60, 53])]
