/*
 * Checks the payload text at each content level, the cut and repair of text, the names and steps
 * of the levels, and the form of topics. Each test calls the functions directly with literal input
 * and shares nothing with the others.
 */
#include "push/message.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace linkhost::push {
namespace {

// Whole strings are compared, so the order of the keys is checked as well as which keys are
// present.
TEST(PushMessage, PayloadCarriesAsMuchAsTheContentAllows) {
  const PushMessage message{.from = "alice", .body = "hello \"there\"", .msg_id = "m-1"};
  struct Case {
    Content content;
    std::string_view json;
  } cases[] = {
      {Content::full, R"({"from":"alice","body":"hello \"there\"","msg_id":"m-1"})"},
      {Content::sender, R"({"from":"alice","msg_id":"m-1"})"},
      {Content::none, R"({"msg_id":"m-1"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(payload_json(message, c.content), c.json);
}

TEST(PushMessage, BodyIsCutAtOneHundredCharactersNotBytes) {
  std::string body;
  for (int i = 0; i < 150; ++i)
    body += "\xc3\xa9";  // é, two bytes each
  const auto json = nlohmann::json::parse(
      payload_json({.from = "a", .body = body, .msg_id = "m"}, Content::full));
  // 100 characters of two bytes are 200 bytes; a cut at 100 bytes would leave only 50 characters.
  EXPECT_EQ(json["body"].get<std::string>(), body.substr(0, 200));
  const auto short_body = nlohmann::json::parse(
      payload_json({.from = "a", .body = "short", .msg_id = "m"}, Content::full));
  EXPECT_EQ(short_body["body"], "short");
}

TEST(PushMessage, TextThatIsNotUtf8StillMakesValidJson) {
  const auto text = payload_json({.from = "a\xff", .body = "b\xc3", .msg_id = "m"}, Content::full);
  // With exceptions turned off, bad JSON gives a discarded value, so the assertion below can print
  // the text.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(json.is_discarded()) << text;
  EXPECT_EQ(json["from"], "a\xef\xbf\xbd");
}

TEST(PushMessage, ContentNamesAndSteps) {
  for (Content c : {Content::full, Content::sender, Content::none}) {
    const auto parsed = parse_content(content_name(c));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, c);
  }
  // An unknown name must give an error, not a default level.
  EXPECT_FALSE(parse_content("all"));
  EXPECT_EQ(smaller(Content::full), Content::sender);
  EXPECT_EQ(smaller(Content::sender), Content::none);
  EXPECT_EQ(smaller(Content::none), Content::none);
}

TEST(PushMessage, TopicIsShortUrlSafeAndPerSender) {
  const std::string topic = topic_for("alice");
  EXPECT_EQ(topic.size(), 32u);
  EXPECT_EQ(
      topic.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_EQ(topic, topic_for("alice"));
  EXPECT_NE(topic, topic_for("bob"));
}

}  // namespace
}  // namespace linkhost::push
