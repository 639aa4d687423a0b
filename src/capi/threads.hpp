// Native work without the interpreter lock, and a per-object lock for state that such work (or a
// call that releases the interpreter lock, such as a model run) must not see torn.
//
// Neither reacquires the interpreter lock in a destructor: at interpreter exit a daemon thread
// ends inside PyEval_RestoreThread by unwinding its stack, which must not start in a destructor
// (see errors.hpp).
#pragma once

#include <mutex>

#include "capi/python.hpp"

namespace capi {

// Runs `work` without the interpreter lock. `work` must be pure native code: it must not touch
// any Python object, nor throw.
template <class F>
void without_interpreter_lock(F&& work) {
    PyThreadState* state = PyEval_SaveThread();
    work();
    PyEval_RestoreThread(state);
}

// A recursive lock taken by threads that hold the interpreter lock. A thread that has to wait
// waits without the interpreter lock, so that the holder, which may need it to finish (its model
// run returns into the interpreter), can go on. Recursive, so a host override that calls back
// into the same object on the same thread does not deadlock.
class ObjectLock {
  public:
    void lock() {
        if (mutex_.try_lock()) return;
        without_interpreter_lock([this] { mutex_.lock(); });
    }
    void unlock() { mutex_.unlock(); }

  private:
    std::recursive_mutex mutex_;
};

}  // namespace capi
