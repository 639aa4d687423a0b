#include "tracker/seam_merge.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <vector>

#include "host/errors.hpp"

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

struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
        uint64_t h = static_cast<uint64_t>(k.clas) * 0x9E3779B97F4A7C15ULL;
        auto mix = [&h](uint64_t v) {
            h ^= v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
        };
        mix(k.score);
        mix(k.nan ? 1 : 0);
        for (int64_t b : k.box)
            mix(static_cast<uint64_t>(b));
        return static_cast<std::size_t>(h);
    }
};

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

struct Candidate {
    PyObject* record;
    Key key;
};

bool candidates_of(PyObject* sequence, std::vector<Candidate>& out) {
    if (!PyList_CheckExact(sequence) && !PyTuple_CheckExact(sequence)) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence);
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Candidate c{PySequence_Fast_GET_ITEM(sequence, i), {}};
        if (!key_of(c.record, c.key)) return false;
        out.push_back(c);
    }
    return true;
}

// The frame's records as a multiset of keys, each key with the positions of its records in
// list order: membership is a non-empty queue, "remove the first equal" pops its front, and an
// appended record (the highest position so far) goes to the back.
class Records {
  public:
    std::size_t add(host::Ref record, const Key& key) {
        const std::size_t position = records_.size();
        records_.push_back(std::move(record));
        alive_.push_back(true);
        positions_[key].push_back(position);
        return position;
    }
    bool contains(const Key& key) const {
        const auto found = positions_.find(key);
        return found != positions_.end() && !found->second.empty();
    }
    // As list.remove does it, with the error PySequence_Index reports for a missing value.
    void remove_first(const Key& key) {
        const auto found = positions_.find(key);
        if (found == positions_.end() || found->second.empty()) {
            host::raise(PyExc_ValueError, "sequence.index(x): x not in sequence");
        }
        alive_[found->second.front()] = false;
        found->second.pop_front();
    }
    host::Ref to_list() const {
        host::Ref list = host::check(PyList_New(0));
        for (std::size_t i = 0; i < records_.size(); ++i) {
            if (alive_[i]) host::check_status(PyList_Append(list.get(), records_[i].get()));
        }
        return list;
    }

  private:
    std::vector<host::Ref> records_;
    std::vector<bool> alive_;
    std::unordered_map<Key, std::deque<std::size_t>, KeyHash> positions_;
};

}  // namespace

std::optional<host::Ref> merge_seam_pairs(
    PyObject* records, PyObject* left, PyObject* right,
    const std::function<host::Ref(PyObject*, PyObject*)>& merge) {
    std::vector<Candidate> lefts, rights;
    if (!PyList_CheckExact(records) || !candidates_of(left, lefts) ||
        !candidates_of(right, rights)) {
        return std::nullopt;
    }
    Records frame;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records); ++i) {
        PyObject* record = PyList_GET_ITEM(records, i);
        Key key;
        if (!key_of(record, key)) return std::nullopt;
        frame.add(host::Ref::borrow(record), key);
    }

    // The right candidates of each class, in order, and how many at the front of each group are
    // known to be gone from the records. Gone ones stay gone unless a merged record equals one
    // of them (a coincidence of values); then every group is scanned from its start again.
    struct Group {
        std::vector<std::size_t> members;
        std::size_t gone = 0;
    };
    std::unordered_map<int64_t, Group> groups;
    std::unordered_map<Key, bool, KeyHash> right_keys;
    for (std::size_t j = 0; j < rights.size(); ++j) {
        groups[rights[j].key.clas].members.push_back(j);
        right_keys[rights[j].key] = true;
    }

    for (const Candidate& l : lefts) {
        const auto found = groups.find(l.key.clas);
        if (found == groups.end()) continue;
        Group& group = found->second;
        for (std::size_t g = group.gone; g < group.members.size(); ++g) {
            // Once the left record is gone it stays gone (only a merge of it could bring an
            // equal one back), so the rest of the walk would do nothing.
            if (!frame.contains(l.key)) break;
            const Candidate& r = rights[group.members[g]];
            if (!frame.contains(r.key)) {
                if (g == group.gone) ++group.gone;
                continue;
            }
            frame.remove_first(l.key);
            frame.remove_first(r.key);
            host::Ref merged = merge(l.record, r.record);
            Key merged_key;
            if (!key_of(merged.get(), merged_key)) {
                host::raise(PyExc_SystemError, "seam merge made a record of unexpected form");
            }
            frame.add(std::move(merged), merged_key);
            if (right_keys.count(merged_key)) {
                for (auto& entry : groups)
                    entry.second.gone = 0;
            }
        }
    }
    return frame.to_list();
}

}  // namespace tracker
