#include "pairing.hpp"

#include <gtest/gtest.h>
#include <qrencode.h>

#include <memory>
#include <string>
#include <vector>

namespace linkhost {
namespace {

// A payload as long as the real one: the node id is 64 hex digits, the token 43 characters.
const std::string payload = R"({"v":1,"node":")" + std::string(64, 'a') +
                            R"(","endpoint":"mobile-gw","token":")" + std::string(43, 'T') + "\"}";

constexpr std::string_view colours = "\x1b[38;5;16;48;5;231m";
constexpr std::string_view reset = "\x1b[0m";

// Reads one UTF-8 character from the front of `text`.
char32_t take_char(std::string_view& text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t c = n == 1 ? lead : lead & (0x3F >> (n - 1));
  for (std::size_t i = 1; i < n; ++i)
    c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  text.remove_prefix(n);
  return c;
}

// The dark cells of a drawn character, bit 2 * row + column, as a person reading the glyph
// tables would write them down; nothing for a character that is not a block.
std::optional<unsigned> cells_of(char32_t c) {
  switch (c) {
    case U' ':
      return 0;
    case U'\u2580':  // upper half
      return 0b000011;
    case U'\u2584':  // lower half
      return 0b111100;
    case U'\u2588':  // full
      return 0b111111;
    case U'\u258C':  // left half
      return 0b010101;
    case U'\u2590':  // right half
      return 0b101010;
  }
  if (c < U'\U0001FB00' || c > U'\U0001FB3B') return std::nullopt;
  // BLOCK SEXTANT-n names its dark cells by number, 1 to 6 row by row; the characters run
  // through the masks in order, the four above left out.
  unsigned mask = c - U'\U0001FB00' + 1;
  if (mask >= 0b010101) ++mask;
  if (mask >= 0b101010) ++mask;
  return mask;
}

// Turns the drawing back into modules: each character covers `width` by `height` modules.
// Fails the test when a line is not wrapped in the colours or holds something else.
std::vector<std::vector<bool>> read_back(const std::string& drawing, int width, int height) {
  std::vector<std::vector<bool>> rows;
  std::string_view rest = drawing;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    EXPECT_NE(end, std::string_view::npos);
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    EXPECT_TRUE(line.starts_with(colours) && line.ends_with(reset)) << line;
    line.remove_prefix(colours.size());
    line.remove_suffix(std::min(line.size(), reset.size()));
    std::vector<std::vector<bool>> band(static_cast<std::size_t>(height));
    while (!line.empty()) {
      const auto cells = cells_of(take_char(line));
      EXPECT_TRUE(cells);
      for (int dy = 0; dy < height; ++dy)
        for (int dx = 0; dx < width; ++dx) {
          // A half block's lower half holds both bottom cells of a 2x3 mask.
          const int bit = height == 2 && dy == 1 ? 4 + dx : 2 * dy + dx;
          band[static_cast<std::size_t>(dy)].push_back(cells && (*cells >> bit & 1));
        }
    }
    rows.insert(rows.end(), band.begin(), band.end());
  }
  return rows;
}

TEST(PairingQrTest, TheDrawingReadsBackAsTheEncodersModules) {
  // The encoder's own matrix, straight from the library.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> encoded(
      QRcode_encodeString8bit(payload.c_str(), 0, QR_ECLEVEL_L), &QRcode_free);
  ASSERT_TRUE(encoded);
  const int size = encoded->width;
  const auto code = qr_modules(payload);
  ASSERT_TRUE(code);
  ASSERT_EQ(code->size, size);

  struct Case {
    QrStyle style;
    int width, height;
  };
  const Case cases[] = {
      {{QrCells::half_blocks}, 1, 2},
      {{QrCells::sextants}, 2, 3},
      {{QrCells::sextants, 1}, 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width == 1 ? "half blocks" : "sextants, quiet " + std::to_string(c.style.quiet));
    const std::string drawing = render_qr(*code, c.style);
    const auto modules = read_back(drawing, c.width, c.height);
    ASSERT_EQ(static_cast<int>(modules.size()), qr_lines(size, c.style) * c.height);
    const int quiet = c.style.quiet;
    for (int y = 0; y < static_cast<int>(modules.size()); ++y) {
      const auto& row = modules[static_cast<std::size_t>(y)];
      ASSERT_EQ(static_cast<int>(row.size()), qr_columns(size, c.style) * c.width);
      for (int x = 0; x < static_cast<int>(row.size()); ++x) {
        const int mx = x - quiet, my = y - quiet;
        const bool inside = mx >= 0 && my >= 0 && mx < size && my < size;
        const bool want = inside && (encoded->data[my * size + mx] & 1);
        ASSERT_EQ(row[static_cast<std::size_t>(x)], want) << "module " << mx << "," << my;
      }
    }
  }
}

TEST(PairingQrTest, EveryStyleKeepsTheFourModuleQuietZone) {
  EXPECT_EQ(QrStyle{}.quiet, 4);
  EXPECT_EQ((QrStyle{QrCells::sextants}.quiet), 4);
}

TEST(PairingQrTest, TheCodeAndTheLinesUnderItFitTheTerminal) {
  const auto code = qr_modules(payload);
  ASSERT_TRUE(code);
  const int size = code->size;
  struct Case {
    int rows, columns;
    QrCells cells;
  };
  const Case cases[] = {
      {0, 0, QrCells::half_blocks},  // not a terminal
      {60, 200, QrCells::half_blocks}, {36, 80, QrCells::half_blocks}, {35, 80, QrCells::sextants},
      {24, 80, QrCells::sextants},     {10, 40, QrCells::sextants},  // nothing fits: the smaller
      {60, 40, QrCells::sextants},                                   // too narrow for half blocks
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + "x" + std::to_string(c.rows));
    const QrStyle style = fitting_style(size, payload.size(), c.rows, c.columns);
    EXPECT_EQ(style, (QrStyle{c.cells}));
  }
  // In the classic 80x24 terminal the code and the lines kept under it are whole on the screen.
  const QrStyle small = fitting_style(size, payload.size(), 24, 80);
  EXPECT_LE(qr_lines(size, small) + qr_lines_after, 24);
  EXPECT_LE(qr_columns(size, small), 80);
}

TEST(PairingQrTest, ThePageAddressIsShownWhenPhonesReachThePage) {
  const struct {
    QrShown asked;
    const char* web;
    QrShown shown;
  } cases[] = {
      {QrShown::automatic, "", QrShown::payload},  // no page
      {QrShown::both, "", QrShown::payload},
      {QrShown::web, "", QrShown::payload},
      {QrShown::automatic, "http://127.0.0.1:7879/#p=x", QrShown::payload},
      {QrShown::automatic, "https://192.168.1.20:7879/#p=x", QrShown::web},
      {QrShown::automatic, "https://phone.example.org/#p=x", QrShown::web},
      {QrShown::both, "http://127.0.0.1:7879/#p=x", QrShown::both},
      {QrShown::payload, "https://192.168.1.20:7879/#p=x", QrShown::payload},
      {QrShown::web, "http://127.0.0.1:7879/#p=x", QrShown::web},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_shown(c.asked, c.web), c.shown)
        << c.web << " asked " << static_cast<int>(c.asked);
}

TEST(PairingQrTest, LoopbackAddressesAreThisMachine) {
  const struct {
    const char* url;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1:7879/#p=x", true},  {"http://127.1.2.3/", true},
      {"https://[::1]:7879/", true},         {"http://LOCALHOST:7879", true},
      {"http://app.localhost/", true},       {"https://user@127.0.0.1/", true},
      {"https://192.168.1.20:7879/", false}, {"https://[fd00::1]:7879/", false},
      {"https://127.example.org/", false},   {"https://phone.example.org/link/", false},
      {"https://0.0.0.0:7879/", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(loopback_url(c.url), c.loopback) << c.url;
}

TEST(PairingQrTest, TooLongForAnyVersionIsNoCode) {
  EXPECT_FALSE(qr_modules(std::string(8000, 'x')));
}

TEST(PairingAddress, AddsASlashWhenThereIsNoPathThenThePayloadInTheFragment) {
  const struct {
    const char* address;
    const char* expected;
  } cases[] = {
      {"http://127.0.0.1:7879", "http://127.0.0.1:7879/#p=eyJ2IjoxfQ"},
      {"https://phone.example/", "https://phone.example/#p=eyJ2IjoxfQ"},
      {"https://proxy.example/link/", "https://proxy.example/link/#p=eyJ2IjoxfQ"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pairing_address(c.address, R"({"v":1})"), c.expected) << c.address;
}

}  // namespace
}  // namespace linkhost
