"""KalmanFilter (general, over host arrays) and Filter (the horizontal motion model)."""

import gc
import hashlib
import pickle
import re
from fractions import Fraction

import numpy as np
import pytest

import tracker
from helpers import FILTER_FIELDS, KALMAN_FIELDS
from helpers import fields as state

# ---- the same formulas, exactly ----------------------------------------------------------------
# A step is recomputed in exact rational arithmetic from the very inputs the filter had (its own
# previous state), so a comparison measures only the rounding of that one step. The allowed error
# is a first-order bound on that rounding, built from the operations: each sum of products is off
# by at most GAMMA times the product of its factors' norms, and the inverse of the innovation
# covariance S (a pseudo-inverse through an SVD, backward stable) adds its condition number.
# Frobenius norms bound every entry and are submultiplicative.

UNIT_ROUNDOFF = np.finfo(np.float64).eps / 2


def exact(a):
    return np.vectorize(Fraction, otypes=[object])(np.asarray(a, dtype=np.float64))


def exact_inverse(S):
    """Gauss-Jordan elimination over Fractions."""
    n = len(S)
    rows = [list(S[i]) + [Fraction(int(i == j)) for j in range(n)] for i in range(n)]
    for c in range(n):
        p = next(r for r in range(c, n) if rows[r][c] != 0)
        rows[c], rows[p] = rows[p], rows[c]
        pivot = rows[c][c]
        rows[c] = [v / pivot for v in rows[c]]
        for r in range(n):
            if r != c and rows[r][c] != 0:
                f = rows[r][c]
                rows[r] = [a - f * b for a, b in zip(rows[r], rows[c])]
    return np.array([row[n:] for row in rows], dtype=object)


def exact_step(F, Q, b, H, R, d, x, P, z):
    """(gain, corrected mean, corrected covariance) of predict + correct, exactly."""
    F, Q, b, H, R, d, x, P, z = map(exact, (F, Q, b, H, R, d, x, P, z))
    xp = F.dot(x) + b
    Pp = F.dot(P).dot(F.T) + Q
    S = H.dot(Pp).dot(H.T) + R
    K = Pp.dot(H.T).dot(exact_inverse(S))
    return K, xp + K.dot(z - (H.dot(xp) + d)), Pp - K.dot(H).dot(Pp)


def rounding_bounds(F, Q, b, H, R, d, x, P, z):
    """First-order bounds on the error of the gain, the mean and the covariance of one step in
    double precision. GAMMA allows 16 roundings per term of the longest sum (n + m terms)."""
    n, m = len(x), len(z)
    gamma = 16 * (n + m) * UNIT_ROUNDOFF
    nf = np.linalg.norm
    xp = F @ x + b
    Pp = F @ P @ F.T + Q
    S = H @ Pp @ H.T + R
    Si = np.linalg.inv(S)
    K = Pp @ H.T @ Si
    r = np.asarray(z) - (H @ xp + d)
    e_xp = gamma * (nf(F) * nf(x) + nf(b))
    e_Pp = gamma * (nf(F) ** 2 * nf(P) + nf(Q))
    e_S = gamma * (nf(H) ** 2 * nf(Pp) + nf(R)) + nf(H) ** 2 * e_Pp
    e_Si = nf(Si) ** 2 * e_S + gamma * nf(S) * nf(Si) * nf(Si)
    e_K = e_Pp * nf(H) * nf(Si) + nf(Pp) * nf(H) * e_Si + gamma * nf(Pp) * nf(H) * nf(Si)
    e_r = gamma * (nf(H) * nf(xp) + nf(d) + nf(z)) + nf(H) * e_xp
    e_x = e_xp + e_K * nf(r) + nf(K) * e_r + gamma * (nf(K) * nf(r) + nf(xp))
    e_P = (
        e_Pp
        + e_K * nf(H) * nf(Pp)
        + nf(K) * nf(H) * e_Pp
        + gamma * (nf(K) * nf(H) * nf(Pp) + nf(Pp))
    )
    return e_K, e_x, e_P


def assert_within(actual, exact_value, bound):
    error = np.abs(np.asarray(actual, dtype=object) - exact_value).max()
    assert error <= bound, f"error {float(error):.3g} above the rounding bound {bound:.3g}"


def check_step(kf, inputs, result):
    """Compares the step the filter just took from `inputs` with the exact one."""
    K, x, P = exact_step(*inputs)
    e_K, e_x, e_P = rounding_bounds(*inputs)
    fields = state(kf)
    assert_within(result, x, e_x)
    assert_within(fields["kalman_gains"], K, e_K)
    assert_within(fields["current_state_covariance"], P, e_P)


def identity_filter():
    I3, Z3 = np.eye(3), np.zeros(3)
    return tracker.KalmanFilter(I3.copy(), I3, np.zeros((3, 3)), np.zeros((3, 3)), Z3, Z3, Z3, I3)


# ---- KalmanFilter --------------------------------------------------------------------------


def test_new_filter_holds_the_given_arrays_and_no_gain():
    arrays = [
        np.eye(2),
        np.eye(2),
        np.eye(2),
        np.eye(2),
        np.zeros(2),
        np.zeros(2),
        np.ones(2),
        np.eye(2) * 3,
    ]
    kf = tracker.KalmanFilter(*arrays)
    fields = state(kf)
    assert fields["kalman_gains"] is None
    assert fields["current_state_mean"] is arrays[6] is fields["initial_state_mean"]
    assert fields["current_state_covariance"] is arrays[7]
    assert fields["transition_matrix"] is arrays[0]


def test_constructor_takes_keywords_and_makes_no_shape_test():
    kf = tracker.KalmanFilter(
        transition_matrix=1,
        observation_matrix="not checked",
        transition_covariance=None,
        observation_covariance=[],
        transition_offset=(),
        observation_offset={},
        initial_state_mean=0,
        initial_state_covariance=0,
    )
    assert state(kf)["observation_matrix"] == "not checked"


def test_identity_filter_returns_the_measurement_exactly():
    kf = identity_filter()
    result = kf.filter([3.5, -2.0, 7.25], 0)
    np.testing.assert_array_equal(result, [3.5, -2.0, 7.25])
    fields = state(kf)
    assert result is fields["current_state_mean"]
    np.testing.assert_array_equal(fields["kalman_gains"], np.eye(3))
    np.testing.assert_array_equal(fields["current_state_covariance"], np.zeros((3, 3)))
    assert result.dtype == np.float64


def test_zero_covariances_give_a_zero_gain_and_keep_the_prediction():
    F = np.array([[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]])
    x0 = np.array([10.0, -0.5, 4.0])
    Z33 = np.zeros((3, 3))
    kf = tracker.KalmanFilter(F, np.eye(3), Z33, Z33, np.zeros(3), np.zeros(3), x0, Z33)
    result = kf.filter([0.0, 0.0, 0.0], 2.0)
    np.testing.assert_array_equal(state(kf)["kalman_gains"], Z33)
    np.testing.assert_array_equal(result, [10.0 - 0.5 * 2.0, -0.5, 4.0])


def test_time_step_is_written_into_the_shared_transition_matrix():
    kf = identity_filter()
    F = state(kf)["transition_matrix"]
    kf.filter([1.0, 2.0, 3.0], 300)
    assert F[0, 1] == 300
    kf.filter([1.0, 2.0, 3.0], 120)
    assert F[0, 1] == 120


@pytest.mark.parametrize(
    ("measurement", "type_name"),
    [
        ((1.0, 2.0, 3.0), "tuple"),
        (np.zeros(3), "numpy.ndarray"),
        (None, "NoneType"),
        (type("Sub", (list,), {})([1, 2, 3]), "Sub"),
    ],
)
def test_measurement_must_be_a_list_and_nothing_changes(measurement, type_name):
    kf = identity_filter()
    before = state(kf)
    with pytest.raises(TypeError) as error:
        kf.filter(measurement, 5)
    assert str(error.value) == (
        f"Argument 'measurement' has incorrect type (expected list, got {type_name})"
    )
    after = state(kf)
    assert all(after[name] is before[name] for name in KALMAN_FIELDS)
    assert after["transition_matrix"][0, 1] == 0


def test_time_step_must_be_a_number():
    kf = identity_filter()
    with pytest.raises(TypeError, match="must be real number, not str"):
        kf.filter([1, 2, 3], "300")
    assert state(kf)["transition_matrix"][0, 1] == 0


@pytest.mark.parametrize(
    ("field", "value", "message"),
    [
        (
            "transition_covariance",
            np.eye(2),
            "transition_covariance has shape (2, 2), expected (3, 3)",
        ),
        ("observation_offset", np.zeros(4), "observation_offset has shape (4,), expected (3,)"),
        ("measurement", [1.0, 2.0], "observation has shape (2,), expected (3,)"),
        (
            "transition_matrix",
            np.ones((3, 2)),
            "transition_matrix has shape (3, 2), expected a square matrix",
        ),
        ("observation_matrix", np.ones(3), "observation_matrix has shape (3,), expected a matrix"),
        # The state is named as the step's parameter: before the prediction, then after it.
        ("initial_state_mean", np.zeros(4), "current_state_mean has shape (4,), expected (3,)"),
        (
            "observation_matrix",
            np.ones((3, 2)),
            "predicted_state_mean has shape (3,), expected (2,)",
        ),
    ],
)
def test_shape_mismatch_names_the_shapes_and_changes_only_the_time_step(field, value, message):
    I3, Z3 = np.eye(3), np.zeros(3)
    arrays = dict(
        transition_matrix=I3.copy(),
        observation_matrix=I3,
        transition_covariance=I3,
        observation_covariance=I3,
        transition_offset=Z3,
        observation_offset=Z3,
        initial_state_mean=Z3,
        initial_state_covariance=I3,
    )
    measurement = [1.0, 2.0, 3.0]
    if field == "measurement":
        measurement = value
    else:
        arrays[field] = value
    kf = tracker.KalmanFilter(**arrays)
    before = state(kf)
    with pytest.raises(ValueError) as error:
        kf.filter(measurement, 7)
    assert str(error.value) == message
    after = state(kf)
    assert after["transition_matrix"][0, 1] == 7
    for name in ("kalman_gains", "current_state_mean", "current_state_covariance"):
        assert after[name] is before[name]


def test_steps_are_class_level_operations():
    I3, Z3 = np.eye(3), np.zeros(3)
    x = np.array([1.0, 2.0, 3.0])
    for owner in (tracker.KalmanFilter, identity_filter(), tracker.Filter(1, 2)):
        mean, covariance = owner._filter_predict(I3, I3, Z3, x, I3)
        np.testing.assert_array_equal(mean, x)
        np.testing.assert_array_equal(covariance, 2 * I3)
        gain, corrected, corrected_cov = owner._filter_correct(
            observation_matrix=I3,
            observation_covariance=I3,
            observation_offset=Z3,
            predicted_state_mean=x,
            predicted_state_covariance=I3,
            observation=np.zeros(3),
        )
        np.testing.assert_array_equal(gain, I3 / 2)
        np.testing.assert_array_equal(corrected, x / 2)
        np.testing.assert_array_equal(corrected_cov, I3 / 2)


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (
            lambda: tracker.KalmanFilter._filter_predict(1, 2, 3, 4),
            "_filter_predict() takes exactly 5 positional arguments (4 given)",
        ),
        (
            lambda: tracker.KalmanFilter._filter_correct(1, 2, 3, 4, 5, 6, 7),
            "_filter_correct() takes exactly 6 positional arguments (7 given)",
        ),
        (
            lambda: identity_filter().filter([1, 2, 3]),
            "filter() takes exactly 2 positional arguments (1 given)",
        ),
        (
            lambda: tracker.KalmanFilter(1, 2, 3),
            "__init__() takes exactly 8 positional arguments (3 given)",
        ),
        (
            lambda: tracker.Filter(1280.0, 40),
            "Argument 'cx' has incorrect type (expected int, got float)",
        ),
        (
            lambda: tracker.Filter(True, 40),
            "Argument 'cx' has incorrect type (expected int, got bool)",
        ),
        (
            lambda: tracker.Filter(1.5, None),
            "Argument 'cx' has incorrect type (expected int, got float)",
        ),
        (
            lambda: tracker.Filter(1, None),
            "Argument 'width' has incorrect type (expected int, got NoneType)",
        ),
        (lambda: tracker.Filter(cx=1), "__init__() takes exactly 2 positional arguments (1 given)"),
        (
            lambda: tracker.Filter(1, 2, 3),
            "__init__() takes exactly 2 positional arguments (3 given)",
        ),
        (
            lambda: tracker.Filter(1, 2, cx=3),
            "__init__() got multiple values for keyword argument 'cx'",
        ),
        (
            lambda: tracker.Filter(1, cx=3),
            "__init__() takes exactly 2 positional arguments (1 given)",
        ),
        (
            lambda: tracker.Filter(1, width=3, cx=3),
            "__init__() got multiple values for keyword argument 'cx'",
        ),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as error:
        call()
    assert str(error.value) == message


def test_agrees_with_exact_arithmetic_over_random_steps():
    rng = np.random.default_rng(7)
    for _ in range(40):
        n, m = rng.integers(2, 6), rng.integers(1, 6)
        F = rng.normal(size=(n, n))
        H = rng.normal(size=(m, n))
        A, B = rng.normal(size=(n, n)), rng.normal(size=(m, m))
        Q, R = A @ A.T * 0.1, B @ B.T * 0.1
        b, d = rng.normal(size=n), rng.normal(size=m)
        x, P = rng.normal(size=n), np.eye(n)
        kf = tracker.KalmanFilter(F, H, Q, R, b, d, x, P)
        for _ in range(8):
            z = list(rng.normal(size=m) * 10)
            dt = float(rng.uniform(0, 2))
            before = state(kf)
            x, P = before["current_state_mean"].copy(), before["current_state_covariance"].copy()
            result = kf.filter(z, dt)
            assert F[0, 1] == dt  # the filter wrote into our array
            check_step(kf, (F, Q, b, H, R, d, x, P, z), result)


def test_filter_agrees_with_exact_arithmetic_over_a_long_track():
    rng = np.random.default_rng(11)
    filter_ = tracker.Filter(1280, 40)
    F = np.array([[1.0, -0.2, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]])
    H, Q, R, zero = np.eye(3), np.eye(3) * 1e-4, np.eye(3) * 0.1**2, np.zeros(3)
    cx = 1280.0
    for _ in range(300):
        dt = float(rng.uniform(15, 60))
        cx += -0.3 * dt + rng.normal()
        z = [cx, -0.3 + rng.normal() * 0.01, 40 + rng.normal()]
        F[0, 1] = dt
        before = state(filter_)
        x, P = before["current_state_mean"].copy(), before["current_state_covariance"].copy()
        result = filter_.filter(z, dt)
        check_step(filter_, (F, Q, zero, H, R, zero, x, P, z), result)


def test_host_subclass_redefining_a_step_changes_filter():
    calls = []

    class Recording(tracker.KalmanFilter):
        @classmethod
        def _filter_predict(cls, **kwargs):
            calls.append(sorted(kwargs))
            mean, covariance = super()._filter_predict(**kwargs)
            return mean + 1.0, covariance

    kf = Recording(*[getattr(np, "eye")(3)] * 4, np.zeros(3), np.zeros(3), np.zeros(3), np.eye(3))
    result = kf.filter([0.0, 0.0, 0.0], 0)
    assert calls == [
        sorted(
            [
                "transition_matrix",
                "transition_covariance",
                "transition_offset",
                "current_state_mean",
                "current_state_covariance",
            ]
        )
    ]
    plain = identity_filter()
    assert not np.array_equal(result, plain.filter([0.0, 0.0, 0.0], 0))


def test_filter_subclass_override_sees_host_arrays_and_results_come_back():
    seen = {}

    class Corrected(tracker.Filter):
        @classmethod
        def _filter_correct(
            cls,
            observation_matrix,
            observation_covariance,
            observation_offset,
            predicted_state_mean,
            predicted_state_covariance,
            observation,
        ):
            seen["observation"] = observation
            gain = np.zeros((3, 3))
            return gain, np.array([100.7, -0.5, 30.2]), predicted_state_covariance

    f = Corrected(1280, 40)
    result = f.filter([1270, 0, 40], 300)
    np.testing.assert_array_equal(seen["observation"], [1270.0, 0.0, 40.0])
    np.testing.assert_array_equal(result, [100.7, -0.5, 30.2])
    fields = state(f)
    assert (fields["current_cx"], fields["current_width"]) == (100, 30)
    assert fields["current_cv"] == -0.5
    assert fields["transition_matrix"][0, 1] == 300


# ---- Filter --------------------------------------------------------------------------------


def test_filter_model_and_initial_mirrors():
    f = tracker.Filter(1280, 40)
    assert isinstance(f, tracker.KalmanFilter)
    fields = state(f)
    assert (fields["current_cx"], fields["current_cv"], fields["current_width"]) == (1280, 0.0, 40)
    np.testing.assert_array_equal(fields["initial_state_mean"], [1280, -0.1, 40])
    np.testing.assert_array_equal(fields["current_state_mean"], [1280, -0.1, 40])
    np.testing.assert_array_equal(fields["transition_matrix"], [[1, -0.2, 0], [0, 1, 0], [0, 0, 1]])
    np.testing.assert_array_equal(fields["observation_matrix"], np.eye(3))
    np.testing.assert_array_equal(fields["transition_covariance"], np.eye(3) * 1e-4)
    np.testing.assert_array_equal(fields["observation_covariance"], np.eye(3) * (0.1 * 0.1))
    np.testing.assert_array_equal(fields["initial_state_covariance"], np.eye(3))
    assert fields["kalman_gains"] is None
    assert not hasattr(f, "cache_state")


def exact_filter(mean):
    """A Filter whose next step (delta_t 0) returns its measurement exactly."""
    f = tracker.Filter(0, 0)
    fields = state(f)
    fields.update(
        transition_matrix=np.eye(3),
        transition_covariance=np.zeros((3, 3)),
        observation_covariance=np.zeros((3, 3)),
        current_state_mean=np.array(mean, float),
    )
    f.__setstate__(tuple(fields[name] for name in FILTER_FIELDS))
    return f


@pytest.mark.parametrize(
    ("measured", "mirrors"),
    [
        ([639.9, -0.3, 40.99], (639, np.float32(-0.3), 40)),
        ([-0.7, 0.1, -5.5], (0, np.float32(0.1), -5)),
        ([2147483647.9, 0.0, 1.0], (2147483647, 0.0, 1)),
    ],
)
def test_mirrors_truncate_toward_zero_and_narrow_the_speed(measured, mirrors):
    f = exact_filter([0, 0, 0])
    np.testing.assert_array_equal(f.filter(measured, 0), measured)
    fields = state(f)
    assert (fields["current_cx"], fields["current_cv"], fields["current_width"]) == mirrors
    assert fields["current_cv"] == float(np.float32(measured[1]))


@pytest.mark.parametrize(
    ("measured", "error", "message", "mirrors"),
    [
        ([3e9, -0.25, 40], OverflowError, "value too large to convert to int", (0, 0.0, 0)),
        ([10.5, -0.25, -3e9], OverflowError, "value too large to convert to int", (10, -0.25, 0)),
        ([float("nan"), 0.0, 1.0], ValueError, "cannot convert float NaN to integer", (0, 0.0, 0)),
        (
            [float("inf"), 0.0, 1.0],
            OverflowError,
            "cannot convert float infinity to integer",
            (0, 0.0, 0),
        ),
    ],
)
def test_mirror_overflow_after_the_state_is_stored(measured, error, message, mirrors):
    f = exact_filter([0, 0, 0])
    with pytest.raises(error, match=re.escape(message)):
        f.filter(measured, 0)
    fields = state(f)
    # the new state is stored (a non-finite centre spreads to the speed through 0 * inf)
    np.testing.assert_array_equal(fields["current_state_mean"][0], measured[0])
    assert (fields["current_cx"], fields["current_cv"], fields["current_width"]) == mirrors


def test_first_step_uses_the_given_time_step():
    f = tracker.Filter(1280, 40)
    result = f.filter([1270, 0, 40], 300)
    assert state(f)["transition_matrix"][0, 1] == 300
    assert -0.1 < result[1] < 0  # between the prior speed and the measured one


def test_measurement_of_the_wrong_length():
    f = tracker.Filter(1280, 40)
    with pytest.raises(ValueError, match=re.escape("measurement has 2 elements, expected 3")):
        f.filter([1, 2], 10)


def test_test_filter_prints_ten_states_then_its_time(capsys):
    states = tracker.test_filter()
    assert len(states) == 10 and all(len(s) == 3 for s in states)
    assert -0.1 < states[0][1] < 0
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 11
    assert lines[:10] == [str(s) for s in states]
    assert re.fullmatch(r"test_filter: \S+ ms", lines[10])
    assert tracker.test_filter.__name__ == "test_filter"
    # the same run by hand
    f = tracker.Filter(1280, 40)
    for z, s in zip([[1270, 0, 40], [1170, -0.3, 39]], states):
        np.testing.assert_array_equal(f.filter(z, 300), s)


# ---- native type conventions and pickling --------------------------------------------------


@pytest.mark.parametrize("make", [identity_filter, lambda: tracker.Filter(1, 2)])
def test_native_type_conventions(make):
    obj = make()
    name = type(obj).__name__
    assert type(obj).__module__ == "tracker" and type(obj).__doc__ is None
    assert gc.is_tracked(obj)
    with pytest.raises(AttributeError, match=f"'tracker.{name}' object has no attribute 'foo'"):
        obj.foo = 1
    with pytest.raises(TypeError):
        __import__("weakref").ref(obj)


def test_checksums_are_the_28_bit_digests_of_the_field_names():
    for cls, names in ((tracker.KalmanFilter, KALMAN_FIELDS), (tracker.Filter, FILTER_FIELDS)):
        text = " ".join(names).encode()
        digests = [int(hashlib.new(h, text).hexdigest()[:7], 16) for h in ("sha256", "sha1", "md5")]
        obj = identity_filter() if cls is tracker.KalmanFilter else tracker.Filter(1, 2)
        unpickle, (owner, checksum, _), _ = obj.__reduce__()
        assert unpickle.__name__ == f"__pyx_unpickle_{cls.__name__}"
        assert owner is cls and checksum == digests[0]
        for accepted in digests:  # all three are accepted on load
            restored = unpickle(cls, accepted, None)
            assert type(restored) is cls
        with pytest.raises(pickle.PickleError) as error:
            unpickle(cls, 0xABC, None)
        assert str(error.value) == (
            f"Incompatible checksums (0xabc vs (0x{digests[0]:07x}, 0x{digests[1]:07x}, "
            f"0x{digests[2]:07x}) = ({', '.join(names)}))"
        )


def test_reduce_method_names():
    for cls in (tracker.KalmanFilter, tracker.Filter):
        assert cls.__reduce__.__name__ == "__reduce_cython__"
        assert cls.__setstate__.__name__ == "__setstate_cython__"


def fields_equal(a, b):
    sa, sb = state(a), state(b)
    assert sa.keys() == sb.keys()
    for name in sa:
        if sa[name] is None or sb[name] is None:
            assert sa[name] is sb[name], name
        else:
            np.testing.assert_array_equal(sa[name], sb[name], err_msg=name)


def test_pickle_round_trips():
    kf = identity_filter()
    kf.filter([1.0, 2.0, 3.0], 4)
    f = tracker.Filter(1280, 40)
    f.filter([1250, -0.2, 41], 100)
    for original in (kf, f, tracker.Filter(7, 9), identity_filter()):
        for protocol in (2, pickle.HIGHEST_PROTOCOL):
            copy = pickle.loads(pickle.dumps(original, protocol))
            assert type(copy) is type(original)
            fields_equal(copy, original)
    copy = pickle.loads(pickle.dumps(f))
    np.testing.assert_array_equal(copy.filter([1200, -0.3, 40], 90), f.filter([1200, -0.3, 40], 90))


class TaggedFilter(tracker.Filter):
    pass


def test_host_subclass_pickles_with_its_dict():
    f = TaggedFilter(640, 30)
    f.tag = "seen"
    copy = pickle.loads(pickle.dumps(f))
    assert type(copy) is TaggedFilter and copy.tag == "seen"
    fields_equal(copy, f)


def test_setstate_checks_its_state():
    f = tracker.Filter(1, 2)
    with pytest.raises(TypeError, match="Expected tuple, got list"):
        f.__setstate__([])
    with pytest.raises(IndexError, match="tuple index out of range"):
        f.__setstate__((0.0, 1))
    fields = state(f)
    fields["transition_matrix"] = np.eye(2)
    with pytest.raises(
        ValueError, match=re.escape("transition_matrix has shape (2, 2), expected (3, 3)")
    ):
        f.__setstate__(tuple(fields[name] for name in FILTER_FIELDS))
