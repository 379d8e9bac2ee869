/*
 * Answers the commands that arrive on the daemon's control socket, and holds the client side that
 * sends them. On the daemon's side a connection is checked for its user, one line is read, answer
 * picks the command, and the JSON it returns goes back as one line. Work that reads or removes
 * queues is spawned on host.stores, and the connection's coroutine waits for it there. On the
 * client's side ask_control runs an event loop of its own until the reply or the time limit comes.
 * Commands that fail still answer, with an object holding "error".
 */
#include "control.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "base/defaults.hpp"
#include "base/host_port.hpp"
#include "base/log.hpp"
#include "connection.hpp"
#include "follow/follow_hub.hpp"
#include "host.hpp"
#include "link/credentials.hpp"
#include "link/drain_gate.hpp"
#include "link/identity.hpp"
#include "link/link_state.hpp"
#include "link/run_queue.hpp"
#include "link/push_relay.hpp"
#include "push/subscription_store.hpp"
#include "spool/spool.hpp"

namespace linkhost {
namespace {

using namespace std::chrono_literals;
using local = asio::local::stream_protocol;
using json = nlohmann::ordered_json;

// An indent of -1 keeps the object on one line, and line feeds inside strings are escaped, so the
// one added here is the only one and can end the message. Invalid UTF-8, say in a device name, is
// replaced; the default handler would throw and leave the peer without an answer.
std::string line_of(const json& answer) {
  return answer.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

json failure(std::string message) {
  return json{{"error", std::move(message)}};
}

// Whether the peer of `socket` runs as this process's user.
bool same_user(local::socket& socket) {
  ucred peer{};
  socklen_t size = sizeof peer;
  // When the credentials cannot be read the peer counts as another user. The match is exact, so
  // even root (uid 0) is refused by a daemon running as uid 1000.
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
    return false;
  return peer.uid == ::geteuid();
}

// What became of the pushes since the start: by outcome, the retries, the subscriptions removed
// as gone and the pushes dropped as too many were under way.
json push_counts(const Host& host) {
  json counts = json::object();
  if (!host.pushes) return counts;
  const PushRelay::Counts c = host.pushes->counts();
  // Outcomes that never happened are listed too, with 0, so a reader finds the same keys each time
  // pushes are on. With pushes off the object is empty.
  for (std::size_t i = 0; i < push::outcome_count; ++i)
    counts[std::string(push::outcome_name(static_cast<push::Outcome>(i)))] = c.sends.outcomes[i];
  counts["retries"] = c.sends.retries;
  counts["removed"] = c.removed;
  counts["dropped"] = c.dropped;
  return counts;
}

// The push hosts allowed besides the known services, and the CA trusted for them.
json push_services(const Host& host) {
  json allowed = json::array();
  for (const HostPort& entry : host.state.push_allowed)
    allowed.push_back(host_port_text(entry));
  json services{{"allowed", std::move(allowed)}};
  if (host.push_ca) services["ca"] = host.push_ca->string();
  return services;
}

// Where the page listens and the address phones open; null without a page.
json web_facts(const Host& host) {
  if (!host.web_facts) return nullptr;
  json web{{"listening", host.web_facts->listening}, {"address", host.web_facts->address}};
  if (host.web_facts->url) web["web_url"] = *host.web_facts->url;
  return web;
}

json status(Host& host) {
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now() - host.started);
  std::size_t connected = 0;
  if (host.state.credentials)
    for (const auto& record : host.state.credentials->devices())
      connected += host.device_links.addresses(record.name).empty() ? 0 : 1;
  // The two counters are read one after the other and may change in between. They are unsigned, so
  // the std::min below keeps the phone count from wrapping: open 1 and browsers 2 give 0, not a
  // huge number.
  const std::size_t open = host.phones_open.load(), browsers = host.browsers_open.load();
  json follows = json::array();
  for (const auto& follow : host.state.follow->followed())
    follows.push_back(
        {{"endpoint", follow.endpoint}, {"followers", follow.followers}, {"child", follow.child}});
  const RunQueue& runs = *host.serving.vorn_runs;
  const RunQueue::Load load = runs.load();
  json errors = json::array();
  for (const auto& noted : host.state.log->noted())
    errors.push_back({{"kind", noted.kind},
                      {"text", noted.text},
                      {"at_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                    noted.at.time_since_epoch())
                                    .count()},
                      {"count", noted.count}});
  // "connections" covers phones and browsers but not inbound ones, which appear only under
  // "connections_by_kind". "shared_token" is a boolean, whether there is one; the token itself is
  // not in the answer.
  return json{{"version", std::string(defaults::host_version)},
              {"uptime_s", uptime.count()},
              {"listeners", host.listeners},
              {"connections", open},
              {"connections_by_kind",
               {{"phone", open - std::min(open, browsers)},
                {"browser", browsers},
                {"inbound", host.inbound_open.load()}}},
              {"devices_connected", connected},
              {"shared_token", host.state.credentials && host.state.credentials->shared()},
              {"follows", std::move(follows)},
              {"vorn_runs",
               {{"running", load.running},
                {"waiting", load.waiting},
                {"max_running", runs.max_runs()},
                {"max_waiting", runs.max_waiting()}}},
              {"inbound",
               {{"acknowledged", host.inbound_acknowledged.load()},
                {"refused", host.inbound_refused.load()}}},
              {"last_errors", std::move(errors)},
              {"push", push_counts(host)},
              {"push_services", push_services(host)},
              {"web", web_facts(host)}};
}

// Jobs for the store executor: coroutines with their arguments by value.
// Removes the device's push subscriptions, then its queue; says whether it had a queue.
asio::awaitable<Result<bool>> remove_queue(std::shared_ptr<const SpoolStore> spools,
                                           std::shared_ptr<push::SubscriptionStore> subscriptions,
                                           std::string device) {
  // The subscriptions go first, and a failure returns before the queue is touched, so the queue is
  // still there for another try. Without a subscription store this step is skipped.
  if (subscriptions)
    if (auto removed = subscriptions->remove_device(device); !removed)
      co_return fail(Error::io("cannot remove the push subscriptions: " + removed.error().message));
  co_return spools->remove_device(device);
}

asio::awaitable<json> list_devices(Host& host) {
  // device_listing returns finished text; it is parsed back so that this command, like the others,
  // hands a JSON value to line_of. The listing reads the queues and blocks, so this coroutine
  // belongs on host.stores.
  co_return json::parse(
      device_listing(host.state.credentials.get(), *host.state.spools, &host.device_links));
}

json pairing(Host& host) {
  const std::string payload = host.pairing_payload();
  json answer{{"payload", payload}};
  if (host.web_pairing) answer["web"] = host.web_pairing(payload);
  return answer;
}

// Unpairs `device`: its credential goes, its connections close at once, and once no drain of it
// is under way (one whose frame was written commits nothing now) its queue goes too.
asio::awaitable<json> unpair(Host& host, std::string device) {
  LinkState& state = host.state;
  bool had_credential = false;
  if (state.credentials) {
    // The credential goes first: were the links closed before it, the device could connect again
    // with a credential that still held. A failure here ends the command with links and queue
    // untouched.
    auto removed = state.credentials->unpair(device);
    if (!removed) co_return failure("cannot update the device list: " + removed.error().message);
    had_credential = *removed;
  }
  const std::size_t closed = host.device_links.close(device);
  // Waits for a drain of this device that is under way. The guard lives until this coroutine
  // returns, so the device's gate stays held while the queue is removed on the other executor.
  DrainGate::Guard held = co_await state.drains->acquire(device);
  auto removal = remove_queue(state.spools, state.subscriptions, device);
  auto [crash, queue] = co_await asio::co_spawn(host.stores, std::move(removal), use_tuple);
  // Two kinds of failure come back: an exception that left the job, and an error that the job
  // returned.
  if (crash) co_return failure("cannot remove the queue: " + describe_failure(crash));
  if (!queue) co_return failure(queue.error().message);
  // Only now is it known that the name meant nothing, as a device may have a queue without a
  // credential. Such a device is unpaired like any other; only a name with neither is an error.
  if (!had_credential && !*queue) co_return failure("no paired device named " + device);
  print_line("unpaired device " + device + (closed ? ", its connections closed" : ""));
  co_return json{{"unpaired", device}, {"connections_closed", closed}};
}

json rotate(Host& host) {
  // The new token is written before the one in memory changes. If the write fails, the running
  // daemon keeps accepting what it accepted before, and the caller gets the error. The payload
  // returned at the end is built after the change.
  auto token = rotate_token(host.state_dir);
  if (!token) return failure("cannot write a new token: " + token.error().message);
  if (host.state.credentials) host.state.credentials->rotate(*token);
  print_line("pairing codes and the shared token replaced");
  return pairing(host);
}

// `line` is a reference held across suspensions, so the caller has to keep the string alive until
// the answer is there; serve_control keeps it in its own frame.
asio::awaitable<json> answer(Host& host, const std::string& line) {
  const json request = json::parse(line, nullptr, /*allow_exceptions=*/false);
  // Text that is not JSON parses to a discarded value, which is no object, and so ends here as
  // well. The order of the tests matters: reading a missing key of a const object with [] is
  // undefined, so contains() comes before it.
  if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string())
    co_return failure("bad request: expected a JSON object with a \"cmd\"");
  const std::string cmd = request["cmd"].get<std::string>();
  if (cmd == "qr") co_return pairing(host);
  if (cmd == "status") co_return status(host);
  if (cmd == "devices") {
    auto [crash, list] = co_await asio::co_spawn(host.stores, list_devices(host), use_tuple);
    co_return crash ? failure("cannot list the devices: " + describe_failure(crash)) : list;
  }
  if (cmd == "rotate-token") co_return rotate(host);
  if (cmd == "unpair") {
    if (!request.contains("device") || !request["device"].is_string())
      co_return failure("bad request: unpair needs a \"device\"");
    auto unpairing = unpair(host, request["device"].get<std::string>());
    json answered = co_await std::move(unpairing);
    co_return answered;
  }
  co_return failure("unknown command: " + cmd);
}

asio::awaitable<void> serve_control(Host& host, local::socket socket) {
  // Ten seconds cover the whole visit: request, work and reply. When they are over the socket
  // closes and a pending read or write fails. A command already running is not cancelled by this:
  // an unpair goes on to its end and only its reply is lost.
  asio::steady_timer deadline(socket.get_executor(), 10s);
  deadline.async_wait([&socket](error_code ec) {
    if (!ec) socket.close(ec);
  });
  if (!same_user(socket)) {
    // Static, so that the limit spans connections. A local one would start afresh with each
    // refused peer and print every time. The note in the log is made for each refusal.
    static Throttled refusals(std::chrono::seconds(10));
    constexpr std::string_view refused = "control socket: refused a connection of another user";
    host.state.log->note("control", refused);
    refusals.print(refused);
    const std::string refusal =
        line_of(failure("refused: the control socket serves only the user running linkhost"));
    co_await asio::async_write(socket, asio::buffer(refusal), use_tuple);
    co_return;
  }
  // The buffer's size is the limit on a request: when 64 KiB hold no line feed the read fails, and
  // the connection closes without an answer.
  asio::streambuf buffer(control_line_limit);
  auto [ec, n] = co_await asio::async_read_until(socket, buffer, '\n', use_tuple);
  if (ec) co_return;
  // `n` counts up to and including the line feed, which the JSON parser skips as white space.
  // Bytes that came after it stay in the buffer and are ignored, so a connection carries one
  // request.
  std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
  auto answering = answer(host, line);
  const std::string reply = line_of(co_await std::move(answering));
  co_await asio::async_write(socket, asio::buffer(reply), use_tuple);
  deadline.cancel();
}

// Writes `line` and reads one line back (without its line feed); nothing when the socket ends
// or fails first. A daemon that refuses the peer answers without reading: its answer is read all
// the same.
asio::awaitable<std::optional<std::string>> exchange(local::socket& socket, std::string line) {
  co_await asio::async_write(socket, asio::buffer(line), use_tuple);
  asio::streambuf buffer(control_line_limit);
  auto [ec, n] = co_await asio::async_read_until(socket, buffer, '\n', use_tuple);
  if (ec) co_return std::nullopt;
  // `n` includes the line feed: for "{}" and a line feed it is 3, and the two characters before it
  // are returned.
  co_return std::string(asio::buffers_begin(buffer.data()),
                        asio::buffers_begin(buffer.data()) + n - 1);
}

// The exchange, given up (nothing) once `within` has passed.
asio::awaitable<std::optional<std::string>> exchange_within(local::socket& socket, std::string line,
                                                            std::chrono::milliseconds within) {
  asio::steady_timer deadline(socket.get_executor(), within);
  auto talking = exchange(socket, std::move(line));
  // Whichever ends first cancels the other. An exchange that fails counts as ended, so a daemon
  // that closes the connection early gives an empty result at once instead of using up the time.
  auto race = std::move(talking) || deadline.async_wait(use_awaitable);
  auto first = co_await std::move(race);
  if (first.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

}  // namespace

std::string device_listing(const Credentials* credentials, const SpoolStore& spools,
                           const DeviceLinks* links) {
  std::map<std::string, DeviceRecord> all;
  if (credentials)
    for (auto& record : credentials->devices())
      all[record.name] = record;
  // Adds devices that have only a queue. A name already present keeps its credential record, as
  // try_emplace leaves it alone; a new one gets zero times, which the tests below leave out of the
  // answer. The map gives the order by name.
  for (const auto& name : spools.devices())
    all.try_emplace(name, DeviceRecord{name, 0, 0});
  json list = json::array();
  for (const auto& [name, record] : all) {
    json device{{"name", name}, {"credential", credentials && credentials->paired(name)}};
    if (record.paired_ms) device["paired_ms"] = record.paired_ms;
    if (record.last_seen_ms) device["last_seen_ms"] = record.last_seen_ms;
    if (links) device["connected"] = links->addresses(name);
    if (auto waiting = spools.pending(name)) {
      device["waiting"] = *waiting;
      std::uint64_t oldest = 0;
      (void)spools.walk_back(name, [&](const link_proto::SpoolEntry& entry) {
        // Each entry visited overwrites the last, so the value is that of the entry where the walk
        // ends: times 300, 200 and 100 visited in that order leave 100.
        oldest = entry.ts_ms;
        return true;
      });
      // An empty queue has no oldest entry, and the 0 from above would read as a time.
      if (*waiting > 0) device["oldest_ms"] = oldest;
    } else {
      // A queue that cannot be read marks its own device only; the others are still listed.
      device["unreadable"] = waiting.error().message;
    }
    list.push_back(std::move(device));
  }
  return line_of(json{{"devices", std::move(list)}});
}

Result<std::unique_ptr<local::acceptor>> listen_control(Host& host,
                                                        const std::filesystem::path& path) {
  return listen_private_socket(host, path, "control socket");
}

// The loop keeps both references for as long as it runs, so the host and the acceptor must outlive
// it.
asio::awaitable<void> accept_control(Host& host, local::acceptor& acceptor) {
  auto accepting = accept_local(host, acceptor, "control", serve_control);
  co_await std::move(accepting);
}

Result<std::optional<std::string>> ask_control(const std::filesystem::path& path,
                                               const std::string& request,
                                               std::chrono::milliseconds within) {
  asio::io_context io;
  local::socket socket(io);
  error_code ec;
  socket.connect(local::endpoint(path.string()), ec);
  // A missing socket file, or one left behind with nobody listening, means that no daemon runs,
  // and the caller gets an empty value rather than an error. Other failures, such as a denied
  // permission, are errors.
  if (ec == asio::error::not_found || ec == asio::error::connection_refused ||
      ec == boost::system::errc::no_such_file_or_directory)
    return std::optional<std::string>();
  if (ec)
    return fail(Error::io("cannot reach the daemon at " + path.string() + ": " + ec.message()));
  std::optional<std::string> answer;
  std::string failure = "did not answer";
  auto asking = exchange_within(socket, request + "\n", within);
  // The handler writes to the locals by reference. That works because io.run() returns only when
  // no work is left, so both are settled before they are read. After an exception the line is
  // empty too, and `failure` says why.
  asio::co_spawn(io, std::move(asking),
                 [&](std::exception_ptr thrown, std::optional<std::string> line) {
                   if (thrown) failure = "failed: " + describe_failure(thrown);
                   answer = std::move(line);
                 });
  io.run();
  if (!answer) return fail(Error::io("the daemon at " + path.string() + " " + failure));
  return answer;
}

}  // namespace linkhost
