// Tracker.match, the association step: each detection, in order, goes to the untaken track with
// the lowest score, ties to the earlier track. Scores are computed natively from per-frame views
// of plain tracks, found through a candidate index of their predicted centres; a host subclass
// of Track, a host override or a record of other number types is scored through the host's
// lookup, as the host would. Trackers with refinements that reshape the association hand over
// to refined::match.

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "capi/args.hpp"
#include "capi/call.hpp"
#include "capi/convert.hpp"
#include "capi/dispatch.hpp"
#include "capi/globals.hpp"
#include "core/candidates.hpp"
#include "core/numeric.hpp"
#include "core/scoring.hpp"
#include "core/sparse_assignment.hpp"
#include "tracker/cycle.hpp"
#include "tracker/motion_filter.hpp"
#include "tracker/refined.hpp"
#include "tracker/scratch.hpp"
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

// ---- the refined association ------------------------------------------------------------------

namespace refined {
namespace {

// The specified association's own gates.
constexpr int64_t kScoreGateX = core::scoring::kHorizontalGate;
constexpr int64_t kScoreGateY = core::scoring::kVerticalGate;

capi::Name n_compute_next_cx{"compute_next_cx"};

struct Record {
    capi::Ref record;
    capi::Ref box;
    int32_t clas = 0;
    float score = 0.0F;
    Detection detection;
    bool native = false;
};

struct MatchBuffers {
    std::vector<capi::Ref> tracks;
    std::vector<ScoreView> views;
    std::vector<Record> records;
    std::vector<core::assignment::Pair> pairs;
    std::vector<core::assignment::Index> chosen;
    std::vector<unsigned char> taken;
    core::candidates::CandidateIndex index;
    core::assignment::SparseSolver solver;

    void clear() {
        tracks.clear();
        records.clear();
    }
};

// ---- association ------------------------------------------------------------------------------

// The width's drift under the fitted filter, px^2/ms: a box grows or shrinks by tens of pixels
// within a second as its target enters or leaves the field.
constexpr double kWidthDrift = 0.01;

// A track's filter fitted to the settings' measurement noise (once, when first seen), and its
// process noise set for this frame's interval.
void fit_motion(PyObject* track, double delta_time, const Settings& s) {
    FilterPayload* filter = track_filter(track);
    if (!filter) return;
    if (!filter_fitted(*filter)) {
        fit_filter(*filter, s.position_noise * s.position_noise, s.width_noise * s.width_noise);
    }
    set_process_noise(*filter, s.acceleration_noise, kWidthDrift, delta_time);
}

// The optimal assignment's budget: a frame with more admissible pairs than this (a crowd
// inside the gates) takes the greedy choice instead, whose cost grows about linearly.
constexpr std::size_t kOptimalPairBudget = 8192;

// |a - b| <= gate without overflow: the difference of two int64 is exact in uint64.
bool within(int64_t a, int64_t b, int64_t gate) {
    const uint64_t distance = a > b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                                    : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
    return distance <= static_cast<uint64_t>(gate);
}

bool within_gates(int64_t next_cx, int64_t cy, const Detection& d, const Settings& s) {
    return within(next_cx, d.x, s.gate_x) && within(cy, d.y, s.gate_y);
}

// The candidate index of the tracks' predicted centres, within the tighter of both gate pairs
// (the refined gates and the score's own): every candidate it gives passes both.
void build_index(MatchBuffers& b, const Settings& s) {
    b.index.set_gates({std::min(s.gate_x, kScoreGateX), std::min(s.gate_y, kScoreGateY)});
    b.index.clear();
    for (std::size_t t = 0; t < b.tracks.size(); ++t) {
        const ScoreView& v = b.views[t];
        // A confirmed track refuses other classes; a tentative one takes any.
        b.index.add(t, v.next_cx, v.cy, v.confirmed ? v.clas : core::candidates::kAnyClass);
    }
    b.index.build();
}

// Admissible pairs when every track and record is native: the candidate index narrows each
// detection to the tracks inside the gates; no Python code runs. False, as soon as there are
// more than kOptimalPairBudget of them.
bool native_pairs(MatchBuffers& b, const Settings& s) {
    build_index(b, s);
    for (std::size_t i = 0; i < b.records.size(); ++i) {
        const Record& r = b.records[i];
        const Detection& d = r.detection;
        for (const std::size_t t : b.index.query(d.x, d.y, r.clas)) {
            const float value = prepared_score(b.views[t], r.clas, d.x, d.y, d.height);
            if (value >= 0.0F) {
                if (b.pairs.size() == kOptimalPairBudget) return false;
                b.pairs.push_back({static_cast<core::assignment::Index>(i),
                                   static_cast<core::assignment::Index>(t),
                                   static_cast<double>(value)});
            }
        }
    }
    return true;
}

// The greedy rule of greedy() below when every track and record is native: each record's
// choice walks the index outward from it and stops where the horizontal term alone exceeds the
// best score so far (CandidateIndex::best), with the same choice and tie-break; a track that
// took a record leaves the index.
void native_greedy(MatchBuffers& b, const Settings& s) {
    build_index(b, s);
    b.chosen.assign(b.records.size(), core::assignment::kUnassigned);
    for (std::size_t i = 0; i < b.records.size(); ++i) {
        const Record& r = b.records[i];
        const Detection& d = r.detection;
        const std::size_t t = b.index.best(
            d.x, d.y, r.clas, kScoreCeiling,
            [&](std::size_t k) { return prepared_score(b.views[k], r.clas, d.x, d.y, d.height); },
            core::scoring::score_floor);
        if (t == core::candidates::CandidateIndex::kNone) continue;
        b.index.exclude(t);
        b.chosen[i] = static_cast<core::assignment::Index>(t);
    }
}

// Admissible pairs through each track's own methods (a host subclass's overrides, records of
// other number types), in the order the methods are asked: the score, then the predicted
// centre, then the position.
void host_pairs(MatchBuffers& b, float delta_time, const Settings& s) {
    capi::Ref dt = capi::from_double(static_cast<double>(delta_time));
    for (std::size_t i = 0; i < b.records.size(); ++i) {
        // Held: the list may be cleared by the Python code the loop runs.
        const capi::Ref record = b.records[i].record;
        const capi::Ref box = b.records[i].box;
        const int32_t clas = b.records[i].clas;
        for (std::size_t t = 0; t < b.tracks.size(); ++t) {
            const capi::Ref track = b.tracks[t];
            const float value = association_score(track.get(), delta_time, clas, box.get());
            if (value < 0.0F) continue;
            Detection d;
            capi::Ref x_holder, y_holder;
            const capi::Ref x = capi::Ref::borrow(item_at(box.get(), 0, x_holder));
            d.x = capi::to_int64(x.get());
            const capi::Ref y = capi::Ref::borrow(item_at(box.get(), 1, y_holder));
            d.y = capi::to_int64(y.get());
            capi::Ref next_cx = capi::call_method(track.get(), n_compute_next_cx, {dt.get()});
            const int64_t cx = capi::to_int64(next_cx.get());
            if (!within(cx, d.x, s.gate_x)) continue;
            capi::Ref xy = track_xy(track.get());
            capi::Ref position[2];
            capi::unpack(xy.get(), position, 2);
            if (!within_gates(cx, capi::to_int64(position[1].get()), d, s)) continue;
            b.pairs.push_back({static_cast<core::assignment::Index>(i),
                               static_cast<core::assignment::Index>(t),
                               static_cast<double>(value)});
        }
    }
}

// The specified greedy rule on the admissible pairs (sorted by record, then track): in record
// order the lowest score among the tracks not yet taken wins, ties to the earlier track.
void greedy(MatchBuffers& b) {
    b.taken.assign(b.tracks.size(), 0);
    b.chosen.assign(b.records.size(), core::assignment::kUnassigned);
    std::size_t k = 0;
    for (std::size_t i = 0; i < b.records.size(); ++i) {
        core::assignment::Index best = core::assignment::kUnassigned;
        float best_value = kScoreCeiling;
        for (; k < b.pairs.size() && b.pairs[k].row == static_cast<core::assignment::Index>(i);
             ++k) {
            const auto& p = b.pairs[k];
            const auto value = static_cast<float>(p.cost);
            if (!b.taken[static_cast<std::size_t>(p.col)] && value < best_value) {
                best = p.col;
                best_value = value;
            }
        }
        if (best != core::assignment::kUnassigned) {
            b.taken[static_cast<std::size_t>(best)] = 1;
            b.chosen[i] = best;
        }
    }
}

// The box of the detection a track took, for the output.
void keep_detection_box(PyObject* track, PyObject* box) {
    int32_t values[4];
    // Exact ints in the 32-bit range are read at once (no Python code runs); anything else goes
    // through the conversion, with its errors.
    bool exact = PyList_CheckExact(box) && PyList_GET_SIZE(box) >= 4;
    for (Py_ssize_t k = 0; exact && k < 4; ++k) {
        PyObject* item = PyList_GET_ITEM(box, k);
        int overflow = 0;
        const long value = PyLong_CheckExact(item) ? PyLong_AsLongAndOverflow(item, &overflow) : 0;
        exact = PyLong_CheckExact(item) && !overflow && value >= INT32_MIN && value <= INT32_MAX;
        values[k] = static_cast<int32_t>(value);
    }
    for (Py_ssize_t k = 0; !exact && k < 4; ++k) {
        // Read afresh: a conversion may run Python code that changes the list.
        if (!PyList_Check(box) || k >= PyList_GET_SIZE(box)) return;
        const capi::Ref item = capi::Ref::borrow(PyList_GET_ITEM(box, k));
        values[k] = capi::to_int32(item.get());
    }
    TrackPayload& p = track_payload(track);
    std::copy(values, values + 4, p.detection_box);
    p.has_detection_box = true;
}

}  // namespace

capi::Ref match(PyObject* tracker, PyObject* detect_outs, float delta_time, const Settings& s) {
    Reused<MatchBuffers> scratch;
    MatchBuffers& b = scratch.get();
    {
        capi::Ref tracks = track_list(tracker);
        for (Py_ssize_t t = 0; t < PyList_GET_SIZE(tracks.get()); ++t) {
            PyObject* track = as_track(PyList_GET_ITEM(tracks.get(), t));
            set_match_flag(track, false);
            b.tracks.push_back(capi::Ref::borrow(track));
            if (s.fitted_filter) fit_motion(track, static_cast<double>(delta_time), s);
        }
    }
    bool all_native = true;
    for (Py_ssize_t d = 0; d < PyList_GET_SIZE(detect_outs); ++d) {
        Record r;
        r.record = capi::Ref::borrow(PyList_GET_ITEM(detect_outs, d));
        capi::require_exact(r.record.get(), &PyTuple_Type, "tuple");
        if (r.record.is_none())
            capi::raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
        capi::Ref held;
        PyObject* clas_item = item_at(r.record.get(), 0, held);
        r.native = PyLong_CheckExact(clas_item);
        r.clas = capi::to_int32(clas_item);
        PyObject* score_item = item_at(r.record.get(), 1, held);
        r.native = r.native && PyFloat_CheckExact(score_item);
        r.score = capi::to_float32(score_item);
        r.box = capi::Ref::borrow(item_at(r.record.get(), 2, held));
        capi::require_exact(r.box.get(), &PyList_Type, "list");
        r.native = r.native && r.detection.read(r.box.get());
        all_native = all_native && r.native;
        b.records.push_back(std::move(r));
    }
    b.views.resize(b.tracks.size());
    for (std::size_t t = 0; all_native && t < b.tracks.size(); ++t)
        all_native = prepare_score(b.tracks[t].get(), delta_time, b.views[t]);

    b.pairs.clear();
    bool optimal = s.optimal_assignment;
    if (all_native && optimal) optimal = native_pairs(b, s);
    if (all_native && !optimal) {
        native_greedy(b, s);
    } else {
        if (!all_native) host_pairs(b, delta_time, s);
        if (optimal && b.pairs.size() <= kOptimalPairBudget) {
            const auto chosen =
                b.solver.solve(static_cast<core::assignment::Index>(b.records.size()),
                               static_cast<core::assignment::Index>(b.tracks.size()), b.pairs);
            b.chosen.assign(chosen.begin(), chosen.end());
        } else {
            greedy(b);
        }
    }

    // The vertical smoother's gain over this frame's interval.
    const bool smoothing = s.vertical_smoothing > 0.0;
    const double gain =
        smoothing ? 1.0 - std::exp(-static_cast<double>(delta_time) / s.vertical_smoothing) : 0.0;
    // Each winner takes its detection as the specified step does it, in record order.
    capi::Ref unmatched = capi::check(PyList_New(0));
    for (std::size_t i = 0; i < b.records.size(); ++i) {
        const Record& r = b.records[i];
        const core::assignment::Index t = b.chosen[i];
        if (t == core::assignment::kUnassigned) {
            capi::check_status(PyList_Append(unmatched.get(), r.record.get()));
            continue;
        }
        const capi::Ref track = b.tracks[static_cast<std::size_t>(t)];
        set_match_flag(track.get(), true);
        TrackPayload& p = track_payload(track.get());
        p.capture_flag = false;
        const FilterPayload* filter = track_filter(track.get());
        const bool smoothed = smoothing && filter;
        const int32_t cx_before = filter ? filter->current_cx : 0, cy_before = p.cy;
        const capi::Ref record = r.record, box = r.box;
        update_with_detection(track.get(), static_cast<double>(delta_time), r.clas, box.get(),
                              r.score);
        if (smoothed) smooth_row(track.get(), cx_before, cy_before, gain);
        if (s.detection_box) keep_detection_box(track.get(), box.get());
    }
    return unmatched;
}

}  // namespace refined

}  // namespace tracker
