/*
 * Binds a vectorcall-style call (positionals, then keyword values named by a tuple) to a declared
 * parameter list, producing one Arg per parameter and raising the same TypeError texts a compiled
 * extension module would. bind fills positionals by index, collects surplus positionals and
 * unknown keywords when the signature asks for them, and matches the remaining parameters by
 * keyword. It then converts numeric arguments in parameter order, and only after that checks
 * exact-type parameters. bind_tuple lays the (tuple, dict) convention out in the same call form,
 * so both conventions go through one algorithm.
 */
#include "capi/args.hpp"

#include <vector>

#include "capi/convert.hpp"
#include "capi/errors.hpp"

namespace capi {
namespace {

// The parameters a call can pass by position: all but the keyword-only ones at the end.
Py_ssize_t positional_params(const Signature& sig) {
    Py_ssize_t count = 0;
    for (const Param& p : sig.params)
        count += p.keyword_only ? 0 : 1;
    return count;
}

// Builds the count message from the positional parameters only. Example: for (a, b, c=optional)
// with 1 given, required is 2 and the text is "at least 2 positional arguments (1 given)"; with 4
// given it reads "at most 3". When every positional parameter is required and there is no
// star_args, it says "exactly".
[[noreturn]] void raise_count(const Signature& sig, Py_ssize_t found) {
    Py_ssize_t required = 0;
    for (const Param& p : sig.params)
        required += p.required && !p.keyword_only ? 1 : 0;
    const Py_ssize_t total = positional_params(sig);
    const bool exact = !sig.star_args && required == total;
    Py_ssize_t expected = found < required ? required : total;
    const char* bound = exact ? "exactly" : (found < required ? "at least" : "at most");
    // %.1s prints "" or "s", so a count of one reads "argument" and any other count reads
    // "arguments".
    raise_format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 sig.name, bound, expected, expected == 1 ? "" : "s", found);
}

Py_ssize_t find_param(const Signature& sig, PyObject* keyword) {
    for (std::size_t i = 0; i < sig.params.size(); ++i) {
        if (PyUnicode_CompareWithASCIIString(keyword, sig.params[i].name) == 0) {
            return static_cast<Py_ssize_t>(i);
        }
    }
    return -1;
}

// Keyword values follow the positionals in call.args, in kwnames order, so the value for
// kwnames[j] sits at args[nargs + j]. Returns a borrowed value, or nullptr when there are no
// keywords or none matches.
PyObject* find_keyword(const Call& call, const char* name) {
    if (!call.kwnames) return nullptr;
    const Py_ssize_t count = PyTuple_GET_SIZE(call.kwnames);
    for (Py_ssize_t j = 0; j < count; ++j) {
        if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(call.kwnames, j), name) == 0) {
            return call.args[call.nargs + j];
        }
    }
    return nullptr;
}

// An omitted optional parameter (null object) takes its fallback, narrowed to the parameter's
// kind. A given numeric argument is converted and may throw, while Object and Exact arguments keep
// only their object.
void convert(const Param& param, Arg& arg) {
    if (!arg.object) {
        switch (param.kind) {
            case Kind::Int32:
                arg.i32 = static_cast<int32_t>(param.fallback);
                break;
            case Kind::Float32:
                arg.f32 = static_cast<float>(param.fallback);
                break;
            default:
                arg.f64 = param.fallback;
                break;
        }
        return;
    }
    switch (param.kind) {
        case Kind::Int32:
            arg.i32 = to_int32(arg.object);
            break;
        case Kind::Double:
            arg.f64 = to_double(arg.object);
            break;
        case Kind::Float32:
            arg.f32 = to_float32(arg.object);
            break;
        case Kind::Object:
        case Kind::Exact:
            break;
    }
}

}  // namespace

void bind(const Signature& sig, const Call& call, Arg* out, Bound* rest) {
    const auto total = static_cast<Py_ssize_t>(sig.params.size());
    const Py_ssize_t by_position = positional_params(sig);
    // Too many positionals is reported before any keyword is looked at.
    if (call.nargs > by_position && !sig.star_args) raise_count(sig, call.nargs);

    // Example: with by_position 3 and 5 positionals under star_args, positional is 3 and the other
    // 2 go to the surplus tuple.
    const Py_ssize_t positional = call.nargs < by_position ? call.nargs : by_position;
    for (Py_ssize_t i = 0; i < positional; ++i)
        out[i].object = call.args[i];
    if (sig.star_args && rest) {
        const Py_ssize_t surplus = call.nargs - positional;
        // PyTuple_SET_ITEM steals a reference, hence the increment for items borrowed from the
        // call; with no surplus the tuple is empty.
        rest->star_args = check(PyTuple_New(surplus));
        for (Py_ssize_t i = 0; i < surplus; ++i) {
            PyObject* item = call.args[positional + i];
            Py_INCREF(item);
            PyTuple_SET_ITEM(rest->star_args.get(), i, item);
        }
    }

    const Py_ssize_t keywords = call.kwnames ? PyTuple_GET_SIZE(call.kwnames) : 0;
    Py_ssize_t bound_by_keyword = 0;
    // Parameters not filled by position, keyword-only ones included, look for a keyword of their
    // name. A missing required one is reported as a count error, with its index given as the
    // number passed.
    for (Py_ssize_t i = positional; i < total; ++i) {
        const Param& param = sig.params[static_cast<std::size_t>(i)];
        if (PyObject* value = keywords ? find_keyword(call, param.name) : nullptr) {
            out[i].object = value;
            ++bound_by_keyword;
        } else if (param.required) {
            raise_count(sig, i);
        }
    }

    if (sig.star_kwargs && rest) rest->star_kwargs = check(PyDict_New());
    // Runs only when some keyword did not bind a parameter above. A keyword whose index is at
    // least positional was already bound and is skipped. One naming a parameter filled by position
    // gives "multiple values", e.g. f(1, a=2) for f(a, b). An unknown name (-1) is an error unless
    // the signature collects extras in star_kwargs.
    if (keywords > bound_by_keyword) {
        for (Py_ssize_t j = 0; j < keywords; ++j) {
            PyObject* keyword = PyTuple_GET_ITEM(call.kwnames, j);
            const Py_ssize_t index = find_param(sig, keyword);
            if (index >= positional) continue;
            if (index >= 0) {
                raise_format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                             sig.name, keyword);
            }
            if (!sig.star_kwargs) {
                raise_format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                             sig.name, keyword);
            }
            if (rest) {
                check_status(
                    PyDict_SetItem(rest->star_kwargs.get(), keyword, call.args[call.nargs + j]));
            }
        }
    }

    // All conversions run before any exact-type test, so a bad numeric argument is reported ahead
    // of a wrong type elsewhere.
    for (Py_ssize_t i = 0; i < total; ++i)
        convert(sig.params[static_cast<std::size_t>(i)], out[i]);
    for (Py_ssize_t i = 0; i < total; ++i) {
        const Param& param = sig.params[static_cast<std::size_t>(i)];
        // An omitted exact parameter has no object and is not type-checked.
        if (param.kind == Kind::Exact && out[i].object) {
            require_argument(out[i].object, param.type, param.name, param.none_ok);
        }
    }
}

void bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, Arg* out) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t keywords = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    // Without keywords, the tuple's own item array serves as the argument vector.
    if (keywords == 0) {
        bind(sig, Call{nullptr, PySequence_Fast_ITEMS(args), nargs, nullptr}, out);
        return;
    }
    // Constructors called with keywords are rare; laying the call out in vectorcall form keeps
    // one binding algorithm.
    std::vector<PyObject*> flat(static_cast<std::size_t>(nargs + keywords));
    for (Py_ssize_t i = 0; i < nargs; ++i)
        flat[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
    // The keys get new references owned by the kwnames tuple; the values stay borrowed.
    Ref kwnames = check(PyTuple_New(keywords));
    Py_ssize_t position = 0, j = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
        Py_INCREF(key);
        PyTuple_SET_ITEM(kwnames.get(), j, key);
        flat[static_cast<std::size_t>(nargs + j)] = value;  // kept alive by `kwargs`
        ++j;
    }
    // No Bound is passed, so this path collects neither surplus positionals nor extra keywords.
    bind(sig, Call{nullptr, flat.data(), nargs, kwnames.get()}, out);
}

// Positionals are reported first; when only keywords are given, the first keyword name appears in
// the message.
void expect_no_arguments(const char* name, const Call& call) {
    if (call.nargs > 0) {
        raise_format(PyExc_TypeError, "%.200s() takes exactly 0 positional arguments (%zd given)",
                     name, call.nargs);
    }
    if (call.kwnames && PyTuple_GET_SIZE(call.kwnames) > 0) {
        raise_format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name,
                     PyTuple_GET_ITEM(call.kwnames, 0));
    }
}

}  // namespace capi
