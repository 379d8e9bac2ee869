/*
 * Reads the token and the wire tag out of a request or response variant.
 */
#include "proto/records.hpp"

#include "proto/tags.hpp"

namespace link_proto {

const std::string& token_of(const Request& request) {
  return std::visit([](const auto& r) -> const std::string& { return r.token; }, request);
}

std::string_view tag_of(const Request& request) {
  // The table must keep the order of the variant's alternatives.
  return tags::request[request.index()];
}

std::string_view tag_of(const Response& response) {
  return tags::response[response.index()];
}

}  // namespace link_proto
