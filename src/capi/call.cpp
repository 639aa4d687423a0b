/*
 * Calls host methods by name through PyObject_VectorcallMethod, with self in the first slot of a
 * local stack array, and builds the keyword-name tuples those calls take.
 */
#include "capi/call.hpp"

#include <array>

#include "capi/errors.hpp"

namespace capi {

Ref call_method(PyObject* self, Name& name, std::initializer_list<PyObject*> args,
                PyObject* kwnames) {
    std::array<PyObject*, 8> stack{self};
    // The array has room for self plus seven arguments.
    if (args.size() >= stack.size()) raise(PyExc_SystemError, "call_method: too many arguments");
    std::size_t count = 1;
    for (PyObject* arg : args)
        stack[count++] = arg;
    const auto keywords = kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    // The count includes self but excludes the trailing keyword values.
    return check(PyObject_VectorcallMethod(
        name.get(), stack.data(), (count - keywords) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

PyObject* keyword_names(std::initializer_list<Name*> names) {
    // Each name gets a new reference owned by the returned tuple.
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
    if (!tuple) throw_error_set();
    Py_ssize_t i = 0;
    for (Name* name : names) {
        PyObject* text = name->get();
        Py_INCREF(text);
        PyTuple_SET_ITEM(tuple, i++, text);
    }
    return tuple;
}

}  // namespace capi
