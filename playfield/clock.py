"""Simulated wall clock for deterministic tracker runs.

The tracker measures each frame's `delta_time` as the difference of two `datetime.now()`
readings, looking `datetime` up in its own module namespace at every call. Rebinding
`tracker.datetime` to a `SceneClock` therefore makes the tracker see the scene's simulated
frame times instead of the machine's clock, and a run becomes reproducible:

    with playfield.simulated_clock(tracker, scene):
        trk = tracker.Tracker({})        # last_time = the scene's time now
        for frame in scene.frames(n):
            trk(frame.image, response)   # delta_time = frame.dt_ms (to the microsecond)

Build the `Tracker` inside the block: its constructor reads the clock too.
"""

from __future__ import annotations

import contextlib
import datetime as _dt
from collections.abc import Iterator
from typing import Any, Protocol

EPOCH = _dt.datetime(2024, 1, 1, 12, 0, 0)


class Timed(Protocol):
    """Anything with a simulated time: a `Scene`, or a bare clock object."""

    @property
    def time_ms(self) -> float: ...


class SceneClock:
    """Has the one method the tracker uses: `now()`, the epoch plus the scene's time."""

    def __init__(self, scene: Timed, epoch: _dt.datetime = EPOCH) -> None:
        self.scene = scene
        self.epoch = epoch

    def now(self) -> _dt.datetime:
        return self.epoch + _dt.timedelta(milliseconds=self.scene.time_ms)


@contextlib.contextmanager
def simulated_clock(module: Any, scene: Timed, epoch: _dt.datetime = EPOCH) -> Iterator[SceneClock]:
    """Rebinds `module.datetime` to a SceneClock for the block, then puts the original back."""
    saved = module.datetime
    module.datetime = SceneClock(scene, epoch)
    try:
        yield module.datetime
    finally:
        module.datetime = saved
