// Tracker.match, the association step: each detection, in order, goes to the untaken track with
// the lowest score, ties to the earlier track. Scores are computed natively from per-frame views
// of plain tracks, found through a candidate index of their predicted centres; a host subclass
// of Track, a host override or a record of other number types is scored through the host's
// lookup, as the host would. Trackers with refinements that reshape the association hand over
// to refined::match.

#include <algorithm>
#include <array>
#include <vector>

#include "capi/args.hpp"
#include "capi/call.hpp"
#include "capi/convert.hpp"
#include "capi/dispatch.hpp"
#include "capi/globals.hpp"
#include "core/candidates.hpp"
#include "tracker/cycle.hpp"
#include "tracker/refined.hpp"
#include "tracker/track.hpp"

namespace tracker {
namespace {

using core::scoring::kScoreCeiling;

capi::Name n_match{"match"};

// Per-frame views of the tracks, prepared once and reused for every detection: the values a
// track's score depends on change only when it is updated, and an updated track refuses every
// later detection of the frame. That holds only while no Python code runs: a host override, a
// conversion of a host number or a host subclass's update may change any track or the list, so
// after any of them the views are dropped (invalidate) and read again on first use. Storage is
// kept between frames; a re-entrant call (a host override calling back into the tracker) gets
// its own.
class ScoreScratch {
  public:
    ScoreScratch() : owner_(!in_use_) {
        if (owner_) in_use_ = true;
    }
    ~ScoreScratch() {
        if (owner_) in_use_ = false;
    }
    ScoreScratch(const ScoreScratch&) = delete;
    ScoreScratch& operator=(const ScoreScratch&) = delete;

    // Sizes the views for `tracks` as it is now; the list is held, so that the identity test
    // cannot be fooled by a new list at a freed one's address.
    void prepare(const capi::Ref& tracks, float delta_time) {
        const auto count = static_cast<std::size_t>(PyList_GET_SIZE(tracks.get()));
        if (prepared_ && count == count_ && tracks.get() == list_.get()) return;
        near_state_ = kUnknown;
        std::vector<ScoreView>& v = owner_ ? shared_views_ : local_views_;
        std::vector<signed char>& s = owner_ ? shared_state_ : local_state_;
        v.resize(count);
        s.assign(count, kUnknown);
        views = v.data();
        state_ = s.data();
        prepared_ = true;
        count_ = count;
        list_ = tracks;
        delta_time_ = delta_time;
    }

    // Forgets every view (they are read again on first use).
    void invalidate() {
        if (state_) std::fill(state_, state_ + count_, kUnknown);
        near_state_ = kUnknown;
    }

    // The index of the tracks' predicted centres, for the candidates that can pass the position
    // and class gates of a detection, when every untaken track of `tracks` scores natively;
    // null when the full walk is needed. It is built on first use and kept until invalidate().
    core::candidates::CandidateIndex* index(PyObject* tracks) {
        core::candidates::CandidateIndex& index = owner_ ? shared_index_ : local_index_;
        if (near_state_ == kUnknown) {
            index.clear();
            near_state_ = kNative;
            for (Py_ssize_t t = 0; t < PyList_GET_SIZE(tracks); ++t) {
                PyObject* track = PyList_GET_ITEM(tracks, t);
                if (!PyObject_TypeCheck(track, track_type())) {
                    near_state_ = kHost;  // the full walk reports it
                    break;
                }
                if (track_payload(track).match_flag) {
                    index.exclude(static_cast<std::size_t>(t));
                } else if (native(t, track)) {
                    // A confirmed track refuses other classes; a tentative one takes any.
                    const ScoreView& view = views[static_cast<std::size_t>(t)];
                    index.add(static_cast<std::size_t>(t), view.next_cx, view.cy,
                              view.confirmed ? view.clas : core::candidates::kAnyClass);
                } else {
                    near_state_ = kHost;
                    break;
                }
            }
            index.build();
        }
        return near_state_ == kNative ? &index : nullptr;
    }

    // A track that took its detection leaves the index.
    void taken(Py_ssize_t index) {
        (owner_ ? shared_index_ : local_index_).exclude(static_cast<std::size_t>(index));
    }

    // Whether track `index` scores natively; its view is filled on first use. A track beyond the
    // prepared size (the list grew while Python code ran) scores through the host path.
    bool native(Py_ssize_t index, PyObject* track) {
        if (static_cast<std::size_t>(index) >= count_) return false;
        signed char& state = state_[index];
        if (state == kUnknown) {
            state = prepare_score(track, delta_time_, views[index]) ? kNative : kHost;
        }
        return state == kNative;
    }

    // Whether track `index`, scored natively since the views were last read, updates without
    // running Python code.
    bool pure(Py_ssize_t index) const {
        return static_cast<std::size_t>(index) < count_ && state_[index] == kNative &&
               views[index].pure_update;
    }

    ScoreView* views = nullptr;

  private:
    enum : signed char { kUnknown, kNative, kHost };
    static inline bool in_use_ = false;
    static inline std::vector<ScoreView> shared_views_;
    static inline std::vector<signed char> shared_state_;
    static inline core::candidates::CandidateIndex shared_index_{core::candidates::Gates{}};
    core::candidates::CandidateIndex local_index_{core::candidates::Gates{}};
    signed char near_state_ = kUnknown;
    bool owner_;
    std::vector<ScoreView> local_views_;
    std::vector<signed char> local_state_;
    signed char* state_ = nullptr;
    bool prepared_ = false;
    std::size_t count_ = 0;
    capi::Ref list_;
    float delta_time_ = 0.0F;
};

}  // namespace

capi::Ref tracker_match(const capi::Call& call) {
    static const std::array<capi::Param, 3> params{capi::object("self"),
                                                   capi::exact("detect_outs", &PyList_Type, true),
                                                   capi::float32("delta_time")};
    auto a = capi::parse(params, "match", call);
    PyObject* self = a[0].object;
    PyObject* detect_outs = a[1].object;
    const float delta_time = a[2].f32;
    if (detect_outs == Py_None) capi::raise(PyExc_TypeError, "'NoneType' object is not iterable");
    const refined::Settings refinements = refined::settings_of(self, refined::kMatchStep);
    if (refinements.reshapes_match()) {
        return refined::match(self, detect_outs, delta_time, refinements);
    }

    capi::Ref unmatched = capi::check(PyList_New(0));
    ScoreScratch scratch;
    // Reading `current_tracks` of a host subclass may run its code.
    const bool plain_tracker = capi::is_native(self, tracker_class());
    {
        capi::Ref tracks = track_list(self);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tracks.get()); ++i) {
            set_match_flag(as_track(PyList_GET_ITEM(tracks.get(), i)), false);
        }
    }
    // current_tracks as last read, and whether no Python code has run since: only Python code
    // can rebind the attribute of a plain tracker, so the list is then read only once.
    capi::Ref tracks;
    bool tracks_current = false;
    for (Py_ssize_t d = 0; d < PyList_GET_SIZE(detect_outs); ++d) {
        capi::Ref record = capi::Ref::borrow(PyList_GET_ITEM(detect_outs, d));
        capi::require_exact(record.get(), &PyTuple_Type, "tuple");
        if (record.is_none())
            capi::raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
        capi::Ref held;
        PyObject* clas_item = item_at(record.get(), 0, held);
        bool runs_no_python = PyLong_CheckExact(clas_item);
        const int32_t clas = capi::to_int32(clas_item);
        PyObject* score_item = item_at(record.get(), 1, held);
        runs_no_python = runs_no_python && PyFloat_CheckExact(score_item);
        const float score = capi::to_float32(score_item);
        PyObject* box = item_at(record.get(), 2, held);
        capi::Ref box_ref = capi::Ref::borrow(box);
        capi::require_exact(box, &PyList_Type, "list");

        Py_ssize_t best_index = -1;
        float best_value = kScoreCeiling;
        if (!(tracks_current && runs_no_python && plain_tracker)) tracks = track_list(self);
        tracks_current = false;
        scratch.prepare(tracks, delta_time);
        Detection detection;
        const bool native_detection = detection.read(box);
        runs_no_python = runs_no_python && native_detection && plain_tracker;
        // The conversions above may have run Python code that changed the tracks.
        if (!runs_no_python) scratch.invalidate();
        bool python_ran = false;
        core::candidates::CandidateIndex* index =
            runs_no_python ? scratch.index(tracks.get()) : nullptr;
        if (index) {
            // No Python code runs here: the list and the views stay as they are. The walk
            // scores the tracks nearest in x first and stops where 0.7 dx alone exceeds the
            // best score, with the full walk's choice and tie-break.
            const ScoreView* views = scratch.views;
            const std::size_t t = index->best(
                detection.x, detection.y, clas, kScoreCeiling,
                [&](std::size_t k) {
                    return prepared_score(views[k], clas, detection.x, detection.y,
                                          detection.height);
                },
                core::scoring::score_floor);
            if (t != core::candidates::CandidateIndex::kNone) {
                best_index = static_cast<Py_ssize_t>(t);
            }
        }
        // The size is read on every turn: a host's match_value may change the list.
        for (Py_ssize_t t = 0; !index && t < PyList_GET_SIZE(tracks.get()); ++t) {
            PyObject* track = as_track(PyList_GET_ITEM(tracks.get(), t));
            float value;
            if (track_payload(track).match_flag) {
                value = -1.0F;
            } else if (native_detection && scratch.native(t, track)) {
                value = prepared_score(scratch.views[static_cast<std::size_t>(t)], clas,
                                       detection.x, detection.y, detection.height);
            } else {
                const capi::Ref held_track = capi::Ref::borrow(track);
                value = association_score(track, delta_time, clas, box);
                python_ran = true;
                scratch.invalidate();
            }
            if (value >= 0.0F && value < best_value) {
                best_index = t;
                best_value = value;
            }
        }
        if (best_index == -1) {
            capi::check_status(PyList_Append(unmatched.get(), record.get()));
            tracks_current = runs_no_python && !python_ran;
            continue;
        }
        // current_tracks[best_index], checked as list indexing checks it: the list may have
        // shrunk or changed while Python code ran.
        if (best_index >= PyList_GET_SIZE(tracks.get())) {
            capi::raise(PyExc_IndexError, "list index out of range");
        }
        const capi::Ref chosen =
            capi::Ref::borrow(as_track(PyList_GET_ITEM(tracks.get(), best_index)));
        set_match_flag(chosen.get(), true);
        scratch.taken(best_index);
        track_payload(chosen.get()).capture_flag = false;
        const bool pure_update =
            runs_no_python && !python_ran && detection.exact_width && scratch.pure(best_index);
        update_with_detection(chosen.get(), static_cast<double>(delta_time), clas, box, score);
        if (!pure_update) scratch.invalidate();
        tracks_current = pure_update;
    }
    return unmatched;
}

capi::Ref tracker_meta_match(const capi::Call& call) {
    static const std::array<capi::Param, 3> params{capi::object("self"),
                                                   capi::exact("detect_outs", &PyList_Type, true),
                                                   capi::float64("delta_time")};
    auto a = capi::parse(params, "meta_match", call);
    capi::Ref delta_time = capi::from_double(a[2].f64);
    return capi::call_method(a[0].object, n_match, {a[1].object, delta_time.get()});
}

}  // namespace tracker
