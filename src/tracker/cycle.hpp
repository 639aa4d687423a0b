// What the files of the Tracker class share: attribute access as the host does it, the track
// list and the detection records read the way every step reads them (cycle.cpp), and the methods
// defined outside tracker_core.cpp (which builds the class).
#pragma once

#include <cstdint>

#include "capi/args.hpp"
#include "capi/errors.hpp"
#include "capi/globals.hpp"
#include "capi/ref.hpp"

namespace tracker {

extern capi::Name n_current_tracks;

inline capi::Ref attr(PyObject* self, capi::Name& name) {
    return capi::get_attr(self, name);
}
inline void set_attr(PyObject* self, capi::Name& name, PyObject* value) {
    capi::check_status(PyObject_SetAttr(self, name.get(), value));
}
inline bool truth(PyObject* value) {
    return capi::check_status(PyObject_IsTrue(value)) == 1;
}

// What the tracker's instance dict holds under `name`, or an empty Ref when it holds nothing
// there or the object has no instance dict. No attribute lookup: a host subclass's __getattr__
// never sees the name. For the opt-in settings, which a tracker holds only when given.
capi::Ref instance_value(PyObject* self, capi::Name& name);

// The Tracker class (for the native-or-override test of its steps).
PyTypeObject* tracker_class();

// An element of the track list as the native Track it must be (TypeError otherwise).
PyObject* as_track(PyObject* item);
// The track list as the tracker holds it (self.current_tracks, an exact list); each step reads
// it afresh.
capi::Ref track_list(PyObject* self);
// Removes the first entry of `list` that is (or equals) `item`.
void remove_first(PyObject* list, PyObject* item);
// Removes `track`, which a walk over `list` has just found at `index`, as remove_first does.
// list.index compares every earlier entry with the track; when that entry is another object and
// neither its type nor the track's has an equality other than object's (identity), the
// comparison is false and runs no Python code, so the first match is `index` itself and no
// search is needed.
void remove_walked_track(PyObject* list, PyObject* track, Py_ssize_t index);
// sequence[index]: borrowed from an exact tuple or list, else owned by `holder`.
PyObject* item_at(PyObject* sequence, Py_ssize_t index, capi::Ref& holder);

// association.cpp
capi::Ref tracker_match(const capi::Call& call);
capi::Ref tracker_meta_match(const capi::Call& call);
// seam.cpp
capi::Ref tracker_right_offset(const capi::Call& call);
capi::Ref tracker_detect(const capi::Call& call);
capi::Ref possible_filter(const capi::Call& call);

}  // namespace tracker
