#pragma once
// The demo bundle: the demo shop's cameras and, for demos that report to head office, an
// installation code and head office's address, sealed with AES-256-GCM under a key derived
// from the unlock code handed out with the release.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/core/error.hpp"
#include "agent/pkg/core/json.hpp"

namespace corvane::demo {

// The first bytes of every bundle, also authenticated with its content.
inline constexpr std::string_view kSignature = "CVDEMO1\n";
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
// A bundle holds a few cameras; anything much larger is not one.
inline constexpr size_t kMaxBundle = 1 << 20;

// One camera, also the body sent to the engine.
struct Camera {
  std::string ID;
  std::string Label;
  std::string Host;
  int64_t Port = 0;
  std::string Path;
  std::string Username;
  std::string Password;
  int64_t MaxWidth = 0;
  bool operator==(const Camera&) const = default;
};

struct Payload {
  std::vector<Camera> Cameras;
  std::string EnrolCode;
  std::string CloudBase;
  bool operator==(const Payload&) const = default;
};

void to_json(json::Ordered& j, const Camera& c);
void from_json(const json::Json& j, Camera& c);
void to_json(json::Ordered& j, const Payload& p);

// The code in capitals without "-", blanks, tabs and line breaks.
[[nodiscard]] std::string NormalizeCode(std::string_view code);
// SHA-256 of the key-derivation prefix followed by the normalised code.
[[nodiscard]] std::array<unsigned char, 32> keyFor(std::string_view code);

// The decrypted content of `bundle`, or why it can't be opened.
[[nodiscard]] Result<std::string> Open(std::string_view code, std::string_view bundle);

struct Decoded {
  Payload payload;           // what was read, also beside an error
  std::optional<Error> err;  // why the content did not parse
};
// A bare camera list when the content begins with "[", otherwise a payload object.
[[nodiscard]] Decoded Decode(std::string_view content);

// A bundle of `content` for `code`, with the given nonce (random when empty). Used to make
// bundles for demos and tests.
[[nodiscard]] Result<std::string> Seal(std::string_view code, std::string_view content, std::string_view nonce = {});

}  // namespace corvane::demo
