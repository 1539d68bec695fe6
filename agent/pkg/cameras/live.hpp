#pragma once
// Live frames: while someone at head office watches one of this shop's cameras, its frames
// stream up from the engine in one long upload per push.

#include <chrono>
#include <memory>
#include <string>

#include "agent/pkg/cameras/cloud_client.hpp"
#include "agent/pkg/cameras/engine_client.hpp"
#include "agent/pkg/core/context.hpp"
#include "agent/pkg/core/logger.hpp"

namespace corvane::cameras {

class Live {
 public:
  std::shared_ptr<EngineClient> Engine;
  std::shared_ptr<CloudClient> Cloud;
  Logger* Log = nullptr;
  double FPS = 15;
  int Width = 640;
  int Quality = 60;
  // Pauses after a failed question or an unknown camera; tests shorten them.
  std::chrono::milliseconds RetryWait{15000};
  std::chrono::milliseconds UnknownWait{2000};
  // The least pause after an empty answer, and after a push that fails or ends at once, so a
  // head office that answers nothing or refuses every push can't make the loop spin.
  std::chrono::milliseconds IdleWait{1000};

  // Asks which cameras are wanted and streams them one after another until `ctx` ends.
  void Run(const Context& ctx);
  // Streams one wanted camera (a head-office id) until its push ends; false when it failed.
  bool serve(const Context& ctx, const std::string& id);
  // FPS when in (0, 25], else 15.
  [[nodiscard]] double fps() const;
};

// 15 frames a second, 640 pixels wide, JPEG quality 60.
[[nodiscard]] std::unique_ptr<Live> NewLive(std::shared_ptr<EngineClient> engine, std::shared_ptr<CloudClient> cloud,
                                            Logger* log);

}  // namespace corvane::cameras
