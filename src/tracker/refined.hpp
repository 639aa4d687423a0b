// The refined tracking mode: opt-in changes to the specified cycle, each under its own key of the
// settings dict a tracker is built with ({"refine": True} turns on the recommended set; explicit
// keys override it). A tracker built without them has no `refined` attribute and runs the
// specified steps unchanged; each step asks settings_of() for the keys it reads and hands over
// to its refined variant, defined beside it, only for what a refinement changes: the seam
// pairing in seam.cpp, the association in association.cpp, the counters, pruning and output in
// tracker_core.cpp.
//
// Per track the mode keeps the consecutive frames without a detection in the track's
// `disappear_cnt` (pickled with it; the specified steps never touch it) and the detections taken
// in its `match_cnt`.
#pragma once

#include <cstdint>

#include "capi/ref.hpp"

namespace tracker::refined {

struct Settings {
    // Seam merge: halves paired one-to-one by vertical overlap, merged into their union box.
    bool seam_pairing = false;
    // Association: the assignment with the most pairs, then the least summed score, per
    // connected block of admissible pairs (greedy in detection order otherwise).
    bool optimal_assignment = false;
    // Admissible pairs: centre distances within these (px, inclusive) besides the specified
    // score's own gates (250 and 200 px).
    int64_t gate_x = 250;
    int64_t gate_y = 200;
    // Gates that follow the track's size: within gate_size times its filtered width
    // horizontally and its (truncated) mean height vertically (0: off).
    double gate_size = 0.0;
    // The motion filter fitted to the detector: it measures centre and width with these
    // standard deviations (px), its speed drifts as a random walk of this spectral density
    // (px^2/ms^3, scaled by each frame's interval), and a track without a detection takes a
    // pure prediction step.
    bool fitted_filter = false;
    double position_noise = 1.0;
    double width_noise = 1.0;
    double acceleration_noise = 3e-7;
    // A track's row follows its detections through an exponential smoother with this time
    // constant (ms; 0: the detection's row, as specified), predicted along the path for the
    // classes that follow it (Track.BUFFS).
    double vertical_smoothing = 0.0;
    // Coasting predicted from the filter's double state instead of its truncated mirrors.
    bool exact_coast = false;
    // Pruning of tracks that went this many frames without a detection (0: off) at a border
    // they do not move away from, and of any track past coast_limit such frames (0: off).
    int64_t exit_prune = 0;
    int64_t coast_limit = 0;
    // Output: tracks with a detection in the last output_age frames (0: all) and at least
    // output_hits detections; under detection_box a track reports the box it took this frame.
    int64_t output_age = 0;
    int64_t output_hits = 1;
    bool detection_box = false;
    // New tracks open for detections whose centre column is at least this (640: the right
    // window only, as specified; 0: anywhere in the field).
    int64_t open_column = 640;
    // The tracker has the `refined` attribute: the per-track counters are kept.
    bool present = false;

    bool reshapes_match() const {
        return optimal_assignment || gate_x < 250 || gate_y < 200 || gate_size > 0.0 ||
               detection_box || fitted_filter || vertical_smoothing > 0.0;
    }
    bool prunes() const { return exit_prune > 0 || coast_limit > 0; }
    bool filters_output() const { return output_age > 0 || output_hits > 1 || detection_box; }
};

// The frame interval the refined steps that read time take (the fitted filter, the row
// smoother, the scores and gates of the refined association, coasting): the frame's own where
// it is a positive number of ms up to kLongestInterval, zero where the clock stood still or
// stepped back or the interval is not a number (the state is held, nothing extrapolated), and
// kLongestInterval beyond it (a pause longer than a minute leaves nothing to extrapolate
// anyway, and the filter's variances stay far from overflow).
inline constexpr float kLongestInterval = 60000.0F;
inline float elapsed(float delta_time) {
    if (!(delta_time > 0.0F)) return 0.0F;
    return delta_time < kLongestInterval ? delta_time : kLongestInterval;
}

// The `refined` attribute of a tracker built with the settings dict `args` (an exact dict): a
// new dict of every key's value, or an empty Ref when every refinement is off.
capi::Ref settings_from_args(PyObject* args);
// The steps of a frame that read refined settings; each key of the settings table names the
// steps that read it, and a step reads only those (the others keep their specified values).
enum Step : unsigned {
    kSeamStep = 1U << 0,
    kMatchStep = 1U << 1,
    kCoastStep = 1U << 2,
    kPruneStep = 1U << 3,
    kOutputStep = 1U << 4,
    kOpenStep = 1U << 5,
    kEveryStep = (1U << 6) - 1,
};
// The settings of a tracker, read from its instance dict (no attribute lookup, so a host
// subclass's __getattr__ never sees the name); only the keys `steps` read are read.
Settings settings_of(PyObject* tracker, unsigned steps = kEveryStep);

// The dual-window detections with seam pairing: unpaired left records, unpaired right records
// (already in frame columns), then one merged record per pair.
capi::Ref pair_seam_halves(PyObject* left_outs, PyObject* right_outs);  // seam.cpp

// tracker_core.cpp: counts a frame without a detection for every track of `tracks` that did not
// take one, and resets the count of those that did.
void count_unmatched(PyObject* tracks);

// Removes the tracks the pruning settings end (after the specified pruning).
void prune(PyObject* tracks, const Settings& s);

// Appends to `result` the info of every track of `tracks` the output settings show.
void report(PyObject* tracks, PyObject* result, const Settings& s);

}  // namespace tracker::refined
