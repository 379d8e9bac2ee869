#include "link/drain.hpp"

#include "base/log.hpp"
#include "link_proto/json.hpp"

namespace linkhost {

DrainPlan plan_drain(const SpoolBatch& batch, std::size_t limit) {
  static constexpr std::string_view head = R"({"result":"drained","entries":[)";
  static constexpr std::string_view tail = "]}";
  DrainPlan plan;
  plan.body.append(head);
  std::string entry;
  std::size_t delivered = 0;
  bool cut = false;
  for (std::size_t i = 0; i < batch.entries.size(); ++i) {
    entry.clear();
    link_proto::encode_to(entry, batch.entries[i]);
    if (head.size() + entry.size() + tail.size() > limit) {
      plan.dropped.push_back(batch.entries[i].msg_id.value_or("(none)"));
      plan.commit_lines = batch.lines_through[i];
      continue;
    }
    const std::size_t separator = delivered > 0 ? 1 : 0;
    if (plan.body.size() + separator + entry.size() + tail.size() > limit) {
      cut = true;
      break;
    }
    if (separator) plan.body.push_back(',');
    plan.body.append(entry);
    ++delivered;
    plan.commit_lines = batch.lines_through[i];
  }
  // A drain that delivers everything also clears undecodable lines after the last entry.
  if (!cut) plan.commit_lines = batch.line_count;
  plan.body.append(tail);
  return plan;
}

void commit_drain(const LinkState& state, const std::string& device, const DrainPlan& plan) {
  if (plan.commit_lines == 0) return;
  if (auto committed = state.spools->commit(device, plan.commit_lines); !committed) {
    print_line("spool commit failed for " + device + ": " + committed.error().message);
    return;
  }
  for (const auto& id : plan.dropped)
    print_line("spool entry too large for a frame removed for device " + device + ": msg_id " + id);
}

}  // namespace linkhost
