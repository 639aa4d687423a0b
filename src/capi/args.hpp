// The one argument parser. Every callable of the module declares its parameters once, as a
// Signature, and the parser binds a call to them with the texts a compiled extension module
// reports:
//   "f() takes exactly 2 positional arguments (1 given)"      count (exactly/at least/at most)
//   "f() got an unexpected keyword argument 'x'"
//   "f() got multiple values for keyword argument 'x'"
//   "Argument 'x' has incorrect type (expected list, got tuple)"   exact-type parameters
// Checks run in that order, and numeric parameters are converted (in parameter order) before
// the exact-type tests, as such a module does.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "capi/python.hpp"
#include "capi/ref.hpp"

namespace capi {

enum class Kind : std::uint8_t {
    Object,   // any object, passed through
    Exact,    // exactly `type` (no subclass); None only when `none_ok`
    Int32,    // 32-bit int conversion
    Double,   // float conversion
    Float32,  // float conversion, narrowed
};

struct Param {
    const char* name;
    Kind kind = Kind::Object;
    bool required = true;
    PyTypeObject* type = nullptr;  // Kind::Exact
    bool none_ok = false;          // Kind::Exact
    double fallback = 0.0;         // numeric kinds: the value of an omitted optional parameter
};

// Shorthands for declaring parameters.
constexpr Param object(const char* name) {
    return {.name = name};
}
constexpr Param optional(const char* name) {
    return {.name = name, .required = false};
}
inline Param exact(const char* name, PyTypeObject* type, bool none_ok = false,
                   bool required = true) {
    return {
        .name = name, .kind = Kind::Exact, .required = required, .type = type, .none_ok = none_ok};
}
constexpr Param int32(const char* name) {
    return {.name = name, .kind = Kind::Int32};
}
constexpr Param int32(const char* name, int32_t fallback) {
    return {.name = name,
            .kind = Kind::Int32,
            .required = false,
            .fallback = static_cast<double>(fallback)};
}
constexpr Param float64(const char* name) {
    return {.name = name, .kind = Kind::Double};
}
constexpr Param float32(const char* name) {
    return {.name = name, .kind = Kind::Float32};
}

struct Signature {
    const char* name;  // the bare function name used in messages
    std::span<const Param> params;
    bool star_args = false;    // surplus positionals collected into a tuple
    bool star_kwargs = false;  // unknown keywords collected into a dict
};

// One bound argument: the object (borrowed from the call; nullptr when an optional parameter
// was omitted) and, for numeric kinds, its converted value.
struct Arg {
    PyObject* object = nullptr;
    union {
        int32_t i32;
        double f64;
        float f32;
    };
    Arg() : f64(0.0) {}
    bool given() const noexcept { return object != nullptr; }
    // The object, or `fallback` (borrowed) when the parameter was omitted.
    PyObject* or_else(PyObject* fallback) const noexcept { return object ? object : fallback; }
};

// A vectorcall-convention call: positionals, then the keyword values named by `kwnames`.
struct Call {
    PyObject* self;  // the function or bound instance the call came through
    PyObject* const* args;
    Py_ssize_t nargs;
    PyObject* kwnames;  // tuple or nullptr
};

struct Bound {
    Ref star_args;    // set when the signature has star_args
    Ref star_kwargs;  // set when the signature has star_kwargs
};

// Binds `call` to `sig`, filling `out` (one Arg per parameter). Throws ErrorAlreadySet.
void bind(const Signature& sig, const Call& call, Arg* out, Bound* rest = nullptr);

template <std::size_t N>
struct Args {
    std::array<Arg, N> values;
    const Arg& operator[](std::size_t i) const { return values[i]; }
};

template <std::size_t N>
Args<N> parse(const std::array<Param, N>& params, const char* name, const Call& call) {
    Args<N> out;
    bind(Signature{name, params}, call, out.values.data());
    return out;
}

// The same for the (tuple, dict) convention of tp_new/tp_init.
void bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, Arg* out);

template <std::size_t N>
Args<N> parse_tuple(const std::array<Param, N>& params, const char* name, PyObject* args,
                    PyObject* kwargs) {
    Args<N> out;
    bind_tuple(Signature{name, params}, args, kwargs, out.values.data());
    return out;
}

// A callable that takes no arguments at all.
void expect_no_arguments(const char* name, const Call& call);

}  // namespace capi
