// Planning a spool drain and committing what it delivered. A drain sends one Drained frame: the
// entries at the head of the queue that fit in it, as peek found them (their stored bytes,
// checked in place, whenever those already are the compact encoding). Entries too large for any
// frame are skipped (their lines are committed with the rest, so they never block the queue) and
// reported once the commit has succeeded.
//
//   DrainPlan plan = plan_drain(*batch);       // write plan.body as one frame, then
//   commit_drain(state, device, plan);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "link/link_state.hpp"
#include "spool/spool.hpp"

namespace linkhost {

struct DrainPlan {
  std::string body;                  // the encoded Drained response
  std::uint64_t commit_lines = 0;    // spool lines the frame covers, dropped entries included
  std::vector<std::string> dropped;  // message ids (or "(none)") of the skipped entries
};

// The Drained frame for a batch that peek read with the default budget.
DrainPlan plan_drain(const SpoolBatch& batch);

// Commits the lines the plan covers; reports a failed commit (the spool store then refuses the
// device's next drain until the commit goes through), and after a successful one the entries
// that were too large, on standard error.
void commit_drain(const LinkState& state, const std::string& device, const DrainPlan& plan);

}  // namespace linkhost
