// Pickling of the native types, the way compiled extension types pickle, so that stored pickles
// keep loading:
//   __reduce__ (named __reduce_cython__) -> (unpickle, (type, checksum, state))
//                                        or (unpickle, (type, checksum, None), state)
// where state is the tuple of all fields sorted by name (a host subclass appends its __dict__)
// and checksum is the first 28 bits of the SHA-256 of the sorted names joined by spaces. On
// load the SHA-1 and MD5 forms are accepted too; anything else is a pickle.PickleError.
#pragma once

#include <cstdint>
#include <span>

#include "capi/args.hpp"
#include "capi/globals.hpp"
#include "capi/python.hpp"
#include "capi/ref.hpp"

namespace capi::pickling {

struct Field {
    const char* name;
    Ref (*get)(PyObject* self);
    void (*set)(PyObject* self, PyObject* value);  // converts and stores; may throw
    bool is_object;  // an object-typed field: when any is not None the state goes to setstate
};

struct Spec {
    Name& unpickle_name;            // module-level reconstruction function, e.g. __pyx_unpickle_X
    std::span<const Field> fields;  // in code-point order of their names
    std::uint32_t checksums[3];     // SHA-256, SHA-1, MD5 of the joined names (28 bits each)
    PyTypeObject* const* type;      // the native type whose tp_new makes a blank instance
};

// __reduce_cython__ / __reduce__.
Ref reduce(PyObject* self, const Spec& spec);
// __setstate_cython__ / __setstate__: one argument, a tuple (or None).
Ref setstate(PyObject* self, const Call& call, const Spec& spec);
// The body of the module-level reconstruction function (type, checksum, state).
Ref unpickle(const Call& call, const Spec& spec);

// The three entry points of a type whose instances all pickle with one spec.
template <const Spec& S>
Ref reduce_method(PyObject* self, const Call& call) {
    expect_no_arguments("__reduce_cython__", call);
    return reduce(self, S);
}
template <const Spec& S>
Ref setstate_method(PyObject* self, const Call& call) {
    return setstate(self, call, S);
}
template <const Spec& S>
Ref unpickle_function(const Call& call) {
    return unpickle(call, S);
}

// After the type is made: __reduce__ and __setstate__ become the same objects as the
// __reduce_cython__ / __setstate_cython__ methods, as for compiled extension types.
void alias_reduce_methods(PyTypeObject* type);

}  // namespace capi::pickling
