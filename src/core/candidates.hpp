// Candidate index for association: which tracks can pass the position gates of a detection.
//
// The association scores a detection against a track only to learn that it is refused when the
// track's predicted centre lies more than the horizontal gate (250 px) or its vertical centre
// more than the vertical gate (200 px) away, or when a confirmed track sees another class. Both
// gates are inclusive: a distance of exactly the gate passes. This index answers, per detection
// centre (x, y), the exact set of tracks with |cx - x| <= horizontal and |cy - y| <= vertical, in
// ascending track index order, so the greedy association visits the same tracks in the same order
// as the all-pairs loop and skips only tracks whose score would have been the no-match value. A
// track may carry a class key: it is then returned only for detections of that class (a confirmed
// track); a track added without one (kAnyClass) is returned for every class. The height gate stays
// with the caller's scorer.
//
// Cost: build() sorts the tracks by class key and cx once per frame, O(T log T), and notes where
// each key's run starts; query() finds the runs of its two keys (the detection's class and
// kAnyClass) among the K distinct keys, binary-searches the cx window inside each, filters it by
// cy and sorts the survivors by index, O(log K + log R + W + k log k) for runs of R tracks, W
// tracks in the windows and k candidates. best() answers the greedy association's question
// directly (the candidate with the least score, ties to the lower index) by walking each run
// outward from the detection, nearer side first, and stopping where the horizontal term alone
// exceeds the best score so far; with a close match it visits the few tracks nearer than the
// match, O(log R + few), whatever the window holds (taken tracks included). Buffers are kept across
// frames: after the first frames of a given size neither build(), query() nor best() allocates.
//
// Coordinates are int64 and the gate tests never overflow: the window bounds saturate at the
// int64 limits and the test is lo <= c <= hi, which equals |c - q| <= gate for every int64 pair.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <vector>

namespace core::candidates {

// The key of a track that accepts detections of every class.
constexpr int64_t kAnyClass = std::numeric_limits<int64_t>::min();

struct Gates {
    int64_t horizontal = 250;  // pixels, inclusive; must be >= 0
    int64_t vertical = 200;    // pixels, inclusive; must be >= 0
};

class CandidateIndex {
  public:
    explicit CandidateIndex(Gates gates = {}) : gates_(gates) {}

    // Gates for the next frame (call before its adds).
    void set_gates(Gates gates) {
        gates_ = gates;
        built_ = false;
    }

    // Starts a new frame: forgets every track, keeps the buffers.
    void clear() {
        gated_.clear();
        excluded_.clear();
        built_ = false;
    }

    // A track at position `index` of the track list with predicted centre (cx, cy). Each index is
    // added at most once per frame.
    void add(std::size_t index, int64_t cx, int64_t cy, int64_t clas = kAnyClass) {
        gated_.push_back({clas, cx, cy, index});
        built_ = false;
    }

    // Sorts the tracks; call after the adds and before the first query of the frame.
    void build() {
        sort_entries();
        runs_.clear();
        cxs_.resize(gated_.size());
        cys_.resize(gated_.size());
        ids_.resize(gated_.size());
        position_of_.clear();
        for (std::size_t i = 0; i < gated_.size(); ++i) {
            const std::size_t index = gated_[i].index;
            cxs_[i] = gated_[i].cx;
            cys_[i] = gated_[i].cy;
            ids_[i] = is_excluded(index) ? kGone : index;
            if (index >= position_of_.size()) position_of_.resize(index + 1, kGone);
            position_of_[index] = i;
            if (runs_.empty() || runs_.back().clas != gated_[i].clas) {
                runs_.push_back({gated_[i].clas, i, i});
            }
            runs_.back().end = i + 1;
        }
        small_keys_.fill(kNoRun);
        for (std::size_t r = 0; r < runs_.size(); ++r) {
            if (runs_[r].clas >= 0 && runs_[r].clas < kSmallKeys) {
                small_keys_[static_cast<std::size_t>(runs_[r].clas)] = static_cast<uint32_t>(r);
            }
        }
        built_ = true;
    }

    // Leaves the track at `index` out of later queries of this frame (a track that has taken its
    // detection answers the no-match value anyway). Unknown indices are accepted.
    void exclude(std::size_t index) {
        if (index >= excluded_.size()) excluded_.resize(index + 1, 0);
        excluded_[index] = 1;
        if (built_ && index < position_of_.size() && position_of_[index] != kGone) {
            ids_[position_of_[index]] = kGone;
        }
    }

    // Tracks that pass both position gates for a detection centred at (x, y), minus the excluded
    // ones, in ascending index order. The span stays valid until the next query(), clear() or
    // add. Requires build() since the last add.
    std::span<const std::size_t> query(int64_t x, int64_t y, int64_t clas = kAnyClass) {
        result_.clear();
        if (!built_) return {};
        collect(kAnyClass, x, y);
        if (clas != kAnyClass) collect(clas, x, y);
        std::sort(result_.begin(), result_.end());
        return result_;
    }

    // The candidate of query(x, y, clas) with the least score(index), among those scoring at
    // least 0 and below `ceiling`, ties to the lower index; kNone when there is none. It is the
    // choice of a walk over query()'s span in index order that keeps a strictly lower score.
    //
    // `floor_at(d)` must bound score() from below for every track at horizontal distance d
    // (|cx - x|, an int64 within the gate) and be nondecreasing in d. Each class run is then walked
    // outward from x, always to the nearer of its two next tracks, and stops as soon as that one's
    // floor exceeds the best score found: the tracks it skips cannot win or tie. A detection with
    // a close match visits its few nearest tracks instead of the whole gate window.
    template <class Score, class Floor>
    std::size_t best(int64_t x, int64_t y, int64_t clas, float ceiling, Score&& score,
                     Floor&& floor_at) {
        Best found{ceiling, kNone};
        if (!built_) return kNone;
        const int64_t y_lo = saturating_sub(y, gates_.vertical);
        const int64_t y_hi = saturating_add(y, gates_.vertical);
        // The detection's own class first: a confirmed track of it is the likely match, and its
        // score then bounds the walk of the tracks that take any class.
        if (clas != kAnyClass) walk(find_run(clas), x, y_lo, y_hi, found, score, floor_at);
        walk(find_run(kAnyClass), x, y_lo, y_hi, found, score, floor_at);
        return found.index;
    }

    static constexpr std::size_t kNone = SIZE_MAX;

    std::size_t size() const { return gated_.size(); }

  private:
    struct Entry {
        int64_t clas;
        int64_t cx;
        int64_t cy;
        std::size_t index;
    };
    // The entries of one class key: gated_[begin, end).
    struct Run {
        int64_t clas;
        std::size_t begin, end;
    };
    static constexpr int64_t kSmallKeys = 256;
    static constexpr uint32_t kNoRun = UINT32_MAX;
    static constexpr std::size_t kGone = SIZE_MAX;
    static constexpr std::size_t kLinearRunMax = 16;
    static constexpr std::size_t kInsertionSortMax = 32;

    static int64_t saturating_add(int64_t a, int64_t b) {
        return a > std::numeric_limits<int64_t>::max() - b ? std::numeric_limits<int64_t>::max()
                                                           : a + b;
    }
    static int64_t saturating_sub(int64_t a, int64_t b) {
        return a < std::numeric_limits<int64_t>::min() + b ? std::numeric_limits<int64_t>::min()
                                                           : a - b;
    }
    // The position in `run` of its first track with cx >= value (run->end if none). The run's
    // cx values are contiguous, so the search touches no other field; a short run is walked
    // (no mispredicted halving), a long one searched.
    std::size_t first_at_least(const Run& run, int64_t value) const {
        if (run.end - run.begin > kLinearRunMax) {
            const auto first = cxs_.begin() + static_cast<std::ptrdiff_t>(run.begin);
            const auto last = cxs_.begin() + static_cast<std::ptrdiff_t>(run.end);
            return static_cast<std::size_t>(std::lower_bound(first, last, value) - cxs_.begin());
        }
        std::size_t i = run.begin;
        while (i < run.end && cxs_[i] < value)
            ++i;
        return i;
    }

    // Sorts [first, last) by `less`, stably: by insertion, for the short ranges it is used on.
    template <class It, class Less>
    static void insertion_sort(It first, It last, Less less) {
        if (first == last) return;
        for (It i = first + 1; i < last; ++i) {
            auto value = *i;
            It j = i;
            for (; j > first && less(value, *(j - 1)); --j)
                *j = *(j - 1);
            *j = value;
        }
    }

    // The tracks of key `clas` inside both gates around (x, y).
    void collect(int64_t clas, int64_t x, int64_t y) {
        const int64_t x_lo = saturating_sub(x, gates_.horizontal);
        const int64_t x_hi = saturating_add(x, gates_.horizontal);
        const int64_t y_lo = saturating_sub(y, gates_.vertical);
        const int64_t y_hi = saturating_add(y, gates_.vertical);
        const Run* run = find_run(clas);
        if (!run) return;
        for (std::size_t i = first_at_least(*run, x_lo); i < run->end && cxs_[i] <= x_hi; ++i) {
            if (cys_[i] >= y_lo && cys_[i] <= y_hi && ids_[i] != kGone) result_.push_back(ids_[i]);
        }
    }

    // The best score so far and its track (kNone before the first).
    struct Best {
        float value;
        std::size_t index;

        void offer(std::size_t candidate, float v) {
            if (v >= 0.0F && (v < value || (v == value && index != kNone && candidate < index))) {
                value = v;
                index = candidate;
            }
        }
    };

    // Sorts gated_ by (clas, cx, index); the index breaks cx ties so that the order, and with
    // it every query, is reproducible. Class ids in [0, kSmallKeys) are bucketed by counting
    // and each bucket, a few tracks as a rule, sorted by insertion; the other keys (kAnyClass,
    // negative or large ids) are sorted whole and go before and after them.
    void sort_entries() {
        const auto by_position = [](const Entry& a, const Entry& b) {
            return a.cx != b.cx ? a.cx < b.cx : a.index < b.index;
        };
        const auto by_key = [&](const Entry& a, const Entry& b) {
            return a.clas != b.clas ? a.clas < b.clas : by_position(a, b);
        };
        // Only the keys in use are touched: the last build's are zeroed here (also after a
        // build that an allocation failure cut short), and a key is listed before it counts.
        for (const uint32_t k : used_keys_)
            bucket_count_[k] = 0;
        used_keys_.clear();
        others_.clear();
        for (const Entry& e : gated_) {
            if (e.clas >= 0 && e.clas < kSmallKeys) {
                uint32_t& count = bucket_count_[static_cast<std::size_t>(e.clas)];
                if (count == 0) used_keys_.push_back(static_cast<uint32_t>(e.clas));
                ++count;
            } else {
                others_.push_back(e);
            }
        }
        std::sort(used_keys_.begin(), used_keys_.end());
        std::sort(others_.begin(), others_.end(), by_key);
        const auto negative = static_cast<std::size_t>(
            std::partition_point(others_.begin(), others_.end(),
                                 [](const Entry& e) { return e.clas < 0; }) -
            others_.begin());
        // bucket_fill_[k]: where key k's bucket begins, after the negative keys.
        std::size_t at = negative;
        for (const uint32_t k : used_keys_) {
            bucket_fill_[k] = static_cast<uint32_t>(at);
            at += bucket_count_[k];
        }
        sorted_.resize(gated_.size());
        std::copy(others_.begin(), others_.begin() + static_cast<std::ptrdiff_t>(negative),
                  sorted_.begin());
        std::copy(others_.begin() + static_cast<std::ptrdiff_t>(negative), others_.end(),
                  sorted_.begin() + static_cast<std::ptrdiff_t>(at));
        for (const Entry& e : gated_) {
            if (e.clas >= 0 && e.clas < kSmallKeys) {
                sorted_[bucket_fill_[static_cast<std::size_t>(e.clas)]++] = e;
            }
        }
        for (const uint32_t k : used_keys_) {
            // The bucket ends where its fill stopped and began its count before.
            const auto last = sorted_.begin() + bucket_fill_[k];
            const auto first = last - bucket_count_[k];
            if (last - first > static_cast<std::ptrdiff_t>(kInsertionSortMax)) {
                std::sort(first, last, by_position);
                continue;
            }
            insertion_sort(first, last, by_position);
        }
        gated_.swap(sorted_);
    }

    // best()'s walk of one run: from the first cx >= x rightwards and from the track before it
    // leftwards, the nearer side first, until the next track's floor exceeds the best score so
    // far. Taking the sides in turn instead would let one side run to the gate while the best
    // score is still unknown (its nearest tracks taken or outside the vertical gate).
    template <class Score, class Floor>
    void walk(const Run* run, int64_t x, int64_t y_lo, int64_t y_hi, Best& found, Score& score,
              Floor& floor_at) {
        if (!run) return;
        const std::size_t start = first_at_least(*run, x);
        const auto gate = static_cast<uint64_t>(gates_.horizontal);
        // Beyond every gate: a side with no track left.
        constexpr uint64_t kFar = std::numeric_limits<uint64_t>::max();
        const auto visit = [&](std::size_t i) {
            if (cys_[i] >= y_lo && cys_[i] <= y_hi && ids_[i] != kGone) {
                found.offer(ids_[i], score(ids_[i]));
            }
        };
        // Distances in uint64: exact for every int64 pair on the side they are taken.
        const auto right_of = [&](std::size_t i) {
            return static_cast<uint64_t>(cxs_[i]) - static_cast<uint64_t>(x);
        };
        const auto left_of = [&](std::size_t i) {
            return static_cast<uint64_t>(x) - static_cast<uint64_t>(cxs_[i]);
        };
        // Within the gate d fits int64, whose conversion to double is one instruction.
        const auto open = [&](uint64_t d) {
            return d <= gate && !(floor_at(static_cast<int64_t>(d)) > found.value);
        };
        // The nearer side's next track first, so that the walk reaches the match after the
        // tracks nearer than it alone, whichever side they lie on.
        std::size_t right = start, left = start;  // next: right, and left - 1
        while (true) {
            const uint64_t to_right = right < run->end ? right_of(right) : kFar;
            const uint64_t to_left = left > run->begin ? left_of(left - 1) : kFar;
            if (to_right <= to_left) {
                if (!open(to_right)) return;
                visit(right++);
            } else {
                if (!open(to_left)) return;
                visit(--left);
            }
        }
    }

    // The run of key `clas`, or null: small keys (class ids) by table, others by search.
    const Run* find_run(int64_t clas) const {
        if (clas >= 0 && clas < kSmallKeys) {
            const uint32_t r = small_keys_[static_cast<std::size_t>(clas)];
            return r == kNoRun ? nullptr : &runs_[r];
        }
        const auto run = std::lower_bound(runs_.begin(), runs_.end(), clas,
                                          [](const Run& r, int64_t key) { return r.clas < key; });
        return run == runs_.end() || run->clas != clas ? nullptr : &*run;
    }

    bool is_excluded(std::size_t index) const {
        return index < excluded_.size() && excluded_[index] != 0;
    }

    Gates gates_;
    std::vector<Entry> gated_;            // sorted by (clas, cx, index) once built
    std::vector<Entry> sorted_, others_;  // sort_entries()'s buffers
    std::array<uint32_t, kSmallKeys> bucket_count_{}, bucket_fill_{};
    std::vector<uint32_t> used_keys_;
    // gated_ field by field for the scans: cx, cy, and the index or kGone once excluded.
    std::vector<int64_t> cxs_, cys_;
    std::vector<std::size_t> ids_;
    std::vector<std::size_t> position_of_;  // track index -> its position in gated_, or kGone
    std::vector<Run> runs_;                 // ascending clas
    std::array<uint32_t, kSmallKeys> small_keys_{};  // run of each key in [0, kSmallKeys)
    std::vector<unsigned char> excluded_;
    std::vector<std::size_t> result_;
    bool built_ = false;
};

}  // namespace core::candidates
