// What the files of the Tracker class share: the class, the track list and the records read the
// way every step reads them.
#include "tracker/cycle.hpp"

#include "capi/convert.hpp"
#include "tracker/subsystems.hpp"
#include "tracker/track.hpp"

namespace tracker {

capi::Name n_current_tracks{"current_tracks"};

// The module state holds the class as a plain object pointer, so it is cast back to a type here.
PyTypeObject* tracker_class() {
    return reinterpret_cast<PyTypeObject*>(module_state().tracker_class);
}

// Returns the same pointer it was given; any object that is not a Track or a subclass of it goes
// to raise_cannot_convert instead.
PyObject* as_track(PyObject* item) {
    if (!PyObject_TypeCheck(item, track_type())) capi::raise_cannot_convert(item, track_type());
    return item;
}

capi::Ref instance_value(PyObject* self, capi::Name& name) {
    PyObject* dict = PyObject_GenericGetDict(self, nullptr);
    // AttributeError or TypeError means the object has no instance dict and yields an empty Ref;
    // any other error propagates.
    if (!dict) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError) &&
            !PyErr_ExceptionMatches(PyExc_TypeError)) {
            capi::throw_error_set();
        }
        PyErr_Clear();
        return {};
    }
    const capi::Ref instance_dict = capi::Ref::steal(dict);
    PyObject* value = PyDict_GetItemWithError(dict, name.get());
    if (!value && PyErr_Occurred()) capi::throw_error_set();
    return value ? capi::Ref::borrow(value) : capi::Ref();
}

capi::Ref track_list(PyObject* self) {
    capi::Ref tracks = attr(self, n_current_tracks);
    capi::require_exact(tracks.get(), &PyList_Type, "list");
    if (tracks.is_none()) capi::raise(PyExc_TypeError, "'NoneType' object is not iterable");
    return tracks;
}

void remove_first(PyObject* list, PyObject* item) {
    // PySequence_Index fails with a ValueError when nothing matches, and that error propagates.
    const Py_ssize_t index = PySequence_Index(list, item);
    if (index < 0) capi::throw_error_set();
    // Setting a one-element slice to nullptr deletes that element.
    capi::check_status(PyList_SetSlice(list, index, index + 1, nullptr));
}

void remove_walked_track(PyObject* list, PyObject* track, Py_ssize_t index) {
    const richcmpfunc identity = PyBaseObject_Type.tp_richcompare;
    // The shortcut needs `index` in range and holding `track` itself. For example, with [a, t] and
    // index 1, where a is another object whose type uses object's equality, entry 1 is deleted
    // without a search.
    bool by_identity = index < PyList_GET_SIZE(list) && PyList_GET_ITEM(list, index) == track &&
                       Py_TYPE(track)->tp_richcompare == identity;
    for (Py_ssize_t j = 0; by_identity && j < index; ++j) {
        PyObject* earlier = PyList_GET_ITEM(list, j);
        by_identity = earlier != track && Py_TYPE(earlier)->tp_richcompare == identity;
    }
    if (!by_identity) {
        remove_first(list, track);
        return;
    }
    capi::check_status(PyList_SetSlice(list, index, index + 1, nullptr));
}

PyObject* item_at(PyObject* sequence, Py_ssize_t index, capi::Ref& holder) {
    // The fast paths check only the upper bound, so a negative or too-large index falls through to
    // PySequence_GetItem, which wraps negatives and raises IndexError past the end.
    if (PyTuple_CheckExact(sequence) && index < PyTuple_GET_SIZE(sequence)) {
        return PyTuple_GET_ITEM(sequence, index);
    }
    if (PyList_CheckExact(sequence) && index < PyList_GET_SIZE(sequence)) {
        return PyList_GET_ITEM(sequence, index);
    }
    holder = capi::check(PySequence_GetItem(sequence, index));
    return holder.get();
}

}  // namespace tracker
