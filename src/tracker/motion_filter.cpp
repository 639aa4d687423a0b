/*
 * Implements the host types KalmanFilter and its subclass Filter, plus the native Kalman steps
 * that other subsystems call on a Filter's payload. A KalmanFilter keeps its eleven fields as
 * arbitrary host objects, while a Filter keeps a fixed three-state MotionModel of 3x3 matrices and
 * 3-vectors, with int32/float32 mirrors of the state (current_cx, current_cv, current_width).
 * get_field and set_field are the single route between the host view and either storage, and the
 * pickling tables, the constructors and the steps all go through them. A call to filter writes
 * delta_t into transition_matrix(0, 1) and then runs predict and correct natively, over host
 * arrays, or through a subclass's own _filter_predict/_filter_correct. init_motion_filter must run
 * before any other function here, since everything reads the types from module_state().
 */
#include "tracker/motion_filter.hpp"

#include <array>
#include <optional>
#include <string>
#include <type_traits>

#include "capi/arrays.hpp"
#include "capi/call.hpp"
#include "capi/convert.hpp"
#include "capi/dispatch.hpp"
#include "capi/function.hpp"
#include "capi/globals.hpp"
#include "capi/pickling.hpp"
#include "core/kalman.hpp"
#include "tracker/deps.hpp"
#include "tracker/subsystems.hpp"

namespace tracker {
namespace {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstMatrixMap = Eigen::Map<const RowMatrix>;
using ConstVectorMap = Eigen::Map<const Eigen::VectorXd>;

// Indexed by field number: kTransitionMatrix is 0 and the constants follow this order, which
// kModelFields, kalman_init's positional fold and the std::get<kInitialStateMean> lookup all rely
// on.
constexpr const char* kFieldNames[kKalmanFieldCount] = {
    "transition_matrix",      "observation_matrix",       "transition_covariance",
    "observation_covariance", "transition_offset",        "observation_offset",
    "initial_state_mean",     "initial_state_covariance", "kalman_gains",
    "current_state_mean",     "current_state_covariance",
};

// Interned names for the method calls and attribute lookups below.
capi::Name n_filter_predict{"_filter_predict"};
capi::Name n_filter_correct{"_filter_correct"};
capi::Name n_timer{"timer"};
capi::Name n_linalg{"linalg"};
capi::Name n_lin_alg_error{"LinAlgError"};

// PyObject_TypeCheck also accepts host subclasses of Filter; every other self is treated as
// carrying a KalmanFilter payload, so self must be a KalmanFilter or a subclass.
bool is_filter(PyObject* self) {
    return PyObject_TypeCheck(self, module_state().filter_type);
}
// Both casts are unchecked; callers pick one by is_filter first.
KalmanPayload& kalman_of(PyObject* self) {
    return capi::as<KalmanFilterObject>(self)->data;
}
FilterPayload& filter_of(PyObject* self) {
    return capi::as<FilterObject>(self)->data;
}

// ---- host arrays <-> native storage ---------------------------------------------------------

// The shape checks and their messages are core::kalman's; a mismatch is the host's ValueError.
void raise_if_mismatch(const std::optional<std::string>& mismatch) {
    // An empty optional means the shape matched.
    if (mismatch) capi::raise(PyExc_ValueError, mismatch->c_str());
}

capi::Ref matrix_to_host(const Eigen::Matrix3d& m) {
    // Matrix3d is column-major by Eigen's default, so it is copied into row-major order first;
    // element (0, 1) then sits at offset 1, as a host row-major array expects.
    const Eigen::Matrix<double, 3, 3, Eigen::RowMajor> row_major = m;
    return capi::new_double_matrix(row_major.data(), 3, 3);
}
capi::Ref vector_to_host(const Eigen::Vector3d& v) {
    return capi::new_double_vector(v.data(), 3);
}

// The shape is checked before the map is read, so a mismatch raises ValueError and leaves out
// untouched; the row-major map reads host rows into the column-major Matrix3d correctly.
void host_to_matrix(PyObject* value, const char* name, Eigen::Matrix3d& out) {
    capi::DoubleArray array(value);
    raise_if_mismatch(core::kalman::expect_matrix(name, array.shape(), 3, 3));
    out = ConstMatrixMap(array.data(), 3, 3);
}
void host_to_vector(PyObject* value, const char* name, Eigen::Vector3d& out) {
    capi::DoubleArray array(value);
    raise_if_mismatch(core::kalman::expect_vector(name, array.shape(), 3));
    out = ConstVectorMap(array.data(), 3);
}

// Where each field lives in a Filter's native model: a 3x3 matrix or a 3-vector.
struct ModelField {
    // Exactly one of the two members is set in each entry, and get_field/set_field branch on
    // whether matrix is non-null.
    Eigen::Matrix3d MotionModel::* matrix;
    Eigen::Vector3d MotionModel::* vector;
};
// One entry per field number, in kFieldNames order.
constexpr ModelField kModelFields[kKalmanFieldCount] = {
    {&MotionModel::transition_matrix, nullptr},
    {&MotionModel::observation_matrix, nullptr},
    {&MotionModel::transition_covariance, nullptr},
    {&MotionModel::observation_covariance, nullptr},
    {nullptr, &MotionModel::transition_offset},
    {nullptr, &MotionModel::observation_offset},
    {nullptr, &MotionModel::initial_state_mean},
    {&MotionModel::initial_state_covariance, nullptr},
    {&MotionModel::kalman_gains, nullptr},
    {nullptr, &MotionModel::current_state_mean},
    {&MotionModel::current_state_covariance, nullptr},
};

// The host's view of one field: the stored object for a KalmanFilter, a new array made from the
// native model for a Filter.
capi::Ref get_field(PyObject* self, int field) {
    // A KalmanFilter returns its stored object itself, not a copy, so a caller that mutates it
    // changes the field; a Ref that was never set reads as None.
    if (!is_filter(self)) {
        const capi::Ref& value = kalman_of(self).fields[static_cast<std::size_t>(field)];
        return value ? value : capi::none();
    }
    const MotionModel& m = filter_of(self).model;
    // has_gains is false until a correction or an assignment sets it, so the zeroed kalman_gains
    // reads as None before the first step.
    if (field == kKalmanGains && !m.has_gains) return capi::none();
    const ModelField& where = kModelFields[field];
    // A Filter gets a new array on every read, so writing into the result never reaches the native
    // model.
    return where.matrix ? matrix_to_host(m.*where.matrix) : vector_to_host(m.*where.vector);
}

// Stores a host value into one field; a Filter converts it to its fixed shape (ValueError
// naming the shape otherwise). Only the gain may be None there.
void set_field(PyObject* self, int field, PyObject* value) {
    // A KalmanFilter accepts any object here; shapes are only checked when a step reads the
    // fields.
    if (!is_filter(self)) {
        kalman_of(self).fields[static_cast<std::size_t>(field)] = capi::Ref::borrow(value);
        return;
    }
    MotionModel& m = filter_of(self).model;
    // None is accepted only for the gain, where it clears has_gains; for any other field None goes
    // to the conversion like any other value.
    if (field == kKalmanGains && value == Py_None) {
        m.has_gains = false;
        return;
    }
    const ModelField& where = kModelFields[field];
    // The converters raise before assigning, so a rejected value leaves the field as it was.
    if (where.matrix) {
        host_to_matrix(value, kFieldNames[field], m.*where.matrix);
    } else {
        host_to_vector(value, kFieldNames[field], m.*where.vector);
    }
    // has_gains is set only after the conversion succeeded.
    if (field == kKalmanGains) m.has_gains = true;
}

// ---- the general steps over host arrays -----------------------------------------------------

static_assert(std::is_same_v<Py_ssize_t, std::ptrdiff_t>,
              "a host array's dimensions are read as a core::kalman::Shape without copying");

// Operands of one step, read from host objects; shapes are checked (validate_predict /
// validate_correct) before matrix() or vector() is used.
struct Operand {
    // The maps view this array's buffer, so an Operand must outlive every map taken from it; here
    // all of them live within one predict_arrays or correct_arrays call.
    capi::DoubleArray array;
    explicit Operand(PyObject* value) : array(value) {}
    core::kalman::Shape shape() const { return array.shape(); }
    // Maps as row-major with the array's own dimensions; vector() uses the row count only.
    ConstMatrixMap matrix() const { return {array.data(), array.rows(), array.cols()}; }
    ConstVectorMap vector() const { return {array.data(), array.rows()}; }
};

// Messages name the parameters of _filter_predict and _filter_correct.
core::kalman::OperandNames predict_names() {
    // These names replace the defaults in mismatch messages, so errors name the actual parameters
    // of each step.
    core::kalman::OperandNames names;
    names.mean = "current_state_mean";
    names.covariance = "current_state_covariance";
    return names;
}
core::kalman::OperandNames correct_names() {
    core::kalman::OperandNames names;
    names.mean = "predicted_state_mean";
    names.covariance = "predicted_state_covariance";
    return names;
}

// RowMatrix is row-major, so data() is already in the host's row order.
capi::Ref matrix_result(const RowMatrix& m) {
    return capi::new_double_matrix(m.data(), m.rows(), m.cols());
}
capi::Ref vector_result(const Eigen::VectorXd& v) {
    return capi::new_double_vector(v.data(), v.size());
}

// A non-finite innovation covariance has no singular value decomposition; the host's matrix
// library reports it as its LinAlgError, and so does the module.
[[noreturn]] void raise_svd_failure() {
    // Looks the exception class up on every failure through deps::np(); throw_error_set then
    // carries the set error out as a C++ exception.
    capi::Ref np = deps::np();
    capi::Ref linalg = capi::get_attr(np.get(), n_linalg);
    capi::Ref error = capi::get_attr(linalg.get(), n_lin_alg_error);
    PyErr_SetString(error.get(), "SVD did not converge");
    capi::throw_error_set();
}

// Returns (predicted_state_mean, predicted_state_covariance) as new arrays.
std::pair<capi::Ref, capi::Ref> predict_arrays(PyObject* F, PyObject* Q, PyObject* b, PyObject* x,
                                               PyObject* P) {
    // All five shapes are validated before any matrix() or vector() map is built; the names are
    // built once on first use.
    const Operand f(F), q(Q), offset(b), mean(x), covariance(P);
    static const core::kalman::OperandNames names = predict_names();
    raise_if_mismatch(core::kalman::validate_predict(f.shape(), q.shape(), offset.shape(),
                                                     mean.shape(), covariance.shape(), names));
    // The inputs are only read; the results are copied into new arrays.
    const auto prediction = core::kalman::predict(f.matrix(), q.matrix(), offset.vector(),
                                                  mean.vector(), covariance.matrix());
    return {vector_result(prediction.mean), matrix_result(prediction.covariance)};
}

// Returns (kalman_gain, corrected_state_mean, corrected_state_covariance) as new arrays.
std::array<capi::Ref, 3> correct_arrays(PyObject* H, PyObject* R, PyObject* d, PyObject* x,
                                        PyObject* P, PyObject* z) {
    // The same pattern as predict_arrays, with the observation as a sixth operand.
    const Operand h(H), r(R), offset(d), mean(x), covariance(P), observation(z);
    static const core::kalman::OperandNames names = correct_names();
    raise_if_mismatch(core::kalman::validate_correct(h.shape(), r.shape(), offset.shape(),
                                                     mean.shape(), covariance.shape(),
                                                     observation.shape(), names));
    const auto correction =
        core::kalman::correct(h.matrix(), r.matrix(), offset.vector(), mean.vector(),
                              covariance.matrix(), observation.vector());
    // A failed correction raises before any array is made.
    if (!correction.ok) raise_svd_failure();
    return {matrix_result(correction.gain), vector_result(correction.mean),
            matrix_result(correction.covariance)};
}

// self is ignored, so the result depends only on the five arguments, bound by position or keyword
// in this order.
capi::Ref filter_predict(PyObject*, const capi::Call& call) {
    static const auto kParams = capi::parameters(
        "_filter_predict", capi::object("transition_matrix"), capi::object("transition_covariance"),
        capi::object("transition_offset"), capi::object("current_state_mean"),
        capi::object("current_state_covariance"));
    const auto [transition_matrix, transition_covariance, transition_offset, current_state_mean,
                current_state_covariance] = kParams.bind(call);
    // Returns the 2-tuple (mean, covariance).
    auto [mean, covariance] =
        predict_arrays(transition_matrix, transition_covariance, transition_offset,
                       current_state_mean, current_state_covariance);
    capi::Ref items[] = {std::move(mean), std::move(covariance)};
    return capi::tuple_of(items);
}

// Returns the 3-tuple (gain, mean, covariance) in correct_arrays' order.
capi::Ref filter_correct(PyObject*, const capi::Call& call) {
    static const auto kParams =
        capi::parameters("_filter_correct", capi::object("observation_matrix"),
                         capi::object("observation_covariance"), capi::object("observation_offset"),
                         capi::object("predicted_state_mean"),
                         capi::object("predicted_state_covariance"), capi::object("observation"));
    const auto [observation_matrix, observation_covariance, observation_offset,
                predicted_state_mean, predicted_state_covariance, observation] = kParams.bind(call);
    auto results = correct_arrays(observation_matrix, observation_covariance, observation_offset,
                                  predicted_state_mean, predicted_state_covariance, observation);
    return capi::tuple_of(results);
}

// ---- one filter step ------------------------------------------------------------------------

Eigen::Vector3d measurement_vector(PyObject* measurement) {
    // PyList_GET_SIZE is valid because filter_method binds measurement with the exact list type;
    // here it must have three items, for example a 4-item list raises "measurement has 4 elements,
    // expected 3".
    const Py_ssize_t size = PyList_GET_SIZE(measurement);
    if (size != 3) {
        capi::raise_format(PyExc_ValueError, "measurement has %zd elements, expected 3", size);
    }
    Eigen::Vector3d z;
    capi::list_to_doubles(measurement, z.data(), 3);
    return z;
}

// Any length is accepted here; validate_correct checks it against the observation matrix later.
capi::Ref measurement_array(PyObject* measurement) {
    const Py_ssize_t size = PyList_GET_SIZE(measurement);
    Eigen::VectorXd z(size);
    capi::list_to_doubles(measurement, z.data(), size);
    return vector_result(z);
}

// A Filter gets delta_t in its native matrix directly, because get_field would hand back only a
// copy.
void write_time_step(PyObject* self, double delta_t) {
    if (is_filter(self)) {
        filter_of(self).model.transition_matrix(0, 1) = delta_t;
        return;
    }
    // For a KalmanFilter this is the stored object, so the item assignment changes the field in
    // place; an error there propagates before any step runs.
    capi::Ref matrix = get_field(self, kTransitionMatrix);
    capi::Ref index = capi::check(Py_BuildValue("(ii)", 0, 1));
    capi::Ref value = capi::from_double(delta_t);
    capi::check_status(PyObject_SetItem(matrix.get(), index.get(), value.get()));
}

// Only a Filter has the mirrors to refresh.
void run_cache_state(PyObject* self) {
    if (is_filter(self)) cache_state(filter_of(self));
}

// Keyword names of the two steps' parameters.
capi::Name n_transition_matrix{"transition_matrix"},
    n_transition_covariance{"transition_covariance"}, n_transition_offset{"transition_offset"},
    n_current_state_mean{"current_state_mean"},
    n_current_state_covariance{"current_state_covariance"},
    n_observation_matrix{"observation_matrix"}, n_observation_covariance{"observation_covariance"},
    n_observation_offset{"observation_offset"}, n_predicted_state_mean{"predicted_state_mean"},
    n_predicted_state_covariance{"predicted_state_covariance"}, n_observation{"observation"};

// A host subclass may redefine either step; it is then called by name, with keywords.
capi::Ref filter_through_host(PyObject* self, PyObject* measurement) {
    // For a KalmanFilter these are the stored objects themselves, so an override that mutates an
    // argument in place changes that field.
    capi::Ref F = get_field(self, kTransitionMatrix), Q = get_field(self, kTransitionCovariance),
              b = get_field(self, kTransitionOffset), x = get_field(self, kCurrentStateMean),
              P = get_field(self, kCurrentStateCovariance);
    // Built once; every argument is passed by keyword, so an override must accept these exact
    // parameter names.
    static PyObject* predict_keywords =
        capi::keyword_names({&n_transition_matrix, &n_transition_covariance, &n_transition_offset,
                             &n_current_state_mean, &n_current_state_covariance});
    capi::Ref predicted = capi::call_method(
        self, n_filter_predict, {F.get(), Q.get(), b.get(), x.get(), P.get()}, predict_keywords);
    capi::Ref prediction[2];
    // The override's result is unpacked into exactly two items, mean then covariance.
    capi::unpack(predicted.get(), prediction, 2);

    capi::Ref z = measurement_array(measurement);
    capi::Ref H = get_field(self, kObservationMatrix), R = get_field(self, kObservationCovariance),
              d = get_field(self, kObservationOffset);
    static PyObject* correct_keywords = capi::keyword_names(
        {&n_observation_matrix, &n_observation_covariance, &n_observation_offset,
         &n_predicted_state_mean, &n_predicted_state_covariance, &n_observation});
    capi::Ref corrected = capi::call_method(
        self, n_filter_correct,
        {H.get(), R.get(), d.get(), prediction[0].get(), prediction[1].get(), z.get()},
        correct_keywords);
    capi::Ref correction[3];
    capi::unpack(corrected.get(), correction, 3);

    // Going through set_field makes a Filter convert each result to its fixed shape and raise
    // ValueError otherwise, while a KalmanFilter stores the objects as returned.
    set_field(self, kKalmanGains, correction[0].get());
    set_field(self, kCurrentStateMean, correction[1].get());
    set_field(self, kCurrentStateCovariance, correction[2].get());
    run_cache_state(self);
    // Returns the corrected mean object that the override produced, not a copy from the model.
    return correction[1];
}

// Reached only for a KalmanFilter, so results go straight into the payload without set_field's
// checks; the new arrays replace the old field objects rather than writing into them.
capi::Ref filter_general(PyObject* self, PyObject* measurement) {
    KalmanPayload& k = kalman_of(self);
    auto field = [&](int f) { return get_field(self, f); };
    capi::Ref F = field(kTransitionMatrix), Q = field(kTransitionCovariance),
              b = field(kTransitionOffset), x = field(kCurrentStateMean),
              P = field(kCurrentStateCovariance);
    auto [predicted_mean, predicted_covariance] =
        predict_arrays(F.get(), Q.get(), b.get(), x.get(), P.get());
    capi::Ref z = measurement_array(measurement);
    capi::Ref H = field(kObservationMatrix), R = field(kObservationCovariance),
              d = field(kObservationOffset);
    auto results = correct_arrays(H.get(), R.get(), d.get(), predicted_mean.get(),
                                  predicted_covariance.get(), z.get());
    k.fields[kKalmanGains] = results[0];
    k.fields[kCurrentStateMean] = results[1];
    k.fields[kCurrentStateCovariance] = results[2];
    return results[1];
}

capi::Ref filter_method(PyObject* self, const capi::Call& call) {
    // measurement must be exactly a list, not a subclass or other sequence; delta_t is converted
    // to a double.
    static const auto kParams = capi::parameters("filter", capi::exact("measurement", &PyList_Type),
                                                 capi::float64("delta_t"));
    const auto [measurement, delta_t] = kParams.bind(call);
    // Written before choosing a path, so every path predicts with the new time step.
    write_time_step(self, delta_t);

    // Filter and KalmanFilter each run their own steps; a host subclass of either has its
    // _filter_predict / _filter_correct called by name.
    if (capi::is_native(self, module_state().kalman_filter_type))
        return filter_general(self, measurement);
    return capi::dispatch(
        self, module_state().filter_type,
        [&] {
            // The native path needs three measurements and refreshes the mirrors through
            // step_filter; it returns a new array of the corrected mean.
            const Eigen::Vector3d z = measurement_vector(measurement);
            FilterPayload& filter = filter_of(self);
            step_filter(filter, z, delta_t);
            return vector_to_host(filter.model.current_state_mean);
        },
        [&] { return filter_through_host(self, measurement); });
}

// ---- construction ---------------------------------------------------------------------------

int kalman_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    // boundary_status turns an escaped exception into -1 with the host error set, as tp_init
    // requires.
    return capi::boundary_status([&] {
        static const auto kParams = capi::parameters(
            "__init__", capi::object("transition_matrix"), capi::object("observation_matrix"),
            capi::object("transition_covariance"), capi::object("observation_covariance"),
            capi::object("transition_offset"), capi::object("observation_offset"),
            capi::object("initial_state_mean"), capi::object("initial_state_covariance"));
        // The fields of the same names, in the order of the parameters.
        const auto values = kParams.bind(args, kwargs);
        // A comma fold evaluates left to right, so f runs 0 to 7 and each parameter lands in the
        // field of the same name.
        std::apply(
            [&](auto... value) {
                int f = kTransitionMatrix;
                (set_field(self, f++, value), ...);
            },
            values);
        // current_state_mean and current_state_covariance start as the same objects as the initial
        // fields; filter_general later stores new arrays, so the initial objects stay as given.
        set_field(self, kKalmanGains, Py_None);
        set_field(self, kCurrentStateMean, std::get<kInitialStateMean>(values));
        set_field(self, kCurrentStateCovariance, std::get<kInitialStateCovariance>(values));
    });
}

int filter_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return capi::boundary_status([&] {
        // Both arguments must be exactly int; bool and float are refused.
        static const auto kParams = capi::parameters("__init__", capi::exact("cx", &PyLong_Type),
                                                     capi::exact("width", &PyLong_Type));
        const auto [cx_object, width_object] = kParams.bind(args, kwargs);
        // The -1.0 result is ambiguous, so only a pending error marks a failure, such as an int
        // too large for a double.
        const double cx = PyLong_AsDouble(cx_object);
        if (cx == -1.0 && PyErr_Occurred()) capi::throw_error_set();
        const double width = PyLong_AsDouble(width_object);
        if (width == -1.0 && PyErr_Occurred()) capi::throw_error_set();
        FilterPayload& filter = filter_of(self);
        // The mirrors come straight from the arguments, and current_cv is 0 even though the
        // model's initial speed is -0.1.
        reset_filter(filter, cx, width);
        filter.current_cx = capi::to_int32(cx_object);
        filter.current_cv = 0.0F;
        filter.current_width = capi::to_int32(width_object);
    });
}

// ---- pickling -------------------------------------------------------------------------------

template <int Field>
capi::Ref pickled_get(PyObject* self) {
    // Each instantiation fixes one field number, giving the plain function pointers a
    // pickling::Field needs.
    return get_field(self, Field);
}
template <int Field>
void pickled_set(PyObject* self, PyObject* value) {
    set_field(self, Field, value);
}
template <int Field>
constexpr capi::pickling::Field array_field() {
    return {kFieldNames[Field], pickled_get<Field>, pickled_set<Field>, true};
}

// These accessors cast without a check; only the Filter table uses them.
capi::Ref get_cv(PyObject* self) {
    return capi::from_double(filter_of(self).current_cv);
}
capi::Ref get_cx(PyObject* self) {
    return capi::from_int(filter_of(self).current_cx);
}
capi::Ref get_width(PyObject* self) {
    return capi::from_int(filter_of(self).current_width);
}
void set_cv(PyObject* self, PyObject* v) {
    filter_of(self).current_cv = capi::to_float32(v);
}
void set_cx(PyObject* self, PyObject* v) {
    filter_of(self).current_cx = capi::to_int32(v);
}
void set_width(PyObject* self, PyObject* v) {
    filter_of(self).current_width = capi::to_int32(v);
}

// Listed alphabetically by name, not in field-number order.
const std::array<capi::pickling::Field, 11> kKalmanPickleFields{
    array_field<kCurrentStateCovariance>(),
    array_field<kCurrentStateMean>(),
    array_field<kInitialStateCovariance>(),
    array_field<kInitialStateMean>(),
    array_field<kKalmanGains>(),
    array_field<kObservationCovariance>(),
    array_field<kObservationMatrix>(),
    array_field<kObservationOffset>(),
    array_field<kTransitionCovariance>(),
    array_field<kTransitionMatrix>(),
    array_field<kTransitionOffset>(),
};

// The Filter table puts its three mirrors into the same alphabetical order.
const std::array<capi::pickling::Field, 14> kFilterPickleFields{
    capi::pickling::Field{"current_cv", get_cv, set_cv, false},
    capi::pickling::Field{"current_cx", get_cx, set_cx, false},
    array_field<kCurrentStateCovariance>(),
    array_field<kCurrentStateMean>(),
    capi::pickling::Field{"current_width", get_width, set_width, false},
    array_field<kInitialStateCovariance>(),
    array_field<kInitialStateMean>(),
    array_field<kKalmanGains>(),
    array_field<kObservationCovariance>(),
    array_field<kObservationMatrix>(),
    array_field<kObservationOffset>(),
    array_field<kTransitionCovariance>(),
    array_field<kTransitionMatrix>(),
    array_field<kTransitionOffset>(),
};

capi::Name n_unpickle_kalman{"__pyx_unpickle_KalmanFilter"};
capi::Name n_unpickle_filter{"__pyx_unpickle_Filter"};

// Holds the address of the type slot in the module state, not the type, so the Spec can be built
// during static initialisation and read the type once init_motion_filter has set it.
const capi::pickling::Spec kKalmanPickle{n_unpickle_kalman,
                                         kKalmanPickleFields,
                                         {0xb53f94b, 0x10a3e8a, 0x9fa5247},
                                         &module_state().kalman_filter_type};
const capi::pickling::Spec kFilterPickle{n_unpickle_filter,
                                         kFilterPickleFields,
                                         {0xe7c7fcc, 0xafd48b6, 0x6a02628},
                                         &module_state().filter_type};

// Any Filter subclass uses the Filter spec, so its mirrors are saved too.
const capi::pickling::Spec& pickle_spec(PyObject* self) {
    return is_filter(self) ? kFilterPickle : kKalmanPickle;
}

capi::Ref reduce_method(PyObject* self, const capi::Call& call) {
    // Takes no arguments at all.
    capi::expect_no_arguments("__reduce_cython__", call);
    return capi::pickling::reduce(self, pickle_spec(self));
}
capi::Ref setstate_method(PyObject* self, const capi::Call& call) {
    return capi::pickling::setstate(self, call, pickle_spec(self));
}

// ---- types ----------------------------------------------------------------------------------

PyMethodDef kalman_methods[] = {
    capi::method_def<filter_predict>("_filter_predict", true),
    capi::method_def<filter_correct>("_filter_correct", true),
    capi::method_def<filter_method>("filter"),
    capi::method_def<reduce_method>("__reduce_cython__"),
    capi::method_def<setstate_method>("__setstate_cython__"),
    {nullptr, nullptr, 0, nullptr},
};

// Filter has no method table of its own: it inherits filter, the steps and the pickling methods
// from the KalmanFilter base that init_motion_filter gives it.
PyType_Slot kalman_slots[] = {
    CAPI_NATIVE_SLOTS(KalmanFilterObject),
    {Py_tp_init, reinterpret_cast<void*>(kalman_init)},
    {Py_tp_methods, kalman_methods},
    {0, nullptr},
};

PyType_Spec kalman_spec = {"tracker.KalmanFilter", sizeof(KalmanFilterObject), 0,
                           capi::kNativeTypeFlags, kalman_slots};

PyType_Slot filter_slots[] = {
    CAPI_NATIVE_SLOTS(FilterObject),
    {Py_tp_init, reinterpret_cast<void*>(filter_init)},
    {0, nullptr},
};

PyType_Spec filter_spec = {"tracker.Filter", sizeof(FilterObject), 0, capi::kNativeTypeFlags,
                           filter_slots};

// The filter's self-test: ten measurements 300 ms apart, each corrected state printed.
capi::Ref test_filter_body(const capi::Call& call) {
    // Builds Filter(1280, 40) and calls its filter method ten times with delta_t 300; all steps
    // run before any printing, so a failing step prints nothing.
    capi::expect_no_arguments("test_filter", call);
    static constexpr double kMeasurements[10][3] = {
        {1270, 0, 40},   {1170, -0.3, 39}, {1060, -0.3, 39}, {950, -0.3, 41}, {840, -0.3, 40},
        {720, -0.3, 38}, {600, -0.3, 40},  {480, -0.3, 39},  {360, -0.3, 42}, {200, -0.3, 41},
    };
    // Plain ints, as filter_init accepts only exact ints.
    capi::Ref args = capi::check(Py_BuildValue("(ii)", 1280, 40));
    capi::Ref filter = capi::check(PyObject_Call(
        reinterpret_cast<PyObject*>(module_state().filter_type), args.get(), nullptr));
    capi::Ref results = capi::check(PyList_New(0));
    capi::Ref delta_t = capi::from_int(300);
    for (const auto& row : kMeasurements) {
        capi::Ref measurement = capi::check(Py_BuildValue("[ddd]", row[0], row[1], row[2]));
        // The count 3 includes the filter itself in the first slot.
        PyObject* call_args[] = {filter.get(), measurement.get(), delta_t.get()};
        capi::Ref name = capi::from_text("filter");
        capi::Ref state = capi::check(PyObject_VectorcallMethod(
            name.get(), call_args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        capi::check_status(PyList_Append(results.get(), state.get()));
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(results.get()); ++i) {
        const capi::Ref state = capi::Ref::borrow(PyList_GET_ITEM(results.get(), i));
        deps::print(state.get());
    }
    return results;
}

}  // namespace

// Accessors for other subsystems; they hold what init_motion_filter stored.
PyTypeObject* kalman_filter_type() noexcept {
    return module_state().kalman_filter_type;
}
PyTypeObject* filter_type() noexcept {
    return module_state().filter_type;
}

// Sets up the state (cx, speed, width); transition_matrix(0, 1) is overwritten with delta_t before
// every prediction. For example, cx 1280 and width 40 give the mean (1280, -0.1, 40) and
// observation noise 0.1 * 0.1 = 0.01 on each diagonal entry.
void reset_filter(FilterPayload& filter, double cx, double width) {
    MotionModel& m = filter.model;
    m.transition_matrix << 1, -0.2, 0, 0, 1, 0, 0, 0, 1;
    m.observation_matrix.setIdentity();
    m.transition_covariance = Eigen::Matrix3d::Identity() * 1e-4;
    const double observation_noise = 0.1;
    m.observation_covariance =
        Eigen::Matrix3d::Identity() * (observation_noise * observation_noise);
    m.transition_offset.setZero();
    m.observation_offset.setZero();
    m.initial_state_mean << cx, -0.1, width;
    m.initial_state_covariance.setIdentity();
    m.kalman_gains.setZero();
    m.has_gains = false;
    // Eigen assignment copies the values, so the initial fields keep their values as the current
    // state moves.
    m.current_state_mean = m.initial_state_mean;
    m.current_state_covariance = m.initial_state_covariance;
}

// Writes delta_t, then predicts and corrects; a failed correction raises before the mean,
// covariance or gain is stored, so the filter keeps its previous state apart from the new time
// step.
void step_filter(FilterPayload& filter, const Eigen::Vector3d& measurement, double delta_t) {
    MotionModel& m = filter.model;
    m.transition_matrix(0, 1) = delta_t;
    const auto prediction =
        core::kalman::predict(m.transition_matrix, m.transition_covariance, m.transition_offset,
                              m.current_state_mean, m.current_state_covariance);
    const auto correction =
        core::kalman::correct(m.observation_matrix, m.observation_covariance, m.observation_offset,
                              prediction.mean, prediction.covariance, measurement);
    if (!correction.ok) raise_svd_failure();
    m.kalman_gains = correction.gain;
    m.current_state_mean = correction.mean;
    m.current_state_covariance = correction.covariance;
    m.has_gains = true;
    // The mirrors follow the new mean.
    cache_state(filter);
}

// The prior variance of a new track's speed, (px/ms)^2: targets move at up to about 0.5 px/ms.
constexpr double kSpeedPrior = 0.04;

// The observation matrix becomes diag(1, 0, 1), so speed is no longer measured, and the speed
// variance restarts at kSpeedPrior; for example, variances 4 and 9 give the covariance diag(4,
// 0.04, 9).
void fit_filter(FilterPayload& filter, double position_variance, double width_variance) {
    MotionModel& m = filter.model;
    m.observation_matrix = Eigen::Vector3d(1.0, 0.0, 1.0).asDiagonal();
    set_measurement_noise(filter, position_variance, width_variance);
    m.current_state_covariance =
        Eigen::Vector3d(position_variance, kSpeedPrior, width_variance).asDiagonal();
}

// The middle 1.0 is the noise for the unmeasured speed component.
void set_measurement_noise(FilterPayload& filter, double position_variance, double width_variance) {
    filter.model.observation_covariance =
        Eigen::Vector3d(position_variance, 1.0, width_variance).asDiagonal();
}

// reset_filter leaves observation_matrix(1, 1) at 1 and fit_filter sets it to 0, so this is true
// after fit_filter until a reset.
bool filter_fitted(const FilterPayload& filter) {
    return filter.model.observation_matrix(1, 1) == 0.0;
}

// Builds q * [[dt^3/3, dt^2/2, 0], [dt^2/2, dt, 0], [0, 0, 0]] plus width_drift * dt in the last
// diagonal entry; for example, dt 2 and q 0.5 give 4/3, 1 and 1 in the speed-position block.
void set_process_noise(FilterPayload& filter, double acceleration_noise, double width_drift,
                       double delta_t) {
    // Written term by term as the reference model computes it, so both round alike.
    const double dt = delta_t, q = acceleration_noise;
    const double cross = q * (dt * dt) / 2.0;
    filter.model.transition_covariance << q * (dt * dt * dt) / 3.0, cross, 0.0, cross, q * dt, 0.0,
        0.0, 0.0, width_drift * dt;
}

// Predicts only: no correction, so the gain and has_gains are left as they were.
void predict_filter(FilterPayload& filter, double delta_t) {
    MotionModel& m = filter.model;
    m.transition_matrix(0, 1) = delta_t;
    const auto prediction =
        core::kalman::predict(m.transition_matrix, m.transition_covariance, m.transition_offset,
                              m.current_state_mean, m.current_state_covariance);
    // The mirrors first: a prediction they cannot hold (not finite, beyond int32) raises before
    // anything is stored, so the track keeps its last state and the next frame starts from it.
    const Eigen::Vector3d& x = prediction.mean;
    // For example, a predicted cx of 1249.7 becomes the mirror 1249.
    const int32_t cx = capi::truncate_to_int32(x[0]);
    const int32_t width = capi::truncate_to_int32(x[2]);
    m.current_state_mean = prediction.mean;
    m.current_state_covariance = prediction.covariance;
    filter.current_cx = cx;
    filter.current_cv = core::narrow_to_float32(x[1]);
    filter.current_width = width;
}

// Called after every correction, so the mirrors follow the stored mean rather than any
// delta_t-only prediction.
void cache_state(FilterPayload& filter) {
    const Eigen::Vector3d& x = filter.model.current_state_mean;
    filter.current_cx = capi::truncate_to_int32(x[0]);
    filter.current_cv = core::narrow_to_float32(x[1]);
    filter.current_width = capi::truncate_to_int32(x[2]);
}

// KalmanFilter is created first because it is Filter's base; both types are then published as
// module globals.
void init_motion_filter(ModuleState& state) {
    state.kalman_filter_type = capi::make_native_type(kalman_spec);
    capi::pickling::alias_reduce_methods(state.kalman_filter_type);
    state.filter_type = capi::make_native_type(filter_spec, state.kalman_filter_type);
    capi::set_global("KalmanFilter", reinterpret_cast<PyObject*>(state.kalman_filter_type));
    capi::set_global("Filter", reinterpret_cast<PyObject*>(state.filter_type));
}

// Reads the module global "timer", so it must run after that global exists; the module exposes the
// wrapped result, not the function itself.
void init_test_filter(ModuleState&) {
    capi::Ref inner = capi::make_function({"test_filter", nullptr, test_filter_body});
    capi::Ref timer = capi::global(n_timer);
    capi::Ref wrapped = capi::check(PyObject_CallOneArg(timer.get(), inner.get()));
    capi::set_global("test_filter", wrapped.get());
}

// Registered under the same names the two Specs carry, so the module exposes the unpickler each
// reduce refers to.
void init_motion_filter_unpicklers(ModuleState&) {
    capi::add_function(
        {"__pyx_unpickle_KalmanFilter", nullptr, capi::pickling::unpickle_function<kKalmanPickle>});
    capi::add_function(
        {"__pyx_unpickle_Filter", nullptr, capi::pickling::unpickle_function<kFilterPickle>});
}

}  // namespace tracker
