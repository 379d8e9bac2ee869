/*
 * Inbound messages are turned into a history row and a queue entry, and the two are stored
 * together or refused together. InboundRouter gathers submitted jobs on its thread and hands them
 * to route, which cuts them into units and holds one process-wide lock while route_unit sorts out
 * duplicates and oversized messages and stores the rest. Outcomes keep the positions of their
 * messages throughout, which is how results find their way back to the right job. Within a unit,
 * logs are created first, then entries are queued, then rows are logged.
 */
#include "route/route.hpp"

#include <sodium.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "base/clock.hpp"
#include "base/hex.hpp"
#include "proto/json.hpp"

namespace linkhost {
namespace {

using link_proto::Direction;
using link_proto::HistoryEntry;
using link_proto::msg_id_of;
using link_proto::SpoolEntry;

// One message on its way: what it becomes in the history and in the queues.
struct Prepared {
  HistoryStore::Row row;
  SpoolEntry entry;
};

// Fills the sender and id of `outcome` even for a message that is later refused, so that reports
// can name it. The row and the entry get the same id and the same timestamp, because both come
// from one reading of the clock.
Prepared prepare(const InboundMessage& message, InboundOutcome& outcome) {
  outcome.from = header(message, "from").value_or("?");
  const std::string kind = header(message, "type").value_or("msg");
  const std::optional<std::string> json = header(message, "json");
  // A payload that is not JSON, or whose id is not a string, yields no id here, and the message
  // gets a minted one. Such a message sent twice is therefore stored twice.
  std::optional<std::string> own_id = json ? msg_id_of(*json) : std::nullopt;
  outcome.msg_id = own_id ? *std::move(own_id) : mint();
  const std::uint64_t ts = now_ms();
  return Prepared{
      .row = {outcome.from, HistoryEntry{.msg_id = outcome.msg_id,
                                         .ts_ms = ts,
                                         .dir = Direction::In,
                                         .from = outcome.from,
                                         .body = message.body,
                                         .json = json}},
      .entry = SpoolEntry{.msg_id = outcome.msg_id,
                          .ts_ms = ts,
                          .from = outcome.from,
                          .kind = kind,
                          .body = message.body,
                          .json = json},
  };
}

// Why a message cannot be delivered: its row or entry would not fit in a frame.
std::optional<Error> too_large(const Prepared& p) {
  const std::size_t row = link_proto::encode(p.row.entry).size();
  const std::size_t entry = link_proto::encode(p.entry).size();
  if (row <= history_budget && entry <= drain_budget) return std::nullopt;
  return Error::too_large("message too large: its stored form takes " +
                          std::to_string(std::max(row, entry)) +
                          " bytes, more than a frame can carry (" +
                          std::to_string(std::min(history_budget, drain_budget)) + ")");
}

// Queues and then logs `todo` (indexes into `prepared`) as one unit.
[[nodiscard]] Result<Fanout> store(const HistoryStore& history, const SpoolStore& spools,
                                   const std::vector<Prepared>& prepared,
                                   const std::vector<std::size_t>& todo) {
  std::vector<SpoolEntry> entries;
  std::vector<HistoryStore::Row> rows;
  entries.reserve(todo.size());
  rows.reserve(todo.size());
  for (std::size_t i : todo) {
    entries.push_back(prepared[i].entry);
    rows.push_back(prepared[i].row);
  }
  // The logs exist before anything is queued, so that recovery completes them after a crash.
  if (auto made = history.create_logs(rows); !made) return fail(made.error());
  // The rows are written from inside append_all, so the logging belongs to the queueing unit, and
  // its error becomes the error of the whole store.
  return spools.append_all(entries, [&]() -> Result<void> {
    auto logged = history.append_rows(rows);
    if (!logged) return fail(logged.error());
    return {};
  });
}

}  // namespace

std::string mint() {
  // A function-local static is initialized once even when several threads arrive together, and
  // before the first random bytes are drawn.
  [[maybe_unused]] static const int sodium_ready = sodium_init();
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  // The low four bits stay random and the high four become 4: 0xAB turns into 0x4B.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  // Six bits stay random under the fixed top bits 10, so this byte's first digit is 8, 9, a or b:
  // 0xFF turns into 0xBF.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 9562 variant
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, two digits a byte, which gives groups of 8, 4, 4, 4
    // and 12 digits: 32 digits and 4 hyphens fill the 36 reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    hex::append_byte(id, bytes[i]);
  }
  return id;
}

namespace {

// Routes at most batch_messages messages as one unit (see route).
std::vector<InboundOutcome> route_unit(const HistoryStore& history, const SpoolStore& spools,
                                       std::span<const InboundMessage> messages) {
  std::vector<InboundOutcome> outcomes(messages.size());
  std::vector<Prepared> prepared;
  prepared.reserve(messages.size());
  std::vector<std::size_t> todo;
  // Duplicates of a message earlier in this batch share its fate: index of that message.
  std::map<std::size_t, std::size_t> copy_of;
  std::map<std::pair<std::string, std::string>, std::size_t> first_seen;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Duplicates and refused messages are prepared too, so that one index serves `messages`,
    // `outcomes` and `prepared` alike.
    prepared.push_back(prepare(messages[i], outcomes[i]));
    InboundOutcome& o = outcomes[i];
    if (history.logged(o.from, Direction::In, o.msg_id)) {
      o.duplicate = true;
    } else if (auto [it, fresh] = first_seen.try_emplace({o.from, o.msg_id}, i); !fresh) {
      copy_of[i] = it->second;
    } else if (auto refusal = too_large(prepared.back())) {
      o.refusal = std::move(refusal);
    } else {
      todo.push_back(i);
    }
  }
  auto settle = [&](const std::vector<std::size_t>& which, const Result<Fanout>& stored) {
    for (std::size_t i : which) {
      if (!stored) {
        outcomes[i].refusal = stored.error();
        continue;
      }
      outcomes[i].devices = stored->devices;
      outcomes[i].skipped = stored->skipped;
    }
  };
  if (!todo.empty()) {
    auto stored = store(history, spools, prepared, todo);
    // A single message that failed is not tried again, since the second attempt would be the same
    // unit. With several, each becomes a unit of its own, and only those that fail again keep an
    // error.
    if (stored || todo.size() == 1) {
      settle(todo, stored);
    } else {
      for (std::size_t i : todo)
        settle({i}, store(history, spools, prepared, {i}));
    }
  }
  // This must come after settling, when the originals have their final result. `first_seen` keeps
  // the first index, so an original is never itself a copy and one pass is enough.
  for (const auto& [copy, original] : copy_of) {
    outcomes[copy].refusal = outcomes[original].refusal;
    outcomes[copy].duplicate = !outcomes[original].refusal.has_value();
  }
  return outcomes;
}

}  // namespace

std::vector<InboundOutcome> route(const HistoryStore& history, const SpoolStore& spools,
                                  std::span<const InboundMessage> messages) {
  // One routing at a time: the duplicate check and the writes that follow it must not interleave
  // with another's, or a message sent twice at once would be queued twice.
  static std::mutex one_at_a_time;
  // Held across all units of the call, so a later unit sees what an earlier one logged, and a
  // repeat that falls into another unit is caught by the history check.
  std::lock_guard lock(one_at_a_time);
  // Units of at most batch_messages, which is what finish_interrupted relies on.
  std::vector<InboundOutcome> outcomes;
  outcomes.reserve(messages.size());
  // 600 messages go as units of 256, 256 and 88; an empty span gives no unit and an empty result.
  for (std::size_t at = 0; at < messages.size(); at += batch_messages) {
    auto unit = route_unit(history, spools,
                           messages.subspan(at, std::min(batch_messages, messages.size() - at)));
    std::move(unit.begin(), unit.end(), std::back_inserter(outcomes));
  }
  return outcomes;
}

InboundOutcome inbound(const HistoryStore& history, const SpoolStore& spools,
                       const InboundMessage& message) {
  // One message gives exactly one outcome, so front() is valid.
  return std::move(route(history, spools, std::span(&message, 1)).front());
}

// Refusal is tested before duplicate and decides the final line; the skipped queue files are named
// first in every case.
std::vector<std::string> report_lines(const InboundOutcome& outcome) {
  std::vector<std::string> lines;
  for (const auto& device : outcome.skipped)
    lines.push_back("spool of device " + device + " is not a regular file; not queued there");
  if (outcome.refusal)
    lines.push_back("inbound from=" + outcome.from + " refused: " + outcome.refusal->message);
  else if (outcome.duplicate)
    lines.push_back("inbound from=" + outcome.from + " already stored: msg_id " + outcome.msg_id);
  else
    lines.push_back("inbound from=" + outcome.from + " spooled to " +
                    std::to_string(outcome.devices) + " device(s)");
  return lines;
}

// The thread starts while the members are being initialized. It is declared last in the class, so
// the mutex, the condition variable, the queue and the flag exist before run touches them; moving
// it up would break that.
InboundRouter::InboundRouter(std::shared_ptr<const HistoryStore> history,
                             std::shared_ptr<const SpoolStore> spools)
    : history_(std::move(history)), spools_(std::move(spools)), thread_([this] { run(); }) {}

InboundRouter::~InboundRouter() {
  stop();
}

void InboundRouter::submit(std::vector<InboundMessage> messages, Done done) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      queue_.push_back(Job{std::move(messages), std::move(done)});
      wake_.notify_one();
      return;
    }
  }
  // Reached only after stop, with the lock already released, so `done` runs on the caller's thread
  // and may itself call submit without deadlock.
  std::vector<InboundOutcome> refused(messages.size());
  for (auto& o : refused)
    o.refusal = Error::other("the host is stopping");
  done(std::move(refused));
}

void InboundRouter::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake_.notify_one();
  }
  // A callback may call stop on the router's own thread, which cannot join itself. In that case
  // only the flag is set, and the thread stays joinable for a later call from elsewhere.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void InboundRouter::run() {
  for (;;) {
    std::vector<Job> jobs;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // An empty queue here means that stopping was requested. Jobs still waiting at that point
      // are routed first, and the loop ends on a later pass.
      if (queue_.empty()) return;
      // Everything that arrived while the last batch was written goes into this one.
      std::size_t messages = 0;
      // Jobs are taken whole. The first is accepted whatever its size, or one of more than
      // batch_messages would never leave the queue; route splits it. After a job of 200, one of 56
      // still joins, while one of 57 waits for the next pass.
      while (!queue_.empty() &&
             (jobs.empty() || messages + queue_.front().messages.size() <= batch_messages)) {
        messages += queue_.front().messages.size();
        jobs.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    std::vector<InboundMessage> batch;
    for (auto& job : jobs)
      std::move(job.messages.begin(), job.messages.end(), std::back_inserter(batch));
    // Routing happens without holding `mu_`, so submit can go on queueing during the writes.
    std::vector<InboundOutcome> outcomes = route(*history_, *spools_, batch);
    auto next = outcomes.begin();
    for (auto& job : jobs) {
      // The messages were moved out one by one, which leaves the vector's length unchanged, so it
      // still tells how many outcomes belong to this job.
      const auto n = static_cast<std::ptrdiff_t>(job.messages.size());
      job.done(std::vector<InboundOutcome>(std::make_move_iterator(next),
                                           std::make_move_iterator(next + n)));
      next += n;
    }
  }
}

}  // namespace linkhost
