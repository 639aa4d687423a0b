"""A simulated host: it watches the tracker's output, acts on one confirmed target now and then
and reports its last action back the way the real host does, as [x, y, capture, number]."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, cast

from .geometry import FIELD_WIDTH, TrackInfo

if TYPE_CHECKING:
    from .scene import Frame, Scene


@dataclass
class Action:
    frame: int
    x: int
    y: int
    track_id: int
    captured_id: int | None  # scene target removed by the action, if any


class SimulatedHost:
    """Acts at most once per `cooldown_ms` of simulated time on the track it judges most
    urgent: among tracks seen in `confirm_frames` consecutive outputs (the tracker confirms a
    track at its third detection; its output does not say so), the left-most one inside the
    field margins. The action point is the track's reported centre; it captures the scene
    target whose sprite rectangle (grown by `hit_margin`) contains that point.

    The report: `capture` is true only in the first response after a capturing action (a host
    that kept repeating it would make the tracker hide every unmatched confirmed track within
    300 px of that point for as long as it repeats); `number` counts actions so far."""

    def __init__(
        self,
        scene: Scene,
        *,
        cooldown_ms: float = 1000.0,
        confirm_frames: int = 3,
        hit_margin: int = 4,
        margin: int = 40,
    ) -> None:
        self.scene = scene
        self.cooldown_ms = float(cooldown_ms)
        self.confirm_frames = int(confirm_frames)
        self.hit_margin = int(hit_margin)
        self.margin = int(margin)
        self.actions: list[Action] = []
        self._streak: dict[int, int] = {}  # track id -> consecutive outputs it appeared in
        self._last_action_ms: float | None = None
        self._response: list[int] = [0, 0, False, 0]

    @property
    def captures(self) -> int:
        return sum(1 for a in self.actions if a.captured_id is not None)

    def initial_response(self) -> list[int]:
        """What the host reports before it has acted."""
        return list(self._response)

    def respond(self, tracker_output: Sequence[TrackInfo]) -> list[int]:
        """Takes the tracker's output for the scene's current frame, maybe acts, and returns the
        response for the next tracker call."""
        frame = cast("Frame", self.scene.current)  # the frame the output is for
        seen = {int(rec[0]) for rec in tracker_output}
        self._streak = {i: self._streak.get(i, 0) + 1 for i in seen}
        self._response[2] = False
        ready = (
            self._last_action_ms is None or frame.time_ms - self._last_action_ms >= self.cooldown_ms
        )
        if ready:
            candidates = [
                rec
                for rec in tracker_output
                if self._streak[int(rec[0])] >= self.confirm_frames
                and self.margin <= rec[3] < FIELD_WIDTH - self.margin
            ]
            if candidates:
                rec = min(candidates, key=lambda r: (r[3], r[0]))
                self._act(frame, rec)
        return list(self._response)

    def _act(self, frame: Frame, rec: TrackInfo) -> None:
        x, y = int(rec[3]), int(rec[4])
        hit = self.scene.target_at(x, y, margin=self.hit_margin)
        if hit is not None:
            self.scene.capture(hit)
        self.actions.append(Action(frame.index, x, y, int(rec[0]), hit))
        self._last_action_ms = frame.time_ms
        self._response = [x, y, hit is not None, len(self.actions)]
