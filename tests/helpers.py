"""Reading and setting the private fields of native objects through their pickled state."""

import tracker

KALMAN_FIELDS = (
    "current_state_covariance current_state_mean initial_state_covariance initial_state_mean "
    "kalman_gains observation_covariance observation_matrix observation_offset "
    "transition_covariance transition_matrix transition_offset"
).split()
FILTER_FIELDS = sorted(KALMAN_FIELDS + ["current_cv", "current_cx", "current_width"])
TRACK_FIELDS = (
    "_id capture_flag clas cy disappear_cnt kalman_filter match_cnt match_flag reserve_flag "
    "score state track_class track_height track_heights"
).split()


def names_of(obj):
    if isinstance(obj, tracker.Track):
        return TRACK_FIELDS
    if isinstance(obj, tracker.Filter):
        return FILTER_FIELDS
    return KALMAN_FIELDS


def fields(obj):
    """The object's fields by name."""
    reduced = obj.__reduce__()
    values = reduced[2] if len(reduced) == 3 else reduced[1][2]
    return dict(zip(names_of(obj), values))


def with_fields(obj, **changes):
    """Sets some fields of `obj` (through __setstate__) and returns it."""
    current = fields(obj)
    unknown = set(changes) - set(current)
    assert not unknown, unknown
    current.update(changes)
    obj.__setstate__(tuple(current[name] for name in names_of(obj)))
    return obj


def make_filter(cx=700, cv=-0.25, width=40):
    """A Filter whose mirrors read (cx, cv, width)."""
    return with_fields(tracker.Filter(cx, width), current_cx=cx, current_cv=cv, current_width=width)


def make_track(
    cls=None,
    *,
    _id=1,
    cx=700,
    cv=-0.25,
    width=40,
    cy=300,
    heights=(60,),
    clas=2,
    state=10,
    classes=(2,),
    match_cnt=1,
    match_flag=False,
    score=0.0,
):
    """A track as it would be after some updates, with its filter mirrors set directly."""
    track = (cls or tracker.Track)(_id)
    return with_fields(
        track,
        kalman_filter=make_filter(cx, cv, width),
        cy=cy,
        track_heights=list(heights),
        clas=clas,
        state=state,
        track_class=list(classes),
        match_cnt=match_cnt,
        match_flag=match_flag,
        score=score,
    )
