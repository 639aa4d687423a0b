"""playfield: a synthetic play field for the `tracker` module.

    import playfield, tracker

    scene = playfield.Scene(seed=1)                 # 1280 x 720 frames, rows 0..639 the field
    host = playfield.SimulatedHost(scene)
    with playfield.simulated_clock(tracker, scene): # tracker.datetime -> the scene's time
        trk = tracker.Tracker({})
        trk.predictor = playfield.GroundTruthPredictor(scene)
        response = host.initial_response()
        for frame in scene.frames(100):
            out = trk(frame.image, response)        # frame.time_ms, frame.truth, ...
            response = host.respond(out)            # [x, y, capture, number]

`python -m playfield demo --frames N --seed S --out DIR` runs the same loop and writes an
annotated video and metrics.json. Only NumPy and OpenCV are needed (plus `tracker` for the demo).
"""

from .clock import SceneClock, simulated_clock
from .detection import (
    LEFT,
    RIGHT,
    DetectionNoise,
    GroundTruthPredictor,
    to_frame,
    truth_detections,
    window_offset,
    windows,
)
from .geometry import box_to_edges, edges_to_box, iou
from .host import Action, SimulatedHost
from .metrics import TrackingMetrics, match_frame
from .scene import Frame, Scene, TargetTruth
from .sprites import BUFFS, CLASS_BY_ID, CLASSES, DUALR, TargetClass, path_y, sprite

__all__ = [
    "Action",
    "BUFFS",
    "CLASSES",
    "CLASS_BY_ID",
    "DUALR",
    "DetectionNoise",
    "Frame",
    "GroundTruthPredictor",
    "LEFT",
    "RIGHT",
    "Scene",
    "SceneClock",
    "SimulatedHost",
    "TargetClass",
    "TargetTruth",
    "TrackingMetrics",
    "box_to_edges",
    "edges_to_box",
    "iou",
    "match_frame",
    "path_y",
    "simulated_clock",
    "sprite",
    "to_frame",
    "truth_detections",
    "window_offset",
    "windows",
]
