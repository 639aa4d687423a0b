"""Labelled screenshot folders for tools/train_detector.py: how screenshots of any size map onto
the module's two windows, the held-out split, and bad data refused with the file and line at
fault before anything is written (these paths need no PyTorch)."""

import pathlib
import sys

import cv2
import numpy as np
import pytest

TOOLS = pathlib.Path(__file__).resolve().parent.parent / "tools"
sys.path.insert(0, str(TOOLS))
import train_detector  # noqa: E402

CLASSES = [0, 3, 5]


def write_shot(folder, name, size=(720, 1280), lines=(), layout="split"):
    """An image (grey, with a white box per label line) and its label file."""
    height, width = size
    image = np.full((height, width, 3), 40, np.uint8)
    for line in lines or ():
        fields = line.split()
        if len(fields) == 5:
            try:
                cx, cy, w, h = (float(v) for v in fields[1:])
            except ValueError:
                continue
            x0, x1 = int(round((cx - w / 2) * width)), int(round((cx + w / 2) * width))
            y0, y1 = int(round((cy - h / 2) * height)), int(round((cy + h / 2) * height))
            image[max(0, y0) : y1, max(0, x0) : x1] = 255
    images = folder / "images" if layout == "split" else folder
    labels = folder / "labels" if layout == "split" else folder
    images.mkdir(parents=True, exist_ok=True)
    labels.mkdir(parents=True, exist_ok=True)
    cv2.imwrite(str(images / f"{name}.png"), image)
    if lines is not None:
        (labels / f"{name}.txt").write_text("".join(f"{line}\n" for line in lines))


@pytest.mark.parametrize("layout", ["split", "beside"])
def test_screenshots_of_any_size_map_onto_the_two_windows(tmp_path, layout):
    # 1920 x 1080 scales by 2/3 to 1280 x 720, of which rows 0-639 are used. The first box
    # straddles the seam (two parts), the second runs past row 640 (cut), the third is a
    # 3-pixel sliver at the bottom (kept, but not required).
    write_shot(
        tmp_path,
        "wide",
        (1080, 1920),
        [
            "1 0.5 0.5 0.1 0.1",
            "2 0.25 0.85 0.05 0.1",
            "0 0.75 0.89097 0.05 0.0125",
        ],
        layout,
    )
    write_shot(tmp_path, "small", (360, 640), ["0 0.5 0.5 0.2 0.2"], layout)
    write_shot(tmp_path, "empty", (720, 1280), None, layout)
    folder = train_detector.LabelledFolder(tmp_path, CLASSES, holdout=0.0)
    shots = {s.name: s for s in folder.shots}
    assert sorted(shots) == ["empty", "small", "wide"]

    left, left_targets = folder.window(shots["wide"], 0)
    right, right_targets = folder.window(shots["wide"], 1)
    assert left.shape == right.shape == (640, 640, 3)
    assert left_targets == [(3, 576, 324, 640, 396, True), (5, 288, 576, 352, 640, True)]
    assert right_targets == [(3, 0, 324, 64, 396, True), (0, 288, 637, 352, 640, False)]
    # The pixels moved with the labels (the box was painted white in the screenshot).
    assert left[330:390, 580:640].min() == 255 and left[330:390, 560:570].max() == 40
    assert right[330:390, 0:60].min() == 255 and right[330:390, 70:80].max() == 40

    # 640 x 360 doubles to 1280 x 720.
    _, targets = folder.window(shots["small"], 0)
    assert targets == [(0, 512, 288, 640, 432, True)]
    assert folder.window(shots["empty"], 1)[1] == []


def test_ignored_targets_are_parts_neither_required_nor_penalised(tmp_path):
    # One labelled target and one shown too little to be required, across the seam.
    write_shot(tmp_path, "shot", (640, 1280), ["1 0.25 0.5 0.05 0.1"])
    (tmp_path / "ignore").mkdir()
    (tmp_path / "ignore" / "shot.txt").write_text("2 0.5 0.25 0.1 0.1\n")
    folder = train_detector.LabelledFolder(tmp_path, CLASSES, holdout=0.0)
    (shot,) = folder.shots
    assert folder.window(shot, 0)[1] == [
        (3, 288, 288, 352, 352, True),
        (5, 576, 128, 640, 192, False),
    ]
    assert folder.window(shot, 1)[1] == [(5, 0, 128, 64, 192, False)]
    assert folder.summary().endswith("1 labelled targets, 1 window parts, 1 targets ignored")
    # A detection on an ignored part is no false positive; the labelled target is still missed.
    assert train_detector.match_window([(5, 0.9, [608, 160, 64, 64])], folder.window(shot, 0)[1])[
        :3
    ] == (0, 0, 1)
    # An ignore file is checked as a label file is.
    (tmp_path / "ignore" / "shot.txt").write_text("7 0.5 0.5 0.1 0.1\n")
    (tmp_path / "ignore" / "lost.txt").write_text("0 0.5 0.5 0.1 0.1\n")
    with pytest.raises(train_detector.DataError) as error:
        train_detector.LabelledFolder(tmp_path, CLASSES)
    text = str(error.value)
    assert f"{tmp_path / 'ignore' / 'lost.txt'}: missing image: no image lost.*" in text
    assert f"{tmp_path / 'ignore' / 'shot.txt'}:1: unknown class id 7" in text


def test_held_out_split_is_stable_and_leaves_training_data(tmp_path):
    for i in range(20):
        write_shot(tmp_path, f"{i:02d}", (90, 160), lines=["0 0.5 0.5 0.1 0.1"])
    folder = train_detector.LabelledFolder(tmp_path, CLASSES, holdout=0.2)
    held = [s.name for s in folder.held_out]
    assert len(held) == 4 and len(folder.train) == 16
    write_shot(tmp_path, "20", (90, 160), lines=[])  # one more screenshot moves no other
    again = train_detector.LabelledFolder(tmp_path, CLASSES, holdout=0.2)
    assert len(set(held) & {s.name for s in again.held_out}) >= 3
    tiny = tmp_path / "tiny"
    write_shot(tiny, "a")
    write_shot(tiny, "b")
    folder = train_detector.LabelledFolder(tiny, CLASSES, holdout=0.1)
    assert (len(folder.train), len(folder.held_out)) == (1, 1)


BAD_LINES = {
    "unknown class id": ("7 0.5 0.5 0.1 0.1", "a.txt:2: unknown class id 7: the classes are 0-2"),
    "negative class id": ("-1 0.5 0.5 0.1 0.1", "a.txt:2: unknown class id -1"),
    "class not whole": ("1.5 0.5 0.5 0.1 0.1", "a.txt:2: class '1.5' is not a whole number"),
    "centre out of range": ("1 1.2 0.5 0.1 0.1", "a.txt:2: label out of range: cx 1.2"),
    "size out of range": ("1 0.5 0.5 0.1 -0.3", "a.txt:2: label out of range: h -0.3"),
    "empty box": ("1 0.5 0.5 0 0.1", "a.txt:2: label out of range: empty box"),
    "not a number": ("1 0.5 nan? 0.1 0.1", "a.txt:2: 'cx cy w h' must be numbers"),
    "polygon": ("1 0.1 0.1 0.2 0.1 0.2 0.2", "a.txt:2: expected 5 values 'class cx cy w h', got 7"),
}


@pytest.mark.parametrize("case", BAD_LINES)
def test_bad_label_lines_name_file_and_line(tmp_path, case):
    line, message = BAD_LINES[case]
    write_shot(tmp_path, "a", lines=["0 0.5 0.5 0.1 0.1", line])
    with pytest.raises(train_detector.DataError) as error:
        train_detector.LabelledFolder(tmp_path, CLASSES)
    assert message in str(error.value)
    assert str(tmp_path / "labels" / "a.txt") in str(error.value)


def test_missing_and_unreadable_images_and_every_error_at_once(tmp_path):
    write_shot(tmp_path, "good", lines=["0 0.5 0.5 0.1 0.1"])
    write_shot(tmp_path, "bad", lines=["4 0.5 0.5 0.1 0.1", "0 0.5 0.5 0.1 2"])
    (tmp_path / "labels" / "sub").mkdir()
    (tmp_path / "labels" / "sub" / "lost.txt").write_text("0 0.5 0.5 0.1 0.1\n")
    (tmp_path / "images" / "broken.png").write_bytes(b"not a png")
    with pytest.raises(train_detector.DataError) as error:
        train_detector.LabelledFolder(tmp_path, CLASSES)
    lines = str(error.value).splitlines()
    assert lines[0] == "bad labelled data:"
    text = "\n".join(lines)
    assert (
        f"{tmp_path / 'labels' / 'sub' / 'lost.txt'}: missing image: no image sub/lost.* (.png,"
        in text
    )
    assert f"{tmp_path / 'images' / 'broken.png'}: cannot be read as an image" in text
    assert f"{tmp_path / 'labels' / 'bad.txt'}:1: unknown class id 4" in text
    assert f"{tmp_path / 'labels' / 'bad.txt'}:2: label out of range: h 2" in text
    assert len(lines) == 5


@pytest.mark.parametrize(
    "command",
    [
        ["train", "--steps", "1"],
        ["eval", "--model", "unused.onnx"],
        ["quantize", "--fp32", "unused.onnx"],
        ["check"],
    ],
)
def test_commands_stop_on_bad_data_before_writing(tmp_path, command, capsys):
    data, work = tmp_path / "data", tmp_path / "work"
    write_shot(data, "a", lines=["9 0.5 0.5 0.1 0.1"])
    outputs = ["--work", str(work)] if command[0] == "train" else []
    if command[0] == "quantize":
        outputs = ["--out", str(work / "int8.onnx")]
    if command[0] == "eval":
        outputs = ["--json", str(work / "eval.json")]
    # The main test environment has no PyTorch: a train command that got past the data check
    # would fail on the import instead of this message.
    with pytest.raises(SystemExit) as stop:
        train_detector.main([*command, "--data", str(data), "--classes", "0,3,5", *outputs])
    assert str(stop.value).startswith("error: bad labelled data:\n")
    assert "a.txt:1: unknown class id 9: the classes are 0-2 (--classes 0,3,5)" in str(stop.value)
    assert not work.exists()


def test_generated_crops_need_the_playfield_classes(tmp_path):
    write_shot(tmp_path / "data", "a", lines=["0 0.5 0.5 0.1 0.1"])
    with pytest.raises(SystemExit, match=r"not in --classes; pass --mix 0"):
        train_detector.main(
            [
                "train",
                "--data",
                str(tmp_path / "data"),
                "--classes",
                "0,1",
                "--mix",
                "0.5",
                "--work",
                str(tmp_path / "work"),
            ]
        )
    assert not (tmp_path / "work").exists()
