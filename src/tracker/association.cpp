// Tracker.match, the association step, in both modes: each detection goes to one untaken track,
// or stays unmatched.
//
// The specified step takes the detections in order; each goes to the untaken track with the
// lowest score, ties to the earlier track, and that track is updated at once. When no Python
// code can run within the step (a plain tracker, native records, plain tracks whose scoring and
// update are native), the records and tracks are read once, every choice is made on native
// views through a candidate index of the tracks' predicted centres, and the winners are then
// updated in record order: the same choices, since an updated track refuses every later
// detection and nothing else changes between them. Otherwise the step runs as written, record
// by record, each untaken track scored through its own match_value.
//
// The refined step (settings that reshape the association) reads every record once, finds the
// admissible pairs (natively, or through the tracks' own methods), chooses greedily or by the
// optimal assignment, and then updates the winners in record order.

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

using core::assignment::Index;
using core::assignment::kUnassigned;
using core::scoring::kScoreCeiling;
using refined::Settings;

capi::Name n_match{"match"};
capi::Name n_compute_next_cx{"compute_next_cx"};
capi::Name n_box{"box"};

// One detection record (clas, score, box) as the step reads it.
struct Record {
    capi::Ref record;
    capi::Ref box;
    int32_t clas = 0;
    float score = 0.0F;
    std::optional<DetectionBox> values;  // the box read in place, when it is native

    // A record the step reads without running Python code: an exact tuple of an exact int in
    // the 32-bit range, an exact float and a native box. False (nothing kept) otherwise.
    bool read_native(PyObject* item) {
        if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) < 3) return false;
        const auto clas_value = capi::exact_int32(PyTuple_GET_ITEM(item, 0));
        PyObject* score_item = PyTuple_GET_ITEM(item, 1);
        PyObject* box_item = PyTuple_GET_ITEM(item, 2);
        values = DetectionBox::read(box_item);
        if (!clas_value || !PyFloat_CheckExact(score_item) || !values) return false;
        record = capi::Ref::borrow(item);
        box = capi::Ref::borrow(box_item);
        clas = *clas_value;
        score = core::narrow_to_float32(PyFloat_AS_DOUBLE(score_item));
        return true;
    }

    // Any record, read with the conversions and errors of the specified step: an exact tuple
    // whose class and score convert and whose box is an exact list (or None).
    void read(PyObject* item) {
        record = capi::Ref::borrow(item);
        capi::require_exact(item, &PyTuple_Type, "tuple");
        if (record.is_none())
            capi::raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
        // The tuple is held and cannot change, so its items outlive the conversions.
        capi::Ref held;
        clas = capi::to_int32(item_at(item, 0, held));
        score = capi::to_float32(item_at(item, 1, held));
        box = capi::Ref::borrow(item_at(item, 2, held));
        capi::require_exact(box.get(), &PyList_Type, "list");
        values.reset();  // read when used: Python code may run before then
    }
};

// What one frame's association works on, kept between frames.
struct Frame {
    std::vector<capi::Ref> tracks;
    std::vector<ScoreView> views;
    std::vector<Record> records;
    std::vector<core::assignment::Pair> pairs;
    std::vector<Index> chosen;
    std::vector<unsigned char> taken;
    // Whether the track at this place of the list appeared at an earlier one: it takes part in
    // the refined association at its first place only, so that it takes one detection at most.
    std::vector<unsigned char> repeat;
    core::candidates::CandidateIndex index{core::candidates::Gates{}};
    core::assignment::SparseSolver solver;
    double gate_size = 0.0;  // the refined size gates' factor for this frame (0: off)

    void clear() {
        tracks.clear();
        records.clear();
    }
};

// ---- reading the frame ------------------------------------------------------------------------

// The width's drift under the fitted filter, px^2/ms: a box grows or shrinks by tens of pixels
// within a second as its target enters or leaves the field.
constexpr double kWidthDrift = 0.01;

// A track's filter fitted to the settings' measurement noise (once, when first seen), and its
// measurement and process noise set for this frame, the latter for its interval.
void fit_motion(PyObject* track, double delta_time, const Settings& s) {
    FilterPayload* filter = track_filter(track);
    if (!filter) return;
    const double position = s.position_noise * s.position_noise;
    const double width = s.width_noise * s.width_noise;
    if (filter_fitted(*filter)) {
        set_measurement_noise(*filter, position, width);
    } else {
        fit_filter(*filter, position, width);
    }
    set_process_noise(*filter, s.acceleration_noise, kWidthDrift, delta_time);
}

// Holds the tracks of current_tracks, each with its match flag cleared (and its filter fitted
// under the fitted filter), and marks the places of tracks listed before. Returns whether every
// track appears in the list once: the flags mark the tracks seen, and are all clear again on
// return.
bool read_tracks(Frame& f, PyObject* tracker, float delta_time, const Settings& s) {
    const capi::Ref tracks = track_list(tracker);
    const Py_ssize_t count = PyList_GET_SIZE(tracks.get());
    for (Py_ssize_t t = 0; t < count; ++t) {
        PyObject* track = as_track(PyList_GET_ITEM(tracks.get(), t));
        set_match_flag(track, false);
        f.tracks.push_back(capi::Ref::borrow(track));
    }
    bool distinct = true;
    f.repeat.assign(f.tracks.size(), 0);
    for (std::size_t t = 0; t < f.tracks.size(); ++t) {
        PyObject* track = f.tracks[t].get();
        f.repeat[t] = track_payload(track).match_flag ? 1 : 0;
        distinct = distinct && !f.repeat[t];
        set_match_flag(track, true);
    }
    for (const capi::Ref& track : f.tracks) {
        set_match_flag(track.get(), false);
        if (s.fitted_filter) fit_motion(track.get(), static_cast<double>(delta_time), s);
    }
    return distinct;
}

// Reads every record in place; false as soon as one is not native.
bool read_native_records(Frame& f, PyObject* detect_outs) {
    f.records.resize(static_cast<std::size_t>(PyList_GET_SIZE(detect_outs)));
    for (std::size_t i = 0; i < f.records.size(); ++i) {
        if (!f.records[i].read_native(PyList_GET_ITEM(detect_outs, static_cast<Py_ssize_t>(i))))
            return false;
    }
    return true;
}

// Every track's score view; false as soon as a track must be scored through the host, or, when
// `pure`, its update with a native box could run Python code.
bool prepare_views(Frame& f, float delta_time, bool pure) {
    f.views.resize(f.tracks.size());
    for (std::size_t t = 0; t < f.tracks.size(); ++t) {
        if (!prepare_score(f.tracks[t].get(), delta_time, f.views[t])) return false;
        if (pure && !f.views[t].pure_update) return false;
    }
    return true;
}

// ---- choosing ---------------------------------------------------------------------------------

// The specified score's own gates.
constexpr int64_t kScoreGateX = core::scoring::kHorizontalGate;
constexpr int64_t kScoreGateY = core::scoring::kVerticalGate;

// The optimal assignment's budgets: a frame with more admissible pairs than this (a crowd
// inside the gates), or whose solve would take more steps than this (a block with no full
// matching, whose searches cross it again and again: a chain of 1,000 takes 840 million), takes
// the greedy choice instead, whose cost grows about linearly. The work budget is about 10 ms of
// solving on this machine; frames of tens of targets take thousands of steps.
constexpr std::size_t kOptimalPairBudget = 8192;
constexpr std::size_t kOptimalWorkBudget = std::size_t{1} << 22;

// |a - b| <= gate without overflow: the difference of two int64 is exact in uint64.
bool within(int64_t a, int64_t b, int64_t gate) {
    const uint64_t distance = a > b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                                    : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
    return distance <= static_cast<uint64_t>(gate);
}

// |a - b| as a double, without overflow.
double distance(int64_t a, int64_t b) {
    return static_cast<double>(a > b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                                     : static_cast<uint64_t>(b) - static_cast<uint64_t>(a));
}

// The refined size gates: a detection at horizontal distance dx from a track's predicted centre
// and vertical distance dy from its row is admissible within gate_size times the track's
// filtered width and mean height (the track's box), so that neighbours spaced by little more
// than their own size (lanes, rows of a formation) do not take each other's detections.
bool within_size(double gate_size, double dx, double dy, double width, double height) {
    return gate_size <= 0.0 || (dx <= gate_size * width && dy <= gate_size * height);
}

// The candidate index of the tracks' predicted centres, within the tighter of both gate pairs
// (the refined gates and the score's own): every candidate it gives passes both.
void build_index(Frame& f, const Settings& s) {
    f.index.set_gates({std::min(s.gate_x, kScoreGateX), std::min(s.gate_y, kScoreGateY)});
    f.index.clear();
    for (std::size_t t = 0; t < f.tracks.size(); ++t) {
        if (f.repeat[t]) continue;
        const ScoreView& v = f.views[t];
        // A confirmed track refuses other classes; a tentative one takes any.
        f.index.add(t, v.next_cx, v.cy, v.confirmed ? v.clas : core::candidates::kAnyClass);
    }
    f.index.build();
}

float native_score(const Frame& f, std::size_t track, const Record& r) {
    const ScoreView& v = f.views[track];
    if (!within_size(f.gate_size, distance(v.next_cx, r.values->cx), distance(v.cy, r.values->cy),
                     v.width, std::trunc(v.mean_height))) {
        return -1.0F;
    }
    return prepared_score(v, r.clas, r.values->cx, r.values->cy,
                          static_cast<double>(r.values->height));
}

// The greedy rule on native views: each record's choice walks the index outward from it and
// stops where the horizontal term alone exceeds the best score so far (CandidateIndex::best),
// with the full walk's choice and tie-break; a track that took a record leaves the index.
void native_greedy(Frame& f) {
    f.chosen.assign(f.records.size(), kUnassigned);
    for (std::size_t i = 0; i < f.records.size(); ++i) {
        const Record& r = f.records[i];
        const std::size_t t = f.index.best(
            r.values->cx, r.values->cy, r.clas, kScoreCeiling,
            [&](std::size_t k) { return native_score(f, k, r); }, core::scoring::score_floor);
        if (t == core::candidates::CandidateIndex::kNone) continue;
        f.index.exclude(t);
        f.chosen[i] = static_cast<Index>(t);
    }
}

// Admissible pairs on native views (sorted by record, then track): the candidate index
// narrows each record to the tracks inside the gates. False as soon as there are more than
// kOptimalPairBudget of them.
bool native_pairs(Frame& f) {
    for (std::size_t i = 0; i < f.records.size(); ++i) {
        const Record& r = f.records[i];
        for (const std::size_t t : f.index.query(r.values->cx, r.values->cy, r.clas)) {
            const float value = native_score(f, t, r);
            if (value < 0.0F) continue;
            if (f.pairs.size() == kOptimalPairBudget) return false;
            f.pairs.push_back(
                {static_cast<Index>(i), static_cast<Index>(t), static_cast<double>(value)});
        }
    }
    return true;
}

// Admissible pairs through each track's own methods (a host subclass's overrides, records of
// other number types), in the order the methods are asked: the score, then the predicted
// centre, then the position.
void host_pairs(Frame& f, float delta_time, const Settings& s) {
    capi::Ref dt = capi::from_double(static_cast<double>(delta_time));
    for (std::size_t i = 0; i < f.records.size(); ++i) {
        const capi::Ref& box = f.records[i].box;
        const int32_t clas = f.records[i].clas;
        for (std::size_t t = 0; t < f.tracks.size(); ++t) {
            if (f.repeat[t]) continue;
            const capi::Ref& track = f.tracks[t];
            const float value = association_score(track.get(), delta_time, clas, box.get());
            if (value < 0.0F) continue;
            capi::Ref x_holder, y_holder;
            const capi::Ref x = capi::Ref::borrow(item_at(box.get(), 0, x_holder));
            const int64_t detection_x = capi::to_int64(x.get());
            const capi::Ref y = capi::Ref::borrow(item_at(box.get(), 1, y_holder));
            const int64_t detection_y = capi::to_int64(y.get());
            capi::Ref next_cx = capi::call_method(track.get(), n_compute_next_cx, {dt.get()});
            const int64_t cx = capi::to_int64(next_cx.get());
            if (!within(cx, detection_x, s.gate_x)) continue;
            capi::Ref xy = track_xy(track.get());
            capi::Ref position[2];
            capi::unpack(xy.get(), position, 2);
            const int64_t cy = capi::to_int64(position[1].get());
            if (!within(cy, detection_y, s.gate_y)) continue;
            if (s.gate_size > 0.0) {
                const capi::Ref box_now = capi::check(PyObject_GetAttr(track.get(), n_box.get()));
                capi::Ref size[4];
                capi::unpack(box_now.get(), size, 4);
                const double width = capi::to_double(size[2].get());
                const double height = capi::to_double(size[3].get());
                if (!within_size(s.gate_size, distance(cx, detection_x), distance(cy, detection_y),
                                 width, height)) {
                    continue;
                }
            }
            f.pairs.push_back(
                {static_cast<Index>(i), static_cast<Index>(t), static_cast<double>(value)});
        }
    }
}

// The greedy rule on the admissible pairs (sorted by record, then track): in record order the
// lowest score among the tracks not yet taken wins, ties to the earlier track.
void greedy(Frame& f) {
    f.taken.assign(f.tracks.size(), 0);
    f.chosen.assign(f.records.size(), kUnassigned);
    std::size_t k = 0;
    for (std::size_t i = 0; i < f.records.size(); ++i) {
        Index best = kUnassigned;
        float best_value = kScoreCeiling;
        for (; k < f.pairs.size() && f.pairs[k].row == static_cast<Index>(i); ++k) {
            const auto& p = f.pairs[k];
            const auto value = static_cast<float>(p.cost);
            if (!f.taken[static_cast<std::size_t>(p.col)] && value < best_value) {
                best = p.col;
                best_value = value;
            }
        }
        if (best != kUnassigned) {
            f.taken[static_cast<std::size_t>(best)] = 1;
            f.chosen[i] = best;
        }
    }
}

// The choice on the admissible pairs: the optimal assignment within its budgets, else greedy.
void choose(Frame& f, const Settings& s) {
    if (s.optimal_assignment && f.pairs.size() <= kOptimalPairBudget) {
        const auto chosen =
            f.solver.solve(static_cast<Index>(f.records.size()),
                           static_cast<Index>(f.tracks.size()), f.pairs, kOptimalWorkBudget);
        if (!f.solver.exhausted()) {
            f.chosen.assign(chosen.begin(), chosen.end());
            return;
        }
    }
    greedy(f);
}

// ---- updating the winners ---------------------------------------------------------------------

// The box of the detection a track took, for the refined output.
void keep_detection_box(PyObject* track, const Record& r) {
    int32_t values[4];
    if (const auto read = DetectionBox::read(r.box.get())) {
        values[0] = read->cx;
        values[1] = read->cy;
        values[2] = read->width;
        values[3] = read->height;
    } else {
        for (Py_ssize_t k = 0; k < 4; ++k) {
            // Read afresh: a conversion may run Python code that changes the list.
            if (!PyList_Check(r.box.get()) || k >= PyList_GET_SIZE(r.box.get())) return;
            const capi::Ref item = capi::Ref::borrow(PyList_GET_ITEM(r.box.get(), k));
            values[k] = capi::to_int32(item.get());
        }
    }
    TrackPayload& p = track_payload(track);
    std::copy(values, values + 4, p.detection_box);
    p.has_detection_box = true;
}

// Each winner takes its detection as the specified step does it, in record order (with the
// refined smoother and detection box where the settings ask for them); the records no track
// took are appended to `unmatched`. `native`: the records and views were read natively.
// `hold`: a refined frame in which no time elapsed: each winner is marked as having taken its
// detection, but its state holds (the update measures a speed over the interval).
void apply(Frame& f, float delta_time, const Settings& s, bool native, bool hold,
           PyObject* unmatched) {
    // The vertical smoother's gain over this frame's interval.
    const bool smoothing = s.vertical_smoothing > 0.0;
    const double gain =
        smoothing ? 1.0 - std::exp(-static_cast<double>(delta_time) / s.vertical_smoothing) : 0.0;
    // The boxes read ahead hold until Python code may have run (an update that is not pure, the
    // smoother's class lookup); after that each update reads its box afresh.
    bool python_may_have_run = false;
    for (std::size_t i = 0; i < f.records.size(); ++i) {
        // The frame's buffers are this call's alone (a re-entrant call gets its own), so the
        // records and tracks they hold stay put while an update runs Python code.
        const Record& r = f.records[i];
        const Index t = f.chosen[i];
        if (t == kUnassigned) {
            capi::check_status(PyList_Append(unmatched, r.record.get()));
            continue;
        }
        const capi::Ref& track = f.tracks[static_cast<std::size_t>(t)];
        set_match_flag(track.get(), true);
        TrackPayload& p = track_payload(track.get());
        p.capture_flag = false;
        if (hold) {
            if (s.detection_box) keep_detection_box(track.get(), r);
            continue;
        }
        const FilterPayload* filter = track_filter(track.get());
        const bool smoothed = smoothing && filter;
        const int32_t cx_before = filter ? filter->current_cx : 0, cy_before = p.cy;
        const bool pure = native && f.views[static_cast<std::size_t>(t)].pure_update;
        update_with_detection(track.get(), static_cast<double>(delta_time), r.clas, r.box.get(),
                              r.score, python_may_have_run ? std::nullopt : r.values);
        python_may_have_run = python_may_have_run || !pure || smoothed;
        if (smoothed) smooth_row(track.get(), cx_before, cy_before, gain);
        if (s.detection_box) keep_detection_box(track.get(), r);
    }
}

// ---- the two forms of the step ----------------------------------------------------------------

// The specified step as written, for frames in which Python code may run: record by record,
// the track list read afresh and every untaken track scored through its own match_value; the
// winner is updated before the next record is read.
void walk(PyObject* tracker, PyObject* detect_outs, float delta_time, PyObject* unmatched) {
    // The sizes are read on every turn: a host's code may change either list.
    for (Py_ssize_t d = 0; d < PyList_GET_SIZE(detect_outs); ++d) {
        Record r;
        r.read(PyList_GET_ITEM(detect_outs, d));
        const capi::Ref tracks = track_list(tracker);
        Py_ssize_t best = -1;
        float best_value = kScoreCeiling;
        for (Py_ssize_t t = 0; t < PyList_GET_SIZE(tracks.get()); ++t) {
            const capi::Ref track = capi::Ref::borrow(as_track(PyList_GET_ITEM(tracks.get(), t)));
            if (track_payload(track.get()).match_flag) continue;
            const float value = association_score(track.get(), delta_time, r.clas, r.box.get());
            if (value >= 0.0F && value < best_value) {
                best = t;
                best_value = value;
            }
        }
        if (best == -1) {
            capi::check_status(PyList_Append(unmatched, r.record.get()));
            continue;
        }
        // current_tracks[best], checked as list indexing checks it: the list may have shrunk
        // while Python code ran.
        if (best >= PyList_GET_SIZE(tracks.get())) {
            capi::raise(PyExc_IndexError, "list index out of range");
        }
        const capi::Ref chosen = capi::Ref::borrow(as_track(PyList_GET_ITEM(tracks.get(), best)));
        set_match_flag(chosen.get(), true);
        track_payload(chosen.get()).capture_flag = false;
        // Read afresh: the scoring may have run Python code that changed the box.
        update_with_detection(chosen.get(), static_cast<double>(delta_time), r.clas, r.box.get(),
                              r.score);
    }
}

capi::Ref associate(PyObject* tracker, PyObject* detect_outs, float delta_time, const Settings& s) {
    // Made first, as the specified step makes it: the allocation may run a collection, and so
    // Python code, which must not fall between a choice and its update.
    capi::Ref unmatched = capi::check(PyList_New(0));
    // A track's override may call match again, level upon level.
    const capi::RecursionGuard guard(" while matching detections to tracks");
    Reused<Frame> scratch(module_state().match_scratch);
    Frame& f = scratch.get();
    f.gate_size = s.gate_size;
    const bool refined = s.reshapes_match();
    if (refined) delta_time = refined::elapsed(delta_time);
    const bool distinct = read_tracks(f, tracker, delta_time, s);
    if (PyList_GET_SIZE(detect_outs) == 0) return unmatched;
    // The specified step is read ahead only where that cannot be told from running it in
    // order: a plain tracker (reading current_tracks of a host subclass may run its code),
    // every track once, and updates that run no Python code.
    const bool read_ahead = refined || (distinct && capi::is_native(tracker, tracker_class()));
    const bool native =
        read_ahead && read_native_records(f, detect_outs) && prepare_views(f, delta_time, !refined);
    if (!native && !refined) {
        walk(tracker, detect_outs, delta_time, unmatched.get());
        return unmatched;
    }
    f.pairs.clear();
    if (native) {
        build_index(f, s);
        if (!s.optimal_assignment || !native_pairs(f)) {
            native_greedy(f);
        } else {
            choose(f, s);
        }
    } else {
        // The size is read on every turn: a conversion may run Python code that changes it.
        f.records.clear();
        for (Py_ssize_t d = 0; d < PyList_GET_SIZE(detect_outs); ++d) {
            f.records.emplace_back().read(PyList_GET_ITEM(detect_outs, d));
        }
        host_pairs(f, delta_time, s);
        choose(f, s);
    }
    apply(f, delta_time, s, native, refined && delta_time == 0.0F, unmatched.get());
    return unmatched;
}

}  // namespace

capi::Ref tracker_match(const capi::Call& call) {
    static const auto kParams = capi::parameters("match", capi::object("self"),
                                                 capi::exact_or_none("detect_outs", &PyList_Type),
                                                 capi::float32("delta_time"));
    const auto [self, detect_outs, delta_time] = kParams.bind(call);
    if (detect_outs == Py_None) capi::raise(PyExc_TypeError, "'NoneType' object is not iterable");
    return associate(self, detect_outs, delta_time,
                     refined::settings_of(self, refined::kMatchStep));
}

capi::Ref tracker_meta_match(const capi::Call& call) {
    static const auto kParams = capi::parameters("meta_match", capi::object("self"),
                                                 capi::exact_or_none("detect_outs", &PyList_Type),
                                                 capi::float64("delta_time"));
    const auto [self, detect_outs, delta_time] = kParams.bind(call);
    capi::Ref interval = capi::from_double(delta_time);
    return capi::call_method(self, n_match, {detect_outs, interval.get()});
}

}  // namespace tracker
