// Responses as a person reads them (linkphone --pretty): the endpoint list as a table, digest
// entries, history rows and drained messages one a line with local times, JSON carried inside
// strings shown as the data it is, and what a send's outcome means.
//
//   std::fputs(pretty(response).c_str(), stdout);   // one or more whole lines
#pragma once

#include <string>
#include <string_view>

#include "proto/records.hpp"

namespace linkphone {

// The lines that show `response`, each ending in a line feed. Text from the host or the network
// has its control characters escaped, so it cannot move the cursor or colour the terminal.
std::string pretty(const link_proto::Response& response);

// What a send outcome label means, in a few words ("queued: the endpoint is busy; …").
std::string outcome_meaning(std::string_view outcome);

}  // namespace linkphone
