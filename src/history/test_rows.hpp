// For tests: the rows of a log as HistoryStore::tail reads them, decoded.
//
//   auto rows = test::fetch(*store, "alice", 0);   // Result<std::vector<HistoryEntry>>
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "history/history.hpp"
#include "proto/json.hpp"

namespace linkhost::test {

// The last `limit` rows of the endpoint's log (all when 0), oldest first, with no budget.
[[nodiscard]] inline Result<std::vector<link_proto::HistoryEntry>> fetch(const HistoryStore& store,
                                                                         std::string_view endpoint,
                                                                         std::uint64_t limit) {
  auto tail = store.tail(endpoint, limit, std::numeric_limits<std::size_t>::max());
  if (!tail) return fail(tail.error());
  auto answer = link_proto::decode<link_proto::Response>(R"({"result":"history","entries":[)" +
                                                         tail->rows + "]}");
  if (!answer) return fail(answer.error());
  return std::get<link_proto::response::History>(*answer).entries;
}

}  // namespace linkhost::test
