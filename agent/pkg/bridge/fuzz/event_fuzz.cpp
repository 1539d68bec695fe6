// Fuzzes the webhook's event decoder: no input may crash it or nest past the limit, and every
// event it accepts must make a visit message that reads back as JSON with the same camera.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/pkg/bridge/bridge.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto event = bridge::DecodeEvent(body);
  if (!event) return 0;
  if (!json::check_depth(body)) std::abort();
  bridge::Payload payload = bridge::BuildPayload("cv/acme.s1", *event);
  auto back = json::parse(payload.encode());
  if (!back || !back->is_object()) std::abort();
  bool valid_utf8 = true;
  try {
    (void)json::Json(event->CameraID).dump();
  } catch (const std::exception&) {
    valid_utf8 = false;
  }
  // Only text that isn't valid UTF-8 may come back changed (its bad bytes replaced).
  if (valid_utf8 && back->at("camera_id") != json::Json(event->CameraID)) std::abort();
  return 0;
}
