/*
 * Reads a result line by trying a constant table of prefixes, first match wins, and derives
 * success, label and equality from the kind found. A recognised line keeps nothing but its kind.
 * An unrecognised one keeps its trimmed text, which the label then prints and equality compares.
 */
#include "vorn/send_outcome.hpp"

#include <array>
#include <utility>

#include "base/text.hpp"

namespace linkhost {
namespace {

using Kind = SendOutcome::Kind;

// Compared in this order, so that each longer keyword comes before the one it extends.
constexpr std::array<std::pair<std::string_view, Kind>, 6> keywords = {{
    {"SENT(WAN):", Kind::SentWan},
    {"SENT", Kind::Sent},
    {"QUEUED(idle-only)", Kind::QueuedIdleOnly},
    {"QUEUED", Kind::Queued},
    {"DEFERRED", Kind::Deferred},
    {"NO_PERCH", Kind::NoPerch},
}};

}  // namespace

SendOutcome SendOutcome::classify(std::string_view line) {
  const std::string_view trimmed = trim_white_space(line);
  for (const auto& [keyword, kind] : keywords)
    if (trimmed.starts_with(keyword)) return {kind, {}};
  // The trimmed view still points into the caller's buffer, so the outcome takes a copy that can
  // outlive it.
  return other(std::string(trimmed));
}

bool SendOutcome::is_success() const {
  switch (kind) {
    case Kind::Sent:
    case Kind::SentWan:
    case Kind::Queued:
    case Kind::QueuedIdleOnly:
    case Kind::Deferred:
      return true;
    case Kind::NoPerch:
    case Kind::Other:
      return false;
  }
  // Reached only when the kind holds a value outside the enumerators, since each enumerator
  // returns above.
  return false;
}

std::string SendOutcome::label() const {
  switch (kind) {
    case Kind::Sent:
      return "sent";
    case Kind::SentWan:
      return "sent-wan";
    case Kind::Queued:
      return "queued";
    case Kind::QueuedIdleOnly:
      return "queued-idle-only";
    case Kind::Deferred:
      return "deferred";
    case Kind::NoPerch:
      return "no-perch";
    case Kind::Other:
      break;
  }
  return "error: " + text;
}

bool operator==(const SendOutcome& a, const SendOutcome& b) {
  return a.kind == b.kind && (a.kind != Kind::Other || a.text == b.text);
}

}  // namespace linkhost
