#include "control.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "base/defaults.hpp"
#include "base/log.hpp"
#include "host.hpp"
#include "link/credentials.hpp"
#include "link/drain_gate.hpp"
#include "link/identity.hpp"
#include "link/link_state.hpp"
#include "link/push_relay.hpp"
#include "push/subscription_store.hpp"
#include "spool/spool.hpp"

namespace linkhost {
namespace {

using namespace std::chrono_literals;
using local = asio::local::stream_protocol;
using json = nlohmann::ordered_json;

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
  for (std::size_t i = 0; i < push::outcome_count; ++i)
    counts[std::string(push::outcome_name(static_cast<push::Outcome>(i)))] = c.sends.outcomes[i];
  counts["retries"] = c.sends.retries;
  counts["removed"] = c.removed;
  counts["dropped"] = c.dropped;
  return counts;
}

json status(Host& host) {
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now() - host.started);
  std::size_t connected = 0;
  if (host.state.credentials)
    for (const auto& record : host.state.credentials->devices())
      connected += host.device_links.addresses(record.name).empty() ? 0 : 1;
  return json{{"version", std::string(defaults::host_version)},
              {"uptime_s", uptime.count()},
              {"listeners", host.listeners},
              {"connections", host.phones_open.load()},
              {"devices_connected", connected},
              {"shared_token", host.state.credentials && host.state.credentials->shared()},
              {"push", push_counts(host)}};
}

// Jobs for the store executor: coroutines with their arguments by value.
// Removes the device's push subscriptions, then its queue; says whether it had a queue.
asio::awaitable<Result<bool>> remove_queue(std::shared_ptr<const SpoolStore> spools,
                                           std::shared_ptr<push::SubscriptionStore> subscriptions,
                                           std::string device) {
  if (subscriptions)
    if (auto removed = subscriptions->remove_device(device); !removed)
      co_return fail(Error::io("cannot remove the push subscriptions: " + removed.error().message));
  co_return spools->remove_device(device);
}

asio::awaitable<json> list_devices(Host& host) {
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
    auto removed = state.credentials->unpair(device);
    if (!removed) co_return failure("cannot update the device list: " + removed.error().message);
    had_credential = *removed;
  }
  const std::size_t closed = host.device_links.close(device);
  DrainGate::Guard held = co_await state.drains->acquire(device);
  auto removal = remove_queue(state.spools, state.subscriptions, device);
  auto [crash, queue] = co_await asio::co_spawn(host.stores, std::move(removal), use_tuple);
  if (crash) co_return failure("cannot remove the queue: " + describe_failure(crash));
  if (!queue) co_return failure(queue.error().message);
  if (!had_credential && !*queue) co_return failure("no paired device named " + device);
  print_line("unpaired device " + device + (closed ? ", its connections closed" : ""));
  co_return json{{"unpaired", device}, {"connections_closed", closed}};
}

json rotate(Host& host) {
  auto token = rotate_token(host.state_dir);
  if (!token) return failure("cannot write a new token: " + token.error().message);
  if (host.state.credentials) host.state.credentials->rotate(*token);
  print_line("pairing codes and the shared token replaced");
  return pairing(host);
}

asio::awaitable<json> answer(Host& host, const std::string& line) {
  const json request = json::parse(line, nullptr, /*allow_exceptions=*/false);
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
  asio::steady_timer deadline(socket.get_executor(), 10s);
  deadline.async_wait([&socket](error_code ec) {
    if (!ec) socket.close(ec);
  });
  if (!same_user(socket)) {
    static Throttled refusals(std::chrono::seconds(10));
    refusals.print("control socket: refused a connection of another user");
    const std::string refusal =
        line_of(failure("refused: the control socket serves only the user running linkhost"));
    co_await asio::async_write(socket, asio::buffer(refusal), use_tuple);
    co_return;
  }
  asio::streambuf buffer(control_line_limit);
  auto [ec, n] = co_await asio::async_read_until(socket, buffer, '\n', use_tuple);
  if (ec) co_return;
  std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
  auto answering = answer(host, line);
  const std::string reply = line_of(co_await std::move(answering));
  co_await asio::async_write(socket, asio::buffer(reply), use_tuple);
  deadline.cancel();
}

}  // namespace

std::string device_listing(const Credentials* credentials, const SpoolStore& spools,
                           const DeviceLinks* links) {
  std::map<std::string, DeviceRecord> all;
  if (credentials)
    for (auto& record : credentials->devices())
      all[record.name] = record;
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
        oldest = entry.ts_ms;
        return true;
      });
      if (*waiting > 0) device["oldest_ms"] = oldest;
    } else {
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

asio::awaitable<void> accept_control(Host& host, local::acceptor& acceptor) {
  Throttled failures(1s);
  while (!host.stopping) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(host.io), use_tuple);
    if (ec == asio::error::operation_aborted || host.stopping) break;
    if (ec) {
      co_await pause_after_accept_failure(ec, "control accept", failures);
      continue;
    }
    const auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_control(host, std::move(socket)), report("control connection"));
  }
}

Result<std::optional<std::string>> ask_control(const std::filesystem::path& path,
                                               const std::string& request,
                                               std::chrono::milliseconds within) {
  asio::io_context io;
  local::socket socket(io);
  error_code ec;
  socket.connect(local::endpoint(path.string()), ec);
  if (ec == asio::error::not_found || ec == asio::error::connection_refused ||
      ec == boost::system::errc::no_such_file_or_directory)
    return std::optional<std::string>();
  if (ec)
    return fail(Error::io("cannot reach the daemon at " + path.string() + ": " + ec.message()));
  std::optional<std::string> answer;
  auto exchange = [&]() -> asio::awaitable<void> {
    const std::string line = request + "\n";
    // A daemon that refuses the peer answers without reading: its answer is read all the same.
    co_await asio::async_write(socket, asio::buffer(line), use_tuple);
    asio::streambuf buffer(control_line_limit);
    auto [read_ec, n] = co_await asio::async_read_until(socket, buffer, '\n', use_tuple);
    if (read_ec) co_return;
    answer.emplace(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n - 1);
  };
  asio::co_spawn(io, exchange(), asio::detached);
  io.run_for(within);
  if (!answer) return fail(Error::io("the daemon at " + path.string() + " did not answer"));
  return answer;
}

}  // namespace linkhost
