#include "features/auth/pairing_qr.hpp"

#include <qrencode.h>

#include <memory>
#include <stdexcept>

namespace pelorin::auth {

std::string terminal_qr(const std::string& text) {
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), QRcode_free);
  if (!code) throw std::runtime_error("QR code could not be encoded");
  const int width = code->width;
  constexpr int kQuiet = 2;
  const int size = width + 2 * kQuiet;
  // Light modules are drawn (█, ▀, ▄ in white), dark ones left blank (black); the quiet zone is light.
  const auto dark = [&](int x, int y) {
    x -= kQuiet;
    y -= kQuiet;
    if (x < 0 || y < 0 || x >= width || y >= width) return false;
    return (code->data[y * width + x] & 1) != 0;
  };
  // The colours are set explicitly (white on black), so the code reads the same on light and dark
  // terminal themes.
  std::string out;
  for (int y = 0; y < size; y += 2) {
    out += "\x1b[97;40m";
    for (int x = 0; x < size; ++x) {
      const bool top_light = !dark(x, y);
      const bool bottom_light = y + 1 < size ? !dark(x, y + 1) : false;
      if (top_light && bottom_light) out += "█";
      else if (top_light) out += "▀";
      else if (bottom_light) out += "▄";
      else out += " ";
    }
    out += "\x1b[0m\n";
  }
  return out;
}

}  // namespace pelorin::auth
