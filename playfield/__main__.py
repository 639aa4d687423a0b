"""Command line: `python -m playfield demo --frames N --seed S --out DIR --detector truth
[--refine]` and `python -m playfield compare --frames N --seeds 1-11 --out DIR`."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence

from .detection import DetectionNoise

NOISY = DetectionNoise(miss_rate=0.1, jitter_px=2.0, false_positives=0.3)


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m playfield")
    sub = parser.add_subparsers(dest="command", required=True)
    demo = sub.add_parser("demo", help="run a generated scene through tracker.Tracker")
    demo.add_argument(
        "--frames",
        type=int,
        default=600,
        help="frames to run (default 600: 20 s of simulated play, not the run time)",
    )
    demo.add_argument("--seed", type=int, default=1)
    demo.add_argument("--out", default="out/demo", help="output directory (default out/demo)")
    demo.add_argument(
        "--detector",
        default="model",
        choices=("truth", "model"),
        help="model (default): the module's bundled ONNX detector; "
        "truth: detections made from the ground truth",
    )
    demo.add_argument(
        "--precision",
        default="fp32",
        choices=("fp32", "int8"),
        help="model precision (with --detector model)",
    )
    demo.add_argument("--height", type=int, default=720, help="frame rows (>= 640)")
    demo.add_argument("--miss-rate", type=float, default=0.0)
    demo.add_argument("--jitter", type=float, default=0.0, help="centre jitter in px (std)")
    demo.add_argument(
        "--false-positives", type=float, default=0.0, help="mean spurious detections per window"
    )
    demo.add_argument(
        "--burn-in", type=int, default=0, help="frames at the start that the metrics do not score"
    )
    demo.add_argument(
        "--refine", action="store_true", help='the refined tracking mode, Tracker({"refine": True})'
    )
    demo.add_argument("--no-video", action="store_true", help="write no demo.mp4")
    demo.add_argument("--quiet", action="store_true", help="no progress bar")
    cmp = sub.add_parser(
        "compare",
        help="our tracker (both modes) against ByteTrack, Norfair, "
        "SORT and OC-SORT on the same detections",
    )
    cmp.add_argument("--frames", type=int, default=600)
    cmp.add_argument("--seed", type=int, default=1)
    cmp.add_argument(
        "--seeds",
        default=None,
        help="several seeds, e.g. 1-11 or 1,3,7: mean ± sd per cell (overrides --seed)",
    )
    cmp.add_argument(
        "--cache",
        default="build/compare-streams",
        help="directory that keeps each seed's detection streams between runs "
        "(default build/compare-streams)",
    )
    cmp.add_argument("--no-cache", action="store_true", help="make every stream afresh")
    cmp.add_argument(
        "--out",
        default="out/compare",
        help="writes compare.md and compare.json here (default out/compare)",
    )
    cmp.add_argument(
        "--streams",
        default="model,noisy",
        help="comma-separated: model (the module's ONNX detector), noisy (ground "
        "truth with misses, jitter and false positives)",
    )
    cmp.add_argument("--precision", default="fp32", choices=("fp32", "int8"))
    cmp.add_argument("--miss-rate", type=float, default=NOISY.miss_rate)
    cmp.add_argument("--jitter", type=float, default=NOISY.jitter_px)
    cmp.add_argument("--false-positives", type=float, default=NOISY.false_positives)
    args = parser.parse_args(argv)
    if args.command == "compare":
        return compare_main(args)

    from .demo import report, run

    noise = DetectionNoise(
        miss_rate=args.miss_rate, jitter_px=args.jitter, false_positives=args.false_positives
    )
    summary = run(
        args.frames,
        args.seed,
        args.out,
        detector=args.detector,
        precision=args.precision,
        noise=noise,
        height=args.height,
        video=not args.no_video,
        progress=not args.quiet,
        burn_in=args.burn_in,
        refine=args.refine,
    )
    for line in report(summary):
        print(line)
    files = summary["files"]
    video = f"{files['video']} ({files['video_codec']}), " if files["video"] else ""
    print(
        f"written to {args.out}: {video}{files['plot'] + ', ' if files['plot'] else ''}"
        "metrics.json, gt.txt, tracks.txt"
    )
    return 0


def compare_main(args: argparse.Namespace) -> int:
    import json
    from pathlib import Path

    from .compare import compare, parse_seeds, report

    noise = DetectionNoise(
        miss_rate=args.miss_rate, jitter_px=args.jitter, false_positives=args.false_positives
    )
    streams = tuple(s.strip() for s in args.streams.split(",") if s.strip())
    seeds = parse_seeds(args.seeds) if args.seeds else [args.seed]
    rows, notes = compare(
        args.frames,
        streams=streams,
        seeds=seeds,
        precision=args.precision,
        noise=noise,
        progress=lambda m: print(m, file=sys.stderr, flush=True),
        cache_dir=None if args.no_cache else args.cache,
    )
    text = report(rows, notes, args.frames, seeds[0], seeds)
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    (out / "compare.md").write_text(text)
    (out / "compare.json").write_text(
        json.dumps({"frames": args.frames, "seeds": seeds, "rows": rows, "notes": notes}, indent=2)
        + "\n"
    )
    print(text, end="")
    print(f"written to {out / 'compare.md'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
