// Buffers a step keeps between frames, so that a frame allocates nothing it needs only while
// the step runs. They live in the module state (ScratchSlot), one slot per step, made on first
// use and kept for the life of the process like the rest of the state.
#pragma once

#include <memory>

#include "tracker/state.hpp"

namespace tracker {

// The buffers of `slot` for one call of the step; a re-entrant call (Python code run by a
// conversion or a host override calling back into a tracker) gets buffers of its own, on the
// heap: a step's buffers take kilobytes, and a chain of re-entrant calls must not spend them on
// the C stack at every level. T has clear(), which drops every host object it holds: no track
// or record outlives the step.
template <class T>
class Reused {
  public:
    explicit Reused(ScratchSlot& slot) : slot_(slot.in_use ? nullptr : &slot) {
        if (!slot_) {
            local_ = std::make_unique<T>();
            return;
        }
        if (!slot_->buffers) {
            slot_->buffers = {new T, [](void* buffers) { delete static_cast<T*>(buffers); }};
        }
        slot_->in_use = true;
    }
    ~Reused() {
        get().clear();
        if (slot_) slot_->in_use = false;
    }
    Reused(const Reused&) = delete;
    Reused& operator=(const Reused&) = delete;
    T& get() { return slot_ ? *static_cast<T*>(slot_->buffers.get()) : *local_; }

  private:
    ScratchSlot* slot_;
    std::unique_ptr<T> local_;
};

}  // namespace tracker
