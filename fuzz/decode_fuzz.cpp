// Decodes any input as each record type; whatever decodes must re-encode to a text that decodes
// to an equal record, and encoding must be stable from then on.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proto/json.hpp"

namespace {

template <class Record>
void round_trip(std::string_view text) {
  auto first = link_proto::decode<Record>(text);
  if (!first) return;
  const std::string encoded = link_proto::encode(*first);
  auto second = link_proto::decode<Record>(encoded);
  if (!second || !(*second == *first) || link_proto::encode(*second) != encoded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<link_proto::Request>(text);
  round_trip<link_proto::Response>(text);
  round_trip<link_proto::HistoryEntry>(text);
  round_trip<link_proto::SpoolEntry>(text);
  round_trip<link_proto::QrPayload>(text);
  (void)link_proto::msg_id_of(text);
  return 0;
}
