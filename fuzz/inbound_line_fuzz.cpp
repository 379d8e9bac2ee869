// The inbound line parser on any text: whatever it accepts must survive being written out again
// as a line and read back unchanged, and the acknowledgement of whatever it refuses must be one
// line of JSON that carries the reason unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proto/json.hpp"
#include "route/route.hpp"

namespace {

std::string line_of(const linkhost::InboundMessage& message) {
  std::string line = R"({"headers":[)";
  for (std::size_t i = 0; i < message.headers.size(); ++i) {
    if (i) line.push_back(',');
    line.push_back('[');
    link_proto::append_json_string(line, message.headers[i].first);
    line.push_back(',');
    link_proto::append_json_string(line, message.headers[i].second);
    line.push_back(']');
  }
  line += R"(],"body":)";
  link_proto::append_json_string(line, message.body);
  line.push_back('}');
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = linkhost::parse_inbound_line(text);
  if (!message) {
    const std::string ack = linkhost::refused_acknowledgement(message.error().message);
    if (ack.find('\n') != std::string::npos) std::abort();
    if (link_proto::string_member(ack, "refused") != message.error().message) std::abort();
    return 0;
  }
  const std::string again = line_of(*message);
  if (again.find('\n') != std::string::npos) std::abort();
  auto back = linkhost::parse_inbound_line(again);
  if (!back || back->headers != message->headers || back->body != message->body) std::abort();
  (void)linkhost::header(*message, "from");
  return 0;
}
