#include "tracker/seam_merge.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "capi/errors.hpp"

namespace tracker {
namespace {

// The value of a plain record as tuple equality sees it. Scores compare as floats do (-0.0
// equals 0.0); a NaN score equals only itself, as an element comparison tests identity first,
// so its key is the float object's address (alive for the whole merge: the records hold it).
struct Key {
    int64_t clas = 0;
    uint64_t score = 0;
    bool nan = false;
    int64_t box[4] = {0, 0, 0, 0};

    bool operator==(const Key& o) const {
        return clas == o.clas && score == o.score && nan == o.nan && box[0] == o.box[0] &&
               box[1] == o.box[1] && box[2] == o.box[2] && box[3] == o.box[3];
    }
};

uint64_t hash_of(const Key& k) noexcept {
    uint64_t h = static_cast<uint64_t>(k.clas) * 0x9E3779B97F4A7C15ULL;
    auto mix = [&h](uint64_t v) { h ^= v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2); };
    mix(k.score);
    mix(k.nan ? 1 : 0);
    for (int64_t b : k.box)
        mix(static_cast<uint64_t>(b));
    return h;
}

bool exact_int(PyObject* item, int64_t& out) {
    if (!PyLong_CheckExact(item)) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
    if (overflow || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    out = v;
    return true;
}

// Whether a record is plain (see the header), by its types alone.
bool is_plain_record(PyObject* record) {
    if (!PyTuple_CheckExact(record) || PyTuple_GET_SIZE(record) != 3) return false;
    PyObject* box = PyTuple_GET_ITEM(record, 2);
    if (!PyLong_CheckExact(PyTuple_GET_ITEM(record, 0)) ||
        !PyFloat_CheckExact(PyTuple_GET_ITEM(record, 1)) || !PyList_CheckExact(box) ||
        PyList_GET_SIZE(box) != 4) {
        return false;
    }
    for (Py_ssize_t i = 0; i < 4; ++i) {
        if (!PyLong_CheckExact(PyList_GET_ITEM(box, i))) return false;
    }
    return true;
}

// The key of a plain record; false for anything else.
bool key_of(PyObject* record, Key& key) {
    if (!PyTuple_CheckExact(record) || PyTuple_GET_SIZE(record) != 3) return false;
    PyObject* score = PyTuple_GET_ITEM(record, 1);
    PyObject* box = PyTuple_GET_ITEM(record, 2);
    if (!exact_int(PyTuple_GET_ITEM(record, 0), key.clas) || !PyFloat_CheckExact(score) ||
        !PyList_CheckExact(box) || PyList_GET_SIZE(box) != 4) {
        return false;
    }
    for (Py_ssize_t i = 0; i < 4; ++i) {
        if (!exact_int(PyList_GET_ITEM(box, i), key.box[i])) return false;
    }
    const double value = PyFloat_AS_DOUBLE(score);
    key.nan = std::isnan(value);
    if (key.nan) {
        key.score = reinterpret_cast<uintptr_t>(score);
    } else {
        const double normalised = value == 0.0 ? 0.0 : value;
        std::memcpy(&key.score, &normalised, sizeof key.score);
    }
    return true;
}

// A candidate, owned: making a merged record allocates, an allocation may start a garbage
// collection, and a finalizer it runs is Python code that may empty the candidate lists (which a
// rebound possible_filter hands out).
struct Candidate {
    capi::Ref record;
    Key key;
};

bool candidates_of(PyObject* sequence, std::vector<Candidate>& out) {
    out.clear();
    if (!PyList_CheckExact(sequence) && !PyTuple_CheckExact(sequence)) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Candidate c{capi::Ref::borrow(PySequence_Fast_GET_ITEM(sequence, i)), {}};
        if (!key_of(c.record.get(), c.key)) return false;
        out.push_back(std::move(c));
    }
    return true;
}

constexpr uint32_t kNone = UINT32_MAX;

// The frame's records as a multiset of values, kept only for the values of candidates (no other
// value is ever asked about or removed). Each such value has the positions of its records in
// list order, as a linked list: membership is a non-empty list, "remove the first equal" pops
// its head, and an appended record (the highest position so far) goes to its tail. An open-
// addressing table over reused buffers: no allocation once the buffers have grown.
class Records {
  public:
    void reset(std::size_t candidate_count) {
        std::size_t capacity = 16;
        while (capacity < 2 * candidate_count)
            capacity *= 2;
        slots_.assign(capacity, Slot{});
        classes_.clear();
        objects_.clear();
        alive_.clear();
        next_.clear();
        merged_.clear();
    }
    // Makes a value known (a candidate's); `right` marks the right window's.
    void know(const Key& key, bool right) {
        if (std::find(classes_.begin(), classes_.end(), key.clas) == classes_.end()) {
            classes_.push_back(key.clas);
        }
        Slot& slot = find(key);
        slot.used = true;
        slot.key = key;
        slot.right = slot.right || right;
    }
    bool is_right_value(const Key& key) {
        const Slot& slot = find(key);
        return slot.used && slot.right;
    }
    // Whether a record of class `clas` can equal a candidate at all.
    bool may_be_known(int64_t clas) const {
        return std::find(classes_.begin(), classes_.end(), clas) != classes_.end();
    }
    // A record that equals no candidate: it stays, and is never looked up.
    void add_unknown(PyObject* record) {
        objects_.push_back(record);
        alive_.push_back(1);
        next_.push_back(kNone);
    }
    void add(PyObject* record, const Key& key) {
        const auto position = static_cast<uint32_t>(objects_.size());
        objects_.push_back(record);
        alive_.push_back(1);
        next_.push_back(kNone);
        Slot& slot = find(key);
        if (!slot.used) return;
        if (slot.tail == kNone) {
            slot.head = position;
        } else {
            next_[slot.tail] = position;
        }
        slot.tail = position;
    }
    void add_merged(capi::Ref record, const Key& key) {
        add(record.get(), key);
        merged_.push_back(std::move(record));
    }
    bool contains(const Key& key) {
        const Slot& slot = find(key);
        return slot.used && slot.head != kNone;
    }
    // As list.remove does it, with the error PySequence_Index reports for a missing value.
    void remove_first(const Key& key) {
        Slot& slot = find(key);
        if (!slot.used || slot.head == kNone) {
            capi::raise(PyExc_ValueError, "sequence.index(x): x not in sequence");
        }
        const uint32_t position = slot.head;
        alive_[position] = 0;
        slot.head = next_[position];
        if (slot.head == kNone) slot.tail = kNone;
    }
    // The records that remain, in list order; merged records are then no longer held here.
    capi::Ref take_list() {
        Py_ssize_t count = 0;
        for (char a : alive_)
            count += a;
        capi::Ref list = capi::check(PyList_New(count));
        Py_ssize_t i = 0;
        for (std::size_t p = 0; p < objects_.size(); ++p) {
            if (!alive_[p]) continue;
            Py_INCREF(objects_[p]);
            PyList_SET_ITEM(list.get(), i++, objects_[p]);
        }
        merged_.clear();
        return list;
    }

  private:
    struct Slot {
        Key key;
        uint32_t head = kNone, tail = kNone;
        bool used = false, right = false;
    };
    Slot& find(const Key& key) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = static_cast<std::size_t>(hash_of(key)) & mask;; i = (i + 1) & mask) {
            Slot& slot = slots_[i];
            if (!slot.used || slot.key == key) return slot;
        }
    }
    std::vector<Slot> slots_;
    std::vector<int64_t> classes_;    // the candidates' classes (few)
    std::vector<PyObject*> objects_;  // borrowed from the caller's list, or held in merged_
    std::vector<char> alive_;
    std::vector<uint32_t> next_;
    std::vector<capi::Ref> merged_;
};

struct Group {
    int64_t clas;
    std::size_t begin, end;  // range of `order`
    std::size_t gone;        // members [begin, begin + gone) are known to be gone
};

}  // namespace

std::optional<capi::Ref> merge_seam_pairs(
    PyObject* records, PyObject* left, PyObject* right,
    const std::function<capi::Ref(PyObject*, PyObject*)>& merge) {
    // Reused between frames. Nothing here runs Python code (the merge only does arithmetic on
    // exact ints and floats), so no call can come back in while they are in use.
    static std::vector<Candidate> lefts, rights;
    static std::vector<std::size_t> order;
    static std::vector<Group> groups;
    static Records frame;

    if (!PyList_CheckExact(records) || !candidates_of(left, lefts) ||
        !candidates_of(right, rights)) {
        return std::nullopt;
    }
    // No pair to look at: the records stay as they are, whatever their form.
    if (lefts.empty() || rights.empty()) return capi::Ref::borrow(records);

    frame.reset(lefts.size() + rights.size());
    for (const Candidate& c : lefts)
        frame.know(c.key, false);
    for (const Candidate& c : rights)
        frame.know(c.key, true);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records); ++i) {
        PyObject* record = PyList_GET_ITEM(records, i);
        if (!is_plain_record(record)) return std::nullopt;
        int64_t clas = 0;
        Key key;
        if (!exact_int(PyTuple_GET_ITEM(record, 0), clas)) return std::nullopt;
        if (!frame.may_be_known(clas)) {
            frame.add_unknown(record);
        } else if (key_of(record, key)) {
            frame.add(record, key);
        } else {
            return std::nullopt;
        }
    }

    // The right candidates grouped by class, each group in list order.
    order.resize(rights.size());
    for (std::size_t j = 0; j < order.size(); ++j)
        order[j] = j;
    std::stable_sort(order.begin(), order.end(), [](std::size_t a, std::size_t b) {
        return rights[a].key.clas < rights[b].key.clas;
    });
    groups.clear();
    for (std::size_t g = 0; g < order.size(); ++g) {
        const int64_t clas = rights[order[g]].key.clas;
        if (groups.empty() || groups.back().clas != clas) groups.push_back({clas, g, g, 0});
        groups.back().end = g + 1;
    }

    for (const Candidate& l : lefts) {
        const auto found =
            std::lower_bound(groups.begin(), groups.end(), l.key.clas,
                             [](const Group& group, int64_t clas) { return group.clas < clas; });
        if (found == groups.end() || found->clas != l.key.clas) continue;
        Group& group = *found;
        for (std::size_t g = group.begin + group.gone; g < group.end; ++g) {
            // Once the left record is gone it stays gone (only a merge of it could bring an
            // equal one back), so the rest of the walk would do nothing.
            if (!frame.contains(l.key)) break;
            const Candidate& r = rights[order[g]];
            if (!frame.contains(r.key)) {
                if (g == group.begin + group.gone) ++group.gone;
                continue;
            }
            frame.remove_first(l.key);
            frame.remove_first(r.key);
            capi::Ref merged = merge(l.record.get(), r.record.get());
            Key merged_key;
            if (!key_of(merged.get(), merged_key)) {
                capi::raise(PyExc_SystemError, "seam merge made a record of unexpected form");
            }
            // A merged record equal to a right candidate brings that value back: every group
            // is walked from its start again.
            if (frame.is_right_value(merged_key)) {
                for (Group& each : groups)
                    each.gone = 0;
            }
            frame.add_merged(std::move(merged), merged_key);
        }
    }
    capi::Ref result = frame.take_list();
    lefts.clear();
    rights.clear();
    return result;
}

}  // namespace tracker
