/*
 * Builds the response body for one drain by wrapping the batch's already encoded rows in fixed
 * JSON text, then settles the spool from the same plan. The body has to be sent before the commit,
 * because the commit removes the lines it covers.
 */
#include "link/drain.hpp"

#include "base/log.hpp"
#include "proto/frame.hpp"

namespace linkhost {
namespace {

constexpr std::string_view head = R"({"result":"drained","entries":[)";
constexpr std::string_view tail = "]}";
constexpr std::string_view cursor_key = R"(,"cursor":)";
static_assert(cursor_room == cursor_key.size() + 20);
// head is 31 bytes and tail 2, so the rows may take frame_limit minus 33.
static_assert(drain_budget == link_proto::frame_limit - head.size() - tail.size(),
              "peek's default budget is what one Drained frame leaves for its entries");

}  // namespace

DrainPlan plan_drain(const SpoolBatch& batch, std::optional<std::uint64_t> cursor) {
  DrainPlan plan;
  plan.body.reserve(head.size() + batch.rows.size() + tail.size() + cursor_room);
  plan.body.append(head).append(batch.rows);
  // Cursor 7 ends the body with ],"cursor":7} where tail would give ]}, which adds 11 bytes.
  if (cursor)
    plan.body.append("]").append(cursor_key).append(std::to_string(*cursor)).append("}");
  else
    plan.body.append(tail);
  plan.commit_lines = batch.line_count;
  plan.dropped = batch.too_large;
  return plan;
}

void commit_drain(const LinkState& state, const std::string& device, const DrainPlan& plan) {
  if (plan.commit_lines == 0) return;
  if (auto committed = state.spools->commit(device, plan.commit_lines); !committed) {
    state.log->line("spool commit failed for " + device + ": " + committed.error().message);
    return;
  }
  for (const auto& id : plan.dropped)
    state.log->line("spool entry too large for a frame removed for device " + device + ": msg_id " +
                    id);
}

}  // namespace linkhost
