// The set-up steps of each subsystem, called by the module's exec slot in the order of the
// import sequence.
#pragma once

#include "capi/python.hpp"
#include "capi/ref.hpp"
#include "tracker/state.hpp"

namespace tracker {

// TrackState and the module-level UNDEFINITE / DEFINITE.
void init_track_state(ModuleState& state);
// A track state (10 or 20, or any other int) as the host sees it: a TrackState member.
capi::Ref track_state_object(int state);

// The host facilities the module looks up by name at call time (time, cv2, np, datetime, ...).
void import_dependencies(ModuleState& state);

// Logger, _logger, set_logger, timer, usage_time.
void init_support(ModuleState& state);

// KalmanFilter and Filter; test_filter (wrapped by timer, so after init_support); their
// reconstruction functions.
void init_motion_filter(ModuleState& state);
void init_test_filter(ModuleState& state);
void init_motion_filter_unpicklers(ModuleState& state);

// Track; its class attributes BUFFS and DUALR; its reconstruction function.
void init_track(ModuleState& state);
void init_track_class_attributes(ModuleState& state);
void init_track_unpickler(ModuleState& state);

// Predictor; its reconstruction function.
void init_detector(ModuleState& state);
void init_detector_unpickler(ModuleState& state);
// The thread choice of a detector session: `threads` None or an int from 1 to 256, `spinning`
// None or a bool (either may be null: not given); raises TypeError or ValueError naming them.
void check_thread_choice(PyObject* threads, PyObject* spinning, const char* threads_name,
                         const char* spinning_name);
// At interpreter exit: lets the model runs in flight return and holds back later ones.
void close_model_runs();

// plot_save (needs the import of np and cv2 only when called).
void init_plot_save(ModuleState& state);

// possible_filter and Tracker.
void init_tracker(ModuleState& state);

}  // namespace tracker
