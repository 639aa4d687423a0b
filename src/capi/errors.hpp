// The C++ -> Python error boundary and the module's exact error texts.
//
// Inside the module, code that hits a failure sets the Python error and throws ErrorAlreadySet;
// the one boundary at every entry point the interpreter calls turns that into the NULL / -1
// return the interpreter expects. Nothing else crosses that line: a C++ exception of any other
// kind becomes a SystemError rather than unwinding into the interpreter.
//
// One unwind must pass through untouched: when the interpreter shuts down while a daemon thread
// is in module code, that thread ends inside PyEval_RestoreThread by unwinding its whole stack
// (glibc's forced unwind, abi::__forced_unwind). Swallowing it aborts the process ("exception
// not rethrown"), and so does letting it reach a noexcept frame. The boundaries therefore
// rethrow it and are not noexcept themselves, nor is any entry point that can run Python code.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <new>
#include <type_traits>

#include "capi/python.hpp"
#include "capi/ref.hpp"

namespace capi {

// Thrown after a Python error has been set; carries nothing itself.
struct ErrorAlreadySet {};

[[noreturn]] inline void throw_error_set() {
    throw ErrorAlreadySet{};
}

// Sets `type` with a fixed text and throws.
[[noreturn]] void raise(PyObject* type, const char* text);
// Sets `type` with a PyUnicode_FromFormat text and throws.
[[noreturn]] void raise_format(PyObject* type, const char* format, ...);

// A C API call that returns a new reference or NULL with an error set.
inline Ref check(PyObject* result) {
    if (!result) throw_error_set();
    return Ref::steal(result);
}

// Counts a native call that Python code it runs may enter again (a host override calling back
// into the module) against the interpreter's recursion limit, as a Python call is counted:
// deep re-entry ends in RecursionError, not in a C stack overflow.
class RecursionGuard {
  public:
    explicit RecursionGuard(const char* where) {
        if (Py_EnterRecursiveCall(where) != 0) throw_error_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// A C API call that returns -1 with an error set.
inline int check_status(int status) {
    if (status < 0) throw_error_set();
    return status;
}

// "Argument 'x' has incorrect type (expected list, got tuple)"
[[noreturn]] void raise_argument_type(const char* parameter, PyTypeObject* expected, PyObject* got);
// "Expected tuple, got int": a value stored into a typed local or field.
[[noreturn]] void raise_expected(const char* expected, PyObject* got);
// "Cannot convert int to tracker.Track": a value cast to a native type.
[[noreturn]] void raise_cannot_convert(PyObject* got, PyTypeObject* target);

// The exception that is set, as an object (its traceback attached), and the error cleared.
Ref take_error();

// The name the module's classes and functions report as their `__module__`, and its messages
// name (a string with static storage); set once, with the module (capi::set_module).
void set_module_name(const char* name) noexcept;
const char* module_name() noexcept;

namespace detail {
void set_from_cpp_exception() noexcept;
}

// The boundary for entry points that return an object: the callable returns a Ref (or a raw
// new reference) and any failure becomes NULL.
template <class F>
PyObject* boundary(F&& body) {
    try {
        if constexpr (std::is_same_v<std::invoke_result_t<F>, Ref>) {
            return body().release();
        } else {
            return body();
        }
    } catch (const ErrorAlreadySet&) {
        return nullptr;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        detail::set_from_cpp_exception();
        return nullptr;
    }
}

// The boundary for entry points that report a status (tp_init, setters, module exec).
template <class F>
int boundary_status(F&& body) {
    try {
        body();
        return 0;
    } catch (const ErrorAlreadySet&) {
        return -1;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        detail::set_from_cpp_exception();
        return -1;
    }
}

}  // namespace capi
