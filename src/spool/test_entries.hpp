// For tests: the entries of a SpoolBatch, decoded.
//
//   auto batch = store->peek("pixel");  std::vector<SpoolEntry> e = test::entries(*batch);
#pragma once

#include <vector>

#include "proto/json.hpp"
#include "spool/spool.hpp"

namespace linkhost::test {

inline std::vector<link_proto::SpoolEntry> entries(const SpoolBatch& batch) {
  auto answer = link_proto::decode<link_proto::Response>(R"({"result":"drained","entries":[)" +
                                                         batch.rows + "]}");
  if (!answer) return {};
  return std::get<link_proto::response::Drained>(*answer).entries;
}

}  // namespace linkhost::test
