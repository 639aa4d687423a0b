// Detection: the two 640x640 windows of a frame through the predictor, the right window's
// records shifted to frame columns, and the merge of the two halves of a target that straddles
// the seam at column 640 (the specified merge, or the refined pairing); the alternating mode
// that reads one window per frame; and `possible_filter`, the seam band test.

#include <array>
#include <utility>

#include "host/args.hpp"
#include "host/call.hpp"
#include "host/convert.hpp"
#include "host/globals.hpp"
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

host::Name n_dual_detect{"dual_detect"}, n_toggle{"toggle"}, n_predictor{"predictor"},
    n_predict{"predict"}, n_right_offset{"right_offset"}, n_possible_filter{"possible_filter"};

// Reads box element `index` of a record (record[2][index]).
host::Ref box_element(PyObject* record, Py_ssize_t index) {
    host::Ref held;
    PyObject* box = item_at(record, 2, held);
    host::Ref box_ref = host::Ref::borrow(box);
    host::Ref element_holder;
    return host::Ref::borrow(item_at(box, index, element_holder));
}

void set_box_element(PyObject* record, Py_ssize_t index, PyObject* value) {
    host::Ref held;
    PyObject* box = item_at(record, 2, held);
    host::Ref box_ref = host::Ref::borrow(box);
    host::check_status(PySequence_SetItem(box, index, value));
}

// Whether a record lies in the seam band: cx + w / 2 > 610 for the left window, cx - w / 2 < 670
// for the right one (frame coordinates), with the host's exact arithmetic.
bool seam_candidate(PyObject* record, bool right) {
    host::Ref cx = box_element(record, 0);
    host::Ref w = box_element(record, 2);
    if (PyLong_CheckExact(cx.get()) && PyLong_CheckExact(w.get())) {
        // Plain ints: cx +- w / 2 against the band edge, doubled to stay in exact integers.
        int overflow_x = 0, overflow_w = 0;
        const long long x = PyLong_AsLongLongAndOverflow(cx.get(), &overflow_x);
        const long long width = PyLong_AsLongLongAndOverflow(w.get(), &overflow_w);
        constexpr long long kSmall = 1LL << 40;
        if (!overflow_x && !overflow_w && x > -kSmall && x < kSmall && width > -kSmall &&
            width < kSmall) {
            return right ? 2 * x - width < static_cast<long long>(2 * kRightSeamEdge)
                         : 2 * x + width > static_cast<long long>(2 * kLeftSeamEdge);
        }
    }
    host::Ref two = host::from_int(2);
    host::Ref half = host::check(PyNumber_TrueDivide(w.get(), two.get()));
    if (right) {
        host::Ref edge = host::check(PyNumber_Subtract(cx.get(), half.get()));
        host::Ref limit = host::from_double(kRightSeamEdge);
        return truth(host::check(PyObject_RichCompare(edge.get(), limit.get(), Py_LT)).get());
    }
    host::Ref edge = host::check(PyNumber_Add(cx.get(), half.get()));
    host::Ref limit = host::from_double(kLeftSeamEdge);
    return truth(host::check(PyObject_RichCompare(edge.get(), limit.get(), Py_GT)).get());
}

host::Ref candidates(PyObject* inputs, bool right) {
    host::Ref result = host::check(PyList_New(0));
    host::Ref iterator = host::check(PyObject_GetIter(inputs));
    while (PyObject* item = PyIter_Next(iterator.get())) {
        host::Ref record = host::Ref::steal(item);
        if (seam_candidate(record.get(), right)) {
            host::check_status(PyList_Append(result.get(), record.get()));
        }
    }
    if (PyErr_Occurred()) host::throw_error_set();
    return result;
}

host::Ref call_possible_filter(PyObject* records, bool toggle) {
    host::Ref function = host::global(n_possible_filter);
    PyObject* args[] = {records, toggle ? Py_True : Py_False};
    return host::check(PyObject_Vectorcall(function.get(), args, 2, nullptr));
}

// image[:640, :640] or image[:640, 640:]: views of the frame, never copies.
host::Ref window(PyObject* image, bool right) {
    static PyObject* keys[2] = {nullptr, nullptr};  // kept for the life of the process
    PyObject*& key = keys[right ? 1 : 0];
    if (!key) {
        host::Ref edge = host::from_int(kWindow);
        host::Ref rows = host::check(PySlice_New(nullptr, edge.get(), nullptr));
        host::Ref columns = right ? host::check(PySlice_New(edge.get(), nullptr, nullptr))
                                  : host::check(PySlice_New(nullptr, edge.get(), nullptr));
        key = host::check(PyTuple_Pack(2, rows.get(), columns.get())).release();
    }
    return host::check(PyObject_GetItem(image, key));
}

host::Ref predict(PyObject* self, PyObject* image, bool right) {
    host::Ref predictor = attr(self, n_predictor);
    host::Ref view = window(image, right);
    return host::check(PyObject_CallMethodOneArg(predictor.get(), n_predict.get(), view.get()));
}

// Python's (a + b) / 2 and int() of it.
host::Ref halved(PyObject* a, PyObject* b) {
    host::Ref sum = host::check(PyNumber_Add(a, b));
    host::Ref two = host::from_int(2);
    return host::check(PyNumber_TrueDivide(sum.get(), two.get()));
}
host::Ref halved_int(PyObject* a, PyObject* b) {
    host::Ref half = halved(a, b);
    return host::check(PyNumber_Long(half.get()));
}

bool same_object_value(PyObject* a, PyObject* b) {
    return host::check_status(PyObject_RichCompareBool(a, b, Py_EQ)) == 1;
}
bool contains(PyObject* list, PyObject* item) {
    return host::check_status(PySequence_Contains(list, item)) == 1;
}

// seq[index], owned (a host sequence's items may be replaced by the Python code a comparison
// runs).
host::Ref owned_item(PyObject* sequence, Py_ssize_t index) {
    host::Ref holder;
    PyObject* item = item_at(sequence, index, holder);
    return holder ? holder : host::Ref::borrow(item);
}

// The record two halves of one target make: the class of the left one, the mean score, the
// mean centre and height, the summed width.
host::Ref merged_record(PyObject* left, PyObject* right) {
    host::Ref l[4], r[4];
    for (Py_ssize_t k = 0; k < 4; ++k) {
        l[k] = box_element(left, k);
        r[k] = box_element(right, k);
    }
    host::Ref cx = halved_int(l[0].get(), r[0].get());
    host::Ref cy = halved_int(l[1].get(), r[1].get());
    host::Ref w = host::check(PyNumber_Add(l[2].get(), r[2].get()));
    host::Ref h = halved_int(l[3].get(), r[3].get());
    host::Ref box = host::check(Py_BuildValue("[OOOO]", cx.get(), cy.get(), w.get(), h.get()));
    host::Ref left_score = owned_item(left, 1), right_score = owned_item(right, 1);
    host::Ref score = halved(left_score.get(), right_score.get());
    host::Ref clas = owned_item(left, 0);
    return host::check(PyTuple_Pack(3, clas.get(), score.get(), box.get()));
}

host::Ref detect_dual(PyObject* self, PyObject* image) {
    host::Ref left_outs = predict(self, image, false);
    host::Ref right_outs = predict(self, image, true);
    host::call_method(self, n_right_offset, {right_outs.get()});
    host::Ref totol_outs = host::check(PySequence_List(left_outs.get()));
    host::Ref extended = host::check(PySequence_InPlaceConcat(totol_outs.get(), right_outs.get()));
    host::Ref possibilities_left = call_possible_filter(left_outs.get(), false);
    host::Ref possibilities_right = call_possible_filter(right_outs.get(), true);

    if (auto merged = merge_seam_pairs(totol_outs.get(), possibilities_left.get(),
                                       possibilities_right.get(), merged_record)) {
        return std::move(*merged);
    }
    // Records of other forms: the merge written out, comparisons and all.
    host::Ref left_iter = host::check(PyObject_GetIter(possibilities_left.get()));
    while (PyObject* l_item = PyIter_Next(left_iter.get())) {
        host::Ref left = host::Ref::steal(l_item);
        host::Ref right_iter = host::check(PyObject_GetIter(possibilities_right.get()));
        while (PyObject* r_item = PyIter_Next(right_iter.get())) {
            host::Ref right = host::Ref::steal(r_item);
            host::Ref left_clas = owned_item(left.get(), 0);
            host::Ref right_clas = owned_item(right.get(), 0);
            if (!same_object_value(left_clas.get(), right_clas.get())) continue;
            if (!contains(totol_outs.get(), left.get()) ||
                !contains(totol_outs.get(), right.get())) {
                continue;
            }
            remove_first(totol_outs.get(), left.get());
            remove_first(totol_outs.get(), right.get());
            host::Ref merged = merged_record(left.get(), right.get());
            host::check_status(PyList_Append(totol_outs.get(), merged.get()));
        }
        if (PyErr_Occurred()) host::throw_error_set();
    }
    if (PyErr_Occurred()) host::throw_error_set();
    return totol_outs;
}

// Both windows with the refined seam merge: halves paired one-to-one, merged into their union.
host::Ref detect_paired(PyObject* self, PyObject* image) {
    host::Ref left_outs = predict(self, image, false);
    host::Ref right_outs = predict(self, image, true);
    host::call_method(self, n_right_offset, {right_outs.get()});
    return refined::pair_seam_halves(left_outs.get(), right_outs.get());
}

host::Ref detect_alternating(PyObject* self, PyObject* image) {
    const bool right_turn = truth(attr(self, n_toggle).get());
    set_attr(self, n_toggle, right_turn ? Py_False : Py_True);
    if (!right_turn) {
        host::Ref left_outs = predict(self, image, false);
        host::Ref seam = call_possible_filter(left_outs.get(), false);
        host::Ref two = host::from_int(2);
        for (Py_ssize_t i = 0; i < PySequence_Size(seam.get()); ++i) {
            host::Ref record = host::check(PySequence_GetItem(seam.get(), i));
            host::Ref w = box_element(record.get(), 2);
            host::Ref widened = host::check(PyNumber_Multiply(w.get(), two.get()));
            set_box_element(record.get(), 2, widened.get());
        }
        return left_outs;
    }
    host::Ref right_outs = predict(self, image, true);
    host::call_method(self, n_right_offset, {right_outs.get()});
    host::Ref seam = call_possible_filter(right_outs.get(), true);
    host::Ref two = host::from_int(2);
    for (Py_ssize_t i = 0; i < PySequence_Size(seam.get()); ++i) {
        host::Ref record = host::check(PySequence_GetItem(seam.get(), i));
        host::Ref o_x = box_element(record.get(), 0);
        host::Ref o_w = box_element(record.get(), 2);
        host::Ref cx = host::check(PyNumber_Subtract(o_x.get(), o_w.get()));
        host::Ref w = host::check(PyNumber_Multiply(two.get(), o_w.get()));
        set_box_element(record.get(), 0, cx.get());
        set_box_element(record.get(), 2, w.get());
    }
    return right_outs;
}

}  // namespace

host::Ref possible_filter(const host::Call& call) {
    static const std::array<host::Param, 2> params{host::object("inputs"), host::object("toggle")};
    auto a = host::parse(params, "possible_filter", call);
    return candidates(a[0].object, truth(a[1].object));
}

host::Ref tracker_right_offset(const host::Call& call) {
    static const std::array<host::Param, 2> params{host::object("cls"), host::object("right_outs")};
    auto a = host::parse(params, "right_offset", call);
    host::Ref shift = host::from_int(kWindow);
    host::Ref iterator = host::check(PyObject_GetIter(a[1].object));
    while (PyObject* item = PyIter_Next(iterator.get())) {
        host::Ref record = host::Ref::steal(item);
        host::Ref cx = box_element(record.get(), 0);
        host::Ref shifted = host::check(PyNumber_InPlaceAdd(cx.get(), shift.get()));
        set_box_element(record.get(), 0, shifted.get());
    }
    if (PyErr_Occurred()) host::throw_error_set();
    return host::Ref::borrow(a[1].object);
}

host::Ref tracker_detect(const host::Call& call) {
    static const std::array<host::Param, 2> params{host::object("self"), host::object("image")};
    auto a = host::parse(params, "detect", call);
    if (truth(attr(a[0].object, n_dual_detect).get())) {
        if (refined::settings_of(a[0].object, refined::kSeamKeys).seam_pairing) {
            return detect_paired(a[0].object, a[1].object);
        }
        return detect_dual(a[0].object, a[1].object);
    }
    return detect_alternating(a[0].object, a[1].object);
}

}  // namespace tracker
