// What the steps of the per-frame cycle share: reading the track list and the detection records
// the way every step reads them (the specified steps in tracker_core.cpp, the refined ones in
// refined.cpp).
#pragma once

#include <cstdint>

#include "host/ref.hpp"

namespace tracker {

// An element of the track list as the native Track it must be (TypeError otherwise).
PyObject* as_track(PyObject* item);
// The track list as the tracker holds it (self.current_tracks, an exact list); each step reads
// it afresh.
host::Ref track_list(PyObject* self);
// Removes the first entry of `list` that is (or equals) `item`.
void remove_first(PyObject* list, PyObject* item);
// sequence[index]: borrowed from an exact tuple or list, else owned by `holder`.
PyObject* item_at(PyObject* sequence, Py_ssize_t index, host::Ref& holder);

// A detection box read as native numbers when its elements are plain ints that the scoring can
// use exactly; anything else is scored through the host-level path, which reports its errors.
struct Detection {
    int64_t x = 0, y = 0;
    double height = 0.0;
    bool exact_width = false;  // box[2] an exact int too: a track's update converts it natively

    bool read(PyObject* box);
};

}  // namespace tracker
