"""Python code that runs inside module calls (overrides, number conversions, properties, rebound
names) and frees, replaces or grows what the call is working on.

Every case must end in an ordinary exception or a sound result, and the module must work as
before afterwards. Run under `make sanitize` (ASan + UBSan with PYTHONMALLOC=malloc), a freed
object that is still used is caught here."""

import gc
import pickle

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import tracker
from helpers import make_track, with_fields

DT = 33.0


# ---- what the hostile code does ----------------------------------------------------------------


class Scene:
    """What a hook can reach: the tracker under test, its tracks, the detection box in use."""

    def __init__(self):
        self.tracker = tracker.Tracker()
        self.box = [700, 300, 40, 60]
        self.tracker.current_tracks = [make_track(_id=i, cx=700 + 3 * i) for i in range(4)]


def clear(scene):
    scene.tracker.current_tracks.clear()
    scene.box.clear()


def grow(scene):
    scene.tracker.current_tracks.extend(make_track(_id=100 + i, cx=690) for i in range(64))
    scene.box.extend(range(64))


def replace(scene):
    tracks = scene.tracker.current_tracks
    tracks[:] = [make_track(_id=200 + i, cx=705) for i in range(len(tracks))]
    scene.box[:] = [701, 301, 41, 61]


def rebind(scene):
    scene.tracker.current_tracks = [make_track(_id=300, cx=702)]


def drop_filters(scene):
    for track in scene.tracker.current_tracks:
        with_fields(track, kalman_filter=None, track_heights=[], track_class=[])


def fail(scene):
    raise LookupError("raised by host code")


def collect(scene):
    gc.collect()


ACTIONS = [clear, grow, replace, rebind, drop_filters, fail, collect]


class Hook:
    """Runs the action on the first few firings only, so that every call ends."""

    def __init__(self, scene, action, times=2):
        self.scene, self.action, self.left = scene, action, times

    def __call__(self):
        if self.left > 0:
            self.left -= 1
            self.action(self.scene)


class Number:
    """A host number that runs the hook whenever it is converted or subtracted."""

    def __init__(self, value, hook):
        self.value, self.hook = value, hook

    def __index__(self):
        self.hook()
        return self.value

    __int__ = __index__

    def __float__(self):
        self.hook()
        return float(self.value)

    def __sub__(self, other):
        self.hook()
        return self.value - other

    def __rsub__(self, other):
        self.hook()
        return other - self.value


# ---- where it runs -------------------------------------------------------------------------------


def record(box, clas=2, score=0.9):
    return (clas, score, box)


def match_with_number_in_box(scene, hook):
    scene.box[0] = Number(700, hook)
    scene.box[3] = Number(60, hook)
    scene.tracker.match([record(scene.box), record([704, 300, 40, 60])], DT)


def match_with_number_as_class(scene, hook):
    scene.tracker.match(
        [record([700, 300, 40, 60], clas=Number(2, hook)), record([703, 300, 40, 60])], DT
    )


class HookedTrack(tracker.Track):
    hook = staticmethod(lambda: None)

    def match_value(self, delta_time, clas, box):
        type(self).hook()
        return super().match_value(delta_time=delta_time, clas=clas, box=box)

    @property
    def captured(self):
        type(self).hook()
        return super().captured

    @property
    def info(self):
        type(self).hook()
        return super().info


def hooked_tracks(scene, hook):
    HookedTrack.hook = staticmethod(hook)
    scene.tracker.current_tracks = [
        make_track(HookedTrack, _id=i, cx=700 + 3 * i, state=20) for i in range(4)
    ]


def match_with_overridden_match_value(scene, hook):
    hooked_tracks(scene, hook)
    scene.tracker.match([record([700, 300, 40, 60]), record([706, 300, 40, 60])], DT)


class Frames:
    """A stand-in detector: every window sees the same records."""

    def __init__(self, records):
        self.records = records

    def predict(self, window):
        return [tuple(r[:2]) + (list(r[2]),) for r in self.records]


FRAME = np.zeros((640, 1280, 3), np.uint8)


def call_with_overridden_properties(scene, hook):
    hooked_tracks(scene, hook)
    scene.tracker.predictor = Frames([record([60, 300, 40, 60])])
    scene.tracker(FRAME, [0, 0, False, 0])


def statistics_rebound(scene, hook):
    class Statistics:
        @staticmethod
        def mean(data):
            hook()
            return sum(data) / len(data)

        @staticmethod
        def variance(data):
            hook()
            m = sum(data) / len(data)
            return sum((x - m) ** 2 for x in data) / (len(data) - 1)

    saved = tracker.statistics
    tracker.statistics = Statistics
    try:
        for track in scene.tracker.current_tracks:
            with_fields(track, track_heights=[60.0])  # not native: goes through statistics
        scene.tracker.match([record([700, 300, 40, 60]), record([703, 300, 40, 60])], DT)
    finally:
        tracker.statistics = saved


def update_steps(scene, hook):
    track = scene.tracker.current_tracks[0]
    scene.box[:] = [Number(700, hook), Number(300, hook), Number(40, hook), Number(60, hook)]
    track._update_undefinite(DT, 2, scene.box)
    scene.box[:] = [Number(700, hook), Number(300, hook), Number(40, hook), Number(60, hook)]
    track._update_definite(DT, 2, scene.box)


def filter_measurement(scene, hook):
    measurement = [Number(700, hook), 2.0, Number(40, hook)]
    scene.hook_list = measurement

    def action_on_measurement():
        hook()
        measurement.clear()

    measurement[0] = Number(700, action_on_measurement)
    tracker.Filter(700, 40).filter(measurement, DT)


def kalman_measurement(scene, hook):
    eye = np.eye(2)
    kf = tracker.KalmanFilter(eye, eye, eye, eye, np.zeros(2), np.zeros(2), np.zeros(2), eye)
    measurement = [1.0, 2.0]

    def action_on_measurement():
        hook()
        measurement.clear()

    measurement[0] = Number(1, action_on_measurement)
    kf.filter(measurement, DT)


class HookedFilter(tracker.Filter):
    hook = staticmethod(lambda: None)

    @classmethod
    def _filter_predict(cls, *args, **kwargs):
        cls.hook()
        return tracker.Filter._filter_predict(*args, **kwargs)


def filter_override_drops_itself(scene, hook):
    HookedFilter.hook = staticmethod(hook)
    for track in scene.tracker.current_tracks:
        with_fields(track, kalman_filter=HookedFilter(700, 40))
    scene.tracker.match([record([700, 300, 40, 60])], DT)


def postprocess_numbers(scene, hook):
    predictor = tracker.Predictor.__new__(tracker.Predictor)
    rows = np.empty((1, 3, 6), object)
    rows[0] = [[Number(v, hook) for v in (10, 20, 50, 60, 1, 2)]] * 3
    predictor.postprocess([rows])


def detect_numbers(scene, hook):
    left = [record([Number(620, hook), 300, 40, 60], clas=2), record([615, 310, 30, 60], clas=2)]
    right = [record([5, 300, 40, 60], clas=2), record([8, 300, Number(30, hook), 60], clas=2)]

    class Windows:
        calls = 0

        def predict(self, window):
            Windows.calls += 1
            return list(left if Windows.calls % 2 else right)

    scene.tracker.predictor = Windows()
    scene.tracker.detect(FRAME)


ENTRIES = [
    match_with_number_in_box,
    match_with_number_as_class,
    match_with_overridden_match_value,
    call_with_overridden_properties,
    statistics_rebound,
    update_steps,
    filter_measurement,
    kalman_measurement,
    filter_override_drops_itself,
    postprocess_numbers,
    detect_numbers,
]


# ---- the module still works ----------------------------------------------------------------------


def clean_run():
    """Eight frames of two targets through a fresh Tracker, on a scripted clock."""
    t = tracker.Tracker()
    outputs = []
    for frame in range(8):
        records = [
            record([1000 - 10 * frame, 300, 40, 60], clas=1),
            record([900 - 10 * frame, 200, 40, 60], clas=3),
        ]
        unmatched = t.match(records, DT)
        t.deal_unmatched_tracks(DT, response=[0, 0, False, 0])
        t.deal_unmatched_detects(unmatched, delta_time=DT)
        t.postprocess()
        outputs.append([track.info for track in t.current_tracks])
    return outputs


EXPECTED = clean_run()


@pytest.mark.parametrize("action", ACTIONS, ids=lambda a: a.__name__)
@pytest.mark.parametrize("entry", ENTRIES, ids=lambda e: e.__name__)
def test_host_code_inside_a_call_cannot_break_the_module(entry, action):
    scene = Scene()
    try:
        entry(scene, Hook(scene, action))
    except Exception as error:  # an ordinary error is a sound outcome
        assert not isinstance(error, SystemError), error
    gc.collect()
    assert clean_run() == EXPECTED


def test_a_record_conversion_that_replaces_a_track_is_seen_by_the_next_detection():
    """The per-frame score cache is dropped after host code ran: the second detection is scored
    against the track that is in the list now, not the one that was there before."""
    t = tracker.Tracker()
    t.current_tracks = [make_track(_id=1, cx=700, cv=0.0)]

    def swap():
        t.current_tracks[0] = make_track(_id=2, cx=1000, cv=0.0)

    unmatched = t.match(
        [
            record([1200, 300, 40, 60]),
            record([1000, 300, 40, 60], clas=Number(2, Hook(None, lambda s: swap(), 1))),
        ],
        DT,
    )
    assert len(unmatched) == 1 and unmatched[0][2][0] == 1200
    assert t.current_tracks[0].info[0] == 2 and abs(t.current_tracks[0].info[3] - 1000) <= 2


def test_a_counter_loaded_at_its_maximum_does_not_overflow():
    track = with_fields(make_track(state=20), match_cnt=2**31 - 1)
    track._update_definite(DT, 2, [700, 300, 40, 60])
    assert "| 2147483647 " in str(track)
    assert pickle.loads(pickle.dumps(track)).__reduce__()[2][6] == 2**31 - 1


@pytest.mark.parametrize("rows", [0, 1, 3])
@pytest.mark.parametrize("states", [0, 1, 2])
def test_kalman_filter_of_empty_shapes(rows, states):
    """Zero-size observation or state spaces give empty arrays, as NumPy's algebra does."""
    P, H, R = np.eye(states), np.ones((rows, states)), np.eye(rows)
    gain, corrected, covariance = tracker.KalmanFilter._filter_correct(
        H, R, np.zeros(rows), np.zeros(states), P, np.ones(rows)
    )
    assert gain.shape == (states, rows) and corrected.shape == (states,)
    assert covariance.shape == (states, states)
    if states == 2:  # filter() writes the time step into F[0, 1]
        F = np.eye(states)
        kf = tracker.KalmanFilter(F, H, F, R, np.zeros(states), np.zeros(rows), np.zeros(states), P)
        assert kf.filter([1.0] * rows, DT).shape == (states,)


@settings(max_examples=150, deadline=None)
@given(
    states=st.integers(0, 4),
    rows=st.integers(0, 4),
    columns=st.integers(0, 4),
    extra=st.integers(0, 2),
)
def test_kalman_filter_steps_over_random_shapes(states, rows, columns, extra):
    """Any shapes, consistent or not: a result of the right shape or an ordinary error."""
    rng = np.random.default_rng(states * 125 + rows * 25 + columns * 5 + extra)
    F, P = rng.normal(size=(states, states)), np.eye(states)
    H, R = rng.normal(size=(rows, columns)), np.eye(rows + extra % 2)
    arrays = (F, H, np.eye(states), R, np.zeros(states), np.zeros(rows), np.zeros(states), P)
    try:
        predicted = tracker.KalmanFilter._filter_predict(
            F, np.eye(states), np.zeros(states), np.zeros(states), P
        )
        assert predicted[0].shape == (states,)
        tracker.KalmanFilter._filter_correct(
            H, R, np.zeros(rows), np.zeros(states), P, np.ones(rows + extra)
        )
        tracker.KalmanFilter(*arrays).filter([0.5] * (rows + extra), DT)
    except (ValueError, IndexError, np.linalg.LinAlgError):
        pass


REENTRY = """
import sys, threading
import tracker
sys.path.insert(0, {tests!r})
from helpers import make_track

class Deep(tracker.Track):
    def match_value(self, delta_time, clas, box):
        trk.match([(10, 0.9, [700, 300, 40, 60])], 33.0)
        return -1

trk = tracker.Tracker()
trk.current_tracks = [make_track(_id=1, cx=700, cls=Deep)]
outcome = []

def run():
    try:
        trk.match([(10, 0.9, [700, 300, 40, 60])], 33.0)
        outcome.append("returned")
    except RecursionError:
        outcome.append("RecursionError")
    trk.current_tracks = [make_track(_id=2, cx=700)]
    trk.match([(2, 0.9, [705, 300, 40, 60])], 33.0)
    outcome.append(trk.current_tracks[0].xy[0] > 700)

threading.stack_size({stack})
thread = threading.Thread(target=run)
thread.start()
thread.join()
print(outcome)
"""


@pytest.mark.parametrize("stack_mb", [2, 8])
def test_match_reentered_without_end_raises_recursion_error_on_a_small_stack(stack_mb):
    """A track whose match_value calls match again, for ever: each level counts against the
    interpreter's recursion limit and keeps its buffers off the C stack, so a thread with a
    2 MB stack ends in RecursionError, not a segmentation fault. In a child process, so that a
    crash fails the test instead of the run. The sanitizer build's frames are several times
    larger (AddressSanitizer's red zones around every local): there 2 MB runs out before the
    recursion limit, so its threads get four times the stack."""
    import os
    import subprocess
    import sys

    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        stack_mb *= 4
    tests = os.path.dirname(os.path.abspath(__file__))
    code = REENTRY.format(tests=tests, stack=stack_mb * 1024 * 1024)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "['RecursionError', True]"
