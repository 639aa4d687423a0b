"""The comparison over a grid of play conditions: frame interval, crowd and detector noise.

One scene is rarely the scene a user meets. `run_matrix` runs every tracker of the comparison
over the cells of `CELLS` (frame intervals 16.7 / 33 / 66 / 100 ms x 10 / 25 targets x light /
heavy noise on the ground-truth detector, plus host stalls at 33 ms), on the noisy-truth
stream of each seed, and scores each run with TrackEval as `compare` does. Streams are cached
like the comparison's; so are the peers' scores, which depend only on the stream and the
peer's version, so that a rerun after a change to our tracker scores only our two modes.
"""

from __future__ import annotations

import statistics
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from . import evaluation, games
from .compare import PEERS, Ours, Refined, Stream, cached_stream, stream_for
from .detection import DetectionNoise

LIGHT = DetectionNoise(miss_rate=0.1, jitter_px=2.0, false_positives=0.3)
HEAVY = DetectionNoise(miss_rate=0.25, jitter_px=4.0, false_positives=1.0)
NOISE = {"light": LIGHT, "heavy": HEAVY}
# Scene crowds: the most targets alive at once and the spawn rate that keeps the field near it.
CROWDS = {10: 2.0, 25: 5.0}
STALLS = 0.15  # chance that a frame takes two intervals in the stall cells (default 0.02)


@dataclass(frozen=True)
class Cell:
    interval_ms: float
    targets: int
    noise: str  # a key of NOISE
    stall_rate: float = 0.02

    @property
    def name(self) -> str:
        stalls = f", stalls {self.stall_rate:.0%}" if self.stall_rate != 0.02 else ""
        return f"{self.interval_ms:g} ms, {self.targets} targets, {self.noise}{stalls}"

    def scene_args(self) -> dict[str, float]:
        return {
            "interval_ms": self.interval_ms,
            "stall_rate": self.stall_rate,
            "max_targets": self.targets,
            "spawn_per_s": CROWDS[self.targets],
        }

    def stream(self, seed: int, frames: int, tracker_module: Any, cache_dir: str | None) -> Stream:
        """The cell's noisy-truth stream of `frames` frames of the scene of `seed`."""
        return stream_for(
            "noisy",
            frames,
            seed,
            noise=NOISE[self.noise],
            tracker_module=tracker_module,
            cache_dir=cache_dir,
            scene_args=self.scene_args(),
        )


@dataclass(frozen=True)
class GameCell:
    """A real game (`playfield.games`) at a frame skip under one noise level, or on the game's
    own trained detector (noise "model": `game_model`). Every visible target is scored from its
    first frame: a game's targets enter from either side."""

    game: str  # a key of playfield.games.GAMES
    noise: str  # a key of NOISE, or "model"
    skip: int = 2  # emulator frames (60 Hz) per host frame

    @property
    def name(self) -> str:
        return f"{self.game}, {1000 * self.skip / 60:.1f} ms, {self.noise}"

    def stream(self, seed: int, frames: int, tracker_module: Any, cache_dir: str | None) -> Stream:
        """The cell's noisy-truth stream of the play of `seed`: `frames` host frames at skip 2,
        as many seconds of play at another skip."""
        game, skip = self.game, self.skip
        if self.noise == "model":
            model = game_model(game)
            if model is None:
                raise FileNotFoundError(f"no trained detector for {game} in {GAME_MODELS}")
            return stream_for(
                "model",
                frames * 2 // skip,
                seed,
                model=model,
                tracker_module=tracker_module,
                cache_dir=cache_dir,
                source=lambda: games.GameSource(game, seed, skip=skip),
                source_key=("game", games.SOURCE_VERSION, game, skip),
                every_target=True,
            )
        return stream_for(
            "noisy",
            frames * 2 // skip,
            seed,
            noise=NOISE[self.noise],
            tracker_module=tracker_module,
            cache_dir=cache_dir,
            source=lambda: games.GameSource(game, seed, skip=skip),
            source_key=("game", games.SOURCE_VERSION, game, skip),
            every_target=True,
        )


# The games of the comparison: each at a host's 33 ms, and those whose targets move fastest
# or manoeuvre also at 16.7 ms.
GAMES = tuple(games.GAMES)
FAST_GAMES = ("Freeway", "Atlantis", "DemonAttack")


# Detectors trained on a game's own screens, <game in lower case>_fp32.onnx (kept out of the
# wheel: they belong to the comparison, not to the module).
GAME_MODELS = Path(__file__).resolve().parent.parent / "models" / "games"


def game_model(game: str) -> Path | None:
    """The trained detector file of `game` (a canonical name), None when there is none."""
    path = GAME_MODELS / f"{game.lower()}_fp32.onnx"
    return path if path.is_file() else None


def game_cells(games: Iterable[str] = GAMES) -> tuple[GameCell, ...]:
    """The cells of the named games (canonical names), light and heavy noise, skip 2, and skip
    1 for FAST_GAMES; and for a game with a trained detector (`game_model`) its model stream
    at each of those skips."""
    cells: list[GameCell] = []
    for game in games:
        for skip in (2, 1) if game in FAST_GAMES else (2,):
            cells.extend(GameCell(game, noise, skip) for noise in NOISE)
            if game_model(game) is not None:
                cells.append(GameCell(game, "model", skip))
    return tuple(cells)


CELLS = tuple(
    Cell(interval, targets, noise)
    for interval in (16.7, 33.0, 66.0, 100.0)
    for targets in (10, 25)
    for noise in ("light", "heavy")
) + tuple(Cell(33.0, 25, noise, STALLS) for noise in ("light", "heavy"))


def stream_digest(stream: Stream) -> str:
    """SHA-256 prefix of what a tracker is scored on: truth, detections, times and rule."""
    import hashlib
    import pickle

    content = (stream.truth, stream.windows, stream.times_ms, stream.every_target)
    return hashlib.sha256(pickle.dumps(content, protocol=4)).hexdigest()[:16]


def run_matrix(
    seeds: Sequence[int],
    *,
    frames: int = 450,
    cells: Iterable[Cell | GameCell] | None = None,
    peers: Iterable[Any] | None = None,
    settings: dict[str, Any] | None = None,
    make_refined: Callable[[dict[str, Any]], Any] | None = None,
    tracker_module: Any = None,
    cache_dir: str | None = None,
    progress: Callable[[str], None] | None = None,
) -> tuple[list[dict[str, Any]], list[str]]:
    """Scores our two modes and every installed peer in each cell, averaged over `seeds`.
    `settings` are added to the refined mode's `{"refine": True}`; `make_refined(args)`, when
    given, builds the refined tracker from that dict instead of `tracker.Tracker`. Returns
    (rows, names): one row per cell with "cell" (the Cell), "scores" {tracker name: {"HOTA",
    "IDF1", ...} means}, and "margin" {peer name: (refined HOTA - peer HOTA, refined IDF1 -
    peer IDF1)}; `names` lists the trackers in column order (ours, refined, then the peers).
    `cells` and `peers` default to CELLS and compare.PEERS."""
    if tracker_module is None:
        import tracker as tracker_module
    say = progress or (lambda message: None)
    ours = Ours(tracker_module)
    extra = dict(settings or {})
    refined = Refined(tracker_module, extra)
    if make_refined is not None:
        refined.make = lambda args: make_refined(dict(args, refine=True, **extra))
    runners: list[Any] = [ours, refined]
    for peer in PEERS if peers is None else peers:
        try:
            runners.append(peer())
        except ImportError:
            say(f"{peer.name}: not installed, left out (pip install '.[compare]')")
    rows = []
    for cell in CELLS if cells is None else cells:
        per_seed: dict[str, list[dict[str, Any]]] = {r.name: [] for r in runners}
        for seed in seeds:
            say(f"{cell.name}, seed {seed}")
            stream = cell.stream(seed, frames, tracker_module, cache_dir)
            every = stream.every_target
            # The peers' scores are kept under what they depend on: the stream and its rule.
            digest = stream_digest(stream)
            outputs = {r.name: r.run(stream)[0] for r in (ours, refined)}
            scores = evaluation.evaluate_many(stream.truth, outputs, every_target=every)
            for runner in runners[2:]:
                key = ("peer", 2, runner.name, runner.version, digest)

                def compute(runner: Any = runner) -> dict[str, Any]:
                    out = {runner.name: runner.run(stream)[0]}
                    return evaluation.evaluate_many(stream.truth, out, every_target=every)[
                        runner.name
                    ]

                scores[runner.name] = cached_stream(cache_dir, key, compute, prefix="scores-")
            for name in per_seed:
                per_seed[name].append(scores[name])
        means = {
            name: {k: statistics.mean(r[k] for r in results) for k in ("HOTA", "IDF1", "AssA")}
            for name, results in per_seed.items()
        }
        top = means[refined.name]
        margin = {
            r.name: (top["HOTA"] - means[r.name]["HOTA"], top["IDF1"] - means[r.name]["IDF1"])
            for r in runners[2:]
        }
        rows.append({"cell": cell, "scores": means, "margin": margin})
    return rows, [r.name for r in runners]


def markdown(rows: list[dict[str, Any]], names: list[str]) -> str:
    """One row per cell: each tracker's HOTA / IDF1 and the refined mode's margin over the best
    peer (by HOTA, then IDF1, each on its own), in points."""
    short = {n: n.split(" (")[0] if "(ours)" not in n else n.replace(" (ours)", "") for n in names}
    head = ["cell"] + [short[n] for n in names] + ["refined - best peer"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for row in rows:
        s = row["scores"]
        cells = [row["cell"].name]
        for n in names:
            cells.append(f"{100 * s[n]['HOTA']:.1f} / {100 * s[n]['IDF1']:.1f}")
        margins = row["margin"]
        if margins:
            hota = min(m[0] for m in margins.values())
            idf1 = min(m[1] for m in margins.values())
            cells.append(f"{100 * hota:+.1f} / {100 * idf1:+.1f}")
        else:
            cells.append("–")
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def heatmap(rows: list[dict[str, Any]], names: list[str], path: str | Path) -> None:
    """Writes a PNG of the refined mode's margin over each peer (HOTA and IDF1 points, cells x
    peers); green where it leads, red where it trails, the colour full at 10 points."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import numpy as np

    peers = names[2:]
    labels = [row["cell"].name for row in rows]
    fig, axes = plt.subplots(1, 2, figsize=(4 + 1.6 * len(peers), 0.45 * len(rows) + 1.8))
    for ax, (k, metric) in zip(axes, enumerate(("HOTA", "IDF1"))):
        values = np.array([[100 * row["margin"][p][k] for p in peers] for row in rows])
        ax.imshow(values, cmap="RdYlGn", vmin=-10.0, vmax=10.0, aspect="auto")
        ax.set_xticks(range(len(peers)), [p.split(" (")[0] for p in peers])
        ax.set_yticks(range(len(labels)), labels if k == 0 else [""] * len(labels))
        ax.set_title(f"refined {metric} - peer {metric} (points)")
        for i in range(values.shape[0]):
            for j in range(values.shape[1]):
                shade = "white" if abs(values[i, j]) > 7 else "black"
                ax.text(
                    j, i, f"{values[i, j]:+.1f}", ha="center", va="center", fontsize=8, color=shade
                )
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
