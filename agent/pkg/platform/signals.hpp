#pragma once
// The console's stop requests (interrupt, terminate, hang-up) as the end of a context.

#include <thread>

#include "agent/pkg/core/context.hpp"

namespace corvane::platform {

class StopSignals {
 public:
  // From now on an interrupt, terminate or hang-up request cancels `ctx`.
  explicit StopSignals(Context ctx);
  // Stops listening and puts back the previous handling.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  Context ctx_;
  int wake_ = -1;  // where there is one, wakes the watcher to stop
  std::jthread watcher_;
};

}  // namespace corvane::platform
