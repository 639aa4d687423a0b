#include "tracker/track.hpp"

#include <array>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <span>

#include "core/numeric.hpp"
#include "host/call.hpp"
#include "host/convert.hpp"
#include "host/dispatch.hpp"
#include "host/function.hpp"
#include "host/globals.hpp"
#include "host/pickling.hpp"
#include "tracker/motion_filter.hpp"
#include "tracker/subsystems.hpp"

namespace tracker {
namespace {

constexpr Py_ssize_t kHistoryLength = 3;

// The vertical path y = A sin(B x + C) + D of BUFFS classes while they coast.
constexpr double kPathA = 71.3123166;
constexpr double kPathB = 0.0103128545;
constexpr double kPathC = -1.069477199;
constexpr double kPathD = 256.637925;
constexpr int kCoastOffsetBuffs = 100;
constexpr int kCoastOffsetDualr = 0;

host::Name n_statistics{"statistics"};
host::Name n_mean{"mean"};
host::Name n_variance{"variance"};
host::Name n_np{"np"};
host::Name n_sin{"sin"};
host::Name n_buffs{"BUFFS"};
host::Name n_dualr{"DUALR"};
host::Name n_box{"box"};
host::Name n_filter{"filter"};
host::Name n_compute_next_cx{"compute_next_cx"};
host::Name n_compute_speed{"compute_speed"};
host::Name n_init_kalman{"init_kalman"};
host::Name n_append_height{"append_height"};
host::Name n_append_class{"append_class"};
host::Name n_correct_buff{"correct_buff"};
host::Name n_update_undefinite{"_update_undefinite"};
host::Name n_update_definite{"_update_definite"};
host::Name n_measurement{"measurement"};
host::Name n_delta_t{"delta_t"};
host::Name n_delta_time{"delta_time"};
host::Name n_y_offset{"y_offset"};
host::Name n_clas{"clas"};
host::Name n_match_value{"match_value"};
host::Name n_xy{"xy"};
host::Name n_info{"info"};
host::Name n_captured{"captured"};

TrackPayload& payload(PyObject* self) {
    return host::as<TrackObject>(self)->data;
}

// Only a track of exactly the module's type runs its named steps natively (host/dispatch.hpp).
bool is_plain(PyObject* self) {
    return host::is_native(self, module_state().track_type);
}

// A named step: `native` for a plain track, else self.<name>(...) through the host's lookup.
template <class Native, class ByName>
decltype(auto) step(PyObject* self, Native&& native, ByName&& by_name) {
    return host::dispatch(self, module_state().track_type, std::forward<Native>(native),
                          std::forward<ByName>(by_name));
}

host::Ref or_none(const host::Ref& ref) {
    return ref ? ref : host::none();
}

// The track's filter; a track that has not taken its first update has none, and reading its
// motion is refused rather than reading a missing filter.
FilterPayload& motion(PyObject* self) {
    const host::Ref& filter = payload(self).kalman_filter;
    if (!filter || filter.is_none()) {
        host::raise_format(PyExc_RuntimeError,
                           "Track %d has no motion filter: it has not taken an update yet",
                           static_cast<int>(payload(self).id));
    }
    return host::as<FilterObject>(filter.get())->data;
}

// ---- list helpers ---------------------------------------------------------------------------

// A list field, owned: the caller may run Python code (a conversion, an element's __eq__ or
// __del__) that replaces the field while it still works on the list.
host::Ref list_field(const host::Ref& list, const char* attribute) {
    if (!list || list.is_none()) {
        host::raise_format(PyExc_AttributeError, "'NoneType' object has no attribute '%s'",
                           attribute);
    }
    return list;
}

// Appends and keeps the last three entries. A full list whose capacity the append and the drop
// would leave unchanged (CPython keeps 4 to 8 slots for them) shifts its entries in place
// instead; the dropped entry is released once the list is whole again, as the slice deletion
// releases it.
void bounded_append(PyObject* list, PyObject* item) {
    static_assert(kHistoryLength == 3, "the capacities below are those of a 3-entry list");
    auto* const l = reinterpret_cast<PyListObject*>(list);
    if (PyList_CheckExact(list) && Py_SIZE(l) == kHistoryLength && l->allocated > kHistoryLength &&
        l->allocated <= 8) {
        PyObject* const oldest = l->ob_item[0];
        for (Py_ssize_t i = 1; i < kHistoryLength; ++i)
            l->ob_item[i - 1] = l->ob_item[i];
        Py_INCREF(item);
        l->ob_item[kHistoryLength - 1] = item;
        Py_DECREF(oldest);
        return;
    }
    host::check_status(PyList_Append(list, item));
    if (PyList_GET_SIZE(list) > kHistoryLength) {
        host::check_status(PyList_SetSlice(list, 0, 1, nullptr));
    }
}

// list[index], owned: the item stays alive whatever the Python code run while it is used (its
// own conversion, say) does to the list. The size is read at each access.
host::Ref list_item(PyObject* list, Py_ssize_t index) {
    if (list == Py_None) host::raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
    if (index >= PyList_GET_SIZE(list)) host::raise(PyExc_IndexError, "list index out of range");
    return host::Ref::borrow(PyList_GET_ITEM(list, index));
}

// ---- exact statistics -----------------------------------------------------------------------

// statistics.mean of the height history, natively when it holds only 32-bit ints (as the
// track's own appends make it), through the statistics module otherwise.
host::Ref statistics_call(host::Name& function, PyObject* data) {
    host::Ref statistics = host::global(n_statistics);
    host::Ref callable = host::get_attr(statistics.get(), function);
    return host::check(PyObject_CallOneArg(callable.get(), data));
}

bool exact_int_list(const host::Ref& list) {
    if (!list || !PyList_CheckExact(list.get())) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
        if (!PyLong_CheckExact(PyList_GET_ITEM(list.get(), i))) return false;
    }
    return true;
}

bool native_heights(PyObject* list, std::array<int32_t, kHistoryLength>& out, std::size_t& n) {
    if (!PyList_CheckExact(list)) return false;
    const Py_ssize_t size = PyList_GET_SIZE(list);
    if (size < 1 || size > kHistoryLength) return false;
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* item = PyList_GET_ITEM(list, i);
        if (!PyLong_CheckExact(item)) return false;
        int overflow = 0;
        const long value = PyLong_AsLongAndOverflow(item, &overflow);
        if (overflow || value < INT32_MIN || value > INT32_MAX) return false;
        out[static_cast<std::size_t>(i)] = static_cast<int32_t>(value);
    }
    n = static_cast<std::size_t>(size);
    return true;
}

double mean_height(PyObject* self) {
    host::Ref heights = payload(self).track_heights ? payload(self).track_heights : host::none();
    std::array<int32_t, kHistoryLength> values;
    std::size_t n = 0;
    if (native_heights(heights.get(), values, n)) {
        return core::mean_exact(std::span<const int32_t>(values.data(), n));
    }
    host::Ref mean = statistics_call(n_mean, heights.get());
    return host::to_double(mean.get());
}

// int(statistics.mean(track_heights)) as a host int.
host::Ref mean_height_int(PyObject* self) {
    return host::check(PyLong_FromDouble(std::trunc(mean_height(self))));
}

// statistics.variance([height, mean]) = (height - mean)^2 / 2, rounded once.
double height_variance(PyObject* height, double mean) {
    double a = 0.0;
    bool native = std::isfinite(mean);
    if (PyLong_CheckExact(height)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(height, &overflow);
        native = native && !overflow && std::llabs(v) <= (1LL << 53);
        a = static_cast<double>(v);
    } else if (PyFloat_CheckExact(height)) {
        a = PyFloat_AS_DOUBLE(height);
        native = native && std::isfinite(a);
    } else {
        native = false;
    }
    if (native) return core::variance2_exact(a, mean);
    host::Ref mean_object = host::from_double(mean);
    host::Ref pair = host::check(PyList_New(2));
    Py_INCREF(height);
    PyList_SET_ITEM(pair.get(), 0, height);
    PyList_SET_ITEM(pair.get(), 1, mean_object.release());
    host::Ref variance = statistics_call(n_variance, pair.get());
    return host::to_double(variance.get());
}

// |a - b| with the host's integer arithmetic; the result must be an exact int. Values beyond
// int64 saturate (they are past every gate).
int64_t saturate(PyObject* integer) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(integer, &overflow);
    if (v == -1 && PyErr_Occurred()) host::throw_error_set();
    return overflow ? std::numeric_limits<int64_t>::max() : v;
}

int64_t abs_difference(PyObject* a, PyObject* b) {
    host::Ref difference = host::check(PyNumber_Subtract(a, b));
    host::Ref distance = host::check(PyNumber_Absolute(difference.get()));
    host::require_exact(distance.get(), &PyLong_Type, "int");
    return saturate(distance.get());
}

int64_t abs_difference(int64_t a, PyObject* b) {
    if (PyLong_CheckExact(b)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(b, &overflow);
        // Both within +-2^62 keeps the difference exact in int64.
        constexpr long long kSafe = 1LL << 62;
        if (!overflow && v > -kSafe && v < kSafe && a > -kSafe && a < kSafe) {
            const int64_t d = a - v;
            return d < 0 ? -d : d;
        }
    }
    host::Ref a_object = host::from_int(a);
    return abs_difference(a_object.get(), b);
}

// ---- motion helpers -------------------------------------------------------------------------

// trunc(current_cx + delta_time * current_cv), all in double.
double next_cx_value(PyObject* self, float delta_time) {
    const FilterPayload& f = motion(self);
    return std::trunc(static_cast<double>(f.current_cx) +
                      static_cast<double>(delta_time) * static_cast<double>(f.current_cv));
}

host::Ref next_cx_object(PyObject* self, float delta_time) {
    return step(
        self, [&] { return host::check(PyLong_FromDouble(next_cx_value(self, delta_time))); },
        [&] {
            host::Ref dt = host::from_double(delta_time);
            return host::call_method(self, n_compute_next_cx, {dt.get()});
        });
}

float compute_speed_value(PyObject* self, int32_t new_x, float delta_time) {
    const FilterPayload& f = motion(self);
    if (delta_time == 0.0F) host::raise(PyExc_ZeroDivisionError, "float division");
    const auto difference = static_cast<float>(static_cast<int64_t>(new_x) - f.current_cx);
    return difference / delta_time;
}

// One element of a filter measurement: a host object, or a native number that becomes a host
// object only when a host subclass's filter has to receive it.
struct Element {
    host::Ref object;  // owned: converting another element may run Python code
    double number = 0.0;
    bool integral = false;

    static Element of(host::Ref object) {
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
    double value() const { return object ? host::to_double(object.get()) : number; }
    host::Ref as_object() const {
        if (object) return object;
        return integral ? host::from_int(static_cast<long long>(number))
                        : host::from_double(number);
    }
};

// compute_speed(new_x, delta_time): natively for a plain track, by name for a host subclass.
Element speed_of(PyObject* self, PyObject* new_x, float delta_time) {
    return step(
        self,
        [&] { return Element::of(compute_speed_value(self, host::to_int32(new_x), delta_time)); },
        [&] {
            host::Ref dt = host::from_double(delta_time);
            return Element::of(host::call_method(self, n_compute_speed, {new_x, dt.get()}));
        });
}

void init_kalman_native(PyObject* self, PyObject* cx, PyObject* w) {
    host::require_argument(cx, &PyLong_Type, "cx");
    host::require_argument(w, &PyLong_Type, "w");
    TrackPayload& p = payload(self);
    if (p.kalman_filter && !p.kalman_filter.is_none()) return;
    host::Ref args = host::check(PyTuple_Pack(2, cx, w));
    host::Ref filter =
        host::check(PyObject_Call(reinterpret_cast<PyObject*>(filter_type()), args.get(), nullptr));
    p.kalman_filter = filter;
    cache_state(host::as<FilterObject>(filter.get())->data);
}

void append_int(const host::Ref& list, int32_t value) {
    host::Ref target = list_field(list, "append");
    host::Ref item = host::from_int(value);
    bounded_append(target.get(), item.get());
}

void append_height_step(PyObject* self, PyObject* height) {
    step(
        self, [&] { append_int(payload(self).track_heights, host::to_int32(height)); },
        [&] { host::call_method(self, n_append_height, {height}); });
}

void append_class_step(PyObject* self, PyObject* clas) {
    step(
        self, [&] { append_int(payload(self).track_class, host::to_int32(clas)); },
        [&] { host::call_method(self, n_append_class, {clas}); });
}

void init_kalman_step(PyObject* self, PyObject* cx, PyObject* w) {
    step(
        self, [&] { init_kalman_native(self, cx, w); },
        [&] { host::call_method(self, n_init_kalman, {cx, w}); });
}

// One step of the track's filter with measurement [cx, speed, width] after delta_time: natively
// for the module's Filter, through `filter(measurement=..., delta_t=...)` for a host subclass.
// The filter is held for the whole step: the conversions and a host subclass's steps are Python
// code, which may make the track drop its filter (the step then finishes on the dropped one).
void filter_step(PyObject* self, const Element& cx, const Element& speed, const Element& width,
                 double delta_time) {
    motion(self);
    const host::Ref held = payload(self).kalman_filter;
    PyObject* filter = held.get();
    if (host::is_native(filter, filter_type())) {
        const Eigen::Vector3d z(cx.value(), speed.value(), width.value());
        step_filter(host::as<FilterObject>(filter)->data, z, delta_time);
        return;
    }
    host::Ref measurement = host::check(PyList_New(3));
    const Element* items[3] = {&cx, &speed, &width};
    for (Py_ssize_t i = 0; i < 3; ++i) {
        PyList_SET_ITEM(measurement.get(), i, items[i]->as_object().release());
    }
    host::Ref dt = host::from_double(delta_time);
    static PyObject* kwnames = host::keyword_names({&n_measurement, &n_delta_t});
    PyObject* stack[] = {filter, measurement.get(), dt.get()};
    host::check(PyObject_VectorcallMethod(n_filter.get(), stack, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          kwnames));
}

bool class_in(PyObject* owner_attribute_list, int32_t clas) {
    host::Ref value = host::from_int(clas);
    return host::check_status(PySequence_Contains(owner_attribute_list, value.get())) == 1;
}

host::Ref class_list(host::Name& name) {
    return host::get_attr(reinterpret_cast<PyObject*>(module_state().track_type), name);
}

void correct_buff_native(PyObject* self, float delta_time, PyObject* y_offset) {
    TrackPayload& p = payload(self);
    host::Ref buffs = class_list(n_buffs);
    if (!class_in(buffs.get(), p.clas)) return;
    host::Ref next_cx = next_cx_object(self, delta_time);
    host::Ref zero = host::from_int(0);
    if (host::check_status(PyObject_RichCompareBool(next_cx.get(), zero.get(), Py_LT))) return;
    const double offset = PyLong_AsDouble(y_offset);
    if (offset == -1.0 && PyErr_Occurred()) host::throw_error_set();
    const double d = kPathD + offset;
    const double x = host::to_double(next_cx.get());
    host::Ref angle = host::from_double(kPathB * x + kPathC);
    host::Ref np = host::global(n_np);
    host::Ref sin = host::get_attr(np.get(), n_sin);
    host::Ref sine = host::check(PyObject_CallOneArg(sin.get(), angle.get()));
    const double y = kPathA * host::to_double(sine.get()) + d;
    p.cy = host::truncate_to_int32(y);
}

void correct_buff_step(PyObject* self, float delta_time, int y_offset) {
    host::Ref offset = host::from_int(y_offset);
    step(
        self, [&] { correct_buff_native(self, delta_time, offset.get()); },
        [&] {
            host::Ref dt = host::from_double(delta_time);
            static PyObject* kwnames = host::keyword_names({&n_delta_time, &n_y_offset});
            host::call_method(self, n_correct_buff, {dt.get(), offset.get()}, kwnames);
        });
}

// ---- the update logic -----------------------------------------------------------------------

host::Ref box_property(PyObject* self);

// Reads box[i] from the caller's list, or from any sequence a host subclass's `box` returned.
class BoxItems {
  public:
    explicit BoxItems(PyObject* box) : box_(box) {}
    host::Ref operator[](Py_ssize_t i) const {
        if (PyList_CheckExact(box_) || box_ == Py_None) return list_item(box_, i);
        return host::check(PySequence_GetItem(box_, i));
    }

  private:
    PyObject* box_;  // owned by the caller
};

// A tentative track matched three times or more is confirmed once its last three classes agree.
void promote_if_stable(PyObject* self) {
    TrackPayload& p = payload(self);
    if (p.match_cnt < 3) return;
    host::Ref classes = list_field(p.track_class, "__getitem__");
    host::Ref c0 = list_item(classes.get(), 0);
    host::Ref c1 = list_item(classes.get(), 1);
    if (host::check_status(PyObject_RichCompareBool(c0.get(), c1.get(), Py_EQ))) {
        host::Ref c2 = list_item(classes.get(), 2);
        if (host::check_status(PyObject_RichCompareBool(c1.get(), c2.get(), Py_EQ))) {
            p.state = kDefinite;
        }
    }
}

// A detection box whose first four entries are exact ints in the 32-bit range: reading it runs
// no Python code and cannot fail.
struct NativeBox {
    int32_t cx, cy, width, height;

    bool read(PyObject* box) {
        if (!PyList_CheckExact(box) || PyList_GET_SIZE(box) < 4) return false;
        int32_t values[4];
        for (Py_ssize_t i = 0; i < 4; ++i) {
            PyObject* item = PyList_GET_ITEM(box, i);
            if (!PyLong_CheckExact(item)) return false;
            int overflow = 0;
            const long value = PyLong_AsLongAndOverflow(item, &overflow);
            if (overflow || value < INT32_MIN || value > INT32_MAX) return false;
            values[i] = static_cast<int32_t>(value);
        }
        cx = values[0];
        cy = values[1];
        width = values[2];
        height = values[3];
        return true;
    }
};

// A history that a native append extends without running Python code: an exact list whose
// entry the append drops, if any, is an exact int.
bool native_history(const host::Ref& list) {
    if (!list || !PyList_CheckExact(list.get())) return false;
    return PyList_GET_SIZE(list.get()) < kHistoryLength ||
           PyLong_CheckExact(PyList_GET_ITEM(list.get(), 0));
}

// The module's own Filter of a plain track whose update with `box` runs no Python code: the
// box and the histories the update appends to are native too. Null when the update must take
// the general path (conversions, a host subclass's steps or filter, or an error to report).
FilterPayload* native_update_filter(PyObject* self, PyObject* box, bool appends_class,
                                    NativeBox& values) {
    if (!is_plain(self)) return nullptr;
    const TrackPayload& p = payload(self);
    PyObject* filter = p.kalman_filter.get();
    if (!filter || Py_TYPE(filter) != filter_type() || !native_history(p.track_heights) ||
        (appends_class && !native_history(p.track_class)) || !values.read(box)) {
        return nullptr;
    }
    return &host::as<FilterObject>(filter)->data;
}

// compute_speed then the filter step with measurement [cx, speed, width], natively; the same
// arithmetic and errors as speed_of and filter_step for a plain track and its own Filter.
void native_filter_step(FilterPayload& filter, const NativeBox& box, float delta_time) {
    if (delta_time == 0.0F) host::raise(PyExc_ZeroDivisionError, "float division");
    const auto difference = static_cast<float>(static_cast<int64_t>(box.cx) - filter.current_cx);
    const float speed = difference / delta_time;
    step_filter(filter,
                Eigen::Vector3d(static_cast<double>(box.cx), static_cast<double>(speed),
                                static_cast<double>(box.width)),
                static_cast<double>(delta_time));
}

void append_native(PyObject* list, int32_t value) {
    host::Ref item = host::from_int(value);
    bounded_append(list, item.get());
}

void update_undefinite(PyObject* self, float delta_time, int32_t clas, PyObject* box_argument) {
    TrackPayload& p = payload(self);
    NativeBox values;
    FilterPayload* filter = p.match_cnt != 0 && box_argument != Py_None
                                ? native_update_filter(self, box_argument, true, values)
                                : nullptr;
    if (filter) {
        // The general path's steps in its order, on the native values.
        native_filter_step(*filter, values, delta_time);
        append_native(p.track_heights.get(), values.height);
        append_native(p.track_class.get(), clas);
        p.cy = values.cy;
        p.match_cnt = core::saturating_increment(p.match_cnt);
        p.clas = clas;
        promote_if_stable(self);
        return;
    }
    host::Ref box = host::Ref::borrow(box_argument);
    if (box.is_none()) {
        // No detection: the track's own box with the predicted centre.
        host::Ref predicted_cx = host::check(PyLong_FromDouble(next_cx_value(self, delta_time)));
        box = step(
            self, [&] { return box_property(self); }, [&] { return host::get_attr(self, n_box); });
        host::check_status(PySequence_SetItem(box.get(), 0, predicted_cx.get()));
    }
    BoxItems at(box.get());

    if (p.match_cnt == 0) {
        init_kalman_step(self, at[0].get(), at[2].get());
    } else {
        const Element speed = speed_of(self, at[0].get(), delta_time);
        filter_step(self, Element::of(at[0]), speed, Element::of(at[2]), delta_time);
    }
    append_height_step(self, at[3].get());
    host::Ref clas_object = host::from_int(clas);
    append_class_step(self, clas_object.get());
    p.cy = host::to_int32(at[1].get());
    p.match_cnt = core::saturating_increment(p.match_cnt);
    p.clas = clas;
    promote_if_stable(self);
}

// A confirmed track without a detection: the filter steps on the measurement the caller
// predicted, then the classes that follow a known vertical path take their height from it.
void coast(PyObject* self, float delta_time, const Element& cx, const Element& speed,
           const Element& width) {
    filter_step(self, cx, speed, width, delta_time);
    const int32_t clas = payload(self).clas;
    host::Ref buffs = class_list(n_buffs);
    if (class_in(buffs.get(), clas)) {
        correct_buff_step(self, delta_time, kCoastOffsetBuffs);
    } else {
        host::Ref dualr = class_list(n_dualr);
        if (class_in(dualr.get(), clas)) correct_buff_step(self, delta_time, kCoastOffsetDualr);
    }
}

void update_definite(PyObject* self, float delta_time, int32_t clas, PyObject* box) {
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
    NativeBox values;
    if (FilterPayload* filter = native_update_filter(self, box, false, values)) {
        // The general path's steps in its order, on the native values.
        p.cy = values.cy;
        append_native(p.track_heights.get(), values.height);
        p.match_cnt = core::saturating_increment(p.match_cnt);
        native_filter_step(*filter, values, delta_time);
        return;
    }
    p.cy = host::to_int32(list_item(box, 1).get());
    append_height_step(self, list_item(box, 3).get());
    p.match_cnt = core::saturating_increment(p.match_cnt);
    const Element speed = speed_of(self, list_item(box, 0).get(), delta_time);
    filter_step(self, Element::of(list_item(box, 0)), speed, Element::of(list_item(box, 2)),
                delta_time);
}

void check_box_argument(PyObject* box) {
    host::require_argument(box, &PyList_Type, "box", true);
}

// ---- host-callable methods ------------------------------------------------------------------

const std::array<host::Param, 3> kUpdateParams{host::float32("delta_time"), host::int32("clas"),
                                               host::exact("box", &PyList_Type, true)};

host::Ref update_undefinite_method(PyObject* self, const host::Call& call) {
    auto a = host::parse(kUpdateParams, "_update_undefinite", call);
    update_undefinite(self, a[0].f32, a[1].i32, a[2].object);
    return host::none();
}

host::Ref update_definite_method(PyObject* self, const host::Call& call) {
    auto a = host::parse(kUpdateParams, "_update_definite", call);
    update_definite(self, a[0].f32, a[1].i32, a[2].object);
    return host::none();
}

host::Ref match_value_method(PyObject* self, const host::Call& call) {
    static const std::array<host::Param, 3> params{host::float32("delta_time"), host::int32("clas"),
                                                   host::exact("box", &PyList_Type, true)};
    auto a = host::parse(params, "match_value", call);
    return match_value(self, a[0].f32, a[1].i32, a[2].object);
}

host::Ref init_kalman_method(PyObject* self, const host::Call& call) {
    static const std::array<host::Param, 2> params{host::exact("cx", &PyLong_Type),
                                                   host::exact("w", &PyLong_Type)};
    auto a = host::parse(params, "init_kalman", call);
    init_kalman_native(self, a[0].object, a[1].object);
    return host::none();
}

host::Ref append_feature_method(PyObject* self, const host::Call& call) {
    static const std::array<host::Param, 2> params{host::exact("name", &PyUnicode_Type),
                                                   host::object("feature")};
    auto a = host::parse(params, "append_feature", call);
    PyObject* found = PyObject_GetAttr(self, a[0].object);
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) host::throw_error_set();
        PyErr_Clear();
    }
    host::Ref target = host::Ref::steal(found);
    if (!target || !PyList_Check(target.get())) {
        host::raise(PyExc_RuntimeError, "No active exception to reraise");
    }
    bounded_append(target.get(), a[1].object);
    return host::none();
}

host::Ref append_height_method(PyObject* self, const host::Call& call) {
    static const std::array<host::Param, 1> params{host::int32("height")};
    auto a = host::parse(params, "append_height", call);
    append_int(payload(self).track_heights, a[0].i32);
    return host::none();
}

host::Ref append_class_method(PyObject* self, const host::Call& call) {
    static const std::array<host::Param, 1> params{host::int32("clas")};
    auto a = host::parse(params, "append_class", call);
    append_int(payload(self).track_class, a[0].i32);
    return host::none();
}

host::Ref compute_speed_method(PyObject* self, const host::Call& call) {
    static const std::array<host::Param, 2> params{host::int32("new_x"),
                                                   host::float32("delta_time")};
    auto a = host::parse(params, "compute_speed", call);
    return host::from_double(compute_speed_value(self, a[0].i32, a[1].f32));
}

host::Ref compute_next_cx_method(PyObject* self, const host::Call& call) {
    static const std::array<host::Param, 1> params{host::float32("delta_time")};
    auto a = host::parse(params, "compute_next_cx", call);
    return host::check(PyLong_FromDouble(next_cx_value(self, a[0].f32)));
}

host::Ref correct_buff_method(PyObject* self, const host::Call& call) {
    static const std::array<host::Param, 2> params{host::float32("delta_time"),
                                                   host::Param{.name = "y_offset",
                                                               .kind = host::Kind::Exact,
                                                               .required = false,
                                                               .type = &PyLong_Type}};
    auto a = host::parse(params, "correct_buff", call);
    host::Ref zero = host::from_int(0);
    correct_buff_native(self, a[0].f32, a[1].or_else(zero.get()));
    return host::none();
}

// ---- construction, properties, text ---------------------------------------------------------

void reset_track(TrackPayload& p, int32_t id) {
    p.state = kUndefinite;
    p.id = id;
    p.clas = -1;
    p.score = 0.0F;
    p.match_cnt = 0;
    p.match_flag = false;
    p.capture_flag = false;
    p.disappear_cnt = 0;
    p.reserve_flag = false;
    p.kalman_filter = host::none();
    p.cy = 0;
    p.track_height = host::from_int(-1);
    p.track_heights = host::check(PyList_New(0));
    p.track_class = host::check(PyList_New(0));
}

int track_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return host::boundary_status([&] {
        static const std::array<host::Param, 1> params{host::exact("_id", &PyLong_Type)};
        auto a = host::parse_tuple(params, "__init__", args, kwargs);
        reset_track(payload(self), host::to_int32(a[0].object));
    });
}

PyObject* get_captured(PyObject* self, void*) noexcept {
    return host::boolean(payload(self).capture_flag).release();
}

// The values are read in the tuple's order; the mean height may run Python code (a host's
// statistics), so the filter is looked up again for the speed after it.
host::Ref info_property(PyObject* self) {
    const TrackPayload& p = payload(self);
    const int32_t id = p.id, clas = p.clas;
    const float score = p.score;
    const int32_t cx = motion(self).current_cx;
    const int32_t cy = p.cy;
    const int32_t width = motion(self).current_width;
    host::Ref height = mean_height_int(self);
    const float speed = motion(self).current_cv;
    PyObject* items[8] = {PyLong_FromLong(id),
                          PyLong_FromLong(clas),
                          PyFloat_FromDouble(static_cast<double>(score)),
                          PyLong_FromLong(cx),
                          PyLong_FromLong(cy),
                          PyLong_FromLong(width),
                          height.release(),
                          PyFloat_FromDouble(static_cast<double>(speed))};
    PyObject* info = PyTuple_New(8);
    bool complete = info != nullptr;
    for (Py_ssize_t i = 0; i < 8; ++i) {
        if (!items[i]) complete = false;
        if (info) {
            PyTuple_SET_ITEM(info, i, items[i]);
        } else {
            Py_XDECREF(items[i]);
        }
    }
    host::Ref result = host::Ref::steal(info);
    if (!complete) host::throw_error_set();
    return result;
}

PyObject* get_xy(PyObject* self, void*) {
    return host::boundary([&] {
        const FilterPayload& f = motion(self);
        return host::check(Py_BuildValue("(ii)", f.current_cx, payload(self).cy));
    });
}

host::Ref box_property(PyObject* self) {
    const FilterPayload& f = motion(self);
    const int32_t cx = f.current_cx, cy = payload(self).cy, width = f.current_width;
    host::Ref height = mean_height_int(self);
    return host::check(Py_BuildValue("[iiiO]", cx, cy, width, height.get()));
}

PyObject* get_box(PyObject* self, void*) {
    return host::boundary([&] { return box_property(self); });
}

PyObject* get_info(PyObject* self, void*) {
    return host::boundary([&] { return info_property(self); });
}

// "007  003 0.50  [1000, 250, 040, 060] | 5 True"
PyObject* track_str(PyObject* self) {
    return host::boundary([&] {
        const TrackPayload& p = payload(self);
        host::Ref box = box_property(self);
        long long values[4];
        for (Py_ssize_t i = 0; i < 4; ++i) {
            values[i] = PyLong_AsLongLong(PyList_GET_ITEM(box.get(), i));
            if (values[i] == -1 && PyErr_Occurred()) host::throw_error_set();
        }
        char text[256];
        std::snprintf(text, sizeof text,
                      "%03d  %03d %03.2f  [%04lld, %03lld, %03lld, %03lld] | %d %s", p.id, p.clas,
                      static_cast<double>(p.score), values[0], values[1], values[2], values[3],
                      p.match_cnt, p.match_flag ? "True" : "False");
        return host::check(PyUnicode_FromString(text));
    });
}

// ---- pickling -------------------------------------------------------------------------------

template <auto Member>
host::Ref get_int(PyObject* self) {
    return host::from_int(payload(self).*Member);
}
template <auto Member>
void set_int(PyObject* self, PyObject* value) {
    payload(self).*Member = host::to_int32(value);
}
template <auto Member>
host::Ref get_flag(PyObject* self) {
    return host::boolean(payload(self).*Member);
}
template <auto Member>
void set_flag(PyObject* self, PyObject* value) {
    payload(self).*Member = host::check_status(PyObject_IsTrue(value)) == 1;
}
template <auto Member>
host::Ref get_object(PyObject* self) {
    return or_none(payload(self).*Member);
}
template <auto Member>
void set_list(PyObject* self, PyObject* value) {
    host::require_exact(value, &PyList_Type, "list");
    payload(self).*Member = host::Ref::borrow(value);
}

host::Ref get_score(PyObject* self) {
    return host::from_double(payload(self).score);
}
void set_score(PyObject* self, PyObject* value) {
    payload(self).score = host::to_float32(value);
}
host::Ref get_state(PyObject* self) {
    return track_state_object(payload(self).state);
}
void set_filter(PyObject* self, PyObject* value) {
    host::require_instance(value, filter_type());
    payload(self).kalman_filter = host::Ref::borrow(value);
}
void set_track_height(PyObject* self, PyObject* value) {
    payload(self).track_height = host::Ref::borrow(value);
}

using Field = host::pickling::Field;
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

host::Name n_unpickle_track{"__pyx_unpickle_Track"};
const host::pickling::Spec kTrackPickle{n_unpickle_track,
                                        kTrackPickleFields,
                                        {0xb367c8f, 0x5e2bfd, 0x13190e7},
                                        &module_state().track_type};

// ---- the type -------------------------------------------------------------------------------

PyMethodDef track_methods[] = {
    host::method_def<match_value_method>("match_value"),
    host::method_def<update_undefinite_method>("_update_undefinite"),
    host::method_def<update_definite_method>("_update_definite"),
    host::method_def<init_kalman_method>("init_kalman"),
    host::method_def<append_feature_method>("append_feature"),
    host::method_def<append_height_method>("append_height"),
    host::method_def<append_class_method>("append_class"),
    host::method_def<compute_speed_method>("compute_speed"),
    host::method_def<compute_next_cx_method>("compute_next_cx"),
    host::method_def<correct_buff_method>("correct_buff"),
    host::method_def<host::pickling::reduce_method<kTrackPickle>>("__reduce_cython__"),
    host::method_def<host::pickling::setstate_method<kTrackPickle>>("__setstate_cython__"),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef track_getset[] = {
    {"captured", get_captured, nullptr, nullptr, nullptr},
    {"xy", get_xy, nullptr, nullptr, nullptr},
    {"box", get_box, nullptr, nullptr, nullptr},
    {"info", get_info, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot track_slots[] = {
    HOST_NATIVE_SLOTS(TrackObject),
    {Py_tp_init, reinterpret_cast<void*>(track_init)},
    {Py_tp_str, reinterpret_cast<void*>(track_str)},
    {Py_tp_methods, track_methods},
    {Py_tp_getset, track_getset},
    {0, nullptr},
};

PyType_Spec track_spec = {"tracker.Track", sizeof(TrackObject), 0, host::kNativeTypeFlags,
                          track_slots};

}  // namespace

PyTypeObject* track_type() noexcept {
    return module_state().track_type;
}

double score(PyObject* self, float delta_time, int32_t clas, PyObject* box) {
    const TrackPayload& p = payload(self);
    if (p.match_flag) return -1.0;
    int64_t distance_cx = 0;
    if (is_plain(self)) {
        const double next_cx = next_cx_value(self, delta_time);
        if (!std::isfinite(next_cx) || std::fabs(next_cx) > 0x1p62) {
            host::Ref next_cx_obj = host::check(PyLong_FromDouble(next_cx));
            distance_cx = abs_difference(next_cx_obj.get(), list_item(box, 0).get());
        } else {
            distance_cx = abs_difference(static_cast<int64_t>(next_cx), list_item(box, 0).get());
        }
    } else {
        host::Ref next_cx = next_cx_object(self, delta_time);
        distance_cx = abs_difference(next_cx.get(), list_item(box, 0).get());
    }
    const int64_t distance_cy = abs_difference(static_cast<int64_t>(p.cy), list_item(box, 1).get());
    const double mean = mean_height(self);
    const double variance = height_variance(list_item(box, 3).get(), mean);

    return core::scoring::gated_score(distance_cx, distance_cy, variance,
                                      p.state == kDefinite && clas != p.clas);
}

bool prepare_score(PyObject* self, float delta_time, ScoreView& view) {
    if (!is_plain(self)) return false;
    const TrackPayload& p = payload(self);
    PyObject* filter = p.kalman_filter.get();
    if (!filter || Py_TYPE(filter) != filter_type()) return false;
    const FilterPayload& f = host::as<FilterObject>(filter)->data;
    const double next_cx =
        std::trunc(static_cast<double>(f.current_cx) +
                   static_cast<double>(delta_time) * static_cast<double>(f.current_cv));
    if (!std::isfinite(next_cx) || std::fabs(next_cx) > 0x1p52) return false;
    std::array<int32_t, kHistoryLength> heights;
    std::size_t n = 0;
    if (!p.track_heights || !native_heights(p.track_heights.get(), heights, n)) return false;
    view.next_cx = static_cast<int64_t>(next_cx);
    view.mean_height = core::mean_exact(std::span<const int32_t>(heights.data(), n));
    view.cy = p.cy;
    view.confirmed = p.state == kDefinite;
    view.clas = p.clas;
    view.pure_update = exact_int_list(p.track_class);
    return true;
}

host::Ref match_value(PyObject* self, float delta_time, int32_t clas, PyObject* box) {
    const double value = score(self, delta_time, clas, box);
    return value < 0.0 ? host::from_int(-1) : host::from_double(value);
}

float association_score(PyObject* track, float delta_time, int32_t clas, PyObject* box) {
    return step(
        track, [&] { return static_cast<float>(score(track, delta_time, clas, box)); },
        [&] {
            static PyObject* kwnames = host::keyword_names({&n_delta_time, &n_clas, &n_box});
            host::Ref dt = host::from_double(delta_time);
            host::Ref clas_object = host::from_int(clas);
            host::Ref value = host::call_method(track, n_match_value,
                                                {dt.get(), clas_object.get(), box}, kwnames);
            return host::to_float32(value.get());
        });
}

host::Ref track_xy(PyObject* track) {
    return step(
        track,
        [&] {
            const FilterPayload& f = motion(track);
            return host::check(Py_BuildValue("(ii)", f.current_cx, payload(track).cy));
        },
        [&] { return host::get_attr(track, n_xy); });
}

const Eigen::Vector3d& track_state_mean(PyObject* track) {
    return motion(track).model.current_state_mean;
}

void update(PyObject* self, double delta_time, PyObject* clas, PyObject* box, PyObject* score) {
    TrackPayload& p = payload(self);
    if (score != Py_None) p.score = host::to_float32(score);
    host::Ref clas_object = clas == Py_None ? host::from_int(-1) : host::Ref::borrow(clas);
    const int32_t state = p.state;
    if (state != kUndefinite && state != kDefinite) return;
    step(
        self,
        [&] {
            const float dt = core::narrow_to_float32(delta_time);
            const int32_t clas_value = host::to_int32(clas_object.get());
            check_box_argument(box);
            if (state == kUndefinite) {
                update_undefinite(self, dt, clas_value, box);
            } else {
                update_definite(self, dt, clas_value, box);
            }
        },
        [&] {
            host::Ref dt = host::from_double(delta_time);
            host::call_method(self, state == kUndefinite ? n_update_undefinite : n_update_definite,
                              {dt.get(), clas_object.get(), box});
        });
}

void update_with_detection(PyObject* self, double delta_time, int32_t clas, PyObject* box,
                           float score) {
    step(
        self,
        [&] {
            TrackPayload& p = payload(self);
            p.score = score;
            const float dt = core::narrow_to_float32(delta_time);
            check_box_argument(box);
            if (p.state == kUndefinite) {
                update_undefinite(self, dt, clas, box);
            } else if (p.state == kDefinite) {
                update_definite(self, dt, clas, box);
            }
        },
        [&] {
            host::Ref clas_object = host::from_int(clas);
            host::Ref score_object = host::from_double(score);
            update(self, delta_time, clas_object.get(), box, score_object.get());
        });
}

void set_match_flag(PyObject* self, bool flag) {
    TrackPayload& p = payload(self);
    p.match_flag = flag;
    if (!flag) p.has_detection_box = false;
}

void coast_on_state(PyObject* self, float delta_time) {
    const Eigen::Vector3d state = motion(self).model.current_state_mean;
    const double x = state[0], v = state[1], w = state[2];
    coast(self, delta_time, Element::of(x + static_cast<double>(delta_time) * v), Element::of(v),
          Element::of(w));
}

host::Ref track_info(PyObject* track) {
    return step(
        track, [&] { return info_property(track); }, [&] { return host::get_attr(track, n_info); });
}

bool track_captured(PyObject* track) {
    return step(
        track, [&] { return payload(track).capture_flag; },
        [&] {
            host::Ref captured = host::get_attr(track, n_captured);
            return host::check_status(PyObject_IsTrue(captured.get())) == 1;
        });
}

void init_track(ModuleState& state) {
    state.track_type = host::make_native_type(track_spec);
    host::pickling::alias_reduce_methods(state.track_type);
    host::set_global("Track", reinterpret_cast<PyObject*>(state.track_type));
}

void init_track_class_attributes(ModuleState& state) {
    host::Ref buffs = host::check(Py_BuildValue("[iiiiiii]", 0, 1, 2, 3, 4, 5, 6));
    host::Ref dualr = host::check(Py_BuildValue("[ii]", 42, 43));
    PyObject* type = reinterpret_cast<PyObject*>(state.track_type);
    host::check_status(PyObject_SetAttr(type, n_buffs.get(), buffs.get()));
    host::check_status(PyObject_SetAttr(type, n_dualr.get(), dualr.get()));
}

void init_track_unpickler(ModuleState&) {
    host::add_function(
        {"__pyx_unpickle_Track", nullptr, host::pickling::unpickle_function<kTrackPickle>});
}

}  // namespace tracker
