// The module's process-wide state: its classes and the objects they share, set by the
// subsystems' init steps (module.cpp runs them in the order of the import sequence) and kept for
// the life of the process. The module may live in one interpreter per process, so there is one
// state, owned by module.cpp.
#pragma once

#include <memory>

#include "capi/python.hpp"

namespace tracker {

// Buffers a step keeps between frames (of a type of the step's own, erased here), and whether a
// call is using them; see scratch.hpp.
struct ScratchSlot {
    std::unique_ptr<void, void (*)(void*)> buffers{nullptr, nullptr};
    bool in_use = false;
};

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
    // The buffers of the association, the seam merge and the refined seam pairing.
    ScratchSlot match_scratch;
    ScratchSlot merge_scratch;
    ScratchSlot seam_scratch;
};

ModuleState& module_state() noexcept;

}  // namespace tracker
