// The host facilities the module uses, imported in a fixed order and bound in the module
// namespace, where the code looks them up at call time.

#include <cstdlib>
#include <initializer_list>

#include "capi/convert.hpp"
#include "capi/errors.hpp"
#include "capi/globals.hpp"
#include "tracker/deps.hpp"
#include "tracker/subsystems.hpp"

namespace tracker {
namespace {

capi::Name n_np{"np"}, n_datetime{"datetime"}, n_now{"now"}, n_print{"print"}, n_logger{"_logger"},
    n_error{"error"};

// `import module` or `import module as alias`.
void import_as(const char* module_name, const char* alias) {
    capi::Ref name = capi::check(PyUnicode_FromString(module_name));
    capi::Ref module = capi::check(
        PyImport_ImportModuleLevelObject(name.get(), capi::module_dict(), nullptr, nullptr, 0));
    capi::set_global(alias, module.get());
}

// `from module import a, b`: a missing name is the import error the host would see.
void import_from(const char* module_name, std::initializer_list<const char*> names) {
    capi::Ref name = capi::check(PyUnicode_FromString(module_name));
    capi::Ref from_list = capi::check(PyList_New(0));
    for (const char* item : names) {
        capi::Ref text = capi::check(PyUnicode_FromString(item));
        capi::check_status(PyList_Append(from_list.get(), text.get()));
    }
    capi::Ref module = capi::check(PyImport_ImportModuleLevelObject(name.get(), capi::module_dict(),
                                                                    nullptr, from_list.get(), 0));
    for (const char* item : names) {
        PyObject* value = PyObject_GetAttrString(module.get(), item);
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) capi::throw_error_set();
            PyErr_Clear();
            capi::raise_format(PyExc_ImportError, "cannot import name %s", item);
        }
        capi::Ref owned = capi::Ref::steal(value);
        capi::set_global(item, owned.get());
    }
}

}  // namespace

namespace deps {

capi::Ref np() {
    return capi::global(n_np);
}

capi::Ref now() {
    capi::Ref datetime = capi::global(n_datetime);
    capi::Ref method = capi::get_attr(datetime.get(), n_now);
    return capi::check(PyObject_CallNoArgs(method.get()));
}

void print(PyObject* object) {
    capi::Ref function = capi::builtin(n_print);
    capi::check(PyObject_CallOneArg(function.get(), object));
}

void print(const char* text) {
    capi::Ref line = capi::from_text(text);
    print(line.get());
}

void log_error(PyObject* message) {
    capi::Ref logger = capi::global(n_logger);
    capi::Ref error = capi::get_attr(logger.get(), n_error);
    capi::check(PyObject_CallOneArg(error.get(), message));
}

}  // namespace deps

void import_dependencies(ModuleState&) {
    import_as("time", "time");
    import_as("cv2", "cv2");
    import_as("statistics", "statistics");
    // ONNX Runtime's official builds start a telemetry client when imported, which writes a
    // device id under ~/.cache/Microsoft. The documented switch ORT_DISABLE_TELEMETRY=1 acts
    // only if set before that import; a value the host set (even "0") is kept.
    setenv("ORT_DISABLE_TELEMETRY", "1", 0);
    import_as("onnxruntime", "ort");
    import_as("numpy", "np");
    import_from("datetime", {"datetime", "timedelta"});
    import_from("functools", {"cached_property"});
    import_from("pathlib", {"Path"});
    import_from("numpy", {"uint8", "fromfile"});
    import_from("functools", {"wraps"});
}

}  // namespace tracker
