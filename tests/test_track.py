"""Track: record, lifecycle, scoring and motion helpers."""

import gc
import math
import pickle
import statistics
import sys

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import tracker
from helpers import fields, make_track, with_fields

F32 = lambda value: float(np.float32(value))  # noqa: E731  widened 32-bit float


# ---- construction and record -----------------------------------------------------------------


def test_new_track_record():
    t = tracker.Track(5)
    f = fields(t)
    assert f["_id"] == 5 and f["state"] is tracker.UNDEFINITE and f["clas"] == -1
    assert f["score"] == 0.0 and f["match_cnt"] == 0 and f["cy"] == 0
    assert (f["match_flag"], f["capture_flag"], f["reserve_flag"]) == (False, False, False)
    assert f["kalman_filter"] is None and f["track_height"] == -1
    assert f["track_heights"] == [] and f["track_class"] == []
    assert t.captured is False
    assert fields(tracker.Track(_id=-3))["_id"] == -3


@pytest.mark.parametrize(
    ("arg", "error", "message"),
    [
        (True, TypeError, "Argument '_id' has incorrect type (expected int, got bool)"),
        (5.0, TypeError, "Argument '_id' has incorrect type (expected int, got float)"),
        (None, TypeError, "Argument '_id' has incorrect type (expected int, got NoneType)"),
        (2**31, OverflowError, "value too large to convert to int"),
    ],
)
def test_constructor_refuses(arg, error, message):
    with pytest.raises(error) as exc:
        tracker.Track(arg)
    assert str(exc.value) == message


def test_class_attributes_are_shared_host_lists():
    assert tracker.Track.BUFFS == [0, 1, 2, 3, 4, 5, 6]
    assert tracker.Track.DUALR == [42, 43]
    assert tracker.Track(1).BUFFS is tracker.Track.BUFFS


def test_properties_are_read_only_and_fields_private():
    t = make_track()
    with pytest.raises(
        AttributeError, match="attribute 'xy' of 'tracker.Track' objects is not writable"
    ):
        t.xy = (1, 2)
    with pytest.raises(AttributeError, match="'tracker.Track' object has no attribute 'foo'"):
        t.foo = 1
    with pytest.raises(AttributeError):
        t.cy  # noqa: B018
    assert gc.is_tracked(t)


@pytest.mark.parametrize(
    "read",
    [
        lambda t: t.xy,
        lambda t: t.box,
        lambda t: t.info,
        str,
        lambda t: t.compute_next_cx(10),
        lambda t: t.compute_speed(1, 1.0),
        lambda t: t.match_value(1, 1, [1, 2, 3, 4]),
    ],
)
def test_track_without_an_update_refuses_to_read_its_motion(read):
    with pytest.raises(
        RuntimeError, match="Track 9 has no motion filter: it has not taken an update yet"
    ):
        read(tracker.Track(9))


def test_properties_and_info():
    t = make_track(
        _id=7, cx=1000, cv=-0.3, width=40, cy=250, heights=(59, 60, 60), clas=3, score=0.3
    )
    assert t.xy == (1000, 250)
    assert t.box == [1000, 250, 40, 59]
    assert t.box is not t.box
    assert t.info == (7, 3, F32(0.3), 1000, 250, 40, 59, F32(-0.3))
    assert t.info[2] == 0.30000001192092896


def test_info_follows_every_change_of_its_large_values():
    # The record reuses the host ints of its id, row, width and height while they hold.
    t = make_track(_id=70000, cx=1000, width=300, cy=500, heights=(400,), match_cnt=3, state=20)
    assert t.info[:1] + t.info[3:7] == (70000, 1000, 500, 300, 400)
    assert t.info[0] is t.info[0] and t.info[4] is t.info[4]
    for box in ([990, 520, 330, 460], [980, 520, 600, 280], [970, 300, 600, 280]):
        t._update_definite(33.0, 7, box)
        assert t.info[0] == 70000 and t.info[3:7] == tuple(t.box)
        assert t.info[4] == box[1]


@pytest.mark.parametrize(
    ("changes", "text"),
    [
        (
            dict(
                _id=7,
                clas=3,
                score=0.5,
                cx=1000,
                cy=250,
                width=40,
                heights=(60,),
                match_cnt=5,
                match_flag=True,
            ),
            "007  003 0.50  [1000, 250, 040, 060] | 5 True",
        ),
        (
            dict(
                _id=12, clas=-1, score=0.876, cx=5, cy=7, width=9, heights=(59, 60, 60), match_cnt=0
            ),
            "012  -01 0.88  [0005, 007, 009, 059] | 0 False",
        ),
        (
            dict(
                _id=1234,
                clas=42,
                score=0.125,
                cx=-3,
                cy=-45,
                width=100,
                heights=(1000,),
                match_cnt=17,
            ),
            "1234  042 0.12  [-003, -45, 100, 1000] | 17 False",
        ),
    ],
)
def test_text_form(changes, text):
    assert str(make_track(**changes)) == text


# ---- update logic ----------------------------------------------------------------------------


def test_first_update_creates_the_filter():
    t = tracker.Track(5)
    assert t._update_undefinite(33.0, 2, [700, 300, 40, 60]) is None
    f = fields(t)
    assert isinstance(f["kalman_filter"], tracker.Filter)
    filter_state = fields(f["kalman_filter"])
    assert (
        filter_state["current_cx"],
        filter_state["current_cv"],
        filter_state["current_width"],
    ) == (700, F32(-0.1), 40)
    assert f["track_heights"] == [60] and f["track_class"] == [2]
    assert (f["cy"], f["match_cnt"], f["clas"], f["state"]) == (300, 1, 2, tracker.UNDEFINITE)
    assert t.xy == (700, 300) and t.box == [700, 300, 40, 60]


@pytest.mark.parametrize(
    ("classes", "states"),
    [
        ([2, 2, 2], [10, 10, 20]),
        ([2, 2, 3, 3, 3], [10, 10, 10, 10, 20]),
        ([1, 2, 1, 2], [10, 10, 10, 10]),
        ([4, 4, 4, 5], [10, 10, 20, 20]),  # confirmed for good
    ],
)
def test_confirmation_needs_three_agreeing_classes(classes, states):
    t = tracker.Track(1)
    seen = []
    for k, clas in enumerate(classes):
        state = fields(t)["state"]
        box = [900 - 10 * k, 300, 40, 60]
        if state == tracker.UNDEFINITE:
            t._update_undefinite(33.0, clas, box)
        else:
            t._update_definite(33.0, clas, box)
        seen.append(int(fields(t)["state"]))
    assert seen == states


def test_histories_keep_the_last_three():
    t = tracker.Track(1)
    for k, (clas, height) in enumerate([(1, 10), (2, 20), (3, 30), (4, 40)]):
        t._update_undefinite(20.0, clas, [1000 - k, 300, 40, height])
    f = fields(t)
    assert f["track_heights"] == [20, 30, 40] and f["track_class"] == [2, 3, 4]
    t.append_height(50)
    assert fields(t)["track_heights"] == [30, 40, 50]


@pytest.mark.parametrize(("clas", "box"), [(-1, [600, 310, 40, 61]), (2, None)])
def test_confirmed_track_coasts_without_a_detection(clas, box):
    t = make_track(
        cx=700, cv=-0.25, cy=300, clas=8, state=20, heights=(60,), classes=(8, 8, 8), match_cnt=3
    )
    before = fields(t)
    t._update_definite(100.0, clas, box)
    after = fields(t)
    for name in ("match_cnt", "clas", "track_heights", "track_class", "cy"):
        assert after[name] == before[name], name
    filter_state = fields(after["kalman_filter"])
    assert filter_state["transition_matrix"][0, 1] == 100.0
    assert 670 <= filter_state["current_cx"] <= 680  # fed its own prediction 700 - 25


def test_coasting_buffs_class_follows_the_vertical_path():
    t = make_track(cx=700, cv=-0.25, cy=300, clas=2, state=20, classes=(2, 2, 2), match_cnt=3)
    t._update_definite(100.0, -1, None)
    next_cx = t.compute_next_cx(100.0)  # predicted from the state after the coasting step
    expected = int(71.3123166 * np.sin(0.0103128545 * next_cx - 1.069477199) + 356.637925)
    assert fields(t)["cy"] == expected != 300


def test_confirmed_track_takes_a_detection_of_another_class():
    t = make_track(
        cx=700, cv=-0.25, cy=300, clas=2, state=20, heights=(60,), classes=(2, 2, 2), match_cnt=3
    )
    t._update_definite(100.0, 5, [676, 320, 40, 64])
    f = fields(t)
    assert (f["clas"], f["match_cnt"], f["cy"]) == (2, 4, 320)
    assert f["track_heights"] == [60, 64] and f["track_class"] == [2, 2, 2]


def test_tentative_update_without_a_box_uses_the_prediction():
    t = make_track(cx=700, cv=-0.25, cy=300, heights=(60,), classes=(3,), clas=3, match_cnt=1)
    t._update_undefinite(100.0, 3, None)
    f = fields(t)
    assert f["track_heights"] == [60, 60] and f["cy"] == 300 and f["match_cnt"] == 2


def updated(cls, start_heights, steps):
    """A track of type `cls` after `steps`, with each step's outcome (None or the error text)."""
    t = make_track(cls, cx=900, cv=-0.2, cy=300, heights=start_heights, classes=(2,), clas=2)
    outcomes = []
    for delta_time, clas, box in steps:
        update = (
            t._update_undefinite if fields(t)["state"] == tracker.UNDEFINITE else t._update_definite
        )
        try:
            outcomes.append(update(delta_time, clas, list(box)))
        except (ZeroDivisionError, OverflowError) as error:
            outcomes.append(f"{type(error).__name__}: {error}")
    return t, outcomes


def state_bytes(track):
    state = fields(track)
    state["kalman_filter"] = {
        name: value.tobytes() if isinstance(value, np.ndarray) else value
        for name, value in fields(state["kalman_filter"]).items()
    }
    return state


@settings(max_examples=100, deadline=None)
@given(
    start_heights=st.sampled_from([(60,), (60, 61, 62)]),
    steps=st.lists(
        st.tuples(
            st.sampled_from([33.0, 20.5, 0.0, 1e-30, 5000.0]),
            st.integers(1, 3),
            st.tuples(
                st.integers(-2000, 3000),
                st.integers(0, 700),
                st.integers(1, 200),
                st.integers(1, 200),
            ),
        ),
        max_size=12,
    ),
)
def test_plain_track_updates_as_a_host_subclass_does(start_heights, steps):
    # A plain Track with an int box updates natively; Tagged takes the general path, step by
    # step through the host's lookup. Both must end bit for bit alike, errors included.
    plain, plain_outcomes = updated(None, start_heights, steps)
    tagged, tagged_outcomes = updated(Tagged, start_heights, steps)
    assert plain_outcomes == tagged_outcomes
    assert state_bytes(plain) == state_bytes(tagged)


@pytest.mark.parametrize("start", [(), (60, 61, 62)])
def test_bounded_histories_keep_the_capacity_of_append_and_del(start):
    t = make_track(heights=start)
    reference = list(start)
    for height in range(70, 76):
        t.append_height(height)
        reference.append(height)
        if len(reference) > 3:
            del reference[0]
        heights = fields(t)["track_heights"]
        assert heights == reference and sys.getsizeof(heights) == sys.getsizeof(reference)


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (
            lambda t: t._update_undefinite(1.0, 2, (1, 2, 3, 4)),
            TypeError,
            "Argument 'box' has incorrect type (expected list, got tuple)",
        ),
        (lambda t: t._update_definite(1.0, "x", None), TypeError, "an integer is required"),
        (
            lambda t: t._update_definite(1.0, 2),
            TypeError,
            "_update_definite() takes exactly 3 positional arguments (2 given)",
        ),
        (lambda t: t._update_undefinite(1.0, 2, [1, 2, 3]), IndexError, "list index out of range"),
        (
            lambda t: t.match_value(1.0, 2**31, [1, 2, 3, 4]),
            OverflowError,
            "value too large to convert to int",
        ),
        (
            lambda t: t._update_undefinite(1.0, 2, [1.5, 2, 3, 4]),
            TypeError,
            "Argument 'cx' has incorrect type (expected int, got float)",
        ),
    ],
)
def test_update_argument_errors(call, error, message):
    with pytest.raises(error) as exc:
        call(tracker.Track(1))
    assert str(exc.value) == message


# ---- scoring ---------------------------------------------------------------------------------


def test_match_flag_refuses_any_detection():
    t = make_track(match_flag=True)
    assert t.match_value(100, 2, [655, 310, 40, 60]) == -1
    assert t.match_value(100, 2, None) == -1


@pytest.mark.parametrize(
    ("track", "detection", "expected"),
    [
        (dict(cv=-0.25), [655, 310, 40, 60], 16.0),
        (dict(cv=-0.25), [675, 300, 40, 60], 0.0),
        (dict(cv=-0.3), [669, 300, 40, 60], 0.0),  # 700 + 100 * f32(-0.3) truncates to 669
        (dict(cv=-0.25), [925, 300, 40, 60], 0.7 * 250),
        (dict(cv=-0.25), [926, 300, 40, 60], -1),
        (dict(cv=-0.25), [425, 300, 40, 60], 0.7 * 250),
        (dict(cv=-0.25), [424, 300, 40, 60], -1),
        (dict(cv=-0.25), [675, 500, 40, 60], 0.2 * 200),
        (dict(cv=-0.25), [675, 501, 40, 60], -1),
        (dict(cv=-0.25), [675, 300, 40, 173], 0.1 * 6384.5),
        (dict(cv=-0.25), [675, 300, 40, 174], -1),
        (dict(cv=-0.25, state=20, clas=2), [675, 300, 40, 60, "ignored"], 0.0),
    ],
)
def test_match_value_gates_and_score(track, detection, expected):
    t = make_track(cx=700, cy=300, heights=(60,), **track)
    result = t.match_value(100, 2, detection)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize(("state", "expected"), [(20, -1), (10, 0.0)])
def test_confirmed_tracks_refuse_another_class(state, expected):
    t = make_track(cx=700, cv=-0.25, cy=300, clas=2, state=state)
    assert t.match_value(100, 3, [675, 300, 40, 60]) == expected


@pytest.mark.parametrize(
    ("box", "error", "message"),
    [
        (None, TypeError, "'NoneType' object is not subscriptable"),
        (
            (675, 300, 40, 60),
            TypeError,
            "Argument 'box' has incorrect type (expected list, got tuple)",
        ),
        ([675.0, 300, 40, 60], TypeError, "Expected int, got float"),
        ([675, 300.5, 40, 60], TypeError, "Expected int, got float"),
        ([675, 300], IndexError, "list index out of range"),
    ],
)
def test_match_value_errors(box, error, message):
    with pytest.raises(error) as exc:
        make_track().match_value(100, 2, box)
    assert str(exc.value) == message


def test_match_value_without_heights_fails_like_statistics():
    t = make_track(heights=())
    with pytest.raises(statistics.StatisticsError):
        t.match_value(100, 2, [675, 300, 40, 60])


@pytest.mark.parametrize(
    ("cx", "cv", "delta_time", "expected"),
    [
        (700, -0.25, 100, 675),
        (700, -0.3, 100, 669),
        (0, -0.7, 1, 0),
        (640, -0.1, 1, 639),
        (10, 0.5, 3.9, 11),
    ],
)
def test_compute_next_cx_truncates_toward_zero(cx, cv, delta_time, expected):
    assert make_track(cx=cx, cv=cv).compute_next_cx(delta_time) == expected


def test_compute_speed_in_float32():
    t = make_track(cx=700)
    assert t.compute_speed(730, 100.0) == F32(np.float32(30) / np.float32(100.0))
    assert t.compute_speed(new_x=650, delta_time=3) == F32(np.float32(-50) / np.float32(3))
    with pytest.raises(ZeroDivisionError, match="float division"):
        t.compute_speed(730, 0)
    with pytest.raises(OverflowError, match="value too large to convert to int"):
        t.compute_speed(2**31, 1)


def test_init_kalman_keeps_the_first_filter_and_checks_types():
    t = tracker.Track(1)
    with pytest.raises(TypeError, match="Argument 'cx' has incorrect type"):
        t.init_kalman(1.0, 2)
    with pytest.raises(TypeError, match="Argument 'w' has incorrect type .*got bool"):
        t.init_kalman(1, True)
    assert fields(t)["kalman_filter"] is None
    t.init_kalman(700, 40)
    first = fields(t)["kalman_filter"]
    t.init_kalman(100, 10)
    assert fields(t)["kalman_filter"] is first
    assert t.xy[0] == 700 and fields(first)["current_cv"] == F32(-0.1)


def test_append_class_converts_to_int32():
    t = tracker.Track(1)
    t.append_class(2.7)
    t.append_class(True)
    assert fields(t)["track_class"] == [2, 1]


@pytest.mark.parametrize(
    ("clas", "cx", "cv", "y_offset", "cy"),
    [
        (7, 200, 0.0, 100, 300),  # not a BUFFS class
        (
            0,
            200,
            0.0,
            100,
            int(71.3123166 * math.sin(0.0103128545 * 200 - 1.069477199) + 356.637925),
        ),
        (0, 200, 0.0, 0, int(71.3123166 * math.sin(0.0103128545 * 200 - 1.069477199) + 256.637925)),
        (3, -1, 0.0, 100, 300),  # predicted centre left of the field
        (42, 200, 0.0, 0, 300),  # DUALR classes keep their height
    ],
)
def test_correct_buff(clas, cx, cv, y_offset, cy):
    t = make_track(cx=cx, cv=cv, cy=300, clas=clas)
    t.correct_buff(10, y_offset)
    assert fields(t)["cy"] == cy


def test_correct_buff_value_and_arguments():
    t = make_track(cx=200, cv=0.0, cy=300, clas=0)
    t.correct_buff(delta_time=5, y_offset=100)
    assert fields(t)["cy"] == 416
    with pytest.raises(TypeError, match="Argument 'y_offset' has incorrect type .*got float"):
        make_track(clas=0).correct_buff(5, 1.0)
    t = make_track(cx=200, cv=0.0, cy=300, clas=0)
    t.correct_buff(5)  # y_offset defaults to 0
    assert fields(t)["cy"] == 316


def test_append_feature():
    t = make_track()
    for name in ("track_heights", "missing", "cy"):
        with pytest.raises(RuntimeError, match="No active exception to reraise"):
            t.append_feature(name, 1)
    t.append_feature("box", 99)  # a fresh list each time: no trace
    assert t.box == [700, 300, 40, 60]
    saved = list(tracker.Track.DUALR)
    try:
        for value in (1, 2, 3):
            t.append_feature(name="DUALR", feature=value)
        assert tracker.Track.DUALR == [1, 2, 3]
    finally:
        tracker.Track.DUALR[:] = saved
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type .*got int"):
        t.append_feature(1, 2)


# ---- host subclasses -------------------------------------------------------------------------


def test_subclass_overrides_are_called_by_name():
    calls = []

    class Custom(tracker.Track):
        def compute_next_cx(self, delta_time):
            calls.append(("compute_next_cx", delta_time))
            return 500

        def append_height(self, height):
            calls.append(("append_height", height))
            super().append_height(height)

        def correct_buff(self, **kwargs):
            calls.append(("correct_buff", kwargs))

    t = make_track(Custom, cx=700, cv=-0.25, cy=300, heights=(60,))
    assert t.match_value(100, 2, [500, 300, 40, 60]) == 0.0
    t._update_undefinite(50.0, 2, [690, 301, 40, 61])
    assert ("append_height", 61) in calls
    with_fields(t, state=20, clas=1)
    t._update_definite(40.0, -1, None)
    with_fields(t, clas=43)
    t._update_definite(40.0, -1, None)
    assert [c for c in calls if c[0] == "correct_buff"] == [
        ("correct_buff", {"delta_time": 40.0, "y_offset": 100}),
        ("correct_buff", {"delta_time": 40.0, "y_offset": 0}),
    ]
    assert calls[0] == ("compute_next_cx", 100.0)


# ---- exact statistics ------------------------------------------------------------------------


def python_score(next_cx, cy, heights, box):
    mean = float(statistics.mean(heights))
    variance = statistics.variance([box[3], mean])
    return 0.7 * abs(next_cx - box[0]) + 0.2 * abs(cy - box[1]) + 0.1 * variance


@settings(max_examples=300, deadline=None)
@given(
    base=st.integers(-(2**31) + 200, 2**31 - 200),
    spread=st.lists(st.integers(-60, 60), min_size=1, max_size=3),
    offset=st.integers(-110, 110),
)
def test_native_statistics_equal_the_statistics_module(base, spread, offset):
    heights = [base + s for s in spread]
    box = [675, 300, 40, base + offset]
    t = make_track(cx=700, cv=-0.25, cy=300, heights=heights)
    expected = python_score(675, 300, heights, box)
    result = t.match_value(100, 2, box)
    if statistics.variance([box[3], float(statistics.mean(heights))]) > 6400.0:
        assert result == -1
    else:
        assert result == expected  # bit for bit
    assert t.box[3] == int(statistics.mean(heights))


# ---- pickling --------------------------------------------------------------------------------


class Tagged(tracker.Track):
    pass


def test_pickle_round_trip_with_the_filter():
    t = tracker.Track(3)
    for k in range(4):
        t._update_undefinite(30.0, 1, [1000 - 9 * k, 310, 41, 60 + k])
    copy = pickle.loads(pickle.dumps(t))
    assert type(copy) is tracker.Track
    a, b = fields(t), fields(copy)
    for name in a:
        if name != "kalman_filter":
            assert a[name] == b[name], name
    assert b["state"] is tracker.DEFINITE
    assert copy.info == t.info and str(copy) == str(t)
    assert copy.match_value(30, 1, [960, 310, 41, 62]) == t.match_value(30, 1, [960, 310, 41, 62])


def test_subclass_pickles_with_its_dict_and_foreign_checksums_fail():
    t = Tagged(4)
    t.note = "kept"
    copy = pickle.loads(pickle.dumps(t))
    assert type(copy) is Tagged and copy.note == "kept"
    foreign = (
        r"^Incompatible checksums \(0x1 vs \(0xb367c8f, 0x05e2bfd, 0x13190e7\) = "
        r"\(_id, capture_flag,"
    )
    with pytest.raises(pickle.PickleError, match=foreign):
        tracker.__pyx_unpickle_Track(tracker.Track, 1, None)


def test_setstate_type_checks():
    t = tracker.Track(1)
    with pytest.raises(TypeError, match="Cannot convert int to tracker.Filter"):
        with_fields(t, kalman_filter=5)
    with pytest.raises(TypeError, match="Expected list, got tuple"):
        with_fields(t, track_heights=(1, 2))
