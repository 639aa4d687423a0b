"""Predictor: model file and session, pixel conversion, output decoding; plot_save."""

import ctypes
import gc
import hashlib
import mmap
import os
import pathlib
import pickle
import sys

import cv2
import numpy as np
import pytest

import models
import tracker

PREDICTOR_FIELDS = ("conf_threshold", "int8", "interface_data", "iou_threshold", "session")
SIDE = 640


def state(predictor):
    """The predictor's private fields by name, read through its pickled state."""
    reduced = predictor.__reduce__()
    values = reduced[2] if len(reduced) == 3 else reduced[1][2]
    return dict(zip(PREDICTOR_FIELDS, values))


def expected_planes(image):
    """byte / 255 in double, rounded to float32; plane c from channel 2 - c."""
    window = np.asarray(image)[:SIDE, :SIDE, 2::-1]
    return (window.transpose(2, 0, 1) / 255.0).astype(np.float32)[None]


def reference_decode(table, threshold):
    """The decoding rule written out in plain Python over the squeezed table."""
    records = []
    for row in np.atleast_2d(np.squeeze(table)):
        if float(row[4]) < threshold:
            continue
        x_min, y_min, x_max, y_max = (int(v) for v in row[:4])
        box = [int((x_min + x_max) / 2), int((y_min + y_max) / 2), x_max - x_min, y_max - y_min]
        records.append((int(row[5]), float(row[4]), box))
    return records


class RecordingLogger:
    def __init__(self):
        self.errors = []

    def error(self, *args):
        self.errors.append(args)

    info = debug = critical = error


@pytest.fixture
def logger(restore_logger):
    log = RecordingLogger()
    tracker.set_logger(log)
    return log


@pytest.fixture
def module_dir(tmp_path, monkeypatch):
    """A directory standing in for the module's own: the model lookup starts beside __file__."""
    directory = tmp_path / "site" / "tracker_pkg"
    directory.mkdir(parents=True)
    monkeypatch.setattr(tracker, "__file__", str(directory / "tracker.so"))
    return directory


@pytest.fixture
def make_predictor(module_dir):
    """Writes a fixed-table model as the fp32 model and builds a Predictor on it."""

    def make(rows, **kwargs):
        (module_dir / models.FP32).write_bytes(models.table_model(rows))
        return tracker.Predictor(**kwargs)

    return make


@pytest.fixture
def probe(module_dir):
    (module_dir / models.FP32).write_bytes(models.probe_model())
    return tracker.Predictor()


@pytest.fixture
def image():
    rng = np.random.default_rng(7)
    return rng.integers(0, 256, (SIDE, SIDE, 3), dtype=np.uint8)


# ---- construction -----------------------------------------------------------------------------


# Which file a Predictor loads: each candidate file returns its own class id.
FILE_MARKS = {"here/fp32": 1, "here/int8": 2, "up/fp32": 3, "up/int8": 4}


@pytest.mark.parametrize(
    ("kwargs", "present", "loaded"),
    [
        ({}, ["here/fp32", "here/int8", "up/fp32", "up/int8"], "here/fp32"),
        ({"precision": "int8"}, ["here/fp32", "here/int8", "up/fp32", "up/int8"], "here/int8"),
        ({"precision": "INT8"}, ["here/fp32", "here/int8"], "here/fp32"),
        ({"precision": "int8 "}, ["here/fp32", "here/int8"], "here/fp32"),
        ({"precision": "fp16"}, ["here/fp32", "here/int8"], "here/fp32"),
        ({}, ["up/fp32", "here/int8"], "up/fp32"),
        ({"precision": "int8"}, ["here/fp32", "up/int8"], "up/int8"),
    ],
)
def test_model_file_choice(module_dir, kwargs, present, loaded):
    places = {"here": module_dir, "up": module_dir.parent}
    for key in present:
        place, precision = key.split("/")
        name = models.INT8 if precision == "int8" else models.FP32
        (places[place] / name).write_bytes(models.table_model([[0, 0, 8, 8, 1, FILE_MARKS[key]]]))
    predictor = tracker.Predictor(**kwargs)
    [(clas, _, _)] = predictor.predict(np.zeros((SIDE, SIDE, 3), np.uint8))
    assert clas == FILE_MARKS[loaded]
    assert state(predictor)["int8"] is (kwargs.get("precision") == "int8")


@pytest.mark.parametrize("precision", ["fp32", "int8"])
@pytest.mark.parametrize("form", [str, pathlib.Path, os.fsencode])
def test_a_named_model_file_is_the_one_used(module_dir, tmp_path, precision, form):
    """Predictor(model=path) loads that file whatever `precision` says, and nothing is looked
    up beside the module (no bundled file there)."""
    path = tmp_path / "own.onnx"
    path.write_bytes(models.table_model([[0, 0, 8, 8, 1, 9]]))
    predictor = tracker.Predictor(precision=precision, model=form(str(path)))
    [(clas, _, _)] = predictor.predict(np.zeros((SIDE, SIDE, 3), np.uint8))
    assert clas == 9 and state(predictor)["int8"] is (precision == "int8")
    # None is the bundled lookup, with its own error
    with pytest.raises(FileNotFoundError, match="Can not create session"):
        tracker.Predictor(model=None)


@pytest.mark.parametrize(
    ("content", "error", "message"),
    [
        (None, FileNotFoundError, "No such model file: '{path}'"),
        ("directory", ValueError, "model file '{path}' is not a regular file"),
        (b"not a model at all", RuntimeError, "cannot load the model file '{path}': "),
    ],
)
def test_a_named_model_file_that_does_not_load_is_an_error_naming_it(
    module_dir, tmp_path, logger, content, error, message
):
    """Unlike a bundled file's, the failure is raised when the predictor is built, names the
    path and logs nothing; a file ONNX Runtime refuses keeps its error as the cause."""
    (module_dir / models.FP32).write_bytes(models.table_model([[0, 0, 8, 8, 1, 9]]))
    path = tmp_path / "own.onnx"
    if content == "directory":
        path.mkdir()
    elif content is not None:
        path.write_bytes(content)
    with pytest.raises(error) as exc:
        tracker.Predictor(model=str(path))
    assert message.format(path=path) in str(exc.value)
    assert logger.errors == []
    if error is RuntimeError:
        assert isinstance(exc.value.__cause__, Exception)
    with pytest.raises(TypeError, match="expected str, bytes or os.PathLike object, not int"):
        tracker.Predictor(model=3)


def test_parent_is_reached_through_a_dot_dot_component(module_dir, monkeypatch):
    # The module's directory is a symlink: "<link>/.." is the link target's parent (the kernel
    # resolves "..") where a normalised path would be the link's own parent.
    real = module_dir.parent / "real" / "pkg"
    real.mkdir(parents=True)
    link = module_dir.parent / "link"
    link.symlink_to(real, target_is_directory=True)
    (real.parent / models.FP32).write_bytes(models.table_model([[0, 0, 8, 8, 1, 5]]))
    (module_dir.parent / models.FP32).write_bytes(models.table_model([[0, 0, 8, 8, 1, 6]]))
    monkeypatch.setattr(tracker, "__file__", str(link / "tracker.so"))
    [(clas, _, _)] = tracker.Predictor().predict(np.zeros((SIDE, SIDE, 3), np.uint8))
    assert clas == 5


def test_new_predictor_fields(make_predictor):
    predictor = make_predictor([[0, 0, 1, 1, 1, 0]], conf_threshold=1, iou_threshold=0.25)
    f = state(predictor)
    assert (f["conf_threshold"], f["iou_threshold"], f["int8"]) == (1.0, 0.25, False)
    assert type(f["conf_threshold"]) is float
    tensor = f["interface_data"]
    assert tensor.dtype == np.float32 and tensor.shape == (1, 3, SIDE, SIDE)
    assert tensor.flags.c_contiguous and not tensor.any()
    assert type(f["session"]).__name__ == "InferenceSession"
    assert f["session"].get_providers() == ["CPUExecutionProvider"]
    defaults = state(make_predictor([[0, 0, 1, 1, 1, 0]]))
    assert (defaults["conf_threshold"], defaults["iou_threshold"]) == (0.5, 0.4)


def session_threads(predictor):
    """(intra-op threads, spinning entry or None) of the predictor's session."""
    options = state(predictor)["session"].get_session_options()
    try:
        spinning = options.get_session_config_entry("session.intra_op.allow_spinning")
    except Exception:  # ONNX Runtime raises when the entry was never set
        spinning = None
    return options.intra_op_num_threads, spinning


@pytest.mark.parametrize(
    ("kwargs", "expected"),
    [
        ({}, (0, None)),
        ({"threads": None, "spinning": None}, (0, None)),
        ({"threads": 1}, (1, None)),
        ({"threads": 2, "spinning": False}, (2, "0")),
        ({"spinning": True}, (0, "1")),
    ],
)
def test_thread_choice_reaches_the_session(make_predictor, image, kwargs, expected):
    rows = [[1, 2, 30, 40, 0.9, 3]]
    predictor = make_predictor(rows, **kwargs)
    assert session_threads(predictor) == expected
    assert predictor.predict(image) == make_predictor(rows).predict(image)


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({"threads": 0}, ValueError, "threads must be from 1 to 256"),
        ({"threads": 257}, ValueError, "threads must be from 1 to 256"),
        ({"threads": 1 << 70}, ValueError, "threads must be from 1 to 256"),
        ({"threads": True}, TypeError, "threads must be an int or None, not bool"),
        ({"threads": 1.0}, TypeError, "threads must be an int or None, not float"),
        ({"spinning": 0}, TypeError, "spinning must be a bool or None, not int"),
        ({"spinning": "no"}, TypeError, "spinning must be a bool or None, not str"),
    ],
)
def test_thread_choice_errors(module_dir, logger, kwargs, error, message):
    (module_dir / models.FP32).write_bytes(models.table_model([[0, 0, 1, 1, 1, 0]]))
    with pytest.raises(error) as exc:
        tracker.Predictor(**kwargs)
    assert str(exc.value) == message
    assert logger.errors == []


class Text(str):
    pass


@pytest.mark.parametrize(
    ("args", "kwargs", "error", "message"),
    [
        ((1,), {}, TypeError, "Argument 'precision' has incorrect type (expected str, got int)"),
        (
            (Text("int8"),),
            {},
            TypeError,
            "Argument 'precision' has incorrect type (expected str, got Text)",
        ),
        (
            (None, None),
            {},
            TypeError,
            "Argument 'precision' has incorrect type (expected str, got NoneType)",
        ),
        (
            ("fp32", b"onnxruntime"),
            {},
            TypeError,
            "Argument 'inference_engine' has incorrect type (expected str, got bytes)",
        ),
        ((), {"conf_threshold": "0.5"}, TypeError, "must be real number, not str"),
        ((), {"iou_threshold": None}, TypeError, "must be real number, not NoneType"),
        (
            ("fp32", "onnxruntime", 0.5, 0.4, 1),
            {},
            TypeError,
            "__init__() takes at most 4 positional arguments (5 given)",
        ),
        (
            (),
            {"engine": "ort"},
            TypeError,
            "__init__() got an unexpected keyword argument 'engine'",
        ),
        # The thread choice is keyword-only: a fifth positional is still one too many.
        (
            ("fp32", "onnxruntime", 0.5, 0.4, 1, True),
            {},
            TypeError,
            "__init__() takes at most 4 positional arguments (6 given)",
        ),
        (
            ("fp32",),
            {"precision": "fp32"},
            TypeError,
            "__init__() got multiple values for keyword argument 'precision'",
        ),
    ],
)
def test_constructor_arguments(module_dir, args, kwargs, error, message):
    (module_dir / models.FP32).write_bytes(models.table_model([[0, 0, 1, 1, 1, 0]]))
    with pytest.raises(error) as exc:
        tracker.Predictor(*args, **kwargs)
    assert str(exc.value) == message


@pytest.mark.parametrize("present", [[], [models.INT8]])
def test_missing_model_file_is_logged_then_raised(module_dir, logger, present):
    for name in present:
        (module_dir / name).write_bytes(models.table_model([[0, 0, 1, 1, 1, 0]]))
    with pytest.raises(FileNotFoundError) as exc:
        tracker.Predictor()
    assert str(exc.value) == "Can not create session"
    assert logger.errors == [("Can not find model file",)]


@pytest.mark.parametrize("content", [b"", b"not a model at all", models.probe_model()[:100]])
def test_damaged_model_file_is_logged_once_and_predict_fails(module_dir, logger, image, content):
    (module_dir / models.FP32).write_bytes(content)
    predictor = tracker.Predictor()
    assert len(logger.errors) == 1
    [(error,)] = logger.errors
    assert isinstance(error, Exception)
    assert state(predictor)["session"] is None
    assert np.array_equal(predictor.preprocess(image), expected_planes(image))
    with pytest.raises(RuntimeError, match="no inference session"):
        predictor.predict(image)
    assert len(logger.errors) == 1


def test_module_globals_are_looked_up_when_used(make_predictor, monkeypatch, image):
    predictor = make_predictor([[0, 0, 1, 1, 1, 0]])
    assert isinstance(state(predictor)["session"], tracker.ort.InferenceSession)
    monkeypatch.setattr(tracker, "ort", None)
    with pytest.raises(
        AttributeError, match="'NoneType' object has no attribute 'InferenceSession'"
    ):
        tracker.Predictor()


# ---- preprocess ---------------------------------------------------------------------------------


def guarded(nbytes):
    """A uint8 buffer of `nbytes` whose last byte is followed by an inaccessible page, so that a
    read one byte past its end faults. Returns (array, keepalive)."""
    page = mmap.PAGESIZE
    data_pages = -(-nbytes // page)
    region = mmap.mmap(-1, (data_pages + 1) * page)
    base = ctypes.addressof(ctypes.c_char.from_buffer(region))
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    assert libc.mprotect(base + data_pages * page, page, 0) == 0
    offset = data_pages * page - nbytes
    array = np.frombuffer(region, np.uint8, count=nbytes, offset=offset)
    array[:] = np.random.default_rng(3).integers(0, 256, nbytes, dtype=np.uint8)
    return array, region


def layouts():
    rng = np.random.default_rng(11)
    frame = rng.integers(0, 256, (700, 1280, 3), dtype=np.uint8)
    bgra = rng.integers(0, 256, (SIDE, SIDE, 4), dtype=np.uint8)
    planar = rng.integers(0, 256, (3, SIDE, SIDE), dtype=np.uint8)
    return {
        "contiguous": np.ascontiguousarray(frame[:SIDE, :SIDE]),
        "left window": frame[:SIDE, :SIDE],
        "right window": frame[:SIDE, SIDE:],
        "offset window": frame[37 : 37 + SIDE, 301 : 301 + SIDE],
        "larger image": frame,
        "four channels": bgra,
        "three of four channels": bgra[:, :, :3],
        "reversed channels": frame[:SIDE, :SIDE, ::-1],
        "upside down": frame[SIDE - 1 :: -1, :SIDE],
        "mirrored": frame[:SIDE, SIDE - 1 :: -1],
        "every other column": frame[:SIDE, ::2],
        "planar": planar.transpose(1, 2, 0),
        "transposed": frame[:SIDE, :SIDE].transpose(1, 0, 2),
        "one broadcast pixel": np.broadcast_to(np.array([9, 128, 255], np.uint8), (SIDE, SIDE, 3)),
        "read-only": np.frombuffer(frame[:SIDE, :SIDE].tobytes(), np.uint8).reshape(SIDE, SIDE, 3),
        "bool": rng.integers(0, 2, (SIDE, SIDE, 3)).astype(bool),
    }


@pytest.mark.parametrize("name", list(layouts()))
def test_any_strided_image_equals_its_contiguous_copy(probe, name):
    view = layouts()[name]
    tensor = probe.preprocess(view)
    assert np.array_equal(tensor, expected_planes(np.ascontiguousarray(view).astype(np.uint8)))


@pytest.mark.parametrize("layout", ["contiguous", "mirrored", "reversed channels", "four channels"])
def test_every_byte_value_converts_exactly(probe, layout):
    # Each channel sweeps all 256 values (shifted per channel), so every kernel meets every byte.
    base = np.zeros((SIDE, SIDE, 4), np.uint8)
    sweep = np.arange(SIDE * SIDE, dtype=np.int64).reshape(SIDE, SIDE)
    for channel in range(4):
        base[:, :, channel] = (sweep + 85 * channel) % 256
    view = {
        "contiguous": np.ascontiguousarray(base[:, :, :3]),
        "mirrored": base[:, ::-1, :3],
        "reversed channels": base[:, :, 2::-1],
        "four channels": base,
    }[layout]
    tensor = probe.preprocess(view)
    assert np.array_equal(tensor, expected_planes(view))
    table = (np.arange(256) / 255.0).astype(np.float32)
    assert np.array_equal(np.unique(tensor), table)


def test_pixel_example_and_same_tensor_object(probe):
    img = np.zeros((SIDE, SIDE, 3), np.uint8)
    img[0, 0] = (255, 0, 51)
    tensor = probe.preprocess(img)
    assert tensor[0, 0, 0, 0] == np.float32(51 / 255) and tensor[0, 0, 0, 0] == np.float32(0.2)
    assert (tensor[0, 1, 0, 0], tensor[0, 2, 0, 0]) == (0.0, 1.0)
    assert probe.preprocess(image=img) is tensor is state(probe)["interface_data"]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs mprotect")
@pytest.mark.parametrize(
    ("nbytes", "shape", "strides", "flip_channels"),
    [
        (SIDE * SIDE * 3, (SIDE, SIDE, 3), (SIDE * 3, 3, 1), False),
        (SIDE * SIDE * 3, (SIDE, SIDE, 3), (SIDE * 3, 3, 1), True),
        # Four bytes per pixel, three read: the span ends at the last pixel's third byte.
        (SIDE * SIDE * 4 - 1, (SIDE, SIDE, 3), (SIDE * 4, 4, 1), False),
        (SIDE * SIDE * 4 - 1, (SIDE, SIDE, 3), (SIDE * 4, 4, 1), True),
        # Planar: the last plane ends the buffer.
        (SIDE * SIDE * 3, (SIDE, SIDE, 3), (SIDE, 1, SIDE * SIDE), False),
    ],
)
def test_no_read_past_the_image(probe, nbytes, shape, strides, flip_channels):
    data, keepalive = guarded(nbytes)
    view = np.lib.stride_tricks.as_strided(data, shape=shape, strides=strides)
    if flip_channels:
        view = view[:, :, ::-1]
    assert np.array_equal(probe.preprocess(view), expected_planes(np.array(view)))


@pytest.mark.parametrize(
    ("bad", "error", "message"),
    [
        (
            np.zeros((SIDE, SIDE, 3)),
            ValueError,
            "Buffer dtype mismatch, expected 'uint8_t' but got 'double'",
        ),
        (
            np.zeros((SIDE, SIDE, 3), np.float32),
            ValueError,
            "Buffer dtype mismatch, expected 'uint8_t' but got 'float'",
        ),
        (
            np.zeros((SIDE, SIDE, 3), np.int64),
            ValueError,
            "Buffer dtype mismatch, expected 'uint8_t' but got 'long'",
        ),
        (
            np.zeros((SIDE, SIDE, 3), np.int8),
            ValueError,
            "Buffer dtype mismatch, expected 'uint8_t' but got 'signed char'",
        ),
        (
            np.zeros((SIDE, SIDE, 3), np.uint16),
            ValueError,
            "Buffer dtype mismatch, expected 'uint8_t' but got 'unsigned short'",
        ),
        (
            np.zeros((SIDE, SIDE), np.uint8),
            ValueError,
            "Buffer has wrong number of dimensions (expected 3, got 2)",
        ),
        (
            np.zeros((1, SIDE, SIDE, 3), np.uint8),
            ValueError,
            "Buffer has wrong number of dimensions (expected 3, got 4)",
        ),
        (
            np.zeros((SIDE, SIDE)),
            ValueError,
            "Buffer has wrong number of dimensions (expected 3, got 2)",
        ),
        (np.zeros((SIDE - 1, SIDE, 3), np.uint8), ValueError, "at least 640 rows"),
        (np.zeros((SIDE, SIDE - 1, 3), np.uint8), ValueError, "640 columns"),
        (np.zeros((SIDE, SIDE, 2), np.uint8), ValueError, "3 channels, got shape (640, 640, 2)"),
        (np.zeros((0, 0, 0), np.uint8), ValueError, "got shape (0, 0, 0)"),
        (None, TypeError, "a bytes-like object is required, not 'NoneType'"),
        ([[[0, 0, 0]]], TypeError, "a bytes-like object is required, not 'list'"),
    ],
)
def test_refused_images_leave_the_tensor_unchanged(probe, image, bad, error, message):
    before = probe.preprocess(image).copy()
    with pytest.raises(error) as exc:
        probe.preprocess(bad)
    assert message in str(exc.value)
    assert np.array_equal(state(probe)["interface_data"], before)


@pytest.mark.parametrize(
    "tensor",
    [
        None,
        np.zeros((1, 3, SIDE, SIDE - 1), np.float32),
        np.zeros((1, 3, SIDE, SIDE), np.float64),
        np.zeros((2, 3, SIDE, SIDE), np.float32),
        np.zeros((1, 3, SIDE, 2 * SIDE), np.float32)[..., ::2],
        np.zeros((1, 3, SIDE, SIDE), np.float32).view(np.int32),
    ],
)
def test_a_replaced_tensor_is_checked_before_writing(probe, image, tensor):
    fields = state(probe)
    fields["interface_data"] = tensor
    probe.__setstate__(tuple(fields[name] for name in PREDICTOR_FIELDS))
    with pytest.raises(ValueError):
        probe.preprocess(image)


def test_predictor_without_init_refuses_to_work(image):
    blank = tracker.Predictor.__new__(tracker.Predictor)
    with pytest.raises(ValueError, match="no input tensor"):
        blank.preprocess(image)
    with pytest.raises(ValueError, match="no input tensor"):
        blank.predict(image)


# ---- postprocess ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("row", "record"),
    [
        ((10.7, 20.2, 50.9, 60.5, 0.9, 3.0), (3, float(np.float32(0.9)), [30, 40, 40, 40])),
        ((10, 0, 21, 5, 0.8, 1.99), (1, float(np.float32(0.8)), [15, 2, 11, 5])),
        ((-10.5, -3.7, 5.2, 1.9, 0.6, -2.9), (-2, float(np.float32(0.6)), [-2, -1, 15, 4])),
        ((-7.9, 0, 0, 0, 1, 0), (0, 1.0, [-3, 0, 7, 0])),
        ((0, 0, 0, 0, 0.5, 0), (0, 0.5, [0, 0, 0, 0])),
    ],
)
def test_row_decoding(make_predictor, row, record):
    predictor = make_predictor([row])
    assert predictor.predict(np.zeros((SIDE, SIDE, 3), np.uint8)) == [record]


def test_threshold_keeps_equality_and_model_order(make_predictor):
    below = float(np.nextafter(np.float32(0.5), np.float32(0)))
    rows = [
        (0, 0, 10, 10, 0.5, 7),
        (0, 0, 10, 10, below, 8),
        (0, 0, 10, 10, 0.9, 2),
        (0, 0, 10, 10, 0.0, 3),
        (0, 0, 10, 10, 0.75, 1),
    ]
    predictor = make_predictor(rows)
    result = predictor.predict(np.zeros((SIDE, SIDE, 3), np.uint8))
    assert [r[0] for r in result] == [7, 2, 1]
    assert all(type(r) is tuple and type(r[1]) is float and type(r[2]) is list for r in result)
    # A float32 confidence compared with the double threshold: 0.9 held as float32 is below 0.9.
    assert (
        make_predictor(rows, conf_threshold=0.9).predict(np.zeros((SIDE, SIDE, 3), np.uint8)) == []
    )


def test_one_row_output_keeps_its_row(make_predictor):
    predictor = make_predictor([(1, 2, 5, 9, 0.7, 4)])
    assert predictor.predict(np.zeros((SIDE, SIDE, 3), np.uint8)) == [
        (4, float(np.float32(0.7)), [3, 5, 4, 7])
    ]


def test_iou_threshold_has_no_effect(make_predictor, image):
    rows = [(0, 0, 10, 10, 0.9, 1), (1, 1, 10, 10, 0.9, 1), (0, 0, 10, 10, 0.9, 1)]
    results = {
        iou: make_predictor(rows, iou_threshold=iou).predict(image) for iou in (0.0, 0.4, 1.0)
    }
    assert results[0.0] == results[0.4] == results[1.0] and len(results[0.0]) == 3


@pytest.fixture
def decoder(make_predictor):
    return make_predictor([(0, 0, 1, 1, 1, 0)], conf_threshold=0.25)


def random_table(rng, rows, dtype):
    table = rng.uniform(-700, 1400, (rows, 7)).astype(dtype)
    table[:, 4] = rng.choice([0.0, 0.1, 0.25, 0.2500001, 0.6, 1.0], rows)
    table[:, 5] = rng.uniform(-3, 250, rows)
    table[::7, :4] = np.round(table[::7, :4]) + 0.5  # halves: truncation, not rounding
    return table


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize(
    "form",
    ["batch", "plain", "transposed", "list", "int64", "big", "tuple of outputs", "extra outputs"],
)
def test_decoding_agrees_with_the_rule(decoder, dtype, form):
    rng = np.random.default_rng(5)
    table = random_table(rng, 40, dtype)
    if form == "big":
        table[:, :4] *= dtype(1e14)  # crosses 2^51, where host integers take over
    if form == "int64":
        table = np.trunc(table).astype(np.int64)
        table[:, 4] = rng.integers(0, 2, len(table))
    outputs = {
        "batch": lambda: [table[None]],
        "plain": lambda: [table],
        "transposed": lambda: [np.asfortranarray(table)[None]],
        "list": lambda: [table.tolist()],
        "int64": lambda: [table],
        "big": lambda: [table[None]],
        "tuple of outputs": lambda: (table[None],),
        "extra outputs": lambda: [table[None], np.zeros(3)],
    }[form]()
    assert decoder.postprocess(outputs) == reference_decode(table, 0.25)
    assert decoder.postprocess(output=outputs) == reference_decode(table, 0.25)


@pytest.mark.parametrize(
    ("outputs", "error", "message"),
    [
        ([], IndexError, "list index out of range"),
        (
            [np.ones((2, 4), np.float32)],
            IndexError,
            "index 4 is out of bounds for axis 1 with size 4",
        ),
        (
            [np.ones((2, 5), np.float32)],
            IndexError,
            "index 5 is out of bounds for axis 1 with size 5",
        ),
        ([np.array([[1, 2, 3, 4, 1, np.nan]])], ValueError, "cannot convert float NaN to integer"),
        (
            [np.array([[1, np.inf, 3, 4, 1, 0]], np.float32)],
            OverflowError,
            "cannot convert float infinity to integer",
        ),
        (
            [np.array([[1, 2, 3, -np.inf, 1, 0]])],
            OverflowError,
            "cannot convert float infinity to integer",
        ),
    ],
)
def test_decoding_errors(decoder, outputs, error, message):
    with pytest.raises(error) as exc:
        decoder.postprocess(outputs)
    assert str(exc.value) == message


def test_rows_below_threshold_are_never_read_further(decoder):
    assert decoder.postprocess([np.zeros((0, 6), np.float32)]) == []
    assert decoder.postprocess([np.zeros((3, 5), np.float32)]) == []
    nan_class_below = np.array([[1, 2, 3, 4, 0.1, np.nan]], np.float32)
    assert decoder.postprocess([nan_class_below]) == []


# ---- predict ------------------------------------------------------------------------------------


def probe_image():
    """Row 0 of a BGR image whose first six pixels make one decodable row per channel."""
    img = np.zeros((SIDE, SIDE, 3), np.uint8)
    # columns: x_min, y_min, x_max, y_max, confidence (as bytes), class id
    img[0, :6, 0] = (10, 20, 30, 41, 200, 1)  # blue
    img[0, :6, 1] = (50, 60, 90, 80, 210, 2)  # green
    img[0, :6, 2] = (100, 0, 130, 9, 220, 3)  # red
    return img


def test_planes_reach_the_model_in_rgb_order(probe):
    records = probe.predict(probe_image())
    # One output row per input plane, in plane order: red, green, blue.
    assert records == [
        (3, 220.25, [115, 4, 30, 9]),
        (2, 210.25, [70, 70, 40, 20]),
        (1, 200.25, [20, 30, 20, 21]),
    ]
    assert state(probe)["interface_data"] is probe.preprocess(probe_image())


@pytest.mark.parametrize(
    "as_path", [str, pathlib.Path, lambda p: type("P", (), {"__fspath__": lambda s: str(p)})()]
)
def test_image_files_are_converted_from_bgr_arrays_are_not(probe, tmp_path, as_path):
    img = probe_image()
    path = tmp_path / "frame.png"
    assert cv2.imwrite(str(path), img)
    from_file = probe.predict(as_path(path))
    assert from_file == probe.predict(np.ascontiguousarray(img[:, :, ::-1]))
    assert from_file != probe.predict(img)
    assert [clas for clas, _, _ in from_file] == [1, 2, 3]


@pytest.mark.parametrize(
    ("content", "error"),
    [(None, FileNotFoundError), (b"not an image", cv2.error)],
)
def test_unreadable_image_files(probe, tmp_path, content, error):
    path = tmp_path / "frame.png"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(error):
        probe.predict(str(path))


@pytest.mark.parametrize(
    "shape", [(SIDE, SIDE - 1, 3), (SIDE - 1, SIDE, 3), (480, 320, 3), (SIDE + 1, SIDE, 3)]
)
def test_size_check_comes_before_the_tensor(probe, image, shape):
    before = probe.preprocess(image).copy()
    with pytest.raises(Exception) as exc:
        probe.predict(np.full(shape, 255, np.uint8))
    assert type(exc.value) is Exception and str(exc.value) == "Image size must be 640x640"
    assert np.array_equal(state(probe)["interface_data"], before)


def test_predict_accepts_windows_of_a_wider_frame(probe):
    frame = np.zeros((SIDE, 2 * SIDE, 3), np.uint8)
    frame[:, SIDE:] = probe_image()
    assert probe.predict(frame[:, SIDE:]) == probe.predict(probe_image())


def test_subclass_steps_are_honoured(module_dir, image):
    (module_dir / models.FP32).write_bytes(models.probe_model())
    calls = []

    class Traced(tracker.Predictor):
        def preprocess(self, image):
            calls.append(("pre", image.shape))
            return super().preprocess(image)

        def postprocess(self, output):
            calls.append(("post", output[0].shape))
            return ["decoded"]

    traced = Traced()
    assert traced.predict(image) == ["decoded"]
    assert calls == [("pre", (SIDE, SIDE, 3)), ("post", (1, 3, 6))]


# ---- type conventions and pickling --------------------------------------------------------------


def test_native_type_conventions(make_predictor):
    predictor = make_predictor([(0, 0, 1, 1, 1, 0)])
    assert type(predictor).__name__ == "Predictor" and type(predictor).__module__ == "tracker"
    assert gc.is_tracked(predictor) and predictor.__doc__ is None
    with pytest.raises(AttributeError):
        predictor.session = None
    with pytest.raises(AttributeError):
        predictor.conf_threshold  # noqa: B018
    methods = {"preprocess", "postprocess", "predict"}
    assert [name for name in vars(tracker.Predictor) if name in methods] == [
        "preprocess",
        "postprocess",
        "predict",
    ]


def test_checksums():
    text = " ".join(sorted(PREDICTOR_FIELDS)).encode()
    digests = [
        int(getattr(hashlib, h)(text).hexdigest()[:7], 16) for h in ("sha256", "sha1", "md5")
    ]
    assert digests == [0x45D0175, 0x2AFE198, 0x96DB667]
    for checksum in digests:
        assert isinstance(
            tracker.__pyx_unpickle_Predictor(tracker.Predictor, checksum, None), tracker.Predictor
        )
    with pytest.raises(pickle.PickleError) as exc:
        tracker.__pyx_unpickle_Predictor(tracker.Predictor, 0x1234, None)
    assert str(exc.value) == (
        "Incompatible checksums (0x1234 vs (0x45d0175, 0x2afe198, 0x96db667) = "
        "(conf_threshold, int8, interface_data, iou_threshold, session))"
    )


def test_pickling_without_a_session_round_trips(module_dir, logger, image):
    (module_dir / models.INT8).write_bytes(b"damaged")
    predictor = tracker.Predictor("int8", conf_threshold=0.3, iou_threshold=0.7)
    predictor.preprocess(image)
    func, args, saved = predictor.__reduce__()
    assert func is tracker.__pyx_unpickle_Predictor and args == (tracker.Predictor, 0x45D0175, None)
    clone = pickle.loads(pickle.dumps(predictor))
    assert type(clone) is tracker.Predictor
    restored = state(clone)
    assert (restored["conf_threshold"], restored["int8"], restored["iou_threshold"]) == (
        0.3,
        True,
        0.7,
    )
    assert restored["session"] is None
    assert np.array_equal(restored["interface_data"], expected_planes(image))
    assert np.array_equal(clone.preprocess(image[::-1]), expected_planes(image[::-1]))


def test_a_live_session_does_not_pickle(make_predictor):
    with pytest.raises(TypeError, match="InferenceSession"):
        pickle.dumps(make_predictor([(0, 0, 1, 1, 1, 0)]))


# ---- plot_save ----------------------------------------------------------------------------------


class RecordingCv2:
    """cv2 with its drawing calls recorded and imwrite replaced (the real directory is a
    deployment setting the tests cannot rely on)."""

    def __init__(self, written=True):
        self.calls = []
        self.written = written

    def __getattr__(self, name):
        return getattr(cv2, name)

    def rectangle(self, *args):
        self.calls.append(("rectangle",) + args[1:])
        return cv2.rectangle(*args)

    def putText(self, *args):  # noqa: N802  OpenCV's name
        self.calls.append(("putText",) + args[1:])
        return cv2.putText(*args)

    def imwrite(self, path, image):
        self.calls.append(("imwrite", path, image.copy()))
        return self.written


@pytest.fixture
def fake_cv2(monkeypatch):
    recorder = RecordingCv2()
    monkeypatch.setattr(tracker, "cv2", recorder)
    return recorder


def test_plot_save_draws_and_writes(fake_cv2):
    frame = np.zeros((SIDE, 2 * SIDE, 3), np.uint8)
    np.random.seed(17)
    palette = np.random.uniform(0, 255, size=(226, 3))
    np.random.seed(17)
    assert (
        tracker.plot_save(frame, [(2, 0.876, (100, 50, 41, 20)), [0, 0.5, [700, 5, 10, 9]]]) is None
    )

    (_, *rect), (_, *text), (_, *rect2), (_, *text2), (_, path, written) = fake_cv2.calls
    assert rect[:2] == [(79, 40), (120, 60)] and rect[3] == 2
    assert np.array_equal(rect[2], palette[2])
    assert text[:2] == ["2 0.88", (79, 30)]
    assert (text[2], text[3], text[5]) == (cv2.FONT_HERSHEY_SIMPLEX, 0.5, 2)
    assert np.array_equal(text[4], palette[2])
    assert rect2[:2] == [(695, 0), (705, 9)] and text2[:2] == ["0 0.50", (695, -10)]

    expected = np.zeros_like(frame)
    for clas, x1, y1, x2, y2, label in [
        (2, 79, 40, 120, 60, "2 0.88"),
        (0, 695, 0, 705, 9, "0 0.50"),
    ]:
        cv2.rectangle(expected, (x1, y1), (x2, y2), palette[clas], 2)
        cv2.putText(expected, label, (x1, y1 - 10), cv2.FONT_HERSHEY_SIMPLEX, 0.5, palette[clas], 2)
    assert np.array_equal(frame, expected) and frame.any()
    assert np.array_equal(written, expected)
    # Written under a fresh hidden name beside image.png, then renamed over it.
    directory, name = os.path.split(path)
    assert os.path.isabs(directory) and name.startswith(".image.png.") and name.endswith(".png")
    assert not path.startswith(("/tmp/", "/var/tmp/", "/dev/shm/"))


def test_plot_save_with_no_boxes_still_draws_a_palette_and_writes(fake_cv2):
    frame = np.full((40, 40, 3), 7, np.uint8)
    np.random.seed(3)
    np.random.uniform(0, 255, size=(226, 3))
    after_palette = np.random.uniform()
    np.random.seed(3)
    tracker.plot_save(frame, iter(()))
    assert np.random.uniform() == after_palette
    [(name, _, written)] = fake_cv2.calls
    assert name == "imwrite" and np.array_equal(written, frame) and (frame == 7).all()


def test_failed_write_is_logged_and_the_call_returns(fake_cv2, logger):
    fake_cv2.written = False
    assert tracker.plot_save(np.zeros((20, 20, 3), np.uint8), []) is None
    [(message,)] = logger.errors
    assert message.startswith("plot_save: could not write /") and message.endswith("/image.png")


@pytest.mark.parametrize(
    ("bad", "error", "message"),
    [
        ((1, 0.5), IndexError, "tuple index out of range"),
        ((1, 0.5, (1, 2, 3)), ValueError, "need more than 3 values to unpack"),
        ((1, 0.5, (1, 2, 3, 4, 5)), ValueError, "too many values to unpack (expected 4)"),
        (
            (226, 0.5, (1, 2, 3, 4)),
            IndexError,
            "index 226 is out of bounds for axis 0 with size 226",
        ),
    ],
)
def test_bad_detection_keeps_earlier_drawings_and_writes_nothing(fake_cv2, bad, error, message):
    frame = np.zeros((100, 100, 3), np.uint8)
    with pytest.raises(error) as exc:
        tracker.plot_save(frame, [(1, 0.9, (50, 50, 20, 20)), bad])
    assert str(exc.value) == message
    assert frame.any()
    assert "imwrite" not in [call[0] for call in fake_cv2.calls]


def test_negative_class_ids_index_from_the_palette_end(fake_cv2):
    np.random.seed(1)
    palette = np.random.uniform(0, 255, size=(226, 3))
    np.random.seed(1)
    tracker.plot_save(np.zeros((50, 50, 3), np.uint8), [(-1, 0.5, (10, 10, 4, 4))])
    assert np.array_equal(fake_cv2.calls[0][3], palette[-1])


def plot_directory(fake_cv2):
    tracker.plot_save(np.zeros((4, 4, 3), np.uint8), [])
    return os.path.dirname(fake_cv2.calls[-1][1])


def test_plot_save_replaces_a_symlink_at_its_output_name(tmp_path, monkeypatch):
    recorder = RecordingCv2()
    monkeypatch.setattr(tracker, "cv2", recorder)
    directory = plot_directory(recorder)
    monkeypatch.setattr(tracker, "cv2", cv2)
    os.makedirs(directory, exist_ok=True)  # the deployment's directory; CI runs as root
    output = os.path.join(directory, "image.png")
    victim = tmp_path / "victim.txt"
    victim.write_text("not an image")
    if os.path.lexists(output):
        os.remove(output)
    os.symlink(victim, output)
    try:
        frame = np.full((8, 8, 3), 9, np.uint8)
        tracker.plot_save(frame, [])
        assert victim.read_text() == "not an image"
        assert not os.path.islink(output)
        assert np.array_equal(cv2.imread(output), frame)
        assert not [n for n in os.listdir(directory) if n.startswith(".image.png.")]
    finally:
        os.remove(output)


def test_plot_save_refuses_coordinates_beyond_c_ints(fake_cv2):
    with pytest.raises(OverflowError, match="value too large to convert to int"):
        tracker.plot_save(np.zeros((8, 8, 3), np.uint8), [(1, 0.5, (2**63, 4, 4, 4))])


def test_plot_save_arguments():
    with pytest.raises(TypeError) as exc:
        tracker.plot_save(np.zeros((4, 4, 3), np.uint8))
    assert str(exc.value) == "plot_save() takes exactly 2 positional arguments (1 given)"


# ---- end to end ---------------------------------------------------------------------------------


def test_tracker_runs_a_frame_through_the_model(module_dir):
    rows = [(100, 200, 140, 260, 0.9, 7), (600, 300, 630, 350, 0.8, 8), (5, 5, 9, 9, 0.1, 3)]
    (module_dir / models.FP32).write_bytes(models.table_model(rows))
    t = tracker.Tracker()
    records = t(np.zeros((720, 1280, 3), np.uint8), [0, 0, False, 0])
    assert isinstance(t.predictor, tracker.Predictor)
    # Both windows see the same rows; tracks open for the right window's, in frame coordinates.
    assert sorted((r[1], r[3], r[4], r[5], r[6]) for r in records) == [
        (7, 760, 230, 40, 60),
        (8, 1255, 325, 30, 50),
    ]
