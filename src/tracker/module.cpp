// The module object: PEP 489 multi-phase initialisation and the import sequence.

#include <atomic>
#include <cstdint>

#include "capi/errors.hpp"
#include "capi/function.hpp"
#include "capi/globals.hpp"
#include "tracker/subsystems.hpp"

namespace tracker {
namespace {

// The module keeps its classes and helpers in process-wide statics, so it may live in one
// interpreter only, and its body runs once. The first interpreter to create it claims it; the
// claim is atomic because interpreters with their own GIL may run the create slot concurrently.
// The state is touched only by the interpreter that holds the claim, under its GIL.
std::atomic<int64_t> g_interpreter_id{-1};
constexpr char kModuleName[] = "tracker";
ModuleState g_state;

// Copies a spec attribute onto the module under the module-level name the import system uses.
void copy_spec_attribute(PyObject* spec, PyObject* module, const char* from, const char* to,
                         bool none_allowed) {
    capi::Ref value = capi::check(PyObject_GetAttrString(spec, from));
    if (!none_allowed && value.is_none()) return;
    capi::check_status(PyObject_SetAttrString(module, to, value.get()));
}

PyObject* create_module(PyObject* spec, PyModuleDef*) {
    return capi::boundary([&]() -> capi::Ref {
        const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
        if (id == -1) capi::throw_error_set();
        int64_t owner = -1;
        if (!g_interpreter_id.compare_exchange_strong(owner, id) && owner != id) {
            capi::raise(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        }
        if (g_state.module) return capi::Ref::borrow(g_state.module);

        capi::Ref name = capi::check(PyObject_GetAttrString(spec, "name"));
        capi::Ref module = capi::check(PyModule_NewObject(name.get()));
        copy_spec_attribute(spec, module.get(), "loader", "__loader__", true);
        copy_spec_attribute(spec, module.get(), "origin", "__file__", true);
        copy_spec_attribute(spec, module.get(), "parent", "__package__", true);
        copy_spec_attribute(spec, module.get(), "submodule_search_locations", "__path__", false);
        return module;
    });
}

void register_in_sys_modules(PyObject* module) {
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    capi::Ref name = capi::check(PyUnicode_FromString(kModuleName));
    PyObject* present = PyDict_GetItemWithError(modules, name.get());
    if (!present && PyErr_Occurred()) capi::throw_error_set();
    if (!present) capi::check_status(PyDict_SetItem(modules, name.get(), module));
}

// Tells the C-API layer when the interpreter begins to exit (see capi/ref.hpp), and lets the
// model runs in flight return (detector.cpp). The callback is registered with atexit, not bound
// in the module namespace.
capi::Ref note_exit(const capi::Call&) {
    __atomic_store_n(&capi::g_exiting, true, __ATOMIC_RELAXED);
    close_model_runs();
    return capi::none();
}

void watch_exit() {
    capi::Ref callback = capi::make_function({"_note_exit", "_note_exit", note_exit});
    capi::Ref atexit = capi::check(PyImport_ImportModule("atexit"));
    capi::check(PyObject_CallMethod(atexit.get(), "register", "O", callback.get()));
}

int exec_module(PyObject* module) {
    if (g_state.module) {
        if (g_state.module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'tracker' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    const int status = capi::boundary_status([&] {
        capi::set_module(module, kModuleName);
        capi::init_function_type();
        register_in_sys_modules(module);
        init_motion_filter(g_state);
        init_track(g_state);
        init_detector(g_state);
        init_track_state(g_state);
        import_dependencies(g_state);
        init_support(g_state);
        init_plot_save(g_state);
        init_test_filter(g_state);
        init_track_class_attributes(g_state);
        init_tracker(g_state);
        init_motion_filter_unpicklers(g_state);
        init_track_unpickler(g_state);
        init_detector_unpickler(g_state);
        watch_exit();
    });
    if (status == 0) {
        Py_INCREF(module);
        g_state.module = module;
    } else if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_ImportError, "init tracker");
    }
    return status;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    // Since 3.12 CPython refuses, with its own text, a module that declares less than this in an
    // interpreter with its own GIL, before the create slot runs. Declaring it lets every
    // interpreter reach the create slot, which refuses all but the first with the module's own
    // text, touching nothing but the atomic claim: no state is ever shared between interpreters.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    kModuleName,
    nullptr,  // the module has no docstring
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

ModuleState& module_state() noexcept {
    return g_state;
}

}  // namespace tracker

PyMODINIT_FUNC PyInit_tracker() {
    return PyModuleDef_Init(&tracker::module_def);
}
