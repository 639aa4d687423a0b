// The native-or-override choice, made in one place.
//
// The module calls some methods of its native types by name, as a compiled module calls
// self.step(...): a host subclass may redefine them (or set them on its instances) and the
// module must honour that. Only an object of exactly the native type runs its steps natively;
// for an instance of a host subclass every named step goes through the host's lookup.
//
// The by-name branch runs Python code, which may free anything the caller borrowed: callers hold
// owned references (Ref) to what they use afterwards, re-read sizes and indices, and drop native
// caches after it.
#pragma once

#include "capi/python.hpp"

namespace capi {

inline bool is_native(PyObject* self, PyTypeObject* type) noexcept {
    return Py_TYPE(self) == type;
}

// native() for an object of exactly `type`, else by_name(); both return the same type.
template <class Native, class ByName>
decltype(auto) dispatch(PyObject* self, PyTypeObject* type, Native&& native, ByName&& by_name) {
    if (is_native(self, type)) return native();
    return by_name();
}

}  // namespace capi
