"""The module's stub (src/stubs/tracker.pyi) against the module, where stubtest cannot look.

The module's functions have no signature Python can introspect, so stubtest (`make typecheck`)
checks that every name exists with the right kind but not the parameters. Here every callable
the stub declares is called with the stub's parameters, by the stub's names (positionally only
where the stub makes them positional-only), holding values that fail at their first use: the
module must reject the values, not the names. A second call with one positional argument too
many must meet the module's count message with the stub's count, so no parameter the module
takes is missing from the stub either.
"""

import ast
import copy
import re
from pathlib import Path

import pytest

import tracker

SOURCE = Path(__file__).resolve().parent.parent / "src" / "stubs" / "tracker.pyi"
SIGNATURE_ERROR = re.compile(r"\(\) (takes|got|missing) ")


class ProbeUsed(Exception):
    pass


class Probe:
    """An argument whose every use fails: conversions, iteration, truth, attributes, items."""

    def _fail(self, *args, **kwargs):
        raise ProbeUsed

    __index__ = __int__ = __float__ = __bool__ = __iter__ = __len__ = __getitem__ = _fail
    __array__ = __fspath__ = __eq__ = _fail
    __hash__ = None

    def __getattr__(self, name):
        raise ProbeUsed


def stub_tree():
    return ast.parse(SOURCE.read_text(encoding="utf-8"))


def is_ordinary(cls):
    """Ordinary classes (per-instance __dict__) count self in their argument-count messages."""
    return "__dict__" in vars(cls)


def stub_callables():
    """(owner class name or None, FunctionDef, is class method) for every public callable."""
    found = []
    for node in stub_tree().body:
        if isinstance(node, ast.FunctionDef):
            found.append((None, node, False))
        elif isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
            defined = {}
            for item in node.body:
                # `alias = method`: the alias takes the method's parameters
                if (
                    isinstance(item, ast.Assign)
                    and isinstance(item.value, ast.Name)
                    and item.value.id in defined
                ):
                    for alias in item.targets:
                        assert isinstance(alias, ast.Name)
                        aliased = copy.copy(defined[item.value.id])
                        aliased.name = alias.id
                        found.append((node.name, aliased, False))
                    continue
                if not isinstance(item, ast.FunctionDef):
                    continue
                defined[item.name] = item
                decorators = {d.id for d in item.decorator_list if isinstance(d, ast.Name)}
                if decorators & {"property", "cached_property"}:
                    continue
                found.append((node.name, item, "classmethod" in decorators))
    return found


def blank(cls):
    """An instance to call methods on: a Tracker without a detector to build, a native object
    as unpickling makes it (no state), a Logger or a usage_time."""
    if cls is tracker.Tracker:
        t = tracker.Tracker()
        t.predictor = Probe()
        return t
    if is_ordinary(cls):
        return cls()
    return cls.__new__(cls)


def arguments(function, receiver_counted):
    """Positional and keyword arguments for the stub's parameters (without self or cls), and the
    positional count the module's messages should name."""
    params = function.args
    own = [*params.posonlyargs, *params.args]
    skip_first = receiver_counted is not None
    if skip_first:
        own = own[1:]
    posonly = len(params.posonlyargs) - (1 if skip_first and params.posonlyargs else 0)
    positional = [Probe() for _ in own[:posonly]]
    keywords = {a.arg: Probe() for a in own[posonly:]}
    keywords.update({a.arg: Probe() for a in params.kwonlyargs})
    count = len(own) + (1 if receiver_counted else 0)
    return positional, keywords, count, params.vararg is not None


def target(owner, function, classmethod_):
    """The runtime callable and, for methods, whether the module counts the receiver."""
    if owner is None:
        return getattr(tracker, function.name), None
    cls = getattr(tracker, owner)
    if function.name == "__init__":
        return cls, is_ordinary(cls)
    if classmethod_:
        return getattr(cls, function.name), is_ordinary(cls)
    return getattr(blank(cls), function.name), is_ordinary(cls)


CASES = stub_callables()


@pytest.fixture(autouse=True)
def keep_logger(monkeypatch):
    monkeypatch.setattr(tracker, "_logger", tracker._logger)


def test_the_stub_is_installed_beside_the_module_and_as_a_stub_package():
    module_dir = Path(tracker.__file__).parent
    source = SOURCE.read_bytes()
    assert (module_dir / "tracker.pyi").read_bytes() == source
    assert (module_dir / "tracker-stubs" / "__init__.pyi").read_bytes() == source


@pytest.mark.parametrize(
    ("owner", "function", "classmethod_"),
    CASES,
    ids=[f"{owner or 'tracker'}.{f.name}" for owner, f, _ in CASES],
)
def test_the_module_takes_the_stub_parameters(owner, function, classmethod_):
    call, receiver_counted = target(owner, function, classmethod_)
    positional, keywords, count, variadic = arguments(function, receiver_counted)
    try:
        call(*positional, **keywords)
    except ProbeUsed:
        pass
    except Exception as exc:  # the values are refused; the names must not be
        assert not SIGNATURE_ERROR.search(str(exc)), str(exc)
    if variadic or function.name == "__str__":
        return  # no count limit, or a slot wrapper whose count message is CPython's
    kwonly = {a.arg for a in function.args.kwonlyargs}
    too_many = [*positional, *(Probe() for name in keywords if name not in kwonly), Probe()]
    with pytest.raises(TypeError) as caught:
        call(*too_many)
    limit = f"(exactly|at most) {count} positional argument{'' if count == 1 else 's'} "
    message = str(caught.value)
    assert re.search(rf"\(\) takes {limit}\({count + 1} given\)", message), message
