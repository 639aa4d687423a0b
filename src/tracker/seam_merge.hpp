// The pairing step of the dual-window seam merge, in near-linear time.
//
// The merge walks the left window's seam candidates in order and, for each, the right window's
// in order; a pair of the same class whose two records are both still among the frame's records
// is taken out of them and replaced by one merged record appended at the end. "Still among the
// records" is list membership, that is equality of values (a tuple equals another of the same
// class, score and box), and the record taken out is the first equal one. Written out, that is
// a membership scan inside a double loop: cubic in the records near the seam, with the
// interpreter lock held.
//
// When every record and candidate is a plain detection record (an exact tuple of an exact int,
// an exact float and an exact list of four exact ints or floats, as a host's own detector may
// give them), equality is decided by a native key and
// membership by a count per key, so no comparison runs Python code and the same pairs come out
// in the same order, with the same objects left in the same order. Anything else returns
// nullopt and the caller runs the written-out loop.
#pragma once

#include <functional>
#include <optional>

#include "capi/python.hpp"
#include "capi/ref.hpp"

namespace tracker {

// `records`: the frame's records (left then right window), an exact list, read only.
// `left`, `right`: the seam candidates of each window. `merge(left, right)` makes the merged
// record of a pair. Returns the list the written-out merge would leave, as a new list.
std::optional<capi::Ref> merge_seam_pairs(
    PyObject* records, PyObject* left, PyObject* right,
    const std::function<capi::Ref(PyObject*, PyObject*)>& merge);

}  // namespace tracker
