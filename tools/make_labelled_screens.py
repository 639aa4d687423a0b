"""Writes labelled screenshots of the synthetic play field as a YOLO-format folder.

    python tools/make_labelled_screens.py OUT [--count 300] [--seed 700000]

OUT/images/NNNN.png are full 1280 x 720 frames (rows 0-639 are the play field, as the host
captures them) and OUT/labels/NNNN.txt hold one line per target, `index cx cy w h`: the index
of the target's class in the playfield's class ids (0, 3, 5, 7, 11, 18, 26, 42, 43, the
default `--classes` of train_detector.py) and its box normalised by the image's width and
height. Every screenshot comes from its own scene (seed `--seed` + i, with densities drawn
like the training scenes of train_detector.py), so no two share a moment of play. Targets the
ground-truth detector would not report (less than 25 % visible) are left unlabelled, as a
person labelling the screenshot would leave them.

It stands in for a user's own labelled screenshots: `train_detector.py train --data OUT`
learns from such a folder exactly as it would from real captures.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import sys

import cv2
import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from train_detector import training_scene  # noqa: E402  (imports torch only when training)

import playfield  # noqa: E402

CLASS_IDS = tuple(c.id for c in playfield.CLASSES)
MIN_VISIBILITY = 0.25


def screenshot(seed):
    """(BGR image, [(class index, x0, y0, x1, y1)]) of one moment of a freshly drawn scene."""
    rng = np.random.default_rng(seed)
    scene = training_scene(seed, rng)
    frame = None
    for frame in scene.frames(int(rng.integers(1, 6))):
        pass
    boxes = [
        (CLASS_IDS.index(t.clas), *playfield.box_to_edges(t.box))
        for t in frame.truth
        if t.visibility >= MIN_VISIBILITY
    ]
    return frame.image, boxes


def label_text(boxes, width, height):
    return "".join(
        f"{c} {(x0 + x1) / 2 / width:.6f} {(y0 + y1) / 2 / height:.6f} "
        f"{(x1 - x0) / width:.6f} {(y1 - y0) / height:.6f}\n"
        for c, x0, y0, x1, y1 in boxes
    )


def write_atomic(path, data):
    tmp = path.with_name(f".{path.name}.tmp")
    tmp.write_bytes(data)
    os.replace(tmp, path)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("out", help="folder to write images/ and labels/ into")
    parser.add_argument("--count", type=int, default=300)
    parser.add_argument("--seed", type=int, default=700_000, help="scene seed of screenshot 0")
    args = parser.parse_args(argv)
    out = pathlib.Path(args.out)
    (out / "images").mkdir(parents=True, exist_ok=True)
    (out / "labels").mkdir(parents=True, exist_ok=True)
    targets = 0
    for i in range(args.count):
        image, boxes = screenshot(args.seed + i)
        ok, png = cv2.imencode(".png", image)
        if not ok:
            raise SystemExit(f"could not encode screenshot {i}")
        height, width = image.shape[:2]
        # Image first: a label file never exists without its image.
        write_atomic(out / "images" / f"{i:04d}.png", png.tobytes())
        write_atomic(out / "labels" / f"{i:04d}.txt", label_text(boxes, width, height).encode())
        targets += len(boxes)
    print(f"wrote {args.count} screenshots with {targets} labelled targets to {out}")


if __name__ == "__main__":
    main()
