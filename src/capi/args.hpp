// The one argument parser. Every callable of the module declares its parameters once, each
// with the C++ type its argument binds to (capi::parameters below), and a call binds to named,
// typed values, with the texts a compiled extension module reports:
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
#include <tuple>
#include <type_traits>
#include <utility>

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
    bool keyword_only = false;     // bound by keyword alone; such parameters come last
};

// An object parameter that may be omitted: `object` is null then.
struct Omittable {
    PyObject* object = nullptr;
    bool given() const noexcept { return object != nullptr; }
    // The object, or `fallback` (borrowed) when the parameter was omitted.
    PyObject* or_else(PyObject* fallback) const noexcept { return object ? object : fallback; }
};

// A parameter together with the C++ type its argument binds to: PyObject* (borrowed from the
// call), Omittable, int32_t, double or float (converted).
template <class T>
struct Typed {
    Param param;

    // The same parameter, which a call may omit.
    Typed<Omittable> omittable() const
        requires std::is_same_v<T, PyObject*>
    {
        Param p = param;
        p.required = false;
        return {p};
    }
    // The same optional parameter, which a call can pass by keyword only.
    Typed<Omittable> keyword_only() const
        requires std::is_same_v<T, Omittable>
    {
        Param p = param;
        p.keyword_only = true;
        return {p};
    }
};

// Parameter declarations.
constexpr Typed<PyObject*> object(const char* name) {
    return {{.name = name}};
}
// Exactly `type`, no subclass.
inline Typed<PyObject*> exact(const char* name, PyTypeObject* type) {
    return {{.name = name, .kind = Kind::Exact, .type = type}};
}
// Exactly `type`, or None.
inline Typed<PyObject*> exact_or_none(const char* name, PyTypeObject* type) {
    return {{.name = name, .kind = Kind::Exact, .type = type, .none_ok = true}};
}
constexpr Typed<int32_t> int32(const char* name) {
    return {{.name = name, .kind = Kind::Int32}};
}
constexpr Typed<double> float64(const char* name) {
    return {{.name = name, .kind = Kind::Double}};
}
// An optional float parameter and its value when omitted.
constexpr Typed<double> float64(const char* name, double fallback) {
    return {{.name = name, .kind = Kind::Double, .required = false, .fallback = fallback}};
}
constexpr Typed<float> float32(const char* name) {
    return {{.name = name, .kind = Kind::Float32}};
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
// The same for the (tuple, dict) convention of tp_new/tp_init.
void bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, Arg* out);

template <class T>
T bound_value(const Arg& arg) {
    if constexpr (std::is_same_v<T, PyObject*>) {
        return arg.object;
    } else if constexpr (std::is_same_v<T, Omittable>) {
        return Omittable{arg.object};
    } else if constexpr (std::is_same_v<T, int32_t>) {
        return arg.i32;
    } else if constexpr (std::is_same_v<T, double>) {
        return arg.f64;
    } else {
        static_assert(std::is_same_v<T, float>);
        return arg.f32;
    }
}

// A callable's parameters, declared once; a call binds to a tuple of typed values, one per
// parameter in order:
//
//     static const auto kParams = capi::parameters("match", capi::object("self"),
//         capi::exact_or_none("detect_outs", &PyList_Type), capi::float32("delta_time"));
//     const auto [self, detect_outs, delta_time] = kParams.bind(call);
template <class... T>
class Parameters {
  public:
    Parameters(const char* name, Typed<T>... params) : name_(name), params_{params.param...} {}

    std::tuple<T...> bind(const Call& call) const {
        std::array<Arg, sizeof...(T)> args;
        capi::bind(Signature{name_, params_}, call, args.data());
        return values(args, std::index_sequence_for<T...>{});
    }
    // The (tuple, dict) convention of tp_init.
    std::tuple<T...> bind(PyObject* args, PyObject* kwargs) const {
        std::array<Arg, sizeof...(T)> bound;
        bind_tuple(Signature{name_, params_}, args, kwargs, bound.data());
        return values(bound, std::index_sequence_for<T...>{});
    }

  private:
    template <std::size_t... I>
    static std::tuple<T...> values(const std::array<Arg, sizeof...(T)>& args,
                                   std::index_sequence<I...>) {
        return {bound_value<T>(args[I])...};
    }

    const char* name_;
    std::array<Param, sizeof...(T)> params_;
};

template <class... T>
Parameters<T...> parameters(const char* name, Typed<T>... params) {
    return Parameters<T...>(name, params...);
}

// A callable that takes no arguments at all.
void expect_no_arguments(const char* name, const Call& call);

}  // namespace capi
