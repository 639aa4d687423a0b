// Detection: the two 640x640 windows of a frame through the predictor, the right window's
// records shifted to frame columns, and the merge of the two halves of a target that straddles
// the seam at column 640 (the specified merge, or the refined pairing); the alternating mode
// that reads one window per frame; and `possible_filter`, the seam band test.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "capi/args.hpp"
#include "capi/call.hpp"
#include "capi/convert.hpp"
#include "capi/globals.hpp"
#include "tracker/cycle.hpp"
#include "tracker/refined.hpp"
#include "tracker/scratch.hpp"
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
    constexpr int64_t kSmall = (int64_t{1} << 40) - 1;
    const auto x = capi::exact_int(cx, -kSmall, kSmall);
    const auto width = capi::exact_int(w, -kSmall, kSmall);
    if (!x || !width) return std::nullopt;
    return right ? 2 * *x - *width < static_cast<int64_t>(2 * kRightSeamEdge)
                 : 2 * *x + *width > static_cast<int64_t>(2 * kLeftSeamEdge);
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
    const auto value = capi::exact_int32(cx);
    if (!value) return false;
    capi::Ref shifted = capi::from_int(int64_t{*value} + kWindow);
    PyList_SET_ITEM(box, 0, shifted.release());
    Py_DECREF(cx);  // the list's reference; an int's release runs no Python code
    return true;
}

}  // namespace

capi::Ref possible_filter(const capi::Call& call) {
    static const auto kParams =
        capi::parameters("possible_filter", capi::object("inputs"), capi::object("toggle"));
    const auto [inputs, toggle] = kParams.bind(call);
    return candidates(inputs, truth(toggle));
}

capi::Ref tracker_right_offset(const capi::Call& call) {
    static const auto kParams =
        capi::parameters("right_offset", capi::object("cls"), capi::object("right_outs"));
    const auto [cls, right_outs] = kParams.bind(call);
    capi::Ref shift = capi::from_int(kWindow);
    capi::Ref iterator = capi::check(PyObject_GetIter(right_outs));
    while (PyObject* item = PyIter_Next(iterator.get())) {
        capi::Ref record = capi::Ref::steal(item);
        if (shift_plain_record(record.get())) continue;
        capi::Ref cx = box_element(record.get(), 0);
        capi::Ref shifted = capi::check(PyNumber_InPlaceAdd(cx.get(), shift.get()));
        set_box_element(record.get(), 0, shifted.get());
    }
    if (PyErr_Occurred()) capi::throw_error_set();
    return capi::Ref::borrow(right_outs);
}

capi::Ref tracker_detect(const capi::Call& call) {
    static const auto kParams =
        capi::parameters("detect", capi::object("self"), capi::object("image"));
    const auto [self, image] = kParams.bind(call);
    if (truth(attr(self, n_dual_detect).get())) {
        if (refined::settings_of(self, refined::kSeamStep).seam_pairing) {
            return detect_paired(self, image);
        }
        return detect_dual(self, image);
    }
    return detect_alternating(self, image);
}

// ---- the refined seam pairing -----------------------------------------------------------------

namespace refined {
namespace {

// A left-window box touches the seam when its right edge reaches kSeamLine - kSeamTouch, a
// right-window box when its left edge is at most kSeamLine + kSeamTouch (frame columns, half
// pixels exact); halves pair when their vertical extents overlap by at least kSeamMinOverlap of
// their union.
constexpr double kSeamLine = 640.0;
constexpr double kSeamTouch = 8.0;
constexpr double kSeamMinOverlap = 0.5;

// The pairing's work budget per frame: right halves (or groups of them) looked at for a left
// half. A frame of real targets looks at tens; a detector's output with thousands of halves
// that reach one another without pairing (tall left halves facing many short right ones) would
// look at every combination. Beyond the budget, about 7 ms of looking on this machine, the
// pairs found so far are taken in their order and every other half stays unpaired.
constexpr std::size_t kSeamWorkBudget = std::size_t{1} << 21;

struct Half {
    capi::Ref record;
    capi::Ref clas;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // exact edges, half pixels
    int64_t class_key = 0;                  // the class, when it is an exact int in 64 bits
    bool native_class = false;
    std::size_t group = 0;  // a right half's Group, once grouped
    bool touches = false;   // touches the seam with four finite edges: may pair
    bool paired = false;
};

// The four numbers of a box of exact ints and floats, converted without running Python code;
// false for any other box (read item by item then, each conversion free to run Python code).
bool exact_box(PyObject* box, double (&v)[4]) {
    if (!PyList_CheckExact(box) || PyList_GET_SIZE(box) < 4) return false;
    for (Py_ssize_t k = 0; k < 4; ++k) {
        PyObject* item = PyList_GET_ITEM(box, k);
        if (PyFloat_CheckExact(item)) {
            v[k] = PyFloat_AS_DOUBLE(item);
        } else if (PyLong_CheckExact(item)) {
            v[k] = PyLong_AsDouble(item);
            if (v[k] == -1.0 && PyErr_Occurred()) capi::throw_error_set();
        } else {
            return false;
        }
    }
    return true;
}

void read_halves(PyObject* outs, std::vector<Half>& halves, bool right) {
    // Each record is held as it is read, so the predictor's own list needs no copy.
    capi::Ref items =
        PyList_CheckExact(outs) ? capi::Ref::borrow(outs) : capi::check(PySequence_List(outs));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        Half& h = halves.emplace_back();
        h.record = capi::Ref::borrow(PyList_GET_ITEM(items.get(), i));
        capi::Ref held;
        h.clas = capi::Ref::borrow(item_at(h.record.get(), 0, held));
        capi::Ref box_holder;
        const capi::Ref box = capi::Ref::borrow(item_at(h.record.get(), 2, box_holder));
        double v[4];
        if (!exact_box(box.get(), v)) {
            for (Py_ssize_t k = 0; k < 4; ++k) {
                capi::Ref item_holder;
                const capi::Ref item = capi::Ref::borrow(item_at(box.get(), k, item_holder));
                v[k] = capi::to_double(item.get());
            }
        }
        h.x0 = v[0] - v[2] / 2;
        h.x1 = v[0] + v[2] / 2;
        h.y0 = v[1] - v[3] / 2;
        h.y1 = v[1] + v[3] / 2;
        // A box with an edge that is not a finite number is no target's half.
        const bool finite = std::isfinite(h.x0) && std::isfinite(h.x1) && std::isfinite(h.y0) &&
                            std::isfinite(h.y1);
        h.touches =
            finite && (right ? h.x0 <= kSeamLine + kSeamTouch : h.x1 >= kSeamLine - kSeamTouch);
        if (const auto key = capi::exact_int(h.clas.get())) {
            h.class_key = *key;
            h.native_class = true;
        }
    }
}

// Vertical overlap of two halves: intersection over union of their extents.
double overlap(const Half& l, const Half& r) {
    const double inter = std::min(l.y1, r.y1) - std::max(l.y0, r.y0);
    const double uni = std::max(l.y1, r.y1) - std::min(l.y0, r.y0);
    return uni > 0 ? inter / uni : 0.0;
}

// A left half's best partner so far: the pairs are taken best overlap first, ties by left
// index, then right index.
struct Candidate {
    double overlap;
    std::size_t left, right;
    bool operator<(const Candidate& o) const {  // lower priority
        if (overlap != o.overlap) return overlap < o.overlap;
        return left != o.left ? left > o.left : right > o.right;
    }
};

// Right halves of one class with the same vertical extent: every left half sees them at the
// same overlap, so they are taken lowest index first.
struct Group {
    int64_t clas;
    double y0, y1;
    std::size_t begin, end, next;  // their indices in SeamBuffers::members; next: first untaken
};

// Kept between frames (see Reused); cleared after each use, so no record outlives it.
struct SeamBuffers {
    std::vector<Half> left, right;
    std::vector<Candidate> heap;
    std::vector<std::size_t> members;
    std::vector<Group> groups;
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    std::vector<capi::Ref> merged;
    std::size_t work = 0;  // halves looked at so far (see kSeamWorkBudget)

    // Counts one more half looked at; false once the budget is spent.
    bool may_look() { return ++work <= kSeamWorkBudget; }

    void clear() {
        work = 0;
        left.clear();
        right.clear();
        heap.clear();
        members.clear();
        groups.clear();
        pairs.clear();
        merged.clear();
    }
};

// The pairs when every touching half has a class of exact int: the right halves are grouped by
// class and extent and sorted, so each left half looks only at the groups whose top edge lies
// where an overlap of at least kSeamMinOverlap is possible; a heap of each left half's best
// partner takes the pairs in order, looking again only for a half whose partner was taken.
// Within the work budget the pairs, and their order, are those of trying every (left, right)
// pair.
void pair_by_groups(SeamBuffers& b) {
    const std::vector<Half>& left = b.left;
    std::vector<Half>& right = b.right;
    for (std::size_t j = 0; j < right.size(); ++j) {
        if (right[j].touches) b.members.push_back(j);
    }
    std::sort(b.members.begin(), b.members.end(), [&](std::size_t x, std::size_t y) {
        const Half &p = right[x], &q = right[y];
        if (p.class_key != q.class_key) return p.class_key < q.class_key;
        if (p.y0 != q.y0) return p.y0 < q.y0;
        if (p.y1 != q.y1) return p.y1 < q.y1;
        return x < y;
    });
    for (std::size_t k = 0; k < b.members.size(); ++k) {
        const Half& h = right[b.members[k]];
        if (b.groups.empty() || b.groups.back().clas != h.class_key || b.groups.back().y0 != h.y0 ||
            b.groups.back().y1 != h.y1) {
            b.groups.push_back({h.class_key, h.y0, h.y1, k, k, k});
        }
        b.groups.back().end = k + 1;
        right[b.members[k]].group = b.groups.size() - 1;
    }
    // The best untaken partner of left half i, if any reaches the minimum overlap. The union of
    // two extents exceeds their intersection by the distance d between their top edges at least,
    // and the intersection is at most l's height h, so no partner overlaps by more than
    // h / (h + d): the walk goes outward from l's top edge on each side and stops where that
    // bound falls below the minimum overlap or (by more than rounding) below the best so far.
    auto best = [&](std::size_t i, Candidate& found) {
        const Half& l = left[i];
        const double height = l.y1 - l.y0;
        bool any = false;
        auto consider = [&](const Group& g) {
            if (!b.may_look()) return false;
            const double distance = std::abs(g.y0 - l.y0);
            const double bound = height / (height + distance);
            const double floor = any ? found.overlap : kSeamMinOverlap;
            if (!(bound >= floor * (1.0 - 1e-9))) return false;
            if (g.next == g.end) return true;
            const std::size_t j = b.members[g.next];
            const double value = overlap(l, right[j]);
            if (!(value >= kSeamMinOverlap)) return true;
            const Candidate c{value, i, j};
            if (!any || found < c) found = c;
            any = true;
            return true;
        };
        const auto first = std::lower_bound(
            b.groups.begin(), b.groups.end(), l.y0, [&](const Group& g, double y0) {
                return g.clas != l.class_key ? g.clas < l.class_key : g.y0 < y0;
            });
        for (auto g = first; g != b.groups.end() && g->clas == l.class_key && consider(*g); ++g) {
        }
        for (auto g = first;
             g != b.groups.begin() && (g - 1)->clas == l.class_key && consider(*(g - 1)); --g) {
        }
        return any;
    };
    for (std::size_t i = 0; i < left.size(); ++i) {
        Candidate c;
        if (left[i].touches && best(i, c)) b.heap.push_back(c);
    }
    std::make_heap(b.heap.begin(), b.heap.end());
    while (!b.heap.empty()) {
        std::pop_heap(b.heap.begin(), b.heap.end());
        const Candidate c = b.heap.back();
        b.heap.pop_back();
        if (right[c.right].paired) {
            // Its partner was taken by a better pair: look again.
            Candidate again;
            if (best(c.left, again)) {
                b.heap.push_back(again);
                std::push_heap(b.heap.begin(), b.heap.end());
            }
            continue;
        }
        right[c.right].paired = true;
        b.left[c.left].paired = true;
        ++b.groups[right[c.right].group].next;  // it was its group's first untaken member
        b.pairs.emplace_back(c.left, c.right);
    }
}

// The pairs by trying every (left, right) pair (as far as the work budget goes), the classes
// compared as the host compares them (a class that is not an exact int may be any object).
void pair_by_trying_all(SeamBuffers& b) {
    std::vector<Candidate>& candidates = b.heap;
    for (std::size_t i = 0; i < b.left.size(); ++i) {
        if (!b.left[i].touches) continue;
        for (std::size_t j = 0; j < b.right.size(); ++j) {
            if (!b.right[j].touches) continue;
            if (!b.may_look()) break;
            const int same = capi::check_status(
                PyObject_RichCompareBool(b.right[j].clas.get(), b.left[i].clas.get(), Py_EQ));
            if (!same) continue;
            const double value = overlap(b.left[i], b.right[j]);
            if (value >= kSeamMinOverlap) candidates.push_back({value, i, j});
        }
    }
    // Best first: the reverse of the heap order.
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& x, const Candidate& y) { return y < x; });
    for (const Candidate& c : candidates) {
        if (b.left[c.left].paired || b.right[c.right].paired) continue;
        b.left[c.left].paired = b.right[c.right].paired = true;
        b.pairs.emplace_back(c.left, c.right);
    }
}

capi::Ref merged(const Half& l, const Half& r) {
    const double x0 = std::min(l.x0, r.x0), y0 = std::min(l.y0, r.y0);
    const double x1 = std::max(l.x1, r.x1), y1 = std::max(l.y1, r.y1);
    // int() of each value: truncation toward zero (ValueError/OverflowError for NaN/inf).
    const double values[4] = {(x0 + x1) / 2, (y0 + y1) / 2, x1 - x0, y1 - y0};
    capi::Ref box = capi::check(PyList_New(4));
    for (Py_ssize_t k = 0; k < 4; ++k)
        PyList_SET_ITEM(box.get(), k, capi::check(PyLong_FromDouble(values[k])).release());
    capi::Ref l_holder, r_holder;
    const capi::Ref left_score = capi::Ref::borrow(item_at(l.record.get(), 1, l_holder));
    const capi::Ref right_score = capi::Ref::borrow(item_at(r.record.get(), 1, r_holder));
    capi::Ref sum = capi::check(PyNumber_Add(left_score.get(), right_score.get()));
    capi::Ref two = capi::from_int(2);
    capi::Ref score = capi::check(PyNumber_TrueDivide(sum.get(), two.get()));
    return capi::check(PyTuple_Pack(3, l.clas.get(), score.get(), box.get()));
}

}  // namespace

capi::Ref pair_seam_halves(PyObject* left_outs, PyObject* right_outs) {
    Reused<SeamBuffers> scratch(module_state().seam_scratch);
    SeamBuffers& buffers = scratch.get();
    std::vector<Half>& left = buffers.left;
    std::vector<Half>& right = buffers.right;
    read_halves(left_outs, left, false);
    read_halves(right_outs, right, true);
    bool native = true;
    for (const auto* side : {&left, &right}) {
        for (const Half& h : *side)
            native = native && (!h.touches || h.native_class);
    }
    if (native) {
        pair_by_groups(buffers);
    } else {
        pair_by_trying_all(buffers);
    }
    const std::vector<std::pair<std::size_t, std::size_t>>& pairs = buffers.pairs;
    // The merged records first (their scores' arithmetic may run Python code), then the list,
    // filled at its final size.
    std::vector<capi::Ref>& merged_records = buffers.merged;
    for (const auto& [i, j] : pairs)
        merged_records.push_back(merged(left[i], right[j]));
    const auto size = static_cast<Py_ssize_t>(left.size() + right.size() - pairs.size());
    capi::Ref outs = capi::check(PyList_New(size));
    Py_ssize_t k = 0;
    for (const auto* side : {&left, &right}) {
        for (const Half& h : *side) {
            if (!h.paired) PyList_SET_ITEM(outs.get(), k++, h.record.new_ref());
        }
    }
    for (const capi::Ref& record : merged_records)
        PyList_SET_ITEM(outs.get(), k++, record.new_ref());
    return outs;
}

}  // namespace refined

}  // namespace tracker
