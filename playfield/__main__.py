"""Command line: `python -m playfield demo --frames N --seed S --out DIR --detector truth
[--refine]`, `python -m playfield compare --frames N --seeds 1-11 --out DIR`,
`python -m playfield compare --matrix --seeds 1-5`,
`python -m playfield screens --game NAME --seeds 1-20 --out DIR` and
`python -m playfield live --game NAME --seconds 5`."""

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
    demo.add_argument("--seed", type=int, default=1, help="scene seed (default 1)")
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
    demo.add_argument(
        "--detector-threads",
        type=int,
        default=None,
        help="ONNX Runtime threads of the model's session, 1 to 256 (with --detector model; "
        "default: ONNX Runtime's own choice, as a Tracker makes it)",
    )
    demo.add_argument(
        "--model",
        default=None,
        help="the model's ONNX file (with --detector model; default the bundled one for "
        "--precision)",
    )
    demo.add_argument("--height", type=int, default=720, help="frame rows (>= 640)")
    demo.add_argument(
        "--miss-rate",
        type=float,
        default=0.0,
        help="chance that the truth detector drops a target (0 to 1; --detector truth)",
    )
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
    cmp.add_argument(
        "--frames",
        type=int,
        default=None,
        help="frames per stream (default 600; 450 per cell with --matrix)",
    )
    cmp.add_argument("--seed", type=int, default=1, help="scene seed (default 1; see --seeds)")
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
    cmp.add_argument(
        "--precision", default="fp32", choices=("fp32", "int8"), help="model stream's detector"
    )
    cmp.add_argument(
        "--model",
        default=None,
        help="the model stream's ONNX file (default the module's bundled one for --precision)",
    )
    cmp.add_argument(
        "--miss-rate",
        type=float,
        default=NOISY.miss_rate,
        help=f"noisy stream: chance to drop a target (default {NOISY.miss_rate:g})",
    )
    cmp.add_argument(
        "--jitter",
        type=float,
        default=NOISY.jitter_px,
        help=f"noisy stream: centre jitter in px, std (default {NOISY.jitter_px:g})",
    )
    cmp.add_argument(
        "--false-positives",
        type=float,
        default=NOISY.false_positives,
        help=f"noisy stream: mean spurious records per window (default {NOISY.false_positives:g})",
    )
    cmp.add_argument(
        "--matrix",
        action="store_true",
        help="instead of the two streams, a grid of play conditions (frame interval x targets "
        "x detector noise, and host stalls) on noisy-truth streams; writes matrix.md, "
        "matrix.json and the heatmap matrix.png",
    )
    cmp.add_argument(
        "--games",
        default=None,
        help="instead of the play field, real Atari games (comma-separated, any case, or 'all': "
        "Freeway, Carnival, Atlantis, Asterix, Seaquest, DemonAttack, SpaceInvaders) on "
        "noisy-truth streams, every target scored from its first frame; writes games.md, "
        "games.json and the heatmap games.png (needs the games extra)",
    )
    cmp.add_argument(
        "--settings",
        default=None,
        help='refined settings added to {"refine": true}, as a JSON object '
        "(e.g. '{\"position_noise\": 2}')",
    )
    screens = sub.add_parser(
        "screens",
        help="labelled screenshots of a real game for tools/train_detector.py (games extra)",
    )
    screens.add_argument("--game", required=True, help="a game of the comparison, any case")
    screens.add_argument("--seeds", required=True, help="plays, e.g. 1-20 or 1,3,7")
    screens.add_argument("--out", required=True, help="the folder (images/, labels/)")
    screens.add_argument(
        "--frames", type=int, default=300, help="host frames played per seed (default 300)"
    )
    screens.add_argument(
        "--every", type=int, default=10, help="one screenshot every this many frames (default 10)"
    )
    screens.add_argument(
        "--skip", type=int, default=2, help="emulator frames per host frame (default 2)"
    )
    live = sub.add_parser(
        "live",
        help="a real game at its 60 Hz and the tracker on the wall clock (games extra)",
    )
    live.add_argument("--game", required=True, help="a game of the comparison, any case")
    live.add_argument(
        "--seconds", type=float, default=5.0, help="seconds of play (default 5, at most 3600)"
    )
    live.add_argument("--seed", type=int, default=1, help="the play (default 1)")
    live.add_argument(
        "--detector",
        default=None,
        help="truth (the game's truth, exact) or an ONNX detector file (default: the game's "
        "trained file in models/games when there is one, else truth)",
    )
    live.add_argument(
        "--detector-threads",
        type=int,
        default=None,
        help="ONNX Runtime threads of a detector file's session, 1 to 256 (default: ONNX "
        "Runtime's own choice)",
    )
    live.add_argument(
        "--refine", action="store_true", help='the refined tracking mode, Tracker({"refine": True})'
    )
    live.add_argument("--video", default=None, help="write a video of the run here (.mp4)")
    args = parser.parse_args(argv)
    if args.command == "screens":
        return screens_main(parser, args)
    if args.command == "live":
        return live_main(parser, args)
    if args.frames is not None and args.frames < 1:
        parser.error("--frames must be at least 1")
    if args.command == "demo" and args.height < 640:
        parser.error("--height must be at least 640 (the play field's rows)")
    if args.command == "demo" and args.detector_threads is not None:
        if not 1 <= args.detector_threads <= 256:
            parser.error("--detector-threads must be from 1 to 256")
        if args.detector != "model":
            parser.error("--detector-threads applies to --detector model")
    if args.command == "demo" and args.model is not None and args.detector != "model":
        parser.error("--model applies to --detector model")
    if not 0.0 <= args.miss_rate <= 1.0:
        parser.error("--miss-rate must lie between 0 and 1")
    if args.jitter < 0 or args.false_positives < 0:
        parser.error("--jitter and --false-positives must be >= 0")
    if args.command == "compare" and args.settings is not None:
        import json

        try:
            args.settings = json.loads(args.settings)
        except json.JSONDecodeError as exc:
            parser.error(f"--settings is not JSON: {exc}")
        if not isinstance(args.settings, dict):
            parser.error("--settings must be a JSON object")
    if args.command == "compare" and args.seeds:
        from .compare import parse_seeds

        try:
            args.seeds = parse_seeds(args.seeds)
        except ValueError as exc:
            parser.error(f"--seeds: {exc}")
    if args.command == "compare" and args.model is not None and (args.matrix or args.games):
        parser.error("--model names the play field's model stream (not --matrix or --games)")
    if args.command == "compare" and args.games is not None:
        if args.matrix:
            parser.error("--games and --matrix are separate grids: give one")
        try:
            args.games = game_names(args.games)
        except ValueError as exc:
            parser.error(f"--games: {exc}")
        return matrix_main(args, games=args.games)
    if args.command == "compare" and args.matrix:
        return matrix_main(args)
    if args.frames is None:
        args.frames = 600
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
        detector_threads=args.detector_threads,
        model=args.model,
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


def screens_main(parser: argparse.ArgumentParser, args: argparse.Namespace) -> int:
    from .compare import parse_seeds

    if min(args.frames, args.every, args.skip) < 1:
        parser.error("--frames, --every and --skip must be at least 1")
    try:
        seeds = parse_seeds(args.seeds)
    except ValueError as exc:
        parser.error(str(exc))
    game = one_game(parser, args.game)
    from .screens import write_screens

    done = write_screens(
        game,
        seeds,
        args.out,
        frames=args.frames,
        every=args.every,
        skip=args.skip,
        progress=lambda m: print(m, file=sys.stderr, flush=True),
    )
    ids = ",".join(str(c) for c in done.class_ids)
    print(
        f"wrote {done.screens} screenshots with {done.labels} labels to {args.out}; "
        f"train with: tools/train_detector.py train --data {args.out} --classes {ids}"
    )
    return 0


def live_main(parser: argparse.ArgumentParser, args: argparse.Namespace) -> int:
    import pathlib

    if not 0 < args.seconds <= 3600:
        parser.error("--seconds must be above 0 and at most 3600")
    game = one_game(parser, args.game)
    from .live import report, run
    from .matrix import game_model

    detector = args.detector
    if detector is None:
        detector = game_model(game) or "truth"
    elif detector != "truth" and not pathlib.Path(detector).is_file():
        parser.error(f"--detector: no such file: {detector!r} (or give truth)")
    if args.detector_threads is not None:
        if not 1 <= args.detector_threads <= 256:
            parser.error("--detector-threads must be from 1 to 256")
        if detector == "truth":
            parser.error("--detector-threads applies to a detector file")
    summary = run(
        game,
        seconds=args.seconds,
        seed=args.seed,
        detector=detector,
        detector_threads=args.detector_threads,
        refine=args.refine,
        video=args.video,
    )
    for line in report(summary):
        print(line)
    return 0


def compare_main(args: argparse.Namespace) -> int:
    import json
    from pathlib import Path

    from .compare import compare, report

    noise = DetectionNoise(
        miss_rate=args.miss_rate, jitter_px=args.jitter, false_positives=args.false_positives
    )
    streams = tuple(s.strip() for s in args.streams.split(",") if s.strip())
    seeds = args.seeds or [args.seed]
    rows, notes = compare(
        args.frames,
        streams=streams,
        seeds=seeds,
        precision=args.precision,
        model=args.model,
        noise=noise,
        progress=lambda m: print(m, file=sys.stderr, flush=True),
        cache_dir=None if args.no_cache else args.cache,
        settings=args.settings,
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


def one_game(parser: argparse.ArgumentParser, text: str) -> str:
    """The canonical name of the one game `--game` names, once the games' extra is there; a
    usage error otherwise."""
    try:
        names = game_names(text)
    except ValueError as exc:
        parser.error(str(exc))
    if len(names) != 1:
        parser.error("--game: one game")
    from .games import available

    missing = available()
    if missing:
        parser.error(missing)
    return names[0]


def game_names(text: str) -> list[str]:
    """The canonical names of a comma-separated list of games ('all': every game of the
    comparison); ValueError names an unknown one."""
    from .games import GAMES, game_name

    if text.strip().lower() == "all":
        return list(GAMES)
    names: list[str] = []
    for part in text.split(","):
        if part.strip() and game_name(part) not in names:
            names.append(game_name(part))
    if not names:
        raise ValueError("no game given")
    return names


def matrix_main(args: argparse.Namespace, games: list[str] | None = None) -> int:
    import json
    import time
    from pathlib import Path

    from . import evaluation
    from .matrix import game_cells, heatmap, markdown, run_matrix

    if not evaluation.available():
        print("the matrix needs TrackEval: pip install '.[compare]'", file=sys.stderr)
        return 2
    if games is not None:
        from .games import available

        missing = available()
        if missing is not None:
            print(f"the games need {missing}: pip install '.[games]'", file=sys.stderr)
            return 2
    seeds = args.seeds or [args.seed]
    frames = args.frames or (600 if games else 450)
    start = time.perf_counter()
    rows, names = run_matrix(
        seeds,
        frames=frames,
        cells=game_cells(games) if games else None,
        settings=args.settings,
        cache_dir=None if args.no_cache else args.cache,
        progress=lambda m: print(m, file=sys.stderr, flush=True),
    )
    seconds = time.perf_counter() - start
    text = markdown(rows, names)
    if games:
        setup = (
            f"{frames} host frames at 33 ms per cell (as many seconds at 16.7 ms), noisy truth "
            "of a seeded play, every visible target scored from its first frame"
        )
    else:
        setup = (
            f"{frames} frames per cell, noisy-truth streams; 10 targets = "
            "Scene(max_targets=10, spawn_per_s=2), 25 = (25, 5)"
        )
    text += (
        f"\n- HOTA / IDF1 in %, mean over the seeds {','.join(map(str, seeds))}; {setup}; "
        "light noise = miss 0.1, jitter 2 px, 0.3 false detections per window, heavy = miss "
        "0.25, jitter 4 px, 1 per window\n"
        f'- refined: `Tracker({{"refine": True{_extra(args.settings)}}})`; the margin is over '
        f"the best peer of the cell in each score; {seconds:.0f} s\n"
    )
    stem = "games" if games else "matrix"
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    (out / f"{stem}.md").write_text(text)
    heatmap(rows, names, out / f"{stem}.png")
    (out / f"{stem}.json").write_text(
        json.dumps(
            {
                "frames": frames,
                "seeds": seeds,
                "settings": args.settings or {},
                "rows": [
                    {"cell": row["cell"].name, "scores": row["scores"], "margin": row["margin"]}
                    for row in rows
                ],
            },
            indent=2,
        )
        + "\n"
    )
    print(text, end="")
    print(f"written to {out / f'{stem}.md'}, {out / f'{stem}.png'}")
    return 0


def _extra(settings: dict | None) -> str:
    return "".join(f", {json_key(k)}: {v!r}" for k, v in (settings or {}).items())


def json_key(key: str) -> str:
    return f'"{key}"'


if __name__ == "__main__":
    sys.exit(main())
