#include "route/route.hpp"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>

namespace linkhost {
namespace {

using link_proto::Direction;
using link_proto::HistoryEntry;
using link_proto::SpoolEntry;

}  // namespace

std::optional<std::string> header(const InboundMessage& message, std::string_view name) {
  for (const auto& [key, value] : message.headers)
    if (key == name) return value;
  return std::nullopt;
}

std::string mint() {
  [[maybe_unused]] static const int sodium_ready = sodium_init();
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 9562 variant
  constexpr char digits[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(digits[bytes[i] >> 4]);
    id.push_back(digits[bytes[i] & 0x0F]);
  }
  return id;
}

void inbound(const HistoryStore& history, const SpoolStore& spools, const InboundMessage& message) {
  const std::string from = header(message, "from").value_or("?");
  const std::string kind = header(message, "type").value_or("msg");
  const std::optional<std::string> json = header(message, "json");
  std::optional<std::string> own_id = json ? msg_id_of(*json) : std::nullopt;
  const std::string msg_id = own_id ? *std::move(own_id) : mint();
  const std::uint64_t ts = now_ms();

  const HistoryEntry row{.msg_id = msg_id,
                         .ts_ms = ts,
                         .dir = Direction::In,
                         .from = from,
                         .body = message.body,
                         .json = json};
  // A duplicate (false) is not reported; a failure is, and the message is queued all the same.
  if (auto logged = history.append(from, row); !logged)
    print_line("history append failed for " + from + ": " + logged.error().message);

  const SpoolEntry queued{.msg_id = msg_id,
                          .ts_ms = ts,
                          .from = from,
                          .kind = kind,
                          .body = message.body,
                          .json = json};
  auto spooled = spools.append_all(queued);
  if (!spooled) {
    print_line("spool append failed: " + spooled.error().message);
    return;
  }
  print_line("inbound from=" + from + " spooled to " + std::to_string(*spooled) + " device(s)");
}

}  // namespace linkhost
