// Fuzzes the reading of head office's live event stream into MJPEG parts, as the proxy does it:
// no input may crash it, and how the bytes are cut into chunks on the way must not change a
// single part.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pkg/core/text.hpp"
#include "desktop/internal/proxy/proxy.hpp"

namespace {

using namespace corvane;

struct Read {
  std::vector<std::string> parts;
  bool ended = false;  // the reader refused to go on
};

Read read(std::string_view stream, size_t step) {
  Read out;
  desktop::EventStreamReader reader([&](std::string_view b64) {
    std::string jpeg;
    if (base64_decode(b64, jpeg) && !jpeg.empty()) out.parts.push_back(desktop::mjpegPart(jpeg));
    return out.parts.size() < 64;
  });
  for (size_t at = 0; at < stream.size() && !out.ended; at += step) {
    out.ended = !reader.feed(stream.substr(at, step));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = 1 + data[0] % 16;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  Read whole = read(stream, stream.size() + 1);
  Read cut = read(stream, step);
  if (whole.parts != cut.parts || whole.ended != cut.ended) __builtin_trap();
  for (const auto& p : whole.parts) {
    // Each part announces exactly the picture it carries.
    const std::string head = "--" + std::string(desktop::kMJPEGBoundary) + "\r\nContent-Type: image/jpeg\r\nContent-Length: ";
    size_t end = p.find("\r\n\r\n");
    if (!p.starts_with(head) || end == std::string::npos || !p.ends_with("\r\n")) __builtin_trap();
    size_t length = std::stoul(p.substr(head.size(), end - head.size()));
    if (p.size() != end + 4 + length + 2) __builtin_trap();
  }
  return 0;
}
