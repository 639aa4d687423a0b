"""Digest of a tracker's outputs over a set of noisy streams: two builds that print the same
digests returned the same records, frame by frame.

The streams are the matrix's play conditions (frame interval x crowd x detector noise, and
host stalls; `playfield.matrix.CELLS`) on ground-truth detections, made by the installed module's
specified seam merge; every tracker runs them through its whole cycle (`playfield.compare.Ours`)
and the `repr` of each frame's returned list is hashed. Run it under two builds (two
environments, or before and after a change) and compare the lines:

    python tools/output_digest.py                          # the specified mode
    python tools/output_digest.py --settings '{"refine": true}'
"""

from __future__ import annotations

import argparse
import hashlib
import json

from playfield.compare import Ours, stream_for
from playfield.matrix import CELLS, NOISE


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--settings", default="{}", help="the tracker's settings dict, as JSON")
    parser.add_argument("--frames", type=int, default=300, help="frames per stream")
    parser.add_argument("--seeds", default="1,2", help="comma-separated scene seeds")
    args = parser.parse_args()
    try:
        settings = json.loads(args.settings)
    except json.JSONDecodeError as exc:
        parser.error(f"--settings is not JSON: {exc}")
    if not isinstance(settings, dict):
        parser.error("--settings must be a JSON object")
    import tracker

    runner = Ours(tracker, make=lambda extra: tracker.Tracker(dict(extra, **settings)))
    total = hashlib.sha256()
    records = 0
    for seed in (int(s) for s in args.seeds.split(",")):
        for cell in CELLS:
            stream = stream_for(
                "noisy", args.frames, seed, noise=NOISE[cell.noise], scene_args=cell.scene_args()
            )
            frames, _ = runner.run(stream)
            digest = hashlib.sha256(repr(frames).encode()).hexdigest()
            total.update(digest.encode())
            records += sum(map(len, frames))
            print(f"seed {seed}, {cell.name}: {digest[:16]}")
    print(f"all: {total.hexdigest()[:16]} ({records} records)")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
