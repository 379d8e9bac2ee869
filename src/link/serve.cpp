#include "link/serve.hpp"

#include "history/history.hpp"

namespace linkhost {

struct DrainGate::Guard::Slot {
  explicit Slot(const asio::any_io_executor& executor) : tokens(executor, 1) {
    tokens.try_send(std::error_code{}, 0);
  }
  // Holds one token while the device is free.
  asio::experimental::concurrent_channel<void(std::error_code, int)> tokens;
};

DrainGate::Guard::~Guard() {
  if (slot_) slot_->tokens.try_send(std::error_code{}, 0);
}

asio::awaitable<DrainGate::Guard> DrainGate::acquire(std::string_view device) {
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Guard::Slot> slot;
  {
    std::lock_guard lock(mu_);
    auto& entry = slots_[sanitize(device)];
    if (!entry) entry = std::make_shared<Guard::Slot>(executor);
    slot = entry;
  }
  co_await slot->tokens.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  co_return Guard(std::move(slot));
}

namespace internal {

using namespace link_proto;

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
    encode_to(entry, batch.entries[i]);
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

std::string unary_body(const Response& response, std::size_t limit) {
  std::string body = encode(response);
  if (body.size() <= limit) return body;
  std::string message = "response too large: " + std::to_string(body.size()) +
                        " bytes, more than the frame limit of " + std::to_string(limit) + " bytes";
  if (std::holds_alternative<response::History>(response))
    message += "; ask again with a smaller limit";
  return encode(Response{response::Error{std::move(message)}});
}

Response handler_died(std::exception_ptr failure) {
  return response::Error{"handler died: " + describe_failure(failure)};
}

asio::awaitable<Response> run_dispatch(LinkState state, Request request) {
  co_return dispatch(state, request);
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

}  // namespace internal
}  // namespace linkhost
