// Showing the pairing payload to the person at the host: the payload line and its QR code.
//
//   show_pairing(qr_payload(key, "mobile-gw", token), /*draw=*/true);
#pragma once

#include <string>
#include <string_view>

namespace linkhost {

// Prints the pairing payload as one line on standard output and, when `draw` is set, the QR code
// under it.
void show_pairing(const std::string& payload, bool draw);

// The QR code of `text` in Unicode half blocks, light modules drawn, with a quiet zone, one line
// per two rows of modules; empty when the text cannot be encoded.
std::string render_qr(std::string_view text);

}  // namespace linkhost
