// What the kernel tests share: CHECK and CHECK_MSG (a failed check is counted and reported, the
// test goes on), a count of heap allocations (check.cpp replaces operator new), bit-exact
// comparisons, and the runner each test program's main() calls.
//
// Each kernel has a test program of its own, built by the CMake option TRACKER_NATIVE_TESTS with
// the module's compiler flags; `make test` runs them through ctest:
//
//   ctest --test-dir build/.venv-native --output-on-failure [-R core.kalman]
//   build/.venv-native/test_kalman
//
// `make sanitize` runs them built with AddressSanitizer and UBSan (build/.venv-asan-native).
#pragma once

#include <atomic>
#include <cstdio>
#include <cstring>
#include <span>

namespace check {

// Heap allocations since the program started, any size, through any operator new.
extern std::atomic<long> allocations;

inline int failures = 0;
inline int checks = 0;

inline bool same_bits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}
inline bool same_bits(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Runs every test and prints the tally; the exit status is 0 when no check failed.
inline int run(std::span<void (*const)()> tests) {
    for (const auto test : tests)
        test();
    std::printf("%d passed, %d failed\n", checks - failures, failures);
    return failures == 0 ? 0 : 1;
}

}  // namespace check

#define CHECK(cond)                                                                       \
    do {                                                                                  \
        ++check::checks;                                                                  \
        if (!(cond)) {                                                                    \
            ++check::failures;                                                            \
            std::fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond); \
        }                                                                                 \
    } while (0)

#define CHECK_MSG(cond, ...)                                                              \
    do {                                                                                  \
        ++check::checks;                                                                  \
        if (!(cond)) {                                                                    \
            ++check::failures;                                                            \
            std::fprintf(stderr, "%s:%d: CHECK failed: %s: ", __FILE__, __LINE__, #cond); \
            std::fprintf(stderr, __VA_ARGS__);                                            \
            std::fputc('\n', stderr);                                                     \
        }                                                                                 \
    } while (0)
