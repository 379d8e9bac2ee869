/*
 * Turns a pairing payload, or a web page's pairing address, into terminal output: the text itself,
 * then a QR code made of block characters. show_pairings settles which texts to show, and
 * show_pairing carries each through qr_modules, fitting_style and render_qr. Fitting and drawing
 * both take their cell sizes from cell_width and cell_height, so the predicted size matches the
 * drawn one. pairing_address builds the URL that carries a payload in its fragment.
 */
#include "pairing.hpp"

#include <qrencode.h>
#include <sodium.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/utf8.hpp"

namespace linkhost {
namespace {

// Black on white from the fixed 256-colour cube, which terminal themes leave alone (unlike the
// first sixteen colours).
constexpr std::string_view black_on_white = "\x1b[38;5;16;48;5;231m";
constexpr std::string_view reset = "\x1b[0m";

// The character whose foreground covers the dark cells of `mask`: bit 2 * row + column of a cell
// two columns wide and `rows` high. Half blocks use bits 0 (top) and 2 (bottom).
char32_t glyph(unsigned mask, QrCells cells) {
  if (cells == QrCells::half_blocks) {
    static constexpr std::array<char32_t, 4> halves = {U' ', U'\u2580', U'\u2584', U'\u2588'};
    // Bit 2 moves down to bit 1, so the index is top + 2 * bottom: mask 0b100 gives 2, the lower
    // half.
    return halves[(mask & 1) | ((mask >> 1) & 2)];
  }
  // The sextants U+1FB00 to U+1FB3B in mask order, without the four that existed before them:
  // none, the left half, the right half and the full block.
  switch (mask) {
    case 0:
      return U' ';
    case 0b010101:
      return U'\u258C';
    case 0b101010:
      return U'\u2590';
    case 0b111111:
      return U'\u2588';
    default:
      // Mask 1 is the first sextant, and each half block passed on the way closes a gap of one:
      // mask 22 gives offset 20 (U+1FB14), mask 62 gives 59 (U+1FB3B).
      return U'\U0001FB00' + mask - 1 - (mask > 0b010101 ? 1 : 0) - (mask > 0b101010 ? 1 : 0);
  }
}

// Modules a character spans: across, down.
int cell_width(QrCells cells) {
  return cells == QrCells::half_blocks ? 1 : 2;
}
int cell_height(QrCells cells) {
  return cells == QrCells::half_blocks ? 2 : 3;
}

// Rounds up for a >= 0 and b > 0: 57 module rows at two a line take 29 lines.
int ceil_div(int a, int b) {
  return (a + b - 1) / b;
}

// The terminal's lines and columns on standard output; zeros when it is not a terminal.
std::pair<int, int> terminal_size() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return {0, 0};
  return {size.ws_row, size.ws_col};
}

}  // namespace

void show_pairing(const std::string& payload, bool draw) {
  // The text comes first and is printed even when no code can be made from it.
  std::string out = payload + "\n";
  if (draw) {
    if (const auto code = qr_modules(payload)) {
      const auto [rows, columns] = terminal_size();
      out += render_qr(*code, fitting_style(code->size, payload.size(), rows, columns));
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

QrShown resolve_shown(QrShown shown, std::string_view web_pairing) {
  // Tested before `shown`, so that even an explicit web or both falls back to the payload when
  // there is no address to draw.
  if (web_pairing.empty()) return QrShown::payload;
  if (shown != QrShown::automatic) return shown;
  return loopback_url(web_pairing) ? QrShown::payload : QrShown::web;
}

void show_pairings(const std::string& payload, const std::string& web_pairing, QrShown shown,
                   bool draw) {
  shown = resolve_shown(shown, web_pairing);
  // automatic is already resolved here; both passes this test and the next, payload first.
  if (shown != QrShown::web) show_pairing(payload, draw);
  if (shown != QrShown::payload) show_pairing(web_pairing, draw);
}

std::optional<QrModules> qr_modules(std::string_view text) {
  // The encoder takes a NUL-terminated string, which a string_view does not promise.
  const std::string owned(text);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(owned.c_str(), 0, QR_ECLEVEL_L), &QRcode_free);
  if (!code) return std::nullopt;
  QrModules modules{code->width, {}};
  modules.dark.reserve(static_cast<std::size_t>(code->width * code->width));
  // Only the low bit of each encoder byte is the module's colour; the higher bits describe its
  // role in the symbol.
  for (int i = 0; i < code->width * code->width; ++i)
    modules.dark.push_back((code->data[i] & 1) != 0);
  return modules;
}

int qr_lines(int size, QrStyle style) {
  return ceil_div(size + 2 * style.quiet, cell_height(style.cells));
}

int qr_columns(int size, QrStyle style) {
  return ceil_div(size + 2 * style.quiet, cell_width(style.cells));
}

QrStyle fitting_style(int size, std::size_t payload_size, int rows, int columns) {
  constexpr QrStyle large{QrCells::half_blocks}, small{QrCells::sextants};
  if (rows <= 0 || columns <= 0) return large;
  // The payload line wraps: 158 characters at 80 columns take 2 lines.
  const int payload_lines =
      std::max(1, ceil_div(static_cast<int>(payload_size), std::max(columns, 1)));
  // For a code of 49 modules that is 2 + 29 + 5 = 36, so 36 rows get half blocks and 35 get
  // sextants.
  const bool fits = payload_lines + qr_lines(size, large) + qr_lines_after <= rows &&
                    qr_columns(size, large) <= columns;
  return fits ? large : small;
}

std::string render_qr(const QrModules& code, QrStyle style) {
  const int width = cell_width(style.cells), height = cell_height(style.cells);
  const int first = -style.quiet, last = code.size + style.quiet;  // modules [first, last)
  std::string out;
  // The last band may reach past `last`: 57 rows in steps of two leave one over. is_dark is false
  // outside the code, so the excess, like the quiet zone, is drawn light.
  for (int y = first; y < last; y += height) {
    out += black_on_white;
    for (int x = first; x < last; x += width) {
      unsigned mask = 0;
      for (int dy = 0; dy < height; ++dy)
        for (int dx = 0; dx < width; ++dx)
          if (code.is_dark(x + dx, y + dy)) mask |= 1u << (2 * dy + dx);
      utf8::append(out, glyph(mask, style.cells));
    }
    out += reset;
    out += '\n';
  }
  return out;
}

bool loopback_url(std::string_view url) {
  constexpr auto none = std::string_view::npos;
  if (const auto scheme_end = url.find("://"); scheme_end != none)
    url.remove_prefix(scheme_end + 3);
  // Cutting at the path, query or fragment first keeps an "@" or ":" further on from being taken
  // for part of the host.
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != none) authority.remove_prefix(at + 1);
  // "[::1]:7879" or "name:7879"; a missing "]" takes the rest
  const std::string_view host = authority.starts_with('[')
                                    ? authority.substr(1, authority.find(']') - 1)
                                    : authority.substr(0, authority.find(':'));
  std::string lower(host);
  // Host names ignore case. The cast to unsigned char is needed because tolower is undefined for
  // negative values other than EOF.
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "localhost" || lower.ends_with(".localhost") || lower == "::1") return true;
  // 127.0.0.0/8 as a dotted quad
  return lower.starts_with("127.") && lower.find_first_not_of("0123456789.") == none;
}

std::string pairing_address(std::string_view address, std::string_view payload) {
  std::string out(address);
  const auto scheme_end = out.find("://");
  // The search starts after "://", whose own slashes would otherwise count as a path.
  const auto path = out.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
  if (path == std::string::npos) out += '/';
  // The length macro counts the terminating NUL that sodium writes: 7 payload bytes need 11, of
  // which 10 are text.
  std::string encoded(
      sodium_base64_ENCODED_LEN(payload.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(),
                    reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // Drops that NUL, which would otherwise end up inside the returned address.
  encoded.resize(std::strlen(encoded.c_str()));
  return out + "#p=" + encoded;
}

}  // namespace linkhost
