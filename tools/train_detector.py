"""Trains, exports, quantizes and evaluates the bundled detector (pelmox_fp32/int8.onnx), or
one of the same kind for a game of your own.

The detector is a small CenterNet-style network trained on windows of the synthetic play field
(`playfield`), generated on the fly from a seed:

    python tools/train_detector.py train --seed 7 --steps 4500 --work build/pelmox
    python tools/train_detector.py export --checkpoint build/pelmox/last.pt
    python tools/train_detector.py quantize          # models/pelmox_fp32.onnx -> _int8.onnx
    python tools/train_detector.py eval --model models/pelmox_fp32.onnx \
                                        --model models/pelmox_int8.onnx

With `--data DIR` the same commands learn from, calibrate on and evaluate on a folder of
labelled screenshots (YOLO label files; `check --data DIR` only reads and checks it), with
`--mix F` mixing generated crops in and `--init FILE` starting from earlier weights (a checkpoint
or an fp32 file this tool exported, such as the bundled one). Screenshots of any size are scaled
to 1280 columns and cut into the two 640 x 640 windows as the tracker cuts a frame.

`train --arch sep:32x2/64x2/96x2` trains a cheaper depthwise-separable network instead of the
base one (grammar in ARCH_HELP), `--teacher FILE.onnx` distils from an exported file (its
heatmap as a soft target); `info` prints the convolutions, parameters and GMAC of files,
checkpoints or architecture names, and `export --untrained ARCH` writes a freshly initialised
network so that a shape's run-time cost can be measured before it is trained.

`train` and `export` need PyTorch; `quantize` and `eval` need only NumPy, OpenCV and ONNX
Runtime (`eval` runs the models through `tracker.Predictor` when the module imports, through
ONNX Runtime with the same pixel conversion otherwise). tools/README.md has the figures.

Network: stride-8 output grid; a per-class centre heatmap (sigmoid) and, per cell, the distances
from the cell centre to the four box edges. Boxes are the visible part of a target clipped to
the window, as `playfield.truth_detections` reports them, so a target cut by the seam yields a
left part ending at column 640 and a right part starting at column 0.

Exported graph: input "images" (1, 3, 640, 640) RGB planes in 0..1; output "output" (1, K, 6)
rows (x_min, y_min, x_max, y_max, confidence, class id) in window pixels. Peaks are the cells
equal to the 3x3 max-pool of the heatmap; the K best over all classes are kept (TopK), so the
graph has no NMS op. Corners are rounded to whole pixels and clipped to the window.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import math
import os
import pathlib
import re
import statistics
import sys
import tempfile
import time

import cv2
import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from atomic import write_atomic  # noqa: E402

import playfield  # noqa: E402
from playfield.geometry import WINDOW, box_to_edges, clip_edges, edges_to_box  # noqa: E402

CLASS_IDS = tuple(c.id for c in playfield.CLASSES)  # heatmap channel -> playfield class id
STRIDE = 8
TOP_K = 100
MIN_VISIBILITY = 0.25  # the ground-truth detector's defaults: less visible targets,
MIN_WIDTH = 6  # and window parts narrower than this, are neither required nor penalised
IOU_MATCH = 0.5
CONF_THRESHOLD = 0.5  # Predictor's default
OPSET = 17
IR_VERSION = 8
FP32_NAME = "pelmox_fp32.onnx"
INT8_NAME = "pelmox_int8.onnx"

# Seeds of the three data streams are kept apart: training uses (seed, step, part), calibration
# and evaluation their own fixed bases, so no evaluated scene was trained on.
CALIBRATION_SEED = 500_000
EVAL_SEED = 900_000


# ---- data ------------------------------------------------------------------------------------


def window_targets(truth, offset):
    """Targets of the window at column `offset` as (class id, x0, y0, x1, y1, required) with
    window-pixel edges: the frame box clipped to the window, exactly as truth_detections clips
    it. `required` is False for targets the ground-truth detector would not report (too hidden,
    or a sliver narrower than MIN_WIDTH); those are ignored in training and scoring."""
    out = []
    for t in truth:
        edges = clip_edges(box_to_edges(t.box), offset, 0, offset + WINDOW, WINDOW)
        if edges is None:
            continue
        x0, y0, x1, y1 = edges
        required = t.visibility >= MIN_VISIBILITY and x1 - x0 >= MIN_WIDTH
        out.append((int(t.clas), x0 - offset, y0, x1 - offset, y1, bool(required)))
    return out


def training_scene(seed, rng):
    """A scene drawn for training: the number of targets, their spawn rate, the frame interval,
    the occluders and the warm-up all vary with `rng`."""
    return playfield.Scene(
        seed=seed,
        max_targets=int(rng.integers(6, 21)),
        spawn_per_s=float(rng.uniform(2.0, 8.0)),
        interval_ms=float(rng.uniform(250, 700)),
        occluders=int(rng.integers(0, 6)),
        warmup_ms=float(rng.uniform(1500, 15000)),
    )


def scene_windows(seed, frames, *, train):
    """(window BGR 640x640x3, targets) of `frames` frames of one scene.

    Training scenes are denser and sampled far apart in time (long frame intervals, random
    warm-up) so that consecutive frames differ; evaluation scenes use the default scene with
    every 15th frame."""
    rng = np.random.default_rng(seed)
    if train:
        scene = training_scene(seed, rng)
        stream = scene.frames(frames)
    else:
        scene = playfield.Scene(seed=seed)
        stream = (f for i, f in enumerate(scene.frames(15 * frames)) if i % 15 == 14)
    for frame in stream:
        for offset, window in zip(
            (playfield.LEFT, playfield.RIGHT), playfield.windows(frame.image)
        ):
            yield np.ascontiguousarray(window), window_targets(frame.truth, offset)


def crop_sample(window, targets, rng, size):
    """A size x size crop of a window and its targets clipped to it. Most crops are centred near
    a target; a quarter are pinned to the window's left or right edge so that targets cut by the
    window border are seen against the real border."""
    limit = WINDOW - size
    required = [t for t in targets if t[5]]
    if required and rng.random() < 0.7:
        _, x0, y0, x1, y1, _ = required[int(rng.integers(len(required)))]
        cx, cy = (x0 + x1) // 2, (y0 + y1) // 2
        ox = int(np.clip(cx - rng.integers(16, size - 16), 0, limit))
        oy = int(np.clip(cy - rng.integers(16, size - 16), 0, limit))
    else:
        ox, oy = int(rng.integers(0, limit + 1)), int(rng.integers(0, limit + 1))
    if rng.random() < 0.25:
        ox = 0 if rng.random() < 0.5 else limit
    image = window[oy : oy + size, ox : ox + size]
    out = []
    for clas, x0, y0, x1, y1, req in targets:
        edges = clip_edges((x0 - ox, y0 - oy, x1 - ox, y1 - oy), 0, 0, size, size)
        if edges is None:
            continue
        a0, b0, a1, b1 = edges
        out.append((clas, a0, b0, a1, b1, req and a1 - a0 >= MIN_WIDTH and b1 - b0 >= MIN_WIDTH))
    return image, out


def encode_targets(targets, size, classes=CLASS_IDS):
    """Heatmap, heatmap loss mask, edge distances and their weights for one crop; heatmap
    channel i is the class id classes[i].

    heat: (C, G, G) Gaussian per target around its centre cell (1 at that cell), max over
    targets; mask: 0 over the boxes of ignored targets in their class channel; ltrb: (4, G, G)
    distances in strides from cell centres to the box edges; weight: (G, G) the heat of the
    target that owns the cell, for the 3x3 cells round each centre that lie inside its box."""
    g = size // STRIDE
    channels = {c: i for i, c in enumerate(classes)}
    heat = np.zeros((len(classes), g, g), np.float32)
    mask = np.ones_like(heat)
    ltrb = np.zeros((4, g, g), np.float32)
    weight = np.zeros((g, g), np.float32)
    owner_heat = np.zeros((g, g), np.float32)
    ys, xs = np.mgrid[0:g, 0:g].astype(np.float32)
    for clas, x0, y0, x1, y1, req in targets:
        ch = channels[clas]
        if not req:
            mask[
                ch,
                max(0, y0 // STRIDE) : min(g, (y1 - 1) // STRIDE + 1),
                max(0, x0 // STRIDE) : min(g, (x1 - 1) // STRIDE + 1),
            ] = 0.0
    for clas, x0, y0, x1, y1, req in targets:
        if not req:
            continue
        ch = channels[clas]
        w, h = x1 - x0, y1 - y0
        ci = min(g - 1, int((x0 + x1) / 2 // STRIDE))
        cj = min(g - 1, int((y0 + y1) / 2 // STRIDE))
        sx = max(0.6, w / STRIDE / 6.0)
        sy = max(0.6, h / STRIDE / 6.0)
        blob = np.exp(-((xs - ci) ** 2 / (2 * sx * sx) + (ys - cj) ** 2 / (2 * sy * sy)))
        blob[blob < 1e-3] = 0.0
        heat[ch] = np.maximum(heat[ch], blob)
        mask[ch][blob > 0] = 1.0
        for dj in (-1, 0, 1):
            for di in (-1, 0, 1):
                i, j = ci + di, cj + dj
                if not (0 <= i < g and 0 <= j < g):
                    continue
                px, py = (i + 0.5) * STRIDE, (j + 0.5) * STRIDE
                if not (x0 <= px <= x1 and y0 <= py <= y1):
                    continue
                value = float(blob[j, i])
                if value <= owner_heat[j, i]:
                    continue
                owner_heat[j, i] = value
                weight[j, i] = value
                ltrb[:, j, i] = (
                    (px - x0) / STRIDE,
                    (py - y0) / STRIDE,
                    (x1 - px) / STRIDE,
                    (y1 - py) / STRIDE,
                )
    return heat, mask, ltrb, weight


def synthetic_crops(seed, step, count, size):
    """`count` (crop, targets) pairs of generated windows for training step `step`, from two
    scenes drawn from (seed, step, part)."""
    out = []
    for part, wanted in enumerate((count // 2, count - count // 2)):
        if wanted == 0:
            continue
        scene_seed = int(np.random.SeedSequence([seed, step, part]).generate_state(1)[0])
        rng = np.random.default_rng([seed, step, part, 1])
        taken = 0
        for window, targets in scene_windows(scene_seed, (wanted + 1) // 2, train=True):
            if taken == wanted:
                break
            out.append(crop_sample(window, targets, rng, size))
            taken += 1
    return out


def folder_crops(folder, seed, step, count, size):
    """`count` (crop, targets) pairs from windows of the folder's training screenshots."""
    rng = np.random.default_rng([seed, step, 3])
    shots = folder.train
    out = []
    for _ in range(count):
        shot = shots[int(rng.integers(len(shots)))]
        window, targets = folder.window(shot, int(rng.integers(2)))
        out.append(crop_sample(window, targets, rng, size))
    return out


def training_batch(
    seed, step, batch, size, *, classes=CLASS_IDS, folder=None, mix=1.0, teacher=None
):
    """The batch of training step `step`: a pure function of (seed, step), so a run resumed from
    a checkpoint sees the same data as an uninterrupted one. Without a folder every crop is
    generated; with one, round(batch * mix) crops are generated and the rest come from it.

    (images, heat, mask, ltrb, weight), and with a `teacher` (see Teacher) its heatmap, which of
    its channels are known and its edge distances on the same crops after them."""
    generated = batch if folder is None else int(round(batch * mix))
    crops = synthetic_crops(seed, step, generated, size)
    if folder is not None:
        crops += folder_crops(folder, seed, step, batch - generated, size)
    images, heats, masks, ltrbs, weights = [], [], [], [], []
    for image, crop_targets in crops:
        heat, mask, ltrb, weight = encode_targets(crop_targets, size, classes)
        images.append(image[:, :, ::-1].transpose(2, 0, 1))  # BGR -> RGB planes
        heats.append(heat)
        masks.append(mask)
        ltrbs.append(ltrb)
        weights.append(weight)
    to = np.stack
    arrays = (to(images).astype(np.float32) / 255.0, to(heats), to(masks), to(ltrbs), to(weights))
    if teacher is not None:
        arrays += teacher(arrays[0])
    return arrays


# ---- labelled screenshots --------------------------------------------------------------------

IMAGE_SUFFIXES = (".png", ".jpg", ".jpeg", ".bmp", ".webp", ".tif", ".tiff")
FRAME_WIDTH = 2 * WINDOW  # the host's frames: two windows side by side, rows 0..639 used
MAX_REPORTED = 20  # data errors listed before the rest are only counted


class DataError(Exception):
    """Bad labelled data; the message names every file (and line) at fault."""


def fit_frame(image):
    """A screenshot of any size as the module sees a frame: scaled (aspect kept) to 1280
    columns, then rows 0-639 (zero rows added below a frame that is shorter)."""
    height, width = image.shape[:2]
    if width != FRAME_WIDTH:
        rows = max(1, int(round(height * FRAME_WIDTH / width)))
        interpolation = cv2.INTER_AREA if width > FRAME_WIDTH else cv2.INTER_LINEAR
        image = cv2.resize(image, (FRAME_WIDTH, rows), interpolation=interpolation)
    frame = np.zeros((WINDOW, FRAME_WIDTH, 3), np.uint8)
    rows = min(WINDOW, image.shape[0])
    frame[:rows] = image[:rows]
    return frame


def label_edges(cx, cy, w, h, width, height):
    """A normalised YOLO box of a width x height screenshot as whole-pixel edges (x0, y0, x1,
    y1) of the fitted frame (1280 columns; the vertical scale follows the aspect)."""
    rows = height * FRAME_WIDTH / width
    return (
        int(round((cx - w / 2) * FRAME_WIDTH)),
        int(round((cy - h / 2) * rows)),
        int(round((cx + w / 2) * FRAME_WIDTH)),
        int(round((cy + h / 2) * rows)),
    )


def read_labels(path, classes, errors):
    """[(class id, cx, cy, w, h)] of one YOLO label file; problems go to `errors` as
    "file:line: what" texts."""
    boxes = []
    try:
        text = path.read_text()
    except (OSError, UnicodeDecodeError) as exc:
        errors.append(f"{path}: cannot be read ({exc})")
        return boxes
    for number, line in enumerate(text.splitlines(), 1):
        fields = line.split()
        if not fields:
            continue
        where = f"{path}:{number}"
        if len(fields) != 5:
            errors.append(f"{where}: expected 5 values 'class cx cy w h', got {len(fields)}")
            continue
        try:
            index = int(fields[0])
        except ValueError:
            errors.append(f"{where}: class '{fields[0]}' is not a whole number")
            continue
        if not 0 <= index < len(classes):
            errors.append(
                f"{where}: unknown class id {index}: the classes are 0-"
                f"{len(classes) - 1} (--classes {','.join(map(str, classes))})"
            )
            continue
        try:
            values = [float(v) for v in fields[1:]]
        except ValueError:
            errors.append(f"{where}: 'cx cy w h' must be numbers, got '{' '.join(fields[1:])}'")
            continue
        bad = [
            f"{name} {v:g}"
            for name, v in zip(("cx", "cy", "w", "h"), values)
            if not 0.0 <= v <= 1.0
        ]
        if bad:
            errors.append(
                f"{where}: label out of range: {', '.join(bad)} (normalised values lie in 0..1)"
            )
            continue
        if values[2] == 0.0 or values[3] == 0.0:
            errors.append(f"{where}: label out of range: empty box (w or h is 0)")
            continue
        boxes.append((classes[index], *values))
    return boxes


class Shot:
    """One labelled screenshot: its files and its targets in fitted-frame pixels."""

    def __init__(self, name, image, label, size, boxes, ignored=()):
        self.name = name  # path relative to the folder, without suffix: the split key
        self.image = image
        self.label = label  # None: a screenshot without targets
        self.size = size  # (height, width) as stored
        self.edges = [
            (clas, label_edges(cx, cy, w, h, size[1], size[0])) for clas, cx, cy, w, h in boxes
        ]
        # Targets shown but not required (see LabelledFolder): neither learnt nor penalised.
        self.ignored = [
            (clas, label_edges(cx, cy, w, h, size[1], size[0])) for clas, cx, cy, w, h in ignored
        ]


class LabelledFolder:
    """A folder of screenshots with YOLO label files, checked completely before any use.

    Layouts: `images/**/x.png` with `labels/**/x.txt` (the YOLO convention), or label files
    beside their images. A label file is `class cx cy w h` per line: the class as an index into
    `classes` (the class ids the model reports) and the box normalised by the screenshot's width
    and height. An image without a label file shows no target. With the `images/` layout, an
    optional `ignore/**/x.txt` in the same format lists targets the screenshot shows but that
    are not required (too little of them is visible): a detection there is neither a hit nor a
    false positive, and training does not push the network either way. A held-out share of the
    screenshots, chosen by a hash of their names (so adding files moves few of them), is kept
    for evaluation."""

    def __init__(self, root, classes=CLASS_IDS, holdout=0.1, cache_mb=1024):
        self.root = pathlib.Path(root)
        self.classes = tuple(classes)
        self.cache_budget = int(cache_mb * 1e6)
        self._cache = {}
        if not self.root.is_dir():
            raise DataError(f"{self.root}: no such folder")
        ignore_dir = None
        if (self.root / "images").is_dir():
            image_dir, label_dir = self.root / "images", self.root / "labels"
            ignore_dir = self.root / "ignore"
        else:
            image_dir = label_dir = self.root
        images, errors = {}, []
        for path in sorted(image_dir.rglob("*")):
            if path.suffix.lower() in IMAGE_SUFFIXES and path.is_file():
                key = path.relative_to(image_dir).with_suffix("").as_posix()
                if key in images:
                    errors.append(f"{path}: two images for one label name ({images[key].name})")
                images[key] = path
        labels = {}
        if label_dir.is_dir():
            for path in sorted(label_dir.rglob("*.txt")):
                if (
                    label_dir == image_dir
                    and path.parent == self.root
                    and path.name == "classes.txt"
                ):
                    continue  # a class-name list some labelling tools write, not a label file
                labels[path.relative_to(label_dir).with_suffix("").as_posix()] = path
        ignores = {}
        if ignore_dir is not None and ignore_dir.is_dir():
            for path in sorted(ignore_dir.rglob("*.txt")):
                ignores[path.relative_to(ignore_dir).with_suffix("").as_posix()] = path
        for key, path in [*labels.items(), *ignores.items()]:
            if key not in images:
                errors.append(
                    f"{path}: missing image: no image {key}.* "
                    f"({', '.join(IMAGE_SUFFIXES)}) in {image_dir}"
                )
        self.shots = []
        for key, image_path in images.items():
            frame = self._decode(image_path, errors)
            label = labels.get(key)
            boxes = read_labels(label, self.classes, errors) if label else []
            ignore = ignores.get(key)
            ignored = read_labels(ignore, self.classes, errors) if ignore else []
            if frame is None:
                continue
            shot = Shot(key, image_path, label, frame[1], boxes, ignored)
            self._remember(shot, frame[0])
            self.shots.append(shot)
        if errors:
            more = len(errors) - MAX_REPORTED
            raise DataError(
                "bad labelled data:\n  "
                + "\n  ".join(errors[:MAX_REPORTED])
                + (f"\n  ... and {more} more" if more > 0 else "")
            )
        if not self.shots:
            raise DataError(f"{self.root}: no images ({', '.join(IMAGE_SUFFIXES)})")
        order = sorted(self.shots, key=lambda s: hashlib.sha256(s.name.encode()).hexdigest())
        held = int(round(len(order) * holdout)) if holdout > 0 else 0
        if holdout > 0 and len(order) > 1:
            held = min(len(order) - 1, max(1, held))
        held_names = {s.name for s in order[:held]}
        self.train = [s for s in self.shots if s.name not in held_names]
        self.held_out = [s for s in self.shots if s.name in held_names]

    @staticmethod
    def _decode(path, errors):
        image = cv2.imread(str(path), cv2.IMREAD_COLOR)
        if image is None:
            errors.append(f"{path}: cannot be read as an image")
            return None
        return fit_frame(image), image.shape[:2]

    def _remember(self, shot, frame):
        if sum(f.nbytes for f in self._cache.values()) + frame.nbytes <= self.cache_budget:
            self._cache[shot.name] = frame

    def frame(self, shot):
        """The fitted 640 x 1280 frame of a screenshot (decoded again when not cached)."""
        cached = self._cache.get(shot.name)
        return (
            cached
            if cached is not None
            else fit_frame(cv2.imread(str(shot.image), cv2.IMREAD_COLOR))
        )

    def window(self, shot, side):
        """(window, targets) of the left (side 0) or right (side 1) window, targets as
        window_targets gives them: boxes clipped to the window, so a target across the seam is
        two parts; parts narrower or lower than MIN_WIDTH are ignored, not required."""
        offset = side * WINDOW
        window = self.frame(shot)[:, offset : offset + WINDOW]
        targets = []
        for shown, boxes in ((True, shot.edges), (False, shot.ignored)):
            for clas, edges in boxes:
                part = clip_edges(edges, offset, 0, offset + WINDOW, WINDOW)
                if part is None:
                    continue
                x0, y0, x1, y1 = part
                required = shown and x1 - x0 >= MIN_WIDTH and y1 - y0 >= MIN_WIDTH
                targets.append((clas, x0 - offset, y0, x1 - offset, y1, required))
        return np.ascontiguousarray(window), targets

    def windows(self, shots):
        for shot in shots:
            for side in (0, 1):
                yield self.window(shot, side)

    def summary(self):
        parts = sum(
            clip_edges(edges, side * WINDOW, 0, (side + 1) * WINDOW, WINDOW) is not None
            for s in self.shots
            for _, edges in s.edges
            for side in (0, 1)
        )
        ignored = sum(len(s.ignored) for s in self.shots)
        return (
            f"{self.root}: {len(self.shots)} screenshots ({len(self.train)} training, "
            f"{len(self.held_out)} held out), {sum(len(s.edges) for s in self.shots)} "
            f"labelled targets, {parts} window parts"
            + (f", {ignored} targets ignored" if ignored else "")
        )


def open_folder(args):
    """The --data folder of a command, or None; bad data ends the command with its message."""
    if not getattr(args, "data", None):
        return None
    try:
        return LabelledFolder(args.data, args.classes, args.holdout)
    except DataError as exc:
        raise SystemExit(f"error: {exc}") from None


# ---- network (PyTorch) -----------------------------------------------------------------------


BASE_ARCH = "base"
ARCH_HELP = (
    "network: 'base' (the 3x3 network of the bundled files, the default) or a depthwise-separable "
    "one, 'sep:WxD/WxD...[,stem=N][,neck=N][,head=N]': one WxD per stride from 8 (8, 16, 32, 64), "
    "W channels and D separable blocks, the first of which halves the resolution; stem (default "
    "16) is the width of the full 3x3 stride-2 convolution and of the stride-4 block, neck "
    "(default the stride-8 width) of the top-down merge, head (default the neck) of the block "
    "before the outputs; patch=2 or patch=4 makes the first convolution a PxP stride-P one "
    "(patch=4 also drops the stride-4 block). E.g. sep:32x2/96x3, sep:32x2/64x2/96x2,patch=4"
)
_STAGE = re.compile(r"(\d+)x(\d+)")


def parse_arch(text):
    """The architecture named by `text` as a dict: {"family": "base"} or {"family": "sep",
    "stages": [(width, depth), ...] from stride 8 on, "stem", "neck", "head"}. Raises ValueError
    with the reason for a malformed name."""
    text = (text or BASE_ARCH).strip()
    if text == BASE_ARCH:
        return {"family": BASE_ARCH}
    if not text.startswith("sep:"):
        raise ValueError(f"unknown architecture '{text}': expected 'base' or 'sep:...'")
    body, *options = text[4:].split(",")
    stages = []
    for part in body.split("/"):
        m = _STAGE.fullmatch(part.strip())
        if not m:
            raise ValueError(f"bad stage '{part}' in '{text}': expected WIDTHxDEPTH, e.g. 32x2")
        stages.append((int(m.group(1)), int(m.group(2))))
    if not 1 <= len(stages) <= 4:
        raise ValueError(f"'{text}' has {len(stages)} stages: 1 to 4 (strides 8 to 64)")
    arch = {
        "family": "sep",
        "stages": stages,
        "stem": 16,
        "neck": stages[0][0],
        "head": None,
        "patch": 0,
    }
    for option in options:
        key, _, value = option.partition("=")
        key = key.strip()
        if key not in ("stem", "neck", "head", "patch") or not value.strip().isdigit():
            raise ValueError(
                f"bad option '{option}' in '{text}': stem=N, neck=N, head=N or patch=2|4"
            )
        arch[key] = int(value)
    if arch["patch"] not in (0, 2, 4):
        raise ValueError(f"'{text}': patch=2 or patch=4 (the first convolution's stride)")
    if arch["head"] is None:
        arch["head"] = arch["neck"]
    widths = [w for w, _ in stages] + [arch["stem"], arch["neck"], arch["head"]]
    if not all(1 <= w <= 1024 for w in widths) or not all(d >= 1 for _, d in stages):
        raise ValueError(f"'{text}': widths 1 to 1024, depths at least 1")
    return arch


def arch_name(arch):
    """The canonical name of a parsed architecture (every option spelt out), so that two names
    of the same network compare equal in checkpoints."""
    if arch["family"] == BASE_ARCH:
        return BASE_ARCH
    stages = "/".join(f"{w}x{d}" for w, d in arch["stages"])
    name = f"sep:{stages},stem={arch['stem']},neck={arch['neck']},head={arch['head']}"
    # Spelt out only where set, so that the names of earlier networks stay as they were.
    return name + (f",patch={arch['patch']}" if arch.get("patch") else "")


def canonical_arch(text):
    return arch_name(parse_arch(text))


def build_network(classes=len(CLASS_IDS), arch=BASE_ARCH):
    """The PyTorch network of architecture `arch` (a name, see ARCH_HELP) with a heatmap channel
    per class. Every convolution with batch norm is a ConvBN (conv, bn, relu), which is what
    build_graph folds."""
    import torch.nn.functional as F
    from torch import nn

    spec = parse_arch(arch)

    class ConvBN(nn.Sequential):
        def __init__(self, cin, cout, stride=1, kernel=3, groups=1, padding=None):
            padding = kernel // 2 if padding is None else padding
            super().__init__(
                nn.Conv2d(cin, cout, kernel, stride, padding, groups=groups, bias=False),
                nn.BatchNorm2d(cout),
                nn.ReLU(inplace=True),
            )

    class Detector(nn.Module):
        """Stride 2-4-8 stem, stride 16 and 32 stages, a top-down merge back to stride 8."""

        def __init__(self, classes=len(CLASS_IDS)):
            super().__init__()
            self.s8 = nn.Sequential(
                ConvBN(3, 16, 2),
                ConvBN(16, 24, 2),
                ConvBN(24, 24),
                ConvBN(24, 48, 2),
                ConvBN(48, 48),
            )
            self.s16 = nn.Sequential(ConvBN(48, 64, 2), ConvBN(64, 64))
            self.s32 = nn.Sequential(ConvBN(64, 96, 2), ConvBN(96, 96))
            self.lat32 = nn.Conv2d(96, 48, 1)
            self.lat16 = nn.Conv2d(64, 48, 1)
            self.merge16 = ConvBN(48, 48)
            self.merge8 = ConvBN(48, 48)
            self.head = ConvBN(48, 48)
            self.heat = nn.Conv2d(48, classes, 1)
            self.ltrb = nn.Conv2d(48, 4, 1)
            nn.init.constant_(self.heat.bias, -2.19)  # prior of about 0.1 per cell
            nn.init.constant_(self.ltrb.bias, 1.0)

        def forward(self, x):
            f8 = self.s8(x)
            f16 = self.s16(f8)
            f32 = self.s32(f16)
            m16 = self.merge16(self.lat16(f16) + F.interpolate(self.lat32(f32), scale_factor=2.0))
            m8 = self.merge8(f8 + F.interpolate(m16, scale_factor=2.0))
            h = self.head(m8)
            return self.heat(h), F.softplus(self.ltrb(h))

    def separable(cin, cout, stride=1):
        """Depthwise 3x3 (stride) then pointwise 1x1, each with batch norm and ReLU."""
        return nn.Sequential(ConvBN(cin, cin, stride, groups=cin), ConvBN(cin, cout, kernel=1))

    class SeparableDetector(nn.Module):
        """A full 3x3 stride-2 stem, a separable stride-4 block, then one stage of separable
        blocks per stride from 8 (each opening with a stride-2 block), a top-down merge (1x1
        laterals, nearest x2 upsampling, sums, a separable block per level) back to stride 8,
        a separable head block and the two 1x1 outputs of the base network. With `patch` the
        stem opens with a PxP stride-P convolution instead: non-overlapping patches, a plain
        matrix product over the pixels, where a 3x3 convolution on three channels at 320 x 320
        is the costliest layer of the network."""

        def __init__(self, classes, spec):
            super().__init__()
            stem, neck, head = spec["stem"], spec["neck"], spec["head"]
            patch = spec.get("patch", 0)
            if patch == 4:
                self.stem = nn.Sequential(ConvBN(3, stem, 4, kernel=4, padding=0))
            elif patch == 2:
                first = ConvBN(3, stem, 2, kernel=2, padding=0)
                self.stem = nn.Sequential(first, separable(stem, stem, 2))
            else:
                self.stem = nn.Sequential(ConvBN(3, stem, 2), separable(stem, stem, 2))
            self.stages = nn.ModuleList()
            cin = stem
            for width, depth in spec["stages"]:
                blocks = [separable(cin, width, 2)]
                blocks += [separable(width, width) for _ in range(depth - 1)]
                self.stages.append(nn.Sequential(*blocks))
                cin = width
            # Laterals to the neck width; none at a level whose width already is the neck's.
            self.lats = nn.ModuleList(
                nn.Identity() if width == neck else nn.Conv2d(width, neck, 1)
                for width, _ in spec["stages"]
            )
            # merges[i] refines the sum at stage i (the deepest stage is taken as it is).
            self.merges = nn.ModuleList(
                separable(neck, neck) for _ in range(len(spec["stages"]) - 1)
            )
            self.head = separable(neck, head)
            self.heat = nn.Conv2d(head, classes, 1)
            self.ltrb = nn.Conv2d(head, 4, 1)
            nn.init.constant_(self.heat.bias, -2.19)  # prior of about 0.1 per cell
            nn.init.constant_(self.ltrb.bias, 1.0)

        def forward(self, x):
            features = []
            x = self.stem(x)
            for stage in self.stages:
                x = stage(x)
                features.append(x)
            m = self.lats[-1](features[-1])
            for i in range(len(features) - 2, -1, -1):
                m = self.merges[i](self.lats[i](features[i]) + F.interpolate(m, scale_factor=2.0))
            h = self.head(m)
            return self.heat(h), F.softplus(self.ltrb(h))

    if spec["family"] == BASE_ARCH:
        return Detector(classes)
    net = SeparableDetector(classes, spec)
    net.arch = arch_name(spec)
    return net


def network_arch(net):
    """The canonical architecture name of a network built by build_network."""
    return getattr(net, "arch", BASE_ARCH)


def exported_layers(net):
    """(name in an exported graph, module) of every convolution build_graph writes, a ConvBN or
    a plain Conv2d."""
    from torch import nn

    if network_arch(net) != BASE_ARCH:
        layers = [("stem.0", net.stem[0])]
        if len(net.stem) > 1:
            layers += [(f"stem.1.{j}", m) for j, m in enumerate(net.stem[1])]
        for i, stage in enumerate(net.stages):
            for b, block in enumerate(stage):
                layers += [(f"stage{i}.{b}.{j}", m) for j, m in enumerate(block)]
        layers += [(f"lat{i}", m) for i, m in enumerate(net.lats) if not isinstance(m, nn.Identity)]
        for i, block in enumerate(net.merges):
            layers += [(f"merge{i}.{j}", m) for j, m in enumerate(block)]
        layers += [(f"head.{j}", m) for j, m in enumerate(net.head)]
        return layers + [("heat_logits", net.heat), ("ltrb_raw", net.ltrb)]
    layers = [
        (f"{stage}.{i}", m)
        for stage in ("s8", "s16", "s32")
        for i, m in enumerate(getattr(net, stage))
    ]
    return layers + [
        ("lat16", net.lat16),
        ("lat32", net.lat32),
        ("merge16", net.merge16),
        ("merge8", net.merge8),
        ("head", net.head),
        ("heat_logits", net.heat),
        ("ltrb_raw", net.ltrb),
    ]


ARCH_KEY = "arch"  # metadata of an exported file naming its network (absent: the base one)


def file_arch(model):
    """The canonical architecture name an exported ONNX model records."""
    for prop in model.metadata_props:
        if prop.key == ARCH_KEY:
            return canonical_arch(prop.value)
    return BASE_ARCH


def init_from_onnx(net, path, classes):
    """Loads the weights of an fp32 file exported by this tool (the bundled pelmox_fp32.onnx,
    say) into `net`. The export folded batch norm into the convolutions, so each batch norm
    becomes the identity plus the folded bias (statistics mean 0, variance 1 - eps) and must
    stay frozen while fine-tuning (see freeze_batch_norm). Heatmap channels are taken over for
    the class ids both share; the others keep their fresh initialisation."""
    import onnx
    import torch
    from onnx import numpy_helper

    model = onnx.load(path)
    arrays = {i.name: numpy_helper.to_array(i) for i in model.graph.initializer}
    layers = exported_layers(net)
    if "decode.class_ids" in arrays and file_arch(model) != network_arch(net):
        raise SystemExit(f"{path} holds the network {file_arch(model)}, not {network_arch(net)}")
    if f"{layers[0][0]}.weight" not in arrays or "decode.class_ids" not in arrays:
        raise SystemExit(f"{path} is not an fp32 file exported by this tool")
    source_classes = [int(c) for c in arrays["decode.class_ids"]]
    with torch.no_grad():
        for name, module in layers:
            weight = torch.from_numpy(arrays[name + ".weight"].copy())
            bias = torch.from_numpy(arrays[name + ".bias"].copy())
            if name == "heat_logits":
                for channel, clas in enumerate(classes):
                    if clas in source_classes:
                        module.weight[channel] = weight[source_classes.index(clas)]
                        module.bias[channel] = bias[source_classes.index(clas)]
                continue
            if isinstance(module, torch.nn.Conv2d):
                module.weight.copy_(weight)
                module.bias.copy_(bias)
                continue
            conv, bn = module[0], module[1]
            conv.weight.copy_(weight)
            bn.weight.fill_(1.0)
            bn.bias.copy_(bias)
            bn.running_mean.zero_()
            bn.running_var.fill_(1.0 - bn.eps)
    shared = [c for c in classes if c in source_classes]
    print(
        f"initialised from {path}; heatmap channels of {len(shared)} of {len(classes)} "
        "classes taken over; batch norm frozen",
        flush=True,
    )


def freeze_batch_norm(net):
    """Batch norm on its stored statistics (affine parameters still learn): what a network
    initialised from an exported file needs, whose statistics were folded away."""
    import torch

    for module in net.modules():
        if isinstance(module, torch.nn.BatchNorm2d):
            module.eval()


def detection_loss(heat_logits, ltrb, heat, mask, ltrb_target, weight):
    """Focal loss on the heatmap (CenterNet's alpha 2, beta 4) over the number of targets, plus
    L1 on edge distances weighted by the owning target's heat."""
    import torch

    p = torch.sigmoid(heat_logits).clamp(1e-4, 1 - 1e-4)
    pos = (heat >= 1.0).float()
    neg = (1.0 - pos) * mask
    pos_loss = -torch.log(p) * (1 - p) ** 2 * pos
    neg_loss = -torch.log(1 - p) * p**2 * (1 - heat) ** 4 * neg
    n = pos.sum().clamp(min=1.0)
    focal = (pos_loss.sum() + neg_loss.sum()) / n
    w = weight.unsqueeze(1)
    box = (torch.abs(ltrb - ltrb_target) * w).sum() / w.sum().clamp(min=1.0) / 4.0
    return focal + box, focal, box


def iou_loss(ltrb, ltrb_target, weight):
    """1 - IoU of the predicted and the labelled box at each cell the edge term weighs (both
    boxes as distances from the same cell centre), weighted as the edge term is. Unlike L1 on
    the edges, an edge's error counts against the box's size: a pixel off a short box costs
    more than a pixel off a long one, as it does in the IoU the tracker and its scores see."""
    import torch

    left, top, right, bottom = ltrb.unbind(1)
    gl, gt, gr, gb = ltrb_target.unbind(1)
    inter = (torch.minimum(left, gl) + torch.minimum(right, gr)).clamp(min=0) * (
        torch.minimum(top, gt) + torch.minimum(bottom, gb)
    ).clamp(min=0)
    union = (left + right) * (top + bottom) + (gl + gr) * (gt + gb) - inter
    iou = inter / union.clamp(min=1e-6)
    return ((1.0 - iou) * weight).sum() / weight.sum().clamp(min=1.0)


class Teacher:
    """A detector file exported by this tool (fp32 or int8), run by ONNX Runtime on a batch's
    crops for the soft targets of distillation: its class heatmap after the sigmoid and its
    edge distances (in strides). The graph is cut after those two tensors, before the decoding,
    and its input sides are left free, so it runs on crops of any multiple of 32."""

    def __init__(self, path, classes, threads=1):
        import onnx
        import onnxruntime as ort
        from onnx import TensorProto, helper, numpy_helper

        model = onnx.load(path)
        produced = {o for n in model.graph.node for o in n.output}
        # The separable files take the softplus after the decoding's gather: their map of
        # edge distances is the raw one, and the softplus is taken here.
        self.raw = "ltrb" not in produced
        wanted = ("decode.heat", "ltrb_raw" if self.raw else "ltrb")
        arrays = {i.name: i for i in model.graph.initializer}
        if not set(wanted) <= produced or "decode.class_ids" not in arrays:
            raise SystemExit(f"--teacher {path}: not a detector file exported by this tool")
        needed, kept = set(wanted), []
        for n in reversed(model.graph.node):
            if needed & set(n.output):
                kept.append(n)
                needed.update(i for i in n.input if i)
        graph = helper.make_graph(
            kept[::-1],
            "teacher",
            [helper.make_tensor_value_info("images", TensorProto.FLOAT, ["n", 3, "h", "w"])],
            [helper.make_tensor_value_info(name, TensorProto.FLOAT, None) for name in wanted],
            initializer=[arrays[name] for name in sorted(needed) if name in arrays],
        )
        cut = helper.make_model(graph, opset_imports=model.opset_import)
        cut.ir_version = model.ir_version
        options = ort.SessionOptions()
        options.intra_op_num_threads = threads
        options.inter_op_num_threads = 1
        self.session = ort.InferenceSession(
            cut.SerializeToString(), options, providers=["CPUExecutionProvider"]
        )
        source = [int(c) for c in numpy_helper.to_array(arrays["decode.class_ids"])]
        # Student channel -> teacher channel, -1 where the teacher does not know the class.
        self.channels = [source.index(c) if c in source else -1 for c in classes]
        self.known = np.array([c >= 0 for c in self.channels], np.float32)[:, None, None]

    def __call__(self, images):
        """(heat (N, C, G, G), known (N, C, 1, 1), ltrb (N, 4, G, G)) for RGB crops (N, 3, S, S)
        in 0..1; `known` is 0 for the student's classes the teacher has no channel for."""
        heat, ltrb = self.session.run(None, {"images": images})
        if self.raw:
            ltrb = np.logaddexp(np.float32(0.0), ltrb)
        out = np.zeros((heat.shape[0], len(self.channels), *heat.shape[2:]), np.float32)
        for channel, source in enumerate(self.channels):
            if source >= 0:
                out[:, channel] = heat[:, source]
        known = np.broadcast_to(self.known, (heat.shape[0], *self.known.shape)).copy()
        return out, known, np.ascontiguousarray(ltrb, dtype=np.float32)


def distillation_loss(heat_logits, ltrb, mask, heat, teacher_heat, known, teacher_ltrb):
    """Soft-target terms against a teacher's outputs.

    Heatmap: binary cross-entropy against the teacher's sigmoid heatmap, weighted by
    |p - q|^2 (so cells where both agree, most of the background, add next to nothing), over
    the teacher's known channels and outside ignored targets (`mask`), summed and divided by the
    number of target centres as the focal term is, so the two keep their ratio.
    Edges: L1 against the teacher's edge distances weighted by the teacher's heat at the cell
    (its best class), over the sum of those weights: where the teacher sees a target, the
    student learns its box."""
    import torch

    p = torch.sigmoid(heat_logits).clamp(1e-4, 1 - 1e-4)
    q = teacher_heat
    bce = -(q * torch.log(p) + (1 - q) * torch.log(1 - p))
    n = (heat >= 1.0).float().sum().clamp(min=1.0)
    soft = ((p - q).abs() ** 2 * bce * mask * known).sum() / n
    w = (teacher_heat * known).amax(dim=1, keepdim=True)
    soft_box = (torch.abs(ltrb - teacher_ltrb) * w).sum() / w.sum().clamp(min=1.0) / 4.0
    return soft, soft_box


# What makes two training runs the same run: a checkpoint resumes only the run it came from.
RUN_KEYS = (
    "seed",
    "steps",
    "batch",
    "crop",
    "lr",
    "data",
    "mix",
    "holdout",
    "classes",
    "init",
    "arch",
    "teacher",
    "teacher_weight",
    "teacher_box",
    "box_iou",
)
# Options added after the bundled files were made: a checkpoint records them only where they
# differ from these values, so the default command still writes the checkpoint it wrote before.
LATER_DEFAULTS = {
    "arch": BASE_ARCH,
    "teacher": None,
    "teacher_weight": 1.0,
    "teacher_box": 0.0,
    "box_iou": 0.0,
}
RUN_DEFAULTS = {
    "data": None,
    "mix": 1.0,
    "holdout": 0.1,
    "classes": list(CLASS_IDS),
    "init": None,
    **LATER_DEFAULTS,
}


def run_key(values):
    return {k: values.get(k, RUN_DEFAULTS.get(k)) for k in RUN_KEYS}


def saved_args(args):
    """The options a checkpoint records (see LATER_DEFAULTS)."""
    return {
        k: v
        for k, v in vars(args).items()
        if k != "run" and not (k in LATER_DEFAULTS and v == LATER_DEFAULTS[k])
    }


def resolve_arch(args):
    """The canonical network of a training run: --arch, else that of the --init file or
    checkpoint, else the base network. An --arch that differs from --init's is refused."""
    try:
        arch = None if args.arch is None else canonical_arch(args.arch)
    except ValueError as exc:
        raise SystemExit(f"error: --arch: {exc}") from None
    if not args.init:
        return arch or BASE_ARCH
    if args.init.endswith(".onnx"):
        import onnx

        source = file_arch(onnx.load(args.init, load_external_data=False))
    else:
        import torch

        source = torch.load(args.init, weights_only=False).get("arch", BASE_ARCH)
    if arch is not None and arch != source:
        raise SystemExit(f"error: --init {args.init} holds the network {source}, not {arch}")
    return source


def train(args):
    # The data is read and checked in full before anything is written or PyTorch is loaded.
    folder = open_folder(args)
    if folder is not None:
        print(folder.summary(), flush=True)
        if not folder.train:
            raise SystemExit(
                f"error: {args.data}: no training screenshots left after the held-out share"
            )
        args.data = str(pathlib.Path(args.data).resolve())
    args.classes = list(args.classes)
    mix = 1.0 if folder is None else args.mix
    if mix > 0:
        missing = sorted(set(CLASS_IDS) - set(args.classes))
        if missing:
            raise SystemExit(
                "error: generated crops carry the playfield's class ids, "
                f"{missing} of which are not in --classes; pass --mix 0"
            )
    args.mix = mix
    args.arch = resolve_arch(args)
    if args.teacher is not None:
        args.teacher = str(pathlib.Path(args.teacher).resolve())
    elif args.teacher_weight != LATER_DEFAULTS["teacher_weight"] or args.teacher_box:
        raise SystemExit("error: --teacher-weight and --teacher-box need --teacher FILE.onnx")
    key = run_key(vars(args))

    import torch

    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    torch.use_deterministic_algorithms(True, warn_only=True)
    work = pathlib.Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    net = build_network(len(args.classes), args.arch)
    teacher = None if args.teacher is None else Teacher(args.teacher, args.classes, args.threads)
    opt = torch.optim.AdamW(net.parameters(), lr=args.lr, weight_decay=1e-4)
    start = 0
    frozen = False
    ckpt = work / "last.pt"
    if ckpt.exists() and not args.fresh:
        state = torch.load(ckpt, weights_only=False)
        saved = run_key(state["args"])
        if saved != key:
            differ = ", ".join(
                f"--{k.replace('_', '-')} {saved[k]} (now {key[k]})"
                for k in RUN_KEYS
                if saved[k] != key[k]
            )
            raise SystemExit(
                f"{ckpt} is from another run ({differ}); pass --fresh or the same options"
            )
        net.load_state_dict(state["model"])
        opt.load_state_dict(state["optimizer"])
        start = state["step"]
        frozen = state.get("frozen_bn", False)
        print(f"resumed at step {start}", flush=True)
    elif args.init and args.init.endswith(".onnx"):
        init_from_onnx(net, args.init, args.classes)
        frozen = True
    elif args.init:
        # Weights only (a fresh optimizer and schedule): fine-tuning from an earlier run.
        initial = torch.load(args.init, weights_only=False)
        if list(initial.get("classes", CLASS_IDS)) != args.classes:
            raise SystemExit(
                f"{args.init} was trained for the classes "
                f"{list(initial.get('classes', CLASS_IDS))}, not {args.classes}"
            )
        net.load_state_dict(initial["model"])
        frozen = initial.get("frozen_bn", False)
        print(f"initialised from {args.init} (step {initial['step']})", flush=True)
    warmup = min(200, args.steps // 10)

    def lr_at(step):
        if step < warmup:
            return args.lr * (step + 1) / warmup
        t = (step - warmup) / max(1, args.steps - warmup)
        return args.lr * (0.02 + 0.98 * 0.5 * (1 + math.cos(math.pi * t)))

    params = sum(p.numel() for p in net.parameters())
    print(
        f"parameters {params}, steps {args.steps}, batch {args.batch}, crop {args.crop}", flush=True
    )
    net.train()
    if frozen:
        freeze_batch_norm(net)
    t0 = time.time()
    data_s = 0.0
    running = None
    for step in range(start, args.steps):
        d0 = time.time()
        batch = [
            torch.from_numpy(a)
            for a in training_batch(
                args.seed,
                step,
                args.batch,
                args.crop,
                classes=args.classes,
                folder=folder,
                mix=mix,
                teacher=teacher,
            )
        ]
        data_s += time.time() - d0
        for group in opt.param_groups:
            group["lr"] = lr_at(step)
        heat_logits, ltrb = net(batch[0])
        loss, focal, box = detection_loss(heat_logits, ltrb, *batch[1:5])
        values = [focal, box]
        if args.box_iou:
            loss = loss + args.box_iou * iou_loss(ltrb, batch[3], batch[4])
        if teacher is not None:
            soft, soft_box = distillation_loss(heat_logits, ltrb, batch[2], batch[1], *batch[5:])
            loss = loss + args.teacher_weight * soft + args.teacher_box * soft_box
            values += [soft, soft_box]
        opt.zero_grad(set_to_none=True)
        loss.backward()
        opt.step()
        values = np.array([loss.item()] + [v.item() for v in values])
        running = values if running is None else 0.95 * running + 0.05 * values
        if (step + 1) % 20 == 0 or step + 1 == args.steps:
            elapsed = time.time() - t0
            soft_text = (
                f"soft {running[3]:.4f}  soft box {running[4]:.4f}  " if teacher is not None else ""
            )
            print(
                f"step {step + 1:5d}  loss {running[0]:.4f}  focal {running[1]:.4f}  "
                f"box {running[2]:.4f}  {soft_text}lr {lr_at(step):.5f}  {elapsed:7.0f} s "
                f"(data {data_s:.0f} s)",
                flush=True,
            )
        if (step + 1) % args.checkpoint_every == 0 or step + 1 == args.steps:
            state = {
                "model": net.state_dict(),
                "optimizer": opt.state_dict(),
                "step": step + 1,
                "seed": args.seed,
                "classes": args.classes,
                "frozen_bn": frozen,
                "args": saved_args(args),
            }
            if args.arch != BASE_ARCH:
                state["arch"] = args.arch
            torch.save(state, work / "tmp.pt")
            os.replace(work / "tmp.pt", ckpt)
    print(f"done in {time.time() - t0:.0f} s", flush=True)


# ---- ONNX export -----------------------------------------------------------------------------


def _onnx():
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    return onnx, TensorProto, helper, numpy_helper


def vote_boxes(heat, ltrb):
    """The boxes a voting decoder reads, for one window: heat (C, G, G) after the sigmoid and
    edge distances ltrb (4, G, G) in strides give (4, G, G) edges in pixels, each cell's the
    mean of the boxes of the 3 x 3 cells round it weighted by their heat (the most of its
    classes). Neighbours agree on a target's edges to within their own errors, so the mean is
    tighter than one cell's guess; the peak cell, with the most heat, counts most."""
    g = heat.shape[-1]
    ys, xs = np.mgrid[0:g, 0:g].astype(np.float64)
    centres = (np.stack([xs, ys, xs, ys]) + 0.5) * STRIDE
    edges = centres + ltrb * (np.reshape([-1, -1, 1, 1], (4, 1, 1)) * STRIDE)
    weight = heat.max(axis=0)

    def box_sum(a):
        padded = np.pad(a, [(0, 0)] * (a.ndim - 2) + [(1, 1), (1, 1)])
        return sum(
            padded[..., 1 + dy : 1 + dy + g, 1 + dx : 1 + dx + g]
            for dy in (-1, 0, 1)
            for dx in (-1, 0, 1)
        )

    return box_sum(edges * weight) / np.maximum(box_sum(weight), 1e-6)


def build_graph(net, k=TOP_K, side=WINDOW, raw_outputs=False, classes=CLASS_IDS, vote=False):
    """The network with batch norm folded into the convolutions, followed by the decoding;
    heatmap channel i reports the class id classes[i]. With `vote`, a peak's box is the mean of
    the boxes its 3 x 3 cells predict, each weighted by its heat (see vote_boxes)."""
    onnx, TensorProto, helper, numpy_helper = _onnx()
    from torch import nn

    nodes, inits = [], []

    def const(name, value, dtype=np.float32):
        inits.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), name))
        return name

    def node(op, inputs, name, **attrs):
        nodes.append(helper.make_node(op, inputs, [name], name=name, **attrs))
        return name

    def conv(x, module, name):
        if isinstance(module, nn.Conv2d):
            c, bn, relu = module, None, False
        else:
            c, bn, relu = module[0], module[1], True
        w = c.weight.detach().double().numpy()
        b = c.bias.detach().double().numpy() if c.bias is not None else np.zeros(w.shape[0])
        if bn is not None:
            scale = bn.weight.detach().double().numpy() / np.sqrt(
                bn.running_var.detach().double().numpy() + bn.eps
            )
            w = w * scale[:, None, None, None]
            mean = bn.running_mean.detach().double().numpy()
            b = bn.bias.detach().double().numpy() + (b - mean) * scale
        kk = c.kernel_size[0]
        # `group` only where it is not 1, so that the base network's graph stays as it was.
        groups = {"group": c.groups} if c.groups != 1 else {}
        out = node(
            "Conv",
            [x, const(name + ".weight", w), const(name + ".bias", b)],
            name,
            kernel_shape=[kk, kk],
            strides=list(c.stride),
            pads=[c.padding[0]] * 4,
            **groups,
        )
        return node("Relu", [out], name + ".relu") if relu else out

    def chain(x, modules, name):
        for j, m in enumerate(modules):
            x = conv(x, m, f"{name}.{j}")
        return x

    def up(x, name):
        return node(
            "Resize",
            [x, "", const(name + ".scales", [1, 1, 2, 2])],
            name,
            mode="nearest",
            coordinate_transformation_mode="asymmetric",
            nearest_mode="floor",
        )

    if network_arch(net) == BASE_ARCH:
        x = "images"
        for i, m in enumerate(net.s8):
            x = conv(x, m, f"s8.{i}")
        f8 = x
        for i, m in enumerate(net.s16):
            x = conv(x, m, f"s16.{i}")
        f16 = x
        for i, m in enumerate(net.s32):
            x = conv(x, m, f"s32.{i}")
        f32 = x
        m16 = node(
            "Add",
            [conv(f16, net.lat16, "lat16"), up(conv(f32, net.lat32, "lat32"), "up32")],
            "sum16",
        )
        m16 = conv(m16, net.merge16, "merge16")
        m8 = conv(node("Add", [f8, up(m16, "up16")], "sum8"), net.merge8, "merge8")
        h = conv(m8, net.head, "head")
    else:  # the separable family; names as exported_layers gives them
        x = conv("images", net.stem[0], "stem.0")
        if len(net.stem) > 1:
            x = chain(x, net.stem[1], "stem.1")
        features = []
        for i, stage in enumerate(net.stages):
            for b, block in enumerate(stage):
                x = chain(x, block, f"stage{i}.{b}")
            features.append(x)

        def lateral(i):
            if isinstance(net.lats[i], nn.Identity):
                return features[i]
            return conv(features[i], net.lats[i], f"lat{i}")

        m = lateral(len(features) - 1)
        for i in range(len(features) - 2, -1, -1):
            m = node("Add", [lateral(i), up(m, f"up{i + 1}")], f"sum{i}")
            m = chain(m, net.merges[i], f"merge{i}")
        h = chain(m, net.head, "head")
    heat_logits = conv(h, net.heat, "heat_logits")
    ltrb_raw = conv(h, net.ltrb, "ltrb_raw")
    # The base network's files take the softplus over the whole distance map; the separable
    # ones take it after the gather, at the K peak cells the decoding reads (the same numbers,
    # a few per cent of a small network's run), and name the map only where it is asked for.
    late_softplus = network_arch(net) != BASE_ARCH
    ltrb = None
    if not late_softplus or raw_outputs:
        ltrb = node("Softplus", [ltrb_raw], "ltrb")

    # Decoding, all in float: peaks, top-K, boxes from the peak cell's edge distances.
    g = side // STRIDE
    cells = g * g
    heat = node("Sigmoid", [heat_logits], "decode.heat")
    pooled = node(
        "MaxPool", [heat], "decode.pooled", kernel_shape=[3, 3], strides=[1, 1], pads=[1, 1, 1, 1]
    )
    is_peak = node(
        "Cast",
        [node("Equal", [heat, pooled], "decode.equal")],
        "decode.is_peak",
        to=TensorProto.FLOAT,
    )
    peaks = node("Mul", [heat, is_peak], "decode.peaks")
    flat = node("Reshape", [peaks, const("decode.flat_shape", [1, -1], np.int64)], "decode.flat")
    nodes.append(
        helper.make_node(
            "TopK",
            [flat, const("decode.k", [k], np.int64)],
            ["decode.scores", "decode.index"],
            name="decode.topk",
            axis=-1,
        )
    )
    index = node(
        "Reshape", ["decode.index", const("decode.k_shape", [-1], np.int64)], "decode.index_k"
    )
    cells_c = const("decode.cells", cells, np.int64)
    channel = node("Div", [index, cells_c], "decode.channel")
    cell = node("Mod", [index, cells_c], "decode.cell")
    g_c = const("decode.g", g, np.int64)
    row = node(
        "Cast", [node("Div", [cell, g_c], "decode.row_i")], "decode.row", to=TensorProto.FLOAT
    )
    col = node(
        "Cast", [node("Mod", [cell, g_c], "decode.col_i")], "decode.col", to=TensorProto.FLOAT
    )
    if vote:
        axis0 = const("decode.axis0", [0], np.int64)
        ltrb_shape = const("decode.ltrb_shape", [4, cells], np.int64)
        # Every cell's box as edges in pixels, then the heat-weighted mean over 3 x 3 cells.
        full = node("Softplus", [ltrb_raw], "decode.vote_ltrb") if ltrb is None else ltrb
        ys, xs = np.mgrid[0:g, 0:g].astype(np.float32)
        grid = (np.stack([xs, ys, xs, ys]) + 0.5) * STRIDE
        edges = node(
            "Add",
            [
                const("decode.vote_centres", grid[None]),
                node(
                    "Mul",
                    [
                        full,
                        const(
                            "decode.vote_signs", np.reshape([-1, -1, 1, 1], (1, 4, 1, 1)) * STRIDE
                        ),
                    ],
                    "decode.vote_offsets",
                ),
            ],
            "decode.vote_edges",
        )
        weight = node("ReduceMax", [heat], "decode.vote_weight", axes=[1], keepdims=1)
        ones = np.ones((4, 1, 3, 3), np.float32)
        summed = node(
            "Conv",
            [
                node("Mul", [edges, weight], "decode.vote_weighted"),
                const("decode.vote_ones4", ones),
            ],
            "decode.vote_sum",
            kernel_shape=[3, 3],
            pads=[1, 1, 1, 1],
            group=4,
        )
        total = node(
            "Conv",
            [weight, const("decode.vote_ones1", ones[:1])],
            "decode.vote_total",
            kernel_shape=[3, 3],
            pads=[1, 1, 1, 1],
        )
        total = node("Max", [total, const("decode.vote_floor", 1e-6)], "decode.vote_floored")
        voted = node(
            "Reshape",
            [node("Div", [summed, total], "decode.voted"), ltrb_shape],
            "decode.voted_flat",
        )
        corners = node("Gather", [voted, cell], "decode.corners_f", axis=1)
    else:  # the peak cell's own box (the files made before voting, node for node)
        half = const("decode.half", 0.5)
        stride_c = const("decode.stride", float(STRIDE))
        px = node("Mul", [node("Add", [col, half], "decode.col_c"), stride_c], "decode.px")
        py = node("Mul", [node("Add", [row, half], "decode.row_c"), stride_c], "decode.py")
        axis0 = const("decode.axis0", [0], np.int64)
        px = node("Unsqueeze", [px, axis0], "decode.px_row")
        py = node("Unsqueeze", [py, axis0], "decode.py_row")
        centres = node("Concat", [px, py, px, py], "decode.centres", axis=0)  # (4, K)
        dist = node(
            "Reshape",
            [ltrb_raw if late_softplus else ltrb, const("decode.ltrb_shape", [4, cells], np.int64)],
            "decode.ltrb_flat",
        )
        if late_softplus:
            dist = node("Gather", [dist, cell], "decode.dist_raw", axis=1)
            dist = node("Softplus", [dist], "decode.dist")
        else:
            dist = node("Gather", [dist, cell], "decode.dist", axis=1)  # (4, K) in strides
        signs = const("decode.signs", np.array([[-1], [-1], [1], [1]]) * STRIDE)
        corners = node(
            "Add", [centres, node("Mul", [dist, signs], "decode.offsets")], "decode.corners_f"
        )
    corners = node(
        "Clip",
        [
            node("Round", [corners], "decode.rounded"),
            const("decode.lo", 0.0),
            const("decode.hi", float(side)),
        ],
        "decode.corners",
    )
    class_table = const("decode.class_ids", np.array(classes, np.float32))
    clas = node("Gather", [class_table, channel], "decode.class")
    clas = node("Reshape", [clas, const("decode.row_shape", [1, -1], np.int64)], "decode.class_row")
    score = node("Reshape", ["decode.scores", "decode.row_shape"], "decode.score_row")
    table = node("Concat", [corners, score, clas], "decode.table", axis=0)  # (6, K)
    node("Unsqueeze", [node("Transpose", [table], "decode.rows", perm=[1, 0]), axis0], "output")

    outputs = [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, k, 6])]
    if raw_outputs:
        outputs += [
            helper.make_tensor_value_info(heat, TensorProto.FLOAT, [1, len(classes), g, g]),
            helper.make_tensor_value_info(ltrb, TensorProto.FLOAT, [1, 4, g, g]),
        ]
    graph = helper.make_graph(
        nodes,
        "pelmox",
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, side, side])],
        outputs,
        initializer=inits,
    )
    model = helper.make_model(
        graph,
        opset_imports=[helper.make_opsetid("", OPSET)],
        producer_name="tools/train_detector.py",
    )
    model.ir_version = IR_VERSION
    if network_arch(net) != BASE_ARCH:  # the base network's files carry no metadata
        helper.set_model_props(model, {ARCH_KEY: network_arch(net)})
    onnx.checker.check_model(model)
    return model


def load_network(checkpoint):
    """(network in eval mode, its class ids) from a training checkpoint."""
    import torch

    state = torch.load(checkpoint, weights_only=False)
    classes = tuple(state.get("classes", CLASS_IDS))
    net = build_network(len(classes), state.get("arch", BASE_ARCH))
    net.load_state_dict(state["model"])
    return net.eval(), classes


def export(args):
    import onnxruntime as ort
    import torch

    torch.set_num_threads(args.threads)
    if args.untrained:
        # A freshly initialised network of that shape: what a shape costs at run time does not
        # depend on its weights, so it can be measured before it is trained.
        torch.manual_seed(args.seed)
        try:
            net, classes = build_network(len(CLASS_IDS), args.untrained).eval(), CLASS_IDS
        except ValueError as exc:
            raise SystemExit(f"error: --untrained: {exc}") from None
    else:
        net, classes = load_network(args.checkpoint)
    model = build_graph(net, classes=classes, vote=args.vote)
    out = pathlib.Path(args.out)
    # The folded graph must compute what the network does (checked before the file is written).
    check = build_graph(net, raw_outputs=True, classes=classes)
    session = ort.InferenceSession(check.SerializeToString(), providers=["CPUExecutionProvider"])
    window, _ = next(scene_windows(EVAL_SEED - 1, 1, train=False))
    x = to_planes(window)
    _, heat, ltrb = session.run(None, {"images": x})
    with torch.no_grad():
        t_heat, t_ltrb = net(torch.from_numpy(x))
    err = max(
        float(np.abs(heat - torch.sigmoid(t_heat).numpy()).max()),
        float(np.abs(ltrb - t_ltrb.numpy()).max()),
    )
    if err > 1e-3:
        raise SystemExit(
            f"exported graph disagrees with the network (max |onnx - torch| = "
            f"{err:.2e}); nothing written"
        )
    write_atomic(out, model.SerializeToString())
    print(
        f"wrote {out} ({out.stat().st_size / 1e6:.2f} MB); max |onnx - torch| = {err:.2e}; "
        f"class ids {list(classes)}"
    )


def graph_cost(model):
    """(convolutions, their parameters, multiply-accumulates per run) of an ONNX detector
    graph, from its shapes; works on fp32 files and on QDQ int8 ones (weights behind a
    DequantizeLinear)."""
    import onnx

    inferred = onnx.shape_inference.infer_shapes(model)
    shapes = {i.name: list(i.dims) for i in inferred.graph.initializer}
    for info in [*inferred.graph.value_info, *inferred.graph.input, *inferred.graph.output]:
        dims = info.type.tensor_type.shape.dim
        shapes[info.name] = [d.dim_value for d in dims]
    convs = params = macs = 0
    for n in inferred.graph.node:
        if n.op_type != "Conv":
            continue
        weight = shapes[n.input[1]]
        convs += 1
        bias = int(np.prod(shapes[n.input[2]])) if len(n.input) > 2 else 0
        params += int(np.prod(weight)) + bias
        # Each output element takes (input channels / group) x kernel area products.
        macs += int(np.prod(shapes[n.output[0]])) * int(np.prod(weight[1:]))
    return convs, params, macs


def info(args):
    """Cost of networks: files, checkpoints or architecture names."""
    import onnx

    items = [("file", path) for path in args.path] + [("arch", a) for a in args.arch]
    if not items:
        raise SystemExit("error: info needs a file, a checkpoint or --arch NAME")
    for kind, item in items:
        network_params = None
        if kind == "file" and str(item).endswith(".onnx"):
            model = onnx.load(item)
            arch = file_arch(model)
        else:
            if kind == "file":
                net, classes = load_network(item)
            else:
                try:
                    net, classes = build_network(len(CLASS_IDS), item).eval(), CLASS_IDS
                except ValueError as exc:
                    raise SystemExit(f"error: --arch: {exc}") from None
            model = build_graph(net, classes=classes)
            arch = network_arch(net)
            network_params = sum(p.numel() for p in net.parameters())
        convs, params, macs = graph_cost(model)
        trained = f", {network_params:,} in training (batch norm)" if network_params else ""
        print(
            f"{item}: {arch}; {convs} convolutions, {params:,} parameters exported{trained}; "
            f"{macs / 1e9:.3f} GMAC per {WINDOW} x {WINDOW} window",
            flush=True,
        )


# ---- quantization ----------------------------------------------------------------------------


def to_planes(window):
    """The Predictor's pixel conversion: plane c from BGR channel 2 - c, byte / 255."""
    return (np.asarray(window)[:, :, 2::-1].transpose(2, 0, 1) / 255.0).astype(np.float32)[None]


def weights_only_int8(model):
    """`model` (an fp32 detector file) with every convolution's weights stored as int8, per
    output channel (symmetric, scale max|w| / 127), behind a DequantizeLinear. ONNX Runtime folds
    those back to float weights when it opens the file, so it computes in float at the fp32
    file's cost; the weights carry int8 rounding, the file a quarter of their bytes."""
    import onnx
    from onnx import helper, numpy_helper

    arrays = {i.name: i for i in model.graph.initializer}
    nodes = []
    for n in model.graph.node:
        if n.op_type == "Conv" and n.input[1] in arrays:
            w = numpy_helper.to_array(arrays[n.input[1]]).astype(np.float64)
            peak = np.abs(w.reshape(w.shape[0], -1)).max(axis=1)
            scale = np.where(peak > 0, peak / 127.0, 1.0).astype(np.float32)
            shape = (-1,) + (1,) * (w.ndim - 1)
            q = np.clip(np.rint(w / scale.reshape(shape)), -127, 127).astype(np.int8)
            name = n.input[1]
            model.graph.initializer.remove(arrays[name])
            model.graph.initializer.extend(
                [
                    numpy_helper.from_array(q, name + "_quantized"),
                    numpy_helper.from_array(scale, name + "_scale"),
                    numpy_helper.from_array(np.zeros(len(scale), np.int8), name + "_zero_point"),
                ]
            )
            nodes.append(
                helper.make_node(
                    "DequantizeLinear",
                    [name + "_quantized", name + "_scale", name + "_zero_point"],
                    [name],
                    name=name + "_dequantize",
                    axis=0,
                )
            )
        nodes.append(n)
    del model.graph.node[:]
    model.graph.node.extend(nodes)
    onnx.checker.check_model(model)
    return model


def quantize(args):
    if args.weights_only:
        import onnx

        model = weights_only_int8(onnx.load(args.fp32))
        out = pathlib.Path(args.out)
        out.parent.mkdir(parents=True, exist_ok=True)
        write_atomic(out, model.SerializeToString())
        convs = sum(n.op_type == "Conv" for n in model.graph.node)
        print(
            f"wrote {out} ({out.stat().st_size / 1e6:.2f} MB), the weights of {convs} "
            "convolutions in int8, computed in float"
        )
        return
    folder = open_folder(args)
    from onnxruntime.quantization import (
        CalibrationDataReader,
        CalibrationMethod,
        QuantFormat,
        QuantType,
        quantize_static,
    )

    class Windows(CalibrationDataReader):
        """Generated windows of scenes used neither for training nor evaluation, or windows of
        training screenshots spread over the folder."""

        def __init__(self, count):
            self.items = []
            if folder is not None:
                shots = folder.train
                picks = np.unique(np.linspace(0, len(shots) - 1, (count + 1) // 2).astype(int))
                windows = folder.windows([shots[i] for i in picks])
                self.items = [{"images": to_planes(w)} for w, _ in windows]
            scene = 0
            while len(self.items) < count and folder is None:
                for window, _ in scene_windows(CALIBRATION_SEED + scene, 4, train=False):
                    self.items.append({"images": to_planes(window)})
                scene += 1
            self.items = iter(self.items[:count])

        def get_next(self):
            return next(self.items, None)

    import onnx

    fp32 = onnx.load(args.fp32)
    # Only the convolutions are quantized (weights per channel, their inputs and outputs per
    # tensor); the sigmoid/softplus of the heads and the whole decoding stay in float.
    convs = [n.name for n in fp32.graph.node if n.op_type == "Conv"]
    unknown = sorted(set(args.exclude) - set(convs))
    if unknown:
        raise SystemExit(f"not convolutions of {args.fp32}: {', '.join(unknown)}")
    exclude = list(args.exclude)
    out = pathlib.Path(args.out)
    out.parent.mkdir(parents=True, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix=f".{out.name}.", suffix=".onnx", dir=out.parent)
    os.close(fd)
    try:
        quantize_static(
            args.fp32,
            tmp,
            Windows(args.calibration),
            quant_format=QuantFormat.QDQ,
            op_types_to_quantize=["Conv"],
            nodes_to_exclude=exclude,
            per_channel=True,
            activation_type=QuantType.QUInt8,
            weight_type=QuantType.QInt8,
            calibrate_method=CalibrationMethod[args.method],
        )
        os.replace(tmp, out)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise
    print(
        f"wrote {out} ({out.stat().st_size / 1e6:.2f} MB), {len(convs) - len(exclude)} of "
        f"{len(convs)} convolutions in int8"
    )


# ---- evaluation ------------------------------------------------------------------------------


def decode_rows(table, threshold=CONF_THRESHOLD):
    """The Predictor's output decoding: rows at or above the threshold as
    (class id, confidence, [cx, cy, w, h]) with corners truncated to int."""
    records = []
    for row in np.atleast_2d(np.squeeze(table)):
        if float(row[4]) < threshold:
            continue
        x_min, y_min, x_max, y_max = (int(v) for v in row[:4])
        box = [int((x_min + x_max) / 2), int((y_min + y_max) / 2), x_max - x_min, y_max - y_min]
        records.append((int(row[5]), float(row[4]), box))
    return records


class OrtDetector:
    """ONNX Runtime with the Predictor's pixel conversion and decoding (for interpreters that
    cannot import the module)."""

    backend = "onnxruntime"

    def __init__(self, path, threshold=CONF_THRESHOLD):
        import onnxruntime as ort

        self.session = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"])
        self.threshold = threshold

    def predict(self, window):
        return decode_rows(self.session.run(None, {"images": to_planes(window)})[0], self.threshold)


def predictor_for(path, threshold=CONF_THRESHOLD):
    """A tracker.Predictor on the model file at `path` (the module looks for its model files
    beside its own __file__, so it is pointed at a directory holding a link to the file), or
    an OrtDetector when the module does not import. Returns (backend name, predict)."""
    try:
        import tracker
    except ImportError:
        detector = OrtDetector(path, threshold)
        return detector.backend, detector.predict
    path = pathlib.Path(path).resolve()
    int8 = "int8" in path.name
    saved = tracker.__file__
    with tempfile.TemporaryDirectory(prefix="pelmox_eval_") as tmp:
        holder = pathlib.Path(tmp) / "pkg"
        holder.mkdir()
        (holder / (INT8_NAME if int8 else FP32_NAME)).symlink_to(path)
        tracker.__file__ = str(holder / "tracker.so")
        try:  # the session reads the file here; the directory can go afterwards
            predictor = tracker.Predictor(
                conf_threshold=threshold, precision="int8" if int8 else "fp32"
            )
        finally:
            tracker.__file__ = saved
    return "tracker.Predictor", predictor.predict


def match_window(records, targets, iou=IOU_MATCH):
    """Greedy matching by confidence. Returns (true positives, false positives, required
    targets, required seam parts found, required seam parts). A record matching no required
    target but an ignored one (too hidden, a sliver) counts as neither."""
    required = [t for t in targets if t[5]]
    ignored = [t for t in targets if not t[5]]
    taken = [False] * len(required)
    tp = fp = 0
    seam_found = 0
    for clas, _, box in sorted(records, key=lambda r: -r[1]):
        best, best_iou = -1, iou
        for i, t in enumerate(required):
            if taken[i] or t[0] != clas:
                continue
            v = playfield.iou(box, edges_to_box(*t[1:5]))
            if v >= best_iou:
                best, best_iou = i, v
        if best >= 0:
            taken[best] = True
            tp += 1
            if _cut(required[best]):
                seam_found += 1
        elif any(
            t[0] == clas and playfield.iou(box, edges_to_box(*t[1:5])) >= iou for t in ignored
        ):
            continue
        else:
            fp += 1
    return tp, fp, len(required), seam_found, sum(_cut(t) for t in required)


def box_report(records, near, targets, iou=IOU_MATCH):
    """(IoUs of the boxes match_window takes as true positives, required targets it leaves
    unmatched, of which a `near` record (one under the threshold) would have matched): how
    good the boxes are, and how many misses are a box there with too low a confidence."""
    required = [t for t in targets if t[5]]
    taken = [False] * len(required)
    ious = []
    for clas, _, box in sorted(records, key=lambda r: -r[1]):
        best, best_iou = -1, iou
        for i, t in enumerate(required):
            if not taken[i] and t[0] == clas:
                v = playfield.iou(box, edges_to_box(*t[1:5]))
                if v >= best_iou:
                    best, best_iou = i, v
        if best >= 0:
            taken[best] = True
            ious.append(best_iou)
    missed = [t for i, t in enumerate(required) if not taken[i]]
    close = sum(
        any(c == t[0] and playfield.iou(b, edges_to_box(*t[1:5])) >= iou for c, _, b in near)
        for t in missed
    )
    return ious, len(missed), close


NEAR_MISS = 0.25  # the lowest confidence box_report counts as a box under the threshold


def _cut(target):
    """A target part cut by a window's side border (the seam, or the field's right edge)."""
    return target[1] == 0 or target[3] == WINDOW


def held_out_windows(scenes, frames):
    for s in range(scenes):
        yield from scene_windows(EVAL_SEED + s, frames, train=False)


def evaluate_model(path, windows, threshold=CONF_THRESHOLD):
    """Scores of one model file on (window, targets) pairs."""
    backend, predict = predictor_for(path, min(threshold, NEAR_MISS))
    totals = np.zeros(5, np.int64)
    times, ious = [], []
    misses = close = 0
    for window, targets in windows:
        t0 = time.perf_counter()
        found = predict(window)
        times.append((time.perf_counter() - t0) * 1000.0)
        records = [r for r in found if r[1] >= threshold]
        totals += match_window(records, targets)
        window_ious, window_misses, window_close = box_report(
            records, [r for r in found if r[1] < threshold], targets
        )
        ious += window_ious
        misses += window_misses
        close += window_close
    tp, fp, n, seam_tp, seam_n = (int(v) for v in totals)
    ious = np.array(ious or [0.0])
    return {
        "model": str(path),
        "backend": backend,
        "windows": len(times),
        "targets": n,
        "precision": tp / max(1, tp + fp),
        "recall": tp / max(1, n),
        "false_positives": fp,
        "seam_parts": seam_n,
        "seam_recall": seam_tp / max(1, seam_n),
        "latency_ms_median": statistics.median(times[1:] or times),
        "size_mb": pathlib.Path(path).stat().st_size / 1e6,
        "match_iou_mean": float(ious.mean()),
        "match_iou_at_least_0.75": float((ious >= 0.75).mean()),
        "match_iou_at_least_0.9": float((ious >= 0.9).mean()),
        "misses": misses,
        "misses_under_threshold": close,
    }


def evaluate(args):
    folder = open_folder(args)
    if folder is not None:
        shots = folder.shots if args.split == "all" else folder.held_out
        print(
            f"{folder.summary()}; evaluating on {len(shots)} "
            f"{'screenshots' if args.split == 'all' else 'held-out screenshots'}",
            flush=True,
        )
        if not shots:
            raise SystemExit(
                f"error: {args.data}: no held-out screenshots (--holdout 0); use --split all"
            )
    results = []
    for path in args.model:
        windows = (
            folder.windows(shots)
            if folder is not None
            else held_out_windows(args.scenes, args.frames)
        )
        r = evaluate_model(path, windows, args.threshold)
        results.append(r)
        print(
            f"{pathlib.Path(path).name}: precision {r['precision']:.4f}  recall "
            f"{r['recall']:.4f}  seam recall {r['seam_recall']:.4f} ({r['seam_parts']} parts)  "
            f"latency {r['latency_ms_median']:.1f} ms/window (median, {r['backend']})  "
            f"{r['windows']} windows, {r['targets']} targets, {r['false_positives']} FP",
            flush=True,
        )
        print(
            f"  boxes: IoU of true positives mean {r['match_iou_mean']:.3f}, "
            f"{100 * r['match_iou_at_least_0.75']:.1f} % >= 0.75, "
            f"{100 * r['match_iou_at_least_0.9']:.1f} % >= 0.9; misses {r['misses']}, of which "
            f"{r['misses_under_threshold']} have a box scored {NEAR_MISS} to {args.threshold}",
            flush=True,
        )
    if args.json:
        write_atomic(args.json, (json.dumps(results, indent=2) + "\n").encode())
    return results


# ---- command line ----------------------------------------------------------------------------


def class_list(text):
    try:
        values = [int(v) for v in text.split(",") if v.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected class ids like 0,3,5, got '{text}'") from None
    if not values or len(set(values)) != len(values):
        raise argparse.ArgumentTypeError(f"expected distinct class ids, got '{text}'")
    return values


def data_options(p, what):
    p.add_argument("--data", help=f"folder of labelled screenshots to {what}")
    p.add_argument(
        "--classes",
        type=class_list,
        default=list(CLASS_IDS),
        help="class id reported for each label class index, comma-separated "
        f"(default: the playfield's {','.join(map(str, CLASS_IDS))})",
    )
    p.add_argument(
        "--holdout",
        type=float,
        default=0.1,
        help="share of the folder's screenshots kept for evaluation (default 0.1)",
    )


def check(args):
    print(open_folder(args).summary())


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)

    p = sub.add_parser("train", help="train from generated windows and/or labelled screenshots")
    p.add_argument("--seed", type=int, default=7)
    p.add_argument("--steps", type=int, default=4500)
    p.add_argument("--batch", type=int, default=16)
    p.add_argument("--crop", type=int, default=320, help="training crop side (multiple of 32)")
    p.add_argument("--lr", type=float, default=3e-3)
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--work", default="build/pelmox", help="checkpoint directory")
    p.add_argument("--checkpoint-every", type=int, default=100)
    p.add_argument("--fresh", action="store_true", help="ignore an existing checkpoint")
    p.add_argument(
        "--init",
        help="start from the weights of a checkpoint (same classes) or of "
        "an fp32 .onnx file this tool exported",
    )
    p.add_argument("--arch", help=ARCH_HELP + " (default: --init's network, else base)")
    p.add_argument(
        "--teacher",
        help="distil from this exported detector file (e.g. models/pelmox_fp32.onnx): its "
        "heatmap, run on every batch's crops, becomes a soft target beside the labels",
    )
    p.add_argument(
        "--teacher-weight",
        type=float,
        default=LATER_DEFAULTS["teacher_weight"],
        help="weight of the soft heatmap term against the focal term (default 1)",
    )
    p.add_argument(
        "--teacher-box",
        type=float,
        default=LATER_DEFAULTS["teacher_box"],
        help="weight of an L1 term on the teacher's edge distances where it sees a target "
        "(default 0: off)",
    )
    p.add_argument(
        "--box-iou",
        type=float,
        default=LATER_DEFAULTS["box_iou"],
        help="weight of a 1 - IoU term on the labelled boxes beside the L1 term on their edges "
        "(default 0: off)",
    )
    data_options(p, "learn from (its training share)")
    p.add_argument(
        "--mix",
        type=float,
        default=0.0,
        help="with --data: share of each batch generated by playfield (default 0)",
    )
    p.set_defaults(run=train)

    p = sub.add_parser("export", help="checkpoint -> fp32 ONNX with decoding")
    p.add_argument("--checkpoint", default="build/pelmox/last.pt")
    p.add_argument("--out", default=str(ROOT / "models" / FP32_NAME))
    p.add_argument("--threads", type=int, default=2)
    p.add_argument(
        "--untrained",
        metavar="ARCH",
        help="export a freshly initialised network of this architecture instead of a "
        "checkpoint, to measure what the shape costs (see train --arch)",
    )
    p.add_argument("--seed", type=int, default=0, help="with --untrained: the initial weights")
    p.add_argument(
        "--vote",
        action="store_true",
        help="a peak's box is the heat-weighted mean of the boxes of its 3 x 3 cells, not the "
        "peak cell's alone (tighter boxes from the same network; off by default)",
    )
    p.set_defaults(run=export)

    p = sub.add_parser("info", help="convolutions, parameters and GMAC of networks")
    p.add_argument("path", nargs="*", help="exported .onnx files or training checkpoints")
    p.add_argument("--arch", action="append", default=[], help="an architecture name (repeatable)")
    p.set_defaults(run=info)

    p = sub.add_parser("quantize", help="fp32 ONNX -> int8 QDQ (static, calibrated)")
    p.add_argument("--fp32", default=str(ROOT / "models" / FP32_NAME))
    p.add_argument("--out", default=str(ROOT / "models" / INT8_NAME))
    p.add_argument("--calibration", type=int, default=64, help="number of windows")
    p.add_argument("--method", default="MinMax", choices=["MinMax", "Entropy", "Percentile"])
    p.add_argument("--exclude", nargs="*", default=[], help="Conv node names kept in float")
    p.add_argument(
        "--weights-only",
        action="store_true",
        help="store the weights in int8 and compute in float (no calibration): for networks "
        "whose int8 activations cost more than they save, as the separable ones",
    )
    data_options(p, "calibrate on (its training share) instead of generated windows")
    p.set_defaults(run=quantize)

    p = sub.add_parser("eval", help="precision/recall and latency on held-out windows")
    p.add_argument("--model", action="append", required=True)
    p.add_argument("--scenes", type=int, default=40)
    p.add_argument("--frames", type=int, default=10, help="frames per scene (every 15th)")
    p.add_argument("--threshold", type=float, default=CONF_THRESHOLD)
    p.add_argument("--json", help="also write the results here")
    data_options(p, "evaluate on (its held-out share) instead of generated scenes")
    p.add_argument(
        "--split",
        choices=["held-out", "all"],
        default="held-out",
        help="with --data: which screenshots to evaluate on",
    )
    p.set_defaults(run=evaluate)

    p = sub.add_parser("check", help="read and check a labelled folder, print what it holds")
    data_options(p, "check")
    p.set_defaults(run=check)

    args = parser.parse_args(argv)
    if args.command == "check" and not args.data:
        parser.error("check needs --data")
    args.run(args)


if __name__ == "__main__":
    main()
