/*
 * Creates a heap type from a spec, with an optional single base, and hands its reference to the
 * caller.
 */
#include "capi/native.hpp"

namespace capi {

PyTypeObject* make_native_type(PyType_Spec& spec, PyTypeObject* base) {
    Ref type = base ? check(PyType_FromSpecWithBases(&spec, reinterpret_cast<PyObject*>(base)))
                    : check(PyType_FromSpec(&spec));
    return reinterpret_cast<PyTypeObject*>(type.release());
}

}  // namespace capi
