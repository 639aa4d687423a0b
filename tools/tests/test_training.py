"""The training tool end to end, with PyTorch (`make tools-test`, Python 3.11): a small folder
of labelled screenshots -> a few training steps -> fp32 and int8 files that meet the module's
model contract and load in tracker.Predictor -> the evaluation printout."""

import json
import pathlib
import sys

import numpy as np
import onnx
import onnxruntime as ort
import pytest

import tracker

TOOLS = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(TOOLS))
import make_labelled_screens  # noqa: E402
import train_detector  # noqa: E402

SIDE = 640
BUNDLED_FP32 = TOOLS.parent / "models" / "pelmox_fp32.onnx"
BUNDLED_INT8 = TOOLS.parent / "models" / "pelmox_int8.onnx"


@pytest.fixture(scope="module")
def screens(tmp_path_factory):
    out = tmp_path_factory.mktemp("screens")
    make_labelled_screens.main([str(out), "--count", "6", "--seed", "4321"])
    return out


def data_options(screens):
    return ["--data", str(screens), "--holdout", "0.34"]


def train_options(screens, work, steps=4):
    return [
        "train",
        *data_options(screens),
        "--steps",
        str(steps),
        "--batch",
        "4",
        "--crop",
        "64",
        "--checkpoint-every",
        "2",
        "--threads",
        "1",
        "--mix",
        "0.5",
        "--work",
        str(work),
    ]


@pytest.fixture(scope="module")
def trained(screens, tmp_path_factory):
    work = tmp_path_factory.mktemp("work")
    train_detector.main(train_options(screens, work))
    fp32, int8 = work / "pelmox_fp32.onnx", work / "pelmox_int8.onnx"
    train_detector.main(
        ["export", "--checkpoint", str(work / "last.pt"), "--out", str(fp32), "--threads", "1"]
    )
    train_detector.main(
        [
            "quantize",
            "--fp32",
            str(fp32),
            "--out",
            str(int8),
            "--calibration",
            "4",
            *data_options(screens),
        ]
    )
    return work


@pytest.fixture
def predictor_for(monkeypatch):
    def make(path, precision):
        monkeypatch.setattr(tracker, "__file__", str(path.parent / "tracker.so"))
        return tracker.Predictor(precision=precision, conf_threshold=0.0)

    return make


def test_files_meet_the_model_contract(trained, screens, predictor_for):
    assert sorted(p.name for p in trained.iterdir()) == [
        "last.pt",
        "pelmox_fp32.onnx",
        "pelmox_int8.onnx",
    ]  # no temporary file left behind
    folder = train_detector.LabelledFolder(screens, holdout=0.34)
    window, _ = folder.window(folder.held_out[0], 1)
    for precision in ("fp32", "int8"):
        path = trained / f"pelmox_{precision}.onnx"
        onnx.checker.check_model(onnx.load(path))
        session = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"])
        [inp], first = session.get_inputs(), session.get_outputs()[0]
        assert (inp.name, inp.shape, inp.type) == ("images", [1, 3, SIDE, SIDE], "tensor(float)")
        assert (first.shape, first.type) == ([1, 100, 6], "tensor(float)")
        records = predictor_for(path, precision).predict(window)
        # Threshold 0 keeps all 100 rows: every class id is one of the folder's classes and
        # every box lies in the window.
        assert len(records) == 100
        assert {c for c, _, _ in records} <= set(train_detector.CLASS_IDS)
        for _, score, (cx, cy, w, h) in records:
            assert 0 <= score <= 1 and 0 <= w <= SIDE and 0 <= h <= SIDE
            assert 0 <= cx - w / 2 and cx + w / 2 <= SIDE + 1


def test_evaluation_printout(trained, screens, capsys):
    report = trained.parent / "eval.json"
    train_detector.main(
        [
            "eval",
            *data_options(screens),
            "--json",
            str(report),
            "--model",
            str(trained / "pelmox_fp32.onnx"),
            "--model",
            str(trained / "pelmox_int8.onnx"),
        ]
    )
    out = capsys.readouterr().out.splitlines()
    assert out[0].endswith("evaluating on 2 held-out screenshots")
    assert len(out) == 5
    for line, boxes, name in zip(out[1::2], out[2::2], ("pelmox_fp32.onnx", "pelmox_int8.onnx")):
        assert line.startswith(f"{name}: precision ")
        assert "(median, tracker.Predictor)  4 windows" in line
        assert boxes.startswith("  boxes: IoU of true positives mean ")
    results = json.loads(report.read_text())
    assert [r["windows"] for r in results] == [4, 4]


def test_box_report_measures_the_boxes_and_the_misses_under_the_threshold():
    # targets: (class id, x0, y0, x1, y1, required)
    targets = [(3, 0, 0, 100, 100, True), (3, 200, 0, 300, 100, True), (5, 0, 300, 50, 350, True)]
    records = [(3, 0.9, [50, 50, 100, 100]), (3, 0.8, [255, 50, 100, 100])]  # IoU 1, 95 / 105
    near = [(5, 0.4, [25, 325, 50, 50]), (3, 0.3, [400, 400, 20, 20])]
    ious, misses, close = train_detector.box_report(records, near, targets)
    assert ious == pytest.approx([1.0, 95 / 105]) and (misses, close) == (1, 1)


def test_a_run_resumes_only_itself(trained, screens, capsys):
    train_detector.main(train_options(screens, trained))
    assert "resumed at step 4" in capsys.readouterr().out
    with pytest.raises(SystemExit, match=r"from another run \(--steps 4 \(now 6\)\)"):
        train_detector.main(train_options(screens, trained, steps=6))


def test_warm_start_from_an_exported_file(trained, screens):
    import torch

    path = trained / "pelmox_fp32.onnx"
    folder = train_detector.LabelledFolder(screens, holdout=0.34)
    x = train_detector.to_planes(folder.window(folder.shots[0], 0)[0])
    file_rows = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"]).run(
        None, {"images": x}
    )[0]
    classes = list(train_detector.CLASS_IDS)
    net = train_detector.build_network(len(classes))
    train_detector.init_from_onnx(net, str(path), classes)
    again = train_detector.build_graph(net.eval(), classes=classes)
    rows = ort.InferenceSession(again.SerializeToString(), providers=["CPUExecutionProvider"]).run(
        None, {"images": x}
    )[0]
    assert np.abs(rows - file_rows).max() < 1e-3
    # Other classes: shared ids keep their heatmap channel, new ones start fresh.
    other = train_detector.build_network(3)
    fresh = other.heat.weight.detach().clone()
    train_detector.init_from_onnx(other, str(path), [43, 99, 0])
    source = {i.name: i for i in onnx.load(path).graph.initializer}
    heat = onnx.numpy_helper.to_array(source["heat_logits.weight"])
    with torch.no_grad():
        assert np.allclose(other.heat.weight[0].numpy(), heat[classes.index(43)])
        assert np.allclose(other.heat.weight[2].numpy(), heat[classes.index(0)])
        assert torch.equal(other.heat.weight[1], fresh[1])


# ---- architectures and distillation ------------------------------------------------------------

TINY_SEP = "sep:8x1/16x2,stem=8"  # a lateral at stride 16, none at stride 8 (width = neck)


@pytest.mark.parametrize(
    "name, canonical",
    [
        (None, "base"),
        ("base", "base"),
        ("sep:32x2/96x3", "sep:32x2/96x3,stem=16,neck=32,head=32"),
        ("sep:32x2/64x2/96x2,stem=8", "sep:32x2/64x2/96x2,stem=8,neck=32,head=32"),
        ("sep:24x1,neck=16,head=40", "sep:24x1,stem=16,neck=16,head=40"),
        ("sep: 16x3 / 96x3 ,head=8", "sep:16x3/96x3,stem=16,neck=16,head=8"),
        ("sep:32x2/64x2,patch=4,stem=24", "sep:32x2/64x2,stem=24,neck=32,head=32,patch=4"),
        ("sep:32x2,patch=0", "sep:32x2,stem=16,neck=32,head=32"),
    ],
)
def test_architecture_names(name, canonical):
    assert train_detector.canonical_arch(name) == canonical
    assert train_detector.canonical_arch(canonical) == canonical  # a fixed point


@pytest.mark.parametrize(
    "name, message",
    [
        ("mobilenet", "unknown architecture"),
        ("sep:", "bad stage ''"),
        ("sep:32/96x3", "bad stage '32'"),
        ("sep:32x2/96x3,width=4", "bad option 'width=4'"),
        ("sep:32x2,stem=", "bad option 'stem='"),
        ("sep:8x1/8x1/8x1/8x1/8x1", "5 stages: 1 to 4"),
        ("sep:32x0", "depths at least 1"),
        ("sep:32x2,neck=0", "widths 1 to 1024"),
        ("sep:32x2,patch=3", "patch=2 or patch=4"),
    ],
)
def test_bad_architecture_names(name, message):
    with pytest.raises(ValueError, match=message):
        train_detector.parse_arch(name)


def torch_rows(net, x, classes=train_detector.CLASS_IDS, k=100):
    """The decoding of the exported graph written again in PyTorch on the network's own outputs:
    (class id, confidence, [cx, cy, w, h]) records as the Predictor gives them, best first."""
    import torch
    import torch.nn.functional as F

    stride = train_detector.STRIDE
    with torch.no_grad():
        logits, ltrb = net(torch.from_numpy(x))
        heat = torch.sigmoid(logits)[0]
        peaks = heat * (heat == F.max_pool2d(heat[None], 3, 1, 1)[0])
        scores, index = peaks.reshape(-1).topk(k)
        g = heat.shape[-1]
        channel, cell = index // (g * g), index % (g * g)
        centre = torch.stack([(cell % g + 0.5) * stride, (cell // g + 0.5) * stride])
        dist = ltrb[0].reshape(4, -1)[:, cell] * stride
        corners = torch.cat([centre - dist[:2], centre + dist[2:]]).round().clamp(0, SIDE)
    table = np.concatenate(
        [corners.numpy(), scores.numpy()[None], np.array(classes, np.float32)[channel][None]]
    ).T
    return train_detector.decode_rows(table, threshold=0.0)


@pytest.fixture(scope="module")
def separable(tmp_path_factory):
    """A tiny separable network trained a few steps on generated crops and exported."""
    work = tmp_path_factory.mktemp("separable")
    common = ["--batch", "2", "--crop", "64", "--threads", "1", "--work", str(work)]
    train_detector.main(["train", "--arch", TINY_SEP, "--steps", "3", *common])
    train_detector.main(
        ["export", "--checkpoint", str(work / "last.pt"), "--out", str(work / "pelmox_fp32.onnx")]
    )
    return work


def test_separable_export_computes_the_network(separable, predictor_for):
    import torch

    state = torch.load(separable / "last.pt", weights_only=False)
    assert state["arch"] == train_detector.canonical_arch(TINY_SEP)
    assert state["args"]["arch"] == state["arch"]
    model = onnx.load(separable / "pelmox_fp32.onnx")
    assert train_detector.file_arch(model) == state["arch"]
    depthwise = [
        n
        for n in model.graph.node
        if n.op_type == "Conv" and any(a.name == "group" for a in n.attribute)
    ]
    # One depthwise convolution in the stem's block, each of the 3 stage blocks, the merge and
    # the head; 16 convolutions in all with the stem's full one, the pointwise ones, the
    # stride-16 lateral and the two outputs.
    assert len(depthwise) == 6 and sum(n.op_type == "Conv" for n in model.graph.node) == 16
    # Three steps leave the heatmap nearly flat (logits within +-0.02), where which of two
    # neighbours is the peak hangs on the last bit of a float: the heat weights are spread out
    # a hundredfold, in a checkpoint exported as any other.
    state["model"]["heat.weight"] *= 100.0
    torch.save(state, separable / "spread.pt")
    path = separable / "spread" / "pelmox_fp32.onnx"
    path.parent.mkdir()
    train_detector.main(
        ["export", "--checkpoint", str(separable / "spread.pt"), "--out", str(path)]
    )
    session = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    [inp], first = session.get_inputs(), session.get_outputs()[0]
    assert (inp.name, inp.shape) == ("images", [1, 3, SIDE, SIDE]) and first.shape == [1, 100, 6]
    net, classes = train_detector.load_network(separable / "spread.pt")
    window = np.random.default_rng(5).integers(0, 256, (SIDE, SIDE, 3), dtype=np.uint8)
    window[200:300, 100:400] = (40, 200, 90)  # flat areas as well as noise
    records = predictor_for(path, "fp32").predict(window)
    expected = torch_rows(net, train_detector.to_planes(window), classes)
    assert len(records) == len(expected) == 100
    assert len({r[1] for r in records}) > 50  # the scores are spread
    assert np.abs([r[1] - e[1] for r, e in zip(records, expected)]).max() < 1e-5
    # Cells of equal score may come in either order: each record must be a row of the reference.
    for clas, score, box in records:
        match = [
            e
            for e in expected
            if e[0] == clas
            and abs(e[1] - score) < 1e-5
            and np.abs(np.subtract(e[2], box)).max() <= 1
        ]
        assert match, (clas, score, box)
        expected.remove(match[0])


@pytest.mark.parametrize("arch", [TINY_SEP, "base"])
def test_a_voting_export_reads_each_peak_box_from_its_neighbours(tmp_path, arch):
    """`export --vote`: the rows are those of the plain file (same peaks, scores and classes)
    with each box the heat-weighted mean of its 3 x 3 cells' boxes (vote_boxes)."""
    torch = pytest.importorskip("torch")
    from onnx import TensorProto, helper

    torch.manual_seed(2)
    net = train_detector.build_network(arch=arch).eval()
    net.heat.weight.data *= 100.0  # spread the scores, so that the peaks are clear
    window = np.random.default_rng(4).integers(0, 256, (SIDE, SIDE, 3), dtype=np.uint8)
    x = train_detector.to_planes(window)

    def run(vote):
        model = train_detector.build_graph(net, raw_outputs=True, vote=vote)
        model.graph.output.append(
            helper.make_tensor_value_info("decode.index_k", TensorProto.INT64, None)
        )
        session = ort.InferenceSession(
            model.SerializeToString(), providers=["CPUExecutionProvider"]
        )
        return session.run(None, {"images": x})

    (plain, *_), (voted, heat, ltrb, index) = run(False), run(True)
    np.testing.assert_array_equal(voted[0, :, 4:], plain[0, :, 4:])
    cells = index % heat.shape[-1] ** 2
    expected = train_detector.vote_boxes(heat[0], ltrb[0]).reshape(4, -1)[:, cells].T
    np.testing.assert_allclose(voted[0, :, :4], np.clip(np.round(expected), 0, SIDE), atol=1)
    assert np.abs(voted[0, :, :4] - plain[0, :, :4]).max() > 0  # voting moved some edges


def test_vote_boxes_weigh_each_cells_box_by_its_heat():
    heat = np.zeros((1, 5, 5), np.float32)
    ltrb = np.ones((4, 5, 5), np.float32)  # every cell: a 2 x 2 stride box round its centre
    heat[0, 2, 2], heat[0, 2, 3] = 0.75, 0.25
    voted = train_detector.vote_boxes(heat, ltrb)
    s = train_detector.STRIDE
    # At the peak (2, 2): its own box (x from 1.5 s to 3.5 s) and its right neighbour's, one
    # stride further right, weighted 3 : 1.
    np.testing.assert_allclose(voted[:, 2, 2], [1.75 * s, 1.5 * s, 3.75 * s, 3.5 * s])
    assert np.all(np.isfinite(voted))  # cells with no heat round them read 0, not NaN


@pytest.mark.parametrize("patch, convolutions", [(2, 16), (4, 14)])
def test_a_patch_stem_exports_the_network(tmp_path, predictor_for, patch, convolutions):
    """The PxP stride-P first convolution (and, at 4, no stride-4 block) in the exported graph
    computes what the network does, decoding included."""
    name = f"{TINY_SEP},patch={patch}"
    path = tmp_path / "pelmox_fp32.onnx"
    train_detector.main(["export", "--untrained", name, "--out", str(path), "--threads", "1"])
    model = onnx.load(path)
    assert train_detector.file_arch(model) == train_detector.canonical_arch(name)
    assert sum(n.op_type == "Conv" for n in model.graph.node) == convolutions
    [stem] = [n for n in model.graph.node if n.name == "stem.0"]
    kernel = next(a.ints for a in stem.attribute if a.name == "kernel_shape")
    assert list(kernel) == [patch, patch]
    torch = pytest.importorskip("torch")
    torch.manual_seed(0)
    net = train_detector.build_network(arch=name).eval()
    window = np.random.default_rng(3).integers(0, 256, (SIDE, SIDE, 3), dtype=np.uint8)
    records = predictor_for(path, "fp32").predict(window)
    expected = torch_rows(net, train_detector.to_planes(window))
    assert [r[1] for r in records] == pytest.approx([e[1] for e in expected], abs=1e-5)


def test_weights_only_int8_keeps_the_graph_and_rounds_the_weights(separable, capsys):
    from onnx import numpy_helper

    fp32_path, out = separable / "pelmox_fp32.onnx", separable / "weights_int8.onnx"
    train_detector.main(["quantize", "--weights-only", "--fp32", str(fp32_path), "--out", str(out)])
    assert "the weights of 16 convolutions in int8, computed in float" in capsys.readouterr().out
    fp32, int8 = onnx.load(fp32_path), onnx.load(out)
    weights = {i.name: numpy_helper.to_array(i) for i in fp32.graph.initializer}
    stored = {i.name: numpy_helper.to_array(i) for i in int8.graph.initializer}
    convs = [n for n in fp32.graph.node if n.op_type == "Conv"]
    for conv in convs:
        q, scale = stored[conv.input[1] + "_quantized"], stored[conv.input[1] + "_scale"]
        assert q.dtype == np.int8 and conv.input[1] not in stored
        restored = q * scale.reshape((-1,) + (1,) * (q.ndim - 1))
        assert np.all(np.abs(restored - weights[conv.input[1]]) <= scale.max() / 2 + 1e-7)
    # the rest of the graph is the fp32 file's, and it runs
    assert [n.op_type for n in int8.graph.node if n.op_type != "DequantizeLinear"] == [
        n.op_type for n in fp32.graph.node
    ]
    session = ort.InferenceSession(str(out), providers=["CPUExecutionProvider"])
    x = np.zeros((1, 3, SIDE, SIDE), np.float32)
    assert session.run(None, {"images": x})[0].shape == (1, 100, 6)


def test_a_checkpoint_and_a_file_carry_their_network(separable, capsys):
    import torch

    arch = train_detector.canonical_arch(TINY_SEP)
    common = ["--steps", "2", "--batch", "2", "--crop", "64", "--threads", "1"]
    # Fine-tuning from the checkpoint or from the exported file takes their network.
    for init in ("last.pt", "pelmox_fp32.onnx"):
        work = separable / f"from_{init}"
        train_detector.main(
            ["train", "--init", str(separable / init), "--work", str(work), *common]
        )
        assert torch.load(work / "last.pt", weights_only=False)["arch"] == arch
    with pytest.raises(SystemExit, match=r"holds the network sep:8x1/16x2,stem=8.*, not base"):
        train_detector.main(
            ["train", "--init", str(separable / "last.pt"), "--arch", "base", *common]
        )
    # A run resumes only with the same network.
    with pytest.raises(
        SystemExit, match=r"from another run \(--arch sep:8x1/16x2.* \(now base\)\)"
    ):
        train_detector.main(
            ["train", "--work", str(separable), "--steps", "3", "--batch", "2", "--crop", "64"]
        )
    with pytest.raises(SystemExit, match="error: --arch: bad stage 'x'"):
        train_detector.main(["train", "--arch", "sep:x", "--work", str(separable / "bad")])
    capsys.readouterr()
    train_detector.main(["info", str(separable / "last.pt"), str(separable / "pelmox_fp32.onnx")])
    lines = capsys.readouterr().out.splitlines()
    assert all(f": {arch}; 16 convolutions, " in line for line in lines)
    assert lines[0].endswith(" GMAC per 640 x 640 window") and "in training" in lines[0]


def test_warm_start_from_an_exported_separable_file(separable):
    path = separable / "pelmox_fp32.onnx"
    x = train_detector.to_planes(next(train_detector.scene_windows(77, 1, train=False))[0])
    file_rows = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"]).run(
        None, {"images": x}
    )[0]
    net = train_detector.build_network(9, TINY_SEP)
    train_detector.init_from_onnx(net, str(path), list(train_detector.CLASS_IDS))
    again = train_detector.build_graph(net.eval())
    rows = ort.InferenceSession(again.SerializeToString(), providers=["CPUExecutionProvider"]).run(
        None, {"images": x}
    )[0]
    assert np.abs(rows - file_rows).max() < 1e-3
    with pytest.raises(SystemExit, match="holds the network sep:8x1/16x2.*, not base"):
        train_detector.init_from_onnx(
            train_detector.build_network(9), str(path), list(train_detector.CLASS_IDS)
        )


def test_info_counts_the_bundled_network(capsys):
    # The figures tools/README.md gives for the bundled network: 0.93 GMAC, 314,797 parameters.
    train_detector.main(["info", str(BUNDLED_FP32), "--arch", "base"])
    from_file, from_arch = capsys.readouterr().out.splitlines()
    assert "base; 16 convolutions, 314,173 parameters exported; 0.932 GMAC" in from_file
    assert "314,797 in training" in from_arch and "0.932 GMAC" in from_arch
    convs, params, macs = train_detector.graph_cost(onnx.load(BUNDLED_INT8))
    assert (convs, params, round(macs / 1e9, 3)) == (16, 314_173, 0.932)


def test_base_network_exports_as_the_bundled_file():
    """The default network's graph is the one the bundled file was exported with: same nodes,
    attributes, initializer names and shapes, no metadata; rebuilt from the file's weights it
    gives them back."""
    bundled = onnx.load(BUNDLED_FP32)
    net = train_detector.build_network()
    train_detector.init_from_onnx(net, str(BUNDLED_FP32), list(train_detector.CLASS_IDS))
    again = train_detector.build_graph(net.eval())
    assert list(again.metadata_props) == list(bundled.metadata_props) == []
    assert [n.SerializeToString() for n in again.graph.node] == [
        n.SerializeToString() for n in bundled.graph.node
    ]
    assert [(i.name, list(i.dims), i.data_type) for i in again.graph.initializer] == [
        (i.name, list(i.dims), i.data_type) for i in bundled.graph.initializer
    ]
    for mine, theirs in zip(again.graph.initializer, bundled.graph.initializer):
        a, b = onnx.numpy_helper.to_array(mine), onnx.numpy_helper.to_array(theirs)
        assert np.allclose(a, b, rtol=1e-6, atol=1e-7), mine.name
    assert (again.graph.input, again.graph.output) == (bundled.graph.input, bundled.graph.output)


def test_default_checkpoint_records_no_later_option(trained):
    """A run with the default network and no teacher writes the checkpoint it wrote before these
    options existed: neither the network nor the teacher options appear in it."""
    import torch

    state = torch.load(trained / "last.pt", weights_only=False)
    assert "arch" not in state
    assert not set(train_detector.LATER_DEFAULTS) & set(state["args"])


def test_teacher_gives_the_network_heatmap_on_crops(separable):
    """The teacher cut from an exported file returns, on crops of another size than the file's
    input, the heatmap and edge distances of the network it was exported from, its channels
    placed by class id."""
    import torch

    net, _ = train_detector.load_network(separable / "last.pt")
    classes = [43, 99, 0]
    teacher = train_detector.Teacher(str(separable / "pelmox_fp32.onnx"), classes)
    images = train_detector.training_batch(7, 0, 3, 96)[0]
    heat, known, ltrb = teacher(images)
    with torch.no_grad():
        logits, t_ltrb = net(torch.from_numpy(images))
    t_heat = torch.sigmoid(logits).numpy()
    assert heat.shape == (3, 3, 12, 12) and known.shape == (3, 3, 1, 1)
    assert known[:, :, 0, 0].tolist() == [[1.0, 0.0, 1.0]] * 3
    index = list(train_detector.CLASS_IDS)
    assert np.abs(heat[:, 0] - t_heat[:, index.index(43)]).max() < 1e-5
    assert np.abs(heat[:, 2] - t_heat[:, index.index(0)]).max() < 1e-5
    assert not heat[:, 1].any()
    assert np.abs(ltrb - t_ltrb.numpy()).max() < 1e-4
    # A file of another kind (here: no heatmap to cut at) is refused.
    from onnx import TensorProto, helper

    graph = helper.make_graph(
        [helper.make_node("Identity", ["images"], ["output"])],
        "other",
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, SIDE, SIDE])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 3, SIDE, SIDE])],
    )
    bad = separable / "other.onnx"
    onnx.save(helper.make_model(graph), bad)
    with pytest.raises(SystemExit, match="not a detector file exported by this tool"):
        train_detector.Teacher(str(bad), classes)


def test_distillation_loss_vanishes_where_student_and_teacher_agree():
    import torch

    g = torch.Generator().manual_seed(1)
    logits = torch.randn(2, 3, 8, 8, generator=g, requires_grad=True)
    ltrb = torch.rand(2, 4, 8, 8, generator=g, requires_grad=True)
    heat = torch.zeros(2, 3, 8, 8)
    heat[0, 1, 4, 4] = 1.0
    mask, known = torch.ones_like(heat), torch.ones(2, 3, 1, 1)

    def soft(teacher_heat, teacher_ltrb, mask=mask, known=known):
        terms = train_detector.distillation_loss(
            logits, ltrb, mask, heat, teacher_heat, known, teacher_ltrb
        )
        return terms, [float(t.detach()) for t in terms]

    terms, values = soft(torch.sigmoid(logits).detach(), ltrb.detach())
    assert max(values) < 1e-9
    sum(terms).backward()
    assert float(logits.grad.abs().max()) < 1e-6 and float(ltrb.grad.abs().max()) < 1e-6
    # A teacher that disagrees pulls; a channel it does not know, or an ignored area, does not.
    other = torch.rand(2, 3, 8, 8, generator=g)
    _, (heat_term, box_term) = soft(other, ltrb.detach() + 1.0)
    assert heat_term > 0.01 and abs(box_term - 1.0) < 1e-6
    assert soft(other, ltrb, known=torch.zeros(2, 3, 1, 1))[1] == [0.0, 0.0]
    assert soft(other, ltrb, mask=torch.zeros_like(heat))[1][0] == 0.0


def test_iou_loss_weighs_an_edge_error_against_the_box_size():
    import torch

    target = torch.zeros(1, 4, 2, 2)
    target[0, :, 0, 0] = torch.tensor([2.0, 1.0, 2.0, 1.0])  # 4 x 2 strides
    target[0, :, 1, 1] = torch.tensor([1.0, 0.5, 1.0, 0.5])  # 2 x 1
    weight = torch.zeros(1, 2, 2)
    weight[0, 0, 0] = 1.0
    assert float(train_detector.iou_loss(target, target, weight)) == 0.0
    # Half a stride off one short edge: 4 x 2 against 4 x 2.5, IoU 0.8.
    wide = target.clone()
    wide[0, 1, 0, 0] = 1.5
    assert abs(float(train_detector.iou_loss(wide, target, weight)) - 0.2) < 1e-6
    # A cell of weight 0 does not count; the same error on a lower box costs more (IoU 2/3).
    wide[0, 1, 1, 1] = 1.0
    assert abs(float(train_detector.iou_loss(wide, target, weight)) - 0.2) < 1e-6
    weight[0, 1, 1] = 1.0
    assert abs(float(train_detector.iou_loss(wide, target, weight)) - (0.2 + 1 / 3) / 2) < 1e-6


def test_training_with_a_teacher(tmp_path, capsys):
    work = tmp_path / "distil"
    options = [
        "train",
        "--arch",
        TINY_SEP,
        "--teacher",
        str(BUNDLED_FP32),
        "--teacher-weight",
        "2",
        "--teacher-box",
        "0.5",
        "--box-iou",
        "1",
        "--steps",
        "2",
        "--batch",
        "2",
        "--crop",
        "64",
        "--threads",
        "1",
        "--work",
        str(work),
    ]
    train_detector.main(options)
    last = capsys.readouterr().out.splitlines()[-2]
    assert last.startswith("step     2  loss ") and "  soft " in last and "  soft box " in last
    import torch

    saved = torch.load(work / "last.pt", weights_only=False)["args"]
    assert (saved["teacher"], saved["teacher_weight"], saved["teacher_box"], saved["box_iou"]) == (
        str(BUNDLED_FP32.resolve()),
        2.0,
        0.5,
        1.0,
    )
    # The teacher belongs to the run: resuming without it is another run.
    with pytest.raises(
        SystemExit, match=r"from another run \(--teacher .*pelmox_fp32.onnx \(now None\)"
    ):
        train_detector.main(options[:3] + options[9:])
    with pytest.raises(SystemExit, match="--teacher-weight and --teacher-box need --teacher"):
        train_detector.main(["train", "--teacher-weight", "3", "--work", str(work)])
