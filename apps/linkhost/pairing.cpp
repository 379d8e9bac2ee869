#include "pairing.hpp"

#include <qrencode.h>

#include <cstdio>
#include <memory>

namespace linkhost {

void show_pairing(const std::string& payload, bool draw) {
  std::string out = payload + "\n";
  if (draw) out += render_qr(payload);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

std::string render_qr(std::string_view text) {
  const std::string owned(text);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(owned.c_str(), 0, QR_ECLEVEL_L), &QRcode_free);
  if (!code) return {};
  const int size = code->width;
  constexpr int quiet = 2;
  // Light modules are drawn (as blocks), so the code reads dark on light on a dark terminal.
  auto light = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= size || y >= size) return true;
    return (code->data[y * size + x] & 1) == 0;
  };
  std::string out;
  for (int y = -quiet; y < size + quiet; y += 2) {
    for (int x = -quiet; x < size + quiet; ++x) {
      const bool top = light(x, y);
      const bool bottom = light(x, y + 1);
      out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
    }
    out += '\n';
  }
  return out;
}

}  // namespace linkhost
