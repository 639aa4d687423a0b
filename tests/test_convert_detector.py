"""tools/convert_detector.py: a YOLO-layout ONNX model (1, 4 + C, N) turned into the module's
detector contract, loaded by tracker.Predictor and checked against the original network's own
decoding (arg-max class, corners, per-class NMS) done in NumPy."""

import pathlib
import re
import sys

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper, numpy_helper

import tracker

TOOLS = pathlib.Path(__file__).resolve().parent.parent / "tools"
sys.path.insert(0, str(TOOLS))
import convert_detector  # noqa: E402

SIDE = 640
CLASSES = 3
ANCHORS = 96


def anchor_table(seed=3):
    """(1, 4 + C, N) raw rows: ten objects, each with one to three overlapping duplicates of
    lower score (IoU well above 0.45), a same-place object of another class, a box running
    past the window's right edge, scores between the converter's and the Predictor's
    thresholds, and low-score background anchors."""
    rng = np.random.default_rng(seed)
    raw = np.zeros((4 + CLASSES, ANCHORS), np.float32)
    raw[0] = rng.uniform(20, 620, ANCHORS)
    raw[1] = rng.uniform(20, 620, ANCHORS)
    raw[2] = rng.uniform(8, 60, ANCHORS)
    raw[3] = rng.uniform(8, 60, ANCHORS)
    raw[4:] = rng.uniform(0.0, 0.2, (CLASSES, ANCHORS))
    a = 0
    for obj in range(10):
        cx, cy = (120 + 110 * (obj % 5), 120 + 200 * (obj // 5))
        w, h = rng.uniform(30, 70, 2)
        clas = obj % CLASSES
        best = rng.uniform(0.6, 0.95)
        for dup in range(1 + obj % 3):
            raw[:4, a] = (cx + 2 * dup, cy - dup, w, h)
            raw[4:, a] = rng.uniform(0.0, 0.1, CLASSES)
            raw[4 + clas, a] = best - 0.1 * dup
            a += 1
    raw[:4, a] = (120, 120, 40, 40)  # over object 0 (class 0), but class 1
    raw[4:, a] = (0.3, 0.7, 0.05)
    a += 1
    raw[:4, a] = (630, 330, 40, 50)  # past the right edge: clipped to 640
    raw[4:, a] = (0.05, 0.05, 0.9)
    a += 1
    raw[:4, a] = (300, 560, 30, 30)  # reaches the table, below the Predictor's 0.5
    raw[4:, a] = (0.4, 0.1, 0.1)
    return raw[None]


def yolo_model(
    raw,
    *,
    input_name="images",
    input_shape=(1, 3, SIDE, SIDE),
    output_shape=None,
    opset=17,
    input_type=TensorProto.FLOAT,
    outputs=1,
):
    """A stand-in for a YOLO export: the anchor table plus a term that depends on the image
    (random weights times the image mean), so the rows come from running the network."""
    rng = np.random.default_rng(11)
    wiggle = rng.normal(0, 0.02, raw.shape)  # a few pixels on boxes, a little on scores
    if raw.ndim == 3:
        wiggle[:, :4] *= 150
    image = input_name
    nodes = []
    if input_type != TensorProto.FLOAT:
        nodes.append(helper.make_node("Cast", [input_name], ["image_f"], to=TensorProto.FLOAT))
        image = "image_f"
    nodes += [
        helper.make_node("ReduceMean", [image], ["mean"], keepdims=0),
        helper.make_node("Mul", ["wiggle", "mean"], ["shift"]),
        helper.make_node("Add", ["anchors", "shift"], ["output0"]),
    ]
    outs = [
        helper.make_tensor_value_info("output0", TensorProto.FLOAT, list(output_shape or raw.shape))
    ]
    if outputs == 2:
        nodes.append(helper.make_node("Identity", ["mean"], ["protos"]))
        outs.append(helper.make_tensor_value_info("protos", TensorProto.FLOAT, []))
    graph = helper.make_graph(
        nodes,
        "yolo_like",
        [helper.make_tensor_value_info(input_name, input_type, list(input_shape))],
        outs,
        initializer=[
            numpy_helper.from_array(raw.astype(np.float32), "anchors"),
            numpy_helper.from_array(wiggle.astype(np.float32), "wiggle"),
        ],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def iou(a, b):
    iw = max(0.0, min(a[2], b[2]) - max(a[0], b[0]))
    ih = max(0.0, min(a[3], b[3]) - max(a[1], b[1]))
    inter = iw * ih
    union = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter
    return inter / union if union > 0 else 0.0


def reference_rows(
    raw, *, iou_threshold=0.45, score=0.25, rows=100, agnostic=False, class_ids=None
):
    """The YOLO decoding in NumPy: arg-max class, corners, greedy NMS (a box is dropped when it
    overlaps a kept box of its class by more than the threshold), best first, clipped."""
    boxes, scores = raw[0, :4].T, raw[0, 4:].T
    clas, conf = scores.argmax(1), scores.max(1)
    corners = np.concatenate(
        [
            boxes[:, :2] - boxes[:, 2:] * np.float32(0.5),
            boxes[:, :2] + boxes[:, 2:] * np.float32(0.5),
        ],
        axis=1,
    )
    kept = []
    for i in sorted(np.flatnonzero(conf > score), key=lambda i: -conf[i]):
        if all(
            iou(corners[i], corners[j]) <= iou_threshold
            for j in kept
            if agnostic or clas[j] == clas[i]
        ):
            kept.append(i)
    out = []
    for i in kept[:rows]:
        c = int(clas[i]) if class_ids is None else class_ids[clas[i]]
        out.append((*np.clip(corners[i], 0, SIDE), float(conf[i]), float(c)))
    return np.array(out, np.float32).reshape(-1, 6)


def records(table, threshold=0.5):
    """tracker.Predictor's decoding of rows into records."""
    out = []
    for x0, y0, x1, y1, conf, clas in table:
        if conf >= threshold:
            x0, y0, x1, y1 = int(x0), int(y0), int(x1), int(y1)
            out.append(
                (int(clas), float(conf), [int((x0 + x1) / 2), int((y0 + y1) / 2), x1 - x0, y1 - y0])
            )
    return out


def planes(image):
    return (image[:, :, ::-1].transpose(2, 0, 1) / 255.0).astype(np.float32)[None]


@pytest.fixture(scope="module")
def image():
    return np.random.default_rng(5).integers(0, 256, (SIDE, SIDE, 3), dtype=np.uint8)


@pytest.fixture
def predictor_on(tmp_path, monkeypatch):
    """A tracker.Predictor loading `model` as its fp32 file (the module looks beside its
    __file__)."""

    def make(model, **kwargs):
        directory = tmp_path / "site"
        directory.mkdir(exist_ok=True)
        (directory / "pelmox_fp32.onnx").write_bytes(model.SerializeToString())
        monkeypatch.setattr(tracker, "__file__", str(directory / "tracker.so"))
        return tracker.Predictor(**kwargs)

    return make


def original_output(model, image):
    session = ort.InferenceSession(model.SerializeToString(), providers=["CPUExecutionProvider"])
    return session.run(None, {session.get_inputs()[0].name: planes(image)})[0]


VARIANTS = {
    "static": ({}, {}),
    "renamed dynamic input and anchors": (
        dict(
            input_name="x",
            input_shape=("batch", 3, "height", "width"),
            output_shape=("batch", 4 + CLASSES, "anchors"),
        ),
        {},
    ),
    "opset 11": (dict(opset=11), {}),
    "class-agnostic": ({}, dict(agnostic=True)),
    "class id table": ({}, dict(class_ids=[42, 5, 0])),
    "fewer rows than detections": ({}, dict(rows=4, iou=0.6)),
}


@pytest.mark.parametrize("variant", VARIANTS)
def test_predictor_returns_the_networks_own_decoding(variant, image, predictor_on):
    model_options, options = VARIANTS[variant]
    original = yolo_model(anchor_table(), **model_options)
    converted = convert_detector.convert(original, **options)
    rows = options.get("rows", 100)

    session = ort.InferenceSession(
        converted.SerializeToString(), providers=["CPUExecutionProvider"]
    )
    [inp], [_] = session.get_inputs(), session.get_outputs()
    assert (inp.name, inp.shape, inp.type) == ("images", [1, 3, SIDE, SIDE], "tensor(float)")
    table = session.run(None, {"images": planes(image)})[0]
    assert table.shape == (1, rows, 6) and table.dtype == np.float32

    expected = reference_rows(
        original_output(original, image),
        iou_threshold=options.get("iou", 0.45),
        rows=rows,
        agnostic=options.get("agnostic", False),
        class_ids=options.get("class_ids"),
    )
    want = records(expected)
    got = tracker.Predictor.predict(predictor_on(converted), image)
    assert len(want) >= (4 if rows == 4 else 9)
    assert [c for c, _, _ in got] == [c for c, _, _ in want]
    assert np.allclose([s for _, s, _ in got], [s for _, s, _ in want], atol=1e-6)
    assert np.abs(np.array([b for _, _, b in got]) - [b for _, _, b in want]).max() <= 1
    if rows == 100:
        assert any(b[0] + b[2] / 2 == SIDE for _, _, b in got)  # the clipped box ends at 640
    # Duplicates are gone: no two kept boxes of one class overlap past the threshold.
    kept = table[0][table[0, :, 4] > 0]
    for i in range(len(kept)):
        for j in range(i):
            if options.get("agnostic") or kept[i, 5] == kept[j, 5]:
                assert iou(kept[i, :4], kept[j, :4]) <= options.get("iou", 0.45)


def test_unfilled_rows_are_below_any_threshold(image, predictor_on):
    raw = anchor_table()
    raw[0, 4:, 3:] = 0.0  # three scoring anchors, all of class 0 and far apart
    raw[0, :4, :3] = [[100, 300, 500], [100, 300, 500], [40, 40, 40], [40, 40, 40]]
    converted = convert_detector.convert(yolo_model(raw), rows=8)
    table = original_output(converted, image)[0]
    assert np.all(table[:3, 4] > 0.5)
    assert np.array_equal(table[3:], np.tile([0, 0, 0, 0, -1, 0], (5, 1)).astype(np.float32))
    assert len(predictor_on(converted, conf_threshold=0.0).predict(image)) == 3


def test_the_original_network_is_kept_as_it_was():
    original = yolo_model(anchor_table(), input_name="x")
    converted = convert_detector.convert(original)
    kept = [n for n in converted.graph.node if not n.name.startswith("contract_decode/")]
    assert kept == list(original.graph.node)
    assert {
        i.name: numpy_helper.to_array(i).tobytes() for i in original.graph.initializer
    }.items() <= {
        i.name: numpy_helper.to_array(i).tobytes() for i in converted.graph.initializer
    }.items()
    assert [o.name for o in converted.graph.output] == ["output"]


REFUSED = {
    "320 input": (dict(input_shape=(1, 3, 320, 320)), "has shape (1, 3, 320, 320)"),
    "grey input": (dict(input_shape=(1, 1, SIDE, SIDE)), "has shape (1, 1, 640, 640)"),
    "half input": (dict(input_type=TensorProto.FLOAT16), "holds FLOAT16"),
    "two outputs": (dict(outputs=2), "expected one output (1, 4 + C, N), found 2"),
    "opset 10": (dict(opset=10), "needs opset 11 or newer"),
}


@pytest.mark.parametrize("case", REFUSED)
def test_unrecognised_models_are_refused(case):
    options, message = REFUSED[case]
    with pytest.raises(convert_detector.LayoutError, match=re.escape(message)):
        convert_detector.convert(yolo_model(anchor_table(), **options))


@pytest.mark.parametrize(
    "raw_shape, message",
    [
        ((1, ANCHORS, 4 + CLASSES), "not this layout"),  # (1, N, 4 + C)
        ((1, 100, 6), "look already decoded"),
        ((ANCHORS, 4 + CLASSES), r"expected \(1, 4 \+ C, N\)"),
    ],
)
def test_other_output_layouts_are_refused(raw_shape, message):
    raw = np.zeros(raw_shape, np.float32)
    with pytest.raises(convert_detector.LayoutError, match=message):
        convert_detector.convert(yolo_model(raw))


def test_command_line_writes_nothing_for_a_refused_model(tmp_path, capsys):
    good, bad, out = tmp_path / "good.onnx", tmp_path / "bad.onnx", tmp_path / "out.onnx"
    onnx.save(yolo_model(anchor_table()), good)
    onnx.save(yolo_model(anchor_table(), input_shape=(1, 3, 320, 320)), bad)
    with pytest.raises(SystemExit, match=r"bad.onnx: input 'images' has shape"):
        convert_detector.main([str(bad), str(out)])
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.onnx", "good.onnx"]
    convert_detector.main([str(good), str(out), "--rows", "20", "--iou", "0.5"])
    assert "(1, 20, 6)" in capsys.readouterr().out
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.onnx", "good.onnx", "out.onnx"]
    assert [d.dim_value for d in onnx.load(out).graph.output[0].type.tensor_type.shape.dim] == [
        1,
        20,
        6,
    ]


def test_written_files_get_the_mode_of_any_new_file(tmp_path):
    """The converter writes through a temporary file (made 0600); the result has the mode a new
    file gets under the umask (0644 under the usual 022), not 0600."""
    import os

    import atomic

    old = os.umask(0o022)
    try:
        atomic.write_atomic(tmp_path / "model.onnx", b"bytes")
        os.umask(0o077)
        atomic.write_atomic(tmp_path / "private.onnx", b"bytes")
    finally:
        os.umask(old)
    assert (tmp_path / "model.onnx").stat().st_mode & 0o777 == 0o644
    assert (tmp_path / "private.onnx").stat().st_mode & 0o777 == 0o600
    assert (tmp_path / "model.onnx").read_bytes() == b"bytes"
