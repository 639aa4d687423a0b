// Scratch buffers kept between frames by the steps that need vectors of their own.
#pragma once

namespace tracker {

// Buffers kept between frames; a re-entrant call (Python code run by a conversion or a host
// override calling back into a tracker) gets its own.
template <class T>
class Reused {
  public:
    Reused() : owner_(!in_use_) {
        if (owner_) in_use_ = true;
    }
    ~Reused() {
        get().clear();  // no track or record outlives the step
        if (owner_) in_use_ = false;
    }
    Reused(const Reused&) = delete;
    Reused& operator=(const Reused&) = delete;
    T& get() { return owner_ ? shared_ : local_; }

  private:
    static inline bool in_use_ = false;
    static inline T shared_;
    T local_;
    bool owner_;
};

}  // namespace tracker
