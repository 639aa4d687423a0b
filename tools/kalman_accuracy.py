"""Accuracy of one Kalman predict + correct step against an exact reference.

Every step's inputs (F, H, Q, R, b, d, x, P, z) are doubles; the reference evaluates the step on
those exact inputs with mpmath at 60 significant digits, the pseudo-inverse included (its
singular values below 1e-15 times the largest dropped, as numpy.linalg.pinv does). Three
evaluations in double are compared with it:

  ours-old  tracker.KalmanFilter: the general path (SVD pseudo-inverse, plain covariance update)
  ours-new  tracker.Filter: the fixed 3x3 path a track runs (direct solve when S is
            well-conditioned, SVD otherwise)
  numpy     the same formulas written with NumPy (numpy.linalg.pinv)

Error of a result: the largest componentwise relative error, |a - e| / |e|; an entry whose exact
value is 0 is measured against the largest exact entry instead. The table gives the median, the
99th percentile and the maximum over all steps, for the corrected mean x and covariance P.

Step families: Filter-model tracks at frame intervals (15-60 ms), at long intervals (1000-5000
ms) and mixed; random dense 3x3 models; near-singular and exactly singular innovation
covariances.

    python tools/kalman_accuracy.py [--steps 3000] [--seed 1] [--by-family] [--replay]
"""

import argparse
import sys

import mpmath
import numpy as np

import tracker

FILTER_FIELDS = sorted(
    "current_state_covariance current_state_mean initial_state_covariance initial_state_mean "
    "kalman_gains observation_covariance observation_matrix observation_offset "
    "transition_covariance transition_matrix transition_offset current_cv current_cx "
    "current_width".split()
)
KALMAN_FIELDS = [name for name in FILTER_FIELDS if not name.startswith("current_c")]
KALMAN_FIELDS = [name for name in KALMAN_FIELDS if name != "current_width"]
METHODS = ("ours-old", "ours-new", "numpy")
DIGITS = 60


# ---- step inputs --------------------------------------------------------------------------------


def filter_model(dt):
    F = np.array([[1.0, dt, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]])
    return F, np.eye(3), np.eye(3) * 1e-4, np.eye(3) * 0.1**2, np.zeros(3), np.zeros(3)


def track_steps(rng, count, dt_range):
    """Inputs of consecutive steps of one Filter following a noisy target."""
    f = tracker.Filter(1280, 40)
    cx, v, w = 1280.0, -rng.uniform(0.05, 0.5), rng.uniform(20, 120)
    for _ in range(count):
        dt = float(rng.uniform(*dt_range))
        cx += v * dt + rng.normal() * 3
        if rng.random() < 0.05:
            v = -rng.uniform(0.05, 0.5)  # the target changes speed
        z = np.array([cx, v + rng.normal() * 0.02, w + rng.normal()])
        state = dict(zip(FILTER_FIELDS, f.__reduce__()[2]))
        x, P = state["current_state_mean"].copy(), state["current_state_covariance"].copy()
        yield (*filter_model(dt), x, P, z)
        f.filter(list(z), dt)
        if abs(cx) > 1e6:
            return


def spd(rng, scales):
    Qm, _ = np.linalg.qr(rng.normal(size=(3, 3)))
    return Qm @ np.diag(scales) @ Qm.T


def general_step(rng):
    F = rng.normal(size=(3, 3))
    F[0, 1] = float(rng.uniform(0, 3))
    H = rng.normal(size=(3, 3))
    Q, R, P = (spd(rng, rng.uniform(0.01, 2, size=3)) for _ in range(3))
    b, d, x = rng.normal(size=3), rng.normal(size=3), rng.normal(size=3) * 100
    z = rng.normal(size=3) * 100
    return F, H, Q, R, b, d, x, P, z


def near_singular_step(rng):
    """S = H P H^T + R with a condition number between 1e6 and 1e13, or exactly singular."""
    F, H, Q, R, b, d, x, P, z = general_step(rng)
    kind = rng.integers(4)
    if kind == 0:  # ill-conditioned covariances, tiny observation noise
        P = spd(rng, [1.0, 10.0 ** -rng.uniform(6, 12), 1.0])
        Q = spd(rng, [1.0, 10.0 ** -rng.uniform(6, 12), 1.0]) * 1e-6
        R = spd(rng, [1.0, 1.0, 1.0]) * 10.0 ** -rng.uniform(8, 13)
        F = np.eye(3)
        F[0, 1] = float(rng.uniform(0, 3))
    elif kind == 1:  # an almost dependent observation row
        H[2] = H[1] * (1 + 10.0 ** -rng.uniform(6, 12))
        R = np.diag([1.0, 1.0, 0.0]) * 10.0 ** -rng.uniform(2, 6)
    elif kind == 2:  # exactly singular: a zero observation row and no noise on it
        H[2] = 0.0
        R = np.diag([rng.uniform(0.01, 1), rng.uniform(0.01, 1), 0.0])
    else:  # Filter model, nothing known about the speed (S singular in one direction)
        F, H, Q, R, b, d = filter_model(float(rng.uniform(10, 5000)))
        R = np.diag([0.01, 0.0, 0.01])
        Q = np.diag([1e-4, 0.0, 1e-4])
        P = np.diag([rng.uniform(0.01, 10), 0.0, rng.uniform(0.01, 10)])
        x, z = np.array([700.0, -0.3, 40.0]), np.array([690.0, -0.25, 41.0])
    return F, H, Q, R, b, d, x, P, z


def families(rng, steps):
    """(family name, step inputs) pairs, about `steps` of them."""
    share = max(1, steps // 6)
    out = []
    for name, dt_range in (("frames", (15, 60)), ("long-dt", (1000, 5000)), ("mixed", (15, 5000))):
        made = 0
        while made < share:
            for inputs in track_steps(rng, min(60, share - made), dt_range):
                out.append((name, inputs))
                made += 1
    out += [("general", general_step(rng)) for _ in range(share)]
    out += [("near-singular", near_singular_step(rng)) for _ in range(steps - len(out))]
    return out


# ---- the evaluations ----------------------------------------------------------------------------


def run_ours_old(F, H, Q, R, b, d, x, P, z):
    kf = tracker.KalmanFilter(F.copy(), H, Q, R, b, d, x.copy(), P.copy())
    kf.filter(list(z), float(F[0, 1]))
    state = dict(zip(KALMAN_FIELDS, kf.__reduce__()[2]))
    return state["current_state_mean"], state["current_state_covariance"]


def run_ours_new(F, H, Q, R, b, d, x, P, z):
    f = tracker.Filter(0, 0)
    state = dict(zip(FILTER_FIELDS, f.__reduce__()[2]))
    state.update(
        transition_matrix=F.copy(),
        observation_matrix=H,
        transition_covariance=Q,
        observation_covariance=R,
        transition_offset=b,
        observation_offset=d,
        current_state_mean=x.copy(),
        current_state_covariance=P.copy(),
    )
    f.__setstate__(tuple(state[name] for name in FILTER_FIELDS))
    f.filter(list(z), float(F[0, 1]))
    state = dict(zip(FILTER_FIELDS, f.__reduce__()[2]))
    return state["current_state_mean"], state["current_state_covariance"]


def run_numpy(F, H, Q, R, b, d, x, P, z):
    xp = F.dot(x) + b
    Pp = F.dot(P.dot(F.T)) + Q
    y = H.dot(xp) + d
    S = H.dot(Pp.dot(H.T)) + R
    K = Pp.dot(H.T.dot(np.linalg.pinv(S)))
    return xp + K.dot(z - y), Pp - K.dot(H.dot(Pp))


def mp_matrix(a):
    return mpmath.matrix([[mpmath.mpf(float(v)) for v in row] for row in np.atleast_2d(a)])


def mp_vector(a):
    return mpmath.matrix([mpmath.mpf(float(v)) for v in a])


def exact_pinv(S):
    U, s, V = mpmath.svd_r(S)
    smax = max(s)
    inv = mpmath.matrix(S.cols, S.rows)
    for k in range(len(s)):
        if s[k] > mpmath.mpf("1e-15") * smax:
            inv += V[k, :].T * (U[:, k].T / s[k])
    return inv


def run_exact(F, H, Q, R, b, d, x, P, z):
    with mpmath.workdps(DIGITS):
        F_, H_, Q_, R_, P_ = map(mp_matrix, (F, H, Q, R, P))
        b_, d_, x_, z_ = map(mp_vector, (b, d, x, z))
        xp = F_ * x_ + b_
        Pp = F_ * P_ * F_.T + Q_
        S = H_ * Pp * H_.T + R_
        K = Pp * H_.T * exact_pinv(S)
        xn = xp + K * (z_ - (H_ * xp + d_))
        Pn = Pp - K * H_ * Pp
        return xn, Pn


def rel_error(got, exact):
    """Largest componentwise relative error; exact zeros are measured against the largest entry."""
    got = np.atleast_2d(np.asarray(got, dtype=float))
    rows, cols = got.shape
    exact_values = [[exact[i, j] for j in range(cols)] for i in range(rows)]
    scale = max(abs(v) for row in exact_values for v in row)
    worst = mpmath.mpf(0)
    for i in range(rows):
        for j in range(cols):
            e = exact_values[i][j]
            denom = abs(e) if e != 0 else scale
            if denom == 0:
                continue
            worst = max(worst, abs(mpmath.mpf(float(got[i, j])) - e) / denom)
    return float(worst)


def measure(steps, seed):
    """Per-step errors: {family: {method: [(x error, P error), ...]}} and old/new bit changes."""
    rng = np.random.default_rng(seed)
    errors = {}
    differ = {"steps": 0, "x_changed": 0, "x_max_ulps": 0, "P_changed": 0}
    runners = {"ours-old": run_ours_old, "ours-new": run_ours_new, "numpy": run_numpy}
    for family, inputs in families(rng, steps):
        with mpmath.workdps(DIGITS):
            xe, Pe = run_exact(*inputs)
            results = {name: run(*inputs) for name, run in runners.items()}
            per_method = errors.setdefault(family, {m: [] for m in METHODS})
            for name, (xn, Pn) in results.items():
                per_method[name].append((rel_error(xn.reshape(-1, 1), xe), rel_error(Pn, Pe)))
        if family in ("frames", "long-dt", "mixed"):
            (x_old, P_old), (x_new, P_new) = results["ours-old"], results["ours-new"]
            differ["steps"] += 1
            if not np.array_equal(x_old, x_new):
                differ["x_changed"] += 1
                ulps = np.abs(x_old.view(np.int64) - x_new.view(np.int64)).max()
                differ["x_max_ulps"] = max(differ["x_max_ulps"], int(ulps))
            differ["P_changed"] += not np.array_equal(P_old, P_new)
    return errors, differ


def mirror_replay(seed, tracks=200, steps=300):
    """Old and new step each running their own filter over the same measurements: how many
    steps end with different mirrors (int centre, float32 speed, int width), which is what a
    track reads. Returns (steps with a difference, steps, largest centre difference)."""
    rng = np.random.default_rng(seed)
    changed = total = worst = 0
    for t in range(tracks):
        dt_range = ((15, 60), (15, 5000), (1000, 5000))[t % 3]
        new = tracker.Filter(1280, 40)
        F, H, Q, R, b, d = filter_model(-0.2)
        old = tracker.KalmanFilter(F, H, Q, R, b, d, np.array([1280.0, -0.1, 40.0]), np.eye(3))
        cx, v, w = 1280.0, -rng.uniform(0.05, 0.5), rng.uniform(20, 120)
        for _ in range(steps):
            dt = float(rng.uniform(*dt_range))
            cx += v * dt + rng.normal() * 3
            z = [cx, v + rng.normal() * 0.02, w + rng.normal()]
            a, c = old.filter(z, dt), new.filter(z, dt)
            mirrors_old = (int(a[0]), np.float32(a[1]), int(a[2]))
            mirrors_new = (int(c[0]), np.float32(c[1]), int(c[2]))
            total += 1
            if mirrors_old != mirrors_new:
                changed += 1
                worst = max(worst, abs(mirrors_old[0] - mirrors_new[0]))
            if abs(cx) > 1e6:
                break
    return changed, total, worst


def quantiles(values):
    v = np.sort(np.asarray(values))
    return float(np.median(v)), float(np.quantile(v, 0.99)), float(v[-1])


def summary(errors, families_=None):
    """{method: (x quantiles, P quantiles)} over the chosen families (all by default)."""
    out = {}
    for method in METHODS:
        pairs = [
            p
            for fam, per in errors.items()
            if families_ is None or fam in families_
            for p in per[method]
        ]
        out[method] = (quantiles([p[0] for p in pairs]), quantiles([p[1] for p in pairs]))
    return out


def print_table(title, table):
    print(f"{title}")
    print(
        f"  {'':9} {'x median':>10} {'x p99':>10} {'x max':>10}   "
        f"{'P median':>10} {'P p99':>10} {'P max':>10}"
    )
    for method, (xq, Pq) in table.items():
        cells = " ".join(f"{v:10.2e}" for v in xq) + "   " + " ".join(f"{v:10.2e}" for v in Pq)
        print(f"  {method:9} {cells}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=3000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--by-family", action="store_true")
    parser.add_argument(
        "--replay",
        action="store_true",
        help="also replay 200 tracks through the old and the new filter",
    )
    options = parser.parse_args()
    errors, differ = measure(options.steps, options.seed)
    total = sum(len(per["numpy"]) for per in errors.values())
    print_table(
        f"all {total} steps (relative error against {DIGITS}-digit mpmath)", summary(errors)
    )
    if options.by_family:
        for family in errors:
            print_table(
                f"{family} ({len(errors[family]['numpy'])} steps)", summary(errors, {family})
            )
    print(
        f"Filter-model steps (same inputs): mean changed from ours-old in {differ['x_changed']} "
        f"of {differ['steps']} (at most {differ['x_max_ulps']} ulps), covariance changed in "
        f"{differ['P_changed']}"
    )
    if options.replay:
        changed, total, worst = mirror_replay(options.seed)
        print(
            f"independent replay, old vs new filter: mirrors (int cx, float32 cv, int width) "
            f"differ in {changed} of {total} steps (largest centre difference {worst} px)"
        )
    table = summary(errors)
    worse = [
        (i, j) for i in range(2) for j in range(3) if table["ours-new"][i][j] > table["numpy"][i][j]
    ]
    return 1 if worse else 0


if __name__ == "__main__":
    sys.exit(main())
