#pragma once
// The camera definition fields that engine cameras and head office's desired cameras share.

#include "agent/pkg/core/json.hpp"

namespace corvane::contract {

template <class Camera>
void read_camera_fields(const json::Json& j, Camera& v) {
  json::read(j, "id", v.ID);
  json::read(j, "label", v.Label);
  json::read(j, "host", v.Host);
  json::read(j, "port", v.Port);
  json::read(j, "path", v.Path);
  json::read(j, "username", v.Username);
  json::read(j, "password", v.Password);
  json::read(j, "max_width", v.MaxWidth);
  json::read_object(j, "tuning", v.Tuning);
}

}  // namespace corvane::contract
