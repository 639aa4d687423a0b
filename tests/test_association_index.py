"""Association through the candidate index gives exactly the result of the full walk.

Tracks of exactly the module's type are associated through an index of their predicted centres;
tracks of a host subclass are scored one by one by name, over every (detection, track) pair, as
the association is written. The same random scenes through both must give the same unmatched
detections in the same order and tracks in the same states: the scenes are dense with ties,
tracks exactly at the gate edges and confirmed tracks of other classes."""

import random

import numpy as np
import pytest

import tracker
from helpers import fields, make_track


class Walked(tracker.Track):
    """No override: scored through the host's lookup, pair by pair."""


def scene(rng):
    tracks, detections = [], []
    anchors = [(rng.choice([300, 700, 1000]), rng.choice([200, 400])) for _ in range(3)]
    for i in range(rng.randint(0, 25)):
        ax, ay = rng.choice(anchors)
        dx = rng.choice([0, 1, -1, 249, 250, 251, -250, -251, 120])
        dy = rng.choice([0, 199, 200, 201, -200, -201, 30])
        tracks.append(
            dict(
                _id=i,
                cx=ax + dx,
                cv=rng.choice([0.0, -0.25, 0.5]),
                width=40,
                cy=ay + dy,
                heights=tuple(rng.choice([60, 61, 150]) for _ in range(rng.randint(1, 3))),
                clas=rng.choice([1, 2]),
                state=rng.choice([10, 20]),
                classes=tuple(rng.choice([1, 2]) for _ in range(3)),
                match_cnt=rng.randint(1, 5),
            )
        )
    for _ in range(rng.randint(0, 25)):
        ax, ay = rng.choice(anchors)
        box = [
            ax + rng.choice([0, 1, 8, -8]),
            ay + rng.choice([0, 5]),
            40,
            rng.choice([60, 62, 200]),
        ]
        detections.append((rng.choice([1, 2]), rng.choice([0.9, 0.6]), box))
    return tracks, detections


def run(track_class, tracks, detections, dt):
    t = tracker.Tracker()
    t.current_tracks = [make_track(track_class, **spec) for spec in tracks]
    records = [(c, s, list(b)) for c, s, b in detections]
    try:
        unmatched = t.match(records, dt)
    except ArithmeticError as error:  # a zero time step: both paths must fail alike
        return type(error), str(error)
    states = []
    for track in t.current_tracks:
        state = fields(track)
        motion = fields(state.pop("kalman_filter"))
        states.append(
            (
                state,
                {k: np.asarray(v).tolist() if v is not None else None for k, v in motion.items()},
            )
        )
    return [records.index(r) for r in unmatched], states


@pytest.mark.parametrize("seed", range(200))
def test_index_and_full_walk_agree(seed):
    rng = random.Random(seed)
    tracks, detections = scene(rng)
    dt = rng.choice([33.0, 0.0, 16.5])
    assert run(tracker.Track, tracks, detections, dt) == run(Walked, tracks, detections, dt)


@pytest.mark.parametrize("track_class", [tracker.Track, Walked])
def test_a_track_listed_twice_takes_one_detection(track_class):
    # Once the track took the first detection its match flag refuses the second, at either of
    # its places in the list, as the walk over the list does it.
    t = tracker.Tracker()
    track = make_track(track_class, _id=1, cx=700, cv=0.0, state=20, match_cnt=2)
    t.current_tracks = [track, track]
    second = (2, 0.5, [702, 300, 40, 60])
    unmatched = t.match([(2, 0.5, [700, 300, 40, 60]), second], 10.0)
    assert unmatched == [second]
    assert fields(track)["match_cnt"] == 3
