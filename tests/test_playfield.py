"""playfield: the synthetic play field, its ground truth, the ground-truth detector, the
simulated host and clock, the metrics and the demo run through tracker.Tracker."""

import datetime
import importlib.util
import itertools
import json
import pathlib

import cv2
import numpy as np
import pytest

import playfield
import tracker
from playfield import demo, video
from playfield.__main__ import main as playfield_main
from playfield.geometry import box_to_edges

FIELD = 640


def run_frames(n, **options):
    return list(playfield.Scene(**options).frames(n))


@pytest.fixture(scope="module")
def long_run():
    """300 frames of seed 3 (about ten seconds of play), shared by the read-only checks."""
    scene = playfield.Scene(seed=3)
    return scene, list(scene.frames(300))


# -- scene --------------------------------------------------------------------------------------


def test_same_seed_gives_identical_frames_and_other_seeds_differ():
    a, b, c = (run_frames(40, seed=s) for s in (7, 7, 8))
    for fa, fb in zip(a, b):
        assert fa.time_ms == fb.time_ms
        assert fa.truth == fb.truth
        assert np.array_equal(fa.image, fb.image)
    assert any(not np.array_equal(fa.image, fc.image) for fa, fc in zip(a, c))
    assert [f.time_ms for f in a] != [f.time_ms for f in c]


def test_captures_do_not_change_what_the_scene_spawns_later():
    # Without a binding cap on live targets (a capture frees a place under it).
    plain = playfield.Scene(seed=5, max_targets=50)
    hit = playfield.Scene(seed=5, max_targets=50)
    for _ in range(30):
        plain.step()
        hit.step()
    victim = hit.alive_ids()[0]
    hit.capture(victim)
    later_plain = list(plain.frames(150))
    later_hit = list(hit.frames(150))
    assert all(victim not in f.truth_by_id() for f in later_hit)
    for fp, fh in zip(later_plain, later_hit):
        assert fp.time_ms == fh.time_ms
        expected = [t for t in fp.truth if t.id != victim]
        # The captured target no longer hides anything, so only visibilities may grow.
        assert [(t.id, t.clas, t.box) for t in fh.truth] == [
            (t.id, t.clas, t.box) for t in expected
        ]
    with pytest.raises(KeyError):
        hit.capture(victim)


def test_frame_layout_and_clock(long_run):
    scene, frames = long_run
    for f in frames[:3]:
        assert f.image.shape == (720, 1280, 3) and f.image.dtype == np.uint8
    assert [f.index for f in frames] == list(range(len(frames)))
    dts = np.array([f.dt_ms for f in frames])
    assert np.allclose(np.diff([f.time_ms for f in frames]), dts[1:])
    assert 30 < dts.mean() < 37 and dts.std() > 1.0  # about 33 ms, with jitter
    assert dts.min() >= 16.5 and dts.max() <= 99.0
    assert playfield.Scene(seed=0, height=640).step().image.shape == (640, 1280, 3)
    with pytest.raises(ValueError):
        playfield.Scene(seed=0, height=600)


def test_pixels_that_differ_from_the_empty_field_lie_in_truth_boxes(long_run):
    scene, frames = long_run
    empty = scene.empty_field()
    checked = 0
    for f in frames[::15]:
        changed = np.any(f.image[:FIELD] != empty, axis=2)
        covered = np.zeros_like(changed)
        for t in f.truth:
            x0, y0, x1, y1 = box_to_edges(t.box)
            covered[y0:y1, x0:x1] = True
        assert not np.any(changed & ~covered)
        for t in f.truth:
            x0, y0, x1, y1 = box_to_edges(t.box)
            others = [o for o in f.truth if o.id != t.id and playfield.iou(o.box, t.box) > 0]
            if others:
                continue
            area = int(playfield.sprite(t.clas)[1].sum())
            drawn = int(changed[y0:y1, x0:x1].sum())
            # A sprite pixel may happen to equal the background pixel under it: allow 2 %.
            assert t.visibility * area * 0.98 <= drawn <= t.visibility * area + 1
            checked += 1
    assert checked > 20


def test_targets_move_as_the_game_does(long_run):
    _, frames = long_run
    speeds = {t.id: t.speed for f in frames for t in f.truth}
    assert all(0.05 <= abs(v) <= 0.5 for v in speeds.values())
    assert any(v > 0 for v in speeds.values())  # a few drift right
    on_path = [
        t
        for f in frames
        for t in f.truth
        if t.clas in playfield.BUFFS and t.box[2] == playfield.CLASS_BY_ID[t.clas].width
    ]
    assert len(on_path) > 50
    for t in on_path:
        assert abs(t.box[1] - playfield.path_y(t.box[0])) <= 1.0
    # Every target enters at the right edge: its first box touches column 1280.
    first = {}
    for f in frames[1:]:
        for t in f.truth:
            first.setdefault(t.id, t)
    born_late = [t for tid, t in first.items() if tid not in frames[0].truth_by_id()]
    assert born_late and all(box_to_edges(t.box)[2] == 1280 for t in born_late)
    assert any(f.truth and any(t.straddles_seam for t in f.truth) for f in frames)
    assert any(t.visibility < 0.9 for f in frames for t in f.truth)  # partial occlusion


def test_classes_and_sprites():
    ids = [c.id for c in playfield.CLASSES]
    assert len(set(ids)) == len(ids) >= 8
    assert set(playfield.DUALR) <= set(ids)
    assert len(set(ids) & set(playfield.BUFFS)) >= 2
    assert tracker.Track.BUFFS == list(playfield.BUFFS)
    assert tracker.Track.DUALR == list(playfield.DUALR)
    for a, b in itertools.combinations(ids, 2):
        (ia, _), (ib, _) = playfield.sprite(a), playfield.sprite(b)
        assert ia.shape != ib.shape or not np.array_equal(ia, ib)
    for cid in ids:
        image, mask = playfield.sprite(cid)
        cls = playfield.CLASS_BY_ID[cid]
        assert image.shape == (cls.height, cls.width, 3) and mask.shape == image.shape[:2]
        # The silhouette touches all four sides: the truth box is tight.
        assert mask[0].any() and mask[-1].any() and mask[:, 0].any() and mask[:, -1].any()
        assert np.array_equal(mask, image.max(axis=2) > 0)


def test_path_constants_match_the_trackers_coasting_curve():
    # The tracker's correct_buff example: x 200 with y offset 100 gives cy 416.
    assert int(playfield.path_y(200)) == 416
    assert 285 < min(playfield.path_y(x) for x in range(1280)) < 286
    assert 427 < max(playfield.path_y(x) for x in range(1280)) < 428


# -- ground-truth detector ------------------------------------------------------------------------


def frame_with(frames, predicate):
    return next(f for f in frames if any(predicate(t) for t in f.truth))


def test_records_are_in_window_coordinates_and_round_trip_to_the_frame(long_run):
    _, frames = long_run
    f = frame_with(frames, lambda t: t.straddles_seam and t.visibility >= 0.5)
    noise = playfield.DetectionNoise(min_width=1)
    left = playfield.truth_detections(f.truth, playfield.LEFT, noise=noise)
    right = playfield.truth_detections(f.truth, playfield.RIGHT, noise=noise)
    for clas, score, box in left + right:
        assert type(clas) is int and type(score) is float and all(type(v) is int for v in box)
        x0, y0, x1, y1 = box_to_edges(box)
        assert 0 <= x0 < x1 <= 640 and 0 <= y0 < y1 <= 640
    # Back in frame coordinates, the parts of each target cover exactly its truth box.
    parts = {}
    for clas, _, box in playfield.to_frame(left, 0) + playfield.to_frame(right, 640):
        parts.setdefault((clas, box[1]), []).append(box_to_edges(box))
    expected = [t for t in f.truth if t.visibility >= noise.min_visibility]
    assert len(left) + len(right) == len(expected) + sum(t.straddles_seam for t in expected)
    for t in expected:
        edges = parts[(t.clas, t.box[1])]
        union = (
            min(e[0] for e in edges),
            min(e[1] for e in edges),
            max(e[2] for e in edges),
            max(e[3] for e in edges),
        )
        assert playfield.edges_to_box(*union) == list(t.box)
        assert len(edges) == (2 if t.straddles_seam else 1)


def test_predictor_finds_its_window_from_the_view():
    scene = playfield.Scene(seed=2)
    frame = scene.step()
    predictor = playfield.GroundTruthPredictor(scene, seed=4)
    left, right = playfield.windows(frame.image)
    assert predictor.predict(left) == predictor.records(0)
    assert predictor.predict(right) == predictor.records(640)
    assert predictor.predict(right) != predictor.predict(left)
    with pytest.raises(ValueError, match="view"):
        predictor.predict(right.copy())
    assert predictor.predict(right.copy(), offset=640) == predictor.records(640)
    with pytest.raises(ValueError, match="640x640"):
        predictor.predict(frame.image[:640, :600])
    with pytest.raises(ValueError):
        playfield.windows(frame.image[:, :1200])


@pytest.mark.parametrize(
    "noise, check",
    [
        (playfield.DetectionNoise(miss_rate=1.0), lambda clean, noisy: noisy == []),
        (
            playfield.DetectionNoise(miss_rate=0.5),
            lambda clean, noisy: (
                0.3 < len(noisy) / len(clean) < 0.7 and all(r in clean for r in noisy)
            ),
        ),
        (
            playfield.DetectionNoise(false_positives=2.0),
            lambda clean, noisy: noisy[: len(clean)] == clean,
        ),
        (
            playfield.DetectionNoise(jitter_px=3.0),
            lambda clean, noisy: (
                len(noisy) == len(clean)
                and noisy != clean
                and all(a[0] == b[0] and abs(a[2][0] - b[2][0]) <= 15 for a, b in zip(clean, noisy))
            ),
        ),
        (playfield.DetectionNoise(min_visibility=1.01), lambda clean, noisy: noisy == []),
    ],
)
def test_injected_detector_errors(long_run, noise, check):
    _, frames = long_run
    windows = []
    for f in frames[::5]:
        for offset in (0, 640):
            rng_seed = [9, f.index, offset]
            windows.append(
                (
                    playfield.truth_detections(
                        f.truth, offset, rng=np.random.default_rng(rng_seed)
                    ),
                    playfield.truth_detections(
                        f.truth, offset, noise=noise, rng=np.random.default_rng(rng_seed)
                    ),
                )
            )
    clean = [r for c, _ in windows for r in c]
    assert len(clean) > 100
    if noise.false_positives:  # extras come after the true records of their window
        assert all(check(c, n) for c, n in windows)
        extras = sum(len(n) - len(c) for c, n in windows)
        assert 1.5 * len(windows) < extras < 2.5 * len(windows)  # Poisson, mean 2 per window
        for _, noisy in windows:
            for _, score, box in noisy:
                x0, y0, x1, y1 = box_to_edges(box)
                assert 0 <= x0 < x1 <= 640 and 0 <= y0 < y1 <= 640 and 0.5 <= score < 1
    else:
        assert check(clean, [r for _, n in windows for r in n])


def test_noisy_records_are_reproducible_from_the_seed():
    scene = playfield.Scene(seed=2)
    scene.step()
    noise = playfield.DetectionNoise(miss_rate=0.2, jitter_px=2, false_positives=1)
    a, b, c = (playfield.GroundTruthPredictor(scene, noise, seed=s) for s in (1, 1, 2))
    assert a.records(640) == b.records(640)
    assert a.records(640) == a.records(640)  # independent of call order and count
    assert any(a.records(o) != c.records(o) for o in (0, 640))


# -- host, clock, metrics -------------------------------------------------------------------------


def test_host_acts_on_a_confirmed_track_and_reports_the_capture_once():
    scene = playfield.Scene(seed=1)
    host = playfield.SimulatedHost(scene, cooldown_ms=0)
    frame = scene.step()
    target = max(frame.truth, key=lambda t: t.visibility)
    record = (
        11,
        target.clas,
        0.9,
        target.box[0],
        target.box[1],
        target.box[2],
        target.box[3],
        -0.2,
    )
    assert host.initial_response() == [0, 0, False, 0]
    assert host.respond([record]) == [0, 0, False, 0]  # seen once: not confirmed yet
    scene.step()
    assert host.respond([record]) == [0, 0, False, 0]
    scene.step()
    response = host.respond([record])
    assert response == [target.box[0], target.box[1], True, 1]
    assert [type(v) for v in response] == [int, int, bool, int]
    assert target.id not in scene.step().truth_by_id()
    assert host.respond([]) == [target.box[0], target.box[1], False, 1]
    assert host.captures == 1 and host.actions[0].captured_id == target.id


def test_host_miss_reports_no_capture():
    scene = playfield.Scene(seed=1)
    host = playfield.SimulatedHost(scene, cooldown_ms=0, confirm_frames=1)
    scene.step()
    empty = next(
        (x, y)
        for x in range(100, 1200, 7)
        for y in (20, 620)
        if scene.target_at(x, y, margin=4) is None
    )
    alive = scene.alive_ids()
    response = host.respond([(3, 7, 0.9, empty[0], empty[1], 40, 40, -0.1)])
    assert response == [empty[0], empty[1], False, 1]
    assert scene.alive_ids() == alive and scene.captured == [] and host.captures == 0


def test_simulated_clock_feeds_the_tracker_the_scene_time():
    scene = playfield.Scene(seed=1)
    saved = tracker.datetime
    with playfield.simulated_clock(tracker, scene) as clock:
        assert tracker.datetime is clock
        trk = tracker.Tracker({})
        start = trk.last_time
        for f in scene.frames(5):
            trk.predictor = playfield.GroundTruthPredictor(scene)
            before = trk.last_time
            trk(f.image, [0, 0, False, 0])
            assert (trk.last_time - before) == datetime.timedelta(milliseconds=f.dt_ms)
        assert trk.last_time - start == datetime.timedelta(milliseconds=scene.time_ms)
    assert tracker.datetime is saved


def info(tid, box, v=-0.2):
    return (tid, 7, 0.9, *box, v)


def truth(gid, box, visibility=1.0):
    return playfield.TargetTruth(gid, 7, tuple(box), visibility, -0.2)


def test_metrics_count_switches_misses_and_false_outputs():
    m = playfield.TrackingMetrics()
    a, b = [900, 300, 40, 40], [700, 100, 40, 40]
    m.update(0, [truth(1, a), truth(2, b)], [info(10, a), info(11, b)])
    m.update(1, [truth(1, a), truth(2, b)], [info(12, a), info(11, [300, 500, 40, 40])])
    m.update(2, [truth(1, a), truth(2, b, visibility=0.1)], [info(12, a), info(11, b)])
    m.update(3, [truth(3, [300, 300, 40, 40])], [])  # only ever seen in the left half
    s = m.summary()
    assert s["id_switches"] == 1 and m.switch_log == [(1, 1, 10, 12)]
    assert s["gt_instances"] == 5 and s["matched_instances"] == 4
    assert s["false_positive_outputs"] == 1
    assert s["output_precision"] == pytest.approx(1 - 1 / 5)
    assert s["gt_targets_left_only"] == 1


def test_metrics_burn_in_frames_teach_pairs_but_are_not_scored():
    m = playfield.TrackingMetrics(burn_in=2)
    a = [900, 300, 40, 40]
    m.update(0, [truth(1, a)], [info(10, a)])
    m.update(1, [truth(1, a)], [info(11, a), info(12, [300, 500, 40, 40])])
    m.update(2, [truth(1, a)], [info(11, a)])
    m.update(3, [truth(1, a)], [info(13, a)])
    s = m.summary()
    assert (s["frames"], s["scored_frames"], s["gt_instances"]) == (4, 2, 2)
    assert s["false_positive_outputs"] == 0 and m.switch_log == [(3, 1, 11, 13)]


def test_metrics_keep_a_pair_while_two_targets_overlap():
    m = playfield.TrackingMetrics()
    m.update(
        0,
        [truth(1, [900, 300, 40, 40]), truth(2, [960, 300, 40, 40])],
        [info(10, [900, 300, 40, 40]), info(11, [960, 300, 40, 40])],
    )
    # Target 2 passes target 1: both tracks overlap both targets; the old pairs still hold.
    m.update(
        1,
        [truth(1, [910, 300, 40, 40]), truth(2, [920, 300, 40, 40])],
        [info(10, [921, 300, 40, 40]), info(11, [909, 300, 40, 40])],
    )
    assert m.summary()["id_switches"] == 0


# -- the demo through tracker.Tracker -------------------------------------------------------------


def test_demo_command_writes_video_and_metrics(tmp_path, capsys):
    assert (
        playfield_main(
            [
                "demo",
                "--frames",
                "12",
                "--seed",
                "2",
                "--out",
                str(tmp_path),
                "--detector",
                "truth",
                "--jitter",
                "1",
            ]
        )
        == 0
    )
    printed = capsys.readouterr()
    assert "12/12 frames" in printed.err
    metrics = json.loads((tmp_path / "metrics.json").read_text())
    assert metrics["frames"] == 12 and metrics["seed"] == 2 and metrics["detector"] == "truth"
    assert "playfield_counts" not in metrics  # only the published figures are written
    tracker_ms = metrics["time_ms"]["tracker"]
    assert 0 < tracker_ms["median"] <= tracker_ms["p95"] <= tracker_ms["max"]
    assert f"median {tracker_ms['median']:.3f} ms" in printed.out
    # The CPU budget: detector (every thread of the process while it runs) plus tracker CPU.
    budget = metrics["cpu_budget"]
    assert budget["frame_cpu_ms"] >= budget["tracker_cpu_ms"] > 0
    assert budget["share_of_60fps_frame"] == pytest.approx(
        budget["frame_cpu_ms"] * 60 / 1000, abs=1e-3
    )
    assert "CPU budget per frame (median): detector " in printed.out
    capture = cv2.VideoCapture(str(tmp_path / metrics["files"]["video"]))
    if importlib.util.find_spec("imageio_ffmpeg"):
        assert metrics["files"]["video_codec"] == "H.264"
        assert capture.get(cv2.CAP_PROP_FOURCC) == cv2.VideoWriter_fourcc(*"h264")
    else:
        assert any(note.startswith("video is ") for note in metrics["notes"])
    frames = 0
    while capture.read()[0]:
        frames += 1
    capture.release()
    assert frames == 12
    assert len((tmp_path / "gt.txt").read_text().splitlines()) > 12


def test_demo_detector_threads_reach_the_predictor(monkeypatch):
    """The model detector with chosen threads: the tracker's own Predictor (its four settings
    by keyword) plus the threads, and the same detections as the default session."""
    made = []
    real = tracker.Predictor

    def spy(**kwargs):
        made.append(kwargs)
        return real(**kwargs)

    monkeypatch.setattr(tracker, "Predictor", spy)
    runs = [
        demo.run(4, seed=3, detector="model", progress=False, **t)
        for t in ({}, {"detector_threads": 1})
    ]
    assert made == [made[0], dict(made[0], threads=1, spinning=None)]
    assert runs[0]["detections"] == runs[1]["detections"]


def test_a_model_file_of_ones_own_reaches_the_demo_and_the_model_stream(tmp_path):
    """--model: the named file is the detector (here a copy of the bundled one: the same
    detections), recorded in the summary; the compare tool's model stream is named after it
    and cached under its own digest."""
    from playfield import compare

    bundled = pathlib.Path(tracker.__file__).parent / "pelmox_fp32.onnx"
    own = tmp_path / "own_fp32.onnx"
    own.write_bytes(bundled.read_bytes())
    runs = [
        demo.run(4, seed=3, detector="model", progress=False, **m) for m in ({}, {"model": own})
    ]
    assert runs[1]["model"] == str(own) and runs[0]["model"] is None
    assert runs[0]["detections"] == runs[1]["detections"]
    stream = compare.stream_for("model", 3, 2, model=own, cache_dir=tmp_path / "cache")
    assert stream.name == f"model ({own})" and len(stream.detections) == 3
    assert compare.model_digest(tracker, "fp32", own) == compare.model_digest(tracker, "fp32")


def test_demo_runs_are_deterministic():
    a = demo.run(40, seed=4, progress=False)
    b = demo.run(40, seed=4, progress=False)
    for key in ("id_switches", "coverage", "output_precision", "id_switch_log"):
        assert a["playfield_counts"][key] == b["playfield_counts"][key]
    assert a["captures"] == b["captures"] and a.get("tracking") == b.get("tracking")


def test_tracker_keeps_ids_on_ground_truth():
    """100 frames each of eight scenes with around ten targets: seam merging, overtaking on
    the shared path, occlusion by posts and captures, with exact detections (2 px jitter in
    the last two). The first 15 frames are not scored: at start-up every target opens a
    tentative track at once and the tracker's class-blind greedy matching of tentative tracks
    can shift them along a whole row of neighbours (one such start gives 21 switches).
    Afterwards the switches that remain come from same-class neighbours merged at the seam and
    from targets overtaking on the shared path, a few per thousand frames; a regression in the
    gates, the class test or the seam merge gives dozens."""
    switches = []
    for seed in range(1, 9):
        noise = playfield.DetectionNoise(jitter_px=2.0 if seed > 6 else 0.0)
        m = demo.run(100, seed=seed, noise=noise, progress=False, burn_in=15)["playfield_counts"]
        assert m["gt_targets"] >= 6 and m["scored_frames"] == 85
        assert m["coverage"] >= 0.97, seed
        assert m["targets_mostly_tracked"] >= 0.9, seed
        assert m["id_switches"] <= 3, (seed, m["id_switch_log"])
        switches.append(m["id_switches"])
    assert sum(switches) <= 8, switches


# -- the demo video --------------------------------------------------------------------------------


def _contrast(a, b):
    def luminance(color):
        def linear(c):
            c /= 255.0
            return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4

        blue, green, red = (linear(float(c)) for c in color)
        return 0.2126 * red + 0.7152 * green + 0.0722 * blue

    hi, lo = sorted((luminance(a), luminance(b)), reverse=True)
    return (hi + 0.05) / (lo + 0.05)


def test_label_text_contrasts_with_every_track_colour():
    # WCAG's 4.5:1 for normal text, over every hue the track colours cycle through
    for track_id in range(180):
        background = video.track_color(track_id)
        assert _contrast(background, video.text_color(background)) >= 4.5, track_id


@pytest.mark.parametrize(
    "boxes",
    [
        [(600, 300, 640, 340)] * 8,  # a crowd on one spot
        [(-30, 0, 10, 40), (1250, 2, 1290, 30), (1270, 600, 1300, 650)],  # corners and edges
        [(100 + 3 * k, 200 + 2 * k, 140 + 3 * k, 240 + 2 * k) for k in range(6)],  # staircase
    ],
)
def test_labels_stay_inside_the_field_and_do_not_overlap(boxes):
    placer = video.LabelPlacer(1280, 640)
    rects = [
        placer.place(f"#{k} twin_b -0.25 px/ms", x0, y0, y1)
        for k, (x0, y0, _, y1) in enumerate(boxes)
    ]
    for x0, y0, x1, y1 in rects:
        assert 0 <= x0 < x1 <= 1280 and 0 <= y0 < y1 <= 640
    for a, b in itertools.combinations(rects, 2):
        assert not (a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]), (a, b)


class _Stream:
    def __init__(self, tty):
        self.tty, self.text = tty, ""

    def isatty(self):
        return self.tty

    def write(self, text):
        self.text += text

    def flush(self):
        pass


@pytest.mark.parametrize("tty", [True, False])
def test_progress_redraws_only_on_a_terminal(tty):
    """On a terminal the bar is redrawn in place with a carriage return; written to a log or a
    pipe it is a line at each tenth, with no carriage return."""
    stream = _Stream(tty)
    for done in range(1, 251):
        demo._progress(done, 250, stream)
    assert stream.text.endswith("] 250/250 frames\n")
    if tty:
        assert stream.text.count("\r") == 250
    else:
        assert "\r" not in stream.text
        assert stream.text.count("\n") == 10


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (["demo", "--height", "600"], "--height must be at least 640"),
        (["demo", "--miss-rate", "1.5"], "--miss-rate must lie between 0 and 1"),
        (["compare", "--jitter", "-1"], "--jitter and --false-positives must be >= 0"),
        (["demo", "--frames", "0"], "--frames must be at least 1"),
        (["demo", "--detector-threads", "0"], "--detector-threads must be from 1 to 256"),
        (
            ["demo", "--detector", "truth", "--detector-threads", "1"],
            "--detector-threads applies to --detector model",
        ),
    ],
)
def test_a_wrong_value_is_a_usage_error(argv, message, capsys):
    with pytest.raises(SystemExit) as stopped:
        playfield_main(argv)
    assert stopped.value.code == 2 and message in capsys.readouterr().err


@pytest.mark.parametrize("command", ["demo", "compare"])
def test_every_option_has_help(command, capsys):
    with pytest.raises(SystemExit):
        playfield_main([command, "--help"])
    text = capsys.readouterr().out.split("options:\n", 1)[1]
    blocks: list[list[str]] = []
    for line in text.splitlines():
        if line.startswith("  -"):
            blocks.append(line.split())
        elif blocks:
            blocks[-1] += line.split()  # help that did not fit beside the option
    # each block: the option, its metavar (if it takes a value), then the help words
    undocumented = [b[0] for b in blocks if len(b) < 3 or (len(b) == 3 and b[2].isupper())]
    assert len(blocks) >= 10 and not undocumented
