/*
 * Checks the reading of result lines, the success flag and equality. The first two tests walk
 * tables, so a new keyword or kind needs a new row there. The last one compares single outcomes to
 * pin down when the carried text matters.
 */
#include "vorn/send_outcome.hpp"

#include <gtest/gtest.h>

namespace linkhost {
namespace {

using Kind = SendOutcome::Kind;

struct Case {
  std::string_view line;
  SendOutcome want;
  std::string_view label;
};

TEST(SendOutcome, ClassifiesResultLines) {
  const Case cases[] = {
      {"SENT:bob", {Kind::Sent, ""}, "sent"},
      {"SENT(WAN):bob@node-7", {Kind::SentWan, ""}, "sent-wan"},
      {"QUEUED:bob", {Kind::Queued, ""}, "queued"},
      {"QUEUED(idle-only):bob", {Kind::QueuedIdleOnly, ""}, "queued-idle-only"},
      {"QUEUED(idle-only)", {Kind::QueuedIdleOnly, ""}, "queued-idle-only"},
      {"DEFERRED", {Kind::Deferred, ""}, "deferred"},
      {"DEFERRED:until tomorrow", {Kind::Deferred, ""}, "deferred"},
      {"NO_PERCH:bob", {Kind::NoPerch, ""}, "no-perch"},
      // The colon belongs to the WAN keyword, so without it the line is a plain send.
      {"SENT(WAN)", {Kind::Sent, ""}, "sent"},
      {"SENTINEL", {Kind::Sent, ""}, "sent"},
      {"  QUEUED:bob\t", {Kind::Queued, ""}, "queued"},
      {"\u00a0SENT:bob\u2003", {Kind::Sent, ""}, "sent"},
      {"sent:bob", SendOutcome::other("sent:bob"), "error: sent:bob"},
      {"refused", SendOutcome::other("refused"), "error: refused"},
      {" error: boom ", SendOutcome::other("error: boom"), "error: error: boom"},
      {"", SendOutcome::other(""), "error: "},
      {" \t ", SendOutcome::other(""), "error: "},
      {"X SENT:bob", SendOutcome::other("X SENT:bob"), "error: X SENT:bob"},
  };
  for (const auto& c : cases) {
    const SendOutcome got = SendOutcome::classify(c.line);
    // Equality looks at the text only for Other, so for a recognised kind this compares the kind
    // alone. The line is printed on failure to tell which row broke.
    EXPECT_EQ(got, c.want) << c.line;
    EXPECT_EQ(got.label(), c.label) << c.line;
  }
}

TEST(SendOutcome, OnlyRefusalsAndUnknownLinesFail) {
  const std::pair<Kind, bool> table[] = {
      {Kind::Sent, true},           {Kind::SentWan, true},  {Kind::Queued, true},
      {Kind::QueuedIdleOnly, true}, {Kind::Deferred, true}, {Kind::NoPerch, false},
      {Kind::Other, false},
  };
  // The cast is there for the failure message, where NoPerch shows as 5, its position in the enum
  // counted from zero.
  for (const auto& [kind, success] : table)
    EXPECT_EQ((SendOutcome{kind, ""}).is_success(), success) << static_cast<int>(kind);
}

TEST(SendOutcome, EqualityComparesTextOnlyForOther) {
  EXPECT_EQ(SendOutcome::other("a"), SendOutcome::other("a"));
  EXPECT_NE(SendOutcome::other("a"), SendOutcome::other("b"));
  // Both texts are empty here, so the kind alone has to make the two differ.
  EXPECT_NE(SendOutcome::other(""), SendOutcome{Kind::Sent});
  EXPECT_NE(SendOutcome{Kind::Sent}, SendOutcome{Kind::SentWan});
  // Whatever follows the matched keyword is dropped, so lines for different recipients give equal
  // outcomes.
  EXPECT_EQ(SendOutcome::classify("SENT:a"), SendOutcome::classify("SENT:b"));
}

}  // namespace
}  // namespace linkhost
