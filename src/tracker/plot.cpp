// plot_save: the host's debugging aid that draws detection records onto a frame and writes it to
// image.png in a fixed directory chosen at build time (TRACKER_PLOT_DIR).

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "host/args.hpp"
#include "host/convert.hpp"
#include "host/function.hpp"
#include "host/globals.hpp"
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

host::Name n_random{"random"}, n_uniform{"uniform"}, n_size{"size"}, n_cv2{"cv2"},
    n_rectangle{"rectangle"}, n_put_text{"putText"}, n_font{"FONT_HERSHEY_SIMPLEX"},
    n_imwrite{"imwrite"};

// A fresh palette per call: uniform in [0, 255) from the host's global NumPy generator.
host::Ref new_palette() {
    host::Ref np = deps::np();
    host::Ref random = host::get_attr(np.get(), n_random);
    host::Ref uniform = host::get_attr(random.get(), n_uniform);
    host::Ref low = host::from_int(0), high = host::from_int(255);
    host::Ref size = host::check(Py_BuildValue("(ii)", kPaletteRows, 3));
    host::Ref kwnames = host::check(PyTuple_Pack(1, n_size.get()));
    PyObject* args[] = {low.get(), high.get(), size.get()};
    return host::check(PyObject_Vectorcall(uniform.get(), args, 2, kwnames.get()));
}

// int(centre + sign * extent / 2): the host's true division, then truncation toward zero. OpenCV
// takes coordinates as C ints; one outside that range is refused here with the ordinary
// OverflowError rather than left to OpenCV's argument conversion.
int32_t corner(PyObject* centre, PyObject* half_extent, bool lower) {
    host::Ref edge = host::check(lower ? PyNumber_Subtract(centre, half_extent)
                                       : PyNumber_Add(centre, half_extent));
    host::Ref integer = host::check(PyNumber_Long(edge.get()));
    return host::to_int32(integer.get());
}

void draw(PyObject* cv2, PyObject* image, PyObject* palette, PyObject* detection) {
    host::Ref index[3] = {host::from_int(0), host::from_int(1), host::from_int(2)};
    host::Ref clas = host::check(PyObject_GetItem(detection, index[0].get()));
    host::Ref score = host::check(PyObject_GetItem(detection, index[1].get()));
    host::Ref box_item = host::check(PyObject_GetItem(detection, index[2].get()));
    host::Ref box[4];
    host::unpack(box_item.get(), box, 4);
    host::Ref two = host::from_int(2);
    host::Ref half_w = host::check(PyNumber_TrueDivide(box[2].get(), two.get()));
    host::Ref half_h = host::check(PyNumber_TrueDivide(box[3].get(), two.get()));
    const int32_t x1 = corner(box[0].get(), half_w.get(), true);
    const int32_t y1 = corner(box[1].get(), half_h.get(), true);
    const int32_t x2 = corner(box[0].get(), half_w.get(), false);
    const int32_t y2 = corner(box[1].get(), half_h.get(), false);
    if (y1 < INT32_MIN + 10) host::raise(PyExc_OverflowError, "value too large to convert to int");

    host::Ref colour = host::check(PyObject_GetItem(palette, clas.get()));
    host::Ref thickness = host::from_int(2);
    host::Ref top_left = host::check(Py_BuildValue("(ii)", x1, y1));
    host::Ref bottom_right = host::check(Py_BuildValue("(ii)", x2, y2));
    host::Ref rectangle = host::get_attr(cv2, n_rectangle);
    host::check(PyObject_CallFunctionObjArgs(rectangle.get(), image, top_left.get(),
                                             bottom_right.get(), colour.get(), thickness.get(),
                                             nullptr));

    host::Ref clas_text = host::check(PyObject_Str(clas.get()));
    host::Ref two_places = host::from_text(".2f");
    host::Ref score_text = host::check(PyObject_Format(score.get(), two_places.get()));
    host::Ref label = host::check(PyUnicode_FromFormat("%U %U", clas_text.get(), score_text.get()));
    host::Ref origin = host::check(Py_BuildValue("(ii)", x1, y1 - 10));
    host::Ref font = host::get_attr(cv2, n_font);
    host::Ref scale = host::from_double(0.5);
    host::Ref put_text = host::get_attr(cv2, n_put_text);
    host::check(PyObject_CallFunctionObjArgs(put_text.get(), image, label.get(), origin.get(),
                                             font.get(), scale.get(), colour.get(), thickness.get(),
                                             nullptr));
}

void log_write_failure() {
    host::Ref message =
        host::check(PyUnicode_FromFormat("plot_save: could not write %s", kPlotPath));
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
    host::Ref imwrite = host::get_attr(cv2, n_imwrite);
    host::Ref path = host::from_text(temporary);
    host::Ref written =
        host::Ref::steal(PyObject_CallFunctionObjArgs(imwrite.get(), path.get(), image, nullptr));
    if (!written) {
        ::unlink(temporary);  // OpenCV's error propagates; no partial file is left behind
        host::throw_error_set();
    }
    const bool ok = host::check_status(PyObject_IsTrue(written.get())) == 1 &&
                    std::rename(temporary, kPlotPath) == 0;
    if (ok) return;
    ::unlink(temporary);
    log_write_failure();
}

host::Ref plot_save(const host::Call& call) {
    static const std::array<host::Param, 2> params{host::object("image"), host::object("boxes")};
    auto a = host::parse(params, "plot_save", call);
    PyObject* image = a[0].object;
    host::Ref palette = new_palette();
    host::Ref cv2 = host::global(n_cv2);
    host::Ref detections = host::check(PyObject_GetIter(a[1].object));
    while (PyObject* next = PyIter_Next(detections.get())) {
        host::Ref detection = host::Ref::steal(next);
        draw(cv2.get(), image, palette.get(), detection.get());
    }
    if (PyErr_Occurred()) host::throw_error_set();
    save(cv2.get(), image);
    return host::none();
}

}  // namespace

void init_plot_save(ModuleState&) {
    host::add_function({"plot_save", nullptr, plot_save});
}

}  // namespace tracker
