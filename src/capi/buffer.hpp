// Host buffers (the buffer protocol): a view held for a scope, and the struct-module format
// strings exporters describe their elements with, read as a compiled extension module reads
// them.
#pragma once

#include "capi/python.hpp"

namespace capi {

// A Py_buffer held for the life of the scope.
class Buffer {
  public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { release(); }
    // False, with the exporter's error set, when the object offers no such buffer.
    bool acquire(PyObject* object, int flags) {
        release();
        held_ = PyObject_GetBuffer(object, &view_, flags) == 0;
        return held_;
    }
    void release() noexcept {
        if (held_) PyBuffer_Release(&view_);
        held_ = false;
    }
    bool held() const noexcept { return held_; }
    const Py_buffer& view() const noexcept { return view_; }

  private:
    Py_buffer view_{};
    bool held_ = false;
};

// The element type character of a struct-module format with one element ("B", "<f", "=d"),
// with `complex` set for the "Z" prefix; 0 for anything else (counts, structs, several fields).
// A null format is unsigned bytes.
char element_char(const char* format, bool& complex);
// Whether the format's byte order is the machine's (no prefix, '@', '=' or the native one).
bool native_byte_order(const char* format);
// The name a compiled extension module gives a buffer's element type in "Buffer dtype mismatch"
// messages: the C type behind the struct-module character, as NumPy exports it (float64 ->
// 'double', int64 -> 'long', int8 -> 'signed char', uint16 -> 'unsigned short').
const char* describe_format(const char* format);

}  // namespace capi
