"""playfield's scoring: TrackEval on a run, the detector's precision and recall, the timing plot
and the comparison against peer trackers. Tests that need an extra (TrackEval, matplotlib, a
peer) skip without it; the paths taken when an extra is missing are tested by hiding it."""

import json
import sys
from pathlib import Path

import pytest

import playfield
import tracker
from playfield import compare, demo, evaluation, matrix
from playfield.__main__ import main as playfield_main
from playfield.geometry import box_to_edges

PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


def truth(gid, box, visibility=1.0, clas=7):
    return playfield.TargetTruth(gid, clas, tuple(box), visibility, -0.2)


def ltwh(box):
    x0, y0, x1, y1 = box_to_edges(box)
    return (x0, y0, x1 - x0, y1 - y0)


def perfect_tracks(truth_frames):
    return [[(t.id, ltwh(t.box), 1.0) for t in frame] for frame in truth_frames]


@pytest.fixture
def two_targets():
    """Ten frames: targets 1 and 2 in the right window, 3 barely visible, 4 only ever in the
    left half (never required of the tracker)."""
    frames = []
    for k in range(10):
        frames.append(
            [
                truth(1, [1000 - 5 * k, 200, 40, 40]),
                truth(2, [900 - 5 * k, 450, 60, 30]),
                truth(3, [1100, 300, 40, 40], visibility=0.1),
                truth(4, [300 - 5 * k, 300, 40, 40]),
            ]
        )
    return frames


def hide(monkeypatch, module):
    """Makes `import module` fail for the test."""
    monkeypatch.setitem(sys.modules, module, None)


# -- TrackEval on a run -------------------------------------------------------------------------


def test_ground_truth_fed_back_as_tracks_scores_perfectly():
    pytest.importorskip("trackeval")
    frames = list(playfield.Scene(seed=2).frames(80))
    truth_frames = [f.truth for f in frames]
    s = evaluation.evaluate(truth_frames, perfect_tracks(truth_frames))
    assert (s["HOTA"], s["DetA"], s["AssA"], s["MOTA"], s["IDF1"]) == (1.0,) * 5
    assert (s["IDSW"], s["FP"], s["FN"]) == (0, 0, 0)
    assert s["gt_targets"] >= 5 and s["gt_instances"] > 300


def swap_after(k0):
    def edit(k, tracks):
        if k < k0:
            return tracks
        ids = {1: 2, 2: 1}
        return [(ids.get(tid, tid), box, score) for tid, box, score in tracks]

    return edit


@pytest.mark.parametrize(
    "edit, expected",
    [
        # Two tracks trade targets halfway: one switch per target, detection untouched.
        (swap_after(5), {"IDSW": 2, "FP": 0, "FN": 0}),
        # A new id for target 1 from frame 5 on.
        (
            lambda k, ts: [(tid + 10 * (tid == 1 and k >= 5), b, s) for tid, b, s in ts],
            {"IDSW": 1, "FP": 0, "FN": 0},
        ),
        # Target 2 dropped in three frames.
        (
            lambda k, ts: [r for r in ts if not (r[0] == 2 and k in (3, 4, 5))],
            {"IDSW": 0, "FP": 0, "FN": 3},
        ),
        # An output where nothing is.
        (
            lambda k, ts: ts + [(99, (600, 600, 20, 20), 0.9)] if k == 0 else ts,
            {"IDSW": 0, "FP": 1, "FN": 0},
        ),
        # Outputs on the barely visible and on the left-only target are neither hits nor errors.
        (lambda k, ts: ts, {"IDSW": 0, "FP": 0, "FN": 0}),
    ],
)
def test_evaluator_counts_identity_and_detection_errors(two_targets, edit, expected):
    pytest.importorskip("trackeval")
    tracks = [edit(k, ts) for k, ts in enumerate(perfect_tracks(two_targets))]
    s = evaluation.evaluate(two_targets, tracks)
    assert {key: s[key] for key in expected} == expected
    assert s["gt_targets"] == 2 and s["gt_instances"] == 20
    if expected["IDSW"]:
        assert s["IDF1"] < 1 and s["AssA"] < 1 and s["DetA"] == 1.0
    elif expected == {"IDSW": 0, "FP": 0, "FN": 0}:
        assert s["HOTA"] == 1.0


def test_burn_in_frames_and_eligibility_in_the_ground_truth_rows():
    # Target 5 starts in the left half and reaches the right window at frame 2 (a drifter);
    # target 6 starts on the right and runs left: required from its first frame on.
    frames = [
        [truth(5, [600 + 30 * k, 100, 40, 40]), truth(6, [660 - 30 * k, 500, 40, 40])]
        for k in range(4)
    ]
    rows = evaluation.truth_rows(frames, burn_in=1)
    assert [(r[0], r[1], r[7]) for r in rows] == [
        (2, 5, 8),
        (2, 6, 1),
        (3, 5, 1),
        (3, 6, 1),
        (4, 5, 1),
        (4, 6, 1),
    ]
    assert rows[0][2:6] == (610, 80, 40, 40)
    with pytest.raises(ValueError, match="3 frames of tracks for 4"):
        evaluation.evaluate(frames, [[]] * 3)


# -- detector precision and recall ----------------------------------------------------------------


@pytest.mark.parametrize(
    "detections, expected",
    [
        ([(7, 0.9, [1000, 200, 40, 40])], (1, 0, 0)),
        ([(7, 0.9, [1004, 203, 40, 40])], (1, 0, 0)),  # IoU 0.69
        ([(3, 0.9, [1000, 200, 40, 40])], (0, 1, 1)),  # wrong class
        ([(7, 0.9, [1015, 200, 40, 40])], (0, 1, 1)),  # IoU 0.45
        ([(7, 0.9, [1000, 200, 40, 40]), (7, 0.8, [1002, 200, 40, 40])], (1, 1, 0)),  # duplicate
        (
            [(7, 0.9, [1000, 200, 40, 40]), (7, 0.9, [500, 500, 40, 40])],
            (1, 0, 0),
        ),  # barely visible
        ([], (0, 0, 1)),
    ],
)
def test_detector_scores(detections, expected):
    frame = [truth(1, [1000, 200, 40, 40]), truth(2, [500, 500, 40, 40], visibility=0.1)]
    s = evaluation.detector_scores([frame], [detections])
    assert (s["true_positives"], s["false_positives"], s["false_negatives"]) == expected
    tp, fp, fn = expected
    assert s["recall"] == (round(tp / (tp + fn), 4) if tp + fn else None)
    assert s["precision"] == (round(tp / (tp + fp), 4) if tp + fp else None)


# -- the demo: plot and metrics -------------------------------------------------------------------


def test_timing_plot_is_a_png(tmp_path):
    pytest.importorskip("matplotlib")
    path = tmp_path / "t.png"
    assert demo.write_timing_plot(path, [0.3, 0.2, 12.0], [0.05, 0.0, 0.1])
    assert path.read_bytes()[:8] == PNG_MAGIC and path.stat().st_size > 5000


def test_demo_scores_the_run_with_trackeval_and_the_detector(tmp_path):
    pytest.importorskip("trackeval")
    pytest.importorskip("matplotlib")
    noise = playfield.DetectionNoise(miss_rate=0.2)
    m = demo.run(40, seed=3, out=tmp_path, video=False, progress=False, noise=noise)
    saved = json.loads((tmp_path / "metrics.json").read_text())
    tracking = m["tracking"]
    assert saved["tracking"] == tracking
    # TrackEval's figures in percent, under TrackEval's names
    assert 0 < tracking["HOTA"] <= 100 and 0 < tracking["IDF1"] <= 100
    assert tracking["MOTA"] <= 100 and tracking["IDSW"] >= 0 and tracking["CLR_FN"] > 0
    assert tracking["evaluator"].startswith("trackeval ")
    # Misses only: about a fifth of the targets are not found; the only wrong detections are
    # seam-straddling targets of which one half was missed.
    assert 98 < m["detections"]["precision"] <= 100 and 70 < m["detections"]["recall"] < 90
    assert m["files"]["plot"] == "timing.png"
    assert (tmp_path / "timing.png").read_bytes()[:8] == PNG_MAGIC
    assert not any("not installed" in note for note in m["notes"])


def test_demo_prints_the_figures_it_writes(tmp_path, capsys):
    pytest.importorskip("trackeval")
    assert (
        playfield_main(
            [
                "demo",
                "--frames",
                "30",
                "--out",
                str(tmp_path),
                "--no-video",
                "--detector",
                "truth",
                "--quiet",
            ]
        )
        == 0
    )
    out = capsys.readouterr().out
    m = json.loads((tmp_path / "metrics.json").read_text())
    for key in demo.TRACKEVAL_PERCENT:
        assert f"{key} {m['tracking'][key]:.1f}" in out
    for key in demo.TRACKEVAL_COUNTS:
        assert f"{key} {m['tracking'][key]}" in out
    assert f"precision {m['detections']['precision']:.1f} %" in out
    assert "id_switches" not in out and "coverage" not in out


def test_demo_refine_runs_the_refined_mode(tmp_path):
    noise = playfield.DetectionNoise(miss_rate=0.1, false_positives=0.5)
    specified, refined = (
        demo.run(
            40, seed=3, out=tmp_path / d, video=False, progress=False, noise=noise, refine=refine
        )
        for d, refine in (("a", False), ("b", True))
    )
    assert not specified["refine"] and refined["refine"]
    # A false detection right of the seam is an output of the specified mode on its birth
    # frame, never of the refined mode.
    assert (
        refined["playfield_counts"]["output_precision"]
        > specified["playfield_counts"]["output_precision"]
    )


def test_demo_without_the_extras_says_what_is_missing(tmp_path, monkeypatch, capsys):
    hide(monkeypatch, "trackeval")
    hide(monkeypatch, "matplotlib")
    assert (
        playfield_main(
            [
                "demo",
                "--frames",
                "10",
                "--out",
                str(tmp_path),
                "--no-video",
                "--detector",
                "truth",
                "--quiet",
            ]
        )
        == 0
    )
    out = capsys.readouterr().out
    assert "TrackEval is not installed" in out and "no timing plot" in out
    m = json.loads((tmp_path / "metrics.json").read_text())
    assert "tracking" not in m and m["files"]["plot"] is None
    assert not (tmp_path / "timing.png").exists()
    assert m["detections"]["precision"] == m["detections"]["recall"] == 100.0


# -- the comparison -------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def noisy_stream():
    noise = playfield.DetectionNoise(miss_rate=0.1, jitter_px=2.0, false_positives=0.5)
    return compare.make_stream(
        "noisy", 40, 5, predictor=lambda s: playfield.GroundTruthPredictor(s, noise, seed=5)
    ), noise


def test_replayed_stream_gives_our_tracker_exactly_its_own_outputs(noisy_stream):
    """The stream replayed through `detect` must track as the tracker does with the detector
    itself: same detections, same clock, same outputs."""
    stream, noise = noisy_stream
    scene = playfield.Scene(seed=5)
    direct = []
    with playfield.simulated_clock(tracker, scene):
        trk = tracker.Tracker({})
        trk.predictor = playfield.GroundTruthPredictor(scene, noise, seed=5)
        for frame in scene.frames(40):
            direct.append(evaluation.info_to_tracks(trk(frame.image, [0, 0, False, 0])))
    replayed, times = compare.Ours().run(stream)
    assert replayed == direct
    assert len(times) == 40 and all(t > 0 for t in times)
    assert sum(map(len, direct)) > 100


@pytest.mark.parametrize("peer", compare.PEERS, ids=lambda p: p.name)
def test_peer_tracks_the_stream(noisy_stream, peer):
    stream, _ = noisy_stream
    try:
        runner = peer()
    except ImportError:
        pytest.skip(f"{peer.name} not installed")
    frames, times = runner.run(stream)
    assert len(frames) == len(times) == 40
    for tracks in frames:
        ids = [tid for tid, _, _ in tracks]
        assert len(ids) == len(set(ids))
    # After start-up the peer reports a good part of what the detector finds (SORT, which
    # wants three detections in a row, the least), and nearly all of it lies on targets.
    assert sum(map(len, frames[10:])) > 0.5 * sum(map(len, stream.detections[10:]))
    on_target = total = 0
    for tracks, targets in zip(frames[10:], stream.truth[10:]):
        for _, (x0, y0, w, h), _ in tracks:
            box = playfield.edges_to_box(round(x0), round(y0), round(x0 + w), round(y0 + h))
            on_target += max(playfield.iou(box, t.box) for t in targets) > 0.5
            total += 1
    assert on_target > 0.9 * total


def test_compare_writes_a_table_and_names_what_it_skipped(tmp_path, capsys):
    assert (
        playfield_main(
            [
                "compare",
                "--frames",
                "12",
                "--streams",
                "noisy",
                "--no-cache",
                "--out",
                str(tmp_path),
            ]
        )
        == 0
    )
    text = (tmp_path / "compare.md").read_text()
    assert capsys.readouterr().out.startswith(text)
    saved = json.loads((tmp_path / "compare.json").read_text())
    rows, notes = saved["rows"], saved["notes"]
    lines = text.splitlines()
    assert lines[0].startswith("| detections | tracker | HOTA")
    assert len([line for line in lines if line.startswith("| noisy truth")]) == len(rows)
    names = [row["tracker"] for row in rows]
    assert names[0] == "tracker (ours)" and rows[0]["median_ms"] > 0
    for peer in compare.PEERS:  # each peer either ran or is named in a note
        assert (peer.name in names) != any(note.startswith(peer.name) for note in notes)
    if evaluation.available():
        assert all(row["HOTA"] is not None for row in rows)
    else:
        assert "–" in lines[2] and any("TrackEval" in note for note in notes)


def test_compare_skips_peers_and_scores_that_are_not_installed(monkeypatch):
    for module in ("supervision", "norfair", "sort_tracker", "trackeval"):
        hide(monkeypatch, module)
    rows, notes = compare.compare(6, 2, streams=("noisy",))
    assert [row["tracker"] for row in rows] == ["tracker (ours)", "tracker, refined (ours)"]
    assert rows[0]["HOTA"] is None and rows[0]["median_ms"] > 0
    assert len(notes) == 5 and all("pip install '.[compare]'" in note for note in notes)
    assert "| – |" in compare.markdown_table(rows)


def test_compare_over_seeds_gives_mean_and_sd_and_time_ratios(tmp_path):
    rows, notes = compare.compare(8, seeds=[1, 2], streams=("noisy",), peers=(), cache_dir=tmp_path)
    assert [row["tracker"] for row in rows] == ["tracker (ours)", "tracker, refined (ours)"]
    assert rows[0]["time_ratio"] == 1.0 and rows[1]["time_ratio"] > 0
    assert len(list(tmp_path.iterdir())) == 2  # one cached stream per seed
    again, _ = compare.compare(8, seeds=[1, 2], streams=("noisy",), peers=(), cache_dir=tmp_path)
    assert [r["IDSW"] for r in again] == [r["IDSW"] for r in rows]
    if evaluation.available():
        assert all(row["sd"]["HOTA"] is not None for row in rows)
        assert " ± " in compare.markdown_table(rows)
        assert "seeds 1-2; mean ± sd" in compare.report(rows, notes, 8, 1, [1, 2])


@pytest.mark.parametrize(
    ("text", "seeds"),
    [("1-5", [1, 2, 3, 4, 5]), ("1,3,7", [1, 3, 7]), ("1-3,9", [1, 2, 3, 9]), ("4", [4])],
)
def test_seed_lists(text, seeds):
    assert compare.parse_seeds(text) == seeds


@pytest.mark.parametrize("text", ["", "5-1", "a"])
def test_bad_seed_lists(text):
    with pytest.raises(ValueError):
        compare.parse_seeds(text)


def test_model_stream_is_skipped_with_a_note_when_the_model_cannot_load(monkeypatch):
    class Missing:
        def __init__(self, *args, **kwargs):
            raise FileNotFoundError("Can not create session")

    monkeypatch.setattr(tracker, "Predictor", Missing)
    rows, notes = compare.compare(4, 1, streams=("model",), peers=())
    assert rows == [] and any(note.startswith("model stream skipped") for note in notes)
    with pytest.raises(ValueError, match="unknown stream"):
        compare.compare(4, 1, streams=("video",), peers=())


def test_matrix_writes_its_table_heatmap_and_json(tmp_path, monkeypatch, capsys):
    """`compare --matrix` over two cells (the grid cut down, one peer): a row per cell with
    every tracker's HOTA / IDF1 and the refined margin, the heatmap, and the peers' scores
    cached beside the streams, so a second run scores only our modes."""
    pytest.importorskip("trackeval")
    cells = (matrix.Cell(16.7, 10, "heavy"), matrix.Cell(100.0, 10, "light", 0.15))
    monkeypatch.setattr(matrix, "CELLS", cells)
    monkeypatch.setattr(matrix, "PEERS", (compare.Sort,))
    argv = ["compare", "--matrix", "--frames", "15", "--seeds", "1,2", "--cache", str(tmp_path)]
    argv += ["--out", str(tmp_path / "out"), "--settings", '{"output_hits": 3}']
    assert playfield_main(argv) == 0
    text = (tmp_path / "out" / "matrix.md").read_text()
    assert capsys.readouterr().out.startswith(text)
    lines = text.splitlines()
    assert lines[0] == "| cell | tracker | tracker, refined | SORT | refined - best peer |"
    assert lines[2].startswith("| 16.7 ms, 10 targets, heavy | ")
    assert lines[3].startswith("| 100 ms, 10 targets, light, stalls 15% | ")
    assert '`Tracker({"refine": True, "output_hits": 3})`' in text
    assert (tmp_path / "out" / "matrix.png").read_bytes()[:4] == b"\x89PNG"
    saved = json.loads((tmp_path / "out" / "matrix.json").read_text())
    assert saved["seeds"] == [1, 2] and saved["settings"] == {"output_hits": 3}
    row = saved["rows"][0]
    scores = row["scores"]
    margin = scores["tracker, refined (ours)"]["HOTA"] - scores[compare.Sort.name]["HOTA"]
    assert row["margin"][compare.Sort.name][0] == pytest.approx(margin)
    cached = sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("scores-"))
    assert len(cached) == 4  # one per (cell, seed) for the one peer
    calls = []
    monkeypatch.setattr(compare.Sort, "run", lambda self, stream: calls.append(stream))
    rows, _ = matrix.run_matrix([1, 2], frames=15, cache_dir=str(tmp_path))
    assert calls == [] and [r["margin"] for r in rows] != []


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (["--seeds", "5-1"], "--seeds: empty seed range '5-1'"),
        (["--settings", "{nope"], "--settings is not JSON"),
        (["--settings", "[1]"], "--settings must be a JSON object"),
        (["--frames", "0"], "--frames must be at least 1"),
    ],
)
def test_compare_refuses_bad_options_with_a_usage_error(argv, message, capsys):
    with pytest.raises(SystemExit) as stopped:
        playfield_main(["compare", "--matrix", *argv])
    assert stopped.value.code == 2 and message in capsys.readouterr().err


def test_games_grid_scores_every_target_from_its_first_frame(tmp_path, monkeypatch, capsys):
    """`compare --games` on one game cut short (one peer): a row per noise level, the games'
    own files, and streams whose targets are scored from their first frame."""
    pytest.importorskip("trackeval")
    from playfield import games

    if games.available() is not None:
        pytest.skip(games.available())
    monkeypatch.setattr(matrix, "PEERS", (compare.Sort,))
    monkeypatch.setattr(matrix, "GAME_MODELS", tmp_path / "no-games")  # no trained files
    argv = ["compare", "--games", "space_invaders", "--frames", "12", "--cache", str(tmp_path)]
    assert playfield_main([*argv, "--out", str(tmp_path / "out")]) == 0
    text = (tmp_path / "out" / "games.md").read_text()
    assert capsys.readouterr().out.startswith(text)
    lines = text.splitlines()
    assert lines[2].startswith("| SpaceInvaders, 33.3 ms, light | ")
    assert lines[3].startswith("| SpaceInvaders, 33.3 ms, heavy | ")
    assert (tmp_path / "out" / "games.png").read_bytes()[:4] == b"\x89PNG"
    [stream] = [matrix.GameCell("SpaceInvaders", "light").stream(1, 12, tracker, str(tmp_path))]
    assert stream.every_target and len(stream.truth) == 12
    rows = evaluation.truth_rows(stream.truth, every_target=True)
    assert {r[7] for r in rows if r[8] >= 0.25} == {evaluation.PEDESTRIAN}
    assert matrix.game_cells(["Freeway"]) == (
        matrix.GameCell("Freeway", "light", 2),
        matrix.GameCell("Freeway", "heavy", 2),
        matrix.GameCell("Freeway", "light", 1),
        matrix.GameCell("Freeway", "heavy", 1),
    )


def test_a_game_with_a_trained_detector_gets_model_stream_cells(tmp_path, monkeypatch):
    """A file in models/games adds the game's model stream at each skip: the detector's own
    detections on the game's host frames through Tracker.detect, every target scored from its
    first frame (here the bundled file stands in for a trained one)."""
    from playfield import games

    if games.available() is not None:
        pytest.skip(games.available())
    monkeypatch.setattr(matrix, "GAME_MODELS", tmp_path / "games")
    assert matrix.game_model("Freeway") is None
    (tmp_path / "games").mkdir()
    bundled = Path(tracker.__file__).parent / "pelmox_fp32.onnx"
    (tmp_path / "games" / "freeway_fp32.onnx").write_bytes(bundled.read_bytes())
    cells = matrix.game_cells(["Freeway"])
    assert [(c.noise, c.skip) for c in cells] == [
        ("light", 2),
        ("heavy", 2),
        ("model", 2),
        ("light", 1),
        ("heavy", 1),
        ("model", 1),
    ]
    assert cells[2].name == "Freeway, 33.3 ms, model"
    stream = cells[2].stream(1, 4, tracker, str(tmp_path / "cache"))
    assert stream.name.endswith("freeway_fp32.onnx)") and stream.every_target
    assert len(stream.truth) == len(stream.windows) == 4
    with pytest.raises(FileNotFoundError, match="no trained detector for Atlantis"):
        matrix.GameCell("Atlantis", "model").stream(1, 4, tracker, None)


@pytest.mark.parametrize(
    ("text", "error"),
    [("all", None), ("FREEWAY,demon attack,freeway", None), ("pong", "unknown game 'pong'")],
)
def test_game_names(text, error):
    from playfield.__main__ import game_names

    if error is None:
        names = game_names(text)
        assert names == (list(matrix.GAMES) if text == "all" else ["Freeway", "DemonAttack"])
    else:
        with pytest.raises(ValueError, match=error):
            game_names(text)
