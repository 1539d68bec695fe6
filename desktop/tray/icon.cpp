/*
 * Builds the tray picture in memory. The compiled-in logo is decoded, averaged down to 32 x 32
 * premultiplied pixels and kept for the run; trayImage() then paints a ringed dot over a copy of
 * it, in the colour toneColour() gives. The result goes out as ICO bytes through encodeICO() or as
 * PNG through encodePNG().
 */
#include "desktop/tray/icon.hpp"

#include <algorithm>
#include <cstring>

// The logo's bytes, compiled in by the build.
const std::vector<std::pair<std::string_view, std::string_view>>& corvane_tray_logo_files();

namespace corvane::desktop::tray {

namespace {
// Low byte first, as ICO wants: put32 of 0x12345678 writes 78 56 34 12.
void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, uint32_t v) {
  put16(s, static_cast<uint16_t>(v & 0xffff));
  put16(s, static_cast<uint16_t>(v >> 16));
}
}  // namespace

Colour Image::at(int x, int y) const {
  const uint8_t* p = &pix[(static_cast<size_t>(y) * w + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

void Image::set(int x, int y, Colour c) {
  uint8_t* p = &pix[(static_cast<size_t>(y) * w + x) * 4];
  p[0] = c.r;
  p[1] = c.g;
  p[2] = c.b;
  p[3] = c.a;
}

Colour toneColour(std::string_view tone) {
  if (tone == "ok") return {46, 158, 96, 255};
  if (tone == "warn") return {224, 163, 58, 255};
  if (tone == "error") return {209, 75, 63, 255};
  return {134, 147, 158, 255};
}

Image reduceLogo(std::string_view png) {
  Image out(32, 32);
  int w = 0, h = 0;
  std::vector<uint8_t> src;
  // A logo that can't be decoded leaves the zero-filled, fully transparent image, so the dot still
  // gets drawn.
  if (!decodePNG(png, w, h, src) || w == 0 || h == 0) return out;
  // A logo narrower than 32 pixels is taken pixel for pixel rather than divided by zero.
  const int step = std::max(1, w / 32);
  auto premul = [&](int x, int y, int c) -> uint32_t {
    // Blocks that reach past the source read as transparent, which pads a logo that is wider than
    // tall at the bottom.
    if (x >= w || y >= h) return 0;
    const uint8_t* p = &src[(static_cast<size_t>(y) * w + x) * 4];
    uint32_t a = p[3] | (uint32_t{p[3]} << 8);
    if (c == 3) return a;
    // Channels are widened to 16 bits before averaging to lose less in rounding. Colour 200 at
    // alpha 128 becomes 51400, then 25800 premultiplied, and ends as 100 after the shift by 8.
    uint32_t v = p[c] | (uint32_t{p[c]} << 8);
    return v * p[3] / 0xff;
  };
  for (int y = 0; y < 32; y++) {
    for (int x = 0; x < 32; x++) {
      uint32_t sum[4] = {0, 0, 0, 0};
      for (int dy = 0; dy < step; dy++) {
        for (int dx = 0; dx < step; dx++) {
          for (int c = 0; c < 4; c++) sum[c] += premul(step * x + dx, step * y + dy, c);
        }
      }
      uint32_t n = static_cast<uint32_t>(step * step);
      out.set(x, y, {static_cast<uint8_t>((sum[0] / n) >> 8), static_cast<uint8_t>((sum[1] / n) >> 8),
                     static_cast<uint8_t>((sum[2] / n) >> 8), static_cast<uint8_t>((sum[3] / n) >> 8)});
    }
  }
  return out;
}

const Image& logo() {
  static const Image reduced = [] {
    const auto& files = corvane_tray_logo_files();
    return reduceLogo(files.empty() ? std::string_view() : files.front().second);
  }();
  return reduced;
}

// Weight 0 gives base and 255 gives over, whose own alpha is ignored: it counts as opaque.
Colour blend(Colour base, Colour over, int weight) {
  double w = weight / 255.0;
  auto mix = [&](uint8_t o, uint8_t b) { return static_cast<uint8_t>(o * w + b * (1 - w)); };
  return {mix(over.r, base.r), mix(over.g, base.g), mix(over.b, base.b),
          static_cast<uint8_t>((base.a / 255.0 * (1 - w) + w) * 255)};
}

Image trayImage(const Image& logo, Colour dot) {
  Image img = logo;
  if (img.w != 32 || img.h != 32) img = Image(32, 32);
  for (int y = 0; y < 32; y++) {
    for (int x = 0; x < 32; x++) {
      // Squared distances from the dot's centre: radius 4.5 is the dot, up to 6 the ring, up to 7
      // a soft edge. Pixel (19, 25) has d2 = 42.5, so the ring is blended in with weight 127.
      double dx = x - 25.5, dy = y - 25.5, d2 = dx * dx + dy * dy;
      if (d2 <= 20.25) {
        img.set(x, y, dot);
      } else if (d2 <= 36) {
        img.set(x, y, kRing);
      } else if (d2 <= 49) {
        img.set(x, y, blend(img.at(x, y), kRing, static_cast<int>((49 - d2) * 255 / 13)));
      }
    }
  }
  return img;
}

std::string encodeICO(const Image& img) {
  const uint32_t W = static_cast<uint32_t>(img.w), H = static_cast<uint32_t>(img.h);
  // Mask rows hold one bit per pixel, padded to 4 bytes. At 32 x 32 that is 128 bytes, so bitmap
  // is 4096 + 128 = 4224.
  const uint32_t mask = (W + 31) / 32 * 4 * H;
  const uint32_t bitmap = W * H * 4 + mask;
  std::string s;
  s.reserve(62 + bitmap);
  put16(s, 0);
  put16(s, 1);
  put16(s, 1);
  s.push_back(static_cast<char>(W & 0xff));
  s.push_back(static_cast<char>(H & 0xff));
  s.push_back(0);
  s.push_back(0);
  put16(s, 1);
  put16(s, 32);
  put32(s, 40 + bitmap);
  // The pixels' header starts after the 6-byte file header and one 16-byte directory entry.
  put32(s, 22);
  put32(s, 40);
  put32(s, W);
  // ICO counts the colour rows and the mask rows together, hence the doubled height.
  put32(s, 2 * H);
  put16(s, 1);
  put16(s, 32);
  put32(s, 0);
  put32(s, bitmap);
  for (int i = 0; i < 4; i++) put32(s, 0);
  // Rows go bottom to top and channels as BGRA, the bitmap layout inside an ICO.
  for (int y = img.h - 1; y >= 0; y--) {
    for (int x = 0; x < img.w; x++) {
      Colour c = img.at(x, y);
      s.push_back(static_cast<char>(c.b));
      s.push_back(static_cast<char>(c.g));
      s.push_back(static_cast<char>(c.r));
      s.push_back(static_cast<char>(c.a));
    }
  }
  s.append(mask, '\0');
  return s;
}

std::string iconFor(std::string_view tone) { return encodeICO(trayImage(logo(), toneColour(tone))); }

}  // namespace corvane::desktop::tray
