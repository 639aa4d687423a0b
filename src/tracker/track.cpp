// Track: the type, its construction, host-visible properties, text form and pickling, and the
// init steps that bind it. The update steps are in track_update.cpp, the scoring in
// track_score.cpp.
#include "tracker/track_parts.hpp"

namespace tracker {
namespace track_parts {

// ---- construction, properties, text ---------------------------------------------------------

void reset_track(TrackPayload& p, int32_t id) {
    // Sets every pickled field. A track starts tentative with the caller's id, class -1, score 0,
    // zero counters, all flags false, None for the filter, row 0, height -1, and fresh empty class
    // and height histories. Running __init__ again on a live track therefore drops its filter and
    // histories.
    p.state = kUndefinite;
    p.id = id;
    p.clas = -1;
    p.score = 0.0F;
    p.match_cnt = 0;
    p.match_flag = false;
    p.capture_flag = false;
    p.disappear_cnt = 0;
    p.reserve_flag = false;
    p.kalman_filter = capi::none();
    p.cy = 0;
    p.track_height = capi::from_int(-1);
    p.track_heights = capi::check(PyList_New(0));
    p.track_class = capi::check(PyList_New(0));
}

// _id must be an exact int, so True or an int subclass is refused. boundary_status turns an error
// raised inside into the failure status that tp_init returns.
int track_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return capi::boundary_status([&] {
        static const auto kParams = capi::parameters("__init__", capi::exact("_id", &PyLong_Type));
        const auto [id] = kParams.bind(args, kwargs);
        reset_track(payload(self), capi::to_int32(id));
    });
}

// Reads only the flag, so unlike xy, box and info it works before the track has a filter.
PyObject* get_captured(PyObject* self, void*) noexcept {
    return capi::boolean(payload(self).capture_flag).release();
}

// The values are read in the tuple's order; the mean height may run Python code (a host's
// statistics), so the filter is looked up again for the speed after it.
// A host int of `value`, the cached one while the value holds. The interpreter keeps the small
// ints itself.
capi::Ref cached_int(TrackPayload::CachedInt& cache, int32_t value) {
    // Values from -5 to 256 need no cache. Otherwise the cached object is reused while the value
    // matches: a row of 300 read twice reuses one int, and a row of 301 next replaces the cache.
    if (value >= -5 && value <= 256) return capi::from_int(value);
    if (!cache.object || cache.value != value) {
        cache.object = capi::from_int(value);
        cache.value = value;
    }
    return cache.object;
}

// Builds (id, clas, score, cx, cy, width, height, speed). cx, width and speed come from the
// filter; cy and score come from the track. motion raises RuntimeError when the track has no
// filter. The mean height is truncated toward zero, so 41.9 gives 41 and -2.5 gives -2.
capi::Ref info_property(PyObject* self) {
    TrackPayload& p = payload(self);
    const int32_t id = p.id, clas = p.clas;
    const float score = p.score;
    const int32_t cx = motion(self).current_cx;
    const int32_t cy = p.cy;
    const int32_t width = motion(self).current_width;
    const double height = std::trunc(mean_height(self));
    const float speed = motion(self).current_cv;
    // Slots 0 to 3 of info_ints hold id, cy, width and height. A height of magnitude 2^31 or more
    // skips the cache and goes through PyLong_FromDouble, which raises for NaN or infinity.
    capi::Ref items[8] = {cached_int(p.info_ints[0], id),
                          capi::from_int(clas),
                          capi::from_double(static_cast<double>(score)),
                          capi::from_int(cx),
                          cached_int(p.info_ints[1], cy),
                          cached_int(p.info_ints[2], width),
                          std::fabs(height) < 0x1p31
                              ? cached_int(p.info_ints[3], static_cast<int32_t>(height))
                              : capi::check(PyLong_FromDouble(height)),
                          capi::from_double(static_cast<double>(speed))};
    return capi::tuple_of(items);
}

// The x comes from the filter and the row from the track, so reading xy before the first update
// raises as motion does.
PyObject* get_xy(PyObject* self, void*) {
    return capi::boundary([&] {
        const FilterPayload& f = motion(self);
        return capi::check(Py_BuildValue("(ii)", f.current_cx, payload(self).cy));
    });
}

// Returns a list rather than a tuple, so track_str can read its four items in place. The height is
// the mean of the height history as a host int.
capi::Ref box_property(PyObject* self) {
    const FilterPayload& f = motion(self);
    const int32_t cx = f.current_cx, cy = payload(self).cy, width = f.current_width;
    capi::Ref height = mean_height_int(self);
    return capi::check(Py_BuildValue("[iiiO]", cx, cy, width, height.get()));
}

PyObject* get_box(PyObject* self, void*) {
    return capi::boundary([&] { return box_property(self); });
}

PyObject* get_info(PyObject* self, void*) {
    return capi::boundary([&] { return info_property(self); });
}

// "007  003 0.50  [1000, 250, 040, 060] | 5 True"
PyObject* track_str(PyObject* self) {
    // Each box item is converted back to long long, and a value beyond that range raises through
    // the error check. For id 7, class 3, score 0.5, box [1000, 250, 40, 60], match_cnt 5 and a
    // set flag, the text is the example above. The widths are minimums, so larger numbers print in
    // full.
    return capi::boundary([&] {
        const TrackPayload& p = payload(self);
        capi::Ref box = box_property(self);
        long long values[4];
        for (Py_ssize_t i = 0; i < 4; ++i) {
            values[i] = PyLong_AsLongLong(PyList_GET_ITEM(box.get(), i));
            if (values[i] == -1 && PyErr_Occurred()) capi::throw_error_set();
        }
        char text[256];
        std::snprintf(text, sizeof text,
                      "%03d  %03d %03.2f  [%04lld, %03lld, %03lld, %03lld] | %d %s", p.id, p.clas,
                      static_cast<double>(p.score), values[0], values[1], values[2], values[3],
                      p.match_cnt, p.match_flag ? "True" : "False");
        return capi::check(PyUnicode_FromString(text));
    });
}

// ---- pickling -------------------------------------------------------------------------------

template <auto Member>
capi::Ref get_int(PyObject* self) {
    return capi::from_int(payload(self).*Member);
}
template <auto Member>
void set_int(PyObject* self, PyObject* value) {
    payload(self).*Member = capi::to_int32(value);
}
template <auto Member>
capi::Ref get_flag(PyObject* self) {
    return capi::boolean(payload(self).*Member);
}
template <auto Member>
void set_flag(PyObject* self, PyObject* value) {
    // Stores the object's truthiness, so 1 or a non-empty list gives true. An object whose truth
    // test raises fails the restore.
    payload(self).*Member = capi::check_status(PyObject_IsTrue(value)) == 1;
}
template <auto Member>
capi::Ref get_object(PyObject* self) {
    return or_none(payload(self).*Member);
}
template <auto Member>
void set_list(PyObject* self, PyObject* value) {
    // Only an exact list is accepted for a history, and the given list object becomes the field.
    capi::require_exact(value, &PyList_Type, "list");
    payload(self).*Member = capi::Ref::borrow(value);
}

// score is a float32. Setting 0.1 stores the nearest float32, so reading it back gives
// 0.10000000149011612.
capi::Ref get_score(PyObject* self) {
    return capi::from_double(payload(self).score);
}
void set_score(PyObject* self, PyObject* value) {
    payload(self).score = capi::to_float32(value);
}
// The state is saved as a TrackState member but restored through set_int into the raw int field.
capi::Ref get_state(PyObject* self) {
    return track_state_object(payload(self).state);
}
// A Filter of the module's type or any subclass of it is accepted. Any other object is refused
// before the field changes.
void set_filter(PyObject* self, PyObject* value) {
    capi::require_instance(value, filter_type());
    payload(self).kalman_filter = capi::Ref::borrow(value);
}
// track_height takes any object unchecked, since it is only carried through pickling.
void set_track_height(PyObject* self, PyObject* value) {
    payload(self).track_height = capi::Ref::borrow(value);
}

using Field = capi::pickling::Field;
// One table serves reduce, setstate and the unpickler, so a field added here is both saved and
// restored. The entries are in name order.
const std::array<Field, 14> kTrackPickleFields{
    Field{"_id", get_int<&TrackPayload::id>, set_int<&TrackPayload::id>, false},
    Field{"capture_flag", get_flag<&TrackPayload::capture_flag>,
          set_flag<&TrackPayload::capture_flag>, false},
    Field{"clas", get_int<&TrackPayload::clas>, set_int<&TrackPayload::clas>, false},
    Field{"cy", get_int<&TrackPayload::cy>, set_int<&TrackPayload::cy>, false},
    Field{"disappear_cnt", get_int<&TrackPayload::disappear_cnt>,
          set_int<&TrackPayload::disappear_cnt>, false},
    Field{"kalman_filter", get_object<&TrackPayload::kalman_filter>, set_filter, true},
    Field{"match_cnt", get_int<&TrackPayload::match_cnt>, set_int<&TrackPayload::match_cnt>, false},
    Field{"match_flag", get_flag<&TrackPayload::match_flag>, set_flag<&TrackPayload::match_flag>,
          false},
    Field{"reserve_flag", get_flag<&TrackPayload::reserve_flag>,
          set_flag<&TrackPayload::reserve_flag>, false},
    Field{"score", get_score, set_score, false},
    Field{"state", get_state, set_int<&TrackPayload::state>, false},
    Field{"track_class", get_object<&TrackPayload::track_class>,
          set_list<&TrackPayload::track_class>, true},
    Field{"track_height", get_object<&TrackPayload::track_height>, set_track_height, true},
    Field{"track_heights", get_object<&TrackPayload::track_heights>,
          set_list<&TrackPayload::track_heights>, true},
};

capi::Name n_unpickle_track{"__pyx_unpickle_Track"};
// The spec holds the address of the state's track_type slot rather than its value, so pickling
// uses the type that init_track creates later.
const capi::pickling::Spec kTrackPickle{n_unpickle_track,
                                        kTrackPickleFields,
                                        {0xb367c8f, 0x5e2bfd, 0x13190e7},
                                        &module_state().track_type};

// ---- the type -------------------------------------------------------------------------------

PyMethodDef track_methods[] = {
    capi::method_def<match_value_method>("match_value"),
    capi::method_def<update_undefinite_method>("_update_undefinite"),
    capi::method_def<update_definite_method>("_update_definite"),
    capi::method_def<init_kalman_method>("init_kalman"),
    capi::method_def<append_feature_method>("append_feature"),
    capi::method_def<append_height_method>("append_height"),
    capi::method_def<append_class_method>("append_class"),
    capi::method_def<compute_speed_method>("compute_speed"),
    capi::method_def<compute_next_cx_method>("compute_next_cx"),
    capi::method_def<correct_buff_method>("correct_buff"),
    capi::method_def<capi::pickling::reduce_method<kTrackPickle>>("__reduce_cython__"),
    capi::method_def<capi::pickling::setstate_method<kTrackPickle>>("__setstate_cython__"),
    {nullptr, nullptr, 0, nullptr},
};

// All four properties are read-only: with no setter, assigning to one raises AttributeError.
PyGetSetDef track_getset[] = {
    {"captured", get_captured, nullptr, nullptr, nullptr},
    {"xy", get_xy, nullptr, nullptr, nullptr},
    {"box", get_box, nullptr, nullptr, nullptr},
    {"info", get_info, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot track_slots[] = {
    CAPI_NATIVE_SLOTS(TrackObject),
    {Py_tp_init, reinterpret_cast<void*>(track_init)},
    {Py_tp_str, reinterpret_cast<void*>(track_str)},
    {Py_tp_methods, track_methods},
    {Py_tp_getset, track_getset},
    {0, nullptr},
};

// Each instance holds a TrackObject in place; the type has no variable-size part.
PyType_Spec track_spec = {"tracker.Track", sizeof(TrackObject), 0, capi::kNativeTypeFlags,
                          track_slots};

}  // namespace track_parts

using namespace track_parts;

// Returns null until init_track has run.
PyTypeObject* track_type() noexcept {
    return module_state().track_type;
}

// A plain track builds (cx, cy) directly. A subclass instead has its xy attribute read, so a
// property it overrides is honored.
capi::Ref track_xy(PyObject* track) {
    return step(
        track,
        [&] {
            const FilterPayload& f = motion(track);
            return capi::check(Py_BuildValue("(ii)", f.current_cx, payload(track).cy));
        },
        [&] { return capi::get_attr(track, n_xy); });
}

// The reference points into the filter object's payload. It stays valid only while that filter is
// the track's own.
const Eigen::Vector3d& track_state_mean(PyObject* track) {
    return motion(track).model.current_state_mean;
}

capi::Ref track_info(PyObject* track) {
    return step(
        track, [&] { return info_property(track); }, [&] { return capi::get_attr(track, n_info); });
}

// Replaces the centre, width and height in the track's info with the given box. For info (7, 3,
// 0.5, 1000, 250, 40, 60, 1.2) and box {1010, 252, 41, 61}, every path gives (7, 3, 0.5, 1010,
// 252, 41, 61, 1.2). The native path never computes the mean height, since the box replaces it.
capi::Ref track_info_with_box(PyObject* track, const int32_t box[4]) {
    std::array<int32_t, kHistoryLength> heights;
    std::size_t n = 0;
    const TrackPayload& p = payload(track);
    // A plain track whose mean height is native runs no Python code for its info: the tuple is
    // built at once. Its filter is looked up as info looks it up (refused without one).
    if (capi::is_native(track, track_type()) && p.track_heights &&
        native_heights(p.track_heights.get(), heights, n)) {
        const float speed = motion(track).current_cv;
        capi::Ref items[8] = {capi::from_int(p.id),
                              capi::from_int(p.clas),
                              capi::from_double(static_cast<double>(p.score)),
                              capi::from_int(box[0]),
                              capi::from_int(box[1]),
                              capi::from_int(box[2]),
                              capi::from_int(box[3]),
                              capi::from_double(static_cast<double>(speed))};
        return capi::tuple_of(items);
    }
    capi::Ref info = track_info(track);
    // An exact 8-tuple is rebuilt item by item, and items 0 to 2 and 7 stay the same objects.
    if (PyTuple_CheckExact(info.get()) && PyTuple_GET_SIZE(info.get()) == 8) {
        capi::Ref items[8];
        for (Py_ssize_t k = 0; k < 8; ++k) {
            items[k] = k >= 3 && k < 7 ? capi::from_int(box[k - 3])
                                       : capi::Ref::borrow(PyTuple_GET_ITEM(info.get(), k));
        }
        return capi::tuple_of(items);
    }
    // info[:3] + (cx, cy, w, h) + info[7:], whatever sequence a host's `info` gave
    capi::Ref head = capi::check(PySequence_GetSlice(info.get(), 0, 3));
    // A slice past the end is empty, so a sequence shorter than eight items yields its first items
    // followed by the box.
    capi::Ref tail = capi::check(PySequence_GetSlice(info.get(), 7, PY_SSIZE_T_MAX));
    capi::Ref middle = capi::check(Py_BuildValue("(iiii)", box[0], box[1], box[2], box[3]));
    capi::Ref front = capi::check(PyNumber_Add(head.get(), middle.get()));
    return capi::check(PyNumber_Add(front.get(), tail.get()));
}

// A subclass's captured attribute is tested for truth, so any object it returns is accepted. A
// failing truth test raises.
bool track_captured(PyObject* track) {
    return step(
        track, [&] { return payload(track).capture_flag; },
        [&] {
            capi::Ref captured = capi::get_attr(track, n_captured);
            return capi::check_status(PyObject_IsTrue(captured.get())) == 1;
        });
}

// This must run before init_track_class_attributes, which sets attributes on state.track_type, and
// before any pickling. The type is then published as the module global Track.
void init_track(ModuleState& state) {
    state.track_type = capi::make_native_type(track_spec);
    capi::pickling::alias_reduce_methods(state.track_type);
    capi::set_global("Track", reinterpret_cast<PyObject*>(state.track_type));
}

// The lists are set on the type itself, so every track and subclass sees the same two lists unless
// one shadows them.
void init_track_class_attributes(ModuleState& state) {
    capi::Ref buffs = capi::check(Py_BuildValue("[iiiiiii]", 0, 1, 2, 3, 4, 5, 6));
    capi::Ref dualr = capi::check(Py_BuildValue("[ii]", 42, 43));
    PyObject* type = reinterpret_cast<PyObject*>(state.track_type);
    capi::check_status(PyObject_SetAttr(type, n_buffs.get(), buffs.get()));
    capi::check_status(PyObject_SetAttr(type, n_dualr.get(), dualr.get()));
}

// The function is added under the name that kTrackPickle's reduce gives as its reconstruction
// function, so a pickle finds it by that module-level name.
void init_track_unpickler(ModuleState&) {
    capi::add_function(
        {"__pyx_unpickle_Track", nullptr, capi::pickling::unpickle_function<kTrackPickle>});
}

}  // namespace tracker
