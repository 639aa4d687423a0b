// NumPy float64 arrays at the host boundary, through the buffer protocol and the module's `np`
// binding (no NumPy headers at build time). Used where host arrays go in or come out; the hot
// paths keep their numbers in fixed-size native storage and never touch these.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "capi/buffer.hpp"
#include "capi/python.hpp"
#include "capi/ref.hpp"

namespace capi {

// A read-only view of a host object as a C-contiguous float64 array of rank 0..2. Objects that
// already are such arrays are read in place; anything else goes through
// np.ascontiguousarray(obj, dtype=np.float64) (so lists and int arrays work, and NumPy reports
// what cannot be converted).
class DoubleArray {
  public:
    explicit DoubleArray(PyObject* object);
    DoubleArray(const DoubleArray&) = delete;
    DoubleArray& operator=(const DoubleArray&) = delete;

    int ndim() const noexcept { return ndim_; }
    Py_ssize_t rows() const noexcept { return ndim_ >= 1 ? shape_[0] : 1; }
    Py_ssize_t cols() const noexcept { return ndim_ == 2 ? shape_[1] : 1; }
    Py_ssize_t size() const noexcept { return rows() * cols(); }
    const double* data() const noexcept { return data_; }
    // The ndim() dimensions.
    std::span<const Py_ssize_t> shape() const noexcept {
        return {shape_.data(), static_cast<std::size_t>(ndim_)};
    }

  private:
    Ref source_;  // declared before the buffer it exports: released after it
    Buffer buffer_;
    int ndim_ = 0;
    std::array<Py_ssize_t, 2> shape_{0, 0};
    const double* data_ = nullptr;
};

// A new float64 vector of `size` entries, or matrix (rows, cols) filled row-major, from `data`
// (which may be null when there is nothing to copy).
Ref new_double_vector(const double* data, Py_ssize_t size);
Ref new_double_matrix(const double* data, Py_ssize_t rows, Py_ssize_t cols);

}  // namespace capi
