// Recognising stored lines that are already the compact encoding of their record, so that a
// reader can copy their bytes into an answer instead of decoding and encoding them again.
//
//   if (is_compact<HistoryEntry>(line)) out.append(line);   // or, in one step:
//   bool ok = append_compact<HistoryEntry>(out, line);       // false when it does not decode
#pragma once

#include <string>
#include <string_view>

#include "proto/json.hpp"
#include "proto/records.hpp"

namespace link_proto {

// Whether `line` is exactly what encode writes for the record that decode reads from it: keys in
// declaration order, absent optional fields left out, no white space, strings escaped as the
// encoder escapes them, numbers in plain decimal. A validating scan that allocates nothing; when
// it says no, the line may still decode.
template <class Record>
bool is_compact(std::string_view line);

template <>
bool is_compact<HistoryEntry>(std::string_view line);
template <>
bool is_compact<SpoolEntry>(std::string_view line);

// Appends the compact encoding of the record on `line` to `out`: the line itself when it already
// is that, else the decoded record encoded again. False, appending nothing, when it does not
// decode.
template <class Record>
bool append_compact(std::string& out, std::string_view line) {
  if (is_compact<Record>(line)) {
    out.append(line);
    return true;
  }
  auto record = decode<Record>(line);
  if (!record) return false;
  encode_to(out, *record);
  return true;
}

// The message id at the start of a compact row or entry ({"msg_id":"…"), for naming a line too
// long to be read whole; "(none)" when it does not start that way.
std::string leading_msg_id(std::string_view line);

}  // namespace link_proto
