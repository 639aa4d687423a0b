"""The detector files the detector benches time: the bundled pair under models/ and the pair of
an earlier git revision, each behind a `tracker.Predictor`."""

import pathlib
import subprocess
import sys

import tracker

ROOT = pathlib.Path(__file__).resolve().parent.parent
NAMES = {"fp32": "pelmox_fp32.onnx", "int8": "pelmox_int8.onnx"}
BUNDLED = ROOT / "models"


def predictor(directory, precision, **options):
    """A Predictor on the model files in `directory` (the module looks for them beside its own
    file, so it is pointed there while the session is made); `options` are its keywords."""
    saved = tracker.__file__
    tracker.__file__ = str(pathlib.Path(directory) / "tracker.so")
    try:
        return tracker.Predictor(precision=precision, **options)
    finally:
        tracker.__file__ = saved


def baseline_files(revision, directory):
    """Writes the pair of `revision` (models/ in git history) into `directory`."""
    for name in NAMES.values():
        try:
            data = subprocess.run(
                ["git", "-C", str(ROOT), "show", f"{revision}:models/{name}"],
                check=True,
                capture_output=True,
            ).stdout
        except (OSError, subprocess.CalledProcessError) as exc:
            detail = getattr(exc, "stderr", b"") or str(exc).encode()
            sys.exit(f"cannot read models/{name} at {revision}: {detail.decode().strip()}")
        (pathlib.Path(directory) / name).write_bytes(data)
