"""Labelled screenshots of a real game, for training a detector on it.

    python -m playfield screens --game Freeway --seeds 1-20 --out build/screens/freeway

writes the host frames of each seed's play (the real-game source, `playfield.games`) as
OUT/images/<game>_<seed>_<frame>.png, 1280 x 640, with OUT/labels/<same name>.txt in the YOLO
format that `tools/train_detector.py train --data OUT` reads: one line `index cx cy w h` per
target, the index into the game's classes (`--classes`, printed at the end and written to
OUT/classes.txt) and the box normalised by the frame's width and height.

The labelling rule is the source's truth rule, as the truth detector applies it: a target is
labelled when at least a quarter of its box's columns differ from the play's background
(`MIN_VISIBILITY`), with the box of what the screen draws of it. That leaves out what the
screen does not show: an object the game does not draw in this frame (flicker: its columns are
the background's), the part of the screen the console blanks (the first 8 columns), an object
hidden behind another of the background's colour. A target shown but less visible than that
(a car wrapping in at the screen's edge) is not required of a detector, nor held against one
that finds it: it goes to OUT/ignore/<same name>.txt, in the same format, which the training
tool reads as neither a target nor background. A play's frames are taken every `--every`th
frame (consecutive frames of a game differ by a pixel or two), after `--skip`-frame steps as the
comparison plays them.
"""

from __future__ import annotations

import pathlib
from collections.abc import Callable, Sequence
from dataclasses import dataclass

import cv2

from .detection import DetectionNoise
from .geometry import box_to_edges
from .scene import TargetTruth

MIN_VISIBILITY = DetectionNoise().min_visibility  # the truth detector's rule, 0.25


def label_lines(
    truth: Sequence[TargetTruth],
    classes: Sequence[int],
    width: int,
    height: int,
    *,
    ignored: bool = False,
) -> list[str]:
    """The YOLO label lines of a frame's truth: the targets at least MIN_VISIBILITY visible,
    their class as an index into `classes`; with `ignored`, those shown but less visible."""
    lines = []
    for t in truth:
        if (t.visibility < MIN_VISIBILITY) != ignored:
            continue
        x0, y0, x1, y1 = box_to_edges(t.box)
        x0, x1 = max(x0, 0), min(x1, width)
        y0, y1 = max(y0, 0), min(y1, height)
        if x1 <= x0 or y1 <= y0:
            continue
        lines.append(
            f"{classes.index(t.clas)} {(x0 + x1) / 2 / width:.6f} {(y0 + y1) / 2 / height:.6f} "
            f"{(x1 - x0) / width:.6f} {(y1 - y0) / height:.6f}\n"
        )
    return lines


@dataclass(frozen=True)
class Screens:
    """What write_screens wrote."""

    game: str
    screens: int
    labels: int
    class_ids: tuple[int, ...]  # the class id of each label index
    class_names: tuple[str, ...]


def write_screens(
    game: str,
    seeds: Sequence[int],
    out: str | pathlib.Path,
    *,
    frames: int = 300,
    every: int = 10,
    skip: int = 2,
    progress: Callable[[str], object] | None = None,
) -> Screens:
    """Writes every `every`th of the first `frames` host frames of each seed's play of `game`
    into `out`, labelled."""
    from .games import GameSource, game_name

    name = game_name(game)
    root = pathlib.Path(out)
    for part in ("images", "labels", "ignore"):
        (root / part).mkdir(parents=True, exist_ok=True)
    screens = labels = 0
    class_ids: tuple[int, ...] = ()
    class_names: tuple[str, ...] = ()
    for seed in seeds:
        with GameSource(name, seed, skip=skip) as source:
            class_ids = tuple(c.id for c in source.classes)
            class_names = tuple(c.name for c in source.classes)
            for frame in source.frames(frames):
                if frame.index % every:
                    continue
                stem = f"{name.lower()}_{seed}_{frame.index:05d}"
                height, width = frame.image.shape[:2]
                lines = label_lines(frame.truth, class_ids, width, height)
                if not cv2.imwrite(str(root / "images" / f"{stem}.png"), frame.image):
                    raise OSError(f"could not write {root / 'images' / stem}.png")
                (root / "labels" / f"{stem}.txt").write_text("".join(lines))
                shown = label_lines(frame.truth, class_ids, width, height, ignored=True)
                ignore = root / "ignore" / f"{stem}.txt"
                if shown:
                    ignore.write_text("".join(shown))
                elif ignore.exists():  # from an earlier run into the same folder
                    ignore.unlink()
                screens += 1
                labels += len(lines)
        if progress:
            progress(f"{name} seed {seed}: {screens} screens, {labels} labels so far")
    (root / "classes.txt").write_text("".join(f"{n}\n" for n in class_names))
    return Screens(name, screens, labels, class_ids, class_names)
