"""Threads sharing the module's objects, and interpreter exit while threads are inside it."""

import os
import threading

import numpy as np
import pytest

import models
import tracker
from helpers import make_track

SIDE = 640


@pytest.fixture
def probe(tmp_path, monkeypatch):
    """A Predictor whose model echoes pixel row 0 of each plane as a record (see models.py)."""
    (tmp_path / models.FP32).write_bytes(models.probe_model())
    monkeypatch.setattr(tracker, "__file__", str(tmp_path / "tracker.so"))
    return tracker.Predictor()


def image_of(clas):
    """A window whose probe records all carry class `clas`."""
    image = np.zeros((SIDE, SIDE, 3), np.uint8)
    image[0, :6, :] = np.array([10, 20, 50, 60, 200, clas], np.uint8)[:, None]
    return image


def run_threads(count, work):
    errors = []

    def guarded(k):
        try:
            work(k)
        except Exception as error:  # collected and reported by the test
            errors.append(error)

    threads = [threading.Thread(target=guarded, args=(k,)) for k in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return errors


def test_threads_sharing_a_predictor_never_see_each_others_pixels(probe):
    torn = []

    def work(k):
        image = image_of(k + 1)
        for _ in range(150):
            classes = {record[0] for record in probe.predict(image)}
            if classes != {k + 1}:
                torn.append(classes)
            probe.preprocess(image_of(100 + k))

    assert run_threads(4, work) == []
    assert torn == []


class SlowTrack(tracker.Track):
    """Gives other threads the interpreter while a shared tracker scores it."""

    def match_value(self, delta_time, clas, box):
        os.sched_yield()
        return super().match_value(delta_time=delta_time, clas=clas, box=box)


def test_threads_sharing_a_tracker_interleave_without_harm():
    """Results may interleave and a step may find the list changed under it (an ordinary error,
    as list indexing reports it); nothing else may happen."""
    t = tracker.Tracker()
    t.current_tracks = [make_track(SlowTrack, _id=i, cx=700 + 5 * i) for i in range(8)]

    def work(k):
        for frame in range(60):
            records = [(2, 0.9, [700 + frame, 300, 40, 60]), (2, 0.9, [900, 300, 40, 60])]
            unmatched = t.match(records, 33.0)
            t.deal_unmatched_tracks(33.0, response=[0, 0, False, 0])
            t.deal_unmatched_detects(unmatched, delta_time=33.0)
            t.postprocess()
            if k == 0 and frame % 10 == 0:
                t.current_tracks.extend(
                    make_track(SlowTrack, _id=50 + frame, cx=710) for _ in range(3)
                )
            if k == 1 and frame % 15 == 0:
                t.clear_tracks()

    errors = run_threads(4, work)
    assert not [e for e in errors if isinstance(e, SystemError)], errors
    t.clear_tracks()
    t.match([(2, 0.9, [700, 300, 40, 60])], 33.0)


EXIT_WITH_DAEMONS = """
import os, sys, threading, time
import numpy as np
import tracker
tracker.__file__ = os.path.join({directory!r}, "tracker.so")
predictor = tracker.Predictor()
image = np.zeros((640, 640, 3), np.uint8)

class Detector:
    def predict(self, window):
        time.sleep(0)
        return [(2, 0.9, [700, 300, 40, 60])]

t = tracker.Tracker()
t.predictor = Detector()
frame = np.zeros((640, 1280, 3), np.uint8)

def preprocess():
    while True:
        predictor.preprocess(image)

def frames():
    while True:
        t(frame, [0, 0, False, 0])

for target in (preprocess, preprocess, frames, frames):
    threading.Thread(target=target, daemon=True).start()
time.sleep(0.3)
print("exiting")
"""


def test_interpreter_exit_with_daemon_threads_inside_the_module(tmp_path, run_python):
    (tmp_path / models.FP32).write_bytes(models.probe_model())
    for _ in range(4):
        done = run_python(EXIT_WITH_DAEMONS.format(directory=str(tmp_path)))
        assert (done.returncode, done.stdout) == (0, "exiting\n"), done.stderr


EXIT_WITH_DAEMONS_IN_PREDICT = """
import threading, time
import numpy as np
import tracker

predictor = tracker.Predictor()  # the bundled model: each run takes milliseconds
image = np.zeros((640, 640, 3), np.uint8)

def predict():
    while True:
        predictor.predict(image)

for _ in range(2):
    threading.Thread(target=predict, daemon=True).start()
time.sleep(0.4)
print("exiting")
"""


def test_interpreter_exit_with_daemon_threads_inside_a_model_run(run_python):
    """A daemon thread ended inside the runtime's run aborts the process ("terminate called
    without an active exception"); the module's exit hook lets the runs in flight return and
    holds later ones back, so the process ends normally."""
    for _ in range(4):
        done = run_python(EXIT_WITH_DAEMONS_IN_PREDICT)
        assert (done.returncode, done.stdout) == (0, "exiting\n"), done.stderr


def test_a_model_path_that_is_no_regular_file_is_refused(tmp_path, monkeypatch, restore_logger):
    errors = []

    class Log:
        def error(self, *args):
            errors.append(args)

        info = debug = critical = error

    tracker.set_logger(Log())
    os.mkfifo(tmp_path / models.FP32)
    monkeypatch.setattr(tracker, "__file__", str(tmp_path / "tracker.so"))
    with pytest.raises(FileNotFoundError, match="Can not create session"):
        tracker.Predictor()
    [(message,)] = errors
    assert "not a regular file" in str(message)
