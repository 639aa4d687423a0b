// Conversions between host values and the module's fixed-width scalars, with the texts a
// compiled extension module reports for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "capi/errors.hpp"
#include "capi/python.hpp"
#include "capi/ref.hpp"
#include "core/numeric.hpp"

namespace capi {

// int and its subclasses (bool included) directly; any other type through its __int__ (a float
// truncates toward zero); else TypeError "an integer is required". Out of the 32-bit range:
// OverflowError "value too large to convert to int".
int32_t to_int32(PyObject* value);
int64_t to_int64(PyObject* value);

// The value of an exact int that lies within [low, high], read in place: no Python code runs
// and nothing fails. Empty for anything else (a subclass such as bool, another type, a value out
// of range), which the caller then takes through the conversions above, with their errors.
inline std::optional<int64_t> exact_int(PyObject* value,
                                        int64_t low = std::numeric_limits<int64_t>::min(),
                                        int64_t high = std::numeric_limits<int64_t>::max()) {
    if (!PyLong_CheckExact(value)) return std::nullopt;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow || v < low || v > high) return std::nullopt;
    return v;
}
inline std::optional<int32_t> exact_int32(PyObject* value) {
    const auto v =
        exact_int(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
    if (!v) return std::nullopt;
    return static_cast<int32_t>(*v);
}

// CPython's own float conversion ("must be real number, not str").
inline double to_double(PyObject* value) {
    double v = PyFloat_CheckExact(value) ? PyFloat_AS_DOUBLE(value) : PyFloat_AsDouble(value);
    if (v == -1.0 && PyErr_Occurred()) throw_error_set();
    return v;
}
// A float32 parameter or field is a plain narrowing of the double.
inline float to_float32(PyObject* value) {
    return core::narrow_to_float32(to_double(value));
}

// The `count` items of a host list (count == len(list)) as doubles, converted in order. An item
// that is not an exact float or int converts through Python code (__float__, __index__) that may
// change the list; the items are then taken from a copy made before the first conversion.
void list_to_doubles(PyObject* list, double* out, Py_ssize_t count);

// Python's int(x) of a double stored as a 32-bit int: truncation toward zero, with the texts of
// int() for NaN and infinity and the module's range error otherwise.
int32_t truncate_to_int32(double value);

inline Ref from_int(long long v) {
    return check(PyLong_FromLongLong(v));
}
inline Ref from_double(double v) {
    return check(PyFloat_FromDouble(v));
}
inline Ref from_text(const char* text) {
    return check(PyUnicode_FromString(text));
}
// A tuple that takes over `items` (each left empty).
inline Ref tuple_of(std::span<Ref> items) {
    Ref tuple = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i)
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), items[i].release());
    return tuple;
}

// Exact type tests: the type itself, never a subclass; None only when `none_ok`.
inline bool is_exact(PyObject* value, PyTypeObject* type, bool none_ok = false) {
    return Py_IS_TYPE(value, type) || (none_ok && value == Py_None);
}
// A parameter declared with an exact type.
inline void require_argument(PyObject* value, PyTypeObject* type, const char* parameter,
                             bool none_ok = false) {
    if (!is_exact(value, type, none_ok)) raise_argument_type(parameter, type, value);
}
// A value stored into a typed local or field (None passes, as for any typed object slot).
inline void require_exact(PyObject* value, PyTypeObject* type, const char* expected) {
    if (!is_exact(value, type, true)) raise_expected(expected, value);
}
// A value cast to a native type (instances of subclasses and None pass).
inline void require_instance(PyObject* value, PyTypeObject* type) {
    if (value != Py_None && !PyObject_TypeCheck(value, type)) raise_cannot_convert(value, type);
}

// Unpacks exactly `count` items of an iterable into `out`, with the unpacking texts
// "too many values to unpack (expected N)" / "need more than N value(s) to unpack".
void unpack(PyObject* iterable, Ref* out, std::size_t count);

// Float division with the module's text for a zero divisor.
inline double divide(double numerator, double denominator) {
    if (denominator == 0.0) raise(PyExc_ZeroDivisionError, "float division");
    return numerator / denominator;
}

}  // namespace capi
