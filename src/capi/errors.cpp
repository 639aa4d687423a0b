#include "capi/errors.hpp"

#include <cstdarg>
#include <stdexcept>

#include "capi/globals.hpp"

namespace capi {

void raise(PyObject* type, const char* text) {
    PyErr_SetString(type, text);
    throw_error_set();
}

void raise_format(PyObject* type, const char* format, ...) {
    va_list vargs;
    va_start(vargs, format);
    PyErr_FormatV(type, format, vargs);
    va_end(vargs);
    throw_error_set();
}

void raise_argument_type(const char* parameter, PyTypeObject* expected, PyObject* got) {
    raise_format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", parameter,
                 expected->tp_name, Py_TYPE(got)->tp_name);
}

void raise_expected(const char* expected, PyObject* got) {
    raise_format(PyExc_TypeError, "Expected %s, got %.200s", expected, Py_TYPE(got)->tp_name);
}

void raise_cannot_convert(PyObject* got, PyTypeObject* target) {
    raise_format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(got)->tp_name,
                 target->tp_name);
}

namespace detail {

void set_from_cpp_exception() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_Format(PyExc_SystemError, "unknown C++ exception in %s", module_name());
    }
}

}  // namespace detail
}  // namespace capi
