// Median CPU time of one fixed-size 3x3 predict + correct step (constant-velocity model with a
// size component, observed directly), through the SVD pseudo-inverse path (the step as it was
// before the direct solve: bit for bit the same arithmetic) and through the automatic path
// (direct solve when S is well-conditioned), at a frame interval and at long intervals, where
// the direct path refines its gain in double-double.
//
//   make native-build     (the CMake target native_kalman, built with the module's flags)
//   build/.venv-native/native_kalman [repetitions] [steps]
//
// Output: one line per interval, "dt <ms> ms: svd <ns> ns, automatic <ns> ns (<ratio>x)"; the
// first line (33 ms) is the frame-rate case.

#include <Eigen/Core>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/kalman.hpp"

namespace kf = core::kalman;

// CPU time of this thread: on a shared machine, time spent descheduled is not counted.
static double thread_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

static double median_ns_per_step(kf::GainMethod method, double dt, int repetitions, int steps,
                                 double& checksum) {
    Eigen::Matrix3d F;
    F << 1, dt, 0, 0, 1, 0, 0, 0, 1;
    const Eigen::Matrix3d H = Eigen::Matrix3d::Identity();
    const Eigen::Matrix3d Q = 1e-4 * Eigen::Matrix3d::Identity();
    const Eigen::Matrix3d R = 0.01 * Eigen::Matrix3d::Identity();
    const Eigen::Vector3d zero = Eigen::Vector3d::Zero();

    std::vector<Eigen::Vector3d> measurements(static_cast<std::size_t>(steps));
    for (int k = 0; k < steps; ++k) {
        // A target moving left at 0.3 px/ms with a little deterministic jitter.
        const double jitter = (k * 7919 % 13) - 6.0;
        measurements[static_cast<std::size_t>(k)] = {1270.0 - 0.3 * dt * (k % 100) + jitter,
                                                     -0.3 + 0.001 * jitter, 40.0 + 0.1 * jitter};
    }

    std::vector<double> ns_per_step;
    ns_per_step.reserve(static_cast<std::size_t>(repetitions));
    for (int rep = 0; rep < repetitions; ++rep) {
        Eigen::Vector3d x(1280.0, -0.1, 40.0);
        Eigen::Matrix3d P = Eigen::Matrix3d::Identity();
        const double start = thread_ns();
        for (const Eigen::Vector3d& z : measurements) {
            const auto pred = kf::predict(F, Q, zero, x, P);
            const auto corr = kf::correct(H, R, zero, pred.mean, pred.covariance, z, method);
            x = corr.mean;
            P = corr.covariance;
        }
        const double stop = thread_ns();
        checksum += x.sum() + P.sum();
        ns_per_step.push_back((stop - start) / steps);
    }
    std::sort(ns_per_step.begin(), ns_per_step.end());
    return ns_per_step[ns_per_step.size() / 2];
}

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::atoi(argv[1]) : 200;
    const int steps = argc > 2 ? std::atoi(argv[2]) : 10000;
    if (repetitions <= 0 || steps <= 0) return 2;
    double checksum = 0.0;
    for (const double dt : {33.0, 300.0, 3000.0}) {
        // Interleaved, so that both paths see the same machine load.
        std::vector<double> svd, automatic;
        for (int round = 0; round < 5; ++round) {
            svd.push_back(median_ns_per_step(kf::GainMethod::pseudo_inverse, dt,
                                             std::max(1, repetitions / 5), steps, checksum));
            automatic.push_back(median_ns_per_step(kf::GainMethod::automatic, dt,
                                                   std::max(1, repetitions / 5), steps, checksum));
        }
        std::sort(svd.begin(), svd.end());
        std::sort(automatic.begin(), automatic.end());
        const double s = svd[svd.size() / 2], a = automatic[automatic.size() / 2];
        std::printf("dt %g ms: svd %.1f ns, automatic %.1f ns (%.2fx)\n", dt, s, a, s / a);
    }
    std::printf("checksum %.17g\n", checksum);
    return 0;
}
