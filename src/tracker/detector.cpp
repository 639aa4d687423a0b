// Predictor: the detector's inference session and its one input tensor, with the two steps on
// either side of the model run: preprocess (an 8-bit BGR window -> RGB float planes, read in place
// through the image's strides) and postprocess (model rows -> detection records).

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "capi/args.hpp"
#include "capi/buffer.hpp"
#include "capi/call.hpp"
#include "capi/convert.hpp"
#include "capi/dispatch.hpp"
#include "capi/function.hpp"
#include "capi/globals.hpp"
#include "capi/native.hpp"
#include "capi/pickling.hpp"
#include "capi/threads.hpp"
#include "core/decode.hpp"
#include "core/pixels.hpp"
#include "tracker/deps.hpp"
#include "tracker/subsystems.hpp"

namespace tracker {
namespace {

struct PredictorPayload {
    capi::Ref interface_data;  // float32 (1, 3, 640, 640), C-contiguous, refilled by preprocess
    double conf_threshold;
    double iou_threshold;  // kept and pickled; no step reads it
    bool int8;
    capi::Ref session;  // ort.InferenceSession, or None when creating it failed
    // Held by preprocess (the fill) and predict (the fill and the model run): two threads sharing
    // a predictor must not run the model on a tensor the other is refilling.
    capi::ObjectLock lock;

    int traverse(visitproc visit, void* arg) {
        CAPI_VISIT_REF(interface_data);
        CAPI_VISIT_REF(session);
        return 0;
    }
    void clear() {
        interface_data = capi::Ref();
        session = capi::Ref();
    }
};

struct PredictorObject {
    PyObject_HEAD PredictorPayload data;
};

PredictorPayload& payload(PyObject* self) {
    return capi::as<PredictorObject>(self)->data;
}

capi::Name n_zeros{"zeros"}, n_float32{"float32"}, n_squeeze{"squeeze"}, n_reshape{"reshape"},
    n_ndim{"ndim"}, n_ort{"ort"}, n_inference_session{"InferenceSession"}, n_providers{"providers"},
    n_path{"Path"}, n_file{"__file__"}, n_parent{"parent"}, n_exists{"exists"},
    n_fromfile{"fromfile"}, n_uint8{"uint8"}, n_cv2{"cv2"}, n_imdecode{"imdecode"},
    n_cvt_color{"cvtColor"}, n_bgr2rgb{"COLOR_BGR2RGB"}, n_shape{"shape"}, n_run{"run"},
    n_images{"images"}, n_preprocess{"preprocess"}, n_postprocess{"postprocess"},
    n_fspath{"__fspath__"}, n_dtype{"dtype"}, n_session_options{"SessionOptions"},
    n_sess_options{"sess_options"}, n_intra_op_num_threads{"intra_op_num_threads"},
    n_add_session_config_entry{"add_session_config_entry"};

constexpr Py_ssize_t kSide = core::pixels::kSide;

// ---- buffers --------------------------------------------------------------------------------

using capi::Buffer;
using capi::describe_format;
using capi::element_char;
using capi::native_byte_order;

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
        capi::raise(PyExc_ValueError, "Predictor has no input tensor");
    }
    constexpr int kFlags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE;
    if (!tensor.acquire(p.interface_data.get(), kFlags)) capi::throw_error_set();
    const Py_buffer& v = tensor.view();
    bool complex = false;
    const bool ok = element_char(v.format, complex) == 'f' && !complex &&
                    native_byte_order(v.format) && v.itemsize == 4 && v.ndim == 4 &&
                    v.shape[0] == 1 && v.shape[1] == core::pixels::kPlanes && v.shape[2] == kSide &&
                    v.shape[3] == kSide;
    if (!ok) {
        capi::raise(PyExc_ValueError,
                    "the input tensor must be a C-contiguous float32 array of shape "
                    "(1, 3, 640, 640)");
    }
    return static_cast<float*>(v.buf);
}

// ---- preprocess -----------------------------------------------------------------------------

capi::Ref preprocess(PyObject* self, PyObject* image) {
    std::lock_guard guard(payload(self).lock);
    Buffer source;
    if (!source.acquire(image, PyBUF_STRIDES | PyBUF_FORMAT)) capi::throw_error_set();
    const Py_buffer& v = source.view();
    if (v.ndim != 3) {
        capi::raise_format(PyExc_ValueError,
                           "Buffer has wrong number of dimensions (expected 3, got %d)", v.ndim);
    }
    if (!is_byte_buffer(v)) {
        capi::raise_format(PyExc_ValueError, "Buffer dtype mismatch, expected 'uint8_t' but got %s",
                           describe_format(v.format));
    }
    if (v.shape[0] < kSide || v.shape[1] < kSide || v.shape[2] < 3) {
        capi::raise_format(PyExc_ValueError,
                           "preprocess needs an image of at least 640 rows, 640 columns and 3 "
                           "channels, got shape (%zd, %zd, %zd)",
                           v.shape[0], v.shape[1], v.shape[2]);
    }
    const PredictorPayload& p = payload(self);
    capi::Ref tensor_object = p.interface_data;
    Buffer tensor;
    float* planes = tensor_planes(p, tensor);
    const core::pixels::ImageView pixels{static_cast<const std::uint8_t*>(v.buf), v.strides[0],
                                         v.strides[1], v.strides[2]};
    // Both buffers stay exported (neither can be freed or resized) until the lock is back.
    capi::without_interpreter_lock([&] { core::pixels::to_planes(pixels, planes); });
    return tensor_object;
}

// ---- postprocess ----------------------------------------------------------------------------

// A record decoded with the host's integers: huge or non-finite values, or elements that are
// not float32/float64. int() truncates and reports NaN and infinity with its own texts.
capi::Ref host_record(double confidence, PyObject* clas, PyObject* const corners[4]) {
    capi::Ref clas_int = capi::check(PyNumber_Long(clas));
    std::array<capi::Ref, 4> c;
    for (std::size_t i = 0; i < 4; ++i)
        c[i] = capi::check(PyNumber_Long(corners[i]));
    capi::Ref two = capi::from_int(2);
    auto centre = [&](const capi::Ref& low, const capi::Ref& high) {
        capi::Ref sum = capi::check(PyNumber_Add(low.get(), high.get()));
        capi::Ref half = capi::check(PyNumber_TrueDivide(sum.get(), two.get()));
        return capi::check(PyNumber_Long(half.get()));
    };
    capi::Ref cx = centre(c[core::decode::kXMin], c[core::decode::kXMax]);
    capi::Ref cy = centre(c[core::decode::kYMin], c[core::decode::kYMax]);
    capi::Ref w =
        capi::check(PyNumber_Subtract(c[core::decode::kXMax].get(), c[core::decode::kXMin].get()));
    capi::Ref h =
        capi::check(PyNumber_Subtract(c[core::decode::kYMax].get(), c[core::decode::kYMin].get()));
    return capi::check(Py_BuildValue("(Od[OOOO])", clas_int.get(), confidence, cx.get(), cy.get(),
                                     w.get(), h.get()));
}

capi::Ref native_record(double confidence, double clas, const double corners[4]) {
    core::decode::Record r;
    if (core::decode::decode_row(clas, corners, r)) {
        return capi::check(Py_BuildValue("(Ld[LLLL])", static_cast<long long>(r.clas), confidence,
                                         static_cast<long long>(r.cx), static_cast<long long>(r.cy),
                                         static_cast<long long>(r.w), static_cast<long long>(r.h)));
    }
    capi::Ref clas_object = capi::from_double(clas);
    std::array<capi::Ref, 4> c;
    std::array<PyObject*, 4> raw{};
    for (std::size_t i = 0; i < 4; ++i) {
        c[i] = capi::from_double(corners[i]);
        raw[i] = c[i].get();
    }
    return host_record(confidence, clas_object.get(), raw.data());
}

void append(PyObject* list, capi::Ref item) {
    capi::check_status(PyList_Append(list, item.get()));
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

capi::Ref decode_table(const core::decode::Table& table, double threshold) {
    capi::Ref results = capi::check(PyList_New(0));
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

capi::Ref element(PyObject* table, Py_ssize_t row, int column) {
    capi::Ref key = capi::check(Py_BuildValue("(ni)", row, column));
    return capi::check(PyObject_GetItem(table, key.get()));
}

// Any other output: np.squeeze, then table[i, j] element by element, as NumPy indexes it.
capi::Ref decode_host(PyObject* first, double threshold) {
    capi::Ref np = deps::np();
    capi::Ref squeeze = capi::get_attr(np.get(), n_squeeze);
    capi::Ref table = capi::check(PyObject_CallOneArg(squeeze.get(), first));
    capi::Ref ndim = capi::get_attr(table.get(), n_ndim);
    if (capi::to_int64(ndim.get()) == 1) {
        capi::Ref one = capi::from_int(1), rest = capi::from_int(-1);
        table = capi::check(PyObject_CallMethodObjArgs(table.get(), n_reshape.get(), one.get(),
                                                       rest.get(), nullptr));
    }
    const Py_ssize_t rows = PyObject_Size(table.get());
    if (rows < 0) capi::throw_error_set();
    capi::Ref results = capi::check(PyList_New(0));
    for (Py_ssize_t i = 0; i < rows; ++i) {
        capi::Ref confidence_object = element(table.get(), i, core::decode::kConfidence);
        const double confidence = capi::to_double(confidence_object.get());
        if (!core::decode::kept(confidence, threshold)) continue;
        capi::Ref clas = element(table.get(), i, core::decode::kClass);
        std::array<capi::Ref, 4> c;
        std::array<PyObject*, 4> raw{};
        for (std::size_t j = 0; j < 4; ++j) {
            c[j] = element(table.get(), i, static_cast<int>(j));
            raw[j] = c[j].get();
        }
        append(results.get(), host_record(confidence, clas.get(), raw.data()));
    }
    return results;
}

capi::Ref postprocess(PyObject* self, PyObject* output) {
    const double threshold = payload(self).conf_threshold;
    capi::Ref zero = capi::from_int(0);
    capi::Ref first = capi::check(PyObject_GetItem(output, zero.get()));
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
capi::Ref read_image(PyObject* path) {
    capi::Ref fromfile = capi::global(n_fromfile);
    capi::Ref uint8 = capi::global(n_uint8);
    capi::Ref bytes =
        capi::check(PyObject_CallFunctionObjArgs(fromfile.get(), path, uint8.get(), nullptr));
    capi::Ref cv2 = capi::global(n_cv2);
    capi::Ref imdecode = capi::get_attr(cv2.get(), n_imdecode);
    capi::Ref keep_as_stored = capi::from_int(-1);
    capi::Ref decoded = capi::check(
        PyObject_CallFunctionObjArgs(imdecode.get(), bytes.get(), keep_as_stored.get(), nullptr));
    capi::Ref cvt_color = capi::get_attr(cv2.get(), n_cvt_color);
    capi::Ref code = capi::get_attr(cv2.get(), n_bgr2rgb);
    return capi::check(
        PyObject_CallFunctionObjArgs(cvt_color.get(), decoded.get(), code.get(), nullptr));
}

bool is_side(PyObject* size) {
    if (PyLong_CheckExact(size)) return capi::exact_int(size) == kSide;
    capi::Ref side = capi::from_int(kSide);
    return capi::check_status(PyObject_RichCompareBool(size, side.get(), Py_EQ)) == 1;
}

// Model runs in flight, and whether the interpreter has begun to exit. A daemon thread that is
// inside the runtime's `run` when the interpreter ends it unwinds through the runtime's frames,
// which aborts the process; so the exit hook (which runs before the interpreter ends its daemon
// threads) lets the runs in flight return, and a thread that would start a run after it waits,
// without the interpreter lock, for the process to end. The thread running the exit hook itself
// (the main thread, with atexit callbacks of the host still to run) is never stopped.
class ModelRuns {
  public:
    // False once the interpreter exits, for every thread but the one that runs the exit.
    bool enter() {
        std::lock_guard guard(mutex_);
        if (closed_ && PyThread_get_thread_ident() != closer_) return false;
        ++in_flight_;
        return true;
    }
    void leave() {
        std::lock_guard guard(mutex_);
        --in_flight_;
        idle_.notify_all();
    }
    // Called with the interpreter lock, which it releases while it waits (the runs in flight
    // need it to return); a run that does not return within the limit is left to the exit.
    void close() {
        {
            std::lock_guard guard(mutex_);
            closed_ = true;
            closer_ = PyThread_get_thread_ident();
        }
        capi::without_interpreter_lock([this] {
            std::unique_lock guard(mutex_);
            idle_.wait_for(guard, std::chrono::seconds(10), [this] { return in_flight_ == 0; });
        });
    }

  private:
    std::mutex mutex_;
    std::condition_variable idle_;
    int in_flight_ = 0;
    bool closed_ = false;
    unsigned long closer_ = 0;
};
ModelRuns model_runs;

// Counts one run while it is alive; its destructor takes no interpreter lock.
struct InFlight {
    InFlight() = default;
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight() { model_runs.leave(); }
};

[[noreturn]] void wait_for_the_exit() {
    capi::without_interpreter_lock([] {
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(1));
    });
    std::abort();  // not reached: the process ends while the thread sleeps
}

// The steps honour a host subclass's overrides; the module's own type calls them directly.
capi::Ref run_step(PyObject* self, capi::Name& name, capi::Ref (*native)(PyObject*, PyObject*),
                   PyObject* argument) {
    return capi::dispatch(
        self, module_state().predictor_type, [&] { return native(self, argument); },
        [&] { return capi::call_method(self, name, {argument}); });
}

capi::Ref predict(PyObject* self, PyObject* img) {
    capi::Ref image = is_path(img) ? read_image(img) : capi::Ref::borrow(img);
    capi::Ref shape = capi::get_attr(image.get(), n_shape);
    capi::Ref leading = capi::check(PySequence_GetSlice(shape.get(), 0, 2));
    capi::Ref size[2];
    capi::unpack(leading.get(), size, 2);
    if (!is_side(size[0].get()) || !is_side(size[1].get())) {
        capi::raise(PyExc_Exception, "Image size must be 640x640");
    }
    std::unique_lock guard(payload(self).lock);
    capi::Ref tensor = run_step(self, n_preprocess, preprocess, image.get());
    capi::Ref session = payload(self).session;
    if (!session || session.is_none()) {
        capi::raise(PyExc_RuntimeError,
                    "Predictor has no inference session: creating it failed when the Predictor "
                    "was built (the error was logged)");
    }
    capi::Ref feed = capi::check(PyDict_New());
    capi::check_status(PyDict_SetItem(feed.get(), n_images.get(), tensor.get()));
    PyObject* args[] = {session.get(), Py_None, feed.get()};
    if (!model_runs.enter()) {
        guard.unlock();  // the predictor stays usable by the thread that runs the exit
        wait_for_the_exit();
    }
    capi::Ref outputs;
    {
        const InFlight counted;
        outputs = capi::check(PyObject_VectorcallMethod(
            n_run.get(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
    return run_step(self, n_postprocess, postprocess, outputs.get());
}

capi::Ref preprocess_method(PyObject* self, const capi::Call& call) {
    static const auto kParams = capi::parameters("preprocess", capi::object("image"));
    const auto [image] = kParams.bind(call);
    return preprocess(self, image);
}
capi::Ref postprocess_method(PyObject* self, const capi::Call& call) {
    static const auto kParams = capi::parameters("postprocess", capi::object("output"));
    const auto [output] = kParams.bind(call);
    return postprocess(self, output);
}
capi::Ref predict_method(PyObject* self, const capi::Call& call) {
    static const auto kParams = capi::parameters("predict", capi::object("img"));
    const auto [img] = kParams.bind(call);
    return predict(self, img);
}

// ---- construction ---------------------------------------------------------------------------

bool exists(PyObject* path) {
    capi::Ref result = capi::check(PyObject_CallMethodNoArgs(path, n_exists.get()));
    return capi::check_status(PyObject_IsTrue(result.get())) == 1;
}

// The model file beside the module's file, else in `<that directory>/..` (not normalised);
// an empty Ref when neither exists.
capi::Ref locate_model(bool int8) {
    capi::Ref path_type = capi::global(n_path);
    capi::Ref file = capi::global(n_file);
    capi::Ref module_path = capi::check(PyObject_CallOneArg(path_type.get(), file.get()));
    capi::Ref directory = capi::get_attr(module_path.get(), n_parent);
    capi::Ref name = capi::from_text(int8 ? "pelmox_int8.onnx" : "pelmox_fp32.onnx");
    capi::Ref beside = capi::check(PyNumber_TrueDivide(directory.get(), name.get()));
    if (exists(beside.get())) return beside;
    capi::Ref up = capi::from_text("..");
    capi::Ref parent = capi::check(PyNumber_TrueDivide(directory.get(), up.get()));
    capi::Ref above = capi::check(PyNumber_TrueDivide(parent.get(), name.get()));
    if (exists(above.get())) return above;
    return capi::Ref();
}

// Only a regular file (or a link to one) is handed to ONNX Runtime: opening a FIFO or a device
// named like the model would block the host forever or read something that is no model.
bool is_regular_file(PyObject* path) {
    capi::Ref text = capi::check(PyObject_Str(path));
    capi::Ref encoded = capi::check(PyUnicode_EncodeFSDefault(text.get()));
    struct stat info{};
    return ::stat(PyBytes_AS_STRING(encoded.get()), &info) == 0 && S_ISREG(info.st_mode);
}

// How the session's thread pool runs, when the host chose: ONNX Runtime's intra-op threads (0:
// its own default) and whether they spin while they wait for work (-1: its default, spinning).
// With neither chosen the session gets ONNX Runtime's default options, untouched.
struct ThreadChoice {
    int64_t threads = 0;
    int spinning = -1;
    bool chosen() const { return threads > 0 || spinning >= 0; }
};

ThreadChoice read_thread_choice(capi::Omittable threads, capi::Omittable spinning) {
    check_thread_choice(threads.object, spinning.object, "threads", "spinning");
    ThreadChoice choice;
    if (threads.given() && threads.object != Py_None) {
        choice.threads = *capi::exact_int(threads.object, 1, 256);
    }
    if (spinning.given() && spinning.object != Py_None) {
        choice.spinning = spinning.object == Py_True ? 1 : 0;
    }
    return choice;
}

// ort.SessionOptions() with the host's thread choice applied.
capi::Ref session_options(capi::Ref& ort, const ThreadChoice& choice) {
    capi::Ref options_type = capi::get_attr(ort.get(), n_session_options);
    capi::Ref options = capi::check(PyObject_CallNoArgs(options_type.get()));
    if (choice.threads > 0) {
        capi::Ref threads = capi::check(PyLong_FromLongLong(choice.threads));
        capi::check_status(
            PyObject_SetAttr(options.get(), n_intra_op_num_threads.get(), threads.get()));
    }
    if (choice.spinning >= 0) {
        capi::Ref add = capi::get_attr(options.get(), n_add_session_config_entry);
        capi::Ref done = capi::check(PyObject_CallFunction(
            add.get(), "ss", "session.intra_op.allow_spinning", choice.spinning ? "1" : "0"));
    }
    return options;
}

// A session that ONNX Runtime cannot create (damaged or unsuitable file) is logged once, as the
// exception object, and leaves the predictor without a session; predict then reports that.
// Without `log`, the error is left set instead (and None returned) for the caller to report.
capi::Ref create_session(PyObject* model_path, const ThreadChoice& choice, bool log = true) {
    capi::Ref ort = capi::global(n_ort);
    capi::Ref session_type = capi::get_attr(ort.get(), n_inference_session);
    capi::Ref path_text = capi::check(PyObject_Str(model_path));
    capi::Ref providers = capi::check(Py_BuildValue("[s]", "CPUExecutionProvider"));
    capi::Ref options = choice.chosen() ? session_options(ort, choice) : capi::Ref();
    capi::Ref kwnames =
        capi::check(options ? PyTuple_Pack(2, n_providers.get(), n_sess_options.get())
                            : PyTuple_Pack(1, n_providers.get()));
    PyObject* args[] = {path_text.get(), providers.get(), options.get()};
    PyObject* session = PyObject_Vectorcall(session_type.get(), args, 1, kwnames.get());
    if (session) return capi::Ref::steal(session);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) capi::throw_error_set();
    if (!log) return capi::none();
    capi::Ref error = capi::take_error();
    deps::log_error(error.get());
    return capi::none();
}

// The session on a file the host named (Predictor(model=...)), whatever `precision` says. It
// must be a regular file ONNX Runtime loads; unlike the bundled files', any failure is an error
// that names the path, raised while the predictor is built.
capi::Ref open_named_model(PyObject* model, const ThreadChoice& choice) {
    capi::Ref text = capi::check(PyOS_FSPath(model));
    if (PyBytes_Check(text.get())) {
        text = capi::check(PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(text.get()),
                                                            PyBytes_GET_SIZE(text.get())));
    }
    capi::Ref path_type = capi::global(n_path);
    capi::Ref path = capi::check(PyObject_CallOneArg(path_type.get(), text.get()));
    if (!exists(path.get())) {
        capi::Ref error = capi::check(PyObject_CallFunction(PyExc_FileNotFoundError, "isO", ENOENT,
                                                            "No such model file", text.get()));
        PyErr_SetObject(PyExc_FileNotFoundError, error.get());
        capi::throw_error_set();
    }
    if (!is_regular_file(path.get())) {
        capi::raise_format(PyExc_ValueError, "model file %R is not a regular file", text.get());
    }
    capi::Ref session = create_session(path.get(), choice, false);
    if (!session.is_none()) return session;
    capi::Ref cause = capi::take_error();
    capi::Ref error = capi::check(
        PyUnicode_FromFormat("cannot load the model file %R: %S", text.get(), cause.get()));
    capi::Ref raised = capi::check(PyObject_CallOneArg(PyExc_RuntimeError, error.get()));
    PyException_SetCause(raised.get(), cause.release());
    PyErr_SetObject(PyExc_RuntimeError, raised.get());
    capi::throw_error_set();
}

capi::Ref new_tensor() {
    capi::Ref np = deps::np();
    capi::Ref zeros = capi::get_attr(np.get(), n_zeros);
    capi::Ref float32 = capi::get_attr(np.get(), n_float32);
    capi::Ref shape = capi::check(Py_BuildValue("(iiii)", 1, core::pixels::kPlanes, kSide, kSide));
    capi::Ref kwnames = capi::check(PyTuple_Pack(1, n_dtype.get()));
    PyObject* args[] = {shape.get(), float32.get()};
    return capi::check(PyObject_Vectorcall(zeros.get(), args, 1, kwnames.get()));
}

int predictor_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    return capi::boundary_status([&] {
        static const auto kParams = capi::parameters(
            "__init__", capi::exact("precision", &PyUnicode_Type).omittable(),
            capi::exact("inference_engine", &PyUnicode_Type).omittable(),
            capi::float64("conf_threshold", 0.5), capi::float64("iou_threshold", 0.4),
            capi::object("threads").omittable().keyword_only(),
            capi::object("spinning").omittable().keyword_only(),
            capi::object("model").omittable().keyword_only());
        const auto [precision, inference_engine, conf_threshold, iou_threshold, threads, spinning,
                    named] = kParams.bind(args, kwargs);
        const ThreadChoice choice = read_thread_choice(threads, spinning);
        PredictorPayload& p = payload(self);
        p.interface_data = new_tensor();
        p.conf_threshold = conf_threshold;
        p.iou_threshold = iou_threshold;
        p.int8 =
            precision.given() && PyUnicode_CompareWithASCIIString(precision.object, "int8") == 0;
        if (named.given() && named.object != Py_None) {
            p.session = open_named_model(named.object, choice);
            return;
        }
        capi::Ref model = locate_model(p.int8);
        if (!model) {
            capi::Ref message = capi::from_text("Can not find model file");
            deps::log_error(message.get());
            capi::raise(PyExc_FileNotFoundError, "Can not create session");
        }
        if (!is_regular_file(model.get())) {
            capi::Ref message = capi::check(
                PyUnicode_FromFormat("Model file is not a regular file: %S", model.get()));
            deps::log_error(message.get());
            capi::raise(PyExc_FileNotFoundError, "Can not create session");
        }
        p.session = create_session(model.get(), choice);
    });
}

// ---- pickling -------------------------------------------------------------------------------

capi::Ref get_conf_threshold(PyObject* self) {
    return capi::from_double(payload(self).conf_threshold);
}
void set_conf_threshold(PyObject* self, PyObject* value) {
    payload(self).conf_threshold = capi::to_double(value);
}
capi::Ref get_int8(PyObject* self) {
    return capi::boolean(payload(self).int8);
}
void set_int8(PyObject* self, PyObject* value) {
    payload(self).int8 = capi::check_status(PyObject_IsTrue(value)) == 1;
}
capi::Ref get_interface_data(PyObject* self) {
    const capi::Ref& value = payload(self).interface_data;
    return value ? value : capi::none();
}
void set_interface_data(PyObject* self, PyObject* value) {
    payload(self).interface_data = capi::Ref::borrow(value);
}
capi::Ref get_iou_threshold(PyObject* self) {
    return capi::from_double(payload(self).iou_threshold);
}
void set_iou_threshold(PyObject* self, PyObject* value) {
    payload(self).iou_threshold = capi::to_double(value);
}
capi::Ref get_session(PyObject* self) {
    const capi::Ref& value = payload(self).session;
    return value ? value : capi::none();
}
void set_session(PyObject* self, PyObject* value) {
    payload(self).session = capi::Ref::borrow(value);
}

using Field = capi::pickling::Field;
const std::array<Field, 5> kPredictorPickleFields{
    Field{"conf_threshold", get_conf_threshold, set_conf_threshold, false},
    Field{"int8", get_int8, set_int8, false},
    Field{"interface_data", get_interface_data, set_interface_data, true},
    Field{"iou_threshold", get_iou_threshold, set_iou_threshold, false},
    Field{"session", get_session, set_session, true},
};

capi::Name n_unpickle_predictor{"__pyx_unpickle_Predictor"};
const capi::pickling::Spec kPredictorPickle{n_unpickle_predictor,
                                            kPredictorPickleFields,
                                            {0x45d0175, 0x2afe198, 0x96db667},
                                            &module_state().predictor_type};

// ---- the type -------------------------------------------------------------------------------

PyMethodDef predictor_methods[] = {
    capi::method_def<preprocess_method>("preprocess"),
    capi::method_def<postprocess_method>("postprocess"),
    capi::method_def<predict_method>("predict"),
    capi::method_def<capi::pickling::reduce_method<kPredictorPickle>>("__reduce_cython__"),
    capi::method_def<capi::pickling::setstate_method<kPredictorPickle>>("__setstate_cython__"),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot predictor_slots[] = {
    CAPI_NATIVE_SLOTS(PredictorObject),
    {Py_tp_init, reinterpret_cast<void*>(predictor_init)},
    {Py_tp_methods, predictor_methods},
    {0, nullptr},
};

PyType_Spec predictor_spec = {"tracker.Predictor", sizeof(PredictorObject), 0,
                              capi::kNativeTypeFlags, predictor_slots};

}  // namespace

void check_thread_choice(PyObject* threads, PyObject* spinning, const char* threads_name,
                         const char* spinning_name) {
    if (threads && threads != Py_None) {
        if (!PyLong_CheckExact(threads)) {
            capi::raise_format(PyExc_TypeError, "%s must be an int or None, not %.200s",
                               threads_name, Py_TYPE(threads)->tp_name);
        }
        if (!capi::exact_int(threads, 1, 256)) {
            capi::raise_format(PyExc_ValueError, "%s must be from 1 to 256", threads_name);
        }
    }
    if (spinning && spinning != Py_None && !PyBool_Check(spinning)) {
        capi::raise_format(PyExc_TypeError, "%s must be a bool or None, not %.200s", spinning_name,
                           Py_TYPE(spinning)->tp_name);
    }
}

void init_detector(ModuleState& state) {
    state.predictor_type = capi::make_native_type(predictor_spec);
    capi::pickling::alias_reduce_methods(state.predictor_type);
    capi::set_global("Predictor", reinterpret_cast<PyObject*>(state.predictor_type));
}

void close_model_runs() {
    model_runs.close();
}

void init_detector_unpickler(ModuleState&) {
    capi::add_function(
        {"__pyx_unpickle_Predictor", nullptr, capi::pickling::unpickle_function<kPredictorPickle>});
}

}  // namespace tracker
