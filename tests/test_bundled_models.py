"""The bundled detector files (models/pelmox_*.onnx): graph contract, and targets of generated
frames found through ONNX Runtime and through tracker.Predictor."""

import pathlib

import numpy as np
import onnx
import pytest

import playfield
import tracker

MODEL_DIR = pathlib.Path(__file__).resolve().parent.parent / "models"
FILES = {"fp32": MODEL_DIR / "pelmox_fp32.onnx", "int8": MODEL_DIR / "pelmox_int8.onnx"}
SIDE = 640
SEAM_LEFT_EDGE, SEAM_RIGHT_EDGE = 610, 670  # the tracker's seam band, frame columns

pytestmark = pytest.mark.skipif(
    not all(p.exists() for p in FILES.values()), reason="bundled model files are absent"
)

PRECISIONS = pytest.mark.parametrize("precision", ["fp32", "int8"])


def planes(window):
    """The Predictor's pixel conversion: plane c from BGR channel 2 - c, byte / 255."""
    return (window[:, :, 2::-1].transpose(2, 0, 1) / 255.0).astype(np.float32)[None]


def records_from_table(table, threshold=0.5):
    out = []
    for row in np.squeeze(table, 0):
        if row[4] >= threshold:
            x0, y0, x1, y1 = (int(v) for v in row[:4])
            out.append(
                (
                    int(row[5]),
                    float(row[4]),
                    [int((x0 + x1) / 2), int((y0 + y1) / 2), x1 - x0, y1 - y0],
                )
            )
    return out


def score(records, truth, loose):
    """(true positives, false positives, required targets) of one window. `truth` holds the
    targets the ground-truth detector reports; a record that only matches one of `loose` (every
    visible part, however hidden or thin) is not counted against the model."""
    tp = fp = 0
    taken = set()
    for clas, _, box in sorted(records, key=lambda r: -r[1]):
        hit = next(
            (
                i
                for i, (c, _, b) in enumerate(truth)
                if i not in taken and c == clas and playfield.iou(box, b) >= 0.5
            ),
            None,
        )
        if hit is not None:
            taken.add(hit)
            tp += 1
        elif not any(c == clas and playfield.iou(box, b) >= 0.5 for c, _, b in loose):
            fp += 1
    return tp, fp, len(truth)


def clear_straddler(t):
    """A well visible target with at least 12 pixels on each side of the seam."""
    x0, _, x1, _ = playfield.box_to_edges(t.box)
    return t.visibility >= 0.5 and min(SIDE - x0, x1 - SIDE) >= 12


@pytest.fixture(scope="module")
def frames():
    """Four frames of a scene no model was trained on; the first has a target across the seam."""
    scene = playfield.Scene(seed=4242)
    picked = []
    for frame in scene.frames(600):
        if picked and frame.index - picked[-1].index >= 25:
            picked.append(frame)
        elif not picked and any(clear_straddler(t) for t in frame.truth):
            picked.append(frame)
        if len(picked) == 4:
            return picked
    raise AssertionError("the scene has no frame with a target across the seam")


def window_cases(frames):
    loose = playfield.DetectionNoise(min_visibility=0.0, min_width=1)
    for frame in frames:
        for offset, window in zip(
            (playfield.LEFT, playfield.RIGHT), playfield.windows(frame.image)
        ):
            yield (
                np.ascontiguousarray(window),
                playfield.truth_detections(frame.truth, offset),
                playfield.truth_detections(frame.truth, offset, noise=loose),
            )


@pytest.fixture
def predictor_of(monkeypatch):
    """A Predictor loading the bundled file: the module looks beside its __file__."""

    def make(precision):
        monkeypatch.setattr(tracker, "__file__", str(MODEL_DIR / "tracker.so"))
        return tracker.Predictor(precision=precision)

    return make


@PRECISIONS
def test_graph_contract(precision):
    model = onnx.load(FILES[precision])
    onnx.checker.check_model(model)
    graph = model.graph
    [image] = graph.input
    assert image.name == "images"
    assert image.type.tensor_type.elem_type == onnx.TensorProto.FLOAT
    assert [d.dim_value for d in image.type.tensor_type.shape.dim] == [1, 3, SIDE, SIDE]
    ops = {n.op_type for n in graph.node}
    assert {"MaxPool", "TopK"} <= ops
    assert not ops & {"NonMaxSuppression"}
    quantized = {"QuantizeLinear", "DequantizeLinear"} <= ops
    assert quantized is (precision == "int8")
    if quantized:
        # Everything from the heads' activations to the output stays in float.
        consumers = {}
        for n in graph.node:
            for name in n.input:
                consumers.setdefault(name, []).append(n)
        seen, todo = set(), [n for n in graph.node if n.op_type in ("Sigmoid", "Softplus")]
        assert todo
        while todo:
            n = todo.pop()
            if n.output[0] not in seen:
                seen.add(n.output[0])
                assert n.op_type not in ("QuantizeLinear", "DequantizeLinear"), n.name
                todo += [c for o in n.output for c in consumers.get(o, [])]
        assert any(n.output[0] in seen and n.op_type == "TopK" for n in graph.node)


def test_files_are_small():
    assert sum(p.stat().st_size for p in FILES.values()) < 5 * 1024 * 1024


@PRECISIONS
def test_onnxruntime_finds_the_targets(precision, frames):
    import onnxruntime as ort

    session = ort.InferenceSession(str(FILES[precision]), providers=["CPUExecutionProvider"])
    totals = np.zeros(3, int)
    for window, truth, loose in window_cases(frames):
        [table, *_] = session.run(None, {"images": planes(window)})
        assert table.dtype == np.float32 and table.ndim == 3 and table.shape[2] == 6
        assert table.shape[1] >= 20
        assert np.all((table[0, :, :4] >= 0) & (table[0, :, :4] <= SIDE))
        assert set(table[0, :, 5].astype(int)) <= set(playfield.CLASS_BY_ID)
        totals += score(records_from_table(table), truth, loose)
    tp, fp, n = totals
    assert n >= 10
    assert tp / n >= 0.9, totals
    assert tp / max(1, tp + fp) >= 0.9, totals


@PRECISIONS
def test_predictor_loads_the_file_and_finds_the_seam_halves(precision, frames, predictor_of):
    import onnxruntime as ort

    predictor = predictor_of(precision)
    session = ort.InferenceSession(str(FILES[precision]), providers=["CPUExecutionProvider"])
    frame = frames[0]
    left, right = (np.ascontiguousarray(w) for w in playfield.windows(frame.image))
    found = {}
    for offset, window in ((playfield.LEFT, left), (playfield.RIGHT, right)):
        records = predictor.predict(window)
        # Same pixels in, same decoding out as running the file directly.
        expected = records_from_table(session.run(None, {"images": planes(window)})[0])
        assert [(c, b) for c, _, b in records] == [(c, b) for c, _, b in expected]
        assert all(
            type(c) is int and type(s) is float and all(type(v) is int for v in b)
            for c, s, b in records
        )
        found[offset] = records
    # Both parts of each straddling target, each inside the tracker's seam band.
    straddlers = [t for t in frame.truth if clear_straddler(t)]
    assert straddlers
    for t in straddlers:
        x0, y0, x1, y1 = playfield.box_to_edges(t.box)
        halves = {
            playfield.LEFT: playfield.edges_to_box(x0, y0, SIDE, y1),
            playfield.RIGHT: playfield.edges_to_box(0, y0, x1 - SIDE, y1),
        }
        for offset, want in halves.items():
            hits = [b for c, _, b in found[offset] if c == t.clas and playfield.iou(b, want) >= 0.5]
            assert hits, (t, offset, found[offset])
            cx, _, w, _ = hits[0]
            if offset == playfield.LEFT:
                assert cx + w / 2 > SEAM_LEFT_EDGE
            else:
                assert SIDE + cx - w / 2 < SEAM_RIGHT_EDGE
