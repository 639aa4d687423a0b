#include <array>

#include "host/convert.hpp"
#include "host/errors.hpp"
#include "host/globals.hpp"
#include "tracker/subsystems.hpp"
#include "tracker/track.hpp"

namespace tracker {
namespace {

// The enum class and its two members, kept so that handing a native state to the host does not
// go through the enum's value lookup.

}  // namespace

void init_track_state(ModuleState& state) {
    host::Ref enum_module = host::check(PyImport_ImportModule("enum"));
    host::Ref int_flag = host::check(PyObject_GetAttrString(enum_module.get(), "IntFlag"));
    host::Ref members = host::check(
        Py_BuildValue("[(si)(si)]", "UNDEFINITE", int{kUndefinite}, "DEFINITE", int{kDefinite}));
    host::Ref positional = host::check(Py_BuildValue("(sO)", "TrackState", members.get()));
    host::Ref keywords = host::check(Py_BuildValue("{ss}", "module", "tracker"));
    host::Ref track_state =
        host::check(PyObject_Call(int_flag.get(), positional.get(), keywords.get()));

    // From 3.11 on, iterating a flag class yields only its single-bit members; 10 and 20 have two
    // bits each, so the class would iterate as empty. Listing them as canonical members restores
    // the iteration and len() the host sees on 3.10 (definition order).
    host::Ref names = host::check(PyObject_GetAttrString(track_state.get(), "_member_names_"));
    if (PyList_Check(names.get()) && PyList_GET_SIZE(names.get()) == 0) {
        host::Ref all = host::check(PyObject_GetAttrString(track_state.get(), "__members__"));
        host::Ref keys = host::check(PySequence_List(all.get()));
        host::check_status(PyList_SetSlice(names.get(), 0, 0, keys.get()));
    }

    host::Ref undefinite = host::check(PyObject_GetAttrString(track_state.get(), "UNDEFINITE"));
    host::Ref definite = host::check(PyObject_GetAttrString(track_state.get(), "DEFINITE"));
    host::set_global("TrackState", track_state.get());
    host::set_global("UNDEFINITE", undefinite.get());
    host::set_global("DEFINITE", definite.get());
    state.track_state = track_state.release();
    state.undefinite = undefinite.release();
    state.definite = definite.release();
}

host::Ref track_state_object(int state) {
    if (state == kUndefinite) return host::Ref::borrow(module_state().undefinite);
    if (state == kDefinite) return host::Ref::borrow(module_state().definite);
    host::Ref value = host::from_int(state);
    return host::check(PyObject_CallOneArg(module_state().track_state, value.get()));
}

}  // namespace tracker
