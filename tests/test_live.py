"""playfield.live: a real game at its 60 Hz with the tracker on the wall clock.

The emulator thread's hand-over is checked with a stand-in source; a short Freeway run checks
the whole loop, the detector-file path and the video where the emulator is installed."""

import pathlib

import cv2
import numpy as np
import pytest

from playfield.__main__ import main
from playfield.games import available
from playfield.live import Emulator, run
from playfield.scene import Frame

needs_games = pytest.mark.skipif(available() is not None, reason=str(available()))
ROOT = pathlib.Path(__file__).resolve().parents[1]


class CountingSource:
    """Frames 0, 1, ... with blank screens; raises at frame `fail` when given."""

    def __init__(self, fail=None):
        self.index = -1
        self.fail = fail
        self.screen = None

    def step(self):
        self.index += 1
        if self.index == self.fail:
            raise RuntimeError("the emulator broke")
        self.screen = np.zeros((210, 160, 3), np.uint8)
        return Frame(self.index, self.index * 1000 / 60, 1000 / 60, None, [])


def taken(emulator, pause=0.0):
    """The frame indexes a host loop that takes `pause` seconds a call is handed."""
    import time

    seen, last = [], -1
    emulator.start()
    while (shown := emulator.newest(last)) is not None:
        last = shown.frame.index
        seen.append(last)
        time.sleep(pause)
    emulator.join()
    return seen


@pytest.mark.parametrize("pause", [0.0, 0.1])
def test_the_host_loop_gets_the_newest_frame_and_the_last_one(pause):
    emulator = Emulator(CountingSource(), 12)
    seen = taken(emulator, pause)
    assert seen == sorted(set(seen)) and seen[-1] == 11
    assert emulator.played == 12 and emulator.error is None
    if pause:  # a slow host drops frames: about one call per 6 frames
        assert len(seen) < 12


def test_an_emulator_failure_ends_the_play_and_is_kept():
    emulator = Emulator(CountingSource(fail=3), 12)
    assert taken(emulator)[-1] == 2
    assert isinstance(emulator.error, RuntimeError) and emulator.played == 3


@needs_games
def test_a_live_run_tracks_every_frame_it_takes_and_writes_the_video(tmp_path, capsys):
    video = tmp_path / "live" / "freeway.mp4"
    argv = ["live", "--game", "freeway", "--seconds", "1.5", "--detector", "truth", "--refine"]
    assert main([*argv, "--video", str(video)]) == 0
    out = capsys.readouterr().out
    assert out.startswith("live Freeway, seed 1, 1.5 s of play, detector truth, refined mode")
    for text in ("emulator: 90 frames", "frames a second", "CPU per call", "HOTA", "video:"):
        assert text in out
    capture = cv2.VideoCapture(str(video))
    frames = int(capture.get(cv2.CAP_PROP_FRAME_COUNT))
    ok, image = capture.read()
    capture.release()
    # The emulator frames from the first the tracker took on are in the video, each held as
    # the tracker last saw the play (how soon the first call comes depends on the machine).
    assert ok and image.shape == (720, 1280, 3) and 0 < frames <= 90


@needs_games
def test_a_detector_file_runs_in_the_session_asked_for():
    summary = run(
        "Freeway",
        seconds=1.0,
        detector=ROOT / "models" / "pelmox_fp32.onnx",
        detector_threads=1,
    )
    assert summary["detector_threads"] == 1 and summary["emulator"]["frames"] == 60
    assert summary["calls"] + summary["dropped"] == 60 and summary["calls"] >= 1
    assert summary["cpu_per_call"]["detector_cpu_ms"] > 0
    assert summary["rate_hz"] <= 61


@needs_games
@pytest.mark.parametrize(
    ("extra", "message"),
    [
        (["--seconds", "0"], "--seconds must be above 0"),
        (["--detector", "no/such.onnx"], "--detector: no such file"),
        (["--detector-threads", "1"], "--detector-threads applies to a detector file"),
        (["--detector-threads", "0", "--detector", "truth"], "from 1 to 256"),
        (["--game", "pong"], "unknown game"),
    ],
)
def test_live_rejects_bad_options(extra, message, capsys):
    with pytest.raises(SystemExit) as exc:
        main(["live", "--game", "freeway", "--detector", "truth", *extra])
    assert exc.value.code == 2 and message in capsys.readouterr().err
