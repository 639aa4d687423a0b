"""What the host finds after `import tracker`, and how a wrong load fails."""

import enum
import os
import subprocess
import sys
import textwrap

import pytest

import tracker


def test_namespace_binds_the_dependencies_under_their_names():
    import datetime
    import functools
    import pathlib
    import statistics
    import time

    import cv2
    import numpy
    import onnxruntime

    expected = {
        "time": time,
        "cv2": cv2,
        "statistics": statistics,
        "ort": onnxruntime,
        "np": numpy,
        "datetime": datetime.datetime,
        "timedelta": datetime.timedelta,
        "cached_property": functools.cached_property,
        "Path": pathlib.Path,
        "uint8": numpy.uint8,
        "fromfile": numpy.fromfile,
        "wraps": functools.wraps,
    }
    for name, value in expected.items():
        assert getattr(tracker, name) is value, name


def test_namespace_holds_exactly_the_module_names():
    names = {k for k in vars(tracker) if not (k.startswith("__") and k.endswith("__"))}
    assert names == {
        # classes and functions of the module
        "Tracker",
        "Track",
        "TrackState",
        "UNDEFINITE",
        "DEFINITE",
        "Predictor",
        "KalmanFilter",
        "Filter",
        "possible_filter",
        "test_filter",
        "Logger",
        "set_logger",
        "_logger",
        "timer",
        "usage_time",
        "plot_save",
        "__pyx_unpickle_Predictor",
        "__pyx_unpickle_KalmanFilter",
        "__pyx_unpickle_Filter",
        "__pyx_unpickle_Track",
        # the host facilities it imports
        "time",
        "cv2",
        "statistics",
        "ort",
        "np",
        "datetime",
        "timedelta",
        "cached_property",
        "Path",
        "uint8",
        "fromfile",
        "wraps",
    }
    assert issubclass(tracker.Filter, tracker.KalmanFilter)


def test_module_has_no_docstring_and_is_registered():
    assert tracker.__doc__ is None
    assert sys.modules["tracker"] is tracker
    assert tracker.__file__.endswith(".so")


def test_track_state_members():
    TrackState = tracker.TrackState
    assert issubclass(TrackState, enum.IntFlag)
    assert TrackState.__name__ == "TrackState"
    assert TrackState.__module__ == "tracker"
    assert list(TrackState) == [TrackState.UNDEFINITE, TrackState.DEFINITE]
    assert len(TrackState) == 2
    assert [m.name for m in TrackState] == ["UNDEFINITE", "DEFINITE"]
    assert int(TrackState.UNDEFINITE) == 10
    assert int(TrackState.DEFINITE) == 20
    assert tracker.UNDEFINITE is TrackState.UNDEFINITE
    assert tracker.DEFINITE is TrackState.DEFINITE
    assert TrackState(20) is TrackState.DEFINITE


def test_ordinary_classes_are_plain_host_classes():
    for cls in (tracker.Logger, tracker.usage_time):
        assert cls.__bases__ == (object,)
        assert cls.__module__ == "tracker"
        assert cls.__doc__ is None
        instance = cls()
        instance.anything = 1  # per-instance dict
        assert instance.__dict__["anything"] == 1


def test_functions_look_and_bind_like_python_functions():
    info = tracker.Logger.info
    assert info.__name__ == "info"
    assert info.__qualname__ == "Logger.info"
    assert info.__module__ == "tracker"
    assert info.__doc__ is None
    logger = tracker.Logger()
    bound = logger.info
    assert bound.__self__ is logger and bound.__func__ is info
    assert tracker.set_logger.__qualname__ == "set_logger"
    assert "<function usage_time.__enter__ at" in repr(tracker.usage_time.__enter__)
    # writable like a Python function's, which functools.wraps relies on
    info.__dict__["tag"] = 1
    assert info.tag == 1
    del info.tag
    with pytest.raises(TypeError, match="__name__ must be set to a string object"):
        tracker.timer.__name__ = 3


def test_import_in_a_subinterpreter_fails_with_the_exact_text(run_python):
    # Each kind of interpreter the running CPython can make: from 3.12 on, one with its own GIL
    # (where CPython checks what the module declares before the module's own check runs) and
    # one sharing the main GIL. The failure comes back as "<exception type>: <message>".
    result = run_python(
        """
        import sys
        import tracker

        try:
            import _interpreters  # 3.13+
        except ImportError:
            _interpreters = None
            import _xxsubinterpreters  # 3.10-3.12

        def import_in_new_interpreter(own_gil):
            if _interpreters is not None:
                interp = _interpreters.create("isolated" if own_gil else "legacy")
                try:
                    failure = _interpreters.run_string(interp, "import tracker")
                finally:
                    _interpreters.destroy(interp)
                return "imported" if failure is None else f"{failure.type.__name__}: {failure.msg}"
            options = {"isolated": own_gil} if sys.version_info >= (3, 12) else {}
            interp = _xxsubinterpreters.create(**options)
            try:
                _xxsubinterpreters.run_string(interp, "import tracker")
            except _xxsubinterpreters.RunFailedError as exc:
                kind, _, message = str(exc).partition(": ")
                kind = kind.removeprefix("<class '").removesuffix("'>")  # 3.10/3.11 print the class
                return f"{kind}: {message}"
            finally:
                _xxsubinterpreters.destroy(interp)
            return "imported"

        for own_gil in ((True, False) if sys.version_info >= (3, 12) else (False,)):
            print(import_in_new_interpreter(own_gil))
        """
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == (2 if sys.version_info >= (3, 12) else 1)
    for line in lines:
        assert line == (
            "ImportError: Interpreter change detected - this module can only be loaded "
            "into one interpreter per process."
        )


def test_second_creation_returns_the_same_module_and_reinit_of_another_fails(run_python):
    result = run_python(
        """
        import importlib.util
        spec = importlib.util.find_spec("tracker")
        first = spec.loader.create_module(spec)
        second = spec.loader.create_module(spec)
        assert first is not second  # neither has run its body yet
        spec.loader.exec_module(first)
        spec.loader.exec_module(first)  # the same module again: nothing happens
        assert spec.loader.create_module(spec) is first
        try:
            spec.loader.exec_module(second)
        except RuntimeError as exc:
            print(exc)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == (
        "Module 'tracker' has already been imported. Re-initialisation is not supported."
    )


@pytest.mark.parametrize("dependency", ["cv2", "onnxruntime", "numpy"])
def test_missing_dependency_fails_the_import_with_its_own_error(run_python, dependency):
    result = run_python(
        f"""
        import sys
        sys.modules[{dependency!r}] = None  # as if it were not installed
        try:
            import tracker
        except ImportError as exc:
            print(exc.name, exc)
        else:
            print("imported")
        """
    )
    assert result.returncode == 0, result.stderr
    # OpenCV is imported before NumPy and needs it, so a missing NumPy surfaces through
    # OpenCV's own import error, which names it.
    assert dependency in result.stdout and "imported" not in result.stdout


def test_import_runs_no_self_test_and_loads_no_model(run_python):
    result = run_python(
        """
        import onnxruntime
        def refuse(*args, **kwargs):
            raise AssertionError("a session was created at import")
        onnxruntime.InferenceSession = refuse
        import tracker
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"


@pytest.mark.parametrize(("host_value", "seen"), [(None, "1"), ("0", "0")])
def test_import_and_a_session_write_nothing_under_the_home_directory(tmp_path, host_value, seen):
    # ONNX Runtime's official builds write a telemetry device id under ~/.cache when imported
    # unless ORT_DISABLE_TELEMETRY is set before; the module sets it, keeping a host's own value.
    home = tmp_path / "home"
    home.mkdir()
    env = {
        k: v for k, v in os.environ.items() if k not in ("XDG_CACHE_HOME", "ORT_DISABLE_TELEMETRY")
    }
    env["HOME"] = str(home)
    if host_value is not None:
        env["ORT_DISABLE_TELEMETRY"] = host_value
    source = """
        import ctypes
        import tracker
        tracker.Predictor()
        getenv = ctypes.CDLL(None).getenv
        getenv.restype = ctypes.c_char_p
        print(getenv(b"ORT_DISABLE_TELEMETRY").decode())
    """
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(source)],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [seen]
    if host_value is None:
        assert list(home.rglob("*")) == []
