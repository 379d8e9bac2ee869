// Reading what the daemon is given from outside: inbound message lines, the inbound command,
// listen addresses, and the QR code drawn for pairing.
//
//   auto message = parse_inbound_line(R"({"headers":[["from","bob"]],"body":"hi"})");
//   auto argv = split_command("vorn-sim listen 'mobile gw'");   // {"vorn-sim","listen","mobile gw"}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "files/files.hpp"
#include "route/route.hpp"

namespace linkhost {

// Decodes one inbound line: a JSON object {"headers":[[name,value],...],"body":text}, headers as
// name/value pairs of strings in order; other members are skipped. The error says why a line is
// not such an object.
Result<InboundMessage> parse_inbound_line(std::string_view line);

// Splits a command line into its words, without a shell: words are separated by white space; a
// word may be quoted with '…' (taken literally) or "…" (where \" and \\ stand for " and \), and
// outside quotes a backslash takes the next character literally. Fails on an unterminated quote
// or an empty command.
Result<std::vector<std::string>> split_command(std::string_view command);

struct ListenAddress {
  std::string host;  // without brackets
  std::uint16_t port = 0;
};

// "127.0.0.1:7878", "[::1]:0", "localhost:9000". The port is 0 to 65535.
Result<ListenAddress> parse_listen(std::string_view text);

// The QR code of `text` in Unicode half blocks, light modules drawn, with a quiet zone, one line
// per two rows of modules; empty when the text cannot be encoded.
std::string render_qr(std::string_view text);

}  // namespace linkhost
