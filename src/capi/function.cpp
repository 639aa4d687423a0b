/*
 * Implements a heap function type whose instances pair a C++ body with the attributes a Python
 * function exposes. make_function fills an object's fields. Calls arrive through the per-instance
 * vectorcall pointer, which tp_call also forwards to, pass the exception boundary and reach the
 * body with the function itself as self. Getters and setters reach the name, qualname, module and
 * doc fields through compile-time offsets. make_class and add_function build on make_function, so
 * init_function_type and set_module must have run first.
 */
#include "capi/function.hpp"

#include <cstddef>
#include <string>

#include "capi/globals.hpp"

namespace capi {
namespace {

// dict through data are owned references, visited by function_traverse and dropped by
// function_clear; vectorcall and body are plain function pointers.
struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    PyObject* dict;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* data;
    FunctionBody body;
};

PyTypeObject* g_function_type = nullptr;

FunctionObject* as_function(PyObject* self) {
    return reinterpret_cast<FunctionObject*>(self);
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    return boundary([&] {
        // PyVectorcall_NARGS strips the arguments-offset flag from nargsf and leaves the
        // positional count; keyword names stay in kwnames.
        return as_function(self)->body(Call{self, args, PyVectorcall_NARGS(nargsf), kwnames});
    });
}

// Binds like a Python function: through an instance it becomes a bound method.
PyObject* function_get(PyObject* self, PyObject* instance, PyObject*) noexcept {
    // Looked up on the class (no instance, or None) the function returns itself; looked up on an
    // instance it becomes a bound method with that instance as first argument.
    if (!instance || instance == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, instance);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    FunctionObject* f = as_function(self);
    // A heap-type instance owns a reference to its type, so the type is visited as well.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->dict);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->data);
    return 0;
}

int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->data);
    return 0;
}

void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // Untracked before the fields are dropped so a collection never sees a half-cleared object;
    // the type is released last, after tp_free, because the instance held that reference.
    PyObject_GC_UnTrack(self);
    function_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* function_repr(PyObject* self) {
    // %S formats str() of the qualified name and %p the object's address.
    return PyUnicode_FromFormat("<function %S at %p>", as_function(self)->qualname, self);
}

// __name__ and __qualname__ must stay str, as for Python functions.
template <std::size_t Offset>
PyObject* get_text(PyObject* self, void*) noexcept {
    // Returns a new reference; make_function fills every slot, and the setters never store null.
    PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset);
    Py_INCREF(value);
    return value;
}

template <std::size_t Offset>
int set_text(PyObject* self, PyObject* value, void* attribute) {
    // A null value means deletion, refused with the same text as a non-str; the attribute name
    // comes from the getset closure. str subclasses are accepted.
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object",
                     static_cast<const char*>(attribute));
        return -1;
    }
    PyObject** slot = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset);
    // The new value is stored before the old one is released, so code run by the old value's
    // deallocation sees a valid slot.
    PyObject* old = *slot;
    Py_INCREF(value);
    *slot = value;
    Py_XDECREF(old);
    return 0;
}

// __module__ and __doc__ take any value; deleting stores None.
template <std::size_t Offset>
int set_any(PyObject* self, PyObject* value, void*) {
    PyObject** slot = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset);
    PyObject* old = *slot;
    // Deletion stores None: after del f.__doc__, f.__doc__ reads None.
    if (!value) value = Py_None;
    Py_INCREF(value);
    *slot = value;
    Py_XDECREF(old);
    return 0;
}

// Pickled by reference, as Python functions are: pickle stores module and qualified name.
PyObject* function_reduce(PyObject* self, PyObject*) {
    PyObject* qualname = as_function(self)->qualname;
    // A str result makes pickle treat the object as a global named by that string in its
    // __module__.
    Py_INCREF(qualname);
    return qualname;
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Byte offsets of the four text fields, passed as template arguments so one getter and two setters
// serve all of them.
constexpr std::size_t kName = offsetof(FunctionObject, name);
constexpr std::size_t kQualname = offsetof(FunctionObject, qualname);
constexpr std::size_t kModule = offsetof(FunctionObject, module);
constexpr std::size_t kDoc = offsetof(FunctionObject, doc);

PyGetSetDef function_getset[] = {
    {"__name__", get_text<kName>, set_text<kName>, nullptr, const_cast<char*>("__name__")},
    {"__qualname__", get_text<kQualname>, set_text<kQualname>, nullptr,
     const_cast<char*>("__qualname__")},
    {"__module__", get_text<kModule>, set_any<kModule>, nullptr, nullptr},
    {"__doc__", get_text<kDoc>, set_any<kDoc>, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// These members tell PyType_FromSpec where each instance keeps its vectorcall pointer and its
// __dict__.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_getset, function_getset},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {0, nullptr},
};

// HAVE_VECTORCALL makes the interpreter use the stored pointer; METHOD_DESCRIPTOR lets
// obj.method() calls pass obj as the first argument without building a bound method.
PyType_Spec function_spec = {
    nullptr,  // "<module>.function", set by init_function_type
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR,
    function_slots,
};

}  // namespace

void init_function_type() {
    // Later calls keep the first type. The name is a function-local static because the spec keeps
    // only the pointer; it is formed from module_name() on the first call, so the module name must
    // already be set.
    if (g_function_type) return;
    static const std::string type_name = std::string(module_name()) + ".function";
    function_spec.name = type_name.c_str();
    g_function_type =
        reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&function_spec)).release());
}

Ref make_function(const FunctionDef& def, PyObject* data) {
    Ref name = check(PyUnicode_InternFromString(def.name));
    // Without a qualname, the name object serves both attributes.
    Ref qualname = def.qualname ? check(PyUnicode_FromString(def.qualname)) : name;
    Ref doc = def.doc ? check(PyUnicode_FromString(def.doc)) : none();
    // Each function reports the module's name as __module__, whatever def it was built from.
    Ref module = check(PyUnicode_InternFromString(module_name()));

    // The memory comes zero-filled and GC-tracked; the fields are moved out of Refs only after
    // every check above has passed, so a failure there leaves nothing to release by hand.
    Ref self = check(PyType_GenericAlloc(g_function_type, 0));
    FunctionObject* f = as_function(self.get());
    f->vectorcall = function_vectorcall;
    f->body = def.body;
    f->name = name.release();
    f->qualname = qualname.release();
    f->module = module.release();
    f->doc = doc.release();
    // data arrives borrowed and gains its own reference here; nullptr is stored as is.
    Py_XINCREF(data);
    f->data = data;
    return self;
}

PyObject* function_data(PyObject* function) noexcept {
    return as_function(function)->data;
}

Name n_cached_property{"cached_property"};

Ref make_class(const char* name, std::span<const FunctionDef> methods) {
    // The namespace gets __module__ and __qualname__ preset, so the class reports the module's
    // name and the plain class name.
    Ref namespace_dict = check(PyDict_New());
    Ref module = check(PyUnicode_FromString(module_name()));
    Ref qualname = check(PyUnicode_FromString(name));
    check_status(PyDict_SetItemString(namespace_dict.get(), "__module__", module.get()));
    check_status(PyDict_SetItemString(namespace_dict.get(), "__qualname__", qualname.get()));
    for (const FunctionDef& def : methods) {
        Ref method = make_function(def);
        if (def.classmethod) method = check(PyClassMethod_New(method.get()));
        if (def.cached_property) {
            // The module's own binding, as the class body of a compiled module would use it;
            // type() then calls its __set_name__.
            Ref cached_property = global(n_cached_property);
            method = check(PyObject_CallOneArg(cached_property.get(), method.get()));
        }
        check_status(PyDict_SetItemString(namespace_dict.get(), def.name, method.get()));
    }
    // 's(O)O' builds the three arguments: the name as str, a one-item tuple holding object, and
    // the namespace; make_class("Track", defs) thus acts like type('Track', (object,), ns).
    return check(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O)O", name,
                                       reinterpret_cast<PyObject*>(&PyBaseObject_Type),
                                       namespace_dict.get()));
}

void add_function(const FunctionDef& def) {
    // Stored under def.name in the module dict, replacing any earlier binding of that name.
    Ref function = make_function(def);
    set_global(def.name, function.get());
}

}  // namespace capi
