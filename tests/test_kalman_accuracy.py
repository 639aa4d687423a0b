"""The motion filter's step against an exact (60-digit) reference: the fixed 3x3 step a track
runs must be at least as close to exact as NumPy's pinv-based step, and the general path must
not have moved. tools/kalman_accuracy.py is the full-size version of this comparison."""

import pathlib
import sys

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
import kalman_accuracy  # noqa: E402


@pytest.fixture(scope="module")
def measured():
    errors, _ = kalman_accuracy.measure(steps=300, seed=5)
    return kalman_accuracy.summary(errors)


@pytest.mark.parametrize("quantity", [0, 1], ids=["mean", "covariance"])
@pytest.mark.parametrize("quantile", [0, 1, 2], ids=["median", "p99", "max"])
def test_filter_step_is_at_least_as_accurate_as_numpy(measured, quantity, quantile):
    ours = measured["ours-new"][quantity][quantile]
    numpy_ = measured["numpy"][quantity][quantile]
    assert ours <= numpy_, (ours, numpy_)


def test_long_intervals_keep_the_covariance_accurate():
    # The plain update P - K H P cancels to a remainder ~1e-7 of P_pred when dt is seconds;
    # the Joseph form on the direct path keeps the covariance to rounding.
    rng = np.random.default_rng(3)
    steps = list(kalman_accuracy.track_steps(rng, 40, (2000, 5000)))
    worst = {"ours-old": 0.0, "ours-new": 0.0}
    for inputs in steps:
        _, P_exact = kalman_accuracy.run_exact(*inputs)
        for name, run in (
            ("ours-old", kalman_accuracy.run_ours_old),
            ("ours-new", kalman_accuracy.run_ours_new),
        ):
            worst[name] = max(worst[name], kalman_accuracy.rel_error(run(*inputs)[1], P_exact))
    assert worst["ours-new"] < 1e-11 < worst["ours-old"]


def test_ill_conditioned_and_singular_innovations_take_the_svd_path():
    # Exactly singular S (a zero observation row, no noise on it) and S past the condition
    # bound give the pseudo-inverse's result, as the general KalmanFilter computes it.
    F, H, Q = np.eye(3), np.eye(3), np.zeros((3, 3))
    b = d = np.zeros(3)
    x, z = np.array([1.0, 2.0, 3.0]), np.array([2.0, 1.0, 5.0])
    for small in (0.0, 1e-14):
        P = np.diag([1.0, small, 2.0])
        inputs = (F, H, Q, np.zeros((3, 3)), b, d, x, P, z)
        new_x, new_P = kalman_accuracy.run_ours_new(*inputs)
        old_x, old_P = kalman_accuracy.run_ours_old(*inputs)
        np.testing.assert_array_equal(new_x, old_x)
        np.testing.assert_array_equal(new_P, old_P)
