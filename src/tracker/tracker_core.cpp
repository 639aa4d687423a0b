// Tracker: construction, the per-frame cycle (detect, match, deal with unmatched tracks, deal
// with unmatched detections, prune, report), the maintenance steps, the capture test and the
// debug reports. The association step lives in association.cpp, detection and the seam merge in
// seam.cpp, the refined mode's steps in refined.cpp.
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

#include "capi/args.hpp"
#include "capi/call.hpp"
#include "capi/convert.hpp"
#include "capi/dispatch.hpp"
#include "capi/function.hpp"
#include "capi/globals.hpp"
#include "tracker/cycle.hpp"
#include "tracker/deps.hpp"
#include "tracker/refined.hpp"
#include "tracker/subsystems.hpp"
#include "tracker/track.hpp"

namespace tracker {
namespace {

// Pruning limits: truncated right edge of the filtered box, and rightward speed in px/ms.
constexpr double kLeftLimit = 0.0;
// Together with kLeftLimit this keeps a track only while its truncated right edge lies in (0,
// 1300]. A right edge of exactly 1300 stays and one of 1301 is removed.
constexpr double kRightLimit = 1300.0;
constexpr double kSpeedLimit = 2.0;
// Half-width of the host's capture area, inclusive, on each axis.
constexpr int64_t kCaptureReach = 300;

// Printed after every debug report to close its block.
constexpr char kSeparator[] = "-----------------------------------------------------";

// Attribute and keyword names used below. Every read or write of tracker state, and every call to
// another step, goes through one of these names, so a host that sets or overrides the same name is
// seen.
capi::Name n_dual_detect{"dual_detect"}, n_conf_threshold{"conf_threshold"},
    n_iou_threshold{"iou_threshold"}, n_debug{"debug"}, n_precision{"precision"},
    n_inference_engine{"inference_engine"}, n_logger{"logger"}, n_toggle{"toggle"},
    n_last_time{"last_time"}, n_id_cnt{"id_cnt"}, n_detect_time{"detect_time"},
    n_track_time{"track_time"}, n_detect{"detect"}, n_match{"match"},
    n_deal_unmatched_tracks{"deal_unmatched_tracks"},
    n_deal_unmatched_detects{"deal_unmatched_detects"}, n_postprocess{"postprocess"},
    n_check_capture{"check_capture"}, n_timedelta{"timedelta"}, n_total_seconds{"total_seconds"},
    n_predictor_class{"Predictor"}, n_response{"response"}, n_delta_time{"delta_time"}, n_xy{"xy"},
    n_id{"_id"}, n_refined{"refined"}, n_detector_threads{"detector_threads"},
    n_detector_spinning{"detector_spinning"}, n_threads{"threads"}, n_spinning{"spinning"},
    n_detector_model{"detector_model"}, n_model{"model"};

// ---- construction and the per-frame cycle ---------------------------------------------------

// args.get(key, fallback): an error of the lookup (a host key's __eq__) propagates.
capi::Ref setting(PyObject* args, capi::Name& key, PyObject* fallback) {
    // A missing key gives null with no error set, and then the fallback is used. A null with an
    // error set means the lookup itself raised.
    PyObject* value = PyDict_GetItemWithError(args, key.get());
    if (!value && PyErr_Occurred()) capi::throw_error_set();
    return capi::Ref::borrow(value ? value : fallback);
}

// Every setting that can be rejected (the refinements, the thread choice, the model path) is
// checked before the first attribute is set. A bad setting therefore raises with the instance
// still bare.
capi::Ref tracker_init(const capi::Call& call) {
    static const auto kParams = capi::parameters("__init__", capi::object("self"),
                                                 capi::exact("args", &PyDict_Type).omittable(),
                                                 capi::object("logger").omittable());
    const auto [self, given_args, logger] = kParams.bind(call);
    // When args is omitted, the module's shared default dict is used. init_tracker creates it
    // empty, so every setting below takes its fallback. This method only reads it.
    PyObject* args = given_args.or_else(module_state().default_args);
    // Only a tracker asked for refinements gets the attribute that holds them.
    capi::Ref refined = refined::settings_from_args(args);
    // Likewise the detector session's thread choice, checked now rather than at the first frame.
    capi::Ref threads = setting(args, n_detector_threads, Py_None);
    capi::Ref spinning = setting(args, n_detector_spinning, Py_None);
    check_thread_choice(threads.get(), spinning.get(), "detector_threads", "detector_spinning");
    // And the host's own model file: a path, checked as one now; the file when the predictor is
    // built.
    capi::Ref model = setting(args, n_detector_model, Py_None);
    // PyOS_FSPath accepts str, bytes and objects with __fspath__. A TypeError from it is replaced
    // by a message naming the given type; any other exception, such as one raised inside a host
    // __fspath__, propagates unchanged.
    if (model.get() != Py_None && !capi::Ref::steal(PyOS_FSPath(model.get()))) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) capi::throw_error_set();
        PyErr_Clear();
        capi::raise_format(PyExc_TypeError,
                           "detector_model must be a path (str, bytes or os.PathLike) or None, "
                           "not %.200s",
                           Py_TYPE(model.get())->tp_name);
    }

    // These default objects are held here so the borrowed fallbacks in the settings array below
    // stay alive until they are stored.
    capi::Ref conf = capi::from_double(0.5), iou = capi::from_double(0.6);
    capi::Ref precision = capi::from_text("fp32"), engine = capi::from_text("onnxruntime");
    // A key absent from args takes its fallback: dual_detect True, conf_threshold 0.5,
    // iou_threshold 0.6, debug False, precision "fp32", inference_engine "onnxruntime".
    const std::array<std::pair<capi::Name*, capi::Ref>, 6> settings{{
        {&n_dual_detect, setting(args, n_dual_detect, Py_True)},
        {&n_conf_threshold, setting(args, n_conf_threshold, conf.get())},
        {&n_iou_threshold, setting(args, n_iou_threshold, iou.get())},
        {&n_debug, setting(args, n_debug, Py_False)},
        {&n_precision, setting(args, n_precision, precision.get())},
        {&n_inference_engine, setting(args, n_inference_engine, engine.get())},
    }};
    for (const auto& [name, value] : settings)
        set_attr(self, *name, value.get());
    set_attr(self, n_logger, logger.or_else(Py_None));
    set_attr(self, n_toggle, Py_True);
    capi::Ref started = deps::now();
    // Starting the clock at construction makes the first frame's delta_time the time since the
    // tracker was built.
    set_attr(self, n_last_time, started.get());
    capi::Ref zero = capi::from_int(0);
    // id_cnt is the id given to the next new track. deal_unmatched_detects reads it and advances
    // it by one per track created.
    set_attr(self, n_id_cnt, zero.get());
    capi::Ref tracks = capi::check(PyList_New(0));
    set_attr(self, n_current_tracks, tracks.get());
    capi::Ref timedelta = capi::global(n_timedelta);
    // timedelta(0) is used as the value of both timings until a debug frame records real ones. One
    // object is shared by both attributes; it is only ever replaced, never changed.
    capi::Ref no_time = capi::check(PyObject_CallOneArg(timedelta.get(), zero.get()));
    set_attr(self, n_detect_time, no_time.get());
    set_attr(self, n_track_time, no_time.get());
    // The optional attributes are stored only when given. tracker_predictor tests their presence
    // on the instance to choose which keywords to pass, so storing None here would change that
    // choice.
    if (refined) set_attr(self, n_refined, refined.get());
    if (threads.get() != Py_None) set_attr(self, n_detector_threads, threads.get());
    if (spinning.get() != Py_None) set_attr(self, n_detector_spinning, spinning.get());
    if (model.get() != Py_None) set_attr(self, n_detector_model, model.get());
    return capi::none();
}

// now minus start, i.e. a timedelta when deps::now gives datetimes as the total_seconds call in
// tracker_call expects.
capi::Ref elapsed_since(PyObject* start) {
    capi::Ref end = deps::now();
    return capi::check(PyNumber_Subtract(end.get(), start));
}

// Each step is called through self so host overrides run. Unmatched tracks are handled before
// unmatched detections become new tracks, so a track born this frame is not coasted,
// capture-checked or removed as unmatched in the same frame.
capi::Ref tracker_call(const capi::Call& call) {
    static const auto kParams =
        capi::parameters("__call__", capi::object("self"), capi::object("image"),
                         capi::exact("response", &PyList_Type));
    const auto [self, image, response] = kParams.bind(call);

    capi::Ref current_time = deps::now();
    capi::Ref last_time = attr(self, n_last_time);
    capi::Ref interval = capi::check(PyNumber_Subtract(current_time.get(), last_time.get()));
    capi::Ref seconds =
        capi::check(PyObject_CallMethodNoArgs(interval.get(), n_total_seconds.get()));
    // delta_time is in milliseconds: an interval of 0.033 s gives 33.0.
    capi::Ref delta_time = capi::from_double(capi::to_double(seconds.get()) * 1000);
    // The clock advances before detect runs, so a frame that raises later still counts as elapsed
    // for the next call.
    set_attr(self, n_last_time, current_time.get());

    capi::Ref detect_outs = capi::call_method(self, n_detect, {image});
    if (truth(attr(self, n_debug).get())) {
        // Both timings start at current_time. detect_time covers detect only, while track_time
        // below covers the whole cycle including detect.
        capi::Ref spent = elapsed_since(current_time.get());
        set_attr(self, n_detect_time, spent.get());
    }
    // match returns the detections it could not pair with a track; they are handed on unchanged.
    capi::Ref unmatched = capi::call_method(self, n_match, {detect_outs.get(), delta_time.get()});
    static PyObject* response_keyword = capi::keyword_names({&n_response});
    capi::call_method(self, n_deal_unmatched_tracks, {delta_time.get(), response},
                      response_keyword);
    static PyObject* delta_time_keyword = capi::keyword_names({&n_delta_time});
    capi::call_method(self, n_deal_unmatched_detects, {unmatched.get(), delta_time.get()},
                      delta_time_keyword);
    capi::call_method(self, n_postprocess, {});
    if (truth(attr(self, n_debug).get())) {
        capi::Ref spent = elapsed_since(current_time.get());
        set_attr(self, n_track_time, spent.get());
    }

    // The list is read after postprocess, so pruned tracks are never reported.
    capi::Ref tracks = track_list(self);
    capi::Ref result = capi::check(PyList_New(0));
    const refined::Settings refinements = refined::settings_of(self, refined::kOutputStep);
    // When the refined output step filters, refined::report builds the whole result instead of the
    // plain loop below.
    if (refinements.filters_output()) {
        refined::report(tracks.get(), result.get(), refinements);
        return result;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tracks.get()); ++i) {
        // Held: a host subclass's `captured` or `info` is Python code that may empty the list.
        const capi::Ref track = capi::Ref::borrow(as_track(PyList_GET_ITEM(tracks.get(), i)));
        if (track_captured(track.get())) continue;
        capi::Ref info = track_info(track.get());
        capi::check_status(PyList_Append(result.get(), info.get()));
    }
    return result;
}

capi::Ref tracker_predictor(const capi::Call& call) {
    static const auto kParams = capi::parameters("predictor", capi::object("self"));
    const auto [self] = kParams.bind(call);
    capi::Ref predictor_class = capi::global(n_predictor_class);
    capi::Ref conf = attr(self, n_conf_threshold), iou = attr(self, n_iou_threshold),
              precision = attr(self, n_precision), engine = attr(self, n_inference_engine);
    static PyObject* kwnames = capi::keyword_names(
        {&n_conf_threshold, &n_iou_threshold, &n_precision, &n_inference_engine});
    capi::Ref threads = instance_value(self, n_detector_threads);
    capi::Ref spinning = instance_value(self, n_detector_spinning);
    capi::Ref model = instance_value(self, n_detector_model);
    // With none of the three optional attributes set, Predictor gets exactly the four settings as
    // keywords.
    if (!threads && !spinning && !model) {  // the specified call: the four settings by keyword
        PyObject* args[] = {conf.get(), iou.get(), precision.get(), engine.get()};
        return capi::check(PyObject_Vectorcall(predictor_class.get(), args, 0, kwnames));
    }
    // Absent optional settings are filled with None so one array serves both longer call forms.
    PyObject* args[] = {conf.get(),
                        iou.get(),
                        precision.get(),
                        engine.get(),
                        threads ? threads.get() : Py_None,
                        spinning ? spinning.get() : Py_None,
                        model ? model.get() : Py_None};
    // The six-name tuple makes the vectorcall read only args[0..5], so the model slot (None here)
    // is not passed.
    if (!model) {  // as before the model setting: the thread choice added
        static PyObject* threads_kwnames =
            capi::keyword_names({&n_conf_threshold, &n_iou_threshold, &n_precision,
                                 &n_inference_engine, &n_threads, &n_spinning});
        return capi::check(PyObject_Vectorcall(predictor_class.get(), args, 0, threads_kwnames));
    }
    // With a model set, all seven entries are passed by keyword, including threads and spinning as
    // None when unset.
    static PyObject* model_kwnames =
        capi::keyword_names({&n_conf_threshold, &n_iou_threshold, &n_precision, &n_inference_engine,
                             &n_threads, &n_spinning, &n_model});
    return capi::check(PyObject_Vectorcall(predictor_class.get(), args, 0, model_kwnames));
}

capi::Ref tracker_timedalte(const capi::Call& call) {
    static const auto kParams = capi::parameters("timedalte", capi::object("self"));
    const auto [self] = kParams.bind(call);
    // Both values change only on frames run with debug true. Otherwise they keep the timedelta(0)
    // from __init__ or the last debug frame's values.
    capi::Ref detect_time = attr(self, n_detect_time);
    capi::Ref track_time = attr(self, n_track_time);
    return capi::check(PyTuple_Pack(2, detect_time.get(), track_time.get()));
}

capi::Ref tracker_clear_tracks(const capi::Call& call) {
    static const auto kParams = capi::parameters("clear_tracks", capi::object("self"));
    const auto [self] = kParams.bind(call);
    // The list is cleared in place rather than replaced, so any other holder of the same list
    // object sees it empty.
    capi::Ref tracks = attr(self, n_current_tracks);
    if (PyList_CheckExact(tracks.get())) {
        capi::check_status(
            PyList_SetSlice(tracks.get(), 0, PyList_GET_SIZE(tracks.get()), nullptr));
    } else {
        // A host may have replaced current_tracks with another container; its own clear method is
        // used then.
        capi::check(PyObject_CallMethod(tracks.get(), "clear", nullptr));
    }
    return capi::none();
}

capi::Ref tracker_deal_unmatched_tracks(const capi::Call& call) {
    static const auto kParams =
        capi::parameters("deal_unmatched_tracks", capi::object("self"), capi::float32("delta_time"),
                         capi::exact_or_none("response", &PyList_Type));
    // delta_time is bound as float32 here, unlike the float64 taken by deal_unmatched_detects.
    const auto [self, delta_time, response] = kParams.bind(call);
    static PyObject* kwnames = capi::keyword_names({&n_xy, &n_response});

    const refined::Settings refinements = refined::settings_of(self, refined::kCoastStep);
    capi::Ref tracks = track_list(self);
    PyObject* list = tracks.get();
    // The refined counters are updated for every track before the walk, including tracks this walk
    // is about to remove.
    if (refinements.present) refined::count_unmatched(list);
    // Walks the list in place: a removal shifts the rest left, so the index stays put.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list);) {
        capi::Ref track = capi::Ref::borrow(as_track(PyList_GET_ITEM(list, i)));
        TrackPayload& p = track_payload(track.get());
        // Matched tracks are left alone; only unmatched ones are capture-checked, coasted or
        // removed.
        if (p.match_flag) {
            ++i;
            continue;
        }
        if (p.state == kDefinite) {
            capi::Ref xy = track_xy(track.get());
            // xy and response go by keyword through self, so a host check_capture override
            // receives them by name.
            capi::Ref captured =
                capi::call_method(self, n_check_capture, {xy.get(), response}, kwnames);
            // The flag is only ever set here, never cleared. A track once seen in the capture area
            // stays flagged.
            if (truth(captured.get())) p.capture_flag = true;
            const float elapsed = refined::elapsed(delta_time);
            if (!refinements.fitted_filter && !refinements.exact_coast) {
                // The plain path coasts through update with None for class, box and score,
                // whatever the elapsed time.
                update(track.get(), delta_time, Py_None, Py_None, Py_None);
            } else if (elapsed > 0.0F) {  // the refined coasting holds where no time elapsed
                if (refinements.fitted_filter) {
                    coast_predicted(track.get(), elapsed);
                } else {
                    coast_on_state(track.get(), elapsed);
                }
            }
            ++i;
        } else if (p.state == kUndefinite) {
            // Only unmatched tentative tracks are dropped. A track in any third state is kept as
            // is.
            remove_walked_track(list, track.get(), i);
        } else {
            ++i;
        }
    }
    return capi::none();
}

// Each record is indexed as (class, score, box). Its class must be an exact int, its score an
// exact float and its box an exact list.
capi::Ref tracker_deal_unmatched_detects(const capi::Call& call) {
    static const auto kParams = capi::parameters(
        "deal_unmatched_detects", capi::object("self"),
        capi::exact_or_none("umatched_detects", &PyList_Type), capi::float64("delta_time"));
    const auto [self, umatched_detects, delta_time] = kParams.bind(call);
    PyObject* detects = umatched_detects;
    // A None list raises the same TypeError that iterating None would.
    if (detects == Py_None) capi::raise(PyExc_TypeError, "'NoneType' object is not iterable");
    // New tracks start only from detections in the right window (frame columns >= 640), or
    // from the refined open_column on.
    const int64_t open_column = refined::settings_of(self, refined::kOpenStep).open_column;
    capi::Ref limit = capi::from_int(open_column);
    for (Py_ssize_t d = 0; d < PyList_GET_SIZE(detects); ++d) {
        capi::Ref record = capi::Ref::borrow(PyList_GET_ITEM(detects, d));
        capi::Ref held;
        PyObject* box = item_at(record.get(), 2, held);
        capi::Ref box_ref = capi::Ref::borrow(box);
        capi::Ref parts[4];
        capi::unpack(box, parts, 4);
        // The box's first value is compared with the open column. With open_column 640, a box
        // starting at 620 is skipped and one starting at 640 opens a track. A skipped detection
        // uses no id.
        if (truth(capi::check(PyObject_RichCompare(parts[0].get(), limit.get(), Py_LT)).get())) {
            continue;
        }
        // id_cnt is reread for each detection, so the id given is whatever value the instance
        // holds at that moment.
        capi::Ref id = attr(self, n_id_cnt);
        static PyObject* id_keyword = capi::keyword_names({&n_id});
        PyObject* id_arg[] = {id.get()};
        capi::Ref track = capi::check(
            PyObject_Vectorcall(reinterpret_cast<PyObject*>(track_type()), id_arg, 0, id_keyword));
        capi::Ref clas_held, score_held;
        PyObject* clas = item_at(record.get(), 0, clas_held);
        capi::Ref clas_ref = capi::Ref::borrow(clas);
        // The type checks run after the track object is built but before update and before id_cnt
        // moves. A malformed record raises without using an id or adding a track.
        capi::require_exact(clas, &PyLong_Type, "int");
        capi::require_exact(box, &PyList_Type, "list");
        PyObject* score = item_at(record.get(), 1, score_held);
        capi::Ref score_ref = capi::Ref::borrow(score);
        capi::require_exact(score, &PyFloat_Type, "float");
        update(track.get(), delta_time, clas, box, score);
        capi::Ref one = capi::from_int(1);
        // The increment uses Python addition, so an id_cnt a host replaced with another number
        // type still advances.
        capi::Ref next_id = capi::check(PyNumber_Add(id.get(), one.get()));
        set_attr(self, n_id_cnt, next_id.get());
        // The list is reread each time and appended through its own method when it is not an exact
        // list, matching clear_tracks.
        capi::Ref tracks = attr(self, n_current_tracks);
        if (PyList_CheckExact(tracks.get())) {
            capi::check_status(PyList_Append(tracks.get(), track.get()));
        } else {
            capi::check(PyObject_CallMethod(tracks.get(), "append", "O", track.get()));
        }
    }
    return capi::none();
}

// ---- output ---------------------------------------------------------------------------------

capi::Ref tracker_postprocess(const capi::Call& call) {
    static const auto kParams = capi::parameters("postprocess", capi::object("self"));
    const auto [self] = kParams.bind(call);
    // Two filters apply in order: first the fixed limits, then, when the refined settings prune,
    // refined::prune on the tracks that survive.
    const refined::Settings refinements = refined::settings_of(self, refined::kPruneStep);
    capi::Ref tracks = track_list(self);
    PyObject* list = tracks.get();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list);) {
        capi::Ref track = capi::Ref::borrow(as_track(PyList_GET_ITEM(list, i)));
        // The filtered state's first three entries are read as position, velocity and width.
        const Eigen::Vector3d& state = track_state_mean(track.get());
        const double x = state[0], v = state[1], w = state[2];
        // The right edge of the filtered box, truncated as int() truncates.
        const double right_edge = x + w / 2;
        // NaN and infinity raise the errors int() would raise for them.
        if (std::isnan(right_edge))
            capi::raise(PyExc_ValueError, "cannot convert float NaN to integer");
        if (std::isinf(right_edge)) {
            capi::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
        }
        const double edge = std::trunc(right_edge);
        // Example: x = 0.4 and w = 0.6 give a right edge of 0.7, which truncates to 0 and is
        // removed. x = 1290 and w = 30 give 1305 and are removed. A velocity of 2.5 px/ms is
        // removed wherever the track is.
        if (edge <= kLeftLimit || edge > kRightLimit || v > kSpeedLimit) {
            remove_walked_track(list, track.get(), i);
        } else {
            ++i;
        }
    }
    if (refinements.prunes()) refined::prune(list, refinements);
    return capi::none();
}

capi::Ref tracker_check_capture(const capi::Call& call) {
    static const auto kParams =
        capi::parameters("check_capture", capi::object("self"), capi::exact("xy", &PyTuple_Type),
                         capi::exact("response", &PyList_Type));
    const auto [self, xy, response] = kParams.bind(call);
    capi::Ref position[2];
    capi::unpack(xy, position, 2);
    // Both coordinates must convert as int32. They are held in int64 so that adding or subtracting
    // the reach cannot overflow.
    const int64_t track_x = capi::to_int32(position[0].get());
    const int64_t track_y = capi::to_int32(position[1].get());
    capi::Ref report[4];
    // response holds x, y, a capture flag and a fourth value.
    capi::unpack(response, report, 4);
    const int64_t x = capi::to_int32(report[0].get());
    const int64_t y = capi::to_int32(report[1].get());
    const bool capture = truth(report[2].get());
    // The fourth value is converted and discarded. A value to_int32 rejects still raises.
    capi::to_int32(report[3].get());
    // The capture area is an inclusive square. With response x = 500, track_x from 200 to 800 is
    // inside and 801 is outside; the y axis works the same way.
    const bool inside = x - kCaptureReach <= track_x && track_x <= x + kCaptureReach &&
                        y - kCaptureReach <= track_y && track_y <= y + kCaptureReach;
    return capi::boolean(capture && inside);
}

// ---- debug reports --------------------------------------------------------------------------

capi::Ref formatted(PyObject* value, const char* spec) {
    // The spec is applied as Python's format() applies it, so a value whose type rejects the spec
    // raises.
    capi::Ref format = capi::from_text(spec);
    return capi::check(PyObject_Format(value, format.get()));
}

capi::Ref tracker_debug_detects(const capi::Call& call) {
    static const auto kParams =
        capi::parameters("debug_detects", capi::object("cls"), capi::object("umatched_detects"));
    const auto [cls, umatched_detects] = kParams.bind(call);
    deps::print("未匹配到的检测结果：");
    // Any iterable of records is accepted here, while deal_unmatched_detects accepts only an exact
    // list.
    capi::Ref iterator = capi::check(PyObject_GetIter(umatched_detects));
    // PyIter_Next returns null both at the end and on error; the check after the loop tells the
    // two apart.
    while (PyObject* item = PyIter_Next(iterator.get())) {
        capi::Ref record = capi::Ref::steal(item);
        capi::Ref h0, h1, h2;
        PyObject* box = item_at(record.get(), 2, h2);
        capi::Ref box_ref = capi::Ref::borrow(box);
        capi::Ref b[4];
        for (Py_ssize_t k = 0; k < 4; ++k) {
            capi::Ref holder;
            b[k] = capi::Ref::borrow(item_at(box, k, holder));
        }
        // The 'd' specs are zero-padded integer formats, so a float box value raises. For example,
        // 5 prints as 005 and the first value as 0005.
        capi::Ref box_text = capi::check(PyUnicode_FromFormat(
            "[%U, %U, %U, %U]", formatted(b[0].get(), "04d").get(),
            formatted(b[1].get(), "03d").get(), formatted(b[2].get(), "03d").get(),
            formatted(b[3].get(), "03d").get()));
        capi::Ref clas = formatted(item_at(record.get(), 0, h0), "03d");
        // The score is printed with a leading space for positive values and two decimals, so 0.87
        // prints as " 0.87".
        capi::Ref score = formatted(item_at(record.get(), 1, h1), " 03.2f");
        capi::Ref line =
            capi::check(PyUnicode_FromFormat("%U %U  %U", clas.get(), score.get(), box_text.get()));
        deps::print(line.get());
    }
    if (PyErr_Occurred()) capi::throw_error_set();
    deps::print(kSeparator);
    return capi::none();
}

// Prints each track whose match flag equals matched, in list order, between the heading and the
// separator.
void print_tracks(PyObject* self, const char* heading, bool matched) {
    deps::print(heading);
    capi::Ref tracks = track_list(self);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tracks.get()); ++i) {
        capi::Ref track = capi::Ref::borrow(as_track(PyList_GET_ITEM(tracks.get(), i)));
        if (track_payload(track.get()).match_flag == matched) deps::print(track.get());
    }
    deps::print(kSeparator);
}

capi::Ref tracker_debug_matched_track(const capi::Call& call) {
    static const auto kParams = capi::parameters("debug_matched_track", capi::object("self"));
    const auto [self] = kParams.bind(call);
    print_tracks(self, "已经匹配的跟踪:", true);
    return capi::none();
}

capi::Ref tracker_debug_unmatched_track(const capi::Call& call) {
    static const auto kParams = capi::parameters("debug_unmatched_track", capi::object("self"));
    const auto [self] = kParams.bind(call);
    print_tracks(self, "未匹配的跟踪:", false);
    return capi::none();
}

// In the order the class defines them (vars(Tracker) lists them so).
const std::array<capi::FunctionDef, 16> kTrackerMethods{{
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

// Creates the empty default settings dict that __init__ falls back to, then builds the class and
// publishes it as the module's Tracker. The module state keeps its own reference.
void init_tracker(ModuleState& state) {
    capi::add_function({"possible_filter", nullptr, possible_filter});
    state.default_args = capi::check(PyDict_New()).release();
    capi::Ref tracker_class = capi::make_class("Tracker", kTrackerMethods);
    capi::set_global("Tracker", tracker_class.get());
    state.tracker_class = tracker_class.new_ref();
}

// ---- the refined counters, pruning and output ---------------------------------------------------

namespace refined {
namespace {

// Exit pruning: the field's width, and the speed (px/ms) below which a track at a border has
// stalled there rather than moving away from it (the slowest targets move at 0.05 px/ms).
constexpr double kFieldWidth = 1280.0;
constexpr double kStallSpeed = 0.02;

}  // namespace

// A matched track's count resets to 0; an unmatched one grows by one, saturating instead of
// overflowing. The count is therefore the run of consecutive unmatched frames.
void count_unmatched(PyObject* tracks) {
    for (Py_ssize_t t = 0; t < PyList_GET_SIZE(tracks); ++t) {
        TrackPayload& p = track_payload(as_track(PyList_GET_ITEM(tracks, t)));
        p.disappear_cnt = p.match_flag ? 0 : core::saturating_increment(p.disappear_cnt);
    }
}

// A limit of zero or less switches its rule off. With coast_limit 5, a track ends when its
// unmatched count reaches 6. The exit rule is only checked for tracks the coast rule kept.
void prune(PyObject* tracks, const Settings& s) {
    for (Py_ssize_t t = 0; t < PyList_GET_SIZE(tracks);) {
        const capi::Ref track = capi::Ref::borrow(as_track(PyList_GET_ITEM(tracks, t)));
        const int64_t unmatched = track_payload(track.get()).disappear_cnt;
        bool ends = s.coast_limit > 0 && unmatched > s.coast_limit;
        if (!ends && s.exit_prune > 0 && unmatched >= s.exit_prune) {
            // The filtered box reaches past a border the track does not move away from.
            const Eigen::Vector3d& state = track_state_mean(track.get());
            const double x = state[0], v = state[1], w = state[2];
            // Example: x = 5 and w = 20 put the left edge at -5. The track ends with v = 0.01 or v
            // = -0.5, but stays with v = 0.03, which moves it back into the field. The right
            // border at 1280 mirrors this with the sign of v reversed.
            ends = (x - w / 2 <= 0.0 && v <= kStallSpeed) ||
                   (x + w / 2 >= kFieldWidth && v >= -kStallSpeed);
        }
        if (ends) {
            remove_walked_track(tracks, track.get(), t);
        } else {
            ++t;
        }
    }
}

// A track is reported only when it is not captured, has at least output_hits matches and, when
// output_age is positive, has a run of unmatched frames below output_age.
void report(PyObject* tracks, PyObject* result, const Settings& s) {
    for (Py_ssize_t t = 0; t < PyList_GET_SIZE(tracks); ++t) {
        // Held: a host subclass's `captured` or `info` is Python code that may empty the list.
        const capi::Ref track = capi::Ref::borrow(as_track(PyList_GET_ITEM(tracks, t)));
        if (track_captured(track.get())) continue;
        const TrackPayload& p = track_payload(track.get());
        if (p.match_cnt < s.output_hits) continue;
        if (s.output_age > 0 && p.disappear_cnt >= s.output_age) continue;
        // The detection's own box is reported only when that option is on, the track matched this
        // frame and it holds a detection box; otherwise the filtered info is used.
        const bool own_box = s.detection_box && p.match_flag && p.has_detection_box;
        const int32_t box[4] = {p.detection_box[0], p.detection_box[1], p.detection_box[2],
                                p.detection_box[3]};
        const capi::Ref info =
            own_box ? track_info_with_box(track.get(), box) : track_info(track.get());
        capi::check_status(PyList_Append(result, info.get()));
    }
}

}  // namespace refined

}  // namespace tracker
