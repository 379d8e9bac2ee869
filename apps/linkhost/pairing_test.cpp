#include "pairing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace linkhost {
namespace {

TEST(RenderQr, DrawsASquareCodeWithAQuietZone) {
  const std::string qr = render_qr(R"({"v":1,"node":"ab","endpoint":"mobile-gw","token":"t"})");
  ASSERT_FALSE(qr.empty());
  // Every line has the same number of cells, and the first line is all quiet zone.
  auto cells = [](const std::string& line) {
    return std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; });
  };
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = qr.find('\n', start)) != std::string::npos;
       start = end + 1)
    lines.push_back(qr.substr(start, end - start));
  ASSERT_GT(lines.size(), 10u);
  for (const auto& line : lines)
    EXPECT_EQ(cells(line), cells(lines.front()));
  EXPECT_EQ(lines.front().find(' '), std::string::npos);
}

}  // namespace
}  // namespace linkhost
