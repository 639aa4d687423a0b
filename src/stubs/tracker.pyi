"""Type stub of the `tracker` extension module: a detector-driven multi-target tracker for a
1280-wide play field, called once per captured frame.

Units everywhere: positions and sizes are whole pixels of the frame (x from its left border,
the right detector window starting at x = 640); boxes are lists [cx, cy, w, h], centre x,
centre y, width and height; times between frames are milliseconds; speeds are pixels per
millisecond, negative when moving left (the targets' usual direction).

Some names keep the host's historical spellings, which are part of the interface: `clas` (class
id), `timedalte`, `umatched_detects`, `UNDEFINITE`.

The module itself carries no docstrings (its hosts expect none); this stub is where its
contract is written down and type-checked.
"""

import os
from collections.abc import Callable, Iterable, Sequence
from datetime import datetime, timedelta
from enum import IntFlag
from functools import cached_property
from types import TracebackType
from typing import Any, ClassVar, Final, ParamSpec, Protocol, TypeAlias, TypeVar

import numpy as np
from numpy.typing import NDArray
from typing_extensions import Self, disjoint_base

_Box: TypeAlias = list[int]
"""[cx, cy, w, h] in frame pixels: centre x, centre y, width, height."""

_Detection: TypeAlias = tuple[int, float, list[int]]
"""A detection record (class id, confidence, box [cx, cy, w, h]); the box is a mutable list
that the detection step edits in place."""

_TrackInfo: TypeAlias = tuple[int, int, float, int, int, int, int, float]
"""What the tracker reports per live target: (_id, clas, score, cx, cy, w, h, v), with the
centre, width and height in frame pixels (the height the truncated mean of the last three
detections' heights) and v the filtered horizontal speed in px/ms."""

_Response: TypeAlias = list[int]
"""The host's report of its last action, [x, y, capture, number]: the frame point it acted on
(pixels), whether that action captured a target (a bool, used for its truth value), and a
counter of the host's own."""

_Image: TypeAlias = NDArray[np.uint8]
"""An image as rows x columns x channels of uint8, BGR, any strides (views are read in place)."""

_Array: TypeAlias = NDArray[Any]
"""A NumPy array of numbers; the filters compute in float64."""

_DetectionsT = TypeVar("_DetectionsT", bound=Iterable[_Detection])
_P = ParamSpec("_P")
_R = TypeVar("_R")
_T = TypeVar("_T")

class _SupportsPredict(Protocol):
    """What `Tracker.detect` needs of a detector: `Predictor`, or a host's stand-in."""

    def predict(self, img: Any, /) -> list[_Detection]: ...

class _SupportsLog(Protocol):
    """A logger for `set_logger`: `Logger`, a `logging.Logger`, or any object with these
    methods."""

    def info(self, *args: Any, **kwargs: Any) -> object: ...
    def error(self, *args: Any, **kwargs: Any) -> object: ...
    def debug(self, *args: Any, **kwargs: Any) -> object: ...
    def critical(self, *args: Any, **kwargs: Any) -> object: ...

class _SupportsWrite(Protocol):
    def write(self, s: str, /) -> object: ...

class TrackState(IntFlag):
    """Confirmation state of a track. A track is tentative until it has taken three updates
    whose last three class ids agree, then confirmed for the rest of its life. Iterating the
    enum gives exactly these two members, on every Python version."""

    UNDEFINITE = 10
    """Tentative: removed at the first frame without a detection."""
    DEFINITE = 20
    """Confirmed: coasts on its filter's prediction through frames without a detection."""

UNDEFINITE: Final = TrackState.UNDEFINITE
DEFINITE: Final = TrackState.DEFINITE

class Tracker:
    """The per-frame tracker: `tracker(frame, response)` once per captured frame.

    An ordinary Python class: every attribute below is a plain instance attribute that the
    host may read and replace between calls, and every step is a method a subclass may
    override (the frame's cycle calls them by name).

    Settings are read once from the `args` dict, unchanged and unchecked; unknown keys are
    ignored. The opt-in keys are checked: the refined mode's (kept in `refined`), and
    `detector_threads` (an int from 1 to 256), `detector_spinning` (a bool) and
    `detector_model` (a path: str, bytes or os.PathLike), which become attributes of those
    names, only when given, and reach the `Predictor` as its `threads`, `spinning` and `model`.
    A tracker serves one thread: calls from several never crash, but their frames may
    interleave.
    """

    dual_detect: bool
    """Both 640 x 640 windows every call (true, default) or one per call, alternating."""
    conf_threshold: float
    """Lowest detector confidence kept (default 0.5); passed to the `Predictor`."""
    iou_threshold: float
    """Passed to the `Predictor`, which stores it only (default 0.6)."""
    debug: bool
    """When true, every call records `detect_time` and `track_time` (default false)."""
    precision: str
    """Detector model precision, "fp32" (default) or "int8"."""
    inference_engine: str
    """Accepted for the `Predictor`; ONNX Runtime is the only engine (default "onnxruntime")."""
    logger: Any
    """The constructor's `logger` argument, kept and never used."""
    toggle: bool
    """Alternating mode: true when the next call processes the right window."""
    last_time: datetime
    """Local wall-clock time (naive) of the previous call, or of construction."""
    id_cnt: int
    """The id the next new track takes; never reset."""
    current_tracks: list[Track]
    """Live tracks, oldest first."""
    detect_time: timedelta
    """Debug mode: time from the start of the last call to the end of its detection step."""
    track_time: timedelta
    """Debug mode: time from the start of the last call to the end of its pruning step."""
    refined: dict[str, bool | int | float]
    """Only on trackers built with refined settings (for example `Tracker({"refine": True})`):
    the refinement settings in effect, by key. A tracker with the default settings has no such
    attribute."""

    def __init__(self, args: dict[str, Any] = ..., logger: Any = None) -> None:
        """`args`: a dict (exactly) of settings, keys "dual_detect", "conf_threshold",
        "iou_threshold", "debug", "precision", "inference_engine"; loads no model."""

    def __call__(self, image: _Image, response: _Response) -> list[_TrackInfo]:
        """One frame: detect, associate, maintain and prune tracks. `image` is rows x 1280 x 3
        BGR uint8, rows 0-639 the play field; `response` the host's last action (an exact
        list). Returns the info of every live track not captured, in track order. The first
        call builds the `Predictor` (loads the model)."""

    def meta_match(self, detect_outs: list[_Detection], delta_time: float) -> list[_Detection]:
        """`match` with `delta_time` (ms) taken as a double first."""

    def match(self, detect_outs: list[_Detection], delta_time: float) -> list[_Detection]:
        """Greedy association: each detection in order goes to the track that scores it lowest
        (`Track.match_value`) among those not taken this frame, and that track is updated at
        once. `delta_time`: ms since the previous frame, used as float32. Returns the
        detections no track took, in their order."""

    def deal_unmatched_tracks(self, delta_time: float, response: _Response | None) -> None:
        """Removes the tentative tracks that took no detection this frame; each unmatched
        confirmed track is marked captured when `check_capture` says so, then coasts one
        prediction-only step. `delta_time` in ms (float32)."""

    def deal_unmatched_detects(self, umatched_detects: list[_Detection], delta_time: float) -> None:
        """Opens a tentative track, numbered from `id_cnt`, for every unmatched detection whose
        centre lies in the right window (cx >= 640), or from the refined `open_column` on.
        `delta_time` in ms (double)."""

    def postprocess(self) -> None:
        """Removes the tracks whose filtered right edge is at x <= 0 or beyond x = 1300, or
        whose filtered speed exceeds 2 px/ms to the right."""

    @cached_property
    def predictor(self) -> _SupportsPredict:
        """The detector, a `Predictor` built from `precision`, `inference_engine`,
        `conf_threshold` and `iou_threshold` on first read and kept (a
        `functools.cached_property`). A host or test may assign any object with a
        `predict(window)` method before the first call."""

    @classmethod
    def right_offset(cls, right_outs: _DetectionsT) -> _DetectionsT:
        """Shifts every record's box from right-window to frame coordinates (cx + 640), in
        place; returns the same object."""

    def detect(self, image: _Image) -> list[_Detection]:
        """The frame's detections in frame coordinates. Dual mode runs both windows and merges
        the two halves of targets that straddle the seam at x = 640; alternating mode runs one
        window per call and widens seam candidates instead."""

    @classmethod
    def debug_detects(cls, umatched_detects: Iterable[_Detection]) -> None:
        """Prints the records, one line each, between a heading and a separator line."""

    def debug_matched_track(self) -> None:
        """Prints the tracks that took a detection this frame."""

    def debug_unmatched_track(self) -> None:
        """Prints the tracks that took none this frame."""

    def timedalte(self) -> tuple[timedelta, timedelta]:
        """(`detect_time`, `track_time`) of the last call made in debug mode; zero spans before
        one."""

    def check_capture(self, xy: tuple[int, int], response: _Response) -> bool:
        """Whether the host's last action captured at `xy` (frame pixels): `capture` is true and
        both coordinates lie within 300 px of the action point (inclusive). `xy` must be a
        tuple and `response` a list, exactly; all four elements are converted (to 32-bit
        ints, `capture` to a truth value) whatever `capture` holds."""

    def clear_tracks(self) -> None:
        """Empties `current_tracks` in place; `id_cnt`, the clock and the predictor stay."""

@disjoint_base
class Track:
    """One followed target. Its fields are private; the host sees four read-only properties,
    `str(track)`, pickling and the methods below. A new track has no motion filter: its first
    update creates one from the detection's centre and width, and until then `xy`, `box`,
    `info`, `str()` and `match_value` raise `RuntimeError`.

    Positions are frame pixels, `delta_time` milliseconds since the previous frame, speeds
    px/ms. Integer fields are 32-bit; the score and the speed are float32, widened when read.
    """

    BUFFS: ClassVar[list[int]]
    """Class ids whose confirmed tracks follow a fixed sine-shaped vertical path while they
    coast: [0, 1, 2, 3, 4, 5, 6]."""
    DUALR: ClassVar[list[int]]
    """Class ids of the wide twin targets: [42, 43]."""

    def __init__(self, _id: int) -> None:
        """`_id`: an exact int (no bool, no float), 32-bit."""

    def __str__(self) -> str:
        """Reads like `007  003 0.50  [1000, 250, 040, 060] | 5 True`: id, class, score, box,
        match count, whether it took a detection this frame."""

    @property
    def captured(self) -> bool:
        """The host reported a capture at this track's position while it went unmatched;
        cleared when it takes a detection again."""

    @property
    def xy(self) -> tuple[int, int]:
        """(filtered cx, cy) in frame pixels."""

    @property
    def box(self) -> _Box:
        """A new list [filtered cx, cy, filtered width, truncated mean of the last three
        heights]."""

    @property
    def info(self) -> _TrackInfo:
        """(_id, clas, score, cx, cy, w, h, v) as in `box`, v the filtered speed in px/ms."""

    def match_value(self, delta_time: float, clas: int, box: _Box | None) -> float:
        """Association score of a detection against this track: the int -1 when it does not
        match (taken this frame, centre more than 250 px from the predicted cx or 200 px from
        cy, height too far from the track's, or another class on a confirmed track), else
        0.7 * |dx| + 0.2 * |dy| + 0.1 * height variance (lower is better, 0 the best).
        `delta_time` in ms (float32)."""

    def _update_undefinite(self, delta_time: float, clas: int, box: _Box | None) -> None:
        """Update of a tentative track with a detection (or, with `box` None, its own
        prediction); promotes it once its last three class ids agree."""

    def _update_definite(self, delta_time: float, clas: int, box: _Box | None) -> None:
        """Update of a confirmed track: with a detection, or prediction-only when `clas` is -1
        or `box` is None. Its class no longer changes."""

    def init_kalman(self, cx: int, w: int) -> None:
        """Creates the track's motion filter at centre `cx` and width `w` (exact ints, frame
        pixels), unless it has one."""

    def append_feature(self, name: str, feature: object) -> None:
        """Appends `feature` to the list attribute `name` (`BUFFS`, `DUALR`, `box`), keeping
        its last three entries; `RuntimeError` when `name` is not a list attribute."""

    def append_height(self, height: int) -> None:
        """Records a box height (pixels), keeping the last three."""

    def append_class(self, clas: int) -> None:
        """Records a class id, keeping the last three."""

    def compute_speed(self, new_x: int, delta_time: float) -> float:
        """(new_x - filtered cx) / delta_time in px/ms, in float32 arithmetic;
        `ZeroDivisionError` for a zero `delta_time`."""

    def compute_next_cx(self, delta_time: float) -> int:
        """The centre predicted `delta_time` ms ahead, truncated toward zero (frame pixels)."""

    def correct_buff(self, delta_time: float, y_offset: int = 0) -> None:
        """For a track of a `BUFFS` class: sets cy on the fixed vertical path at the centre
        predicted `delta_time` ms ahead, the path's base lowered by `y_offset` px (an exact
        int)."""

    def __reduce_cython__(self) -> tuple[Any, ...]: ...
    def __setstate_cython__(self, state: tuple[Any, ...], /) -> None: ...

@disjoint_base
class KalmanFilter:
    """A linear Kalman filter with a variable time step: the step is written into the
    transition matrix at (0, 1) before each prediction, so the state's second element is the
    rate of its first per unit of `delta_t`. It keeps the arrays it is given (no copies) and
    replaces the current mean, covariance and gain with new arrays at every step. Its fields
    are private."""

    def __init__(
        self,
        transition_matrix: _Array,
        observation_matrix: _Array,
        transition_covariance: _Array,
        observation_covariance: _Array,
        transition_offset: _Array,
        observation_offset: _Array,
        initial_state_mean: _Array,
        initial_state_covariance: _Array,
    ) -> None:
        """F (n x n), H (m x n), Q (n x n), R (m x m), b (n), d (m), x0 (n), P0 (n x n)."""

    @classmethod
    def _filter_predict(
        cls,
        transition_matrix: _Array,
        transition_covariance: _Array,
        transition_offset: _Array,
        current_state_mean: _Array,
        current_state_covariance: _Array,
    ) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
        """(F x + b, F (P F^T) + Q)."""

    @classmethod
    def _filter_correct(
        cls,
        observation_matrix: _Array,
        observation_covariance: _Array,
        observation_offset: _Array,
        predicted_state_mean: _Array,
        predicted_state_covariance: _Array,
        observation: _Array,
    ) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]]:
        """(gain, corrected mean, corrected covariance); the gain uses the Moore-Penrose
        pseudo-inverse of the innovation covariance, so a singular one still gives a gain."""

    def filter(self, measurement: list[float], delta_t: float) -> NDArray[np.float64]:
        """One predict and correct step with time step `delta_t`; `measurement` must be a list
        (exactly) of m numbers. Returns the corrected state mean, which the filter keeps."""

    def __reduce_cython__(self) -> tuple[Any, ...]: ...
    def __setstate_cython__(self, state: tuple[Any, ...], /) -> None: ...

@disjoint_base
class Filter(KalmanFilter):
    """The horizontal motion filter a track owns: state (cx px, speed px/ms, width px), each
    measured directly; the tracker's `delta_t` is milliseconds. Starts at speed -0.1 px/ms."""

    def __init__(self, cx: int, width: int) -> None:
        """`cx`, `width`: exact ints, frame pixels."""

@disjoint_base
class Predictor:
    """The detector: one ONNX Runtime session on the CPU over a bundled model
    (pelmox_fp32.onnx, or pelmox_int8.onnx for precision "int8", looked for beside the
    module, then in its parent directory), and one preallocated input tensor. Calls on one
    instance from several threads are serialised by a lock of its own."""

    def __init__(
        self,
        precision: str = "fp32",
        inference_engine: str = "onnxruntime",
        conf_threshold: float = 0.5,
        iou_threshold: float = 0.4,
        *,
        threads: int | None = None,
        spinning: bool | None = None,
        model: str | bytes | os.PathLike[str] | os.PathLike[bytes] | None = None,
    ) -> None:
        """`FileNotFoundError("Can not create session")` when the model file is missing; a
        file ONNX Runtime cannot load is logged and leaves the predictor without a session.
        `iou_threshold` is stored only. `threads` (1 to 256) and `spinning` set the session's
        intra-op threads and whether they spin while they wait for work; None, the default,
        leaves ONNX Runtime's default session options untouched. `threads=1` keeps a model run
        on the calling thread, and no worker keeps spinning after it. `model` names the one
        file to load instead of a bundled one, whatever `precision` says; a missing file is a
        `FileNotFoundError`, one that is not a regular file a `ValueError`, one ONNX Runtime
        cannot load a `RuntimeError` (its error the cause), each naming the path."""

    def preprocess(self, image: _Image) -> NDArray[np.float32]:
        """Fills and returns the predictor's one (1, 3, 640, 640) float32 tensor from the top
        left 640 x 640 x 3 of `image` (BGR uint8): RGB planes, values / 255. The same array
        on every call."""

    def postprocess(self, output: Sequence[_Array]) -> list[_Detection]:
        """Decodes the first model output, rows (x_min, y_min, x_max, y_max, confidence,
        class id) in window pixels, into records with confidence >= `conf_threshold`, in row
        order; boxes [cx, cy, w, h] truncated to whole pixels."""

    def predict(self, img: _Image | str | os.PathLike[str]) -> list[_Detection]:
        """Detections in one 640 x 640 window (an array, used as BGR, or an image file, which
        is decoded and converted from BGR to RGB); boxes in window pixels. Raises
        `Exception("Image size must be 640x640")` for another size."""

    def __reduce_cython__(self) -> tuple[Any, ...]: ...
    def __setstate_cython__(self, state: tuple[Any, ...], /) -> None: ...

class Logger:
    """The default logger: every level prints its arguments as `print` does (no prefix)."""

    def info(
        self,
        *args: object,
        sep: str | None = " ",
        end: str | None = "\n",
        file: _SupportsWrite | None = None,
        flush: bool = False,
    ) -> None: ...
    # The four levels behave alike.
    error = info
    debug = info
    critical = info

_logger: _SupportsLog
"""The module's logger, looked up at every report (only the detector reports, at `error`)."""

def set_logger(logger: _SupportsLog) -> None:
    """Installs `logger` as the module's logger."""

def timer(function: Callable[_P, _R]) -> Callable[_P, _R]:
    """Decorator: every call prints "<name>: <elapsed ms, 5 decimals> ms" after the wrapped
    function returns (nothing when it raises)."""

class usage_time:
    """Context manager: leaving the block prints "<name>: <elapsed ms>ms"."""

    name: str
    """The label, "Timer" by default."""
    start_time: datetime
    """Local wall-clock time the block was entered (set by `__enter__`)."""
    end_time: datetime
    """Local wall-clock time the block was left (set by `__exit__`)."""

    def __init__(self, name: str | None = None) -> None: ...
    def __enter__(self) -> Self: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_val: BaseException | None,
        exc_tb: TracebackType | None,
    ) -> None:
        """Prints the line; does not suppress an exception."""

def plot_save(image: _Image, boxes: Iterable[tuple[int, float, Sequence[float]]]) -> None:
    """Draws each detection (class id, score, [cx, cy, w, h] in frame pixels) onto `image`
    in place and writes it as image.png into the directory fixed at build time; a failed
    write is logged."""

def possible_filter(inputs: Iterable[_Detection], toggle: object) -> list[_Detection]:
    """The seam candidates among `inputs`, same objects and order: with `toggle` false
    left-window records whose right edge cx + w/2 > 610, with `toggle` true right-window
    records (frame coordinates) whose left edge cx - w/2 < 670."""

def test_filter() -> list[NDArray[np.float64]]:
    """Self-test: runs a `Filter` over ten fixed measurements 300 ms apart, prints and returns
    the ten corrected states, and prints its time (it is wrapped by `timer`)."""

def __pyx_unpickle_Track(cls: type[_T], checksum: int, state: tuple[Any, ...] | None, /) -> _T:
    """Rebuilds a pickled `Track` (or subclass); `pickle.PickleError` when the checksum of
    the field names does not match."""

def __pyx_unpickle_KalmanFilter(
    cls: type[_T], checksum: int, state: tuple[Any, ...] | None, /
) -> _T:
    """Rebuilds a pickled `KalmanFilter` (or subclass)."""

def __pyx_unpickle_Filter(cls: type[_T], checksum: int, state: tuple[Any, ...] | None, /) -> _T:
    """Rebuilds a pickled `Filter` (or subclass)."""

def __pyx_unpickle_Predictor(cls: type[_T], checksum: int, state: tuple[Any, ...] | None, /) -> _T:
    """Rebuilds a pickled `Predictor` (or subclass)."""
