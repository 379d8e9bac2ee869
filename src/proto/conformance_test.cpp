// Every file of the public JSON parsing suite, sent as a request body.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "proto/json.hpp"
#include "proto/json_reader.hpp"

namespace link_proto {
namespace {

namespace fs = std::filesystem;

fs::path suite_dir() {
  return fs::path(LINKHOST_SOURCE_DIR) / ".." / "shared" / "testdata" / "json-test-suite" /
         "test_parsing";
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Removes a run of decimal digits from the end of `text`; false when there is none.
bool drop_number(std::string_view& text) {
  const std::size_t before = text.size();
  while (!text.empty() && text.back() >= '0' && text.back() <= '9')
    text.remove_suffix(1);
  return text.size() < before;
}

// Whether `message` ends in " at line L column C".
bool ends_with_position(std::string_view message) {
  if (!drop_number(message) || !message.ends_with(" column ")) return false;
  message.remove_suffix(std::string_view(" column ").size());
  return drop_number(message) && message.ends_with(" at line ");
}

// The syntax verdict of the reader alone: empty when the text is one well-formed JSON value.
std::string syntax_error(std::string_view text) {
  JsonReader r(text);
  r.skip_value();
  r.finish();
  return r.error();
}

TEST(JsonTestSuite, AcceptsRejectsAndNeverCrashes) {
  if (!fs::is_directory(suite_dir())) GTEST_SKIP() << "no test suite at " << suite_dir();
  int files = 0;
  for (const auto& entry : fs::directory_iterator(suite_dir())) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".json")) continue;
    ++files;
    SCOPED_TRACE(name);
    const std::string text = slurp(entry.path());
    auto request = decode<Request>(text);
    const std::string syntax = syntax_error(text);
    if (name.starts_with("n_")) {
      ASSERT_FALSE(request);
      EXPECT_FALSE(syntax.empty());
      EXPECT_EQ(request.error().message, syntax);
      EXPECT_TRUE(ends_with_position(request.error().message)) << request.error().message;
    } else if (name.starts_with("y_")) {
      EXPECT_EQ(syntax, "");
      if (!request) {
        EXPECT_NE(request.error().message, syntax);
      }
    }
    // i_ files: either verdict is fine; reaching this line means nothing crashed.
  }
  EXPECT_GT(files, 0);
}

// None of these texts (arrays, and objects without our fields) is a record: each decoder refuses
// each of them with a reason, and none has a message id.
TEST(JsonTestSuite, TransformTextsAreRefusedWithAReason) {
  const fs::path dir = suite_dir().parent_path() / "test_transform";
  if (!fs::is_directory(dir)) GTEST_SKIP();
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().filename().string());
    const std::string text = slurp(entry.path());
    const auto request = decode<Request>(text);
    const auto response = decode<Response>(text);
    const auto row = decode<HistoryEntry>(text);
    ASSERT_FALSE(request);
    ASSERT_FALSE(response);
    ASSERT_FALSE(row);
    EXPECT_FALSE(request.error().message.empty());
    EXPECT_FALSE(response.error().message.empty());
    EXPECT_FALSE(row.error().message.empty());
    EXPECT_EQ(string_member(text, "msg-id"), std::nullopt);
    ++files;
  }
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace link_proto
