// The logo read by GDI+, which every Windows has.
#include <windows.h>
#include <objidl.h>
#include <shlwapi.h>
#include <gdiplus.h>

#include "desktop/tray/icon.hpp"

namespace corvane::desktop::tray {

// Fills rgba with w * h * 4 bytes, top row first, as red, green, blue, alpha. On failure it
// returns false and leaves w, h and rgba as they were.
bool decodePNG(std::string_view png, int& w, int& h, std::vector<uint8_t>& rgba) {
  ULONG_PTR token = 0;
  Gdiplus::GdiplusStartupInput input;
  if (Gdiplus::GdiplusStartup(&token, &input, nullptr) != Gdiplus::Ok) return false;
  bool ok = false;
  IStream* stream = SHCreateMemStream(reinterpret_cast<const BYTE*>(png.data()), static_cast<UINT>(png.size()));
  if (stream != nullptr) {
    {
      // The inner block ends the bitmap's life before the stream is released and GDI+ is shut
      // down; destroying it after the shutdown would call into a closed library.
      Gdiplus::Bitmap bmp(stream);
      Gdiplus::BitmapData data{};
      Gdiplus::Rect all(0, 0, static_cast<INT>(bmp.GetWidth()), static_cast<INT>(bmp.GetHeight()));
      if (bmp.GetLastStatus() == Gdiplus::Ok && all.Width > 0 && all.Height > 0 &&
          bmp.LockBits(&all, Gdiplus::ImageLockModeRead, PixelFormat32bppARGB, &data) == Gdiplus::Ok) {
        w = all.Width;
        h = all.Height;
        rgba.assign(static_cast<size_t>(w) * h * 4, 0);
        for (int y = 0; y < h; y++) {
          // Rows are found by Stride, not by w * 4, and the signed arithmetic also holds for a
          // negative stride.
          const auto* row = static_cast<const uint8_t*>(data.Scan0) + static_cast<ptrdiff_t>(y) * data.Stride;
          for (int x = 0; x < w; x++) {
            // With w = 32, pixel (1, 2) starts at (2 * 32 + 1) * 4 = 260.
            uint8_t* out = &rgba[(static_cast<size_t>(y) * w + x) * 4];
            // GDI+ hands out blue, green, red, alpha, not premultiplied.
            out[0] = row[x * 4 + 2];
            out[1] = row[x * 4 + 1];
            out[2] = row[x * 4 + 0];
            out[3] = row[x * 4 + 3];
          }
        }
        bmp.UnlockBits(&data);
        ok = true;
      }
    }
    stream->Release();
  }
  Gdiplus::GdiplusShutdown(token);
  return ok;
}

}  // namespace corvane::desktop::tray
