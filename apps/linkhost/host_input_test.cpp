/*
 * Checks the parsers and the QR drawing through their public functions, mostly with tables of
 * inputs and expected results. Refused inbound lines are compared by exact message, so rewording
 * an error in the parser or the JSON reader breaks these tests. Refused commands and addresses are
 * checked only for failing.
 */
#include "host_input.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace linkhost {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(InboundLine, DecodesHeadersInOrderAndTheBody) {
  // The repeated "from" must survive in its place, so headers cannot become a map; the "json"
  // value shows that escaped JSON stays a plain string.
  auto m = parse_inbound_line(
      R"({"headers":[["from","bob"],["type","note"],["json","{\"msg-id\":\"1\"}"],["from","x"]],"extra":[1,{}],"body":"hi\nthere"})");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->headers, (Headers{{"from", "bob"}, {"type", "note"}, {"json", R"({"msg-id":"1"})"}, {"from", "x"}}));
  EXPECT_EQ(m->body, "hi\nthere");
  // Members may come in either order, with spaces around the object, and both an empty body and an
  // empty list count as present.
  auto empty = parse_inbound_line(R"( {"body":"","headers":[]} )");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->headers.empty());
}

TEST(InboundLine, RefusesWhatIsNotAMessageWithAReason) {
  // The reasons with a line and column come from the JSON reader, the others from the parser.
  // Columns count from 1: in the trailing case the object fills 25 columns and a space the 26th,
  // so the error is at 27.
  const std::pair<const char*, const char*> cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"hello", "not a JSON object"},
      {"[]", "not a JSON object"},
      {R"({"headers":[]})", "missing field `body`"},
      {R"({"body":"x"})", "missing field `headers`"},
      {R"({"headers":{},"body":"x"})", "`headers` is not a list"},
      {R"({"headers":[["from"]],"body":"x"})", "a header is not a pair of strings"},
      {R"({"headers":[["from","a","b"]],"body":"x"})", "a header is not a pair of strings"},
      {R"({"headers":[["from",1]],"body":"x"})", "a header is not a pair of strings"},
      {R"({"headers":[],"body":5})", "`body` is not a string"},
      {R"({"headers":[],"body":"x","body":"y"})", "duplicate field `body`"},
      {R"({"headers":[],"body":"x"} trailing)", "trailing characters at line 1 column 27"},
      {"{\"headers\":[],\"body\":\"\xff\"}", "invalid UTF-8 in string at line 1 column 23"},
  };
  for (const auto& [line, reason] : cases) {
    SCOPED_TRACE(line);
    auto m = parse_inbound_line(line);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message, reason);
  }
}

TEST(SplitCommand, SplitsWordsWithoutAShell) {
  using Words = std::vector<std::string>;
  const std::pair<const char*, Words> cases[] = {
      {"vorn listen mobile-gw", {"vorn", "listen", "mobile-gw"}},
      {"  a\tb  ", {"a", "b"}},
      {"echo 'a b' \"c \\\"d\\\"\" e\\ f", {"echo", "a b", "c \"d\"", "e f"}},
      {"x '' y", {"x", "", "y"}},
      {"prog $HOME;rm -rf *|cat", {"prog", "$HOME;rm", "-rf", "*|cat"}},
  };
  for (const auto& [command, words] : cases) {
    auto r = split_command(command);
    ASSERT_TRUE(r) << command;
    EXPECT_EQ(*r, words) << command;
  }
  EXPECT_FALSE(split_command(""));
  EXPECT_FALSE(split_command("   "));
  // An open quote fails the whole command, even though the word before it was complete.
  EXPECT_FALSE(split_command("a 'b"));
  EXPECT_FALSE(split_command("a \"b"));
}

TEST(ParseListen, AcceptsHostAndPortForms) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    std::uint16_t port;
  };
  // 65535 and 65536 straddle the upper limit, and -1 fails because an unsigned parse takes no
  // minus sign.
  const Case cases[] = {
      {"127.0.0.1:7878", true, "127.0.0.1", 7878}, {"[::1]:0", true, "::1", 0},
      {"localhost:65535", true, "localhost", 65535}, {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1", false, "", 0},                   {":80", false, "", 0},
      {"host:", false, "", 0},                       {"host:8x", false, "", 0},
      {"host:-1", false, "", 0},
  };
  for (const auto& c : cases) {
    auto r = parse_listen(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    // A refused address has no host or port to read, so the placeholders in its row go unused.
    if (!c.ok) continue;
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
  }
}

TEST(RenderQr, DrawsASquareCodeWithAQuietZone) {
  const std::string qr = render_qr(R"({"v":1,"node":"ab","endpoint":"mobile-gw","token":"t"})");
  ASSERT_FALSE(qr.empty());
  // Every line has the same number of cells, and the first line is all quiet zone.
  auto cells = [](const std::string& line) {
    // Counts bytes that are not UTF-8 continuation bytes: a block character takes three bytes but
    // one cell, so plain string lengths would differ between lines of equal width.
    return std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; });
  };
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = qr.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(qr.substr(start, end - start));
  ASSERT_GT(lines.size(), 10u);
  for (const auto& line : lines) EXPECT_EQ(cells(line), cells(lines.front()));
  // A space stands for two dark modules, so finding none shows that no cell of the top margin is
  // wholly dark.
  EXPECT_EQ(lines.front().find(' '), std::string::npos);
}

}  // namespace
}  // namespace linkhost
