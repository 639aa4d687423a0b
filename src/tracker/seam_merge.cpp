#include "tracker/seam_merge.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include "capi/convert.hpp"
#include "capi/errors.hpp"
#include "tracker/scratch.hpp"

namespace tracker {
namespace {

// The value of a plain record as tuple equality sees it. Scores compare as floats do (-0.0
// equals 0.0); a NaN score equals only itself, as an element comparison tests identity first,
// so its key is the float object's address (alive for the whole merge: the records hold it).
// A box element is a number as == compares ints and floats: a whole value (an int, or a float
// with no fraction within int64, -0.0 included) by that value, any other float by its bits, a
// NaN by its address. Ordered by box first: near the seam, records of a class differ first in
// their position.
enum class Number : uint8_t { kWhole, kFloat, kNan };
struct Key {
    int64_t box[4] = {0, 0, 0, 0};
    Number kind[4] = {Number::kWhole, Number::kWhole, Number::kWhole, Number::kWhole};
    int64_t clas = 0;
    uint64_t score = 0;
    bool nan = false;

    auto operator<=>(const Key&) const = default;
};

// A box element's key: false for anything but an exact int within int64 or an exact float.
bool number_of(PyObject* item, int64_t& value, Number& kind) {
    if (PyLong_CheckExact(item)) {
        const auto whole = capi::exact_int(item);
        if (!whole) return false;
        value = *whole;
        kind = Number::kWhole;
        return true;
    }
    if (!PyFloat_CheckExact(item)) return false;
    const double v = PyFloat_AS_DOUBLE(item);
    constexpr double kInt64End = 9223372036854775808.0;  // 2^63
    if (std::isnan(v)) {
        value = static_cast<int64_t>(reinterpret_cast<uintptr_t>(item));
        kind = Number::kNan;
    } else if (std::trunc(v) == v && v >= -kInt64End && v < kInt64End) {
        value = static_cast<int64_t>(v);
        kind = Number::kWhole;
    } else {
        std::memcpy(&value, &v, sizeof value);
        kind = Number::kFloat;
    }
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
        PyObject* item = PyList_GET_ITEM(box, i);
        if (!PyLong_CheckExact(item) && !PyFloat_CheckExact(item)) return false;
    }
    return true;
}

// The key of a plain record; false for anything else.
bool key_of(PyObject* record, Key& key) {
    if (!PyTuple_CheckExact(record) || PyTuple_GET_SIZE(record) != 3) return false;
    PyObject* score = PyTuple_GET_ITEM(record, 1);
    PyObject* box = PyTuple_GET_ITEM(record, 2);
    const auto clas = capi::exact_int(PyTuple_GET_ITEM(record, 0));
    if (!clas || !PyFloat_CheckExact(score) || !PyList_CheckExact(box) ||
        PyList_GET_SIZE(box) != 4) {
        return false;
    }
    key.clas = *clas;
    for (Py_ssize_t i = 0; i < 4; ++i) {
        if (!number_of(PyList_GET_ITEM(box, i), key.box[i], key.kind[i])) return false;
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

constexpr uint32_t kNone = UINT32_MAX;

// A candidate, owned: making a merged record allocates, an allocation may start a garbage
// collection, and a finalizer it runs is Python code that may empty the candidate lists (which a
// rebound possible_filter hands out). `value` is its key's place among the known values.
struct Candidate {
    capi::Ref record;
    Key key;
    uint32_t value = kNone;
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

// The frame's records as a multiset of values, kept only for the values of candidates (no other
// value is ever asked about or removed). The known values are sorted, so a lookup is a binary
// search whatever the keys (no input can make it slower), and each has the positions of its
// records in list order, as a linked list: membership is a non-empty list, "remove the first
// equal" pops its head, and an appended record (the highest position so far) goes to its tail.
class Records {
  public:
    // Makes the candidates' values known and numbers them (Candidate::value).
    void know(std::vector<Candidate>& lefts, std::vector<Candidate>& rights) {
        values_.clear();
        for (const Candidate& c : lefts)
            values_.push_back({c.key});
        for (const Candidate& c : rights)
            values_.push_back({c.key, kNone, kNone, true});
        std::sort(values_.begin(), values_.end(),
                  [](const Value& a, const Value& b) { return a.key < b.key; });
        std::size_t distinct = 0;
        for (const Value& v : values_) {
            if (distinct > 0 && values_[distinct - 1].key == v.key) {
                values_[distinct - 1].right = values_[distinct - 1].right || v.right;
            } else {
                values_[distinct++] = v;
            }
        }
        values_.resize(distinct);
        classes_.clear();
        for (const Value& v : values_) {
            if (!may_be_known(v.key.clas)) classes_.push_back(v.key.clas);
        }
        for (Candidate& c : lefts)
            c.value = find(c.key);
        for (Candidate& c : rights)
            c.value = find(c.key);
        objects_.clear();
        alive_.clear();
        next_.clear();
        merged_.clear();
    }
    // The place of a known value, or kNone.
    uint32_t find(const Key& key) const {
        const auto at = std::lower_bound(values_.begin(), values_.end(), key,
                                         [](const Value& v, const Key& k) { return v.key < k; });
        return at == values_.end() || at->key != key ? kNone
                                                     : static_cast<uint32_t>(at - values_.begin());
    }
    bool is_right_value(uint32_t value) const { return value != kNone && values_[value].right; }
    // Whether a record of class `clas` can equal a candidate at all.
    bool may_be_known(int64_t clas) const {
        return std::find(classes_.begin(), classes_.end(), clas) != classes_.end();
    }
    // A record at the end of the list, of known value `value` or of none (kNone).
    void add(PyObject* record, uint32_t value) {
        const auto position = static_cast<uint32_t>(objects_.size());
        objects_.push_back(record);
        alive_.push_back(1);
        next_.push_back(kNone);
        if (value == kNone) return;
        Value& v = values_[value];
        if (v.tail == kNone) {
            v.head = position;
        } else {
            next_[v.tail] = position;
        }
        v.tail = position;
    }
    void add_merged(capi::Ref record, uint32_t value) {
        add(record.get(), value);
        merged_.push_back(std::move(record));
    }
    bool contains(uint32_t value) const { return values_[value].head != kNone; }
    // As list.remove does it, with the error PySequence_Index reports for a missing value.
    void remove_first(uint32_t value) {
        Value& v = values_[value];
        if (v.head == kNone) capi::raise(PyExc_ValueError, "sequence.index(x): x not in sequence");
        const uint32_t position = v.head;
        alive_[position] = 0;
        v.head = next_[position];
        if (v.head == kNone) v.tail = kNone;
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
    void clear() {
        objects_.clear();
        merged_.clear();
    }

  private:
    struct Value {
        Key key;
        uint32_t head = kNone, tail = kNone;
        bool right = false;  // a right candidate's value
    };
    std::vector<Value> values_;       // sorted by key, distinct
    std::vector<int64_t> classes_;    // their classes, distinct (few)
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

// A merge's buffers, kept between frames.
struct MergeBuffers {
    std::vector<Candidate> lefts, rights;
    std::vector<std::size_t> order;
    std::vector<Group> groups;
    Records frame;

    void clear() {
        lefts.clear();
        rights.clear();
        frame.clear();
    }
};

}  // namespace

std::optional<capi::Ref> merge_seam_pairs(
    PyObject* records, PyObject* left, PyObject* right,
    const std::function<capi::Ref(PyObject*, PyObject*)>& merge) {
    // The merge allocates, and a collection it starts may run a finalizer that calls back into a
    // tracker: such a call gets buffers of its own.
    Reused<MergeBuffers> scratch(module_state().merge_scratch);
    MergeBuffers& b = scratch.get();
    std::vector<Candidate>& lefts = b.lefts;
    std::vector<Candidate>& rights = b.rights;
    Records& frame = b.frame;

    if (!PyList_CheckExact(records) || !candidates_of(left, lefts) ||
        !candidates_of(right, rights)) {
        return std::nullopt;
    }
    // No pair to look at: the records stay as they are, whatever their form.
    if (lefts.empty() || rights.empty()) return capi::Ref::borrow(records);

    frame.know(lefts, rights);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records); ++i) {
        PyObject* record = PyList_GET_ITEM(records, i);
        if (!is_plain_record(record)) return std::nullopt;
        const auto clas = capi::exact_int(PyTuple_GET_ITEM(record, 0));
        if (!clas) return std::nullopt;
        Key key;
        if (!frame.may_be_known(*clas)) {
            frame.add(record, kNone);
        } else if (key_of(record, key)) {
            frame.add(record, frame.find(key));
        } else {
            return std::nullopt;
        }
    }

    // The right candidates grouped by class, each group in list order.
    b.order.resize(rights.size());
    std::iota(b.order.begin(), b.order.end(), std::size_t{0});
    std::stable_sort(b.order.begin(), b.order.end(), [&](std::size_t x, std::size_t y) {
        return rights[x].key.clas < rights[y].key.clas;
    });
    std::vector<Group>& groups = b.groups;
    groups.clear();
    for (std::size_t g = 0; g < b.order.size(); ++g) {
        const int64_t clas = rights[b.order[g]].key.clas;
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
            if (!frame.contains(l.value)) break;
            const Candidate& r = rights[b.order[g]];
            if (!frame.contains(r.value)) {
                if (g == group.begin + group.gone) ++group.gone;
                continue;
            }
            frame.remove_first(l.value);
            frame.remove_first(r.value);
            capi::Ref merged = merge(l.record.get(), r.record.get());
            Key merged_key;
            if (!key_of(merged.get(), merged_key)) {
                capi::raise(PyExc_SystemError, "seam merge made a record of unexpected form");
            }
            // A merged record equal to a right candidate brings that value back: every group
            // is walked from its start again.
            const uint32_t value = frame.find(merged_key);
            if (frame.is_right_value(value)) {
                for (Group& each : groups)
                    each.gone = 0;
            }
            frame.add_merged(std::move(merged), value);
        }
    }
    return frame.take_list();
}

}  // namespace tracker
