// The refined tracking mode's settings (refined.hpp): the table of keys, what {"refine": True}
// turns on, and the reading of a tracker's `refined` dict. The steps themselves live beside the
// steps they refine: the seam pairing in seam.cpp, the association in association.cpp, the
// counters, pruning and output in tracker_core.cpp.

#include "tracker/refined.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "capi/convert.hpp"
#include "capi/globals.hpp"
#include "tracker/cycle.hpp"

namespace tracker::refined {
namespace {

capi::Name n_refined{"refined"};

// ---- settings -------------------------------------------------------------------------------

// Under {"refine": True}: the recommended set, tuned over a grid of frame intervals, crowds and
// detector noise levels (playfield.matrix) and over real games (playfield.games), on seeds that
// are never reported.
Settings recommended() {
    Settings s;
    s.seam_pairing = true;
    s.optimal_assignment = true;
    s.gate_x = 120;
    s.gate_y = 60;
    s.gate_size = 1.3;
    s.fitted_filter = true;
    s.acceleration_noise = 1e-6;
    s.vertical_smoothing = 30.0;
    s.exact_coast = true;
    s.exit_prune = 1;
    s.coast_limit = 30;
    s.output_age = 4;
    s.output_hits = 2;
    s.open_column = 0;
    return s;
}

// One row per key: its name, the Settings member it sets (one of the three), the steps that
// read it, and for a number the largest value it takes. A key's specified value is the member's
// value in Settings{}, its value under {"refine": True} the member's in recommended().
struct Key {
    capi::Name name;
    bool Settings::* flag = nullptr;
    int64_t Settings::* count = nullptr;
    double Settings::* real = nullptr;
    unsigned steps = 0;
    double most = 0.0;
};
Key flag(const char* name, bool Settings::* member, unsigned steps) {
    return {capi::Name{name}, member, nullptr, nullptr, steps};
}
// Counts take any int >= 0 that fits in 64 bits: they are compared, never added to.
Key count(const char* name, int64_t Settings::* member, unsigned steps) {
    return {capi::Name{name}, nullptr, member, nullptr, steps};
}
Key real(const char* name, double Settings::* member, unsigned steps, double most) {
    return {capi::Name{name}, nullptr, nullptr, member, steps, most};
}
// The largest noise settings: squared (measurement noise) or scaled by the cube of the longest
// interval (acceleration noise), they stay far inside the double range, so a filter fitted under
// them remains finite and comes back once they are lowered. The others are only compared or
// divide a bounded interval: any finite value is safe.
constexpr double kMostMeasurementNoise = 1e4;   // px; a variance of 1e8 px^2
constexpr double kMostAccelerationNoise = 1.0;  // px^2/ms^3; 7.2e13 px^2 over a minute
constexpr double kAnyFinite = std::numeric_limits<double>::max();
// In the order the refinements act within a frame (the order of the `refined` dict).
std::array<Key, 17> keys{{
    flag("seam_pairing", &Settings::seam_pairing, kSeamStep),
    flag("optimal_assignment", &Settings::optimal_assignment, kMatchStep),
    count("gate_x", &Settings::gate_x, kMatchStep),
    count("gate_y", &Settings::gate_y, kMatchStep),
    flag("fitted_filter", &Settings::fitted_filter, kMatchStep | kCoastStep),
    real("position_noise", &Settings::position_noise, kMatchStep, kMostMeasurementNoise),
    real("width_noise", &Settings::width_noise, kMatchStep, kMostMeasurementNoise),
    real("acceleration_noise", &Settings::acceleration_noise, kMatchStep, kMostAccelerationNoise),
    real("vertical_smoothing", &Settings::vertical_smoothing, kMatchStep, kAnyFinite),
    flag("exact_coast", &Settings::exact_coast, kCoastStep),
    count("exit_prune", &Settings::exit_prune, kPruneStep),
    count("coast_limit", &Settings::coast_limit, kPruneStep),
    count("output_age", &Settings::output_age, kOutputStep),
    count("output_hits", &Settings::output_hits, kOutputStep),
    flag("detection_box", &Settings::detection_box, kMatchStep | kOutputStep),
    count("open_column", &Settings::open_column, kOpenStep),
    real("gate_size", &Settings::gate_size, kMatchStep, kAnyFinite),
}};
capi::Name n_refine{"refine"};

// Sets the key's member of `s` from a host value, with the key's checks.
void parse_value(const Key& key, PyObject* value, Settings& s) {
    const char* name = key.name.text();
    if (key.flag) {
        if (value == Py_True || value == Py_False) {
            s.*key.flag = value == Py_True;
        } else {
            const capi::Ref held = capi::Ref::borrow(value);
            s.*key.flag = capi::check_status(PyObject_IsTrue(value)) != 0;
        }
        return;
    }
    if (key.count) {
        if (!PyLong_Check(value)) {
            PyErr_Format(PyExc_TypeError, "refined setting '%s' must be an int, not %.200s", name,
                         Py_TYPE(value)->tp_name);
            capi::throw_error_set();
        }
        const long long number = PyLong_AsLongLong(value);
        if (number == -1 && PyErr_Occurred()) capi::throw_error_set();
        if (number < 0) {
            PyErr_Format(PyExc_ValueError, "refined setting '%s' must be >= 0, not %lld", name,
                         number);
            capi::throw_error_set();
        }
        s.*key.count = number;
        return;
    }
    if (!PyLong_Check(value) && !PyFloat_Check(value)) {
        PyErr_Format(PyExc_TypeError, "refined setting '%s' must be a number, not %.200s", name,
                     Py_TYPE(value)->tp_name);
        capi::throw_error_set();
    }
    // An int or float (or a subclass of either) converts without running Python code.
    const double number = PyFloat_Check(value) ? PyFloat_AS_DOUBLE(value) : PyLong_AsDouble(value);
    if (number == -1.0 && PyErr_Occurred()) capi::throw_error_set();
    if (!std::isfinite(number) || number < 0.0) {
        PyErr_Format(PyExc_ValueError, "refined setting '%s' must be a finite number >= 0", name);
        capi::throw_error_set();
    }
    if (number > key.most) {
        const capi::Ref most = capi::from_double(key.most);
        PyErr_Format(PyExc_ValueError, "refined setting '%s' must be at most %R", name, most.get());
        capi::throw_error_set();
    }
    s.*key.real = number;
}

// Every key read by one of `steps` that is present in `dict` overrides its value in `s`.
void read_keys(PyObject* dict, Settings& s, unsigned steps) {
    for (Key& key : keys) {
        if (!(key.steps & steps)) continue;
        PyObject* given = PyDict_GetItemWithError(dict, key.name.get());
        if (given) {
            parse_value(key, given, s);
        } else if (PyErr_Occurred()) {
            capi::throw_error_set();
        }
    }
}

bool same_value(const Key& key, const Settings& a, const Settings& b) {
    if (key.flag) return a.*key.flag == b.*key.flag;
    if (key.count) return a.*key.count == b.*key.count;
    return a.*key.real == b.*key.real;
}

capi::Ref host_value(const Key& key, const Settings& s) {
    if (key.flag) return capi::boolean(s.*key.flag);
    if (key.count) return capi::from_int(s.*key.count);
    return capi::from_double(s.*key.real);
}

}  // namespace

capi::Ref settings_from_args(PyObject* args) {
    PyObject* refine = PyDict_GetItemWithError(args, n_refine.get());
    if (!refine && PyErr_Occurred()) capi::throw_error_set();
    const bool on = refine && capi::check_status(PyObject_IsTrue(capi::Ref::borrow(refine).get()));
    Settings chosen = on ? recommended() : Settings{};
    read_keys(args, chosen, kEveryStep);
    const Settings specified;
    bool any = false;
    for (const Key& key : keys)
        any = any || !same_value(key, chosen, specified);
    if (!any) return {};
    capi::Ref dict = capi::check(PyDict_New());
    for (Key& key : keys) {
        capi::Ref value = host_value(key, chosen);
        capi::check_status(PyDict_SetItem(dict.get(), key.name.get(), value.get()));
    }
    return dict;
}

Settings settings_of(PyObject* tracker, unsigned steps) {
    const capi::Ref held = instance_value(tracker, n_refined);
    if (!held) return {};
    PyObject* stored = held.get();
    if (!PyDict_Check(stored)) {
        PyErr_Format(PyExc_TypeError, "Tracker.refined must be a dict, not %.200s",
                     Py_TYPE(stored)->tp_name);
        capi::throw_error_set();
    }
    Settings s;
    read_keys(stored, s, steps);
    s.present = true;
    return s;
}

}  // namespace tracker::refined
