// A native function type that behaves like a Python function towards the host: it binds to
// instances when stored in a class (so it can be a method of an ordinary host class), has
// writable __name__, __qualname__, __module__ and __doc__ and a __dict__, so functools.wraps
// works on it in either direction, and it is called through vectorcall.
#pragma once

#include <span>

#include "capi/args.hpp"
#include "capi/errors.hpp"
#include "capi/python.hpp"
#include "capi/ref.hpp"

namespace capi {

// The C++ body of a function. `call.self` is the function object itself, so a body can reach
// the object the function was made with (function_data). Bodies may throw ErrorAlreadySet.
using FunctionBody = Ref (*)(const Call& call);

struct FunctionDef {
    const char* name;
    const char* qualname;  // nullptr: same as name
    FunctionBody body;
    const char* doc = nullptr;
    bool classmethod = false;      // stored in a class as a classmethod object
    bool cached_property = false;  // stored as functools.cached_property(function)
};

// Creates the function type; called once by the module's exec slot.
void init_function_type();

// A new function object; `data` (may be nullptr) is kept alive by the function.
Ref make_function(const FunctionDef& def, PyObject* data = nullptr);
// The object given to make_function (borrowed).
PyObject* function_data(PyObject* function) noexcept;

// An ordinary host class, built as `type(name, (object,), namespace)` would build it: module
// 'tracker', no docstring, a per-instance __dict__, the given functions as its methods.
Ref make_class(const char* name, std::span<const FunctionDef> methods);

// Stores `function` in the module namespace under its own name.
void add_function(const FunctionDef& def);

}  // namespace capi
