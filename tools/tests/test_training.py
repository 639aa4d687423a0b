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
    for line, name in zip(out[1:], ("pelmox_fp32.onnx", "pelmox_int8.onnx")):
        assert line.startswith(f"{name}: precision ")
        assert "(median, tracker.Predictor)  4 windows" in line
    results = json.loads(report.read_text())
    assert [r["windows"] for r in results] == [4, 4]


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
