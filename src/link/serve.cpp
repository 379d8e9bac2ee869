#include "link/serve.hpp"

#include <deque>

#include "history/history.hpp"

namespace linkhost {

// One device's exclusion: whether a drain holds it, and the drains waiting for it, each resumed
// on its own executor when the exclusion passes to it.
struct DrainGate::Guard::Slot {
  using Handler = asio::async_result<asio::use_awaitable_t<>, void()>::handler_type;

  std::mutex mu;
  bool held = false;
  std::deque<Handler> waiting;
};

DrainGate::Guard::~Guard() {
  if (!slot_) return;
  std::unique_lock lock(slot_->mu);
  if (slot_->waiting.empty()) {
    slot_->held = false;
    return;
  }
  // The exclusion passes straight to the oldest waiter.
  auto next = std::move(slot_->waiting.front());
  slot_->waiting.pop_front();
  lock.unlock();
  const auto executor = asio::get_associated_executor(next);
  asio::post(executor, std::move(next));
}

asio::awaitable<DrainGate::Guard> DrainGate::acquire(std::string_view device) {
  std::shared_ptr<Guard::Slot> slot;
  {
    std::lock_guard lock(mu_);
    auto& entry = slots_[sanitize(device)];
    if (!entry) entry = std::make_shared<Guard::Slot>();
    slot = entry;
  }
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [](Guard::Slot::Handler handler, Guard::Slot* slot) {
        std::unique_lock lock(slot->mu);
        if (slot->held) {
          slot->waiting.push_back(std::move(handler));
          return;
        }
        slot->held = true;
        lock.unlock();
        const auto executor = asio::get_associated_executor(handler);
        asio::post(executor, std::move(handler));
      },
      asio::use_awaitable, slot.get());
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
