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

#include "core/numeric.hpp"
#include "host/call.hpp"
#include "host/convert.hpp"
#include "host/dispatch.hpp"
#include "host/function.hpp"
#include "host/globals.hpp"
#include "host/pickling.hpp"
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

inline host::Name n_statistics{"statistics"};
inline host::Name n_mean{"mean"};
inline host::Name n_variance{"variance"};
inline host::Name n_sin{"sin"};
inline host::Name n_buffs{"BUFFS"};
inline host::Name n_dualr{"DUALR"};
inline host::Name n_box{"box"};
inline host::Name n_filter{"filter"};
inline host::Name n_compute_next_cx{"compute_next_cx"};
inline host::Name n_compute_speed{"compute_speed"};
inline host::Name n_init_kalman{"init_kalman"};
inline host::Name n_append_height{"append_height"};
inline host::Name n_append_class{"append_class"};
inline host::Name n_correct_buff{"correct_buff"};
inline host::Name n_update_undefinite{"_update_undefinite"};
inline host::Name n_update_definite{"_update_definite"};
inline host::Name n_measurement{"measurement"};
inline host::Name n_delta_t{"delta_t"};
inline host::Name n_delta_time{"delta_time"};
inline host::Name n_y_offset{"y_offset"};
inline host::Name n_clas{"clas"};
inline host::Name n_match_value{"match_value"};
inline host::Name n_xy{"xy"};
inline host::Name n_info{"info"};
inline host::Name n_captured{"captured"};

inline TrackPayload& payload(PyObject* self) {
    return host::as<TrackObject>(self)->data;
}

// Only a track of exactly the module's type runs its named steps natively (host/dispatch.hpp).
inline bool is_plain(PyObject* self) {
    return host::is_native(self, module_state().track_type);
}

// A named step: `native` for a plain track, else self.<name>(...) through the host's lookup.
template <class Native, class ByName>
decltype(auto) step(PyObject* self, Native&& native, ByName&& by_name) {
    return host::dispatch(self, module_state().track_type, std::forward<Native>(native),
                          std::forward<ByName>(by_name));
}

inline host::Ref or_none(const host::Ref& ref) {
    return ref ? ref : host::none();
}

// The track's filter; a track that has not taken its first update has none, and reading its
// motion is refused rather than reading a missing filter.
inline FilterPayload& motion(PyObject* self) {
    const host::Ref& filter = payload(self).kalman_filter;
    if (!filter || filter.is_none()) {
        host::raise_format(PyExc_RuntimeError,
                           "Track %d has no motion filter: it has not taken an update yet",
                           static_cast<int>(payload(self).id));
    }
    return host::as<FilterObject>(filter.get())->data;
}

// track_score.cpp: the histories and the exact statistics
host::Ref list_field(const host::Ref& list, const char* attribute);
void bounded_append(PyObject* list, PyObject* item);
host::Ref list_item(PyObject* list, Py_ssize_t index);
host::Ref statistics_call(host::Name& function, PyObject* data);
bool exact_int_list(const host::Ref& list);
bool native_heights(PyObject* list, std::array<int32_t, kHistoryLength>& out, std::size_t& n);
double mean_height(PyObject* self);
host::Ref mean_height_int(PyObject* self);
double height_variance(PyObject* height, double mean);
int64_t saturate(PyObject* integer);
int64_t abs_difference(PyObject* a, PyObject* b);
int64_t abs_difference(int64_t a, PyObject* b);
// track_update.cpp: the motion helpers, the update steps and the methods that run them
double next_cx_value(PyObject* self, float delta_time);
host::Ref next_cx_object(PyObject* self, float delta_time);
float compute_speed_value(PyObject* self, int32_t new_x, float delta_time);
void init_kalman_native(PyObject* self, PyObject* cx, PyObject* w);
void append_int(const host::Ref& list, int32_t value);
void append_height_step(PyObject* self, PyObject* height);
void append_class_step(PyObject* self, PyObject* clas);
void init_kalman_step(PyObject* self, PyObject* cx, PyObject* w);
bool class_in(PyObject* owner_attribute_list, int32_t clas);
host::Ref class_list(host::Name& name);
void correct_buff_native(PyObject* self, float delta_time, PyObject* y_offset);
void correct_buff_step(PyObject* self, float delta_time, int y_offset);
void promote_if_stable(PyObject* self);
bool native_history(const host::Ref& list);
void append_native(PyObject* list, int32_t value);
void update_undefinite(PyObject* self, float delta_time, int32_t clas, PyObject* box_argument);
void update_definite(PyObject* self, float delta_time, int32_t clas, PyObject* box);
void check_box_argument(PyObject* box);
host::Ref update_undefinite_method(PyObject* self, const host::Call& call);
host::Ref update_definite_method(PyObject* self, const host::Call& call);
host::Ref match_value_method(PyObject* self, const host::Call& call);
host::Ref init_kalman_method(PyObject* self, const host::Call& call);
host::Ref append_feature_method(PyObject* self, const host::Call& call);
host::Ref append_height_method(PyObject* self, const host::Call& call);
host::Ref append_class_method(PyObject* self, const host::Call& call);
host::Ref compute_speed_method(PyObject* self, const host::Call& call);
host::Ref compute_next_cx_method(PyObject* self, const host::Call& call);
host::Ref correct_buff_method(PyObject* self, const host::Call& call);
// track.cpp: construction, properties, text, pickling
void reset_track(TrackPayload& p, int32_t id);
int track_init(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* get_captured(PyObject* self, void*) noexcept;
host::Ref info_property(PyObject* self);
PyObject* get_xy(PyObject* self, void*);
host::Ref box_property(PyObject* self);
PyObject* get_box(PyObject* self, void*);
PyObject* get_info(PyObject* self, void*);
PyObject* track_str(PyObject* self);
host::Ref get_score(PyObject* self);
void set_score(PyObject* self, PyObject* value);
host::Ref get_state(PyObject* self);
void set_filter(PyObject* self, PyObject* value);
void set_track_height(PyObject* self, PyObject* value);

}  // namespace tracker::track_parts

namespace tracker {
// The association score in double (-1 refuses), for a plain track.
double score(PyObject* self, float delta_time, int32_t clas, PyObject* box);
}  // namespace tracker
