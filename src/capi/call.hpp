// Calling host methods by name, the way a compiled module calls `self.method(...)`: the lookup
// honours overrides in host subclasses and instance attributes, and no bound method is made.
#pragma once

#include <initializer_list>

#include "capi/globals.hpp"
#include "capi/python.hpp"
#include "capi/ref.hpp"

namespace capi {

// self.<name>(*args): the last len(kwnames) values of `args` are passed by keyword, named by the
// tuple `kwnames` (see keyword_names). At most seven arguments.
Ref call_method(PyObject* self, Name& name, std::initializer_list<PyObject*> args,
                PyObject* kwnames = nullptr);

// A tuple of keyword names for call_method, made once and kept for the life of the process
// (keep the result in a function-level static).
PyObject* keyword_names(std::initializer_list<Name*> names);

}  // namespace capi
