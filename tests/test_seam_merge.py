"""The dual-window seam merge against the merge written out in Python (membership scans inside a
double loop), over random seam sets full of ties: equal records, records listed twice, equal
halves in both windows, NaN and signed-zero scores."""

import gc
import math
import random
import sys

import numpy as np
import pytest

import tracker

FRAME = np.zeros((640, 1280, 3), np.uint8)


def written_out(left, right):
    for record in right:
        record[2][0] += 640
    records = list(left)
    records += right
    left_seam = tracker.possible_filter(left, False)
    right_seam = tracker.possible_filter(right, True)
    for lt in left_seam:
        for rt in right_seam:
            if lt[0] == rt[0] and lt in records and rt in records:
                records.remove(lt)
                records.remove(rt)
                box = [
                    int((lt[2][0] + rt[2][0]) / 2),
                    int((lt[2][1] + rt[2][1]) / 2),
                    lt[2][2] + rt[2][2],
                    int((lt[2][3] + rt[2][3]) / 2),
                ]
                records.append((lt[0], (lt[1] + rt[1]) / 2, box))
    return records


def scene(rng, floats=False):
    """Two windows of records near the seam, drawn from few values so that ties are common;
    with `floats`, box values are also floats as a host's detector may give them: equal to an
    int (30.0, -0.0), between ints, infinite or NaN (one object, so equal to itself only)."""
    nan = float("nan")
    scores = [0.5, 0.75, 0.0, -0.0, nan, 0.9]

    def number(value):
        if not floats or rng.random() < 0.5:
            return value
        return rng.choice([float(value), float(value), value + 0.5, -0.0, nan, float("inf")])

    def window(n, right):
        out = []
        for _ in range(n):
            if out and rng.random() < 0.15:
                out.append(rng.choice(out))  # the same record object listed twice
                continue
            cx = rng.choice([0, 5, 10, 25]) if right else rng.choice([600, 615, 630, 640])
            box = [cx, rng.choice([100, 110]), rng.choice([20, 40]), rng.choice([30, 32])]
            out.append((rng.choice([1, 2, 3]), rng.choice(scores), [number(v) for v in box]))
        return out

    return window(rng.randint(0, 12), False), window(rng.randint(0, 12), True)


def clone(records):
    """Copies with the same sharing: a record listed twice stays one object listed twice."""
    copies = {}
    return [copies.setdefault(id(r), (r[0], r[1], list(r[2]))) for r in records]


def describe(result, originals):
    """Each output record as ("input", position) when it is an input object, else its value."""
    where = {}
    for i, record in enumerate(originals):
        where.setdefault(id(record), i)
    out = []
    for record in result:
        if id(record) in where:
            out.append(("input", where[id(record)]))
        else:
            score = "nan" if math.isnan(record[1]) else repr(record[1])
            box = tuple("nan" if v != v else repr(v) for v in record[2])
            out.append(("merged", record[0], score, box))
    return out


class Windows:
    def __init__(self, left, right):
        self.outputs = [left, right]

    def predict(self, window):
        return self.outputs.pop(0)


@pytest.mark.parametrize("floats", [False, True], ids=["int boxes", "float boxes"])
@pytest.mark.parametrize("seed", range(300))
def test_seam_merge_matches_the_written_out_merge(seed, floats):
    rng = random.Random(seed)
    left, right = scene(rng, floats)
    ref_left, ref_right = clone(left), clone(right)
    t = tracker.Tracker({"dual_detect": True})
    t.predictor = Windows(left, right)
    try:
        expected = describe(written_out(ref_left, ref_right), ref_left + ref_right)
    except (ValueError, OverflowError) as exc:
        # The same value in both windows can make the second removal find nothing; a merged
        # box of a NaN or infinite value cannot be made.
        with pytest.raises(type(exc)):
            t.detect(FRAME)
        return
    assert describe(t.detect(FRAME), left + right) == expected


def test_seam_merge_of_many_same_class_halves_pairs_them_in_order():
    left = [(4, 0.8, [630, 100 + i, 20, 30]) for i in range(400)]
    right = [(4, 0.6, [10, 100 + i, 20, 30]) for i in range(400)]
    t = tracker.Tracker({"dual_detect": True})
    t.predictor = Windows(left, right)
    merged = t.detect(FRAME)
    assert len(merged) == 400
    assert merged[0] == (4, 0.7, [640, 100, 40, 30]) and merged[-1][2][1] == 499


def test_a_finalizer_that_merges_another_frame_during_a_merge():
    """The merge allocates each merged record, a collection it starts may run a finalizer, and
    one that detects on another tracker runs a merge of its own: neither may see the other's
    records."""
    left = [(4, 0.8, [630, 100 + i, 20, 30]) for i in range(40)]
    right = [(4, 0.6, [10, 100 + i, 20, 30]) for i in range(40)]
    reference = tracker.Tracker({"dual_detect": True})
    reference.predictor = Windows(clone(left), clone(right))
    expected = reference.detect(FRAME)
    reference.predictor = Windows(clone(left[:20]), clone(right[:20]))
    inner_expected = reference.detect(FRAME)
    inner = tracker.Tracker({"dual_detect": True})
    state = {"busy": False, "stop": False, "inner": [], "held": []}

    class Finalized:
        def __init__(self):
            self.cycle = self

        def __del__(self):
            if state["stop"]:
                return
            Finalized()  # garbage for the next collection
            if state["busy"]:
                return
            state["busy"] = True
            try:
                inner.predictor = Windows(clone(left[:20]), clone(right[:20]))
                state["inner"].append(inner.detect(FRAME))
                # Lists held empty the interpreter's free list, so that the next list the merge
                # makes is a fresh allocation, which starts a collection.
                state["held"].append([[] for _ in range(100)])
            finally:
                state["busy"] = False

    outer = tracker.Tracker({"dual_detect": True})
    outer.predictor = Windows(clone(left), clone(right))
    thresholds = gc.get_threshold()
    Finalized()
    gc.set_threshold(1)
    try:
        got = outer.detect(FRAME)
    finally:
        gc.set_threshold(*thresholds)
        state["stop"] = True
        gc.collect()
    assert got == expected
    if sys.version_info < (3, 12):
        # From 3.12 a collection waits for the interpreter's next bytecode, so none can start
        # inside the merge; before, allocations start them there, and the finalizer ran.
        assert len(state["inner"]) > 5
    assert all(merged == inner_expected for merged in state["inner"])
