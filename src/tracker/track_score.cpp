// Track's height and class histories, the exact statistics over them, and the association score
// of a detection against a track (natively for a plain track, through the host's lookup for a
// subclass).
#include "tracker/track_parts.hpp"

namespace tracker {
namespace track_parts {

// ---- list helpers ---------------------------------------------------------------------------

// A list field, owned: the caller may run Python code (a conversion, an element's __eq__ or
// __del__) that replaces the field while it still works on the list.
capi::Ref list_field(const capi::Ref& list, const char* attribute) {
    if (!list || list.is_none()) {
        capi::raise_format(PyExc_AttributeError, "'NoneType' object has no attribute '%s'",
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
    capi::check_status(PyList_Append(list, item));
    if (PyList_GET_SIZE(list) > kHistoryLength) {
        capi::check_status(PyList_SetSlice(list, 0, 1, nullptr));
    }
}

// list[index], owned: the item stays alive whatever the Python code run while it is used (its
// own conversion, say) does to the list. The size is read at each access.
capi::Ref list_item(PyObject* list, Py_ssize_t index) {
    if (list == Py_None) capi::raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
    if (index >= PyList_GET_SIZE(list)) capi::raise(PyExc_IndexError, "list index out of range");
    return capi::Ref::borrow(PyList_GET_ITEM(list, index));
}

// ---- exact statistics -----------------------------------------------------------------------

// statistics.mean of the height history, natively when it holds only 32-bit ints (as the
// track's own appends make it), through the statistics module otherwise.
capi::Ref statistics_call(capi::Name& function, PyObject* data) {
    capi::Ref statistics = capi::global(n_statistics);
    capi::Ref callable = capi::get_attr(statistics.get(), function);
    return capi::check(PyObject_CallOneArg(callable.get(), data));
}

bool exact_int_list(const capi::Ref& list) {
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
        const auto value = capi::exact_int32(PyList_GET_ITEM(list, i));
        if (!value) return false;
        out[static_cast<std::size_t>(i)] = *value;
    }
    n = static_cast<std::size_t>(size);
    return true;
}

double mean_height(PyObject* self) {
    capi::Ref heights = payload(self).track_heights ? payload(self).track_heights : capi::none();
    std::array<int32_t, kHistoryLength> values;
    std::size_t n = 0;
    if (native_heights(heights.get(), values, n)) {
        return core::mean_exact(std::span<const int32_t>(values.data(), n));
    }
    capi::Ref mean = statistics_call(n_mean, heights.get());
    return capi::to_double(mean.get());
}

// int(statistics.mean(track_heights)) as a host int.
capi::Ref mean_height_int(PyObject* self) {
    return capi::check(PyLong_FromDouble(std::trunc(mean_height(self))));
}

// statistics.variance([height, mean]) = (height - mean)^2 / 2, rounded once.
double height_variance(PyObject* height, double mean) {
    double a = 0.0;
    bool native = std::isfinite(mean);
    if (PyLong_CheckExact(height)) {
        constexpr int64_t kExact = int64_t{1} << 53;  // converts to double exactly
        const auto v = capi::exact_int(height, -kExact, kExact);
        native = native && v;
        a = v ? static_cast<double>(*v) : 0.0;
    } else if (PyFloat_CheckExact(height)) {
        a = PyFloat_AS_DOUBLE(height);
        native = native && std::isfinite(a);
    } else {
        native = false;
    }
    if (native) return core::variance2_exact(a, mean);
    capi::Ref mean_object = capi::from_double(mean);
    capi::Ref pair = capi::check(PyList_New(2));
    Py_INCREF(height);
    PyList_SET_ITEM(pair.get(), 0, height);
    PyList_SET_ITEM(pair.get(), 1, mean_object.release());
    capi::Ref variance = statistics_call(n_variance, pair.get());
    return capi::to_double(variance.get());
}

// |a - b| with the host's integer arithmetic; the result must be an exact int. Values beyond
// int64 saturate (they are past every gate).
int64_t saturate(PyObject* integer) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(integer, &overflow);
    if (v == -1 && PyErr_Occurred()) capi::throw_error_set();
    return overflow ? std::numeric_limits<int64_t>::max() : v;
}

int64_t abs_difference(PyObject* a, PyObject* b) {
    capi::Ref difference = capi::check(PyNumber_Subtract(a, b));
    capi::Ref distance = capi::check(PyNumber_Absolute(difference.get()));
    capi::require_exact(distance.get(), &PyLong_Type, "int");
    return saturate(distance.get());
}

int64_t abs_difference(int64_t a, PyObject* b) {
    // Both within +-2^62 keeps the difference exact in int64.
    constexpr int64_t kSafe = (int64_t{1} << 62) - 1;
    if (const auto v = capi::exact_int(b, -kSafe, kSafe); v && a >= -kSafe && a <= kSafe) {
        const int64_t d = a - *v;
        return d < 0 ? -d : d;
    }
    capi::Ref a_object = capi::from_int(a);
    return abs_difference(a_object.get(), b);
}

}  // namespace track_parts

using namespace track_parts;

double score(PyObject* self, float delta_time, int32_t clas, PyObject* box) {
    const TrackPayload& p = payload(self);
    if (p.match_flag) return -1.0;
    int64_t distance_cx = 0;
    if (is_plain(self)) {
        const double next_cx = next_cx_value(self, delta_time);
        if (!std::isfinite(next_cx) || std::fabs(next_cx) > 0x1p62) {
            capi::Ref next_cx_obj = capi::check(PyLong_FromDouble(next_cx));
            distance_cx = abs_difference(next_cx_obj.get(), list_item(box, 0).get());
        } else {
            distance_cx = abs_difference(static_cast<int64_t>(next_cx), list_item(box, 0).get());
        }
    } else {
        capi::Ref next_cx = next_cx_object(self, delta_time);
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
    const FilterPayload& f = capi::as<FilterObject>(filter)->data;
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
    view.width = f.current_width;
    view.confirmed = p.state == kDefinite;
    view.clas = p.clas;
    view.pure_update = exact_int_list(p.track_class);
    return true;
}

capi::Ref match_value(PyObject* self, float delta_time, int32_t clas, PyObject* box) {
    const double value = score(self, delta_time, clas, box);
    return value < 0.0 ? capi::from_int(-1) : capi::from_double(value);
}

float association_score(PyObject* track, float delta_time, int32_t clas, PyObject* box) {
    return step(
        track, [&] { return static_cast<float>(score(track, delta_time, clas, box)); },
        [&] {
            static PyObject* kwnames = capi::keyword_names({&n_delta_time, &n_clas, &n_box});
            capi::Ref dt = capi::from_double(delta_time);
            capi::Ref clas_object = capi::from_int(clas);
            capi::Ref value = capi::call_method(track, n_match_value,
                                                {dt.get(), clas_object.get(), box}, kwnames);
            return capi::to_float32(value.get());
        });
}

}  // namespace tracker
