// The motion filters: KalmanFilter, a general linear Kalman filter over host arrays, and
// Filter, its three-state horizontal-motion model (centre, speed, width) with fixed-size native
// storage, of which every track owns one.
#pragma once

#include <array>
#include <cstdint>

#include <Eigen/Core>

#include "capi/native.hpp"
#include "capi/ref.hpp"

namespace tracker {

// The fields of a KalmanFilter in declaration order.
enum KalmanField : int {
    kTransitionMatrix,
    kObservationMatrix,
    kTransitionCovariance,
    kObservationCovariance,
    kTransitionOffset,
    kObservationOffset,
    kInitialStateMean,
    kInitialStateCovariance,
    kKalmanGains,
    kCurrentStateMean,
    kCurrentStateCovariance,
    kKalmanFieldCount,
};

// A KalmanFilter keeps the host objects it was given, without copying them.
struct KalmanPayload {
    std::array<capi::Ref, kKalmanFieldCount> fields;

    int traverse(visitproc visit, void* arg) {
        for (capi::Ref& field : fields)
            CAPI_VISIT_REF(field);
        return 0;
    }
    void clear() {
        for (capi::Ref& field : fields)
            field = capi::Ref();
    }
};

// The Filter's model and state, all 3x3 / 3-vectors, never host arrays.
struct MotionModel {
    Eigen::Matrix3d transition_matrix;
    Eigen::Matrix3d observation_matrix;
    Eigen::Matrix3d transition_covariance;
    Eigen::Matrix3d observation_covariance;
    Eigen::Vector3d transition_offset;
    Eigen::Vector3d observation_offset;
    Eigen::Vector3d initial_state_mean;
    Eigen::Matrix3d initial_state_covariance;
    Eigen::Matrix3d kalman_gains;
    bool has_gains;  // kalman_gains is None until the first step
    Eigen::Vector3d current_state_mean;
    Eigen::Matrix3d current_state_covariance;
};

struct FilterPayload {
    KalmanPayload unused;  // the general fields; a Filter keeps its model natively instead
    MotionModel model;
    // Mirrors of the state after every step, read by the owning track.
    int32_t current_cx;
    float current_cv;
    int32_t current_width;

    int traverse(visitproc visit, void* arg) { return unused.traverse(visit, arg); }
    void clear() { unused.clear(); }
};

struct KalmanFilterObject {
    PyObject_HEAD KalmanPayload data;
};

struct FilterObject {
    PyObject_HEAD FilterPayload data;
};

PyTypeObject* kalman_filter_type() noexcept;
PyTypeObject* filter_type() noexcept;

// Sets up a Filter for a target first seen at `cx` with `width` (what Filter(cx, width) does).
void reset_filter(FilterPayload& filter, double cx, double width);
// One predict + correct step with measurement (cx, speed, width) after `delta_t`, then the
// mirrors; raises (host error) when a mirror overflows. The filter's own type's steps are used:
// call only for filters whose _filter_predict/_filter_correct are the module's.
void step_filter(FilterPayload& filter, const Eigen::Vector3d& measurement, double delta_t);
// Refreshes current_cx / current_cv / current_width from the state vector.
void cache_state(FilterPayload& filter);

// The refined mode's motion model on a Filter. Fitted, a filter measures the centre and the
// width with the given variances (px^2) and the speed only through the centres: its row of the
// observation matrix is zero, so the observed speed a track computes has no weight. The
// speed's variance is reset to its prior; the state mean is kept.
void fit_filter(FilterPayload& filter, double position_variance, double width_variance);
// The measurement variances of a fitted filter, set on every frame so that a changed setting
// reaches the tracks fitted before the change.
void set_measurement_noise(FilterPayload& filter, double position_variance, double width_variance);
bool filter_fitted(const FilterPayload& filter);
// The process noise of a constant-speed model over `delta_t` ms: the speed drifts as a random
// walk of spectral density `acceleration_noise` (px^2/ms^3), the width of `width_drift`
// (px^2/ms).
void set_process_noise(FilterPayload& filter, double acceleration_noise, double width_drift,
                       double delta_t);
// A pure prediction step over `delta_t` (the time step written into the transition matrix as
// a full step does), then the mirrors; the gain is kept. A prediction the mirrors cannot hold
// raises with the filter's state left as it was.
void predict_filter(FilterPayload& filter, double delta_t);

}  // namespace tracker
