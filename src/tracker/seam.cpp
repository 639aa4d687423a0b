// Detection: the two 640x640 windows of a frame through the predictor, the right window's
// records shifted to frame columns, and the merge of the two halves of a target that straddles
// the seam at column 640 (the specified merge, or the refined pairing); the alternating mode
// that reads one window per frame; and `possible_filter`, the seam band test.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "capi/args.hpp"
#include "capi/call.hpp"
#include "capi/convert.hpp"
#include "capi/globals.hpp"
#include "tracker/cycle.hpp"
#include "tracker/refined.hpp"
#include "tracker/seam_merge.hpp"

namespace tracker {
namespace {

// Window geometry and the seam band around column 640: a left-window record lies in it when
// cx + w / 2 > 610, a right-window one when cx - w / 2 < 670 (frame columns).
constexpr int kWindow = 640;
constexpr double kLeftSeamEdge = 610.0;
constexpr double kRightSeamEdge = 670.0;

capi::Name n_dual_detect{"dual_detect"}, n_toggle{"toggle"}, n_predictor{"predictor"},
    n_predict{"predict"}, n_right_offset{"right_offset"}, n_possible_filter{"possible_filter"};

// Reads box element `index` of a record (record[2][index]).
capi::Ref box_element(PyObject* record, Py_ssize_t index) {
    capi::Ref held;
    PyObject* box = item_at(record, 2, held);
    capi::Ref box_ref = capi::Ref::borrow(box);
    capi::Ref element_holder;
    return capi::Ref::borrow(item_at(box, index, element_holder));
}

void set_box_element(PyObject* record, Py_ssize_t index, PyObject* value) {
    capi::Ref held;
    PyObject* box = item_at(record, 2, held);
    capi::Ref box_ref = capi::Ref::borrow(box);
    capi::check_status(PySequence_SetItem(box, index, value));
}

// The band test for plain ints: cx +- w / 2 against the band edge, doubled to stay in exact
// integers; nullopt for other values, which take the host's arithmetic.
std::optional<bool> int_seam_test(PyObject* cx, PyObject* w, bool right) {
    if (!PyLong_CheckExact(cx) || !PyLong_CheckExact(w)) return std::nullopt;
    int overflow_x = 0, overflow_w = 0;
    const long long x = PyLong_AsLongLongAndOverflow(cx, &overflow_x);
    const long long width = PyLong_AsLongLongAndOverflow(w, &overflow_w);
    constexpr long long kSmall = 1LL << 40;
    if (overflow_x || overflow_w || x <= -kSmall || x >= kSmall || width <= -kSmall ||
        width >= kSmall) {
        return std::nullopt;
    }
    return right ? 2 * x - width < static_cast<long long>(2 * kRightSeamEdge)
                 : 2 * x + width > static_cast<long long>(2 * kLeftSeamEdge);
}

// Whether a record lies in the seam band: cx + w / 2 > 610 for the left window, cx - w / 2 < 670
// for the right one (frame coordinates), with the host's exact arithmetic.
bool seam_candidate(PyObject* record, bool right) {
    PyObject* box = PyTuple_CheckExact(record) && PyTuple_GET_SIZE(record) > 2
                        ? PyTuple_GET_ITEM(record, 2)
                        : nullptr;
    if (box && PyList_CheckExact(box) && PyList_GET_SIZE(box) > 2) {
        // A detector's record: its box read in place (nothing here runs Python code).
        if (const auto band =
                int_seam_test(PyList_GET_ITEM(box, 0), PyList_GET_ITEM(box, 2), right)) {
            return *band;
        }
    }
    capi::Ref cx = box_element(record, 0);
    capi::Ref w = box_element(record, 2);
    if (const auto band = int_seam_test(cx.get(), w.get(), right)) return *band;
    capi::Ref two = capi::from_int(2);
    capi::Ref half = capi::check(PyNumber_TrueDivide(w.get(), two.get()));
    if (right) {
        capi::Ref edge = capi::check(PyNumber_Subtract(cx.get(), half.get()));
        capi::Ref limit = capi::from_double(kRightSeamEdge);
        return truth(capi::check(PyObject_RichCompare(edge.get(), limit.get(), Py_LT)).get());
    }
    capi::Ref edge = capi::check(PyNumber_Add(cx.get(), half.get()));
    capi::Ref limit = capi::from_double(kLeftSeamEdge);
    return truth(capi::check(PyObject_RichCompare(edge.get(), limit.get(), Py_GT)).get());
}

capi::Ref candidates(PyObject* inputs, bool right) {
    capi::Ref result = capi::check(PyList_New(0));
    capi::Ref iterator = capi::check(PyObject_GetIter(inputs));
    while (PyObject* item = PyIter_Next(iterator.get())) {
        capi::Ref record = capi::Ref::steal(item);
        if (seam_candidate(record.get(), right)) {
            capi::check_status(PyList_Append(result.get(), record.get()));
        }
    }
    if (PyErr_Occurred()) capi::throw_error_set();
    return result;
}

capi::Ref call_possible_filter(PyObject* records, bool toggle) {
    capi::Ref function = capi::global(n_possible_filter);
    PyObject* args[] = {records, toggle ? Py_True : Py_False};
    return capi::check(PyObject_Vectorcall(function.get(), args, 2, nullptr));
}

// image[:640, :640] or image[:640, 640:]: views of the frame, never copies.
capi::Ref window(PyObject* image, bool right) {
    static PyObject* keys[2] = {nullptr, nullptr};  // kept for the life of the process
    PyObject*& key = keys[right ? 1 : 0];
    if (!key) {
        capi::Ref edge = capi::from_int(kWindow);
        capi::Ref rows = capi::check(PySlice_New(nullptr, edge.get(), nullptr));
        capi::Ref columns = right ? capi::check(PySlice_New(edge.get(), nullptr, nullptr))
                                  : capi::check(PySlice_New(nullptr, edge.get(), nullptr));
        key = capi::check(PyTuple_Pack(2, rows.get(), columns.get())).release();
    }
    return capi::check(PyObject_GetItem(image, key));
}

capi::Ref predict(PyObject* self, PyObject* image, bool right) {
    capi::Ref predictor = attr(self, n_predictor);
    capi::Ref view = window(image, right);
    return capi::check(PyObject_CallMethodOneArg(predictor.get(), n_predict.get(), view.get()));
}

// Python's (a + b) / 2 and int() of it.
capi::Ref halved(PyObject* a, PyObject* b) {
    capi::Ref sum = capi::check(PyNumber_Add(a, b));
    capi::Ref two = capi::from_int(2);
    return capi::check(PyNumber_TrueDivide(sum.get(), two.get()));
}
capi::Ref halved_int(PyObject* a, PyObject* b) {
    capi::Ref half = halved(a, b);
    return capi::check(PyNumber_Long(half.get()));
}

bool same_object_value(PyObject* a, PyObject* b) {
    return capi::check_status(PyObject_RichCompareBool(a, b, Py_EQ)) == 1;
}
bool contains(PyObject* list, PyObject* item) {
    return capi::check_status(PySequence_Contains(list, item)) == 1;
}

// seq[index], owned (a host sequence's items may be replaced by the Python code a comparison
// runs).
capi::Ref owned_item(PyObject* sequence, Py_ssize_t index) {
    capi::Ref holder;
    PyObject* item = item_at(sequence, index, holder);
    return holder ? holder : capi::Ref::borrow(item);
}

// The record two halves of one target make: the class of the left one, the mean score, the
// mean centre and height, the summed width.
capi::Ref merged_record(PyObject* left, PyObject* right) {
    capi::Ref l[4], r[4];
    for (Py_ssize_t k = 0; k < 4; ++k) {
        l[k] = box_element(left, k);
        r[k] = box_element(right, k);
    }
    capi::Ref cx = halved_int(l[0].get(), r[0].get());
    capi::Ref cy = halved_int(l[1].get(), r[1].get());
    capi::Ref w = capi::check(PyNumber_Add(l[2].get(), r[2].get()));
    capi::Ref h = halved_int(l[3].get(), r[3].get());
    capi::Ref box = capi::check(Py_BuildValue("[OOOO]", cx.get(), cy.get(), w.get(), h.get()));
    capi::Ref left_score = owned_item(left, 1), right_score = owned_item(right, 1);
    capi::Ref score = halved(left_score.get(), right_score.get());
    capi::Ref clas = owned_item(left, 0);
    return capi::check(PyTuple_Pack(3, clas.get(), score.get(), box.get()));
}

capi::Ref detect_dual(PyObject* self, PyObject* image) {
    capi::Ref left_outs = predict(self, image, false);
    capi::Ref right_outs = predict(self, image, true);
    capi::call_method(self, n_right_offset, {right_outs.get()});
    capi::Ref totol_outs = capi::check(PySequence_List(left_outs.get()));
    capi::Ref extended = capi::check(PySequence_InPlaceConcat(totol_outs.get(), right_outs.get()));
    capi::Ref possibilities_left = call_possible_filter(left_outs.get(), false);
    capi::Ref possibilities_right = call_possible_filter(right_outs.get(), true);

    if (auto merged = merge_seam_pairs(totol_outs.get(), possibilities_left.get(),
                                       possibilities_right.get(), merged_record)) {
        return std::move(*merged);
    }
    // Records of other forms: the merge written out, comparisons and all.
    capi::Ref left_iter = capi::check(PyObject_GetIter(possibilities_left.get()));
    while (PyObject* l_item = PyIter_Next(left_iter.get())) {
        capi::Ref left = capi::Ref::steal(l_item);
        capi::Ref right_iter = capi::check(PyObject_GetIter(possibilities_right.get()));
        while (PyObject* r_item = PyIter_Next(right_iter.get())) {
            capi::Ref right = capi::Ref::steal(r_item);
            capi::Ref left_clas = owned_item(left.get(), 0);
            capi::Ref right_clas = owned_item(right.get(), 0);
            if (!same_object_value(left_clas.get(), right_clas.get())) continue;
            if (!contains(totol_outs.get(), left.get()) ||
                !contains(totol_outs.get(), right.get())) {
                continue;
            }
            remove_first(totol_outs.get(), left.get());
            remove_first(totol_outs.get(), right.get());
            capi::Ref merged = merged_record(left.get(), right.get());
            capi::check_status(PyList_Append(totol_outs.get(), merged.get()));
        }
        if (PyErr_Occurred()) capi::throw_error_set();
    }
    if (PyErr_Occurred()) capi::throw_error_set();
    return totol_outs;
}

// Both windows with the refined seam merge: halves paired one-to-one, merged into their union.
capi::Ref detect_paired(PyObject* self, PyObject* image) {
    capi::Ref left_outs = predict(self, image, false);
    capi::Ref right_outs = predict(self, image, true);
    capi::call_method(self, n_right_offset, {right_outs.get()});
    return refined::pair_seam_halves(left_outs.get(), right_outs.get());
}

capi::Ref detect_alternating(PyObject* self, PyObject* image) {
    const bool right_turn = truth(attr(self, n_toggle).get());
    set_attr(self, n_toggle, right_turn ? Py_False : Py_True);
    if (!right_turn) {
        capi::Ref left_outs = predict(self, image, false);
        capi::Ref seam = call_possible_filter(left_outs.get(), false);
        capi::Ref two = capi::from_int(2);
        for (Py_ssize_t i = 0; i < PySequence_Size(seam.get()); ++i) {
            capi::Ref record = capi::check(PySequence_GetItem(seam.get(), i));
            capi::Ref w = box_element(record.get(), 2);
            capi::Ref widened = capi::check(PyNumber_Multiply(w.get(), two.get()));
            set_box_element(record.get(), 2, widened.get());
        }
        return left_outs;
    }
    capi::Ref right_outs = predict(self, image, true);
    capi::call_method(self, n_right_offset, {right_outs.get()});
    capi::Ref seam = call_possible_filter(right_outs.get(), true);
    capi::Ref two = capi::from_int(2);
    for (Py_ssize_t i = 0; i < PySequence_Size(seam.get()); ++i) {
        capi::Ref record = capi::check(PySequence_GetItem(seam.get(), i));
        capi::Ref o_x = box_element(record.get(), 0);
        capi::Ref o_w = box_element(record.get(), 2);
        capi::Ref cx = capi::check(PyNumber_Subtract(o_x.get(), o_w.get()));
        capi::Ref w = capi::check(PyNumber_Multiply(two.get(), o_w.get()));
        set_box_element(record.get(), 0, cx.get());
        set_box_element(record.get(), 2, w.get());
    }
    return right_outs;
}

// A detector's record whose box starts with a plain int in the 32-bit range: its centre moved
// to frame columns in place, with what int addition and list assignment would do (the int
// dropped from the list runs no Python code). False for any other record.
bool shift_plain_record(PyObject* record) {
    if (!PyTuple_CheckExact(record) || PyTuple_GET_SIZE(record) < 3) return false;
    PyObject* box = PyTuple_GET_ITEM(record, 2);
    if (!PyList_CheckExact(box) || PyList_GET_SIZE(box) < 1) return false;
    PyObject* cx = PyList_GET_ITEM(box, 0);
    if (!PyLong_CheckExact(cx)) return false;
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(cx, &overflow);
    if (overflow || value < INT32_MIN || value > INT32_MAX) return false;
    capi::Ref shifted = capi::from_int(value + kWindow);
    PyList_SET_ITEM(box, 0, shifted.release());
    Py_DECREF(cx);  // the list's reference; an int's release runs no Python code
    return true;
}

}  // namespace

capi::Ref possible_filter(const capi::Call& call) {
    static const std::array<capi::Param, 2> params{capi::object("inputs"), capi::object("toggle")};
    auto a = capi::parse(params, "possible_filter", call);
    return candidates(a[0].object, truth(a[1].object));
}

capi::Ref tracker_right_offset(const capi::Call& call) {
    static const std::array<capi::Param, 2> params{capi::object("cls"), capi::object("right_outs")};
    auto a = capi::parse(params, "right_offset", call);
    capi::Ref shift = capi::from_int(kWindow);
    capi::Ref iterator = capi::check(PyObject_GetIter(a[1].object));
    while (PyObject* item = PyIter_Next(iterator.get())) {
        capi::Ref record = capi::Ref::steal(item);
        if (shift_plain_record(record.get())) continue;
        capi::Ref cx = box_element(record.get(), 0);
        capi::Ref shifted = capi::check(PyNumber_InPlaceAdd(cx.get(), shift.get()));
        set_box_element(record.get(), 0, shifted.get());
    }
    if (PyErr_Occurred()) capi::throw_error_set();
    return capi::Ref::borrow(a[1].object);
}

capi::Ref tracker_detect(const capi::Call& call) {
    static const std::array<capi::Param, 2> params{capi::object("self"), capi::object("image")};
    auto a = capi::parse(params, "detect", call);
    if (truth(attr(a[0].object, n_dual_detect).get())) {
        if (refined::settings_of(a[0].object, refined::kSeamStep).seam_pairing) {
            return detect_paired(a[0].object, a[1].object);
        }
        return detect_dual(a[0].object, a[1].object);
    }
    return detect_alternating(a[0].object, a[1].object);
}

}  // namespace tracker
