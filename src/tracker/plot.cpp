// plot_save: the host's debugging aid that draws detection records onto a frame and writes it to
// image.png in a fixed directory chosen at build time (TRACKER_PLOT_DIR).

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "capi/args.hpp"
#include "capi/convert.hpp"
#include "capi/function.hpp"
#include "capi/globals.hpp"
#include "tracker/deps.hpp"
#include "tracker/subsystems.hpp"

#ifndef TRACKER_PLOT_DIR
#error "TRACKER_PLOT_DIR must name the absolute directory plot_save writes into"
#endif

namespace tracker {
namespace {

constexpr char kPlotPath[] = TRACKER_PLOT_DIR "/image.png";
static_assert(kPlotPath[0] == '/', "TRACKER_PLOT_DIR must be an absolute path");
// The frame is first written under an unpredictable name beside the output file, then renamed
// over it: a symlink (or anything else) placed at image.png is replaced, never written through.
constexpr char kTemporaryPattern[] = TRACKER_PLOT_DIR "/.image.png.%016llx.png";

// One palette row per possible class id.
constexpr int kPaletteRows = 226;

capi::Name n_random{"random"}, n_uniform{"uniform"}, n_size{"size"}, n_cv2{"cv2"},
    n_rectangle{"rectangle"}, n_put_text{"putText"}, n_font{"FONT_HERSHEY_SIMPLEX"},
    n_imwrite{"imwrite"};

// A fresh palette per call: uniform in [0, 255) from the host's global NumPy generator.
capi::Ref new_palette() {
    capi::Ref np = deps::np();
    capi::Ref random = capi::get_attr(np.get(), n_random);
    capi::Ref uniform = capi::get_attr(random.get(), n_uniform);
    capi::Ref low = capi::from_int(0), high = capi::from_int(255);
    capi::Ref size = capi::check(Py_BuildValue("(ii)", kPaletteRows, 3));
    capi::Ref kwnames = capi::check(PyTuple_Pack(1, n_size.get()));
    PyObject* args[] = {low.get(), high.get(), size.get()};
    return capi::check(PyObject_Vectorcall(uniform.get(), args, 2, kwnames.get()));
}

// int(centre + sign * extent / 2): the host's true division, then truncation toward zero. OpenCV
// takes coordinates as C ints; one outside that range is refused here with the ordinary
// OverflowError rather than left to OpenCV's argument conversion.
int32_t corner(PyObject* centre, PyObject* half_extent, bool lower) {
    capi::Ref edge = capi::check(lower ? PyNumber_Subtract(centre, half_extent)
                                       : PyNumber_Add(centre, half_extent));
    capi::Ref integer = capi::check(PyNumber_Long(edge.get()));
    return capi::to_int32(integer.get());
}

void draw(PyObject* cv2, PyObject* image, PyObject* palette, PyObject* detection) {
    capi::Ref index[3] = {capi::from_int(0), capi::from_int(1), capi::from_int(2)};
    capi::Ref clas = capi::check(PyObject_GetItem(detection, index[0].get()));
    capi::Ref score = capi::check(PyObject_GetItem(detection, index[1].get()));
    capi::Ref box_item = capi::check(PyObject_GetItem(detection, index[2].get()));
    capi::Ref box[4];
    capi::unpack(box_item.get(), box, 4);
    capi::Ref two = capi::from_int(2);
    capi::Ref half_w = capi::check(PyNumber_TrueDivide(box[2].get(), two.get()));
    capi::Ref half_h = capi::check(PyNumber_TrueDivide(box[3].get(), two.get()));
    const int32_t x1 = corner(box[0].get(), half_w.get(), true);
    const int32_t y1 = corner(box[1].get(), half_h.get(), true);
    const int32_t x2 = corner(box[0].get(), half_w.get(), false);
    const int32_t y2 = corner(box[1].get(), half_h.get(), false);
    if (y1 < INT32_MIN + 10) capi::raise(PyExc_OverflowError, "value too large to convert to int");

    capi::Ref colour = capi::check(PyObject_GetItem(palette, clas.get()));
    capi::Ref thickness = capi::from_int(2);
    capi::Ref top_left = capi::check(Py_BuildValue("(ii)", x1, y1));
    capi::Ref bottom_right = capi::check(Py_BuildValue("(ii)", x2, y2));
    capi::Ref rectangle = capi::get_attr(cv2, n_rectangle);
    capi::check(PyObject_CallFunctionObjArgs(rectangle.get(), image, top_left.get(),
                                             bottom_right.get(), colour.get(), thickness.get(),
                                             nullptr));

    capi::Ref clas_text = capi::check(PyObject_Str(clas.get()));
    capi::Ref two_places = capi::from_text(".2f");
    capi::Ref score_text = capi::check(PyObject_Format(score.get(), two_places.get()));
    capi::Ref label = capi::check(PyUnicode_FromFormat("%U %U", clas_text.get(), score_text.get()));
    capi::Ref origin = capi::check(Py_BuildValue("(ii)", x1, y1 - 10));
    capi::Ref font = capi::get_attr(cv2, n_font);
    capi::Ref scale = capi::from_double(0.5);
    capi::Ref put_text = capi::get_attr(cv2, n_put_text);
    capi::check(PyObject_CallFunctionObjArgs(put_text.get(), image, label.get(), origin.get(),
                                             font.get(), scale.get(), colour.get(), thickness.get(),
                                             nullptr));
}

void log_write_failure() {
    capi::Ref message =
        capi::check(PyUnicode_FromFormat("plot_save: could not write %s", kPlotPath));
    deps::log_error(message.get());
}

// A write that fails is reported through the module logger; the call itself still succeeds, as
// the frame was drawn and the host's work must not stop for a debugging aid.
void save(PyObject* cv2, PyObject* image) {
    unsigned long long nonce = 0;
    if (getrandom(&nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce)) {
        return log_write_failure();
    }
    char temporary[sizeof kTemporaryPattern + 16];
    std::snprintf(temporary, sizeof temporary, kTemporaryPattern, nonce);
    capi::Ref imwrite = capi::get_attr(cv2, n_imwrite);
    capi::Ref path = capi::from_text(temporary);
    capi::Ref written =
        capi::Ref::steal(PyObject_CallFunctionObjArgs(imwrite.get(), path.get(), image, nullptr));
    if (!written) {
        ::unlink(temporary);  // OpenCV's error propagates; no partial file is left behind
        capi::throw_error_set();
    }
    const bool ok = capi::check_status(PyObject_IsTrue(written.get())) == 1 &&
                    std::rename(temporary, kPlotPath) == 0;
    if (ok) return;
    ::unlink(temporary);
    log_write_failure();
}

capi::Ref plot_save(const capi::Call& call) {
    static const auto kParams =
        capi::parameters("plot_save", capi::object("image"), capi::object("boxes"));
    const auto [image, boxes] = kParams.bind(call);
    capi::Ref palette = new_palette();
    capi::Ref cv2 = capi::global(n_cv2);
    capi::Ref detections = capi::check(PyObject_GetIter(boxes));
    while (PyObject* next = PyIter_Next(detections.get())) {
        capi::Ref detection = capi::Ref::steal(next);
        draw(cv2.get(), image, palette.get(), detection.get());
    }
    if (PyErr_Occurred()) capi::throw_error_set();
    save(cv2.get(), image);
    return capi::none();
}

}  // namespace

void init_plot_save(ModuleState&) {
    capi::add_function({"plot_save", nullptr, plot_save});
}

}  // namespace tracker
