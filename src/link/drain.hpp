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
#include <optional>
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

// Room a Drained frame keeps for its cursor: ,"cursor": and up to 20 digits.
inline constexpr std::size_t cursor_room = 10 + 20;

// The Drained frame for a batch that peek read with the default budget, or, naming `cursor`, the
// answer to an acknowledged drain, whose batch was read with cursor_room less.
DrainPlan plan_drain(const SpoolBatch& batch, std::optional<std::uint64_t> cursor = {});

// Commits the lines the plan covers; reports a failed commit (the spool store then refuses the
// device's next drain until the commit goes through), and after a successful one the entries
// that were too large, on standard error.
void commit_drain(const LinkState& state, const std::string& device, const DrainPlan& plan);

}  // namespace linkhost
