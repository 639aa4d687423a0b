// The refined tracking mode's steps (refined.hpp): its settings, the seam pairing, the gated
// association (greedy or optimal), the per-track counters, the pruning and the output filter.

#include "tracker/refined.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <vector>

#include "capi/call.hpp"
#include "capi/convert.hpp"
#include "capi/globals.hpp"
#include "core/candidates.hpp"
#include "core/numeric.hpp"
#include "core/scoring.hpp"
#include "core/sparse_assignment.hpp"
#include "tracker/cycle.hpp"
#include "tracker/motion_filter.hpp"
#include "tracker/track.hpp"

namespace tracker::refined {
namespace {

// The specified association's own gates and its "no score yet" ceiling.
constexpr int64_t kScoreGateX = core::scoring::kHorizontalGate;
constexpr int64_t kScoreGateY = core::scoring::kVerticalGate;
using core::scoring::kScoreCeiling;
// Seam pairing: a left-window box touches the seam when its right edge reaches
// kWindow - kSeamTouch, a right-window box when its left edge is at most kWindow + kSeamTouch
// (frame columns, half pixels exact); halves pair when their vertical extents overlap by at
// least kSeamMinOverlap of their union.
constexpr double kWindow = 640.0;
constexpr double kSeamTouch = 8.0;
constexpr double kSeamMinOverlap = 0.5;
// Exit pruning: the field's width, and the speed (px/ms) below which a track at a border has
// stalled there rather than moving away from it (the slowest targets move at 0.05 px/ms).
constexpr double kFieldWidth = 1280.0;
constexpr double kStallSpeed = 0.02;

capi::Name n_refined{"refined"}, n_compute_next_cx{"compute_next_cx"};

// ---- settings -------------------------------------------------------------------------------

// Under {"refine": True}: the recommended set, tuned over a grid of frame intervals, crowds and
// detector noise levels (playfield.matrix) on seeds that are never reported.
Settings recommended() {
    Settings s;
    s.seam_pairing = true;
    s.optimal_assignment = true;
    s.gate_x = 120;
    s.gate_y = 60;
    s.fitted_filter = true;
    s.exact_coast = true;
    s.exit_prune = 1;
    s.coast_limit = 30;
    s.output_age = 3;
    s.output_hits = 2;
    return s;
}

// One row per key: its name, the Settings member it sets (one of the three), and the steps that
// read it. A key's specified value is the member's value in Settings{}, its value under
// {"refine": True} the member's in recommended().
struct Key {
    capi::Name name;
    bool Settings::* flag = nullptr;
    int64_t Settings::* count = nullptr;
    double Settings::* real = nullptr;
    unsigned steps = 0;
};
Key flag(const char* name, bool Settings::* member, unsigned steps) {
    return {capi::Name{name}, member, nullptr, nullptr, steps};
}
Key count(const char* name, int64_t Settings::* member, unsigned steps) {
    return {capi::Name{name}, nullptr, member, nullptr, steps};
}
Key real(const char* name, double Settings::* member, unsigned steps) {
    return {capi::Name{name}, nullptr, nullptr, member, steps};
}
// In the order the refinements act within a frame (the order of the `refined` dict).
std::array<Key, 14> keys{{
    flag("seam_pairing", &Settings::seam_pairing, kSeamStep),
    flag("optimal_assignment", &Settings::optimal_assignment, kMatchStep),
    count("gate_x", &Settings::gate_x, kMatchStep),
    count("gate_y", &Settings::gate_y, kMatchStep),
    flag("fitted_filter", &Settings::fitted_filter, kMatchStep | kCoastStep),
    real("position_noise", &Settings::position_noise, kMatchStep),
    real("width_noise", &Settings::width_noise, kMatchStep),
    real("acceleration_noise", &Settings::acceleration_noise, kMatchStep | kCoastStep),
    flag("exact_coast", &Settings::exact_coast, kCoastStep),
    count("exit_prune", &Settings::exit_prune, kPruneStep),
    count("coast_limit", &Settings::coast_limit, kPruneStep),
    count("output_age", &Settings::output_age, kOutputStep),
    count("output_hits", &Settings::output_hits, kOutputStep),
    flag("detection_box", &Settings::detection_box, kMatchStep | kOutputStep),
}};
capi::Name n_refine{"refine"};

// Sets the key's member of `s` from a host value, with the key's checks.
void parse_value(const Key& key, PyObject* value, Settings& s) {
    const char* name = key.name.text();
    if (key.flag) {
        if (value == Py_True || value == Py_False) {
            s.*key.flag = value == Py_True;
        } else {
            const capi::Ref held = capi::Ref::borrow(value);
            s.*key.flag = capi::check_status(PyObject_IsTrue(value)) != 0;
        }
        return;
    }
    if (key.count) {
        if (!PyLong_Check(value)) {
            PyErr_Format(PyExc_TypeError, "refined setting '%s' must be an int, not %.200s", name,
                         Py_TYPE(value)->tp_name);
            capi::throw_error_set();
        }
        const long long number = PyLong_AsLongLong(value);
        if (number == -1 && PyErr_Occurred()) capi::throw_error_set();
        if (number < 0) {
            PyErr_Format(PyExc_ValueError, "refined setting '%s' must be >= 0, not %lld", name,
                         number);
            capi::throw_error_set();
        }
        s.*key.count = number;
        return;
    }
    if (!PyLong_Check(value) && !PyFloat_Check(value)) {
        PyErr_Format(PyExc_TypeError, "refined setting '%s' must be a number, not %.200s", name,
                     Py_TYPE(value)->tp_name);
        capi::throw_error_set();
    }
    // An int or float (or a subclass of either) converts without running Python code.
    const double number = PyFloat_Check(value) ? PyFloat_AS_DOUBLE(value) : PyLong_AsDouble(value);
    if (number == -1.0 && PyErr_Occurred()) capi::throw_error_set();
    if (!std::isfinite(number) || number < 0.0) {
        PyErr_Format(PyExc_ValueError, "refined setting '%s' must be a finite number >= 0", name);
        capi::throw_error_set();
    }
    s.*key.real = number;
}

// Every key read by one of `steps` that is present in `dict` overrides its value in `s`.
void read_keys(PyObject* dict, Settings& s, unsigned steps) {
    for (Key& key : keys) {
        if (!(key.steps & steps)) continue;
        PyObject* given = PyDict_GetItemWithError(dict, key.name.get());
        if (given) {
            parse_value(key, given, s);
        } else if (PyErr_Occurred()) {
            capi::throw_error_set();
        }
    }
}

bool same_value(const Key& key, const Settings& a, const Settings& b) {
    if (key.flag) return a.*key.flag == b.*key.flag;
    if (key.count) return a.*key.count == b.*key.count;
    return a.*key.real == b.*key.real;
}

capi::Ref host_value(const Key& key, const Settings& s) {
    if (key.flag) return capi::boolean(s.*key.flag);
    if (key.count) return capi::from_int(s.*key.count);
    return capi::from_double(s.*key.real);
}

// ---- scratch storage --------------------------------------------------------------------------

// Buffers kept between frames; a re-entrant call (Python code run by a conversion or a host
// override calling back into a tracker) gets its own.
template <class T>
class Reused {
  public:
    Reused() : owner_(!in_use_) {
        if (owner_) in_use_ = true;
    }
    ~Reused() {
        get().clear();  // no track or record outlives the step
        if (owner_) in_use_ = false;
    }
    Reused(const Reused&) = delete;
    Reused& operator=(const Reused&) = delete;
    T& get() { return owner_ ? shared_ : local_; }

  private:
    static inline bool in_use_ = false;
    static inline T shared_;
    T local_;
    bool owner_;
};

struct Record {
    capi::Ref record;
    capi::Ref box;
    int32_t clas = 0;
    float score = 0.0F;
    Detection detection;
    bool native = false;
};

struct MatchBuffers {
    std::vector<capi::Ref> tracks;
    std::vector<ScoreView> views;
    std::vector<Record> records;
    std::vector<core::assignment::Pair> pairs;
    std::vector<core::assignment::Index> chosen;
    std::vector<unsigned char> taken;
    core::candidates::CandidateIndex index;
    core::assignment::SparseSolver solver;

    void clear() {
        tracks.clear();
        records.clear();
    }
};

// ---- association ------------------------------------------------------------------------------

// The width's drift under the fitted filter, px^2/ms: a box grows or shrinks by tens of pixels
// within a second as its target enters or leaves the field.
constexpr double kWidthDrift = 0.01;

// A track's filter fitted to the settings' measurement noise (once, when first seen), and its
// process noise set for this frame's interval.
void fit_motion(PyObject* track, double delta_time, const Settings& s) {
    FilterPayload* filter = track_filter(track);
    if (!filter) return;
    if (!filter_fitted(*filter)) {
        fit_filter(*filter, s.position_noise * s.position_noise, s.width_noise * s.width_noise);
    }
    set_process_noise(*filter, s.acceleration_noise, kWidthDrift, delta_time);
}

// The optimal assignment's budget: a frame with more admissible pairs than this (a crowd
// inside the gates) takes the greedy choice instead, whose cost grows about linearly.
constexpr std::size_t kOptimalPairBudget = 8192;

// |a - b| <= gate without overflow: the difference of two int64 is exact in uint64.
bool within(int64_t a, int64_t b, int64_t gate) {
    const uint64_t distance = a > b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                                    : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
    return distance <= static_cast<uint64_t>(gate);
}

bool within_gates(int64_t next_cx, int64_t cy, const Detection& d, const Settings& s) {
    return within(next_cx, d.x, s.gate_x) && within(cy, d.y, s.gate_y);
}

// The candidate index of the tracks' predicted centres, within the tighter of both gate pairs
// (the refined gates and the score's own): every candidate it gives passes both.
void build_index(MatchBuffers& b, const Settings& s) {
    b.index.set_gates({std::min(s.gate_x, kScoreGateX), std::min(s.gate_y, kScoreGateY)});
    b.index.clear();
    for (std::size_t t = 0; t < b.tracks.size(); ++t) {
        const ScoreView& v = b.views[t];
        // A confirmed track refuses other classes; a tentative one takes any.
        b.index.add(t, v.next_cx, v.cy, v.confirmed ? v.clas : core::candidates::kAnyClass);
    }
    b.index.build();
}

// Admissible pairs when every track and record is native: the candidate index narrows each
// detection to the tracks inside the gates; no Python code runs. False, as soon as there are
// more than kOptimalPairBudget of them.
bool native_pairs(MatchBuffers& b, const Settings& s) {
    build_index(b, s);
    for (std::size_t i = 0; i < b.records.size(); ++i) {
        const Record& r = b.records[i];
        const Detection& d = r.detection;
        for (const std::size_t t : b.index.query(d.x, d.y, r.clas)) {
            const float value = prepared_score(b.views[t], r.clas, d.x, d.y, d.height);
            if (value >= 0.0F) {
                if (b.pairs.size() == kOptimalPairBudget) return false;
                b.pairs.push_back({static_cast<core::assignment::Index>(i),
                                   static_cast<core::assignment::Index>(t),
                                   static_cast<double>(value)});
            }
        }
    }
    return true;
}

// The greedy rule of greedy() below when every track and record is native: each record's
// choice walks the index outward from it and stops where the horizontal term alone exceeds the
// best score so far (CandidateIndex::best), with the same choice and tie-break; a track that
// took a record leaves the index.
void native_greedy(MatchBuffers& b, const Settings& s) {
    build_index(b, s);
    b.chosen.assign(b.records.size(), core::assignment::kUnassigned);
    for (std::size_t i = 0; i < b.records.size(); ++i) {
        const Record& r = b.records[i];
        const Detection& d = r.detection;
        const std::size_t t = b.index.best(
            d.x, d.y, r.clas, kScoreCeiling,
            [&](std::size_t k) { return prepared_score(b.views[k], r.clas, d.x, d.y, d.height); },
            core::scoring::score_floor);
        if (t == core::candidates::CandidateIndex::kNone) continue;
        b.index.exclude(t);
        b.chosen[i] = static_cast<core::assignment::Index>(t);
    }
}

// Admissible pairs through each track's own methods (a host subclass's overrides, records of
// other number types), in the order the methods are asked: the score, then the predicted
// centre, then the position.
void host_pairs(MatchBuffers& b, float delta_time, const Settings& s) {
    capi::Ref dt = capi::from_double(static_cast<double>(delta_time));
    for (std::size_t i = 0; i < b.records.size(); ++i) {
        // Held: the list may be cleared by the Python code the loop runs.
        const capi::Ref record = b.records[i].record;
        const capi::Ref box = b.records[i].box;
        const int32_t clas = b.records[i].clas;
        for (std::size_t t = 0; t < b.tracks.size(); ++t) {
            const capi::Ref track = b.tracks[t];
            const float value = association_score(track.get(), delta_time, clas, box.get());
            if (value < 0.0F) continue;
            Detection d;
            capi::Ref x_holder, y_holder;
            const capi::Ref x = capi::Ref::borrow(item_at(box.get(), 0, x_holder));
            d.x = capi::to_int64(x.get());
            const capi::Ref y = capi::Ref::borrow(item_at(box.get(), 1, y_holder));
            d.y = capi::to_int64(y.get());
            capi::Ref next_cx = capi::call_method(track.get(), n_compute_next_cx, {dt.get()});
            const int64_t cx = capi::to_int64(next_cx.get());
            if (!within(cx, d.x, s.gate_x)) continue;
            capi::Ref xy = track_xy(track.get());
            capi::Ref position[2];
            capi::unpack(xy.get(), position, 2);
            if (!within_gates(cx, capi::to_int64(position[1].get()), d, s)) continue;
            b.pairs.push_back({static_cast<core::assignment::Index>(i),
                               static_cast<core::assignment::Index>(t),
                               static_cast<double>(value)});
        }
    }
}

// The specified greedy rule on the admissible pairs (sorted by record, then track): in record
// order the lowest score among the tracks not yet taken wins, ties to the earlier track.
void greedy(MatchBuffers& b) {
    b.taken.assign(b.tracks.size(), 0);
    b.chosen.assign(b.records.size(), core::assignment::kUnassigned);
    std::size_t k = 0;
    for (std::size_t i = 0; i < b.records.size(); ++i) {
        core::assignment::Index best = core::assignment::kUnassigned;
        float best_value = kScoreCeiling;
        for (; k < b.pairs.size() && b.pairs[k].row == static_cast<core::assignment::Index>(i);
             ++k) {
            const auto& p = b.pairs[k];
            const auto value = static_cast<float>(p.cost);
            if (!b.taken[static_cast<std::size_t>(p.col)] && value < best_value) {
                best = p.col;
                best_value = value;
            }
        }
        if (best != core::assignment::kUnassigned) {
            b.taken[static_cast<std::size_t>(best)] = 1;
            b.chosen[i] = best;
        }
    }
}

// The box of the detection a track took, for the output.
void keep_detection_box(PyObject* track, PyObject* box) {
    int32_t values[4];
    // Exact ints in the 32-bit range are read at once (no Python code runs); anything else goes
    // through the conversion, with its errors.
    bool exact = PyList_CheckExact(box) && PyList_GET_SIZE(box) >= 4;
    for (Py_ssize_t k = 0; exact && k < 4; ++k) {
        PyObject* item = PyList_GET_ITEM(box, k);
        int overflow = 0;
        const long value = PyLong_CheckExact(item) ? PyLong_AsLongAndOverflow(item, &overflow) : 0;
        exact = PyLong_CheckExact(item) && !overflow && value >= INT32_MIN && value <= INT32_MAX;
        values[k] = static_cast<int32_t>(value);
    }
    for (Py_ssize_t k = 0; !exact && k < 4; ++k) {
        // Read afresh: a conversion may run Python code that changes the list.
        if (!PyList_Check(box) || k >= PyList_GET_SIZE(box)) return;
        const capi::Ref item = capi::Ref::borrow(PyList_GET_ITEM(box, k));
        values[k] = capi::to_int32(item.get());
    }
    TrackPayload& p = track_payload(track);
    std::copy(values, values + 4, p.detection_box);
    p.has_detection_box = true;
}

}  // namespace

capi::Ref settings_from_args(PyObject* args) {
    PyObject* refine = PyDict_GetItemWithError(args, n_refine.get());
    if (!refine && PyErr_Occurred()) capi::throw_error_set();
    const bool on = refine && capi::check_status(PyObject_IsTrue(capi::Ref::borrow(refine).get()));
    Settings chosen = on ? recommended() : Settings{};
    read_keys(args, chosen, kEveryStep);
    const Settings specified;
    bool any = false;
    for (const Key& key : keys)
        any = any || !same_value(key, chosen, specified);
    if (!any) return {};
    capi::Ref dict = capi::check(PyDict_New());
    for (Key& key : keys) {
        capi::Ref value = host_value(key, chosen);
        capi::check_status(PyDict_SetItem(dict.get(), key.name.get(), value.get()));
    }
    return dict;
}

Settings settings_of(PyObject* tracker, unsigned steps) {
    PyObject* dict = PyObject_GenericGetDict(tracker, nullptr);
    if (!dict) {
        // An object without an instance dict has no refinements.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError) &&
            !PyErr_ExceptionMatches(PyExc_TypeError)) {
            capi::throw_error_set();
        }
        PyErr_Clear();
        return {};
    }
    const capi::Ref instance_dict = capi::Ref::steal(dict);
    PyObject* stored = PyDict_GetItemWithError(dict, n_refined.get());
    if (!stored) {
        if (PyErr_Occurred()) capi::throw_error_set();
        return {};
    }
    const capi::Ref held = capi::Ref::borrow(stored);
    if (!PyDict_Check(stored)) {
        PyErr_Format(PyExc_TypeError, "Tracker.refined must be a dict, not %.200s",
                     Py_TYPE(stored)->tp_name);
        capi::throw_error_set();
    }
    Settings s;
    read_keys(stored, s, steps);
    s.present = true;
    return s;
}

// ---- seam pairing -----------------------------------------------------------------------------

namespace {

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
        h.touches = finite && (right ? h.x0 <= kWindow + kSeamTouch : h.x1 >= kWindow - kSeamTouch);
        if (PyLong_CheckExact(h.clas.get())) {
            int overflow = 0;
            h.class_key = PyLong_AsLongLongAndOverflow(h.clas.get(), &overflow);
            h.native_class = overflow == 0;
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

    void clear() {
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
// The pairs, and their order, are those of trying every (left, right) pair.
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

// The pairs by trying every (left, right) pair, the classes compared as the host compares
// them (a class that is not an exact int may be any object).
void pair_by_trying_all(SeamBuffers& b) {
    std::vector<Candidate>& candidates = b.heap;
    for (std::size_t i = 0; i < b.left.size(); ++i) {
        if (!b.left[i].touches) continue;
        for (std::size_t j = 0; j < b.right.size(); ++j) {
            if (!b.right[j].touches) continue;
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
    Reused<SeamBuffers> scratch;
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

// ---- association ------------------------------------------------------------------------------

capi::Ref match(PyObject* tracker, PyObject* detect_outs, float delta_time, const Settings& s) {
    Reused<MatchBuffers> scratch;
    MatchBuffers& b = scratch.get();
    {
        capi::Ref tracks = track_list(tracker);
        for (Py_ssize_t t = 0; t < PyList_GET_SIZE(tracks.get()); ++t) {
            PyObject* track = as_track(PyList_GET_ITEM(tracks.get(), t));
            set_match_flag(track, false);
            b.tracks.push_back(capi::Ref::borrow(track));
            if (s.fitted_filter) fit_motion(track, static_cast<double>(delta_time), s);
        }
    }
    bool all_native = true;
    for (Py_ssize_t d = 0; d < PyList_GET_SIZE(detect_outs); ++d) {
        Record r;
        r.record = capi::Ref::borrow(PyList_GET_ITEM(detect_outs, d));
        capi::require_exact(r.record.get(), &PyTuple_Type, "tuple");
        if (r.record.is_none())
            capi::raise(PyExc_TypeError, "'NoneType' object is not subscriptable");
        capi::Ref held;
        PyObject* clas_item = item_at(r.record.get(), 0, held);
        r.native = PyLong_CheckExact(clas_item);
        r.clas = capi::to_int32(clas_item);
        PyObject* score_item = item_at(r.record.get(), 1, held);
        r.native = r.native && PyFloat_CheckExact(score_item);
        r.score = capi::to_float32(score_item);
        r.box = capi::Ref::borrow(item_at(r.record.get(), 2, held));
        capi::require_exact(r.box.get(), &PyList_Type, "list");
        r.native = r.native && r.detection.read(r.box.get());
        all_native = all_native && r.native;
        b.records.push_back(std::move(r));
    }
    b.views.resize(b.tracks.size());
    for (std::size_t t = 0; all_native && t < b.tracks.size(); ++t)
        all_native = prepare_score(b.tracks[t].get(), delta_time, b.views[t]);

    b.pairs.clear();
    bool optimal = s.optimal_assignment;
    if (all_native && optimal) optimal = native_pairs(b, s);
    if (all_native && !optimal) {
        native_greedy(b, s);
    } else {
        if (!all_native) host_pairs(b, delta_time, s);
        if (optimal && b.pairs.size() <= kOptimalPairBudget) {
            const auto chosen =
                b.solver.solve(static_cast<core::assignment::Index>(b.records.size()),
                               static_cast<core::assignment::Index>(b.tracks.size()), b.pairs);
            b.chosen.assign(chosen.begin(), chosen.end());
        } else {
            greedy(b);
        }
    }

    // Each winner takes its detection as the specified step does it, in record order.
    capi::Ref unmatched = capi::check(PyList_New(0));
    for (std::size_t i = 0; i < b.records.size(); ++i) {
        const Record& r = b.records[i];
        const core::assignment::Index t = b.chosen[i];
        if (t == core::assignment::kUnassigned) {
            capi::check_status(PyList_Append(unmatched.get(), r.record.get()));
            continue;
        }
        const capi::Ref track = b.tracks[static_cast<std::size_t>(t)];
        set_match_flag(track.get(), true);
        track_payload(track.get()).capture_flag = false;
        const capi::Ref record = r.record, box = r.box;
        update_with_detection(track.get(), static_cast<double>(delta_time), r.clas, box.get(),
                              r.score);
        if (s.detection_box) keep_detection_box(track.get(), box.get());
    }
    return unmatched;
}

// ---- counters, pruning, output ------------------------------------------------------------------

void count_unmatched(PyObject* tracks) {
    for (Py_ssize_t t = 0; t < PyList_GET_SIZE(tracks); ++t) {
        TrackPayload& p = track_payload(as_track(PyList_GET_ITEM(tracks, t)));
        p.disappear_cnt = p.match_flag ? 0 : core::saturating_increment(p.disappear_cnt);
    }
}

void prune(PyObject* tracks, const Settings& s) {
    for (Py_ssize_t t = 0; t < PyList_GET_SIZE(tracks);) {
        const capi::Ref track = capi::Ref::borrow(as_track(PyList_GET_ITEM(tracks, t)));
        const int64_t unmatched = track_payload(track.get()).disappear_cnt;
        bool ends = s.coast_limit > 0 && unmatched > s.coast_limit;
        if (!ends && s.exit_prune > 0 && unmatched >= s.exit_prune) {
            // The filtered box reaches past a border the track does not move away from.
            const Eigen::Vector3d& state = track_state_mean(track.get());
            const double x = state[0], v = state[1], w = state[2];
            ends = (x - w / 2 <= 0.0 && v <= kStallSpeed) ||
                   (x + w / 2 >= kFieldWidth && v >= -kStallSpeed);
        }
        if (ends) {
            remove_walked_track(tracks, track.get(), t);
        } else {
            ++t;
        }
    }
}

void report(PyObject* tracks, PyObject* result, const Settings& s) {
    for (Py_ssize_t t = 0; t < PyList_GET_SIZE(tracks); ++t) {
        // Held: a host subclass's `captured` or `info` is Python code that may empty the list.
        const capi::Ref track = capi::Ref::borrow(as_track(PyList_GET_ITEM(tracks, t)));
        if (track_captured(track.get())) continue;
        const TrackPayload& p = track_payload(track.get());
        if (p.match_cnt < s.output_hits) continue;
        if (s.output_age > 0 && p.disappear_cnt >= s.output_age) continue;
        const bool own_box = s.detection_box && p.match_flag && p.has_detection_box;
        const int32_t box[4] = {p.detection_box[0], p.detection_box[1], p.detection_box[2],
                                p.detection_box[3]};
        const capi::Ref info =
            own_box ? track_info_with_box(track.get(), box) : track_info(track.get());
        capi::check_status(PyList_Append(result, info.get()));
    }
}

}  // namespace tracker::refined
