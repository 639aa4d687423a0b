"""playfield.games: real Atari games as a source of frames and truth.

The identity rule, the background and visibility, and the coordinate mapping are checked on small
synthetic inputs; a short Freeway stream checks the source itself where the emulator is installed.
"""

import cv2
import numpy as np
import pytest

from playfield.detection import DetectionNoise, GroundTruthPredictor, truth_detections
from playfield.games import (
    _MASKED,
    GAMES,
    GameSource,
    IdentityLinker,
    Sighting,
    available,
    drawn_edges,
    game_name,
    host_edges,
    host_y,
    masked_mode,
    pack_rgb,
    visibility,
    wrapped_edges,
)
from playfield.geometry import FIELD_HEIGHT, FIELD_WIDTH, box_to_edges
from playfield.sprites import BUFFS, CLASSES, DUALR, TargetClass

# -- names and the catalogue -----------------------------------------------------------------------


@pytest.mark.parametrize(
    ("text", "name"),
    [
        ("demon_attack", "DemonAttack"),
        ("demonattack", "DemonAttack"),
        ("Demon Attack", "DemonAttack"),
        ("FREEWAY", "Freeway"),
        ("space-invaders", "SpaceInvaders"),
        (" Sea quest ", "Seaquest"),
        ("SpaceInvaders", "SpaceInvaders"),
    ],
)
def test_game_name_ignores_case_and_separators(text, name):
    assert game_name(text) == name


@pytest.mark.parametrize("text", ["Pong", "", "demon attacks"])
def test_game_name_rejects_unknown_names_listing_the_games(text):
    with pytest.raises(ValueError) as info:
        game_name(text)
    assert all(name in str(info.value) for name in GAMES)


def test_every_game_has_own_class_ids_clear_of_the_special_ones():
    assert set(GAMES) == {
        "Freeway",
        "Carnival",
        "Atlantis",
        "Asterix",
        "Seaquest",
        "DemonAttack",
        "SpaceInvaders",
    }
    for name, spec in GAMES.items():
        assert game_name(name) == name == spec.name
        ids = [c.id for c in spec.classes]
        assert len(set(ids)) == len(ids), name
        assert all(i >= 10 and i not in BUFFS + DUALR for i in ids), name
        assert len({t.category for t in spec.targets}) == len(spec.targets), name


# -- identities ------------------------------------------------------------------------------------


def _linker(**gates):
    return IdentityLinker({category: gate for category, gate in gates.items()})


def test_linear_motion_keeps_ids_and_a_wrap_around_starts_a_new_one():
    linker = _linker(Car=(3.0, 1.0))
    ids = [linker.link([Sighting("Car", 150.0 + 2 * k, 40.0)])[0] for k in range(6)]
    assert len(set(ids)) == 1
    wrapped = linker.link([Sighting("Car", -2.0, 40.0)])[0]
    assert wrapped != ids[0]
    assert linker.link([Sighting("Car", 0.0, 40.0)]) == [wrapped]


def test_a_jump_across_the_vertical_gate_is_a_new_object():
    linker = _linker(Car=(3.0, 1.0))
    first = linker.link([Sighting("Car", 50.0, 40.0)])
    assert linker.link([Sighting("Car", 50.0, 42.0)]) != first


def test_crossing_objects_of_one_category_keep_their_ids():
    linker = _linker(Shark=(3.0, 3.0))
    frames = [
        [Sighting("Shark", 10.0 + 2 * k, 50.0), Sighting("Shark", 20.0 - 2 * k, 52.0)]
        for k in range(6)
    ]
    ids = [linker.link(f) for f in frames]
    assert all(pair == ids[0] for pair in ids)
    assert ids[0][0] != ids[0][1]


def test_the_assignment_is_optimal_not_greedy_nearest():
    # Greedy nearest pairs the new A with the old B (1 pixel) and leaves the new B out of reach.
    linker = _linker(Car=(3.0, 1.0))
    old = linker.link([Sighting("Car", 0.0, 0.0), Sighting("Car", 3.0, 0.0)])
    assert linker.link([Sighting("Car", 2.0, 0.0), Sighting("Car", 5.0, 0.0)]) == old


def test_categories_never_mix():
    linker = _linker(Duck=(3.0, 1.0), Owl=(3.0, 1.0))
    duck = linker.link([Sighting("Duck", 30.0, 60.0)])[0]
    owl, duck_again = linker.link([Sighting("Owl", 30.0, 60.0), Sighting("Duck", 31.0, 60.0)])
    assert owl != duck and duck_again == duck


def test_an_absent_object_returns_under_a_new_id_and_forget_starts_afresh():
    linker = _linker(Car=(3.0, 1.0))
    first = linker.link([Sighting("Car", 30.0, 60.0)])
    linker.link([])
    second = linker.link([Sighting("Car", 30.0, 60.0)])
    assert second != first
    linker.forget()
    assert linker.link([Sighting("Car", 30.0, 60.0)]) not in (first, second)


def test_unknown_category_is_an_error():
    with pytest.raises(KeyError, match="Player"):
        _linker(Car=(3.0, 1.0)).link([Sighting("Player", 1.0, 1.0)])


# -- background, visibility, mapping ---------------------------------------------------------------


def test_background_is_the_mode_of_uncovered_samples_and_rows_fill_the_rest():
    road, car, line = 0x808080, 0xC03030, 0xFFFF00
    samples = np.full((5, 3, 4), road, np.uint32)
    samples[:, 1, :] = line  # a static lane mark: scenery, whatever objects pass
    samples[:2, 0, 1] = car  # a car drawn on two of five frames, unmasked (not listed)
    samples[:, 2, 2] = _MASKED  # a pixel every frame had under a listed object's box
    samples[:4, 0, 3] = _MASKED  # uncovered once: that one sample decides
    samples[4, 0, 3] = line
    background = masked_mode(samples)
    expected = np.full((3, 4), road, np.uint32)
    expected[1, :] = line
    expected[0, 3] = line
    np.testing.assert_array_equal(background, expected)


def test_background_row_without_any_uncovered_pixel_takes_the_image_mode():
    samples = np.full((2, 2, 3), 7, np.uint32)
    samples[:, 1, :] = _MASKED
    np.testing.assert_array_equal(masked_mode(samples), np.full((2, 3), 7, np.uint32))


@pytest.mark.parametrize(
    ("edges", "expected"),
    [
        ((2, 1, 6, 4), 0.5),  # columns 3 and 4 drawn, 2 and 5 background
        ((3, 1, 5, 3), 1.0),
        ((-2, 1, 2, 3), 0.0),  # half off the screen, the rest background
        ((-1, 1, 4, 4), 0.4),  # the column off the screen counts as hidden
        ((0, 6, 4, 9), 0.0),  # below the screen
        ((3, 3, 3, 5), 0.0),  # no width
    ],
)
def test_visibility_is_the_share_of_columns_that_differ_from_the_background(edges, expected):
    background = np.full((6, 8), 4, np.uint32)
    screen = background.copy()
    screen[1, 3] = screen[2, 4] = 5
    screen[3, 0] = 9
    assert visibility(screen, background, edges) == pytest.approx(expected)


def test_pack_rgb_keeps_every_channel():
    screen = np.array([[[1, 2, 3], [255, 0, 255]]], np.uint8)
    assert pack_rgb(screen).tolist() == [[0x010203, 0xFF00FF]]


def test_host_rows_are_those_the_nearest_neighbour_resize_shows():
    rows = np.arange(210, dtype=np.float32)[:, None].repeat(2, axis=1)
    shown = cv2.resize(rows, (2, FIELD_HEIGHT), interpolation=cv2.INTER_NEAREST)[:, 0]
    for y in range(210):
        assert host_y(y) == np.flatnonzero(shown == y)[0]
    assert host_y(210) == FIELD_HEIGHT


@pytest.mark.parametrize(
    ("atari", "host"),
    [
        ((20, 30, 8, 10), (160, 92, 224, 122)),  # an 8 x 10 car: 64 wide, 30 or 31 high
        ((20, 33, 8, 10), (160, 101, 224, 132)),
        ((-3, 30, 8, 10), (0, 92, 40, 122)),  # clipped at the left edge
        ((156, 200, 8, 15), (1248, 610, 1280, 640)),  # clipped at the right and bottom
        ((-9, 30, 8, 10), None),
    ],
)
def test_host_edges_map_and_clip(atari, host):
    assert host_edges(*atari) == host


def screen_with(*rects, size=(40, 60)):
    """A `changed` mask with the given Atari rectangles (x0, y0, x1, y1) drawn."""
    changed = np.zeros(size, bool)
    for x0, y0, x1, y1 in rects:
        changed[y0:y1, x0:x1] = True
    return changed


@pytest.mark.parametrize(
    ("drawn", "others", "expected"),
    [
        ([(20, 10, 28, 20)], [], (20, 10, 28, 20)),  # drawn where the RAM says
        ([(21, 10, 29, 20)], [], (21, 10, 29, 20)),  # a column to the right (Freeway)
        ([(20, 12, 28, 17)], [], (20, 12, 28, 17)),  # a lower animation frame (Demon Attack)
        ([(18, 8, 30, 22)], [], (18, 8, 30, 22)),  # up to SNAP pixels beyond on every side
        ([(15, 5, 33, 25)], [], (18, 8, 30, 22)),  # and no further
        ([(0, 10, 5, 20)], [], None),  # nothing drawn near the box
        # A neighbour's pixels beside the box are left out, its overlap with the box is not.
        ([(20, 10, 28, 20), (29, 10, 35, 20)], [(29, 10, 35, 20)], (20, 10, 28, 20)),
        ([(20, 10, 28, 20)], [(26, 10, 32, 20)], (20, 10, 28, 20)),
    ],
)
def test_drawn_edges_are_the_sprite_near_the_ram_box(drawn, others, expected):
    assert drawn_edges(screen_with(*drawn), (20, 10, 28, 20), others) == expected


@pytest.mark.parametrize(
    ("drawn", "box", "expected"),
    [
        ((57, 10, 60, 20), (-3, 10, 5, 20), (57, 10, 60, 20)),  # x < 0: drawn at the right edge
        ((0, 10, 2, 20), (58, 10, 66, 20), (0, 10, 2, 20)),  # past the right: at the left edge
        ((57, 10, 60, 20), (20, 10, 28, 20), None),  # on the screen: nothing wraps
        ((40, 10, 44, 20), (-3, 10, 5, 20), None),  # nothing drawn where the part wraps to
    ],
)
def test_wrapped_edges_are_the_part_drawn_at_the_other_edge(drawn, box, expected):
    assert wrapped_edges(screen_with(drawn), box) == expected


def test_drawn_edges_at_the_screen_border():
    # A box partly off the screen: the drawn part, clipped; a box wholly off it: nothing.
    assert drawn_edges(screen_with((0, 10, 4, 20)), (-4, 10, 4, 20)) == (0, 10, 4, 20)
    assert drawn_edges(screen_with((0, 10, 4, 20)), (-12, 10, -4, 20)) is None


# -- the noisy detector with a game's classes ------------------------------------------------------


def test_false_positives_take_the_given_classes():
    classes = GAMES["Carnival"].classes
    sizes = {c.id: (c.width, c.height) for c in classes}
    noise = DetectionNoise(false_positives=6.0)
    records = truth_detections([], 0, noise=noise, rng=np.random.default_rng(1), classes=classes)
    assert records
    assert all(tuple(box[2:]) == sizes[c] for c, _, box in records)
    default = truth_detections([], 0, noise=noise, rng=np.random.default_rng(1))
    field = {(c.id, c.width, c.height) for c in CLASSES}
    assert default and all((c, *box[2:]) in field for c, _, box in default)


# -- the source ------------------------------------------------------------------------------------

needs_games = pytest.mark.skipif(available() is not None, reason=str(available()))
FRAMES = 30


@pytest.fixture(scope="module")
def freeway():
    with GameSource("freeway", 3) as a, GameSource("Freeway", 3) as b:
        yield list(a.frames(FRAMES)), list(b.frames(FRAMES)), a


@needs_games
def test_source_is_deterministic(freeway):
    first, second, _ = freeway
    for x, y in zip(first, second, strict=True):
        assert (x.index, x.time_ms, x.dt_ms) == (y.index, y.time_ms, y.dt_ms)
        assert x.truth == y.truth
        np.testing.assert_array_equal(x.image, y.image)


@needs_games
def test_frames_are_host_images_on_the_simulated_clock(freeway):
    frames, _, source = freeway
    dt = 2 * 1000 / 60
    for k, f in enumerate(frames):
        assert f.index == k
        assert f.time_ms == pytest.approx((k + 1) * dt) and f.dt_ms == pytest.approx(dt)
        assert f.image.shape == (FIELD_HEIGHT, FIELD_WIDTH, 3) and f.image.dtype == np.uint8
        assert f.image.flags.c_contiguous
    assert source.current is frames[-1]
    assert source.time_ms == frames[-1].time_ms


@needs_games
def test_truth_boxes_lie_in_the_field_with_the_games_classes(freeway):
    frames, _, source = freeway
    ids = {c.id for c in source.classes}
    assert sum(len(f.truth) for f in frames) >= 5 * FRAMES  # Freeway has ten cars
    for f in frames:
        for t in f.truth:
            x0, y0, x1, y1 = box_to_edges(t.box)
            assert 0 <= x0 < x1 <= FIELD_WIDTH and 0 <= y0 < y1 <= FIELD_HEIGHT
            assert t.clas in ids
            assert 0 < t.visibility <= 1
            assert all(type(v) is int for v in t.box)


@needs_games
def test_a_car_keeps_its_id_along_its_lane(freeway):
    frames, _, _ = freeway
    tracks: dict[int, list[tuple[int, int, float]]] = {}
    for f in frames:
        for t in f.truth:
            tracks.setdefault(t.id, []).append((t.box[0], t.box[1], t.speed))
    long = [path for path in tracks.values() if len(path) >= FRAMES - 5]
    assert len(long) >= 5
    for path in long:
        xs = [x for x, _, _ in path]
        assert len({y for _, y, _ in path}) == 1  # one lane
        steps = np.diff(xs)
        assert np.all(steps <= 0) or np.all(steps >= 0)
        assert np.all(np.abs(steps) <= 3 * 8)  # within the gate, in host pixels
        if xs[-1] != xs[0]:
            assert np.sign(path[-1][2]) == np.sign(xs[-1] - xs[0])


@needs_games
def test_play_does_not_depend_on_the_host_frame_skip(freeway):
    frames, _, _ = freeway
    with GameSource("Freeway", 3, skip=1) as fine:
        every = list(fine.frames(2 * 8))
    for k in range(8):
        np.testing.assert_array_equal(every[2 * k + 1].image, frames[k].image)
        boxes = sorted((t.clas, t.box) for t in every[2 * k + 1].truth)
        assert boxes == sorted((t.clas, t.box) for t in frames[k].truth)


@needs_games
def test_ground_truth_predictor_reads_a_game_source():
    with GameSource("SpaceInvaders", 1) as source:
        classes = source.classes
        predictor = GroundTruthPredictor(
            source, DetectionNoise(false_positives=2.0), classes=classes
        )
        frame = next(iter(source.frames(1)))
        left = predictor.predict(frame.image[:640, :640])
        right = predictor.predict(frame.image[:640, 640:])
    assert left and right
    assert {c for c, _, _ in left + right} <= {c.id for c in classes}


def test_bad_skip_is_rejected_before_the_emulator_starts():
    with pytest.raises(ValueError, match="skip"):
        GameSource("Freeway", 0, skip=0)
    with pytest.raises(ValueError, match="Pong"):
        GameSource("Pong", 0)


def test_target_classes_are_host_sized():
    car = GAMES["Freeway"].classes[0]
    assert isinstance(car, TargetClass)
    assert (car.id, car.name, car.width, car.height) == (10, "Car", 64, 31)


# -- labelled screenshots --------------------------------------------------------------------------


def test_label_lines_follow_the_truth_detectors_rule():
    """A target is labelled when at least a quarter visible (as the truth detector reports it),
    its box clipped to the frame and normalised, its class an index into the game's classes."""
    from playfield.scene import TargetTruth
    from playfield.screens import label_lines

    truth = [
        TargetTruth(id=1, clas=11, box=(100, 50, 20, 10), visibility=0.25, speed=0.0),
        TargetTruth(id=2, clas=10, box=(5, 50, 20, 10), visibility=1.0, speed=0.0),  # clipped
        TargetTruth(id=3, clas=10, box=(300, 50, 20, 10), visibility=0.24, speed=0.0),
    ]
    assert label_lines(truth, [10, 11], 1280, 640) == [
        "1 0.078125 0.078125 0.015625 0.015625\n",
        "0 0.005859 0.078125 0.011719 0.015625\n",
    ]
    # What is shown but less visible is listed apart, for the training tool to ignore.
    assert label_lines(truth, [10, 11], 1280, 640, ignored=True) == [
        "0 0.234375 0.078125 0.015625 0.015625\n"
    ]


@needs_games
def test_screens_of_a_game_are_a_labelled_folder_of_its_truth(tmp_path, capsys):
    import sys

    from playfield.__main__ import main
    from playfield.screens import MIN_VISIBILITY

    sys.path.insert(0, str(__import__("pathlib").Path(__file__).parents[1] / "tools"))
    import train_detector

    out = tmp_path / "freeway"
    argv = ["screens", "--game", "freeway", "--seeds", "3", "--frames", "30", "--every", "10"]
    assert main([*argv, "--out", str(out)]) == 0
    assert capsys.readouterr().out.strip().endswith(f"--data {out} --classes 10")
    folder = train_detector.LabelledFolder(out, classes=(10,), holdout=0)
    assert [s.name for s in folder.shots] == [f"freeway_3_{k:05d}" for k in (0, 10, 20)]
    with GameSource("Freeway", 3) as source:
        truth = [f.truth for f in source.frames(30)][::10]
    for shot, frame_truth in zip(folder.shots, truth):
        for listed, required in ((shot.edges, True), (shot.ignored, False)):
            shown = sorted(
                box_to_edges(t.box)
                for t in frame_truth
                if (t.visibility >= MIN_VISIBILITY) == required
            )
            boxes = sorted(tuple(edges) for _, edges in listed)
            assert len(boxes) == len(shown) and {clas for clas, _ in listed} <= {10}
            assert not boxes or np.abs(np.subtract(boxes, shown)).max() <= 1
        assert shot.edges
    assert (out / "classes.txt").read_text() == "Car\n"
