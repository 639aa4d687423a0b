/*
 * Keeps the module object and its namespace once set_module has run, and resolves names as
 * module-level Python code does: the module dict first, then the builtins; set_global writes
 * straight into that dict.
 */
#include "capi/globals.hpp"

namespace capi {
namespace {
PyObject* g_module = nullptr;       // owned for the life of the process
PyObject* g_module_dict = nullptr;  // borrowed from g_module
}  // namespace

void set_module(PyObject* module, const char* name) {
    Py_INCREF(module);
    g_module = module;
    // The dict pointer is borrowed; the reference taken on the module keeps it valid.
    g_module_dict = PyModule_GetDict(module);
    set_module_name(name);
}

PyObject* module() noexcept {
    return g_module;
}
PyObject* module_dict() noexcept {
    return g_module_dict;
}

Ref builtin(Name& name) {
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed; the frame's or the main builtins
    PyObject* value = builtins ? PyDict_GetItemWithError(builtins, name.get()) : nullptr;
    if (!value) {
        // A null result with an error set is a failed lookup and propagates; without one, the name
        // is simply absent.
        if (PyErr_Occurred()) throw_error_set();
        raise_format(PyExc_NameError, "name '%U' is not defined", name.get());
    }
    return Ref::borrow(value);
}

Ref global(Name& name) {
    PyObject* value = PyDict_GetItemWithError(g_module_dict, name.get());
    if (value) return Ref::borrow(value);
    if (PyErr_Occurred()) throw_error_set();
    return builtin(name);
}

void set_global(Name& name, PyObject* value) {
    check_status(PyDict_SetItem(g_module_dict, name.get(), value));
}

void set_global(const char* name, PyObject* value) {
    check_status(PyDict_SetItemString(g_module_dict, name, value));
}

}  // namespace capi
