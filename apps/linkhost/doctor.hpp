// `linkhost doctor`: what a phone would meet at this host, tried from this machine. Given what the
// running daemon says of itself (its status, with the web page's addresses and the push hosts it
// allows), it looks at the page's address and its certificate, tries the WebSocket upgrade of
// /link from the page's origin (through the address phones open, and directly at the listener),
// and tries a DNS lookup and a TLS handshake with each push service. Every try has a deadline;
// the tries run at once. Findings are written in words, each problem with its next step.
//
//   std::ostringstream out;
//   doctor(status_json, {.timeout = 3s}, out);
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace linkhost {

struct DoctorOptions {
  std::chrono::milliseconds timeout{3000};  // each lookup, and each connection with its exchange
  // Names looked up as the address given ("phone.example.net", "127.0.0.1") instead of asking
  // the DNS, to try a proxy before its name is published.
  std::vector<std::pair<std::string, std::string>> resolve;
};

// Parses "NAME:ADDRESS" (the address may be IPv6, unbracketed).
[[nodiscard]] Result<std::pair<std::string, std::string>> parse_resolve(std::string_view text);

// Writes the findings for the daemon whose status answer (JSON text) is `status`; the number of
// problems found.
int doctor(const std::string& status, const DoctorOptions& options, std::ostream& out);

}  // namespace linkhost
