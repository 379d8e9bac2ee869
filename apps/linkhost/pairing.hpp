// Showing the pairing payload to the person at the host: the payload line and its QR code, drawn
// black on white in explicit colours so that it scans on light and dark terminals alike, with the
// 4-module quiet zone scanners need, and small enough to fit the terminal with a few lines under
// it.
//
//   show_pairing(qr_payload(key, "mobile-gw", token), /*draw=*/true);
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace linkhost {

// Prints the pairing payload as one line on standard output and, when `draw` is set, the QR code
// under it, in the largest style that fits the terminal (see fitting_style).
void show_pairing(const std::string& payload, bool draw);

// The web page's pairing address: `address` (with a "/" when it has no path), then "#p=" and
// the payload in base64url. The fragment never reaches the server.
std::string pairing_address(std::string_view address, std::string_view payload);

// Whether the host of `url` ("http://127.0.0.1:7879/", "https://[::1]/") is this machine's
// loopback: a phone that opens it reaches itself, not the host.
bool loopback_url(std::string_view url);

// Which pairing codes to show: by default (automatic) the one a phone can use, the page's pairing
// address when phones reach the page, else the payload.
enum class QrShown { automatic, payload, web, both };

// What `shown` comes to with the page's pairing address `web_pairing` (empty: no page): the
// payload when there is no page; automatic becomes web when the address's host is not loopback
// (a phone that opened a loopback address would reach itself), else payload.
QrShown resolve_shown(QrShown shown, std::string_view web_pairing);

// Shows the payload, the page's pairing address or both (see resolve_shown), each as show_pairing
// does.
void show_pairings(const std::string& payload, const std::string& web_pairing, QrShown shown,
                   bool draw);

// The modules of a QR code, row by row from the top left; true for a dark module.
struct QrModules {
  int size = 0;
  std::vector<bool> dark;

  bool is_dark(int x, int y) const {
    return x >= 0 && y >= 0 && x < size && y < size && dark[static_cast<std::size_t>(y * size + x)];
  }
};

// The QR code of `text` (8-bit mode, lowest error correction, the smallest version that holds
// it); nothing when the text is too long for any version.
std::optional<QrModules> qr_modules(std::string_view text);

// How modules become characters: half blocks put two rows of modules in a line, one module a
// column (square modules, supported by every font); sextants (U+1FB00 block) three rows and two
// columns a character, for terminals too short for half blocks.
enum class QrCells { half_blocks, sextants };

struct QrStyle {
  QrCells cells = QrCells::half_blocks;
  int quiet = 4;  // the light border, in modules

  friend bool operator==(const QrStyle&, const QrStyle&) = default;
};

// The lines and columns a code of `size` modules takes in `style`.
int qr_lines(int size, QrStyle style);
int qr_columns(int size, QrStyle style);

// Lines kept free under the code: a hint from the daemon, three lines from a script that runs
// it, the cursor's line.
inline constexpr int qr_lines_after = 5;

// Half blocks when a code of `size` modules fits a terminal of `rows` lines and `columns` columns
// together with the payload line of `payload_size` characters before it (wrapped at `columns`)
// and qr_lines_after lines after it; else sextants, the smaller. Half blocks when the terminal's
// size is unknown (0).
QrStyle fitting_style(int size, std::size_t payload_size, int rows, int columns);

// The code drawn in `style`: dark modules in black on a white ground (256-colour escapes, reset at
// the end of each line), one terminal line per text line.
std::string render_qr(const QrModules& code, QrStyle style);

}  // namespace linkhost
