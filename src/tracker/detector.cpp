// Predictor: the detector's inference session and its one input tensor, with the two steps on
// either side of the model run: preprocess (an 8-bit BGR window -> RGB float planes, read in place
// through the image's strides) and postprocess (model rows -> detection records).

#include <sys/stat.h>

#include <array>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/decode.hpp"
#include "core/pixels.hpp"
#include "host/args.hpp"
#include "host/buffer.hpp"
#include "host/call.hpp"
#include "host/convert.hpp"
#include "host/dispatch.hpp"
#include "host/function.hpp"
#include "host/globals.hpp"
#include "host/native.hpp"
#include "host/pickling.hpp"
#include "host/threads.hpp"
#include "tracker/deps.hpp"
#include "tracker/subsystems.hpp"

namespace tracker {
namespace {

struct PredictorPayload {
    host::Ref interface_data;  // float32 (1, 3, 640, 640), C-contiguous, refilled by preprocess
    double conf_threshold;
    double iou_threshold;  // kept and pickled; no step reads it
    bool int8;
    host::Ref session;  // ort.InferenceSession, or None when creating it failed
    // Held by preprocess (the fill) and predict (the fill and the model run): two threads sharing
    // a predictor must not run the model on a tensor the other is refilling.
    host::ObjectLock lock;

    int traverse(visitproc visit, void* arg) {
        HOST_VISIT_REF(interface_data);
        HOST_VISIT_REF(session);
        return 0;
    }
    void clear() {
        interface_data = host::Ref();
        session = host::Ref();
    }
};

struct PredictorObject {
    PyObject_HEAD PredictorPayload data;
};

PredictorPayload& payload(PyObject* self) {
    return host::as<PredictorObject>(self)->data;
}

host::Name n_zeros{"zeros"}, n_float32{"float32"}, n_squeeze{"squeeze"}, n_reshape{"reshape"},
    n_ndim{"ndim"}, n_ort{"ort"}, n_inference_session{"InferenceSession"}, n_providers{"providers"},
    n_path{"Path"}, n_file{"__file__"}, n_parent{"parent"}, n_exists{"exists"},
    n_fromfile{"fromfile"}, n_uint8{"uint8"}, n_cv2{"cv2"}, n_imdecode{"imdecode"},
    n_cvt_color{"cvtColor"}, n_bgr2rgb{"COLOR_BGR2RGB"}, n_shape{"shape"}, n_run{"run"},
    n_images{"images"}, n_preprocess{"preprocess"}, n_postprocess{"postprocess"},
    n_fspath{"__fspath__"}, n_dtype{"dtype"};

constexpr Py_ssize_t kSide = core::pixels::kSide;

// ---- buffers --------------------------------------------------------------------------------

using host::Buffer;
using host::describe_format;
using host::element_char;
using host::native_byte_order;

// One-byte unsigned elements: uint8 ('B'), and the one-byte types a compiled module accepts for
// a uint8_t buffer too, bool ('?') and char ('c', whose sign does not matter).
bool is_byte_buffer(const Py_buffer& view) {
    bool complex = false;
    const char type = element_char(view.format, complex);
    return view.itemsize == 1 && !complex && (type == 'B' || type == '?' || type == 'c');
}

// The predictor's tensor as writable float32 planes. The tensor is checked on every call: the
// pickled state may have replaced it, and a host array can be reshaped in place.
float* tensor_planes(const PredictorPayload& p, Buffer& tensor) {
    if (!p.interface_data || p.interface_data.is_none()) {
        host::raise(PyExc_ValueError, "Predictor has no input tensor");
    }
    constexpr int kFlags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE;
    if (!tensor.acquire(p.interface_data.get(), kFlags)) host::throw_error_set();
    const Py_buffer& v = tensor.view();
    bool complex = false;
    const bool ok = element_char(v.format, complex) == 'f' && !complex &&
                    native_byte_order(v.format) && v.itemsize == 4 && v.ndim == 4 &&
                    v.shape[0] == 1 && v.shape[1] == core::pixels::kPlanes && v.shape[2] == kSide &&
                    v.shape[3] == kSide;
    if (!ok) {
        host::raise(PyExc_ValueError,
                    "the input tensor must be a C-contiguous float32 array of shape "
                    "(1, 3, 640, 640)");
    }
    return static_cast<float*>(v.buf);
}

// ---- preprocess -----------------------------------------------------------------------------

host::Ref preprocess(PyObject* self, PyObject* image) {
    std::lock_guard guard(payload(self).lock);
    Buffer source;
    if (!source.acquire(image, PyBUF_STRIDES | PyBUF_FORMAT)) host::throw_error_set();
    const Py_buffer& v = source.view();
    if (v.ndim != 3) {
        host::raise_format(PyExc_ValueError,
                           "Buffer has wrong number of dimensions (expected 3, got %d)", v.ndim);
    }
    if (!is_byte_buffer(v)) {
        host::raise_format(PyExc_ValueError, "Buffer dtype mismatch, expected 'uint8_t' but got %s",
                           describe_format(v.format));
    }
    if (v.shape[0] < kSide || v.shape[1] < kSide || v.shape[2] < 3) {
        host::raise_format(PyExc_ValueError,
                           "preprocess needs an image of at least 640 rows, 640 columns and 3 "
                           "channels, got shape (%zd, %zd, %zd)",
                           v.shape[0], v.shape[1], v.shape[2]);
    }
    const PredictorPayload& p = payload(self);
    host::Ref tensor_object = p.interface_data;
    Buffer tensor;
    float* planes = tensor_planes(p, tensor);
    const core::pixels::ImageView pixels{static_cast<const std::uint8_t*>(v.buf), v.strides[0],
                                         v.strides[1], v.strides[2]};
    // Both buffers stay exported (neither can be freed or resized) until the lock is back.
    host::without_interpreter_lock([&] { core::pixels::to_planes(pixels, planes); });
    return tensor_object;
}

// ---- postprocess ----------------------------------------------------------------------------

// A record decoded with the host's integers: huge or non-finite values, or elements that are
// not float32/float64. int() truncates and reports NaN and infinity with its own texts.
host::Ref host_record(double confidence, PyObject* clas, PyObject* const corners[4]) {
    host::Ref clas_int = host::check(PyNumber_Long(clas));
    std::array<host::Ref, 4> c;
    for (std::size_t i = 0; i < 4; ++i)
        c[i] = host::check(PyNumber_Long(corners[i]));
    host::Ref two = host::from_int(2);
    auto centre = [&](const host::Ref& low, const host::Ref& high) {
        host::Ref sum = host::check(PyNumber_Add(low.get(), high.get()));
        host::Ref half = host::check(PyNumber_TrueDivide(sum.get(), two.get()));
        return host::check(PyNumber_Long(half.get()));
    };
    host::Ref cx = centre(c[core::decode::kXMin], c[core::decode::kXMax]);
    host::Ref cy = centre(c[core::decode::kYMin], c[core::decode::kYMax]);
    host::Ref w =
        host::check(PyNumber_Subtract(c[core::decode::kXMax].get(), c[core::decode::kXMin].get()));
    host::Ref h =
        host::check(PyNumber_Subtract(c[core::decode::kYMax].get(), c[core::decode::kYMin].get()));
    return host::check(Py_BuildValue("(Od[OOOO])", clas_int.get(), confidence, cx.get(), cy.get(),
                                     w.get(), h.get()));
}

host::Ref native_record(double confidence, double clas, const double corners[4]) {
    core::decode::Record r;
    if (core::decode::decode_row(clas, corners, r)) {
        return host::check(Py_BuildValue("(Ld[LLLL])", static_cast<long long>(r.clas), confidence,
                                         static_cast<long long>(r.cx), static_cast<long long>(r.cy),
                                         static_cast<long long>(r.w), static_cast<long long>(r.h)));
    }
    host::Ref clas_object = host::from_double(clas);
    std::array<host::Ref, 4> c;
    std::array<PyObject*, 4> raw{};
    for (std::size_t i = 0; i < 4; ++i) {
        c[i] = host::from_double(corners[i]);
        raw[i] = c[i].get();
    }
    return host_record(confidence, clas_object.get(), raw.data());
}

void append(PyObject* list, host::Ref item) {
    host::check_status(PyList_Append(list, item.get()));
}

// The squeezed first output as a float32/float64 table with at least six columns, when its
// buffer allows reading it in place. A squeeze that leaves one axis is a single row (the model
// found one candidate). Anything else goes to the host path, which reports what NumPy reports.
std::optional<core::decode::Table> squeezed_table(const Py_buffer& v) {
    bool complex = false;
    const char type = element_char(v.format, complex);
    const bool is_double = type == 'd' && v.itemsize == 8;
    const bool is_float = type == 'f' && v.itemsize == 4;
    if (complex || !(is_double || is_float) || !native_byte_order(v.format)) return std::nullopt;
    std::array<Py_ssize_t, 2> shape{}, strides{};
    int kept = 0;
    for (int axis = 0; axis < v.ndim; ++axis) {
        if (v.shape[axis] == 1) continue;
        if (kept == 2) return std::nullopt;
        shape[static_cast<std::size_t>(kept)] = v.shape[axis];
        strides[static_cast<std::size_t>(kept)] = v.strides[axis];
        ++kept;
    }
    core::decode::Table table{static_cast<const unsigned char*>(v.buf), 0, 0, 0, 0, is_double};
    if (kept == 1) {
        table.rows = 1;
        table.columns = shape[0];
        table.column_stride = strides[0];
    } else if (kept == 2) {
        table.rows = shape[0];
        table.columns = shape[1];
        table.row_stride = strides[0];
        table.column_stride = strides[1];
    } else {
        return std::nullopt;
    }
    if (table.columns < core::decode::kColumns) return std::nullopt;
    return table;
}

host::Ref decode_table(const core::decode::Table& table, double threshold) {
    host::Ref results = host::check(PyList_New(0));
    for (std::ptrdiff_t i = 0; i < table.rows; ++i) {
        const double confidence = table.at(i, core::decode::kConfidence);
        if (!core::decode::kept(confidence, threshold)) continue;
        const double corners[4] = {
            table.at(i, core::decode::kXMin), table.at(i, core::decode::kYMin),
            table.at(i, core::decode::kXMax), table.at(i, core::decode::kYMax)};
        append(results.get(),
               native_record(confidence, table.at(i, core::decode::kClass), corners));
    }
    return results;
}

host::Ref element(PyObject* table, Py_ssize_t row, int column) {
    host::Ref key = host::check(Py_BuildValue("(ni)", row, column));
    return host::check(PyObject_GetItem(table, key.get()));
}

// Any other output: np.squeeze, then table[i, j] element by element, as NumPy indexes it.
host::Ref decode_host(PyObject* first, double threshold) {
    host::Ref np = deps::np();
    host::Ref squeeze = host::get_attr(np.get(), n_squeeze);
    host::Ref table = host::check(PyObject_CallOneArg(squeeze.get(), first));
    host::Ref ndim = host::get_attr(table.get(), n_ndim);
    if (host::to_int64(ndim.get()) == 1) {
        host::Ref one = host::from_int(1), rest = host::from_int(-1);
        table = host::check(PyObject_CallMethodObjArgs(table.get(), n_reshape.get(), one.get(),
                                                       rest.get(), nullptr));
    }
    const Py_ssize_t rows = PyObject_Size(table.get());
    if (rows < 0) host::throw_error_set();
    host::Ref results = host::check(PyList_New(0));
    for (Py_ssize_t i = 0; i < rows; ++i) {
        host::Ref confidence_object = element(table.get(), i, core::decode::kConfidence);
        const double confidence = host::to_double(confidence_object.get());
        if (!core::decode::kept(confidence, threshold)) continue;
        host::Ref clas = element(table.get(), i, core::decode::kClass);
        std::array<host::Ref, 4> c;
        std::array<PyObject*, 4> raw{};
        for (std::size_t j = 0; j < 4; ++j) {
            c[j] = element(table.get(), i, static_cast<int>(j));
            raw[j] = c[j].get();
        }
        append(results.get(), host_record(confidence, clas.get(), raw.data()));
    }
    return results;
}

host::Ref postprocess(PyObject* self, PyObject* output) {
    const double threshold = payload(self).conf_threshold;
    host::Ref zero = host::from_int(0);
    host::Ref first = host::check(PyObject_GetItem(output, zero.get()));
    {
        Buffer buffer;
        if (buffer.acquire(first.get(), PyBUF_STRIDES | PyBUF_FORMAT)) {
            if (const auto table = squeezed_table(buffer.view())) {
                return decode_table(*table, threshold);
            }
        } else {
            PyErr_Clear();
        }
    }
    return decode_host(first.get(), threshold);
}

// ---- predict --------------------------------------------------------------------------------

bool is_path(PyObject* img) {
    return PyUnicode_Check(img) ||
           PyObject_HasAttr(reinterpret_cast<PyObject*>(Py_TYPE(img)), n_fspath.get());
}

// An image file: its bytes decoded as stored (flag -1), then BGR -> RGB.
host::Ref read_image(PyObject* path) {
    host::Ref fromfile = host::global(n_fromfile);
    host::Ref uint8 = host::global(n_uint8);
    host::Ref bytes =
        host::check(PyObject_CallFunctionObjArgs(fromfile.get(), path, uint8.get(), nullptr));
    host::Ref cv2 = host::global(n_cv2);
    host::Ref imdecode = host::get_attr(cv2.get(), n_imdecode);
    host::Ref keep_as_stored = host::from_int(-1);
    host::Ref decoded = host::check(
        PyObject_CallFunctionObjArgs(imdecode.get(), bytes.get(), keep_as_stored.get(), nullptr));
    host::Ref cvt_color = host::get_attr(cv2.get(), n_cvt_color);
    host::Ref code = host::get_attr(cv2.get(), n_bgr2rgb);
    return host::check(
        PyObject_CallFunctionObjArgs(cvt_color.get(), decoded.get(), code.get(), nullptr));
}

bool is_side(PyObject* size) {
    if (PyLong_CheckExact(size)) {
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(size, &overflow);
        if (value == -1 && PyErr_Occurred()) host::throw_error_set();
        return overflow == 0 && value == kSide;
    }
    host::Ref side = host::from_int(kSide);
    return host::check_status(PyObject_RichCompareBool(size, side.get(), Py_EQ)) == 1;
}

// The steps honour a host subclass's overrides; the module's own type calls them directly.
host::Ref run_step(PyObject* self, host::Name& name, host::Ref (*native)(PyObject*, PyObject*),
                   PyObject* argument) {
    return host::dispatch(
        self, module_state().predictor_type, [&] { return native(self, argument); },
        [&] { return host::call_method(self, name, {argument}); });
}

host::Ref predict(PyObject* self, PyObject* img) {
    host::Ref image = is_path(img) ? read_image(img) : host::Ref::borrow(img);
    host::Ref shape = host::get_attr(image.get(), n_shape);
    host::Ref leading = host::check(PySequence_GetSlice(shape.get(), 0, 2));
    host::Ref size[2];
    host::unpack(leading.get(), size, 2);
    if (!is_side(size[0].get()) || !is_side(size[1].get())) {
        host::raise(PyExc_Exception, "Image size must be 640x640");
    }
    std::lock_guard guard(payload(self).lock);
    host::Ref tensor = run_step(self, n_preprocess, preprocess, image.get());
    host::Ref session = payload(self).session;
    if (!session || session.is_none()) {
        host::raise(PyExc_RuntimeError,
                    "Predictor has no inference session: creating it failed when the Predictor "
                    "was built (the error was logged)");
    }
    host::Ref feed = host::check(PyDict_New());
    host::check_status(PyDict_SetItem(feed.get(), n_images.get(), tensor.get()));
    PyObject* args[] = {session.get(), Py_None, feed.get()};
    host::Ref outputs = host::check(
        PyObject_VectorcallMethod(n_run.get(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    return run_step(self, n_postprocess, postprocess, outputs.get());
}

host::Ref preprocess_method(PyObject* self, const host::Call& call) {
    static const std::array<host::Param, 1> params{host::object("image")};
    auto a = host::parse(params, "preprocess", call);
    return preprocess(self, a[0].object);
}
host::Ref postprocess_method(PyObject* self, const host::Call& call) {
    static const std::array<host::Param, 1> params{host::object("output")};
    auto a = host::parse(params, "postprocess", call);
    return postprocess(self, a[0].object);
}
host::Ref predict_method(PyObject* self, const host::Call& call) {
    static const std::array<host::Param, 1> params{host::object("img")};
    auto a = host::parse(params, "predict", call);
    return predict(self, a[0].object);
}

// ---- construction ---------------------------------------------------------------------------

bool exists(PyObject* path) {
    host::Ref result = host::check(PyObject_CallMethodNoArgs(path, n_exists.get()));
    return host::check_status(PyObject_IsTrue(result.get())) == 1;
}

// The model file beside the module's file, else in `<that directory>/..` (not normalised);
// an empty Ref when neither exists.
host::Ref locate_model(bool int8) {
    host::Ref path_type = host::global(n_path);
    host::Ref file = host::global(n_file);
    host::Ref module_path = host::check(PyObject_CallOneArg(path_type.get(), file.get()));
    host::Ref directory = host::get_attr(module_path.get(), n_parent);
    host::Ref name = host::from_text(int8 ? "pelmox_int8.onnx" : "pelmox_fp32.onnx");
    host::Ref beside = host::check(PyNumber_TrueDivide(directory.get(), name.get()));
    if (exists(beside.get())) return beside;
    host::Ref up = host::from_text("..");
    host::Ref parent = host::check(PyNumber_TrueDivide(directory.get(), up.get()));
    host::Ref above = host::check(PyNumber_TrueDivide(parent.get(), name.get()));
    if (exists(above.get())) return above;
    return host::Ref();
}

// The exception being raised, normalised, taken off the interpreter's error indicator.
host::Ref take_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return host::Ref::steal(PyErr_GetRaisedException());
#else
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value && traceback) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return host::Ref::steal(value);
#endif
}

// Only a regular file (or a link to one) is handed to ONNX Runtime: opening a FIFO or a device
// named like the model would block the host forever or read something that is no model.
bool is_regular_file(PyObject* path) {
    host::Ref text = host::check(PyObject_Str(path));
    host::Ref encoded = host::check(PyUnicode_EncodeFSDefault(text.get()));
    struct stat info{};
    return ::stat(PyBytes_AS_STRING(encoded.get()), &info) == 0 && S_ISREG(info.st_mode);
}

// A session that ONNX Runtime cannot create (damaged or unsuitable file) is logged once, as the
// exception object, and leaves the predictor without a session; predict then reports that.
host::Ref create_session(PyObject* model_path) {
    host::Ref ort = host::global(n_ort);
    host::Ref session_type = host::get_attr(ort.get(), n_inference_session);
    host::Ref path_text = host::check(PyObject_Str(model_path));
    host::Ref providers = host::check(Py_BuildValue("[s]", "CPUExecutionProvider"));
    host::Ref kwnames = host::check(PyTuple_Pack(1, n_providers.get()));
    PyObject* args[] = {path_text.get(), providers.get()};
    PyObject* session = PyObject_Vectorcall(session_type.get(), args, 1, kwnames.get());
    if (session) return host::Ref::steal(session);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) host::throw_error_set();
    host::Ref error = take_exception();
    deps::log_error(error.get());
    return host::none();
}

host::Ref new_tensor() {
    host::Ref np = deps::np();
    host::Ref zeros = host::get_attr(np.get(), n_zeros);
    host::Ref float32 = host::get_attr(np.get(), n_float32);
    host::Ref shape = host::check(Py_BuildValue("(iiii)", 1, core::pixels::kPlanes, kSide, kSide));
    host::Ref kwnames = host::check(PyTuple_Pack(1, n_dtype.get()));
    PyObject* args[] = {shape.get(), float32.get()};
    return host::check(PyObject_Vectorcall(zeros.get(), args, 1, kwnames.get()));
}

int predictor_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return host::boundary_status([&] {
        static const std::array<host::Param, 4> params{
            host::exact("precision", &PyUnicode_Type, false, false),
            host::exact("inference_engine", &PyUnicode_Type, false, false),
            host::Param{.name = "conf_threshold",
                        .kind = host::Kind::Double,
                        .required = false,
                        .fallback = 0.5},
            host::Param{.name = "iou_threshold",
                        .kind = host::Kind::Double,
                        .required = false,
                        .fallback = 0.4},
        };
        auto a = host::parse_tuple(params, "__init__", args, kwargs);
        PredictorPayload& p = payload(self);
        p.interface_data = new_tensor();
        p.conf_threshold = a[2].f64;
        p.iou_threshold = a[3].f64;
        PyObject* precision = a[0].object;
        p.int8 = precision && PyUnicode_CompareWithASCIIString(precision, "int8") == 0;
        host::Ref model = locate_model(p.int8);
        if (!model) {
            host::Ref message = host::from_text("Can not find model file");
            deps::log_error(message.get());
            host::raise(PyExc_FileNotFoundError, "Can not create session");
        }
        if (!is_regular_file(model.get())) {
            host::Ref message = host::check(
                PyUnicode_FromFormat("Model file is not a regular file: %S", model.get()));
            deps::log_error(message.get());
            host::raise(PyExc_FileNotFoundError, "Can not create session");
        }
        p.session = create_session(model.get());
    });
}

// ---- pickling -------------------------------------------------------------------------------

host::Ref get_conf_threshold(PyObject* self) {
    return host::from_double(payload(self).conf_threshold);
}
void set_conf_threshold(PyObject* self, PyObject* value) {
    payload(self).conf_threshold = host::to_double(value);
}
host::Ref get_int8(PyObject* self) {
    return host::boolean(payload(self).int8);
}
void set_int8(PyObject* self, PyObject* value) {
    payload(self).int8 = host::check_status(PyObject_IsTrue(value)) == 1;
}
host::Ref get_interface_data(PyObject* self) {
    const host::Ref& value = payload(self).interface_data;
    return value ? value : host::none();
}
void set_interface_data(PyObject* self, PyObject* value) {
    payload(self).interface_data = host::Ref::borrow(value);
}
host::Ref get_iou_threshold(PyObject* self) {
    return host::from_double(payload(self).iou_threshold);
}
void set_iou_threshold(PyObject* self, PyObject* value) {
    payload(self).iou_threshold = host::to_double(value);
}
host::Ref get_session(PyObject* self) {
    const host::Ref& value = payload(self).session;
    return value ? value : host::none();
}
void set_session(PyObject* self, PyObject* value) {
    payload(self).session = host::Ref::borrow(value);
}

using Field = host::pickling::Field;
const std::array<Field, 5> kPredictorPickleFields{
    Field{"conf_threshold", get_conf_threshold, set_conf_threshold, false},
    Field{"int8", get_int8, set_int8, false},
    Field{"interface_data", get_interface_data, set_interface_data, true},
    Field{"iou_threshold", get_iou_threshold, set_iou_threshold, false},
    Field{"session", get_session, set_session, true},
};

host::Name n_unpickle_predictor{"__pyx_unpickle_Predictor"};
const host::pickling::Spec kPredictorPickle{n_unpickle_predictor,
                                            kPredictorPickleFields,
                                            {0x45d0175, 0x2afe198, 0x96db667},
                                            &module_state().predictor_type};

// ---- the type -------------------------------------------------------------------------------

PyMethodDef predictor_methods[] = {
    host::method_def<preprocess_method>("preprocess"),
    host::method_def<postprocess_method>("postprocess"),
    host::method_def<predict_method>("predict"),
    host::method_def<host::pickling::reduce_method<kPredictorPickle>>("__reduce_cython__"),
    host::method_def<host::pickling::setstate_method<kPredictorPickle>>("__setstate_cython__"),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot predictor_slots[] = {
    HOST_NATIVE_SLOTS(PredictorObject),
    {Py_tp_init, reinterpret_cast<void*>(predictor_init)},
    {Py_tp_methods, predictor_methods},
    {0, nullptr},
};

PyType_Spec predictor_spec = {"tracker.Predictor", sizeof(PredictorObject), 0,
                              host::kNativeTypeFlags, predictor_slots};

}  // namespace

void init_detector(ModuleState& state) {
    state.predictor_type = host::make_native_type(predictor_spec);
    host::pickling::alias_reduce_methods(state.predictor_type);
    host::set_global("Predictor", reinterpret_cast<PyObject*>(state.predictor_type));
}

void init_detector_unpickler(ModuleState&) {
    host::add_function(
        {"__pyx_unpickle_Predictor", nullptr, host::pickling::unpickle_function<kPredictorPickle>});
}

}  // namespace tracker
