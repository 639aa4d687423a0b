// Track: one followed target. Its record, lifecycle (tentative -> confirmed), scoring of new
// detections and motion helpers. The tracker reaches the internal operations (update,
// set_match_flag) and the native scoring through the functions declared here.
#pragma once

#include <cstdint>
#include <optional>

#include <Eigen/Core>

#include "capi/native.hpp"
#include "capi/ref.hpp"
#include "core/scoring.hpp"

namespace tracker {

enum : int32_t { kUndefinite = 10, kDefinite = 20 };

struct TrackPayload {
    int32_t state;
    int32_t id;
    int32_t clas;
    float score;
    int32_t match_cnt;
    bool match_flag;
    bool capture_flag;
    int32_t disappear_cnt;
    bool reserve_flag;
    capi::Ref kalman_filter;  // a Filter (or host subclass of it), or None before the first update
    int32_t cy;
    capi::Ref track_height;   // carried in the pickled state only
    capi::Ref track_heights;  // host list of the last three box heights, oldest first
    capi::Ref track_class;    // host list of the last three tentative class ids, oldest first
    // The box [cx, cy, w, h] of the detection the track took in the current frame, kept for the
    // refined output; not pickled, cleared with the match flag.
    int32_t detection_box[4] = {0, 0, 0, 0};
    bool has_detection_box = false;
    // The host ints the last info record held for the id, row, width and mean height, reused
    // while their values hold (an id never changes, the others seldom do): the record's only
    // allocations are then its tuple, the centre and the two floats. Not pickled.
    struct CachedInt {
        capi::Ref object;
        int32_t value = 0;
    };
    CachedInt info_ints[4];

    int traverse(visitproc visit, void* arg) {
        CAPI_VISIT_REF(kalman_filter);
        CAPI_VISIT_REF(track_height);
        CAPI_VISIT_REF(track_heights);
        CAPI_VISIT_REF(track_class);
        return 0;
    }
    void clear() {
        kalman_filter = capi::Ref();
        track_height = capi::Ref();
        track_heights = capi::Ref();
        track_class = capi::Ref();
    }
};

struct TrackObject {
    PyObject_HEAD TrackPayload data;
};

PyTypeObject* track_type() noexcept;

inline TrackPayload& track_payload(PyObject* track) {
    return capi::as<TrackObject>(track)->data;
}

// A detection box [cx, cy, w, h] read in place: an exact list whose first four items are exact
// ints in the 32-bit range. Reading it runs no Python code and cannot fail; a box of any other
// form is read through the host's conversions, with their errors.
struct DetectionBox {
    int32_t cx, cy, width, height;

    static std::optional<DetectionBox> read(PyObject* box);
};

// The association score of a detection against a track: -1 for no match, else the weighted
// distance (>= 0, lower is better).
capi::Ref match_value(PyObject* track, float delta_time, int32_t clas, PyObject* box);
// The same as the tracker uses it, narrowed to float32; a host subclass's match_value is called
// by name with the keywords delta_time, clas and box.
float association_score(PyObject* track, float delta_time, int32_t clas, PyObject* box);
// update(delta_time, clas=None, box=None, score=None): arguments checked by the caller (clas an
// exact int or None, box an exact list or None, score an exact float or None).
void update(PyObject* track, double delta_time, PyObject* clas, PyObject* box, PyObject* score);
// The same with a detection's class and score already narrowed (the association step); `read`
// is the box as DetectionBox::read gave it, when the caller has read it already.
void update_with_detection(PyObject* track, double delta_time, int32_t clas, PyObject* box,
                           float score, const std::optional<DetectionBox>& read = std::nullopt);
// Clearing the match flag also forgets the detection box.
void set_match_flag(PyObject* track, bool flag);
// The coasting step of a confirmed track predicted from the filter's double state (x, v, w):
// measurement [x + delta_time * v, v, w], then the vertical path correction as in the
// specified coasting step.
void coast_on_state(PyObject* track, float delta_time);
// The coasting step of the fitted filter: a pure prediction, then the vertical path
// correction as in the specified coasting step.
void coast_predicted(PyObject* track, float delta_time);
// The refined vertical smoother, after a track took a detection: its row becomes
// prior + gain * (detection row - prior), rounded half up, where the prior is its row
// before the update, moved along the path y(x) from the centre before the update to the centre
// after it when its class is one of Track.BUFFS.
void smooth_row(PyObject* track, int32_t cx_before, int32_t cy_before, double gain);
// The track's filter, or null before its first update.
struct FilterPayload;
FilterPayload* track_filter(PyObject* track);

// What scoring one track needs within a frame, read once: valid until the track is updated
// (after which its match flag refuses every further detection of the frame).
struct ScoreView : core::scoring::TrackView {
    // The filtered width (px), as the track's box reports it.
    int32_t width;
    // Its update with a box of exact ints runs no Python code either: its class history holds
    // exact ints too (no host object to compare or drop).
    bool pure_update;
};
// Fills `view` and returns true when the track is a plain Track whose score can be computed
// from native values alone (its own filter and a height history of 32-bit ints); false when
// scoring must go through association_score.
bool prepare_score(PyObject* track, float delta_time, ScoreView& view);
// The score of a detection (class, centre x, centre y, height) against a prepared track:
// -1 or the weighted distance, exactly as association_score computes it.
using core::scoring::prepared_score;

// The host-visible properties, through the host's lookup for a subclass.
capi::Ref track_xy(PyObject* track);
capi::Ref track_info(PyObject* track);
// info[:3] + (box[0], box[1], box[2], box[3]) + info[7:] of the track's `info`.
capi::Ref track_info_with_box(PyObject* track, const int32_t box[4]);
bool track_captured(PyObject* track);
// The filter's state mean (x, v, w); refused for a track that has no filter yet.
const Eigen::Vector3d& track_state_mean(PyObject* track);

}  // namespace tracker
