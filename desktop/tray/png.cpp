/*
 * Converts between PNG bytes and RGBA pixels with libpng's simplified API. Decoding yields
 * straight alpha; encoding takes the tray's premultiplied Image and divides the alpha back out
 * first.
 */
#include <png.h>

#include <algorithm>
#include <cstring>

#include "desktop/tray/icon.hpp"

namespace corvane::desktop::tray {

bool decodePNG(std::string_view png, int& w, int& h, std::vector<uint8_t>& rgba) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return false;
  img.format = PNG_FORMAT_RGBA;
  rgba.assign(PNG_IMAGE_SIZE(img), 0);
  // On failure w and h keep their old values, but rgba has already been resized.
  if (!png_image_finish_read(&img, nullptr, rgba.data(), 0, nullptr)) {
    png_image_free(&img);
    return false;
  }
  w = static_cast<int>(img.width);
  h = static_cast<int>(img.height);
  return true;
}

std::string encodePNG(const Image& img) {
  // PNG keeps colours unpremultiplied.
  std::vector<uint8_t> straight(img.pix.size());
  for (size_t i = 0; i + 3 < img.pix.size(); i += 4) {
    uint8_t a = img.pix[i + 3];
    for (int c = 0; c < 3; c++) {
      // Premultiplied 100 at alpha 128 becomes 199. The cap holds a colour larger than its alpha
      // at 255.
      straight[i + c] = a == 0 ? 0 : static_cast<uint8_t>(std::min(255, img.pix[i + c] * 255 / a));
    }
    straight[i + 3] = a;
  }
  png_image pi;
  std::memset(&pi, 0, sizeof pi);
  pi.version = PNG_IMAGE_VERSION;
  pi.width = static_cast<png_uint_32>(img.w);
  pi.height = static_cast<png_uint_32>(img.h);
  pi.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no buffer this call just reports the size needed; the second one writes.
  if (!png_image_write_to_memory(&pi, nullptr, &size, 0, straight.data(), 0, nullptr)) return {};
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&pi, out.data(), &size, 0, straight.data(), 0, nullptr)) return {};
  out.resize(size);
  return out;
}

}  // namespace corvane::desktop::tray
