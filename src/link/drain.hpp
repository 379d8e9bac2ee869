// Planning a spool drain and committing what it delivered. A drain sends one Drained frame: the
// longest run of entries from the head of the queue whose frame fits the limit. Entries too large
// for any frame are skipped (their lines are committed with the rest, so they never block the
// queue) and reported once the commit has succeeded.
//
//   DrainPlan plan = plan_drain(*batch);       // write plan.body as one frame, then
//   commit_drain(state, device, plan);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "link/link_state.hpp"
#include "link_proto/frame.hpp"
#include "spool/spool.hpp"

namespace linkhost {

struct DrainPlan {
  std::string body;                  // the encoded Drained response
  std::uint64_t commit_lines = 0;    // spool lines the frame covers, dropped entries included
  std::vector<std::string> dropped;  // message ids (or "(none)") of the skipped entries
};

DrainPlan plan_drain(const SpoolBatch& batch, std::size_t limit = link_proto::frame_limit);

// Commits the lines the plan covers; reports a failed commit, and after a successful one the
// entries that were too large, on standard error.
void commit_drain(const LinkState& state, const std::string& device, const DrainPlan& plan);

}  // namespace linkhost
