// The one recipe for the module's native types.
//
// A native type is a heap type made from a PyType_Spec with BASETYPE | HAVE_GC: its object is
// `Object<Payload>`, a PyObject header followed by a C++ payload that is constructed in tp_new
// (the memory comes zero-filled from tp_alloc) and destroyed in tp_dealloc. The payload reports
// the objects it holds through `traverse(visit, arg)` and drops them in `clear()`.
//
// Methods are plain C++ functions `Ref body(PyObject* self, const Call&)` that may throw; the
// `method<body>` thunk is the exception boundary the interpreter calls.
#pragma once

#include <new>
#include <utility>

#include "capi/args.hpp"
#include "capi/errors.hpp"
#include "capi/python.hpp"
#include "capi/ref.hpp"

namespace capi {

using MethodBody = Ref (*)(PyObject* self, const Call& call);

template <MethodBody Body>
PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&] { return Body(self, Call{self, args, nargs, kwnames}); });
}

// A PyMethodDef entry for a body; class methods receive the class as `self`.
template <MethodBody Body>
constexpr PyMethodDef method_def(const char* name, bool class_method = false) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method<Body>)),
            METH_FASTCALL | METH_KEYWORDS | (class_method ? METH_CLASS : 0), nullptr};
}

constexpr unsigned long kNativeTypeFlags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;

// Visits a Ref held by a payload.
#define CAPI_VISIT_REF(ref)                                       \
    do {                                                          \
        if (PyObject* visited_ = (ref).get()) Py_VISIT(visited_); \
    } while (0)

template <class Object>
Object* as(PyObject* self) noexcept {
    return reinterpret_cast<Object*>(self);
}

// tp_new: zero-filled memory from tp_alloc, then the payload's default constructor.
template <class Object>
PyObject* native_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    try {
        new (&as<Object>(self)->data) decltype(Object::data)();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // The payload was not built; free the bare object without running its destructor.
        PyObject_GC_UnTrack(self);
        type->tp_free(self);
        Py_DECREF(type);
        detail::set_from_cpp_exception();
        return nullptr;
    }
    return self;
}

template <class Object>
int native_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    return as<Object>(self)->data.traverse(visit, arg);
}

template <class Object>
int native_clear(PyObject* self) {
    as<Object>(self)->data.clear();
    return 0;
}

template <class Object>
// Not noexcept: dropping the payload's references can run a host's __del__ (see errors.hpp).
void native_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    using Payload = decltype(Object::data);
    as<Object>(self)->data.clear();
    as<Object>(self)->data.~Payload();
    type->tp_free(self);
    Py_DECREF(type);
}

// The PyType_Slot entries every native type has: construction, the GC recipe, destruction.
// clang-format off
#define CAPI_NATIVE_SLOTS(Object)                                              \
    {Py_tp_new, reinterpret_cast<void*>(capi::native_new<Object>)},           \
    {Py_tp_dealloc, reinterpret_cast<void*>(capi::native_dealloc<Object>)},   \
    {Py_tp_traverse, reinterpret_cast<void*>(capi::native_traverse<Object>)}, \
    {Py_tp_clear, reinterpret_cast<void*>(capi::native_clear<Object>)}
// clang-format on

// Makes a native type from its spec (and base); the reference is kept for the process's life.
PyTypeObject* make_native_type(PyType_Spec& spec, PyTypeObject* base = nullptr);

}  // namespace capi
