"""Simple tracking metrics computed here, plus MOTChallenge-style text rows so that third-party
evaluators (TrackEval, py-motmetrics) can score the same run later.

Per frame, tracker outputs are matched one-to-one to ground-truth targets greedily by IoU
(IoU >= `iou_threshold`, classes ignored): last frame's pairs first while they still overlap
enough, then the best remaining pairs. Ground-truth targets less visible than `min_visibility`
are "don't care": missing them is no miss, an output on them is no false positive. The tracker
opens tracks only for detections in the right window, so a target counts only from the first
frame in which its centre lies at x >= 640; targets the run found in the left half and that
never came back are reported as `gt_targets_left_only`. An ID switch is counted, as in
CLEAR-MOT, when a ground-truth target is matched to a different track id than at its previous
match.
"""

from __future__ import annotations

import os
import statistics
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

from .geometry import WINDOW, TrackInfo, box_to_edges, iou

if TYPE_CHECKING:
    from .scene import TargetTruth


def match_frame(
    truth: Sequence[TargetTruth],
    outputs: Sequence[TrackInfo],
    iou_threshold: float = 0.3,
    previous: dict[int, int] | None = None,
) -> list[tuple[int, int]]:
    """Greedy IoU matching: list of (truth index, output index) pairs.

    `previous` maps ground-truth ids to the track id they were matched to before; as in
    CLEAR-MOT such a pair is kept while its IoU stays above the threshold, so two targets
    overlapping each other do not trade tracks back and forth in the metric."""
    pairs: list[tuple[bool, float, int, int]] = []
    for i, t in enumerate(truth):
        for j, rec in enumerate(outputs):
            score = iou(t.box, [int(rec[3]), int(rec[4]), int(rec[5]), int(rec[6])])
            if score >= iou_threshold:
                kept = previous is not None and previous.get(t.id) == int(rec[0])
                pairs.append((kept, score, i, j))
    pairs.sort(key=lambda p: (not p[0], -p[1], p[2], p[3]))
    used_t: set[int] = set()
    used_o: set[int] = set()
    out: list[tuple[int, int]] = []
    for _, _, i, j in pairs:
        if i not in used_t and j not in used_o:
            used_t.add(i)
            used_o.add(j)
            out.append((i, j))
    return out


class TrackingMetrics:
    def __init__(
        self, iou_threshold: float = 0.3, min_visibility: float = 0.25, burn_in: int = 0
    ) -> None:
        self.iou_threshold = iou_threshold
        self.min_visibility = min_visibility
        # Frames before `burn_in` only teach the metric which track follows which target; they
        # are not scored (the tracker's start-up, when every target is a new tentative track).
        self.burn_in = burn_in
        self.frames = 0
        self.scored_frames = 0
        self.gt_instances = 0
        self.matched = 0
        self.outputs = 0
        self.false_positives = 0
        self.id_switches = 0
        # (frame, gt id, previous track id, new track id)
        self.switch_log: list[tuple[int, int, int, int]] = []
        self._eligible: set[int] = set()  # gt ids seen with their centre in the right window
        self._seen: set[int] = set()
        self._last_track: dict[int, int] = {}  # gt id -> track id of its last match
        self._visible: dict[int, int] = {}  # gt id -> frames it counted in
        self._tracked: dict[int, int] = {}  # gt id -> frames it was matched
        self.tracker_ms: list[float] = []
        self.detect_ms: list[float] = []
        # MOT rows: frame, id, left, top, w, h, 1, class, visibility
        self.gt_rows: list[tuple[float, ...]] = []
        # MOT rows: frame, id, left, top, w, h, score, -1, -1, -1
        self.track_rows: list[tuple[float, ...]] = []

    def update(
        self, frame_index: int, truth: Sequence[TargetTruth], outputs: Sequence[TrackInfo]
    ) -> None:
        """One frame: `truth` a list of TargetTruth, `outputs` the tracker's info tuples."""
        self.frames += 1
        n = frame_index + 1  # MOT frames are 1-based
        for t in truth:
            x0, y0, _, _ = box_to_edges(t.box)
            self.gt_rows.append((n, t.id, x0, y0, t.box[2], t.box[3], 1, t.clas, t.visibility))
        for rec in outputs:
            x0, y0, _, _ = box_to_edges(rec[3:7])
            self.track_rows.append(
                (
                    n,
                    int(rec[0]),
                    x0,
                    y0,
                    int(rec[5]),
                    int(rec[6]),
                    round(float(rec[2]), 4),
                    -1,
                    -1,
                    -1,
                )
            )
        pairs = match_frame(truth, outputs, self.iou_threshold, self._last_track)
        if frame_index < self.burn_in:
            for i, j in pairs:
                self._last_track[truth[i].id] = int(outputs[j][0])
            return
        self.scored_frames += 1
        matched_o = {j for _, j in pairs}
        for t in truth:
            self._seen.add(t.id)
            if t.box[0] >= WINDOW:
                self._eligible.add(t.id)
        for t in truth:
            if self._counts(t):
                self.gt_instances += 1
                self._visible[t.id] = self._visible.get(t.id, 0) + 1
        for j, _ in enumerate(outputs):
            if j not in matched_o:
                self.false_positives += 1
        self.outputs += len(outputs)
        for i, j in pairs:
            t, track_id = truth[i], int(outputs[j][0])
            if self._counts(t):
                self.matched += 1
                self._tracked[t.id] = self._tracked.get(t.id, 0) + 1
            else:
                # Covered by the track but not required: not a false positive either.
                self.outputs -= 1
            previous = self._last_track.get(t.id)
            if previous is not None and previous != track_id:
                self.id_switches += 1
                self.switch_log.append((frame_index, t.id, previous, track_id))
            self._last_track[t.id] = track_id

    def _counts(self, t: TargetTruth) -> bool:
        """Whether missing this ground-truth instance is a miss."""
        return t.visibility >= self.min_visibility and t.id in self._eligible

    def add_timing(self, tracker_ms: float, detect_ms: float = 0.0) -> None:
        self.tracker_ms.append(float(tracker_ms))
        self.detect_ms.append(float(detect_ms))

    def summary(self) -> dict[str, Any]:
        ratios = [self._tracked.get(i, 0) / n for i, n in self._visible.items()]
        tracked_ms = sorted(self.tracker_ms)

        def mean(xs: list[float]) -> float | None:
            return round(statistics.fmean(xs), 4) if xs else None

        return {
            "frames": self.frames,
            "scored_frames": self.scored_frames,
            "gt_targets": len(self._visible),
            "gt_targets_left_only": len(self._seen - self._eligible),
            "gt_instances": self.gt_instances,
            "matched_instances": self.matched,
            "coverage": round(self.matched / self.gt_instances, 4) if self.gt_instances else None,
            "output_precision": (
                round(1 - self.false_positives / self.outputs, 4) if self.outputs else None
            ),
            "false_positive_outputs": self.false_positives,
            "id_switches": self.id_switches,
            "targets_tracked_fraction": mean(ratios),
            "targets_mostly_tracked": (
                round(sum(r >= 0.8 for r in ratios) / len(ratios), 4) if ratios else None
            ),
            "mean_tracker_ms": mean(self.tracker_ms),
            "p95_tracker_ms": (
                round(tracked_ms[int(0.95 * (len(tracked_ms) - 1))], 4) if tracked_ms else None
            ),
            "mean_detector_ms": mean(self.detect_ms),
            "iou_threshold": self.iou_threshold,
            "min_visibility": self.min_visibility,
            "burn_in": self.burn_in,
        }

    def write_mot(
        self, gt_path: str | os.PathLike[str], tracks_path: str | os.PathLike[str]
    ) -> None:
        """Writes the ground truth and the tracker's output as MOTChallenge-style CSV rows."""
        for path, rows in ((gt_path, self.gt_rows), (tracks_path, self.track_rows)):
            with open(path, "w", encoding="utf-8") as fh:
                fh.writelines(",".join(str(v) for v in row) + "\n" for row in rows)
