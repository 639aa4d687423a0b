// Interned names and the module namespace.
//
// Code that uses a host facility (np, datetime, _logger, print, ...) looks its name up in the
// module namespace each time it runs, then in builtins, exactly as a compiled Python module
// does; a host or a test may therefore rebind any of those names on the module.
#pragma once

#include "capi/errors.hpp"
#include "capi/python.hpp"
#include "capi/ref.hpp"

namespace capi {

// An interned str made on first use and kept for the life of the process.
class Name {
  public:
    constexpr explicit Name(const char* text) noexcept : text_(text) {}
    PyObject* get() {
        if (!object_) {
            object_ = PyUnicode_InternFromString(text_);
            if (!object_) throw_error_set();
        }
        return object_;
    }
    const char* text() const noexcept { return text_; }

  private:
    const char* text_;
    PyObject* object_ = nullptr;
};

// The module object and its namespace, set once by the module's exec slot, with its name
// (module_name(), in errors.hpp).
void set_module(PyObject* module, const char* name);
PyObject* module() noexcept;
PyObject* module_dict() noexcept;

// Module namespace, then builtins; NameError "name 'x' is not defined" when neither has it.
Ref global(Name& name);
void set_global(Name& name, PyObject* value);
void set_global(const char* name, PyObject* value);
Ref builtin(Name& name);

inline Ref get_attr(PyObject* object, Name& name) {
    return check(PyObject_GetAttr(object, name.get()));
}

}  // namespace capi
