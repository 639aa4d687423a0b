// Track's motion helpers and update steps: the filter step with a detection or a prediction,
// the tentative -> confirmed promotion, the vertical path correction, and the host-callable
// methods that run them.
#include "tracker/track_parts.hpp"

namespace tracker {
namespace track_parts {

// ---- motion helpers -------------------------------------------------------------------------

// trunc(current_cx + delta_time * current_cv), all in double.
double next_cx_value(PyObject* self, float delta_time) {
    const FilterPayload& f = motion(self);
    return std::trunc(static_cast<double>(f.current_cx) +
                      static_cast<double>(delta_time) * static_cast<double>(f.current_cv));
}

capi::Ref next_cx_object(PyObject* self, float delta_time) {
    return step(
        self, [&] { return capi::check(PyLong_FromDouble(next_cx_value(self, delta_time))); },
        [&] {
            capi::Ref dt = capi::from_double(delta_time);
            return capi::call_method(self, n_compute_next_cx, {dt.get()});
        });
}

float compute_speed_value(PyObject* self, int32_t new_x, float delta_time) {
    const FilterPayload& f = motion(self);
    if (delta_time == 0.0F) capi::raise(PyExc_ZeroDivisionError, "float division");
    const auto difference = static_cast<float>(static_cast<int64_t>(new_x) - f.current_cx);
    return difference / delta_time;
}

// One element of a filter measurement: a host object, or a native number that becomes a host
// object only when a host subclass's filter has to receive it.
struct Element {
    capi::Ref object;  // owned: converting another element may run Python code
    double number = 0.0;
    bool integral = false;

    static Element of(capi::Ref object) {
        Element e;
        e.object = std::move(object);
        return e;
    }
    static Element of(double number, bool integral = false) {
        Element e;
        e.number = number;
        e.integral = integral;
        return e;
    }
    double value() const { return object ? capi::to_double(object.get()) : number; }
    capi::Ref as_object() const {
        if (object) return object;
        return integral ? capi::from_int(static_cast<long long>(number))
                        : capi::from_double(number);
    }
};

// compute_speed(new_x, delta_time): natively for a plain track, by name for a host subclass.
Element speed_of(PyObject* self, PyObject* new_x, float delta_time) {
    return step(
        self,
        [&] { return Element::of(compute_speed_value(self, capi::to_int32(new_x), delta_time)); },
        [&] {
            capi::Ref dt = capi::from_double(delta_time);
            return Element::of(capi::call_method(self, n_compute_speed, {new_x, dt.get()}));
        });
}

void init_kalman_native(PyObject* self, PyObject* cx, PyObject* w) {
    capi::require_argument(cx, &PyLong_Type, "cx");
    capi::require_argument(w, &PyLong_Type, "w");
    TrackPayload& p = payload(self);
    if (p.kalman_filter && !p.kalman_filter.is_none()) return;
    capi::Ref args = capi::check(PyTuple_Pack(2, cx, w));
    capi::Ref filter =
        capi::check(PyObject_Call(reinterpret_cast<PyObject*>(filter_type()), args.get(), nullptr));
    p.kalman_filter = filter;
    cache_state(capi::as<FilterObject>(filter.get())->data);
}

void append_int(const capi::Ref& list, int32_t value) {
    capi::Ref target = list_field(list, "append");
    capi::Ref item = capi::from_int(value);
    bounded_append(target.get(), item.get());
}

void append_height_step(PyObject* self, PyObject* height) {
    step(
        self, [&] { append_int(payload(self).track_heights, capi::to_int32(height)); },
        [&] { capi::call_method(self, n_append_height, {height}); });
}

void append_class_step(PyObject* self, PyObject* clas) {
    step(
        self, [&] { append_int(payload(self).track_class, capi::to_int32(clas)); },
        [&] { capi::call_method(self, n_append_class, {clas}); });
}

void init_kalman_step(PyObject* self, PyObject* cx, PyObject* w) {
    step(
        self, [&] { init_kalman_native(self, cx, w); },
        [&] { capi::call_method(self, n_init_kalman, {cx, w}); });
}

// One step of the track's filter with measurement [cx, speed, width] after delta_time: natively
// for the module's Filter, through `filter(measurement=..., delta_t=...)` for a host subclass.
// The filter is held for the whole step: the conversions and a host subclass's steps are Python
// code, which may make the track drop its filter (the step then finishes on the dropped one).
void filter_step(PyObject* self, const Element& cx, const Element& speed, const Element& width,
                 double delta_time) {
    motion(self);
    const capi::Ref held = payload(self).kalman_filter;
    PyObject* filter = held.get();
    if (capi::is_native(filter, filter_type())) {
        const Eigen::Vector3d z(cx.value(), speed.value(), width.value());
        step_filter(capi::as<FilterObject>(filter)->data, z, delta_time);
        return;
    }
    capi::Ref measurement = capi::check(PyList_New(3));
    const Element* items[3] = {&cx, &speed, &width};
    for (Py_ssize_t i = 0; i < 3; ++i) {
        PyList_SET_ITEM(measurement.get(), i, items[i]->as_object().release());
    }
    capi::Ref dt = capi::from_double(delta_time);
    static PyObject* kwnames = capi::keyword_names({&n_measurement, &n_delta_t});
    PyObject* stack[] = {filter, measurement.get(), dt.get()};
    capi::check(PyObject_VectorcallMethod(n_filter.get(), stack, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          kwnames));
}

bool class_in(PyObject* owner_attribute_list, int32_t clas) {
    // A list of exact ints (as the class attributes are shipped) is searched in place: equal
    // values are what the membership test finds, and no Python code runs.
    if (PyList_CheckExact(owner_attribute_list)) {
        bool plain = true;
        for (Py_ssize_t i = 0; plain && i < PyList_GET_SIZE(owner_attribute_list); ++i) {
            PyObject* item = PyList_GET_ITEM(owner_attribute_list, i);
            plain = PyLong_CheckExact(item);
            if (plain && capi::exact_int(item) == clas) return true;
        }
        if (plain) return false;
    }
    capi::Ref value = capi::from_int(clas);
    return capi::check_status(PySequence_Contains(owner_attribute_list, value.get())) == 1;
}

capi::Ref class_list(capi::Name& name) {
    return capi::get_attr(reinterpret_cast<PyObject*>(module_state().track_type), name);
}

void correct_buff_native(PyObject* self, float delta_time, PyObject* y_offset) {
    TrackPayload& p = payload(self);
    capi::Ref buffs = class_list(n_buffs);
    if (!class_in(buffs.get(), p.clas)) return;
    capi::Ref next_cx = next_cx_object(self, delta_time);
    capi::Ref zero = capi::from_int(0);
    if (capi::check_status(PyObject_RichCompareBool(next_cx.get(), zero.get(), Py_LT))) return;
    const double offset = PyLong_AsDouble(y_offset);
    if (offset == -1.0 && PyErr_Occurred()) capi::throw_error_set();
    const double d = kPathD + offset;
    const double x = capi::to_double(next_cx.get());
    capi::Ref angle = capi::from_double(kPathB * x + kPathC);
    capi::Ref np = deps::np();
    capi::Ref sin = capi::get_attr(np.get(), n_sin);
    capi::Ref sine = capi::check(PyObject_CallOneArg(sin.get(), angle.get()));
    const double y = kPathA * capi::to_double(sine.get()) + d;
    p.cy = capi::truncate_to_int32(y);
}

void correct_buff_step(PyObject* self, float delta_time, int y_offset) {
    capi::Ref offset = capi::from_int(y_offset);
    step(
        self, [&] { correct_buff_native(self, delta_time, offset.get()); },
        [&] {
            capi::Ref dt = capi::from_double(delta_time);
            static PyObject* kwnames = capi::keyword_names({&n_delta_time, &n_y_offset});
            capi::call_method(self, n_correct_buff, {dt.get(), offset.get()}, kwnames);
        });
}

// ---- the update logic -----------------------------------------------------------------------

capi::Ref box_property(PyObject* self);

// Reads box[i] from the caller's list, or from any sequence a host subclass's `box` returned.
class BoxItems {
  public:
    explicit BoxItems(PyObject* box) : box_(box) {}
    capi::Ref operator[](Py_ssize_t i) const {
        if (PyList_CheckExact(box_) || box_ == Py_None) return list_item(box_, i);
        return capi::check(PySequence_GetItem(box_, i));
    }

  private:
    PyObject* box_;  // owned by the caller
};

// A tentative track matched three times or more is confirmed once its last three classes agree.
void promote_if_stable(PyObject* self) {
    TrackPayload& p = payload(self);
    if (p.match_cnt < 3) return;
    capi::Ref classes = list_field(p.track_class, "__getitem__");
    capi::Ref c0 = list_item(classes.get(), 0);
    capi::Ref c1 = list_item(classes.get(), 1);
    if (capi::check_status(PyObject_RichCompareBool(c0.get(), c1.get(), Py_EQ))) {
        capi::Ref c2 = list_item(classes.get(), 2);
        if (capi::check_status(PyObject_RichCompareBool(c1.get(), c2.get(), Py_EQ))) {
            p.state = kDefinite;
        }
    }
}

}  // namespace track_parts

std::optional<DetectionBox> DetectionBox::read(PyObject* box) {
    if (!PyList_CheckExact(box) || PyList_GET_SIZE(box) < 4) return std::nullopt;
    int32_t values[4];
    for (Py_ssize_t i = 0; i < 4; ++i) {
        const auto value = capi::exact_int32(PyList_GET_ITEM(box, i));
        if (!value) return std::nullopt;
        values[i] = *value;
    }
    return DetectionBox{values[0], values[1], values[2], values[3]};
}

namespace track_parts {

// A history that a native append extends without running Python code: an exact list whose
// entry the append drops, if any, is an exact int.
bool native_history(const capi::Ref& list) {
    if (!list || !PyList_CheckExact(list.get())) return false;
    return PyList_GET_SIZE(list.get()) < kHistoryLength ||
           PyLong_CheckExact(PyList_GET_ITEM(list.get(), 0));
}

// The module's own Filter of a plain track whose update with `box` runs no Python code: the
// box (`box`, as read) and the histories the update appends to are native too. Null when the
// update must take the general path (conversions, a host subclass's steps or filter, or an
// error to report).
FilterPayload* native_update_filter(PyObject* self, const std::optional<DetectionBox>& box,
                                    bool appends_class) {
    if (!box || !is_plain(self)) return nullptr;
    const TrackPayload& p = payload(self);
    PyObject* filter = p.kalman_filter.get();
    if (!filter || Py_TYPE(filter) != filter_type() || !native_history(p.track_heights) ||
        (appends_class && !native_history(p.track_class))) {
        return nullptr;
    }
    return &capi::as<FilterObject>(filter)->data;
}

// compute_speed then the filter step with measurement [cx, speed, width], natively; the same
// arithmetic and errors as speed_of and filter_step for a plain track and its own Filter.
void native_filter_step(FilterPayload& filter, const DetectionBox& box, float delta_time) {
    if (delta_time == 0.0F) capi::raise(PyExc_ZeroDivisionError, "float division");
    const auto difference = static_cast<float>(static_cast<int64_t>(box.cx) - filter.current_cx);
    const float speed = difference / delta_time;
    step_filter(filter,
                Eigen::Vector3d(static_cast<double>(box.cx), static_cast<double>(speed),
                                static_cast<double>(box.width)),
                static_cast<double>(delta_time));
}

void append_native(PyObject* list, int32_t value) {
    capi::Ref item = capi::from_int(value);
    bounded_append(list, item.get());
}

void update_undefinite(PyObject* self, float delta_time, int32_t clas, PyObject* box_argument,
                       const std::optional<DetectionBox>& read) {
    TrackPayload& p = payload(self);
    FilterPayload* filter = p.match_cnt != 0 ? native_update_filter(self, read, true) : nullptr;
    if (filter) {
        // The general path's steps in its order, on the native values.
        native_filter_step(*filter, *read, delta_time);
        append_native(p.track_heights.get(), read->height);
        append_native(p.track_class.get(), clas);
        p.cy = read->cy;
        p.match_cnt = core::saturating_increment(p.match_cnt);
        p.clas = clas;
        promote_if_stable(self);
        return;
    }
    capi::Ref box = capi::Ref::borrow(box_argument);
    if (box.is_none()) {
        // No detection: the track's own box with the predicted centre.
        capi::Ref predicted_cx = capi::check(PyLong_FromDouble(next_cx_value(self, delta_time)));
        box = step(
            self, [&] { return box_property(self); }, [&] { return capi::get_attr(self, n_box); });
        capi::check_status(PySequence_SetItem(box.get(), 0, predicted_cx.get()));
    }
    BoxItems at(box.get());

    if (p.match_cnt == 0) {
        init_kalman_step(self, at[0].get(), at[2].get());
    } else {
        const Element speed = speed_of(self, at[0].get(), delta_time);
        filter_step(self, Element::of(at[0]), speed, Element::of(at[2]), delta_time);
    }
    append_height_step(self, at[3].get());
    capi::Ref clas_object = capi::from_int(clas);
    append_class_step(self, clas_object.get());
    p.cy = capi::to_int32(at[1].get());
    p.match_cnt = core::saturating_increment(p.match_cnt);
    p.clas = clas;
    promote_if_stable(self);
}

// A confirmed track without a detection: the filter steps on the measurement the caller
// predicted, then the classes that follow a known vertical path take their height from it.
void follow_path(PyObject* self, float delta_time) {
    const int32_t clas = payload(self).clas;
    capi::Ref buffs = class_list(n_buffs);
    if (class_in(buffs.get(), clas)) {
        correct_buff_step(self, delta_time, kCoastOffsetBuffs);
    } else {
        capi::Ref dualr = class_list(n_dualr);
        if (class_in(dualr.get(), clas)) correct_buff_step(self, delta_time, kCoastOffsetDualr);
    }
}

void coast(PyObject* self, float delta_time, const Element& cx, const Element& speed,
           const Element& width) {
    filter_step(self, cx, speed, width, delta_time);
    follow_path(self, delta_time);
}

void update_definite(PyObject* self, float delta_time, int32_t clas, PyObject* box,
                     const std::optional<DetectionBox>& read) {
    TrackPayload& p = payload(self);
    if (clas == -1 || box == Py_None) {
        // Predicted from the 32-bit mirrors of the state: the centre truncated toward zero.
        const FilterPayload& f = motion(self);
        const int32_t x = f.current_cx;
        const float v = f.current_cv;
        const int32_t w = f.current_width;
        const double observed_cx =
            static_cast<double>(x) + static_cast<double>(delta_time) * static_cast<double>(v);
        coast(self, delta_time, Element::of(observed_cx), Element::of(static_cast<double>(v)),
              Element::of(w, true));
        return;
    }
    if (FilterPayload* filter = native_update_filter(self, read, false)) {
        // The general path's steps in its order, on the native values.
        p.cy = read->cy;
        append_native(p.track_heights.get(), read->height);
        p.match_cnt = core::saturating_increment(p.match_cnt);
        native_filter_step(*filter, *read, delta_time);
        return;
    }
    p.cy = capi::to_int32(list_item(box, 1).get());
    append_height_step(self, list_item(box, 3).get());
    p.match_cnt = core::saturating_increment(p.match_cnt);
    const Element speed = speed_of(self, list_item(box, 0).get(), delta_time);
    filter_step(self, Element::of(list_item(box, 0)), speed, Element::of(list_item(box, 2)),
                delta_time);
}

void check_box_argument(PyObject* box) {
    capi::require_argument(box, &PyList_Type, "box", true);
}

// ---- host-callable methods ------------------------------------------------------------------

// _update_undefinite and _update_definite take the same parameters.
capi::Parameters<float, int32_t, PyObject*> update_parameters(const char* name) {
    return capi::parameters(name, capi::float32("delta_time"), capi::int32("clas"),
                            capi::exact_or_none("box", &PyList_Type));
}

capi::Ref update_undefinite_method(PyObject* self, const capi::Call& call) {
    static const auto kParams = update_parameters("_update_undefinite");
    const auto [delta_time, clas, box] = kParams.bind(call);
    update_undefinite(self, delta_time, clas, box, DetectionBox::read(box));
    return capi::none();
}

capi::Ref update_definite_method(PyObject* self, const capi::Call& call) {
    static const auto kParams = update_parameters("_update_definite");
    const auto [delta_time, clas, box] = kParams.bind(call);
    update_definite(self, delta_time, clas, box, DetectionBox::read(box));
    return capi::none();
}

capi::Ref match_value_method(PyObject* self, const capi::Call& call) {
    static const auto kParams =
        capi::parameters("match_value", capi::float32("delta_time"), capi::int32("clas"),
                         capi::exact_or_none("box", &PyList_Type));
    const auto [delta_time, clas, box] = kParams.bind(call);
    return match_value(self, delta_time, clas, box);
}

capi::Ref init_kalman_method(PyObject* self, const capi::Call& call) {
    static const auto kParams = capi::parameters("init_kalman", capi::exact("cx", &PyLong_Type),
                                                 capi::exact("w", &PyLong_Type));
    const auto [cx, w] = kParams.bind(call);
    init_kalman_native(self, cx, w);
    return capi::none();
}

capi::Ref append_feature_method(PyObject* self, const capi::Call& call) {
    static const auto kParams = capi::parameters(
        "append_feature", capi::exact("name", &PyUnicode_Type), capi::object("feature"));
    const auto [name, feature] = kParams.bind(call);
    PyObject* found = PyObject_GetAttr(self, name);
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) capi::throw_error_set();
        PyErr_Clear();
    }
    capi::Ref target = capi::Ref::steal(found);
    if (!target || !PyList_Check(target.get())) {
        capi::raise(PyExc_RuntimeError, "No active exception to reraise");
    }
    bounded_append(target.get(), feature);
    return capi::none();
}

capi::Ref append_height_method(PyObject* self, const capi::Call& call) {
    static const auto kParams = capi::parameters("append_height", capi::int32("height"));
    const auto [height] = kParams.bind(call);
    append_int(payload(self).track_heights, height);
    return capi::none();
}

capi::Ref append_class_method(PyObject* self, const capi::Call& call) {
    static const auto kParams = capi::parameters("append_class", capi::int32("clas"));
    const auto [clas] = kParams.bind(call);
    append_int(payload(self).track_class, clas);
    return capi::none();
}

capi::Ref compute_speed_method(PyObject* self, const capi::Call& call) {
    static const auto kParams =
        capi::parameters("compute_speed", capi::int32("new_x"), capi::float32("delta_time"));
    const auto [new_x, delta_time] = kParams.bind(call);
    return capi::from_double(compute_speed_value(self, new_x, delta_time));
}

capi::Ref compute_next_cx_method(PyObject* self, const capi::Call& call) {
    static const auto kParams = capi::parameters("compute_next_cx", capi::float32("delta_time"));
    const auto [delta_time] = kParams.bind(call);
    return capi::check(PyLong_FromDouble(next_cx_value(self, delta_time)));
}

capi::Ref correct_buff_method(PyObject* self, const capi::Call& call) {
    static const auto kParams = capi::parameters("correct_buff", capi::float32("delta_time"),
                                                 capi::exact("y_offset", &PyLong_Type).omittable());
    const auto [delta_time, y_offset] = kParams.bind(call);
    capi::Ref zero = capi::from_int(0);
    correct_buff_native(self, delta_time, y_offset.or_else(zero.get()));
    return capi::none();
}

}  // namespace track_parts

using namespace track_parts;

void update(PyObject* self, double delta_time, PyObject* clas, PyObject* box, PyObject* score) {
    TrackPayload& p = payload(self);
    if (score != Py_None) p.score = capi::to_float32(score);
    capi::Ref clas_object = clas == Py_None ? capi::from_int(-1) : capi::Ref::borrow(clas);
    const int32_t state = p.state;
    if (state != kUndefinite && state != kDefinite) return;
    step(
        self,
        [&] {
            const float dt = core::narrow_to_float32(delta_time);
            const int32_t clas_value = capi::to_int32(clas_object.get());
            check_box_argument(box);
            if (state == kUndefinite) {
                update_undefinite(self, dt, clas_value, box, DetectionBox::read(box));
            } else {
                update_definite(self, dt, clas_value, box, DetectionBox::read(box));
            }
        },
        [&] {
            capi::Ref dt = capi::from_double(delta_time);
            capi::call_method(self, state == kUndefinite ? n_update_undefinite : n_update_definite,
                              {dt.get(), clas_object.get(), box});
        });
}

void update_with_detection(PyObject* self, double delta_time, int32_t clas, PyObject* box,
                           float score, const std::optional<DetectionBox>& read) {
    step(
        self,
        [&] {
            TrackPayload& p = payload(self);
            p.score = score;
            const float dt = core::narrow_to_float32(delta_time);
            std::optional<DetectionBox> values = read;
            if (!values) {
                check_box_argument(box);
                values = DetectionBox::read(box);
            }
            if (p.state == kUndefinite) {
                update_undefinite(self, dt, clas, box, values);
            } else if (p.state == kDefinite) {
                update_definite(self, dt, clas, box, values);
            }
        },
        [&] {
            capi::Ref clas_object = capi::from_int(clas);
            capi::Ref score_object = capi::from_double(score);
            update(self, delta_time, clas_object.get(), box, score_object.get());
        });
}

void set_match_flag(PyObject* self, bool flag) {
    TrackPayload& p = payload(self);
    p.match_flag = flag;
    if (!flag) p.has_detection_box = false;
}

void coast_predicted(PyObject* self, float delta_time) {
    predict_filter(motion(self), static_cast<double>(delta_time));
    follow_path(self, delta_time);
}

void smooth_row(PyObject* self, int32_t cx_before, int32_t cy_before, double gain) {
    const FilterPayload* filter = track_filter(self);
    if (!filter) return;
    const int32_t cx_after = filter->current_cx;
    double prior = static_cast<double>(cy_before);
    capi::Ref buffs = class_list(n_buffs);
    TrackPayload& p = payload(self);  // re-read after the membership test (Python code)
    if (class_in(buffs.get(), p.clas)) {
        const auto path = [](double x) {
            return kPathA * std::sin(kPathB * x + kPathC) + kPathD + kCoastOffsetBuffs;
        };
        prior += path(static_cast<double>(cx_after)) - path(static_cast<double>(cx_before));
    }
    TrackPayload& q = payload(self);
    // Rounded to the nearest row: truncation would pull every smoothed row down by half a pixel
    // on average, and the bias would build up through the prior.
    q.cy = capi::truncate_to_int32(
        std::floor(prior + gain * (static_cast<double>(q.cy) - prior) + 0.5));
}

FilterPayload* track_filter(PyObject* self) {
    const capi::Ref& filter = payload(self).kalman_filter;
    if (!filter || filter.is_none()) return nullptr;
    return &capi::as<FilterObject>(filter.get())->data;
}

void coast_on_state(PyObject* self, float delta_time) {
    const Eigen::Vector3d state = motion(self).model.current_state_mean;
    const double x = state[0], v = state[1], w = state[2];
    coast(self, delta_time, Element::of(x + static_cast<double>(delta_time) * v), Element::of(v),
          Element::of(w));
}

}  // namespace tracker
