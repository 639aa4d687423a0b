// Median time of one fixed-size 3x3 predict + correct step (constant-velocity model with a
// size component, observed directly).
//
//   EIGEN=$(python -m cmeel cmake)/include/eigen3   (`make native-test` / `make bench` do this)
//   g++ -std=c++20 -O2 -ffp-contract=off -I src -isystem "$EIGEN" bench/native_kalman.cpp
//       -o /tmp/native_kalman
//   /tmp/native_kalman [repetitions] [steps]

#include <Eigen/Core>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/kalman.hpp"

int main(int argc, char** argv) {
    namespace kf = core::kalman;
    const int repetitions = argc > 1 ? std::atoi(argv[1]) : 200;
    const int steps = argc > 2 ? std::atoi(argv[2]) : 10000;
    if (repetitions <= 0 || steps <= 0) return 2;

    const double dt = 300.0;  // ms between measurements
    Eigen::Matrix3d F;
    F << 1, dt, 0, 0, 1, 0, 0, 0, 1;
    const Eigen::Matrix3d H = Eigen::Matrix3d::Identity();
    const Eigen::Matrix3d Q = 1e-4 * Eigen::Matrix3d::Identity();
    const Eigen::Matrix3d R = 0.01 * Eigen::Matrix3d::Identity();
    const Eigen::Vector3d zero = Eigen::Vector3d::Zero();

    std::vector<Eigen::Vector3d> measurements(static_cast<std::size_t>(steps));
    for (int k = 0; k < steps; ++k) {
        measurements[static_cast<std::size_t>(k)] = {1270.0 - 0.3 * dt * k, -0.3, 40.0};
    }

    std::vector<double> ns_per_step;
    ns_per_step.reserve(static_cast<std::size_t>(repetitions));
    double checksum = 0.0;
    for (int rep = 0; rep < repetitions; ++rep) {
        Eigen::Vector3d x(1280.0, -0.1, 40.0);
        Eigen::Matrix3d P = Eigen::Matrix3d::Identity();
        const auto start = std::chrono::steady_clock::now();
        for (const Eigen::Vector3d& z : measurements) {
            const auto pred = kf::predict(F, Q, zero, x, P);
            const auto corr = kf::correct(H, R, zero, pred.mean, pred.covariance, z);
            x = corr.mean;
            P = corr.covariance;
        }
        const auto stop = std::chrono::steady_clock::now();
        checksum += x.sum() + P.sum();
        ns_per_step.push_back(std::chrono::duration<double, std::nano>(stop - start).count() /
                              steps);
    }
    std::sort(ns_per_step.begin(), ns_per_step.end());
    const double median = ns_per_step[ns_per_step.size() / 2];
    std::printf(
        "fixed 3x3 predict+correct: median %.1f ns/step (min %.1f, max %.1f) over %d x %d"
        " steps; checksum %.17g\n",
        median, ns_per_step.front(), ns_per_step.back(), repetitions, steps, checksum);
    return 0;
}
