"""The logging facade and the timing helpers."""

import datetime
import functools
import re

import pytest

import tracker

# ---- Logger and set_logger -----------------------------------------------------------------


def test_default_logger_prints_its_arguments(capsys):
    assert isinstance(tracker._logger, tracker.Logger)
    assert tracker._logger.error("model", 3) is None
    assert capsys.readouterr().out == "model 3\n"


@pytest.mark.parametrize("level", ["info", "error", "debug", "critical"])
def test_every_level_is_print(capsys, level):
    method = getattr(tracker.Logger(), level)
    method()
    method("a", "b", sep="-")
    method("x", end="")
    assert capsys.readouterr().out == "\na-b\nx"


def test_logger_rejects_what_print_rejects():
    # The text is print's own, which changed between Python versions.
    with pytest.raises(TypeError) as from_print:
        print("a", colour=1)
    with pytest.raises(TypeError) as error:
        tracker.Logger().info("a", colour=1)
    assert str(error.value) == str(from_print.value)


def test_set_logger_installs_any_object(restore_logger, capsys):
    calls = []

    class Recorder:
        def error(self, *args):
            calls.append(args)

    recorder = Recorder()
    assert tracker.set_logger(recorder) is None
    assert tracker._logger is recorder
    tracker.set_logger(logger=None)
    assert tracker._logger is None
    tracker.set_logger(tracker.Logger())
    assert isinstance(tracker._logger, tracker.Logger)
    assert capsys.readouterr().out == ""


# ---- timer ---------------------------------------------------------------------------------

TIMER_LINE = re.compile(r"^(?P<name>\w+): (?P<ms>\S+) ms$")


def test_timer_keeps_the_identity_of_the_wrapped_function(capsys):
    def work(a, b=2, *, c):
        """Adds things."""
        return [a, b, c]

    work.marker = "kept"
    timed = tracker.timer(work)
    assert timed is not work
    assert timed.__name__ == "work"
    assert timed.__qualname__ == work.__qualname__
    assert timed.__doc__ == "Adds things."
    assert timed.__wrapped__ is work
    assert timed.marker == "kept"
    assert tracker.timer(work) is not timed  # a new wrapper per call

    result = timed(1, c=3)
    assert result == [1, 2, 3]
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 1
    match = TIMER_LINE.match(lines[0])
    assert match and match["name"] == "work"
    value = float(match["ms"])
    assert value >= 0 and value == round(value, 5) and match["ms"] == repr(value)


def test_timer_docstring():
    assert tracker.timer.__doc__ == "\n    装饰器 打印函数时间时间\n    "


def test_timer_rounds_the_milliseconds_to_five_places(monkeypatch, capsys):
    clock = iter([100.0, 100.0123456789])

    class FakeTime:
        @staticmethod
        def time():
            return next(clock)

    monkeypatch.setattr(tracker, "time", FakeTime)
    tracker.timer(lambda: None)()
    expected = round((100.0123456789 - 100.0) * 1000, 5)
    assert capsys.readouterr().out == f"<lambda>: {expected} ms\n"


def test_timer_prints_the_current_name_and_zero_durations(monkeypatch, capsys):
    monkeypatch.setattr(tracker, "time", type("T", (), {"time": staticmethod(lambda: 5.0)}))

    def job():
        return 7

    timed = tracker.timer(job)
    job.__name__ = "renamed"
    assert timed() == 7
    assert capsys.readouterr().out == "renamed: 0.0 ms\n"


def test_timer_prints_nothing_when_the_call_raises(capsys):
    def fail():
        raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        tracker.timer(fail)()
    assert capsys.readouterr().out == ""


def test_timer_of_objects_without_a_name(capsys):
    class Callable:
        def __call__(self):
            return "done"

    timed = tracker.timer(Callable())
    with pytest.raises(AttributeError, match="__name__"):
        timed()
    with pytest.raises(TypeError, match="not callable"):
        tracker.timer(5)()
    assert capsys.readouterr().out == ""


def test_timer_wraps_a_native_function(capsys, restore_logger):
    timed = tracker.timer(tracker.set_logger)
    assert timed.__name__ == "set_logger"
    timed(tracker.Logger())
    assert capsys.readouterr().out.startswith("set_logger: ")


# ---- usage_time ----------------------------------------------------------------------------


class ScriptedNow:
    """Stands in for the module's datetime binding, returning scripted times."""

    def __init__(self, *times):
        self.times = list(times)

    def now(self):
        return self.times.pop(0)


@pytest.mark.parametrize(
    ("args", "label"), [((), "Timer"), ((None,), "Timer"), (("load",), "load"), (("",), "")]
)
def test_usage_time_prints_label_and_milliseconds(monkeypatch, capsys, args, label):
    start = datetime.datetime(2026, 1, 1, 12, 0, 0)
    end = start + datetime.timedelta(microseconds=15625)
    monkeypatch.setattr(tracker, "datetime", ScriptedNow(start, end))
    with tracker.usage_time(*args) as timing:
        assert isinstance(timing, tracker.usage_time)
    assert capsys.readouterr().out == f"{label}: 15.625ms\n"
    assert timing.name == label
    assert (timing.start_time, timing.end_time) == (start, end)


def test_usage_time_with_the_real_clock(capsys):
    with tracker.usage_time(name="real") as timing:
        pass
    assert timing.end_time >= timing.start_time
    assert isinstance(timing.start_time, datetime.datetime)
    assert re.fullmatch(r"real: \d+\.\d+(e-\d+)?ms\n", capsys.readouterr().out)


def test_usage_time_prints_even_when_the_block_raises(capsys):
    with pytest.raises(ValueError, match="inside"):
        with tracker.usage_time("failing"):
            raise ValueError("inside")
    assert capsys.readouterr().out.startswith("failing: ")


def test_usage_time_exit_without_enter(capsys):
    timing = tracker.usage_time()
    with pytest.raises(AttributeError, match="start_time"):
        timing.__exit__(None, None, None)
    assert isinstance(timing.end_time, datetime.datetime)
    assert capsys.readouterr().out == ""


class Text(str):
    pass


# ---- argument checking shared by every callable --------------------------------------------

ARGUMENT_ERRORS = [
    (lambda: tracker.set_logger(), "set_logger() takes exactly 1 positional argument (0 given)"),
    (
        lambda: tracker.set_logger(1, 2),
        "set_logger() takes exactly 1 positional argument (2 given)",
    ),
    (
        lambda: tracker.set_logger(foo=1),
        "set_logger() takes exactly 1 positional argument (0 given)",
    ),
    (lambda: tracker.set_logger(1, foo=2), "set_logger() got an unexpected keyword argument 'foo'"),
    (
        lambda: tracker.set_logger(1, logger=2),
        "set_logger() got multiple values for keyword argument 'logger'",
    ),
    (lambda: tracker.timer(), "timer() takes exactly 1 positional argument (0 given)"),
    (
        lambda: tracker.usage_time(5),
        "Argument 'name' has incorrect type (expected str, got int)",
    ),
    (
        lambda: tracker.usage_time(b"x"),
        "Argument 'name' has incorrect type (expected str, got bytes)",
    ),
    (
        lambda: tracker.usage_time(Text("x")),
        "Argument 'name' has incorrect type (expected str, got Text)",
    ),
    (
        lambda: tracker.usage_time("a", "b"),
        "__init__() takes at most 2 positional arguments (3 given)",
    ),
    (
        lambda: tracker.usage_time.__init__(),
        "__init__() takes at least 1 positional argument (0 given)",
    ),
    (lambda: tracker.usage_time(nme="x"), "__init__() got an unexpected keyword argument 'nme'"),
    (
        lambda: tracker.usage_time().__exit__(None),
        "__exit__() takes exactly 4 positional arguments (2 given)",
    ),
    (
        lambda: tracker.usage_time().__exit__(exc_type=None, exc_tb=None),
        "__exit__() takes exactly 4 positional arguments (2 given)",
    ),
    (
        lambda: tracker.usage_time().__enter__(1),
        "__enter__() takes exactly 1 positional argument (2 given)",
    ),
    (lambda: tracker.Logger.info(), "info() takes at least 1 positional argument (0 given)"),
]


@pytest.mark.parametrize(("call", "message"), ARGUMENT_ERRORS)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as error:
        call()
    assert str(error.value) == message


def test_keyword_arguments_bind_by_name(capsys):
    timing = tracker.usage_time(name="kw")
    timing.__enter__()
    timing.__exit__(exc_tb=None, exc_val=None, exc_type=None)
    assert capsys.readouterr().out.startswith("kw: ")


def test_functools_wraps_in_both_directions():
    @functools.wraps(tracker.set_logger)
    def wrapper(*args):
        return args

    assert wrapper.__name__ == "set_logger" and wrapper.__wrapped__ is tracker.set_logger
