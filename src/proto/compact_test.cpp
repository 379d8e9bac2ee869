/*
 * Checks the compact-line scanner against the JSON codec, so that the two cannot drift apart.
 * Tables of lines, each with its expected verdict, go through one helper that asks both the
 * scanner and a decode-encode round trip. A last test goes the other way, from records through the
 * encoder to the scanner.
 */
#include "proto/compact.hpp"

#include <gtest/gtest.h>

#include <string>

#include "proto/json.hpp"

namespace link_proto {
namespace {

// A line is compact only when encoding what it decodes to gives the line back.
template <class Record>
void expect_agrees_with_the_codec(std::string_view line, bool compact) {
  // The scanner and the round trip are each held against the expected verdict, so a failure shows
  // which of the two disagrees with the table.
  EXPECT_EQ(is_compact<Record>(line), compact) << line;
  auto decoded = decode<Record>(line);
  // A line that does not decode counts as not round-tripping, so refused lines and merely unusual
  // ones share the verdict false.
  const bool round_trips = decoded && encode(*decoded) == line;
  EXPECT_EQ(round_trips, compact) << line;
}

TEST(Compact, HistoryRowsAreRecognisedExactlyWhenTheyRoundTrip) {
  const std::pair<std::string, bool> cases[] = {
      {R"({"msg_id":"a","ts_ms":1,"dir":"in","from":"bob","body":"hi","json":"{}"})", true},
      {R"({"ts_ms":0,"dir":"out","from":"","body":""})", true},
      {R"({"ts_ms":18446744073709551615,"dir":"in","from":"x","body":"y"})", true},
      {R"({"ts_ms":1,"dir":"in","from":"x","body":"\"\\\n\r\t\b\f\u0001\u001f"})", true},
      {"{\"ts_ms\":1,\"dir\":\"in\",\"from\":\"\xc3\xa9\xf0\x9f\x98\x80\x7f\",\"body\":\"\"}",
       true},
      // Decodable, but not as the encoder writes it.
      {R"({"ts_ms":1,"dir":"in","from":"x","body":"y"} )", false},
      {R"({ "ts_ms":1,"dir":"in","from":"x","body":"y"})", false},
      {R"({"dir":"in","ts_ms":1,"from":"x","body":"y"})", false},
      {R"({"msg_id":null,"ts_ms":1,"dir":"in","from":"x","body":"y"})", false},
      {R"({"ts_ms":1,"dir":"in","from":"x","body":"y","json":null})", false},
      {R"({"ts_ms":01,"dir":"in","from":"x","body":"y"})", false},
      {R"({"ts_ms":1,"dir":"in","from":"\/","body":"y"})", false},
      {R"({"ts_ms":1,"dir":"in","from":"\u0041","body":"y"})", false},
      {R"({"ts_ms":1,"dir":"in","from":"\u000A","body":"y"})", false},
      {R"({"ts_ms":1,"dir":"in","from":"\u001F","body":"y"})", false},
      {R"({"ts_ms":1,"dir":"in","from":"\ud83d\ude00","body":"y"})", false},
      {R"({"ts_ms":1,"dir":"in","from":"x","body":"y","extra":1})", false},
      // Not decodable at all.
      {R"({"ts_ms":18446744073709551616,"dir":"in","from":"x","body":"y"})", false},
      {R"({"ts_ms":-1,"dir":"in","from":"x","body":"y"})", false},
      {R"({"ts_ms":1,"dir":"up","from":"x","body":"y"})", false},
      {R"({"ts_ms":1,"dir":"in","from":"x"})", false},
      {"{\"ts_ms\":1,\"dir\":\"in\",\"from\":\"\xff\",\"body\":\"y\"}", false},
      {"{\"ts_ms\":1,\"dir\":\"in\",\"from\":\"\x01\",\"body\":\"y\"}", false},
      {R"({"ts_ms":1,"dir":"in","from":"x","body":"y)", false},
      {R"({"ts_ms":1,"dir":"in","from":"x","body":"\)", false},
      {"", false},
  };
  for (const auto& [line, compact] : cases)
    expect_agrees_with_the_codec<HistoryEntry>(line, compact);
}

TEST(Compact, SpoolEntriesAreRecognisedExactlyWhenTheyRoundTrip) {
  // An empty "json" string is present, not absent, so it is kept and round-trips. The line with
  // "kind" before "from" decodes but is encoded in the other order; the one with "dir" lacks
  // "kind" and does not decode.
  const std::pair<std::string, bool> cases[] = {
      {R"({"msg_id":"a","ts_ms":5,"from":"bob","kind":"msg","body":"hi","json":"{\"k\":1}"})",
       true},
      {R"({"ts_ms":5,"from":"bob","kind":"msg","body":"hi"})", true},
      {R"({"ts_ms":5,"from":"bob","kind":"msg","body":"hi","json":""})", true},
      {R"({"ts_ms":5,"kind":"msg","from":"bob","body":"hi"})", false},
      {R"({"ts_ms":5,"dir":"in","from":"bob","body":"hi"})", false},
      {R"({"ts_ms":5.0,"from":"bob","kind":"msg","body":"hi"})", false},
      {R"({"spool_head":["x","y"]})", false},
  };
  for (const auto& [line, compact] : cases)
    expect_agrees_with_the_codec<SpoolEntry>(line, compact);
}

TEST(Compact, WhatTheEncoderWritesIsCompact) {
  std::string every_byte;
  for (int c = 1; c < 0x80; ++c)
    every_byte.push_back(static_cast<char>(c));
  // One UTF-8 sequence each of two, three and four bytes, which must pass through unescaped.
  every_byte += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  // The first row leaves both optional fields out and has empty strings; the second sets every
  // field.
  const HistoryEntry rows[] = {
      {std::nullopt, 0, Direction::In, "", "", std::nullopt},
      {"id", 42, Direction::Out, every_byte, every_byte, every_byte},
  };
  for (const auto& row : rows)
    EXPECT_TRUE(is_compact<HistoryEntry>(encode(row))) << encode(row);
  const SpoolEntry entry{"id", 7, every_byte, "msg", every_byte, std::nullopt};
  EXPECT_TRUE(is_compact<SpoolEntry>(encode(entry))) << encode(entry);
}

}  // namespace
}  // namespace link_proto
