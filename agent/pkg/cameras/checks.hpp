#pragma once
// Camera checks head office asks for: a connection check (can this PC reach the camera and
// get a picture) or a walk-past check (can faces passing it be recognised). Each becomes a
// Result with a verdict, a headline and advice written for shop staff.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/cameras/cloud_client.hpp"
#include "agent/pkg/cameras/engine_client.hpp"
#include "agent/pkg/core/context.hpp"
#include "agent/pkg/core/logger.hpp"

namespace corvane::cameras {

// A walk-past check asked for with less than a second runs this long.
inline constexpr int64_t kDefaultPlacementSeconds = 25;
// The longest a walk-past check runs, since the reconciler waits for it; head office may ask more.
inline constexpr int64_t kMaxPlacementSeconds = 300;
// How long past its length a walk-past check is awaited.
inline constexpr std::chrono::seconds kPlacementSlack{30};

// Runs the checks over the reconciler's clients; holds nothing of its own.
struct Checker {
  cameras::Engine* Engine = nullptr;
  cameras::Prober* Prober = nullptr;
  cameras::Cloud* Cloud = nullptr;  // stores connection-check pictures; may be null
  cameras::Checks* Checks = nullptr;
  Logger* Log = nullptr;

  // Fetches the waiting jobs and answers each in turn. `desired` is head office's list from
  // the same pass. Does nothing without Checks or Prober.
  void runChecks(const Context& ctx, const std::vector<Desired>& desired) const;
  [[nodiscard]] CheckResult runOne(const Context& ctx, const Job& job, const std::vector<Desired>& desired) const;
  [[nodiscard]] CheckResult runConnection(const Context& ctx, const Job& job, const Local& local) const;
  [[nodiscard]] CheckResult runPlacement(const Context& ctx, const Job& job, const Local& local) const;
};

// Advice lines for a connection the engine could not make, from its error text.
[[nodiscard]] std::vector<std::string> adviceFor(std::string_view error);

}  // namespace corvane::cameras
