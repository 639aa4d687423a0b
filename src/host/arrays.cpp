/*
 * Reads Python objects as read-only C-contiguous float64 views of at most two dimensions, and
 * builds NumPy arrays from native doubles. DoubleArray first takes the object's own buffer,
 * keeping it only when its format is a plain double; otherwise it converts through
 * np.ascontiguousarray and keeps the result in source_ so the view stays valid. The array builders
 * allocate with np.empty and copy into its writable buffer.
 */
#include "host/arrays.hpp"

#include <cstring>

#include "host/errors.hpp"
#include "host/globals.hpp"

namespace host {
namespace {

Name n_np{"np"};
Name n_ascontiguousarray{"ascontiguousarray"};
Name n_empty{"empty"};
Name n_float64{"float64"};
Name n_dtype{"dtype"};

// Accepts 'd' alone or after a '<', '=' or '@' prefix; a null format is rejected, so conversion
// handles it.
bool is_native_double(const char* format) {
    if (!format) return false;
    if (format[0] == '<' || format[0] == '=' || format[0] == '@') ++format;
    return format[0] == 'd' && format[1] == '\0';
}

Ref as_contiguous_float64(PyObject* object) {
    Ref np = global(n_np);
    Ref convert = get_attr(np.get(), n_ascontiguousarray);
    Ref float64 = get_attr(np.get(), n_float64);
    PyObject* args[] = {object, float64.get()};
    // One positional argument, so float64 in args[1] is passed as the keyword dtype.
    Ref kwnames = check(Py_BuildValue("(O)", n_dtype.get()));
    return check(PyObject_Vectorcall(convert.get(), args, 1, kwnames.get()));
}

}  // namespace

DoubleArray::DoubleArray(PyObject* object) {
    constexpr int kFlags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT;
    // A failed GetBuffer leaves an error set; it is cleared so the conversion below can run.
    if (PyObject_CheckBuffer(object) && PyObject_GetBuffer(object, &view_, kFlags) == 0) {
        if (is_native_double(view_.format) && view_.ndim <= 2) {
            has_view_ = true;
        } else {
            PyBuffer_Release(&view_);
        }
    } else {
        PyErr_Clear();
    }
    if (!has_view_) {
        source_ = as_contiguous_float64(object);
        check_status(PyObject_GetBuffer(source_.get(), &view_, kFlags));
        // Conversion keeps the input's dimensions, so the limit is checked again; the view is
        // released before raising.
        if (view_.ndim > 2) {
            const int ndim = view_.ndim;
            PyBuffer_Release(&view_);
            raise_format(PyExc_ValueError, "expected an array of at most 2 dimensions, got %d",
                         ndim);
        }
        has_view_ = true;
    }
    ndim_ = view_.ndim;
    for (int i = 0; i < ndim_; ++i)
        shape_[static_cast<std::size_t>(i)] = view_.shape[i];
    data_ = static_cast<const double*>(view_.buf);
}

DoubleArray::~DoubleArray() {
    if (has_view_) PyBuffer_Release(&view_);
}

namespace {

Ref new_double_array(const double* data, PyObject* shape, Py_ssize_t count) {
    Ref np = global(n_np);
    Ref empty = get_attr(np.get(), n_empty);
    Ref array = check(PyObject_CallOneArg(empty.get(), shape));
    Py_buffer view;
    check_status(PyObject_GetBuffer(array.get(), &view, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE));
    // Guards the copy: a 3 by 4 matrix needs exactly 96 bytes.
    if (view.len != count * static_cast<Py_ssize_t>(sizeof(double))) {
        PyBuffer_Release(&view);
        raise(PyExc_SystemError, "np.empty returned an array of unexpected size");
    }
    if (count > 0) std::memcpy(view.buf, data, static_cast<std::size_t>(view.len));
    PyBuffer_Release(&view);
    return array;
}

}  // namespace

Ref new_double_vector(const double* data, Py_ssize_t size) {
    Ref shape = check(Py_BuildValue("(n)", size));
    return new_double_array(data, shape.get(), size);
}

Ref new_double_matrix(const double* data, Py_ssize_t rows, Py_ssize_t cols) {
    Ref shape = check(Py_BuildValue("(nn)", rows, cols));
    return new_double_array(data, shape.get(), rows * cols);
}

}  // namespace host
