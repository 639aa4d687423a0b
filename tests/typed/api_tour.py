"""The module's API as a host uses it, for mypy (`make typecheck`), never run.

Every line must type-check against the installed stub; the lines marked `type: ignore` must be
refused by it (mypy runs with warn_unused_ignores, so a stub that accepted one fails the check).
"""

import logging
from datetime import timedelta

import numpy as np

import tracker


class StandIn:
    """A detector a test or host puts on `Tracker.predictor`."""

    def predict(self, window: object) -> list[tuple[int, float, list[int]]]:
        return [(3, 0.9, [700, 300, 40, 60])]


def host_loop(frames: list[np.ndarray]) -> list[float]:
    t = tracker.Tracker({"dual_detect": True, "conf_threshold": 0.5, "debug": False})
    t.predictor = StandIn()
    speeds: list[float] = []
    response = [0, 0, False, 0]
    for frame in frames:
        for _id, clas, score, cx, cy, w, h, v in t(frame, response):
            speeds.append(v)
            response = [cx, cy, True, _id + clas + w + h]
    detect_time, track_time = t.timedalte()
    total: timedelta = detect_time + track_time
    t.clear_tracks()
    t.current_tracks.append(tracker.Track(t.id_cnt))
    return [*speeds, total.total_seconds()]


def steps(t: tracker.Tracker, frame: np.ndarray) -> bool:
    detections = t.detect(frame)
    unmatched = t.match(detections, 33.0)
    tracker.Tracker.debug_detects(unmatched)
    shifted = tracker.Tracker.right_offset(tracker.possible_filter(unmatched, True))
    return t.check_capture((shifted[0][2][0], 300), [700, 100, True, 1])


def track_and_filters() -> int:
    track = tracker.Track(7)
    track._update_undefinite(33.0, 2, [700, 300, 40, 60])
    score: float = track.match_value(33.0, 2, [690, 300, 40, 60])
    x, y = track.xy
    f = tracker.Filter(1280, 40)
    state = f.filter([1270, -0.3, 40], 33.0)
    eye = np.eye(3)
    kf = tracker.KalmanFilter(eye, eye, eye, eye, np.zeros(3), np.zeros(3), np.zeros(3), eye)
    mean, covariance = kf._filter_predict(eye, eye, np.zeros(3), state, eye)
    states: list[np.ndarray] = tracker.test_filter()
    return int(score) + x + y + len(states) + int(mean[0] + covariance[0, 0])


def detector(window: np.ndarray) -> int:
    p = tracker.Predictor(precision="int8", conf_threshold=0.4)
    records = p.predict(window) + p.predict("frame.png")
    tensor: np.ndarray = p.preprocess(window)
    tracker.plot_save(window, records)
    return len(records) + tensor.ndim


def support() -> None:
    tracker.set_logger(logging.getLogger("host"))
    tracker.set_logger(tracker.Logger())
    tracker._logger.error("model", 3)

    @tracker.timer
    def step(n: int) -> str:
        return str(n)

    label: str = step(3)
    with tracker.usage_time(label) as timing:
        timing.name.upper()
    assert tracker.UNDEFINITE is tracker.TrackState.UNDEFINITE


def refused(t: tracker.Tracker, frame: np.ndarray) -> None:
    t(frame, (0, 0, False, 0))  # type: ignore[arg-type]
    t.check_capture([500, 300], [500, 300, True, 1])  # type: ignore[arg-type]
    t.predictor = 3  # type: ignore[assignment]
    tracker.Track(7).xy = (1, 2)  # type: ignore[misc]
    tracker.Track(7).clas  # type: ignore[attr-defined]
    tracker.Track(7).correct_buff(33.0, y_offset=1.5)  # type: ignore[arg-type]
    tracker.Filter(1280.0, 40)  # type: ignore[arg-type]
    tracker.set_logger(None)  # type: ignore[arg-type]
    tracker.usage_time(5)  # type: ignore[arg-type]
