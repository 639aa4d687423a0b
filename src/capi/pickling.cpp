/*
 * Implements pickle support for native types described by a Spec. reduce reads each field through
 * its getter into a state tuple and returns a call to the module's unpickle function; unpickle
 * checks the checksum, creates the object through the base type's tp_new and applies the state;
 * setstate applies state to an existing object. set_state is the shared path: it writes fields by
 * position and merges one extra item into __dict__. alias_reduce_methods exposes the two per-type
 * methods under the names pickle looks for.
 */
#include "capi/pickling.hpp"

#include <array>
#include <cstdio>
#include <string>

#include "capi/convert.hpp"
#include "capi/errors.hpp"

namespace capi::pickling {
namespace {

Name n_dict{"__dict__"};
Name n_update{"update"};
Name n_pickle{"pickle"};
Name n_pickle_error{"PickleError"};

void set_state(PyObject* self, PyObject* state, const Spec& spec) {
    require_exact(state, &PyTuple_Type, "tuple");
    // require_exact lets None through, so None is refused here with the text that indexing None
    // gives.
    if (state == Py_None) raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
    const auto count = static_cast<Py_ssize_t>(spec.fields.size());
    for (Py_ssize_t i = 0; i < count; ++i) {
        // The size is checked per index, so a short tuple has its leading fields written before
        // the error: with three fields and a two-item tuple, fields 0 and 1 are set, then index 2
        // raises.
        if (i >= PyTuple_GET_SIZE(state)) raise(PyExc_IndexError, "tuple index out of range");
        spec.fields[static_cast<std::size_t>(i)].set(self, PyTuple_GET_ITEM(state, i));
    }
    // Only item [count] is used, and only when the object has a __dict__; it goes through that
    // dict's update method.
    if (PyTuple_GET_SIZE(state) > count && PyObject_HasAttr(self, n_dict.get())) {
        Ref dict = get_attr(self, n_dict);
        Ref update = get_attr(dict.get(), n_update);
        check(PyObject_CallOneArg(update.get(), PyTuple_GET_ITEM(state, count)));
    }
}

[[noreturn]] void raise_incompatible(long long received, const Spec& spec) {
    std::string names;
    for (const Field& field : spec.fields) {
        if (!names.empty()) names += ", ";
        names += field.name;
    }
    // Python's "%x" of a negative number puts the sign after the 0x prefix.
    const char* sign = received < 0 ? "-" : "";
    // The magnitude is taken in unsigned arithmetic so the most negative value does not overflow;
    // -255 prints as 0x-ff.
    const unsigned long long magnitude = received < 0
                                             ? 0ULL - static_cast<unsigned long long>(received)
                                             : static_cast<unsigned long long>(received);
    char text[96];
    // This text opens the checksum tuple and the format below closes it: received 0x1 with
    // checksums 0xa, 0xb and 0xc gives "Incompatible checksums (0x1 vs (0x000000a, 0x000000b,
    // 0x000000c) = (x, y))".
    std::snprintf(text, sizeof text, "0x%s%llx vs (0x%07x, 0x%07x, 0x%07x", sign, magnitude,
                  spec.checksums[0], spec.checksums[1], spec.checksums[2]);
    // The exception class is looked up on the pickle module at the moment of raising.
    Ref pickle = check(PyImport_Import(n_pickle.get()));
    Ref error = get_attr(pickle.get(), n_pickle_error);
    Ref message =
        check(PyUnicode_FromFormat("Incompatible checksums (%s) = (%s))", text, names.c_str()));
    PyErr_SetObject(error.get(), message.get());
    throw_error_set();
}

}  // namespace

Ref reduce(PyObject* self, const Spec& spec) {
    const auto count = static_cast<Py_ssize_t>(spec.fields.size());
    Ref dict;
    // An AttributeError only means there is no __dict__; any other failure of the lookup
    // propagates.
    if (PyObject* d = PyObject_GetAttr(self, n_dict.get())) {
        dict = Ref::steal(d);
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
    } else {
        throw_error_set();
    }
    const bool has_dict = dict && !dict.is_none();

    // One slot per field, plus a trailing slot when there is a non-None __dict__.
    Ref state = check(PyTuple_New(count + (has_dict ? 1 : 0)));
    bool objects_set = false;
    for (Py_ssize_t i = 0; i < count; ++i) {
        const Field& field = spec.fields[static_cast<std::size_t>(i)];
        Ref value = field.get(self);
        // Records whether any object-typed field holds something other than None, which decides
        // the shape of the result below.
        if (field.is_object && !value.is_none()) objects_set = true;
        PyTuple_SET_ITEM(state.get(), i, value.release());
    }
    if (has_dict) PyTuple_SET_ITEM(state.get(), count, dict.release());

    Ref unpickler = global(spec.unpickle_name);
    // Only the first checksum is written; unpickle accepts any of the three.
    Ref checksum = from_int(spec.checksums[0]);
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
    // With a dict or a non-None object field, the state becomes the third reduce item, which
    // pickle passes to __setstate__ after creating the object; otherwise it is inlined. Two int
    // fields 1 and 2 with no dict give (unpickler, (type, checksum0, (1, 2))).
    if (has_dict || objects_set) {
        Ref arguments = check(Py_BuildValue("(OOO)", type, checksum.get(), Py_None));
        return check(Py_BuildValue("(OOO)", unpickler.get(), arguments.get(), state.get()));
    }
    Ref arguments = check(Py_BuildValue("(OOO)", type, checksum.get(), state.get()));
    return check(Py_BuildValue("(OO)", unpickler.get(), arguments.get()));
}

Ref setstate(PyObject* self, const Call& call, const Spec& spec) {
    // Built once; binds exactly one argument, named __pyx_state.
    static const auto kParams = parameters("__setstate_cython__", object("__pyx_state"));
    const auto [state] = kParams.bind(call);
    set_state(self, state, spec);
    return none();
}

Ref unpickle(const Call& call, const Spec& spec) {
    // Named after the type it rebuilds, so declared per call (no allocation).
    const auto params = parameters(spec.unpickle_name.text(), object("__pyx_type"),
                                   object("__pyx_checksum"), object("__pyx_state"));
    const auto [target, checksum_object, state] = params.bind(call);
    // A checksum that is not an integer, or is out of range, raises to_int64's TypeError or
    // OverflowError.
    const long long checksum = to_int64(checksum_object);
    if (checksum != spec.checksums[0] && checksum != spec.checksums[1] &&
        checksum != spec.checksums[2]) {
        raise_incompatible(checksum, spec);
    }
    PyTypeObject* base = *spec.type;
    // The target may be a host subclass, but it must be a type deriving from the spec's base, else
    // TypeError.
    if (!PyType_Check(target) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(target), base)) {
        raise_format(PyExc_TypeError, "%s.__new__(%R): it is not a subtype of %s", base->tp_name,
                     target, base->tp_name);
    }
    Ref empty = check(PyTuple_New(0));
    // The base's tp_new is given the target type, so the new object is of that type; it receives
    // no arguments.
    Ref result = check(base->tp_new(reinterpret_cast<PyTypeObject*>(target), empty.get(), nullptr));
    // None is the state the three-item reduce form passes here; that state arrives later through
    // __setstate__.
    if (state != Py_None) set_state(result.get(), state, spec);
    return result;
}

void alias_reduce_methods(PyTypeObject* type) {
    // The type's dict is edited directly, so PyType_Modified must follow to drop cached attribute
    // lookups.
    PyObject* dict = type->tp_dict;
    Ref reduce_name = check(PyUnicode_FromString("__reduce_cython__"));
    Ref setstate_name = check(PyUnicode_FromString("__setstate_cython__"));
    PyObject* reduce_method = PyDict_GetItemWithError(dict, reduce_name.get());
    PyObject* setstate_method =
        reduce_method ? PyDict_GetItemWithError(dict, setstate_name.get()) : nullptr;
    if (PyErr_Occurred()) throw_error_set();
    if (!reduce_method || !setstate_method) {
        raise(PyExc_SystemError, "native type lacks its pickling methods");
    }
    check_status(PyDict_SetItemString(dict, "__reduce__", reduce_method));
    check_status(PyDict_SetItemString(dict, "__setstate__", setstate_method));
    PyType_Modified(type);
}

}  // namespace capi::pickling
