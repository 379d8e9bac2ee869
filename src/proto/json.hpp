// Compact JSON encoding and strict typed decoding of the records.
//
//   std::string text = encode(Request{request::Ping{"t"}});   // {"rpc":"ping","token":"t"}
//   Result<Request> back = decode<Request>(text);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "proto/records.hpp"

namespace link_proto {

using linkhost::Error;
using linkhost::ErrorKind;
using linkhost::fail;
using linkhost::Result;

// Append the compact JSON of a record to `out`. Encoding cannot fail.
void encode_to(std::string& out, const Request& record);
void encode_to(std::string& out, const Response& record);
void encode_to(std::string& out, const HistoryEntry& record);
void encode_to(std::string& out, const SpoolEntry& record);
void encode_to(std::string& out, const QrPayload& record);

template <class Record>
std::string encode(const Record& record) {
  std::string out;
  encode_to(out, record);
  return out;
}

// Decode one record from the whole of `text` (whitespace around it allowed). The error's
// message is the decoder's text; its kind is always invalid_data.
template <class Record>
[[nodiscard]] Result<Record> decode(std::string_view text);

template <>
Result<Request> decode<Request>(std::string_view text);
template <>
Result<Response> decode<Response>(std::string_view text);
template <>
Result<HistoryEntry> decode<HistoryEntry>(std::string_view text);
template <>
Result<SpoolEntry> decode<SpoolEntry>(std::string_view text);
template <>
Result<QrPayload> decode<QrPayload>(std::string_view text);

// Parses the whole of `text` as one JSON value; when it is an object whose member `key` holds a
// string, returns that string (the last such member if the key repeats). Otherwise nothing.
std::optional<std::string> string_member(std::string_view text, std::string_view key);

// The "msg-id" member of a JSON payload text when the whole text is one object holding it as a
// string (possibly empty); otherwise nothing.
inline std::optional<std::string> msg_id_of(std::string_view payload) {
  return string_member(payload, "msg-id");
}

// Appends `text` to `out` as a JSON string literal, quotes included. `text` should be UTF-8.
void append_json_string(std::string& out, std::string_view text);

}  // namespace link_proto
