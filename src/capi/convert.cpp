/*
 * Converts host values to C integers, doubles and fixed-size unpacked sequences, raising the
 * host's ValueError, OverflowError and TypeError texts. Integer conversions first obtain an int,
 * directly or through __int__, then read it as int64 with overflow reported as a flag, and finally
 * apply the target range.
 */
#include "capi/convert.hpp"

#include <limits>

namespace capi {
namespace {

[[noreturn]] void raise_int_overflow() {
    raise(PyExc_OverflowError, "value too large to convert to int");
}

// A host int converted to int64, keeping any overflow of that width as the caller's range error.
int64_t exact_int_value(PyObject* integer, bool& overflowed) {
    int overflow = 0;
    // Out-of-range values return with the overflow flag set and no exception; -1 with an error set
    // is a real failure.
    long long v = PyLong_AsLongLongAndOverflow(integer, &overflow);
    if (v == -1 && PyErr_Occurred()) throw_error_set();
    overflowed = overflow != 0;
    return v;
}

// The host int behind any value: the value itself when it is an int, else the result of its
// __int__ (which must be an int).
Ref integer_of(PyObject* value) {
    // int subclasses pass as they are, borrowed.
    if (PyLong_Check(value)) return Ref::borrow(value);
    PyNumberMethods* number = Py_TYPE(value)->tp_as_number;
    if (!number || !number->nb_int) raise(PyExc_TypeError, "an integer is required");
    Ref result = check(number->nb_int(value));
    if (!PyLong_Check(result.get())) {
        raise_format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                     Py_TYPE(result.get())->tp_name);
    }
    return result;
}

}  // namespace

int64_t to_int64(PyObject* value) {
    Ref integer = integer_of(value);
    bool overflowed = false;
    int64_t v = exact_int_value(integer.get(), overflowed);
    if (overflowed) raise(PyExc_OverflowError, "value too large to convert to long");
    return v;
}

int32_t to_int32(PyObject* value) {
    Ref integer = integer_of(value);
    bool overflowed = false;
    int64_t v = exact_int_value(integer.get(), overflowed);
    // Example: 2147483648 is a valid int64 but is above the int32 maximum, so it raises the same
    // overflow error as a value too large for int64.
    if (overflowed || v < std::numeric_limits<int32_t>::min() ||
        v > std::numeric_limits<int32_t>::max()) {
        raise_int_overflow();
    }
    return static_cast<int32_t>(v);
}

// Requires at least count items in the list.
void list_to_doubles(PyObject* list, double* out, Py_ssize_t count) {
    bool plain = true;
    for (Py_ssize_t i = 0; i < count && plain; ++i) {
        PyObject* item = PyList_GET_ITEM(list, i);
        plain = PyFloat_CheckExact(item) || PyLong_CheckExact(item);
    }
    if (plain) {
        // Exact floats and ints convert without running Python code (an int too large for a
        // double raises before any other item is read).
        for (Py_ssize_t i = 0; i < count; ++i)
            out[i] = to_double(PyList_GET_ITEM(list, i));
        return;
    }
    // Other items may run Python code while they convert, so the first count items are copied to a
    // slice that holds its own references.
    Ref copy = check(PyList_GetSlice(list, 0, count));
    for (Py_ssize_t i = 0; i < count; ++i)
        out[i] = to_double(PyList_GET_ITEM(copy.get(), i));
}

int32_t truncate_to_int32(double value) {
    const core::TruncResult r = core::trunc_to_int32_checked(value);
    // NaN and infinity get their own errors; any other out-of-range value falls through to the
    // common overflow error.
    switch (r.status) {
        case core::TruncStatus::ok:
            return r.value;
        case core::TruncStatus::nan:
            raise(PyExc_ValueError, "cannot convert float NaN to integer");
        case core::TruncStatus::inf:
            raise(PyExc_OverflowError, "cannot convert float infinity to integer");
        case core::TruncStatus::overflow:
            break;
    }
    raise_int_overflow();
}

void unpack(PyObject* iterable, Ref* out, std::size_t count) {
    auto need_more = [](std::size_t found) {
        raise_format(PyExc_ValueError, "need more than %zd value%.1s to unpack",
                     static_cast<Py_ssize_t>(found), found == 1 ? "" : "s");
    };
    auto too_many = [count]() {
        raise_format(PyExc_ValueError, "too many values to unpack (expected %zd)",
                     static_cast<Py_ssize_t>(count));
    };
    // For exact tuples and lists the size is checked first, too many before too few, and the items
    // are borrowed.
    if (PyTuple_CheckExact(iterable) || PyList_CheckExact(iterable)) {
        const auto size = static_cast<std::size_t>(Py_SIZE(iterable));
        if (size > count) too_many();
        if (size < count) need_more(size);
        PyObject** items = PySequence_Fast_ITEMS(iterable);
        for (std::size_t i = 0; i < count; ++i)
            out[i] = Ref::borrow(items[i]);
        return;
    }
    // Items from the iterator are new references owned by out.
    Ref iterator = check(PyObject_GetIter(iterable));
    for (std::size_t i = 0; i < count; ++i) {
        PyObject* item = PyIter_Next(iterator.get());
        if (!item) {
            if (PyErr_Occurred()) throw_error_set();
            need_more(i);
        }
        out[i] = Ref::steal(item);
    }
    // One extra item is requested to detect surplus. With count 2, three items raise "too many
    // values to unpack (expected 2)", and one item raises "need more than 1 value to unpack".
    PyObject* extra = PyIter_Next(iterator.get());
    if (extra) {
        Py_DECREF(extra);
        too_many();
    }
    // An error raised while looking for the extra item is propagated.
    if (PyErr_Occurred()) throw_error_set();
}

}  // namespace capi
