#pragma once
// The tray icon's picture: the logo reduced to 32 x 32 with a status dot, as ICO and PNG bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::desktop::tray {

struct Colour {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Colour&) const = default;
};

// Alpha-premultiplied RGBA pixels, rows top to bottom.
struct Image {
  int w = 0, h = 0;
  std::vector<uint8_t> pix;
  Image() = default;
  Image(int width, int height) : w(width), h(height), pix(static_cast<size_t>(width) * height * 4, 0) {}
  [[nodiscard]] Colour at(int x, int y) const;
  void set(int x, int y, Colour c);
};

inline constexpr Colour kRing{17, 20, 24, 255};
// The dot's colour for a tone: "ok", "warn", "error", anything else.
[[nodiscard]] Colour toneColour(std::string_view tone);

// `png` reduced to 32 x 32 by averaging square blocks; transparent when it can't be decoded.
[[nodiscard]] Image reduceLogo(std::string_view png);
// The compiled-in logo, reduced once per run.
[[nodiscard]] const Image& logo();
[[nodiscard]] Image trayImage(const Image& logo, Colour dot);
[[nodiscard]] Colour blend(Colour base, Colour over, int weight);
[[nodiscard]] std::string encodeICO(const Image& img);
// PNG bytes of `img` (the Linux tray hands its icon over as a file).
[[nodiscard]] std::string encodePNG(const Image& img);
// Straight (not premultiplied) RGBA pixels of a PNG image, rows top to bottom.
[[nodiscard]] bool decodePNG(std::string_view png, int& w, int& h, std::vector<uint8_t>& rgba);
[[nodiscard]] std::string iconFor(std::string_view tone);

}  // namespace corvane::desktop::tray
