// Owned reference handle. Every object pointer that the module keeps or passes around owns one
// reference through a Ref; borrowed pointers stay raw PyObject* and are never released.
#pragma once

#include <utility>

#include "capi/python.hpp"

namespace capi {

// Set when the interpreter starts to exit (an atexit callback, which runs before daemon threads
// are stopped): from then on a Ref going out of scope leaves its object alone. A daemon thread
// that the interpreter ends unwinds through Ref destructors without holding the interpreter
// lock (see errors.hpp); a few objects left alive at exit cost nothing.
inline bool g_exiting = false;

inline bool interpreter_finalizing() noexcept {
    return __atomic_load_n(&g_exiting, __ATOMIC_RELAXED);
}

class Ref {
  public:
    Ref() noexcept = default;
    Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    // A daemon thread that the interpreter ends at exit unwinds through this destructor without
    // holding the interpreter lock (see errors.hpp); it must then leave every object alone.
    ~Ref() {
        if (p_ && !interpreter_finalizing()) Py_DECREF(p_);
    }

    // Takes over a reference the caller owns (a "new reference" result of the C API).
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    // Adds a reference to a borrowed pointer.
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    // The new value is stored before the old one is dropped: dropping it can run arbitrary
    // code (a __del__), which must never see this handle pointing at a dead object.
    Ref& operator=(Ref other) noexcept {
        PyObject* old = std::exchange(p_, std::exchange(other.p_, nullptr));
        Py_XDECREF(old);
        return *this;
    }

    PyObject* get() const noexcept { return p_; }
    // Gives the reference to the caller (for returning a new reference to the interpreter).
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    // A new reference for the caller while this handle keeps its own.
    [[nodiscard]] PyObject* new_ref() const noexcept {
        Py_XINCREF(p_);
        return p_;
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    bool is_none() const noexcept { return p_ == Py_None; }

  private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

inline Ref none() noexcept {
    return Ref::borrow(Py_None);
}
inline Ref boolean(bool v) noexcept {
    return Ref::borrow(v ? Py_True : Py_False);
}

}  // namespace capi
