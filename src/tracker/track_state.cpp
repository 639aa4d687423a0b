#include <array>

#include "capi/convert.hpp"
#include "capi/errors.hpp"
#include "capi/globals.hpp"
#include "tracker/subsystems.hpp"
#include "tracker/track.hpp"

namespace tracker {
namespace {

// The enum class and its two members, kept so that handing a native state to the host does not
// go through the enum's value lookup.

}  // namespace

void init_track_state(ModuleState& state) {
    capi::Ref enum_module = capi::check(PyImport_ImportModule("enum"));
    capi::Ref int_flag = capi::check(PyObject_GetAttrString(enum_module.get(), "IntFlag"));
    capi::Ref members = capi::check(
        Py_BuildValue("[(si)(si)]", "UNDEFINITE", int{kUndefinite}, "DEFINITE", int{kDefinite}));
    capi::Ref positional = capi::check(Py_BuildValue("(sO)", "TrackState", members.get()));
    capi::Ref keywords = capi::check(Py_BuildValue("{ss}", "module", "tracker"));
    capi::Ref track_state =
        capi::check(PyObject_Call(int_flag.get(), positional.get(), keywords.get()));

    // From 3.11 on, iterating a flag class yields only its single-bit members; 10 and 20 have two
    // bits each, so the class would iterate as empty. Listing them as canonical members restores
    // the iteration and len() the host sees on 3.10 (definition order).
    capi::Ref names = capi::check(PyObject_GetAttrString(track_state.get(), "_member_names_"));
    if (PyList_Check(names.get()) && PyList_GET_SIZE(names.get()) == 0) {
        capi::Ref all = capi::check(PyObject_GetAttrString(track_state.get(), "__members__"));
        capi::Ref keys = capi::check(PySequence_List(all.get()));
        capi::check_status(PyList_SetSlice(names.get(), 0, 0, keys.get()));
    }

    capi::Ref undefinite = capi::check(PyObject_GetAttrString(track_state.get(), "UNDEFINITE"));
    capi::Ref definite = capi::check(PyObject_GetAttrString(track_state.get(), "DEFINITE"));
    capi::set_global("TrackState", track_state.get());
    capi::set_global("UNDEFINITE", undefinite.get());
    capi::set_global("DEFINITE", definite.get());
    state.track_state = track_state.release();
    state.undefinite = undefinite.release();
    state.definite = definite.release();
}

capi::Ref track_state_object(int state) {
    if (state == kUndefinite) return capi::Ref::borrow(module_state().undefinite);
    if (state == kDefinite) return capi::Ref::borrow(module_state().definite);
    capi::Ref value = capi::from_int(state);
    return capi::check(PyObject_CallOneArg(module_state().track_state, value.get()));
}

}  // namespace tracker
