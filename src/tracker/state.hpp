// The module's process-wide state: its classes and the objects they share, set by the
// subsystems' init steps (module.cpp runs them in the order of the import sequence) and kept for
// the life of the process. The module may live in one interpreter per process, so there is one
// state, owned by module.cpp.
#pragma once

#include "capi/python.hpp"

namespace tracker {

struct ModuleState {
    PyObject* module = nullptr;  // the module object, once its body has run
    // Set by init_motion_filter, init_track, init_detector.
    PyTypeObject* kalman_filter_type = nullptr;
    PyTypeObject* filter_type = nullptr;
    PyTypeObject* track_type = nullptr;
    PyTypeObject* predictor_type = nullptr;
    // Set by init_track_state: the TrackState enum and its two members.
    PyObject* track_state = nullptr;
    PyObject* undefinite = nullptr;
    PyObject* definite = nullptr;
    // Set by init_tracker: the Tracker class and the shared default of its settings dict.
    PyObject* tracker_class = nullptr;
    PyObject* default_args = nullptr;
};

ModuleState& module_state() noexcept;

}  // namespace tracker
