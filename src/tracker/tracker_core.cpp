// Tracker: the per-frame cycle (detect, match, deal with unmatched tracks, deal with unmatched
// detections, prune, report), dual-window detection and the debug reports.
//
// Tracker is an ordinary host class: its fields live in the instance dict, where the host may
// read and replace them between calls, so every method reads them by attribute and reaches the
// other steps through `self.<method>`, as the host would. The tracks it holds are native; for
// tracks of exactly the module's type the association and maintenance loops work on them
// directly, and a host subclass of Track gets its overrides called.

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <vector>

#include "core/candidates.hpp"
#include "host/args.hpp"
#include "host/call.hpp"
#include "host/convert.hpp"
#include "host/dispatch.hpp"
#include "host/function.hpp"
#include "host/globals.hpp"
#include "tracker/seam_merge.hpp"
#include "tracker/subsystems.hpp"
#include "tracker/track.hpp"

namespace tracker {
namespace {

// Seam band around column 640 and window geometry.
constexpr int kWindow = 640;
constexpr double kLeftSeamEdge = 610.0;
constexpr double kRightSeamEdge = 670.0;
// Pruning limits: truncated right edge of the filtered box, and rightward speed in px/ms.
constexpr double kLeftLimit = 0.0;
constexpr double kRightLimit = 1300.0;
constexpr double kSpeedLimit = 2.0;
// Half-width of the host's capture area, inclusive, on each axis.
constexpr int64_t kCaptureReach = 300;
constexpr float kScoreCeiling = 10000.0F;

constexpr char kSeparator[] = "-----------------------------------------------------";

host::Name n_dual_detect{"dual_detect"}, n_conf_threshold{"conf_threshold"},
    n_iou_threshold{"iou_threshold"}, n_debug{"debug"}, n_precision{"precision"},
    n_inference_engine{"inference_engine"}, n_logger{"logger"}, n_toggle{"toggle"},
    n_last_time{"last_time"}, n_id_cnt{"id_cnt"}, n_current_tracks{"current_tracks"},
    n_detect_time{"detect_time"}, n_track_time{"track_time"}, n_predictor{"predictor"},
    n_predict{"predict"}, n_detect{"detect"}, n_match{"match"},
    n_deal_unmatched_tracks{"deal_unmatched_tracks"},
    n_deal_unmatched_detects{"deal_unmatched_detects"}, n_postprocess{"postprocess"},
    n_right_offset{"right_offset"}, n_check_capture{"check_capture"}, n_datetime{"datetime"},
    n_timedelta{"timedelta"}, n_now{"now"}, n_total_seconds{"total_seconds"},
    n_possible_filter{"possible_filter"}, n_predictor_class{"Predictor"}, n_print{"print"},
    n_response{"response"}, n_delta_time{"delta_time"}, n_xy{"xy"}, n_id{"_id"};

// The shared default of Tracker(args=...): one dict made with the class, only ever read.
PyObject* g_default_args = nullptr;
// The Tracker class, kept for the life of the process.
PyObject* g_tracker_class = nullptr;

PyTypeObject* tracker_class() {
    return reinterpret_cast<PyTypeObject*>(g_tracker_class);
}

host::Ref attr(PyObject* self, host::Name& name) {
    return host::get_attr(self, name);
}
void set_attr(PyObject* self, host::Name& name, PyObject* value) {
    host::check_status(PyObject_SetAttr(self, name.get(), value));
}
bool truth(PyObject* value) {
    return host::check_status(PyObject_IsTrue(value)) == 1;
}

host::Ref now() {
    host::Ref datetime = host::global(n_datetime);
    host::Ref method = host::get_attr(datetime.get(), n_now);
    return host::check(PyObject_CallNoArgs(method.get()));
}

// An element of the track list as the native Track it must be.
PyObject* as_track(PyObject* item) {
    if (!PyObject_TypeCheck(item, track_type())) host::raise_cannot_convert(item, track_type());
    return item;
}

// The track list as the tracker holds it; each step reads it afresh.
host::Ref track_list(PyObject* self) {
    host::Ref tracks = attr(self, n_current_tracks);
    host::require_exact(tracks.get(), &PyList_Type, "list");
    if (tracks.is_none()) host::raise(PyExc_TypeError, "'NoneType' object is not iterable");
    return tracks;
}

// Removes the first entry of `list` that is (or equals) `item`.
void remove_first(PyObject* list, PyObject* item) {
    const Py_ssize_t index = PySequence_Index(list, item);
    if (index < 0) host::throw_error_set();
    host::check_status(PyList_SetSlice(list, index, index + 1, nullptr));
}

// Removes `track`, which a walk over `list` has just found at `index`, as remove_first does.
// list.index compares every earlier entry with the track; when that entry is another object and
// neither its type nor the track's has an equality other than object's (identity), the
// comparison is false and runs no Python code, so the first match is `index` itself and no
// search is needed.
void remove_walked_track(PyObject* list, PyObject* track, Py_ssize_t index) {
    const richcmpfunc identity = PyBaseObject_Type.tp_richcompare;
    bool by_identity = index < PyList_GET_SIZE(list) && PyList_GET_ITEM(list, index) == track &&
                       Py_TYPE(track)->tp_richcompare == identity;
    for (Py_ssize_t j = 0; by_identity && j < index; ++j) {
        PyObject* earlier = PyList_GET_ITEM(list, j);
        by_identity = earlier != track && Py_TYPE(earlier)->tp_richcompare == identity;
    }
    if (!by_identity) {
        remove_first(list, track);
        return;
    }
    host::check_status(PyList_SetSlice(list, index, index + 1, nullptr));
}

PyObject* item_at(PyObject* sequence, Py_ssize_t index, host::Ref& holder) {
    if (PyTuple_CheckExact(sequence) && index < PyTuple_GET_SIZE(sequence)) {
        return PyTuple_GET_ITEM(sequence, index);
    }
    if (PyList_CheckExact(sequence) && index < PyList_GET_SIZE(sequence)) {
        return PyList_GET_ITEM(sequence, index);
    }
    holder = host::check(PySequence_GetItem(sequence, index));
    return holder.get();
}

void print_text(const char* text) {
    host::Ref line = host::from_text(text);
    host::Ref print = host::builtin(n_print);
    host::check(PyObject_CallOneArg(print.get(), line.get()));
}

void print_object(PyObject* object) {
    host::Ref print = host::builtin(n_print);
    host::check(PyObject_CallOneArg(print.get(), object));
}

// ---- construction and the per-frame cycle ---------------------------------------------------

host::Ref setting(PyObject* args, const char* key, PyObject* fallback) {
    PyObject* value = PyDict_GetItemString(args, key);
    return host::Ref::borrow(value ? value : fallback);
}

host::Ref tracker_init(const host::Call& call) {
    static const std::array<host::Param, 3> params{host::object("self"),
                                                   host::exact("args", &PyDict_Type, false, false),
                                                   host::optional("logger")};
    auto a = host::parse(params, "__init__", call);
    PyObject* self = a[0].object;
    PyObject* args = a[1].or_else(g_default_args);

    host::Ref conf = host::from_double(0.5), iou = host::from_double(0.6);
    host::Ref precision = host::from_text("fp32"), engine = host::from_text("onnxruntime");
    const std::array<std::pair<host::Name*, host::Ref>, 6> settings{{
        {&n_dual_detect, setting(args, "dual_detect", Py_True)},
        {&n_conf_threshold, setting(args, "conf_threshold", conf.get())},
        {&n_iou_threshold, setting(args, "iou_threshold", iou.get())},
        {&n_debug, setting(args, "debug", Py_False)},
        {&n_precision, setting(args, "precision", precision.get())},
        {&n_inference_engine, setting(args, "inference_engine", engine.get())},
    }};
    for (const auto& [name, value] : settings)
        set_attr(self, *name, value.get());
    set_attr(self, n_logger, a[2].or_else(Py_None));
    set_attr(self, n_toggle, Py_True);
    host::Ref started = now();
    set_attr(self, n_last_time, started.get());
    host::Ref zero = host::from_int(0);
    set_attr(self, n_id_cnt, zero.get());
    host::Ref tracks = host::check(PyList_New(0));
    set_attr(self, n_current_tracks, tracks.get());
    host::Ref timedelta = host::global(n_timedelta);
    host::Ref no_time = host::check(PyObject_CallOneArg(timedelta.get(), zero.get()));
    set_attr(self, n_detect_time, no_time.get());
    set_attr(self, n_track_time, no_time.get());
    return host::none();
}

host::Ref elapsed_since(PyObject* start) {
    host::Ref end = now();
    return host::check(PyNumber_Subtract(end.get(), start));
}

host::Ref tracker_call(const host::Call& call) {
    static const std::array<host::Param, 3> params{host::object("self"), host::object("image"),
                                                   host::exact("response", &PyList_Type)};
    auto a = host::parse(params, "__call__", call);
    PyObject* self = a[0].object;

    host::Ref current_time = now();
    host::Ref last_time = attr(self, n_last_time);
    host::Ref interval = host::check(PyNumber_Subtract(current_time.get(), last_time.get()));
    host::Ref seconds =
        host::check(PyObject_CallMethodNoArgs(interval.get(), n_total_seconds.get()));
    host::Ref delta_time = host::from_double(host::to_double(seconds.get()) * 1000);
    set_attr(self, n_last_time, current_time.get());

    host::Ref detect_outs = host::call_method(self, n_detect, {a[1].object});
    if (truth(attr(self, n_debug).get())) {
        host::Ref spent = elapsed_since(current_time.get());
        set_attr(self, n_detect_time, spent.get());
    }
    host::Ref unmatched = host::call_method(self, n_match, {detect_outs.get(), delta_time.get()});
    static PyObject* response_keyword = host::keyword_names({&n_response});
    host::call_method(self, n_deal_unmatched_tracks, {delta_time.get(), a[2].object},
                      response_keyword);
    static PyObject* delta_time_keyword = host::keyword_names({&n_delta_time});
    host::call_method(self, n_deal_unmatched_detects, {unmatched.get(), delta_time.get()},
                      delta_time_keyword);
    host::call_method(self, n_postprocess, {});
    if (truth(attr(self, n_debug).get())) {
        host::Ref spent = elapsed_since(current_time.get());
        set_attr(self, n_track_time, spent.get());
    }

    host::Ref tracks = track_list(self);
    host::Ref result = host::check(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tracks.get()); ++i) {
        // Held: a host subclass's `captured` or `info` is Python code that may empty the list.
        const host::Ref track = host::Ref::borrow(as_track(PyList_GET_ITEM(tracks.get(), i)));
        if (track_captured(track.get())) continue;
        host::Ref info = track_info(track.get());
        host::check_status(PyList_Append(result.get(), info.get()));
    }
    return result;
}

host::Ref tracker_predictor(const host::Call& call) {
    static const std::array<host::Param, 1> params{host::object("self")};
    auto a = host::parse(params, "predictor", call);
    PyObject* self = a[0].object;
    host::Ref predictor_class = host::global(n_predictor_class);
    host::Ref conf = attr(self, n_conf_threshold), iou = attr(self, n_iou_threshold),
              precision = attr(self, n_precision), engine = attr(self, n_inference_engine);
    static PyObject* kwnames = host::keyword_names(
        {&n_conf_threshold, &n_iou_threshold, &n_precision, &n_inference_engine});
    PyObject* args[] = {conf.get(), iou.get(), precision.get(), engine.get()};
    return host::check(PyObject_Vectorcall(predictor_class.get(), args, 0, kwnames));
}

host::Ref tracker_timedalte(const host::Call& call) {
    static const std::array<host::Param, 1> params{host::object("self")};
    auto a = host::parse(params, "timedalte", call);
    host::Ref detect_time = attr(a[0].object, n_detect_time);
    host::Ref track_time = attr(a[0].object, n_track_time);
    return host::check(PyTuple_Pack(2, detect_time.get(), track_time.get()));
}

host::Ref tracker_clear_tracks(const host::Call& call) {
    static const std::array<host::Param, 1> params{host::object("self")};
    auto a = host::parse(params, "clear_tracks", call);
    host::Ref tracks = attr(a[0].object, n_current_tracks);
    if (PyList_CheckExact(tracks.get())) {
        host::check_status(
            PyList_SetSlice(tracks.get(), 0, PyList_GET_SIZE(tracks.get()), nullptr));
    } else {
        host::check(PyObject_CallMethod(tracks.get(), "clear", nullptr));
    }
    return host::none();
}

// ---- association ----------------------------------------------------------------------------

// A detection box read as native numbers when its elements are plain ints that the scoring can
// use exactly; anything else is scored through the host-level path, which reports its errors.
struct Detection {
    int64_t x = 0, y = 0;
    double height = 0.0;
    bool exact_width = false;  // box[2] an exact int too: a track's update converts it natively

    bool read(PyObject* box) {
        if (!PyList_CheckExact(box) || PyList_GET_SIZE(box) < 4) return false;
        exact_width = PyLong_CheckExact(PyList_GET_ITEM(box, 2));
        int64_t values[4];
        for (Py_ssize_t k : {0, 1, 3}) {
            PyObject* item = PyList_GET_ITEM(box, k);
            if (!PyLong_CheckExact(item)) return false;
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
            constexpr long long kExact = 1LL << 52;  // distances and the height stay exact
            if (overflow || v < -kExact || v > kExact) return false;
            values[k] = v;
        }
        x = values[0];
        y = values[1];
        height = static_cast<double>(values[3]);
        return true;
    }
};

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
    void prepare(const host::Ref& tracks, float delta_time) {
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

    // The tracks that can pass the position and class gates of a detection of class `clas`
    // centred at (x, y), in list
    // order, when every untaken track of `tracks` scores natively (the others answer -1 without
    // being scored, so the greedy choice and its tie-breaking are those of the full walk); null
    // when the full walk is needed. The index is built on first use and kept until invalidate().
    const std::span<const std::size_t>* near(PyObject* tracks, int32_t clas, int64_t x, int64_t y) {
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
                              view.state == kDefinite ? view.clas : core::candidates::kAnyClass);
                } else {
                    near_state_ = kHost;
                    break;
                }
            }
            index.build();
        }
        if (near_state_ != kNative) return nullptr;
        near_ = index.query(x, y, clas);
        return &near_;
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
    std::span<const std::size_t> near_;
    signed char near_state_ = kUnknown;
    bool owner_;
    std::vector<ScoreView> local_views_;
    std::vector<signed char> local_state_;
    signed char* state_ = nullptr;
    bool prepared_ = false;
    std::size_t count_ = 0;
    host::Ref list_;
    float delta_time_ = 0.0F;
};

host::Ref tracker_match(const host::Call& call) {
    static const std::array<host::Param, 3> params{host::object("self"),
                                                   host::exact("detect_outs", &PyList_Type, true),
                                                   host::float32("delta_time")};
    auto a = host::parse(params, "match", call);
    PyObject* self = a[0].object;
    PyObject* detect_outs = a[1].object;
    const float delta_time = a[2].f32;
    if (detect_outs == Py_None) host::raise(PyExc_TypeError, "'NoneType' object is not iterable");

    host::Ref unmatched = host::check(PyList_New(0));
    ScoreScratch scratch;
    // Reading `current_tracks` of a host subclass may run its code.
    const bool plain_tracker = host::is_native(self, tracker_class());
    {
        host::Ref tracks = track_list(self);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tracks.get()); ++i) {
            set_match_flag(as_track(PyList_GET_ITEM(tracks.get(), i)), false);
        }
    }
    for (Py_ssize_t d = 0; d < PyList_GET_SIZE(detect_outs); ++d) {
        host::Ref record = host::Ref::borrow(PyList_GET_ITEM(detect_outs, d));
        host::require_exact(record.get(), &PyTuple_Type, "tuple");
        if (record.is_none())
            host::raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
        host::Ref held;
        PyObject* clas_item = item_at(record.get(), 0, held);
        bool runs_no_python = PyLong_CheckExact(clas_item);
        const int32_t clas = host::to_int32(clas_item);
        PyObject* score_item = item_at(record.get(), 1, held);
        runs_no_python = runs_no_python && PyFloat_CheckExact(score_item);
        const float score = host::to_float32(score_item);
        PyObject* box = item_at(record.get(), 2, held);
        host::Ref box_ref = host::Ref::borrow(box);
        host::require_exact(box, &PyList_Type, "list");

        Py_ssize_t best_index = -1;
        float best_value = kScoreCeiling;
        host::Ref tracks = track_list(self);
        scratch.prepare(tracks, delta_time);
        Detection detection;
        const bool native_detection = detection.read(box);
        runs_no_python = runs_no_python && native_detection && plain_tracker;
        // The conversions above may have run Python code that changed the tracks.
        if (!runs_no_python) scratch.invalidate();
        bool python_ran = false;
        const std::span<const std::size_t>* near =
            runs_no_python ? scratch.near(tracks.get(), clas, detection.x, detection.y) : nullptr;
        if (near) {
            // No Python code runs in this loop: the list and the views stay as they are.
            for (const std::size_t t : *near) {
                const float value = prepared_score(scratch.views[t], clas, detection.x, detection.y,
                                                   detection.height);
                if (value >= 0.0F && value < best_value) {
                    best_index = static_cast<Py_ssize_t>(t);
                    best_value = value;
                }
            }
        }
        // The size is read on every turn: a host's match_value may change the list.
        for (Py_ssize_t t = 0; !near && t < PyList_GET_SIZE(tracks.get()); ++t) {
            PyObject* track = as_track(PyList_GET_ITEM(tracks.get(), t));
            float value;
            if (track_payload(track).match_flag) {
                value = -1.0F;
            } else if (native_detection && scratch.native(t, track)) {
                value = prepared_score(scratch.views[static_cast<std::size_t>(t)], clas,
                                       detection.x, detection.y, detection.height);
            } else {
                const host::Ref held_track = host::Ref::borrow(track);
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
            host::check_status(PyList_Append(unmatched.get(), record.get()));
            continue;
        }
        // current_tracks[best_index], checked as list indexing checks it: the list may have
        // shrunk or changed while Python code ran.
        if (best_index >= PyList_GET_SIZE(tracks.get())) {
            host::raise(PyExc_IndexError, "list index out of range");
        }
        const host::Ref chosen =
            host::Ref::borrow(as_track(PyList_GET_ITEM(tracks.get(), best_index)));
        set_match_flag(chosen.get(), true);
        scratch.taken(best_index);
        track_payload(chosen.get()).capture_flag = false;
        const bool pure_update =
            runs_no_python && !python_ran && detection.exact_width && scratch.pure(best_index);
        update_with_detection(chosen.get(), static_cast<double>(delta_time), clas, box, score);
        if (!pure_update) scratch.invalidate();
    }
    return unmatched;
}

host::Ref tracker_meta_match(const host::Call& call) {
    static const std::array<host::Param, 3> params{host::object("self"),
                                                   host::exact("detect_outs", &PyList_Type, true),
                                                   host::float64("delta_time")};
    auto a = host::parse(params, "meta_match", call);
    host::Ref delta_time = host::from_double(a[2].f64);
    return host::call_method(a[0].object, n_match, {a[1].object, delta_time.get()});
}

host::Ref tracker_deal_unmatched_tracks(const host::Call& call) {
    static const std::array<host::Param, 3> params{host::object("self"),
                                                   host::float32("delta_time"),
                                                   host::exact("response", &PyList_Type, true)};
    auto a = host::parse(params, "deal_unmatched_tracks", call);
    PyObject* self = a[0].object;
    const double delta_time = static_cast<double>(a[1].f32);
    static PyObject* kwnames = host::keyword_names({&n_xy, &n_response});

    host::Ref tracks = track_list(self);
    PyObject* list = tracks.get();
    // Walks the list in place: a removal shifts the rest left, so the index stays put.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list);) {
        host::Ref track = host::Ref::borrow(as_track(PyList_GET_ITEM(list, i)));
        TrackPayload& p = track_payload(track.get());
        if (p.match_flag) {
            ++i;
            continue;
        }
        if (p.state == kDefinite) {
            host::Ref xy = track_xy(track.get());
            host::Ref captured =
                host::call_method(self, n_check_capture, {xy.get(), a[2].object}, kwnames);
            if (truth(captured.get())) p.capture_flag = true;
            update(track.get(), delta_time, Py_None, Py_None, Py_None);
            ++i;
        } else if (p.state == kUndefinite) {
            remove_walked_track(list, track.get(), i);
        } else {
            ++i;
        }
    }
    return host::none();
}

host::Ref tracker_deal_unmatched_detects(const host::Call& call) {
    static const std::array<host::Param, 3> params{
        host::object("self"), host::exact("umatched_detects", &PyList_Type, true),
        host::float64("delta_time")};
    auto a = host::parse(params, "deal_unmatched_detects", call);
    PyObject* self = a[0].object;
    PyObject* detects = a[1].object;
    if (detects == Py_None) host::raise(PyExc_TypeError, "'NoneType' object is not iterable");
    for (Py_ssize_t d = 0; d < PyList_GET_SIZE(detects); ++d) {
        host::Ref record = host::Ref::borrow(PyList_GET_ITEM(detects, d));
        host::Ref held;
        PyObject* box = item_at(record.get(), 2, held);
        host::Ref box_ref = host::Ref::borrow(box);
        host::Ref parts[4];
        host::unpack(box, parts, 4);
        host::Ref limit = host::from_int(kWindow);
        if (truth(host::check(PyObject_RichCompare(parts[0].get(), limit.get(), Py_LT)).get())) {
            continue;
        }
        host::Ref id = attr(self, n_id_cnt);
        static PyObject* id_keyword = host::keyword_names({&n_id});
        PyObject* id_arg[] = {id.get()};
        host::Ref track = host::check(
            PyObject_Vectorcall(reinterpret_cast<PyObject*>(track_type()), id_arg, 0, id_keyword));
        host::Ref clas_held, score_held;
        PyObject* clas = item_at(record.get(), 0, clas_held);
        host::Ref clas_ref = host::Ref::borrow(clas);
        host::require_exact(clas, &PyLong_Type, "int");
        host::require_exact(box, &PyList_Type, "list");
        PyObject* score = item_at(record.get(), 1, score_held);
        host::Ref score_ref = host::Ref::borrow(score);
        host::require_exact(score, &PyFloat_Type, "float");
        update(track.get(), a[2].f64, clas, box, score);
        host::Ref one = host::from_int(1);
        host::Ref next_id = host::check(PyNumber_Add(id.get(), one.get()));
        set_attr(self, n_id_cnt, next_id.get());
        host::Ref tracks = attr(self, n_current_tracks);
        if (PyList_CheckExact(tracks.get())) {
            host::check_status(PyList_Append(tracks.get(), track.get()));
        } else {
            host::check(PyObject_CallMethod(tracks.get(), "append", "O", track.get()));
        }
    }
    return host::none();
}

// ---- output ---------------------------------------------------------------------------------

host::Ref tracker_postprocess(const host::Call& call) {
    static const std::array<host::Param, 1> params{host::object("self")};
    auto a = host::parse(params, "postprocess", call);
    host::Ref tracks = track_list(a[0].object);
    PyObject* list = tracks.get();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list);) {
        host::Ref track = host::Ref::borrow(as_track(PyList_GET_ITEM(list, i)));
        const Eigen::Vector3d& state = track_state_mean(track.get());
        const double x = state[0], v = state[1], w = state[2];
        // The right edge of the filtered box, truncated as int() truncates.
        const double right_edge = x + w / 2;
        if (std::isnan(right_edge))
            host::raise(PyExc_ValueError, "cannot convert float NaN to integer");
        if (std::isinf(right_edge)) {
            host::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
        }
        const double edge = std::trunc(right_edge);
        if (edge <= kLeftLimit || edge > kRightLimit || v > kSpeedLimit) {
            remove_walked_track(list, track.get(), i);
        } else {
            ++i;
        }
    }
    return host::none();
}

host::Ref tracker_check_capture(const host::Call& call) {
    static const std::array<host::Param, 3> params{host::object("self"),
                                                   host::exact("xy", &PyTuple_Type),
                                                   host::exact("response", &PyList_Type)};
    auto a = host::parse(params, "check_capture", call);
    host::Ref position[2];
    host::unpack(a[1].object, position, 2);
    const int64_t track_x = host::to_int32(position[0].get());
    const int64_t track_y = host::to_int32(position[1].get());
    host::Ref report[4];
    host::unpack(a[2].object, report, 4);
    const int64_t x = host::to_int32(report[0].get());
    const int64_t y = host::to_int32(report[1].get());
    const bool capture = truth(report[2].get());
    host::to_int32(report[3].get());
    const bool inside = x - kCaptureReach <= track_x && track_x <= x + kCaptureReach &&
                        y - kCaptureReach <= track_y && track_y <= y + kCaptureReach;
    return host::boolean(capture && inside);
}

// ---- detection ------------------------------------------------------------------------------

// Reads box element `index` of a record (record[2][index]).
host::Ref box_element(PyObject* record, Py_ssize_t index) {
    host::Ref held;
    PyObject* box = item_at(record, 2, held);
    host::Ref box_ref = host::Ref::borrow(box);
    host::Ref element_holder;
    return host::Ref::borrow(item_at(box, index, element_holder));
}

void set_box_element(PyObject* record, Py_ssize_t index, PyObject* value) {
    host::Ref held;
    PyObject* box = item_at(record, 2, held);
    host::Ref box_ref = host::Ref::borrow(box);
    host::check_status(PySequence_SetItem(box, index, value));
}

// Whether a record lies in the seam band: cx + w / 2 > 610 for the left window, cx - w / 2 < 670
// for the right one (frame coordinates), with the host's exact arithmetic.
bool seam_candidate(PyObject* record, bool right) {
    host::Ref cx = box_element(record, 0);
    host::Ref w = box_element(record, 2);
    if (PyLong_CheckExact(cx.get()) && PyLong_CheckExact(w.get())) {
        // Plain ints: cx +- w / 2 against the band edge, doubled to stay in exact integers.
        int overflow_x = 0, overflow_w = 0;
        const long long x = PyLong_AsLongLongAndOverflow(cx.get(), &overflow_x);
        const long long width = PyLong_AsLongLongAndOverflow(w.get(), &overflow_w);
        constexpr long long kSmall = 1LL << 40;
        if (!overflow_x && !overflow_w && x > -kSmall && x < kSmall && width > -kSmall &&
            width < kSmall) {
            return right ? 2 * x - width < static_cast<long long>(2 * kRightSeamEdge)
                         : 2 * x + width > static_cast<long long>(2 * kLeftSeamEdge);
        }
    }
    host::Ref two = host::from_int(2);
    host::Ref half = host::check(PyNumber_TrueDivide(w.get(), two.get()));
    if (right) {
        host::Ref edge = host::check(PyNumber_Subtract(cx.get(), half.get()));
        host::Ref limit = host::from_double(kRightSeamEdge);
        return truth(host::check(PyObject_RichCompare(edge.get(), limit.get(), Py_LT)).get());
    }
    host::Ref edge = host::check(PyNumber_Add(cx.get(), half.get()));
    host::Ref limit = host::from_double(kLeftSeamEdge);
    return truth(host::check(PyObject_RichCompare(edge.get(), limit.get(), Py_GT)).get());
}

host::Ref candidates(PyObject* inputs, bool right) {
    host::Ref result = host::check(PyList_New(0));
    host::Ref iterator = host::check(PyObject_GetIter(inputs));
    while (PyObject* item = PyIter_Next(iterator.get())) {
        host::Ref record = host::Ref::steal(item);
        if (seam_candidate(record.get(), right)) {
            host::check_status(PyList_Append(result.get(), record.get()));
        }
    }
    if (PyErr_Occurred()) host::throw_error_set();
    return result;
}

host::Ref possible_filter(const host::Call& call) {
    static const std::array<host::Param, 2> params{host::object("inputs"), host::object("toggle")};
    auto a = host::parse(params, "possible_filter", call);
    return candidates(a[0].object, truth(a[1].object));
}

host::Ref call_possible_filter(PyObject* records, bool toggle) {
    host::Ref function = host::global(n_possible_filter);
    PyObject* args[] = {records, toggle ? Py_True : Py_False};
    return host::check(PyObject_Vectorcall(function.get(), args, 2, nullptr));
}

host::Ref tracker_right_offset(const host::Call& call) {
    static const std::array<host::Param, 2> params{host::object("cls"), host::object("right_outs")};
    auto a = host::parse(params, "right_offset", call);
    host::Ref shift = host::from_int(kWindow);
    host::Ref iterator = host::check(PyObject_GetIter(a[1].object));
    while (PyObject* item = PyIter_Next(iterator.get())) {
        host::Ref record = host::Ref::steal(item);
        host::Ref cx = box_element(record.get(), 0);
        host::Ref shifted = host::check(PyNumber_InPlaceAdd(cx.get(), shift.get()));
        set_box_element(record.get(), 0, shifted.get());
    }
    if (PyErr_Occurred()) host::throw_error_set();
    return host::Ref::borrow(a[1].object);
}

// image[:640, :640] or image[:640, 640:]: views of the frame, never copies.
host::Ref window(PyObject* image, bool right) {
    static PyObject* keys[2] = {nullptr, nullptr};  // kept for the life of the process
    PyObject*& key = keys[right ? 1 : 0];
    if (!key) {
        host::Ref edge = host::from_int(kWindow);
        host::Ref rows = host::check(PySlice_New(nullptr, edge.get(), nullptr));
        host::Ref columns = right ? host::check(PySlice_New(edge.get(), nullptr, nullptr))
                                  : host::check(PySlice_New(nullptr, edge.get(), nullptr));
        key = host::check(PyTuple_Pack(2, rows.get(), columns.get())).release();
    }
    return host::check(PyObject_GetItem(image, key));
}

host::Ref predict(PyObject* self, PyObject* image, bool right) {
    host::Ref predictor = attr(self, n_predictor);
    host::Ref view = window(image, right);
    return host::check(PyObject_CallMethodOneArg(predictor.get(), n_predict.get(), view.get()));
}

// Python's (a + b) / 2 and int() of it.
host::Ref halved(PyObject* a, PyObject* b) {
    host::Ref sum = host::check(PyNumber_Add(a, b));
    host::Ref two = host::from_int(2);
    return host::check(PyNumber_TrueDivide(sum.get(), two.get()));
}
host::Ref halved_int(PyObject* a, PyObject* b) {
    host::Ref half = halved(a, b);
    return host::check(PyNumber_Long(half.get()));
}

bool same_object_value(PyObject* a, PyObject* b) {
    return host::check_status(PyObject_RichCompareBool(a, b, Py_EQ)) == 1;
}
bool contains(PyObject* list, PyObject* item) {
    return host::check_status(PySequence_Contains(list, item)) == 1;
}

// seq[index], owned (a host sequence's items may be replaced by the Python code a comparison
// runs).
host::Ref owned_item(PyObject* sequence, Py_ssize_t index) {
    host::Ref holder;
    PyObject* item = item_at(sequence, index, holder);
    return holder ? holder : host::Ref::borrow(item);
}

// The record two halves of one target make: the class of the left one, the mean score, the
// mean centre and height, the summed width.
host::Ref merged_record(PyObject* left, PyObject* right) {
    host::Ref l[4], r[4];
    for (Py_ssize_t k = 0; k < 4; ++k) {
        l[k] = box_element(left, k);
        r[k] = box_element(right, k);
    }
    host::Ref cx = halved_int(l[0].get(), r[0].get());
    host::Ref cy = halved_int(l[1].get(), r[1].get());
    host::Ref w = host::check(PyNumber_Add(l[2].get(), r[2].get()));
    host::Ref h = halved_int(l[3].get(), r[3].get());
    host::Ref box = host::check(Py_BuildValue("[OOOO]", cx.get(), cy.get(), w.get(), h.get()));
    host::Ref left_score = owned_item(left, 1), right_score = owned_item(right, 1);
    host::Ref score = halved(left_score.get(), right_score.get());
    host::Ref clas = owned_item(left, 0);
    return host::check(PyTuple_Pack(3, clas.get(), score.get(), box.get()));
}

host::Ref detect_dual(PyObject* self, PyObject* image) {
    host::Ref left_outs = predict(self, image, false);
    host::Ref right_outs = predict(self, image, true);
    host::call_method(self, n_right_offset, {right_outs.get()});
    host::Ref totol_outs = host::check(PySequence_List(left_outs.get()));
    host::Ref extended = host::check(PySequence_InPlaceConcat(totol_outs.get(), right_outs.get()));
    host::Ref possibilities_left = call_possible_filter(left_outs.get(), false);
    host::Ref possibilities_right = call_possible_filter(right_outs.get(), true);

    if (auto merged = merge_seam_pairs(totol_outs.get(), possibilities_left.get(),
                                       possibilities_right.get(), merged_record)) {
        return std::move(*merged);
    }
    // Records of other forms: the merge written out, comparisons and all.
    host::Ref left_iter = host::check(PyObject_GetIter(possibilities_left.get()));
    while (PyObject* l_item = PyIter_Next(left_iter.get())) {
        host::Ref left = host::Ref::steal(l_item);
        host::Ref right_iter = host::check(PyObject_GetIter(possibilities_right.get()));
        while (PyObject* r_item = PyIter_Next(right_iter.get())) {
            host::Ref right = host::Ref::steal(r_item);
            host::Ref left_clas = owned_item(left.get(), 0);
            host::Ref right_clas = owned_item(right.get(), 0);
            if (!same_object_value(left_clas.get(), right_clas.get())) continue;
            if (!contains(totol_outs.get(), left.get()) ||
                !contains(totol_outs.get(), right.get())) {
                continue;
            }
            remove_first(totol_outs.get(), left.get());
            remove_first(totol_outs.get(), right.get());
            host::Ref merged = merged_record(left.get(), right.get());
            host::check_status(PyList_Append(totol_outs.get(), merged.get()));
        }
        if (PyErr_Occurred()) host::throw_error_set();
    }
    if (PyErr_Occurred()) host::throw_error_set();
    return totol_outs;
}

host::Ref detect_alternating(PyObject* self, PyObject* image) {
    const bool right_turn = truth(attr(self, n_toggle).get());
    set_attr(self, n_toggle, right_turn ? Py_False : Py_True);
    if (!right_turn) {
        host::Ref left_outs = predict(self, image, false);
        host::Ref seam = call_possible_filter(left_outs.get(), false);
        host::Ref two = host::from_int(2);
        for (Py_ssize_t i = 0; i < PySequence_Size(seam.get()); ++i) {
            host::Ref record = host::check(PySequence_GetItem(seam.get(), i));
            host::Ref w = box_element(record.get(), 2);
            host::Ref widened = host::check(PyNumber_Multiply(w.get(), two.get()));
            set_box_element(record.get(), 2, widened.get());
        }
        return left_outs;
    }
    host::Ref right_outs = predict(self, image, true);
    host::call_method(self, n_right_offset, {right_outs.get()});
    host::Ref seam = call_possible_filter(right_outs.get(), true);
    host::Ref two = host::from_int(2);
    for (Py_ssize_t i = 0; i < PySequence_Size(seam.get()); ++i) {
        host::Ref record = host::check(PySequence_GetItem(seam.get(), i));
        host::Ref o_x = box_element(record.get(), 0);
        host::Ref o_w = box_element(record.get(), 2);
        host::Ref cx = host::check(PyNumber_Subtract(o_x.get(), o_w.get()));
        host::Ref w = host::check(PyNumber_Multiply(two.get(), o_w.get()));
        set_box_element(record.get(), 0, cx.get());
        set_box_element(record.get(), 2, w.get());
    }
    return right_outs;
}

host::Ref tracker_detect(const host::Call& call) {
    static const std::array<host::Param, 2> params{host::object("self"), host::object("image")};
    auto a = host::parse(params, "detect", call);
    if (truth(attr(a[0].object, n_dual_detect).get())) return detect_dual(a[0].object, a[1].object);
    return detect_alternating(a[0].object, a[1].object);
}

// ---- debug reports --------------------------------------------------------------------------

host::Ref formatted(PyObject* value, const char* spec) {
    host::Ref format = host::from_text(spec);
    return host::check(PyObject_Format(value, format.get()));
}

host::Ref tracker_debug_detects(const host::Call& call) {
    static const std::array<host::Param, 2> params{host::object("cls"),
                                                   host::object("umatched_detects")};
    auto a = host::parse(params, "debug_detects", call);
    print_text("未匹配到的检测结果：");
    host::Ref iterator = host::check(PyObject_GetIter(a[1].object));
    while (PyObject* item = PyIter_Next(iterator.get())) {
        host::Ref record = host::Ref::steal(item);
        host::Ref h0, h1, h2;
        PyObject* box = item_at(record.get(), 2, h2);
        host::Ref box_ref = host::Ref::borrow(box);
        host::Ref b[4];
        for (Py_ssize_t k = 0; k < 4; ++k) {
            host::Ref holder;
            b[k] = host::Ref::borrow(item_at(box, k, holder));
        }
        host::Ref box_text = host::check(PyUnicode_FromFormat(
            "[%U, %U, %U, %U]", formatted(b[0].get(), "04d").get(),
            formatted(b[1].get(), "03d").get(), formatted(b[2].get(), "03d").get(),
            formatted(b[3].get(), "03d").get()));
        host::Ref clas = formatted(item_at(record.get(), 0, h0), "03d");
        host::Ref score = formatted(item_at(record.get(), 1, h1), " 03.2f");
        host::Ref line =
            host::check(PyUnicode_FromFormat("%U %U  %U", clas.get(), score.get(), box_text.get()));
        print_object(line.get());
    }
    if (PyErr_Occurred()) host::throw_error_set();
    print_text(kSeparator);
    return host::none();
}

void print_tracks(PyObject* self, const char* heading, bool matched) {
    print_text(heading);
    host::Ref tracks = track_list(self);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tracks.get()); ++i) {
        host::Ref track = host::Ref::borrow(as_track(PyList_GET_ITEM(tracks.get(), i)));
        if (track_payload(track.get()).match_flag == matched) print_object(track.get());
    }
    print_text(kSeparator);
}

host::Ref tracker_debug_matched_track(const host::Call& call) {
    static const std::array<host::Param, 1> params{host::object("self")};
    auto a = host::parse(params, "debug_matched_track", call);
    print_tracks(a[0].object, "已经匹配的跟踪:", true);
    return host::none();
}

host::Ref tracker_debug_unmatched_track(const host::Call& call) {
    static const std::array<host::Param, 1> params{host::object("self")};
    auto a = host::parse(params, "debug_unmatched_track", call);
    print_tracks(a[0].object, "未匹配的跟踪:", false);
    return host::none();
}

// In the order the class defines them (vars(Tracker) lists them so).
const std::array<host::FunctionDef, 16> kTrackerMethods{{
    {"__init__", "Tracker.__init__", tracker_init},
    {"__call__", "Tracker.__call__", tracker_call},
    {"meta_match", "Tracker.meta_match", tracker_meta_match},
    {"match", "Tracker.match", tracker_match},
    {"deal_unmatched_tracks", "Tracker.deal_unmatched_tracks", tracker_deal_unmatched_tracks},
    {"deal_unmatched_detects", "Tracker.deal_unmatched_detects", tracker_deal_unmatched_detects},
    {"postprocess", "Tracker.postprocess", tracker_postprocess},
    // Built on first use from the four detector settings, then kept on the instance.
    {"predictor", "Tracker.predictor", tracker_predictor, nullptr, false, true},
    {"right_offset", "Tracker.right_offset", tracker_right_offset, nullptr, true},
    {"detect", "Tracker.detect", tracker_detect},
    {"debug_detects", "Tracker.debug_detects", tracker_debug_detects, nullptr, true},
    {"debug_matched_track", "Tracker.debug_matched_track", tracker_debug_matched_track},
    {"debug_unmatched_track", "Tracker.debug_unmatched_track", tracker_debug_unmatched_track},
    {"timedalte", "Tracker.timedalte", tracker_timedalte},
    {"check_capture", "Tracker.check_capture", tracker_check_capture},
    {"clear_tracks", "Tracker.clear_tracks", tracker_clear_tracks},
}};

}  // namespace

void init_tracker() {
    host::add_function({"possible_filter", nullptr, possible_filter});
    g_default_args = host::check(PyDict_New()).release();
    host::Ref tracker_class = host::make_class("Tracker", kTrackerMethods);
    host::set_global("Tracker", tracker_class.get());
    g_tracker_class = tracker_class.new_ref();
}

}  // namespace tracker
