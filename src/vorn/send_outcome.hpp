// The outcome of sending a user message through `vorn`: the tool's result line read as one of
// seven alternatives, whether that counts as a success, and the text shown to the phone.
//
//   SendOutcome o = SendOutcome::classify("QUEUED:bob");
//   if (o.is_success()) log(o.label());   // "queued"
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace linkhost {

struct SendOutcome {
  // In declaration order; only Other carries a text.
  enum class Kind { Sent, SentWan, Queued, QueuedIdleOnly, Deferred, NoPerch, Other };

  Kind kind = Kind::Other;
  std::string text;  // for Other: the unrecognised line, trimmed; empty for every other kind

  // A kind converts to its outcome: `SendOutcome o = Kind::Queued;`.
  SendOutcome(Kind k = Kind::Other, std::string t = {}) : kind(k), text(std::move(t)) {}

  // An Other outcome carrying `text` unchanged.
  static SendOutcome other(std::string text) { return {Kind::Other, std::move(text)}; }

  // Reads one result line: trimmed of Unicode white space at both ends, then matched by prefix
  // against "SENT(WAN):", "SENT", "QUEUED(idle-only)", "QUEUED", "DEFERRED", "NO_PERCH" in that
  // order; anything else is Other with the trimmed line. Never fails.
  static SendOutcome classify(std::string_view line);

  // True for Sent, SentWan, Queued, QueuedIdleOnly and Deferred.
  bool is_success() const;

  // "sent", "sent-wan", "queued", "queued-idle-only", "deferred", "no-perch", or for Other
  // "error: " followed by the carried text.
  std::string label() const;

  // Equal when of the same kind and, for Other, with byte-equal texts.
  friend bool operator==(const SendOutcome& a, const SendOutcome& b);
};

}  // namespace linkhost
