/*
 * Holds the module name used in messages and implements the throwing helpers: each raise variant
 * sets the Python error first, then throws ErrorAlreadySet so a boundary returns NULL or -1.
 * take_error hands the pending exception back as an object, and set_from_cpp_exception maps a
 * foreign C++ exception onto a Python error.
 */
#include "capi/errors.hpp"

#include <cstdarg>
#include <stdexcept>

namespace capi {
namespace {
// Empty until set_module_name runs, which stores only the pointer, so the caller's text must stay
// alive.
const char* g_module_name = "";
}  // namespace

void set_module_name(const char* name) noexcept {
    g_module_name = name;
}
const char* module_name() noexcept {
    return g_module_name;
}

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

Ref take_error() {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyErr_GetRaisedException());
#else
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // Normalizing turns a lazily stored value into an exception instance before the traceback is
    // attached; with no error set, all three stay null and the returned Ref is empty.
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value && traceback) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return Ref::steal(value);
#endif
}

namespace detail {

void set_from_cpp_exception() noexcept {
    try {
        // Rethrows the exception being handled, so this works only when called from inside a catch
        // block; bad_alloc becomes MemoryError, other std exceptions a SystemError carrying
        // what().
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
