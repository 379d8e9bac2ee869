// The inbound router: gives each message that reaches the host from the network its message id,
// queues it for every registered device and logs it in the sender's history, and says what
// became of it so that the caller can acknowledge and report it.
//
//   auto message = parse_inbound_line(R"({"headers":[["from","bob"]],"body":"hi"})");
//   InboundRouter router(history, spools);              // its own thread, shared syncs
//   router.submit({*message}, [](std::vector<InboundOutcome> o) { /* acknowledge */ });
//   std::string id = mint();  // "3f2b8c1e-9d4a-4b7e-a1c2-5e6f7a8b9c0d"
//
// A message is queued before it is logged, as one unit under the spool store's lock, and its
// sender's log is made (empty) before either: after a crash at any moment no message is in a
// history log without being in the queue of every device that was paired when it was logged, and
// finish_interrupted completes the messages a crash left queued but not logged. A message already
// logged is acknowledged as stored and not queued again, so that a writer may safely send again
// what it has no acknowledgement for.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "history/history.hpp"
#include "spool/spool.hpp"

namespace linkhost {

// A batch routes at most this many messages as one unit, so that its writes stay a few megabytes
// at most; finish_interrupted relies on it.
inline constexpr std::size_t batch_messages = 256;

// One message from the network, as the embedding program hands it over.
struct InboundMessage {
  std::vector<std::pair<std::string, std::string>> headers;  // in order; names may repeat
  std::string body;
};

// What became of one message.
struct InboundOutcome {
  std::string msg_id;
  std::string from;
  // Set when the message is not stored (it is not queued or logged anywhere); the writer may
  // send it again later when the reason is passing, such as a full disk.
  std::optional<Error> refusal;
  // Stored earlier: logged already, so not queued again.
  bool duplicate = false;
  // The devices it was queued for.
  std::size_t devices = 0;
  // Queue files passed over for not being regular files.
  std::vector<std::string> skipped;
};

// Decodes one inbound line: a JSON object {"headers":[[name,value],...],"body":text}, headers as
// name/value pairs of strings in order; other members are skipped. The error says why a line is
// not such an object.
[[nodiscard]] Result<InboundMessage> parse_inbound_line(std::string_view line);

// The value of the first header named exactly `name` (case-sensitive); nothing when none is.
std::optional<std::string> header(const InboundMessage& message, std::string_view name);

// A new message id: a random UUID version 4 as 36 lowercase characters (8-4-4-4-12 hexadecimal
// digits), from the operating system's secure random source. Safe from any thread.
std::string mint();

// Routes `messages` in order as one unit, with one write and one sync per file. Each gets its id
// (the "msg-id" of its "json" header's payload, else mint()); a direction-In row for the history
// of its "from" header ("?" when absent) and a SpoolEntry (kind from "type", "msg" when absent)
// for every registered device. A message whose id is already logged as inbound from its sender
// (or earlier in `messages`) is a duplicate; one whose row or entry would not fit in a frame is
// refused. When writing fails, each message is tried once more on its own, so that one message's
// fault costs the others nothing; what still fails is refused with the error, and nothing of it
// is kept. Safe from any thread; relies on the stores' own locks.
std::vector<InboundOutcome> route(const HistoryStore& history, const SpoolStore& spools,
                                  std::span<const InboundMessage> messages);

// Routes one message (see route).
InboundOutcome inbound(const HistoryStore& history, const SpoolStore& spools,
                       const InboundMessage& message);

// The acknowledgement of an outcome, without a line feed: {"stored":"<msg_id>"} (also for a
// duplicate) or {"refused":"<reason>"}.
std::string acknowledgement(const InboundOutcome& outcome);

// The acknowledgement of a line refused before routing: {"refused":"<reason>"}.
std::string refused_acknowledgement(std::string_view reason);

// The standard-error lines that report an outcome: "inbound from=<from> spooled to <n>
// device(s)", "inbound from=<from> already stored: msg_id <id>" or "inbound from=<from> refused:
// <reason>", after a line for each queue file passed over.
std::vector<std::string> report_lines(const InboundOutcome& outcome);

// Completes the messages that a crash left in some queues but not in their sender's history: each
// is queued for the registered devices that lack it, then logged. Only the last batch_messages
// entries of each queue are looked at (what a crash can leave unfinished), and only senders whose
// log exists: a log deleted by hand is not made again from the queues. Call at start, before
// anything is routed, and with the drains of the devices held. Returns the lines that report what
// it did.
std::vector<std::string> finish_interrupted(const HistoryStore& history, const SpoolStore& spools);

// Routes messages on a thread of its own, in the order they are submitted. Messages that arrive
// while a batch is being written are written together as the next batch and share its syncs;
// each is answered only after the sync that covers it.
class InboundRouter {
 public:
  using Done = std::function<void(std::vector<InboundOutcome>)>;

  InboundRouter(std::shared_ptr<const HistoryStore> history,
                std::shared_ptr<const SpoolStore> spools);
  // Routes what was submitted, then ends the thread.
  ~InboundRouter();
  InboundRouter(const InboundRouter&) = delete;
  InboundRouter& operator=(const InboundRouter&) = delete;

  // Queues `messages` after everything submitted before; `done` receives their outcomes in the
  // same order, on the router's thread (it should only hand them on). After stop, messages are
  // refused at once.
  void submit(std::vector<InboundMessage> messages, Done done);

  // Routes what was submitted, then ends the thread. Idempotent.
  void stop();

 private:
  struct Job {
    std::vector<InboundMessage> messages;
    Done done;
  };

  void run();

  std::shared_ptr<const HistoryStore> history_;
  std::shared_ptr<const SpoolStore> spools_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job> queue_;  // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace linkhost
