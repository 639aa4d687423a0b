"""Tracker: the per-frame cycle, dual-window detection, association, output and debug reports."""

import datetime
import pathlib
import pickle

import numpy as np
import pytest

import tracker
from helpers import fields, make_track, with_fields

FRAME = np.zeros((720, 1280, 3), np.uint8)
START = datetime.datetime(2026, 12, 1, 12, 0, 0)
SEPARATOR = "-" * 53


class ScriptedClock:
    """Stands in for the module's `datetime` binding: now() returns scripted times."""

    def __init__(self, step_ms=33.0):
        self.now_value = START
        self.step = datetime.timedelta(milliseconds=step_ms)

    def now(self):
        return self.now_value

    def advance(self, step=None):
        self.now_value += step or self.step


@pytest.fixture
def clock(monkeypatch):
    scripted = ScriptedClock()
    monkeypatch.setattr(tracker, "datetime", scripted)
    return scripted


class ScriptedPredictor:
    """Returns one scripted list of records per predict() call, with fresh box lists."""

    def __init__(self, outputs=()):
        self.outputs = list(outputs)
        self.windows = []

    def predict(self, window):
        self.windows.append(window)
        records = self.outputs.pop(0) if self.outputs else []
        return [(c, s, list(box)) for c, s, box in records]


def make_tracker(outputs=(), **args):
    t = tracker.Tracker(args)
    t.predictor = ScriptedPredictor(outputs)
    return t


# ---- construction ------------------------------------------------------------------------------


@pytest.mark.parametrize("make", [lambda: tracker.Tracker(), lambda: tracker.Tracker({})])
def test_defaults(make):
    t = make()
    assert list(vars(t)) == [
        "dual_detect",
        "conf_threshold",
        "iou_threshold",
        "debug",
        "precision",
        "inference_engine",
        "logger",
        "toggle",
        "last_time",
        "id_cnt",
        "current_tracks",
        "detect_time",
        "track_time",
    ]
    assert (t.dual_detect, t.conf_threshold, t.iou_threshold, t.debug) == (True, 0.5, 0.6, False)
    assert (t.precision, t.inference_engine, t.logger) == ("fp32", "onnxruntime", None)
    assert t.toggle is True and t.id_cnt == 0 and t.current_tracks == []
    assert t.timedalte() == (datetime.timedelta(0), datetime.timedelta(0))
    assert isinstance(t.last_time, datetime.datetime)
    assert "predictor" not in vars(t)  # no model at construction


def test_settings_are_taken_unchanged_and_unknown_keys_ignored():
    marker = object()
    t = tracker.Tracker({"debug": 1, "conf_threshold": "x", "extra": 5}, logger=marker)
    assert t.debug == 1 and t.conf_threshold == "x" and t.logger is marker
    assert not hasattr(t, "extra")


@pytest.mark.parametrize(("args", "name"), [(None, "NoneType"), ([], "list")])
def test_args_must_be_a_dict(args, name):
    with pytest.raises(TypeError) as error:
        tracker.Tracker(args)
    assert str(error.value) == f"Argument 'args' has incorrect type (expected dict, got {name})"


def test_predictor_is_built_once_from_the_four_settings(monkeypatch):
    built = []

    class FakePredictor:
        def __init__(self, *args, **kwargs):
            built.append((args, kwargs))

    monkeypatch.setattr(tracker, "Predictor", FakePredictor, raising=False)
    t = tracker.Tracker({"precision": "int8", "conf_threshold": 0.3})
    first = t.predictor
    assert t.predictor is first and vars(t)["predictor"] is first
    assert built == [
        (
            (),
            dict(
                conf_threshold=0.3,
                iou_threshold=0.6,
                precision="int8",
                inference_engine="onnxruntime",
            ),
        )
    ]


@pytest.mark.parametrize(
    ("settings", "extra"),
    [
        ({"detector_threads": 1}, {"threads": 1, "spinning": None}),
        ({"detector_spinning": False}, {"threads": None, "spinning": False}),
        ({"detector_threads": 3, "detector_spinning": True}, {"threads": 3, "spinning": True}),
        ({"detector_threads": None, "detector_spinning": None}, {}),
        ({"detector_model": "a.onnx"}, {"threads": None, "spinning": None, "model": "a.onnx"}),
        (
            {"detector_model": pathlib.PurePosixPath("b.onnx"), "detector_threads": 1},
            {"threads": 1, "spinning": None, "model": pathlib.PurePosixPath("b.onnx")},
        ),
        ({"detector_model": None}, {}),
    ],
)
def test_detector_thread_choice_goes_to_the_predictor(monkeypatch, settings, extra):
    """The opt-in keys are kept in the instance dict, only when given, and the predictor is
    built with them; a tracker without them builds it with the four settings alone."""
    built = []
    monkeypatch.setattr(tracker, "Predictor", lambda **kwargs: built.append(kwargs) or kwargs)
    t = tracker.Tracker(settings)
    kept = {k: v for k, v in settings.items() if v is not None}
    assert {k: v for k, v in vars(t).items() if k.startswith("detector_")} == kept
    t.predictor
    four = dict(
        conf_threshold=0.5, iou_threshold=0.6, precision="fp32", inference_engine="onnxruntime"
    )
    assert built == [dict(four, **extra)]
    # Kept across pickling, as the tracker's other settings are.
    copy = pickle.loads(pickle.dumps(tracker.Tracker(settings)))
    assert {k: v for k, v in vars(copy).items() if k.startswith("detector_")} == kept


@pytest.mark.parametrize(
    ("settings", "error", "message"),
    [
        ({"detector_threads": 0}, ValueError, "detector_threads must be from 1 to 256"),
        (
            {"detector_threads": 1.0},
            TypeError,
            "detector_threads must be an int or None, not float",
        ),
        (
            {"detector_threads": True},
            TypeError,
            "detector_threads must be an int or None, not bool",
        ),
        ({"detector_spinning": 0}, TypeError, "detector_spinning must be a bool or None, not int"),
        (
            {"detector_model": 3},
            TypeError,
            "detector_model must be a path (str, bytes or os.PathLike) or None, not int",
        ),
    ],
)
def test_detector_thread_choice_is_checked_when_built(settings, error, message):
    with pytest.raises(error) as exc:
        tracker.Tracker(settings)
    assert str(exc.value) == message


def test_detector_thread_choice_reaches_the_session():
    """With the bundled model: the session the tracker builds runs on the chosen threads."""
    session = [
        x
        for x in tracker.Tracker({"detector_threads": 1}).predictor.__reduce__()[2]
        if type(x).__name__ == "InferenceSession"
    ][0]
    assert session.get_session_options().intra_op_num_threads == 1


def test_failed_predictor_is_retried_on_the_next_call(monkeypatch, clock):
    attempts = []

    def failing(**kwargs):
        attempts.append(kwargs)
        raise RuntimeError("Can not create session")

    monkeypatch.setattr(tracker, "Predictor", failing, raising=False)
    t = tracker.Tracker()
    for _ in range(2):
        with pytest.raises(RuntimeError, match="Can not create session"):
            t(FRAME, [0, 0, False, 0])
    assert len(attempts) == 2 and "predictor" not in vars(t)


@pytest.mark.parametrize("response", [(0, 0, False, 0), None, type("L", (list,), {})()])
def test_response_must_be_a_list_before_any_work(clock, response):
    t = make_tracker()
    before = t.last_time
    clock.advance()
    with pytest.raises(TypeError, match="Argument 'response' has incorrect type \\(expected list"):
        t(FRAME, response)
    assert t.last_time == before and t.predictor.windows == []


# ---- the per-frame cycle -----------------------------------------------------------------------


def frame_outputs(t, clock, right, left=(), response=None):
    clock.advance()
    t.predictor.outputs = [list(left), list(right)]
    return t(FRAME, response or [0, 0, False, 0])


def test_scripted_scenario(clock):
    t = make_tracker()
    A, B = 5, 7

    # frame 0: A enters on the right (window x 610 -> frame 1250); a target at the far right
    # edge opens a track that the output stage drops at once
    out = frame_outputs(t, clock, [(A, 0.9, [610, 300, 40, 60]), (B, 0.8, [650, 200, 40, 50])])
    assert [(r[0], r[1]) for r in out] == [(0, A)]
    assert t.id_cnt == 2 and len(t.current_tracks) == 1
    assert out[0][3:7] == (1250, 300, 40, 60)

    # frame 1: A moves left; B appears (tentative)
    out = frame_outputs(t, clock, [(A, 0.9, [600, 300, 40, 60]), (B, 0.7, [460, 200, 40, 50])])
    assert [(r[0], r[1]) for r in out] == [(0, A), (2, B)]

    # frame 2: A seen a third time (confirmed); B missed: a tentative track dies
    out = frame_outputs(t, clock, [(A, 0.9, [590, 300, 40, 60])])
    assert [r[0] for r in out] == [0]
    assert fields(t.current_tracks[0])["state"] is tracker.DEFINITE

    # frame 3: A missed: a confirmed track coasts on its prediction
    cx_before = out[0][3]
    out = frame_outputs(t, clock, [])
    assert [r[0] for r in out] == [0] and out[0][3] < cx_before

    # frame 4: missed again, and the host reports a capture where A stands
    x, y = t.current_tracks[0].xy
    out = frame_outputs(t, clock, [], response=[x + 300, y - 300, True, 1])
    assert out == [] and t.current_tracks[0].captured
    out = frame_outputs(t, clock, [])  # stays captured while unassigned
    assert out == [] and t.current_tracks[0].captured

    # frame 6: A detected again: the capture mark is cleared
    cx = t.current_tracks[0].compute_next_cx(33.0) - 640
    out = frame_outputs(t, clock, [(A, 0.95, [cx, 302, 40, 60])])
    assert [r[0] for r in out] == [0] and not t.current_tracks[0].captured
    assert out[0][2] == np.float32(0.95)
    assert t.id_cnt == 3


def test_frames_without_detections_return_empty_lists(clock):
    t = make_tracker()
    assert frame_outputs(t, clock, []) == []
    assert t.predictor.windows[0].shape == (640, 640, 3)
    assert np.shares_memory(t.predictor.windows[0], FRAME)  # views, not copies
    assert t.predictor.windows[1].base is FRAME or np.shares_memory(t.predictor.windows[1], FRAME)


def test_delta_time_and_debug_timings(clock):
    t = make_tracker(debug=True)
    seen = []
    original = t.match

    def recording_match(detect_outs, delta_time):
        seen.append(delta_time)
        return original(detect_outs, delta_time)

    t.match = recording_match
    interval = datetime.timedelta(milliseconds=40, microseconds=1)
    clock.advance(interval)
    t(FRAME, [0, 0, False, 0])
    assert seen == [interval.total_seconds() * 1000]
    assert t.timedalte() == (datetime.timedelta(0), datetime.timedelta(0))  # clock did not move


def test_debug_timings_are_measured_from_the_call_start(monkeypatch):
    class TickingClock:
        """Every reading is one millisecond after the previous one."""

        def __init__(self):
            self.value = START

        def now(self):
            self.value += datetime.timedelta(milliseconds=1)
            return self.value

    monkeypatch.setattr(tracker, "datetime", TickingClock())
    t = make_tracker(debug=True)
    t(FRAME, [0, 0, False, 0])
    ms = datetime.timedelta(milliseconds=1)
    assert t.timedalte() == (ms, 2 * ms)  # after detection, then after pruning
    t.debug = False
    t(FRAME, [0, 0, False, 0])
    assert t.timedalte() == (ms, 2 * ms)  # kept from the last debug call


def test_timedalte_stays_zero_without_debug(clock):
    t = make_tracker()
    for _ in range(3):
        frame_outputs(t, clock, [])
    assert t.timedalte() == (datetime.timedelta(0), datetime.timedelta(0))


def test_clear_tracks_keeps_the_id_counter(clock):
    t = make_tracker()
    frame_outputs(t, clock, [(1, 0.9, [300, 300, 40, 60])])
    tracks = t.current_tracks
    assert t.clear_tracks() is None
    assert t.current_tracks is tracks and tracks == []
    out = frame_outputs(t, clock, [(1, 0.9, [300, 300, 40, 60])])
    assert out[0][0] == 1


def test_host_subclass_steps_are_called(clock):
    calls = []

    class Traced(tracker.Tracker):
        def postprocess(self):
            calls.append("postprocess")
            return super().postprocess()

    t = Traced()
    t.predictor = ScriptedPredictor()
    clock.advance()
    t(FRAME, [0, 0, False, 0])
    assert calls == ["postprocess"]


# ---- detection -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("left", "right", "expected"),
    [
        (
            [(3, 0.8, [600, 300, 40, 50]), (1, 0.9, [100, 100, 20, 20])],
            [(3, 0.6, [20, 310, 30, 54])],
            [(1, 0.9, [100, 100, 20, 20]), (3, (0.8 + 0.6) / 2, [630, 305, 70, 52])],
        ),
        (
            [(3, 0.8, [600, 300, 40, 50])],
            [(4, 0.6, [20, 310, 30, 54])],
            [(3, 0.8, [600, 300, 40, 50]), (4, 0.6, [660, 310, 30, 54])],
        ),
        (
            [(3, 0.8, [600, 300, 40, 50]), (3, 0.7, [605, 320, 40, 50])],
            [(3, 0.6, [20, 310, 30, 54])],
            [(3, 0.7, [605, 320, 40, 50]), (3, (0.8 + 0.6) / 2, [630, 305, 70, 52])],
        ),
        (
            [(3, 0.8, [590, 300, 40, 50])],
            [(3, 0.6, [45, 300, 50, 50])],  # 610 and 670: not in band
            [(3, 0.8, [590, 300, 40, 50]), (3, 0.6, [685, 300, 50, 50])],
        ),
        (
            [(3, 0.8, [595, 300, 31, 50])],
            [(3, 0.6, [20, 311, 30, 55])],  # 610.5 is in band
            [(3, (0.8 + 0.6) / 2, [627, 305, 61, 52])],
        ),
        ([], [], []),
    ],
)
def test_dual_mode_merges_seam_pairs(left, right, expected):
    t = make_tracker([left, right])
    assert t.detect(FRAME) == expected


@pytest.mark.parametrize(
    ("toggle", "records", "expected", "toggle_after"),
    [
        (
            False,
            [(1, 0.9, [600, 300, 40, 50]), (1, 0.9, [100, 300, 40, 50])],
            [(1, 0.9, [600, 300, 80, 50]), (1, 0.9, [100, 300, 40, 50])],
            True,
        ),
        (
            True,
            [(2, 0.9, [10, 300, 30, 50]), (2, 0.9, [300, 300, 30, 50])],
            [(2, 0.9, [620, 300, 60, 50]), (2, 0.9, [940, 300, 30, 50])],
            False,
        ),
    ],
)
def test_alternating_mode_widens_at_the_seam(toggle, records, expected, toggle_after):
    t = make_tracker([records], dual_detect=False)
    t.toggle = toggle
    assert t.detect(FRAME) == expected
    assert t.toggle is toggle_after


def test_alternating_mode_starts_with_the_right_window(clock):
    t = make_tracker(dual_detect=False)
    toggles = []
    for _ in range(4):
        t.detect(FRAME)
        toggles.append(t.toggle)
    assert toggles == [False, True, False, True]
    shapes = [w.shape for w in t.predictor.windows]
    assert shapes == [(640, 640, 3)] * 4


def test_possible_filter_and_right_offset():
    records = [(1, 0.5, [590, 0, 40, 0]), (1, 0.5, [595, 0, 31, 0]), (1, 0.5, [700, 0, 20, 0])]
    assert tracker.possible_filter(records, 0) == records[1:]
    assert tracker.possible_filter(records, toggle=True) == records[:2]
    assert tracker.possible_filter(records, False)[0] is records[1]
    shifted = tracker.Tracker.right_offset(records)
    assert shifted is records and [r[2][0] for r in records] == [1230, 1235, 1340]
    # non-int boxes take the host's arithmetic: 590 + 40.5 / 2 = 610.25 is in the band
    floats = [
        (1, 0.5, [590.0, 0, 40.5, 0]),
        (1, 0.5, [590, 0, 40.0, 0]),
        (1, 0.5, [680.0, 0, 21, 0]),
        (1, 0.5, [680.5, 0, 21, 0]),
    ]
    assert tracker.possible_filter(floats, False) == [floats[0], floats[2], floats[3]]
    assert tracker.possible_filter(floats, True) == floats[:3]  # 680.5 - 10.5 is 670: outside


@pytest.mark.parametrize(
    ("record", "cx"),
    [
        ((1, 0.5, [5, 0, 20, 0]), 645),
        ((1, 0.5, [-5, 0, 20, 0]), 635),
        ((1, 0.5, [2**31 - 1, 0, 20, 0]), 2**31 + 639),  # a sum past the 32-bit range
        ((1, 0.5, [2**70, 0, 20, 0]), 2**70 + 640),
        ((1, 0.5, [5.5, 0, 20, 0]), 645.5),
        ((1, 0.5, [True, 0, 20, 0]), 641),
        ([1, 0.5, [5, 0, 20, 0]], 645),  # a list record
        ((1, 0.5, (5, 0, 20, 0)), TypeError),  # a tuple box cannot be assigned to
    ],
)
def test_right_offset_moves_each_centre_as_int_addition_does(record, cx):
    if cx is TypeError:
        with pytest.raises(TypeError, match="'tuple' object does not support item assignment"):
            tracker.Tracker.right_offset([record])
        return
    tracker.Tracker.right_offset([record])
    assert record[2][0] == cx and type(record[2][0]) is type(cx)


def test_a_narrow_frame_fails_in_the_detector(clock):
    class SizeChecking(ScriptedPredictor):
        def predict(self, window):
            if window.shape[:2] != (640, 640):
                raise Exception("Image size must be 640x640")
            return super().predict(window)

    t = tracker.Tracker()
    t.predictor = SizeChecking()
    with pytest.raises(Exception, match="Image size must be 640x640"):
        t.detect(np.zeros((640, 640, 3), np.uint8))


# ---- association -----------------------------------------------------------------------------


def tracks_for(t, *tracks):
    t.current_tracks.extend(tracks)
    return t


def test_earlier_detection_has_first_choice_and_ties_go_to_the_first_track():
    t = tracker.Tracker()
    first = make_track(_id=1, cx=700, cv=0.0, cy=300)
    second = make_track(_id=2, cx=700, cv=0.0, cy=300)
    tracks_for(t, first, second)
    d1, d2, d3 = (
        (2, 0.9, [700, 300, 40, 60]),
        (2, 0.8, [700, 300, 40, 60]),
        (2, 0.7, [700, 300, 40, 60]),
    )
    unmatched = t.match([d1, d2, d3], 10.0)
    assert unmatched == [d3] and unmatched[0] is d3
    assert fields(first)["score"] == np.float32(0.9) and fields(second)["score"] == np.float32(0.8)
    assert fields(first)["match_flag"] and fields(second)["match_flag"]


def test_a_strictly_better_later_track_wins():
    t = tracker.Tracker()
    far = make_track(_id=1, cx=720, cv=0.0, cy=300)
    near = make_track(_id=2, cx=701, cv=0.0, cy=300)
    tracks_for(t, far, near)
    assert t.match([(2, 0.5, [700, 300, 40, 60])], 10.0) == []
    assert not fields(far)["match_flag"] and fields(near)["match_flag"]


def test_match_clears_flags_and_capture_of_the_winner():
    t = tracker.Tracker()
    track = with_fields(make_track(cx=700, cv=0.0), match_flag=True, capture_flag=True)
    tracks_for(t, track)
    t.match([(2, 0.5, [700, 300, 40, 60])], 10.0)
    f = fields(track)
    assert f["match_flag"] and not f["capture_flag"] and f["match_cnt"] == 2


@pytest.mark.parametrize(
    ("records", "error", "message"),
    [
        ([[2, 0.5, [1, 2, 3, 4]]], TypeError, "Expected tuple, got list"),
        ([(2, 0.5, (1, 2, 3, 4))], TypeError, "Expected list, got tuple"),
        ([(2,)], IndexError, "tuple index out of range"),
        (None, TypeError, "'NoneType' object is not iterable"),
        ((), TypeError, "Argument 'detect_outs' has incorrect type (expected list, got tuple)"),
    ],
)
def test_match_argument_errors(records, error, message):
    with pytest.raises(error) as exc:
        tracker.Tracker().match(records, 1.0)
    assert str(exc.value) == message


def test_unmatched_tracks_die_or_coast():
    t = tracker.Tracker()
    tentative = [make_track(_id=i, cx=700 + 50 * i) for i in range(3)]
    confirmed = make_track(_id=9, cx=900, cv=-0.1, state=20, clas=8, classes=(8, 8, 8))
    matched = with_fields(make_track(_id=10, cx=800), match_flag=True)
    tracks_for(t, *tentative, confirmed, matched)
    t.deal_unmatched_tracks(100.0, response=[900, 300, True, 0])
    assert t.current_tracks == [confirmed, matched]
    assert confirmed.captured and not matched.captured
    assert fields(fields(confirmed)["kalman_filter"])["transition_matrix"][0, 1] == 100.0
    t.deal_unmatched_tracks(100.0, [0, 0, False, 0])
    assert confirmed.captured  # sticky until a detection is assigned


def test_new_tracks_only_in_the_right_window():
    t = tracker.Tracker()
    t.id_cnt = 7
    records = [
        (1, 0.9, [639, 300, 40, 60]),
        (2, 0.8, [640, 300, 40, 60]),
        (3, 0.7, [900, 300, 40, 60]),
    ]
    t.deal_unmatched_detects(records, delta_time=33.0)
    assert [fields(tr)["_id"] for tr in t.current_tracks] == [7, 8] and t.id_cnt == 9
    assert [fields(tr)["clas"] for tr in t.current_tracks] == [2, 3]


@pytest.mark.parametrize(
    ("record", "error", "message"),
    [
        ((1, 0.9, [700, 300, 40, 60, 1]), ValueError, "too many values to unpack (expected 4)"),
        ((1, 0.9, [700, 300]), ValueError, "need more than 2 values to unpack"),
        ((1.0, 0.9, [700, 300, 40, 60]), TypeError, "Expected int, got float"),
        ((1, 1, [700, 300, 40, 60]), TypeError, "Expected float, got int"),
    ],
)
def test_new_track_errors_consume_no_id(record, error, message):
    t = tracker.Tracker()
    with pytest.raises(error) as exc:
        t.deal_unmatched_detects([record], 33.0)
    assert str(exc.value) == message
    assert t.id_cnt == 0 and t.current_tracks == []


# ---- output ----------------------------------------------------------------------------------


def track_at(x, v, w):
    track = make_track(cx=int(x), cv=v, width=int(w))
    f = fields(track)["kalman_filter"]
    with_fields(f, current_state_mean=np.array([x, v, w], float))
    return track


@pytest.mark.parametrize(
    ("state", "kept"),
    [
        ((-10, -0.5, 20), False),
        ((-9.5, -0.5, 20), False),
        ((-9, -0.5, 20), True),
        ((1291, -0.3, 20), False),
        ((1290, -0.3, 20), True),
        ((600, 2.0, 40), True),
        ((600, 2.01, 40), False),
    ],
)
def test_postprocess_limits(state, kept):
    t = tracker.Tracker()
    track = track_at(*state)
    tracks_for(t, track)
    t.postprocess()
    assert (t.current_tracks == [track]) is kept


def test_postprocess_removes_adjacent_tracks_and_needs_tracks():
    t = tracker.Tracker()
    keep = track_at(500, -0.3, 40)
    tracks = [track_at(-50, -0.3, 40), track_at(1400, -0.3, 40), keep, track_at(5, 3.0, 4)]
    tracks_for(t, *tracks)
    listed = t.current_tracks
    t.postprocess()
    assert t.current_tracks is listed and listed == [keep]
    listed.append(5)
    with pytest.raises(TypeError, match="Cannot convert int to tracker.Track"):
        t.postprocess()


class Twin(tracker.Track):
    """A host track equal to every track, so that list.index may find it in another's place."""

    def __eq__(self, other):
        return isinstance(other, tracker.Track)

    __hash__ = None


def removal_by_equality(step, twin_kept):
    """A kept track, then one the step removes; either of them a Twin."""
    kept_cls, removed_cls = (Twin, None) if twin_kept else (None, Twin)
    if step == "postprocess":
        kept, removed = make_track(kept_cls, cx=500), make_track(removed_cls, cx=-50)
        for track, x in ((kept, 500), (removed, -50)):
            with_fields(
                fields(track)["kalman_filter"], current_state_mean=np.array([x, -0.3, 40], float)
            )
        return kept, removed, lambda t: t.postprocess()
    kept = make_track(kept_cls, match_flag=True)
    removed = make_track(removed_cls, _id=2)
    return kept, removed, lambda t: t.deal_unmatched_tracks(33.0, [0, 0, False, 0])


@pytest.mark.parametrize("twin_kept", [True, False], ids=["earlier-twin", "removed-twin"])
@pytest.mark.parametrize("step", ["postprocess", "deal_unmatched_tracks"])
def test_track_removal_takes_the_first_equal_entry(step, twin_kept):
    # list.remove semantics: the first entry equal to the removed track goes, here the kept one;
    # the walk then ends with the removed track still listed.
    t = tracker.Tracker()
    kept, removed, run = removal_by_equality(step, twin_kept)
    tracks_for(t, kept, removed)
    run(t)
    assert [id(track) for track in t.current_tracks] == [id(removed)]


def test_a_track_listed_twice_leaves_from_its_first_place():
    t = tracker.Tracker()
    twice = make_track(_id=1, state=20, clas=8, classes=(8, 8, 8), match_cnt=3)
    other = with_fields(make_track(_id=2), match_flag=True)
    tracks_for(t, twice, other, twice)

    def check_capture(xy, response):
        with_fields(twice, state=10)  # the walk meets it again as a tentative track
        return False

    t.check_capture = check_capture
    t.deal_unmatched_tracks(33.0, [0, 0, False, 0])
    assert [id(track) for track in t.current_tracks] == [id(other), id(twice)]


@pytest.mark.parametrize(
    ("xy", "response", "expected"),
    [
        ((500, 300), [700, 100, True, 1], True),
        ((500, 300), [801, 300, True, 1], False),
        ((500, 300), [500, 300, False, 1], False),
        ((500, 300), [200, 600, 1, 1], True),
        ((500.9, 300), [200.2, 600, "yes", 1.5], True),
    ],
)
def test_check_capture(xy, response, expected):
    assert tracker.Tracker().check_capture(xy, response) is expected


@pytest.mark.parametrize(
    ("xy", "response", "error", "message"),
    [
        ((500, 300), [500, 300, True, "1"], TypeError, "an integer is required"),
        (
            [500, 300],
            [500, 300, True, 1],
            TypeError,
            "Argument 'xy' has incorrect type (expected tuple, got list)",
        ),
        (
            (500, 300),
            (500, 300, True, 1),
            TypeError,
            "Argument 'response' has incorrect type (expected list, got tuple)",
        ),
        ((500, 300, 1), [500, 300, True, 1], ValueError, "too many values to unpack (expected 2)"),
        ((500, 300), [500, 300, True], ValueError, "need more than 3 values to unpack"),
        ((2**31, 300), [500, 300, True, 1], OverflowError, "value too large to convert to int"),
    ],
)
def test_check_capture_errors(xy, response, error, message):
    with pytest.raises(error) as exc:
        tracker.Tracker().check_capture(xy, response)
    assert str(exc.value) == message


# ---- debug reports ---------------------------------------------------------------------------


def test_debug_detects_lines(capsys):
    tracker.Tracker.debug_detects(
        [(3, 0.87, [630, 305, 70, 52]), (12, 0.5, [5, 7, 1280, -3]), (1, -0.25, [1, 2, 3, 4])]
    )
    tracker.Tracker().debug_detects([])
    assert capsys.readouterr().out.splitlines() == [
        "未匹配到的检测结果：",
        "003  0.87  [0630, 305, 070, 052]",
        "012  0.50  [0005, 007, 1280, -03]",
        "001 -0.25  [0001, 002, 003, 004]",
        SEPARATOR,
        "未匹配到的检测结果：",
        SEPARATOR,
    ]


def test_debug_detects_format_errors(capsys):
    with pytest.raises(ValueError, match="Unknown format code 'd'"):
        tracker.Tracker.debug_detects([(1, 0.5, [1.5, 2, 3, 4])])
    assert capsys.readouterr().out.splitlines() == ["未匹配到的检测结果："]


def test_track_reports_split_by_match_flag(capsys):
    t = tracker.Tracker()
    matched = with_fields(make_track(_id=1), match_flag=True)
    unmatched = make_track(_id=2)
    tracks_for(t, matched, unmatched)
    t.debug_matched_track()
    t.debug_unmatched_track()
    assert capsys.readouterr().out.splitlines() == [
        "已经匹配的跟踪:",
        str(matched),
        SEPARATOR,
        "未匹配的跟踪:",
        str(unmatched),
        SEPARATOR,
    ]
    tracker.Tracker().debug_matched_track()
    assert capsys.readouterr().out.splitlines() == ["已经匹配的跟踪:", SEPARATOR]


# ---- host surface ------------------------------------------------------------------------------


def test_methods_are_functions_of_an_ordinary_class():
    assert tracker.Tracker.__bases__ == (object,) and tracker.Tracker.__doc__ is None
    assert tracker.Tracker.match.__qualname__ == "Tracker.match"
    assert isinstance(vars(tracker.Tracker)["right_offset"], classmethod)
    assert isinstance(vars(tracker.Tracker)["debug_detects"], classmethod)
    import functools

    assert isinstance(vars(tracker.Tracker)["predictor"], functools.cached_property)
    with pytest.raises(
        TypeError, match=r"^clear_tracks\(\) takes exactly 1 positional argument \(2 given\)$"
    ):
        tracker.Tracker().clear_tracks(1)


def test_track_subclass_scoring_is_called_by_name_within_match():
    calls = []

    class Scored(tracker.Track):
        def match_value(self, delta_time, clas, box):
            calls.append((delta_time, clas, box[0]))
            return 5.0 if box[0] == 700 else -1

    t = tracker.Tracker()
    plain = make_track(_id=1, cx=705, cv=0.0, cy=300)  # scores 0.7 * 5 = 3.5 for [700, ...]
    custom = make_track(Scored, _id=2, cx=700, cv=0.0, cy=300)
    tracks_for(t, custom, plain)
    unmatched = t.match([(2, 0.9, [700, 300, 40, 60]), (2, 0.8, [900, 300, 40, 60])], 10.0)
    assert calls == [(10.0, 2, 700), (10.0, 2, 900)]
    assert fields(plain)["match_flag"] and not fields(custom)["match_flag"]
    assert [r[2][0] for r in unmatched] == [900]


def test_class_attributes_in_definition_order():
    # copyreg caches `__slotnames__` on any class once one of its instances is pickled.
    assert [name for name in vars(tracker.Tracker) if name != "__slotnames__"] == [
        "__module__",
        "__init__",
        "__call__",
        "meta_match",
        "match",
        "deal_unmatched_tracks",
        "deal_unmatched_detects",
        "postprocess",
        "predictor",
        "right_offset",
        "detect",
        "debug_detects",
        "debug_matched_track",
        "debug_unmatched_track",
        "timedalte",
        "check_capture",
        "clear_tracks",
        "__dict__",
        "__weakref__",
        "__doc__",
    ]
    assert vars(tracker.Tracker)["predictor"].attrname == "predictor"


def test_a_settings_key_whose_comparison_fails_is_an_error_not_a_default():
    """The settings are read as args.get(key, default) reads them: a host key that collides
    with "debug" and whose comparison raises makes the error, instead of the default."""

    class Colliding:
        def __hash__(self):
            return hash("debug")

        def __eq__(self, other):
            raise LookupError("no comparing me")

    with pytest.raises(LookupError, match="no comparing me"):
        tracker.Tracker({Colliding(): 1})
