/*
 * Converts between host objects and contiguous float64 arrays through the buffer protocol and the
 * module's np global. DoubleArray reads an object in place when it already exports native doubles
 * of rank at most 2. Otherwise it converts the object with np.ascontiguousarray and keeps the
 * converted array alive in source_ while its buffer is held. The new_double_* functions allocate
 * with np.empty and copy row-major data into the writable buffer.
 */
#include "capi/arrays.hpp"

#include <cstring>

#include "capi/buffer.hpp"
#include "capi/errors.hpp"
#include "capi/globals.hpp"

namespace capi {
namespace {

Name n_np{"np"};
Name n_ascontiguousarray{"ascontiguousarray"};
Name n_empty{"empty"};
Name n_float64{"float64"};
Name n_dtype{"dtype"};

// True only for a single native-order, non-complex 'd' element.
bool is_native_double(const char* format) {
    bool complex = false;
    return element_char(format, complex) == 'd' && !complex && native_byte_order(format);
}

// Calls np.ascontiguousarray(object, dtype=np.float64): one positional, then the dtype value named
// by the one-element kwnames tuple.
Ref as_contiguous_float64(PyObject* object) {
    Ref np = global(n_np);
    Ref convert = get_attr(np.get(), n_ascontiguousarray);
    Ref float64 = get_attr(np.get(), n_float64);
    PyObject* args[] = {object, float64.get()};
    Ref kwnames = check(Py_BuildValue("(O)", n_dtype.get()));
    return check(PyObject_Vectorcall(convert.get(), args, 1, kwnames.get()));
}

}  // namespace

DoubleArray::DoubleArray(PyObject* object) {
    constexpr int kFlags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT;
    if (PyObject_CheckBuffer(object) && buffer_.acquire(object, kFlags)) {
        const Py_buffer& v = buffer_.view();
        // A buffer that is not native doubles, or has rank above 2, is dropped and the object goes
        // through conversion instead.
        if (!is_native_double(v.format) || v.ndim > 2) buffer_.release();
    } else {
        // A failed acquire leaves the exporter's error set; it is cleared because conversion gets
        // a second chance.
        PyErr_Clear();
    }
    if (!buffer_.held()) {
        source_ = as_contiguous_float64(object);
        if (!buffer_.acquire(source_.get(), kFlags)) throw_error_set();
        if (buffer_.view().ndim > 2) {
            raise_format(PyExc_ValueError, "expected an array of at most 2 dimensions, got %d",
                         buffer_.view().ndim);
        }
    }
    const Py_buffer& v = buffer_.view();
    ndim_ = v.ndim;
    // Rank 0 copies no dimensions; rows() and cols() then report 1.
    for (int i = 0; i < ndim_; ++i)
        shape_[static_cast<std::size_t>(i)] = v.shape[i];
    data_ = static_cast<const double*>(v.buf);
}

namespace {

Ref new_double_array(const double* data, PyObject* shape, Py_ssize_t count) {
    Ref np = global(n_np);
    Ref empty = get_attr(np.get(), n_empty);
    Ref array = check(PyObject_CallOneArg(empty.get(), shape));
    Buffer buffer;
    if (!buffer.acquire(array.get(), PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE)) throw_error_set();
    const Py_buffer& view = buffer.view();
    // The byte length must equal count doubles, e.g. 48 bytes for the 6 entries of a 2x3 matrix.
    if (view.len != count * static_cast<Py_ssize_t>(sizeof(double))) {
        raise(PyExc_SystemError, "np.empty returned an array of unexpected size");
    }
    // Skipping the copy for zero entries lets data be null.
    if (count > 0) std::memcpy(view.buf, data, static_cast<std::size_t>(view.len));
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

}  // namespace capi
