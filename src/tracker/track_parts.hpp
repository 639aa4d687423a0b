// What the Track files share (internal to them): track.cpp holds the type, its construction,
// properties, text and pickling; track_update.cpp the motion helpers, the update steps and the
// methods that run them; track_score.cpp the height and class histories, the exact statistics
// and the association score.
#pragma once

#include <array>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <span>

#include "capi/call.hpp"
#include "capi/convert.hpp"
#include "capi/dispatch.hpp"
#include "capi/function.hpp"
#include "capi/globals.hpp"
#include "capi/pickling.hpp"
#include "core/numeric.hpp"
#include "tracker/deps.hpp"
#include "tracker/motion_filter.hpp"
#include "tracker/subsystems.hpp"
#include "tracker/track.hpp"

namespace tracker::track_parts {

constexpr Py_ssize_t kHistoryLength = 3;

// The vertical path y = A sin(B x + C) + D of BUFFS classes while they coast.
constexpr double kPathA = 71.3123166;
constexpr double kPathB = 0.0103128545;
constexpr double kPathC = -1.069477199;
constexpr double kPathD = 256.637925;
constexpr int kCoastOffsetBuffs = 100;
constexpr int kCoastOffsetDualr = 0;

inline capi::Name n_statistics{"statistics"};
inline capi::Name n_mean{"mean"};
inline capi::Name n_variance{"variance"};
inline capi::Name n_sin{"sin"};
inline capi::Name n_buffs{"BUFFS"};
inline capi::Name n_dualr{"DUALR"};
inline capi::Name n_box{"box"};
inline capi::Name n_filter{"filter"};
inline capi::Name n_compute_next_cx{"compute_next_cx"};
inline capi::Name n_compute_speed{"compute_speed"};
inline capi::Name n_init_kalman{"init_kalman"};
inline capi::Name n_append_height{"append_height"};
inline capi::Name n_append_class{"append_class"};
inline capi::Name n_correct_buff{"correct_buff"};
inline capi::Name n_update_undefinite{"_update_undefinite"};
inline capi::Name n_update_definite{"_update_definite"};
inline capi::Name n_measurement{"measurement"};
inline capi::Name n_delta_t{"delta_t"};
inline capi::Name n_delta_time{"delta_time"};
inline capi::Name n_y_offset{"y_offset"};
inline capi::Name n_clas{"clas"};
inline capi::Name n_match_value{"match_value"};
inline capi::Name n_xy{"xy"};
inline capi::Name n_info{"info"};
inline capi::Name n_captured{"captured"};

inline TrackPayload& payload(PyObject* self) {
    return capi::as<TrackObject>(self)->data;
}

// Only a track of exactly the module's type runs its named steps natively (capi/dispatch.hpp).
inline bool is_plain(PyObject* self) {
    return capi::is_native(self, module_state().track_type);
}

// A named step: `native` for a plain track, else self.<name>(...) through the host's lookup.
template <class Native, class ByName>
decltype(auto) step(PyObject* self, Native&& native, ByName&& by_name) {
    return capi::dispatch(self, module_state().track_type, std::forward<Native>(native),
                          std::forward<ByName>(by_name));
}

inline capi::Ref or_none(const capi::Ref& ref) {
    return ref ? ref : capi::none();
}

// The track's filter; a track that has not taken its first update has none, and reading its
// motion is refused rather than reading a missing filter.
inline FilterPayload& motion(PyObject* self) {
    const capi::Ref& filter = payload(self).kalman_filter;
    if (!filter || filter.is_none()) {
        capi::raise_format(PyExc_RuntimeError,
                           "Track %d has no motion filter: it has not taken an update yet",
                           static_cast<int>(payload(self).id));
    }
    return capi::as<FilterObject>(filter.get())->data;
}

// track_score.cpp: the histories and the exact statistics
capi::Ref list_field(const capi::Ref& list, const char* attribute);
void bounded_append(PyObject* list, PyObject* item);
capi::Ref list_item(PyObject* list, Py_ssize_t index);
capi::Ref statistics_call(capi::Name& function, PyObject* data);
bool exact_int_list(const capi::Ref& list);
bool native_heights(PyObject* list, std::array<int32_t, kHistoryLength>& out, std::size_t& n);
double mean_height(PyObject* self);
capi::Ref mean_height_int(PyObject* self);
double height_variance(PyObject* height, double mean);
int64_t saturate(PyObject* integer);
int64_t abs_difference(PyObject* a, PyObject* b);
int64_t abs_difference(int64_t a, PyObject* b);
// track_update.cpp: the motion helpers, the update steps and the methods that run them
double next_cx_value(PyObject* self, float delta_time);
capi::Ref next_cx_object(PyObject* self, float delta_time);
float compute_speed_value(PyObject* self, int32_t new_x, float delta_time);
void init_kalman_native(PyObject* self, PyObject* cx, PyObject* w);
void append_int(const capi::Ref& list, int32_t value);
void append_height_step(PyObject* self, PyObject* height);
void append_class_step(PyObject* self, PyObject* clas);
void init_kalman_step(PyObject* self, PyObject* cx, PyObject* w);
bool class_in(PyObject* owner_attribute_list, int32_t clas);
capi::Ref class_list(capi::Name& name);
void correct_buff_native(PyObject* self, float delta_time, PyObject* y_offset);
void correct_buff_step(PyObject* self, float delta_time, int y_offset);
void promote_if_stable(PyObject* self);
bool native_history(const capi::Ref& list);
void append_native(PyObject* list, int32_t value);
// `read`: the box as DetectionBox::read gives it.
void update_undefinite(PyObject* self, float delta_time, int32_t clas, PyObject* box_argument,
                       const std::optional<DetectionBox>& read);
void update_definite(PyObject* self, float delta_time, int32_t clas, PyObject* box,
                     const std::optional<DetectionBox>& read);
void check_box_argument(PyObject* box);
capi::Ref update_undefinite_method(PyObject* self, const capi::Call& call);
capi::Ref update_definite_method(PyObject* self, const capi::Call& call);
capi::Ref match_value_method(PyObject* self, const capi::Call& call);
capi::Ref init_kalman_method(PyObject* self, const capi::Call& call);
capi::Ref append_feature_method(PyObject* self, const capi::Call& call);
capi::Ref append_height_method(PyObject* self, const capi::Call& call);
capi::Ref append_class_method(PyObject* self, const capi::Call& call);
capi::Ref compute_speed_method(PyObject* self, const capi::Call& call);
capi::Ref compute_next_cx_method(PyObject* self, const capi::Call& call);
capi::Ref correct_buff_method(PyObject* self, const capi::Call& call);
// track.cpp: construction, properties, text, pickling
void reset_track(TrackPayload& p, int32_t id);
int track_init(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* get_captured(PyObject* self, void*) noexcept;
capi::Ref info_property(PyObject* self);
PyObject* get_xy(PyObject* self, void*);
capi::Ref box_property(PyObject* self);
PyObject* get_box(PyObject* self, void*);
PyObject* get_info(PyObject* self, void*);
PyObject* track_str(PyObject* self);
capi::Ref get_score(PyObject* self);
void set_score(PyObject* self, PyObject* value);
capi::Ref get_state(PyObject* self);
void set_filter(PyObject* self, PyObject* value);
void set_track_height(PyObject* self, PyObject* value);

}  // namespace tracker::track_parts

namespace tracker {
// The association score in double (-1 refuses), for a plain track.
double score(PyObject* self, float delta_time, int32_t clas, PyObject* box);
}  // namespace tracker
