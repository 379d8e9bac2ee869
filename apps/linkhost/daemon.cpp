#include "daemon.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <set>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "control.hpp"
#include "follow/follow_hub.hpp"
#include "history/history.hpp"
#include "host.hpp"
#include "inbound_feed.hpp"
#include "link/arrivals.hpp"
#include "link/credentials.hpp"
#include "link/drain_gate.hpp"
#include "link/identity.hpp"
#include "link/push_relay.hpp"
#include "link/run_queue.hpp"
#include "pairing.hpp"
#include "phones.hpp"
#include "push/sender.hpp"
#include "push/subscription_store.hpp"
#include "push/vapid.hpp"
#include "route/route.hpp"
#include "spool/spool.hpp"
#include "tls/tls.hpp"
#include "vorn/process_runner.hpp"
#include "web.hpp"

namespace linkhost {

std::function<void(std::exception_ptr)> report(std::string what) {
  return [what = std::move(what)](std::exception_ptr failure) {
    if (failure) print_line(what + " failed: " + describe_failure(failure));
  };
}

void log_failure(Host& host, std::string_view kind, std::string_view line) {
  host.state.log->note(kind, line);
  host.state.log->line(line);
}

asio::awaitable<void> pause_after_accept_failure(const error_code& ec, std::string_view what,
                                                 Throttled& said) {
  const std::string line =
      std::string(what) + " failed: " + ec.message() + "; trying again shortly";
  Log::standard_error()->note("accept", line);
  said.print(line);
  asio::steady_timer pause(co_await asio::this_coro::executor, accept_pause);
  co_await pause.async_wait(use_tuple);
}

Result<std::unique_ptr<asio::local::stream_protocol::acceptor>> listen_private_socket(
    Host& host, const std::filesystem::path& path, std::string_view what) {
  using local = asio::local::stream_protocol;
  std::error_code fs_ec;
  if (std::filesystem::is_socket(std::filesystem::symlink_status(path, fs_ec))) {
    local::socket probe(host.io);
    error_code ec;
    probe.connect(local::endpoint(path.string()), ec);
    if (!ec)
      return fail(
          Error::io("another host is serving the " + std::string(what) + " " + path.string()));
    std::filesystem::remove(path, fs_ec);
  } else if (std::filesystem::exists(std::filesystem::symlink_status(path, fs_ec))) {
    return fail(Error::io(path.string() + " exists and is not a socket"));
  }
  if (path.string().size() >= sizeof(sockaddr_un::sun_path))
    return fail(Error::io(std::string(what) + " path too long: " + path.string()));
  auto acceptor = std::make_unique<local::acceptor>(asio::make_strand(host.io));
  error_code ec;
  acceptor->open(local(), ec);
  const mode_t old_mask = ::umask(0077);
  if (!ec) acceptor->bind(local::endpoint(path.string()), ec);
  ::umask(old_mask);
  if (!ec && ::chmod(path.c_str(), 0600) != 0)
    ec = error_code(errno, boost::system::system_category());
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(Error::io("cannot listen on " + path.string() + ": " + ec.message()));
  return acceptor;
}

namespace {

std::string octal(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

// Web Push: the VAPID key (made once), the subscriptions, the sender and the relay that sends
// the pushes. Any failure names what failed.
[[nodiscard]] Result<void> assemble_push(Host& host, const DaemonOptions& options) {
  std::vector<HostPort> allowed;
  for (const std::string& entry : options.push_allow) {
    auto parsed = push::parse_allow_entry(entry);
    if (!parsed)
      return fail(Error::invalid_data("--push-allow " + entry + ": " + parsed.error().message));
    allowed.push_back(std::move(*parsed));
  }
  auto content = push::parse_content(options.push_content);
  if (!content) return fail(Error::invalid_data("--push-content: " + content.error().message));
  if (!options.push_contact.empty())
    if (auto ok = push::check_contact(options.push_contact); !ok)
      return fail(Error::invalid_data("--push-contact: " + ok.error().message));
  auto key = push::VapidKey::load_or_create(options.state);
  if (!key) return fail(Error::io("cannot load the push key: " + key.error().message));
  auto subscriptions = push::SubscriptionStore::open(options.state);
  if (!subscriptions)
    return fail(Error::io("cannot open the push subscriptions: " + subscriptions.error().message));
  auto sender = push::PushSender::create(host.io.get_executor(), *key,
                                         {.allowed = allowed,
                                          .extra_ca = options.push_ca,
                                          .contact = options.push_contact,
                                          .content = *content,
                                          .ttl = options.push_ttl});
  if (!sender) return fail(Error::io("cannot send pushes: " + sender.error().message));
  host.state.push_key = key->public_key();
  host.state.subscriptions = *subscriptions;
  host.state.push_allowed = std::move(allowed);
  host.pushes = std::make_shared<PushRelay>(
      host.io.get_executor(), host.stores.get_executor(), std::move(*sender), *subscriptions,
      host.state.spools, host.state.log,
      PushRelay::Options{.delay = options.push_delay, .max_in_flight = options.max_pushes});
  // Said once phones have subscribed: a host nobody subscribed to sends no push.
  std::error_code ec;
  if (options.push_contact.empty() &&
      !std::filesystem::is_empty(options.state / paths::push_dir, ec) && !ec)
    print_line(
        "warning: no --push-contact: push services may refuse pushes that name no "
        "contact; pass --push-contact mailto:you@example.net (or an https: address)");
  return {};
}

// Builds the shared state and returns the host's identity. Any failure names what failed.
[[nodiscard]] Result<HostIdentity> assemble(Host& host, const DaemonOptions& options) {
  auto identity = load_or_create(options.state);
  if (!identity)
    return fail(Error::io("cannot load the host identity in " + options.state.string() + ": " +
                          identity.error().message));
  if (!options.plaintext) {
    auto tls = tls::server_context(identity->key.secret);
    if (!tls) return fail(Error::other("cannot set up TLS: " + tls.error().message));
    host.tls.emplace(std::move(*tls));
  }
  // Owner-only, whatever they were created with.
  for (const auto& dir :
       {options.state, options.state / paths::history_dir, options.state / paths::spool_dir}) {
    if (auto made = files::make_dirs(dir); !made)
      return fail(Error::io("cannot create " + dir.string() + ": " + made.error().message));
    auto tightened = files::make_private(dir);
    if (!tightened)
      return fail(Error::io("cannot restrict " + dir.string() + ": " + tightened.error().message));
    if (*tightened)
      print_line("permissions of " + dir.string() + " tightened from " + octal(**tightened) +
                 " to " + octal(**tightened & ~077u) +
                 ": it holds the host's secrets and messages");
  }
  auto history = HistoryStore::open(options.state);
  if (!history) return fail(Error::io("cannot open the history: " + history.error().message));
  auto spools = SpoolStore::open(options.state);
  if (!spools) return fail(Error::io("cannot open the spools: " + spools.error().message));
  host.runner = std::make_shared<ProcessRunner>(options.vorn, options.vorn_timeout);
  auto credentials = Credentials::open({.file = options.state / paths::devices_file,
                                        .shared_token = identity->token,
                                        .shared = options.shared_token,
                                        .code_ttl = options.pair_code_ttl});
  if (!credentials)
    return fail(Error::io("cannot load the device list: " + credentials.error().message));
  host.state.endpoint = options.endpoint;
  host.state.token = identity->token;
  host.state.credentials = *credentials;
  host.state_dir = options.state;
  host.state.max_devices = options.max_devices;
  host.state.runner = host.runner;
  host.state.history = *history;
  host.state.spools = *spools;
  host.state.follow = FollowHub::create(options.vorn, options.max_follows, options.follow_buffer);
  host.state.drains = std::make_shared<DrainGate>();
  host.state.arrivals = std::make_shared<Arrivals>();
  if (auto pushes = assemble_push(host, options); !pushes) return fail(pushes.error());
  host.router = std::make_unique<InboundRouter>(*history, *spools);
  host.serving = {.stores = host.stores.get_executor(),
                  .vorn_runs = std::make_shared<RunQueue>(options.max_vorn_runs),
                  .frame_timeout = options.frame_timeout,
                  .max_drain_wait = options.max_drain_wait,
                  .pending = std::make_shared<PendingBytes>(options.max_pending_bytes)};
  host.max_connections = options.max_connections;
  host.unauthenticated.limits = {
      .timeout = options.auth_timeout,
      .max = std::min(options.max_unauthenticated, options.max_connections),
      .per_address = options.max_unauthenticated_per_address};
  host.idle_timeout = options.idle_timeout;
  return identity;
}

// What standard output shows at start: the pairing payload or the page's pairing address (on a
// terminal with its QR code), as --qr asks (see show_pairings); with --no-qr, where the output may
// go to a journal that others read, only the node id, which is no secret.
void show_start(const HostIdentity& identity, const std::string& payload,
                const std::string& web_pairing, const DaemonOptions& options) {
  if (!options.no_qr)
    return show_pairings(payload, web_pairing, options.qr_shown, ::isatty(STDOUT_FILENO));
  const std::string line = "node id " + node_id(identity.key.public_key) +
                           " (the pairing payload: linkhost qr" +
                           (options.qr_file ? ", or " + options.qr_file->string() : "") + ")\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// What went wrong saving the last-seen times; empty when nothing did. A plain string: GCC 12
// warns falsely of an uninitialised error when a Result crosses co_spawn under the sanitizers.
asio::awaitable<std::string> save_job(std::shared_ptr<Credentials> credentials) {
  auto saved = credentials->save_if_changed();
  co_return saved ? std::string() : saved.error().message;
}

// The devices' last-seen times, written every `interval` when they changed, until the stop; the
// writing runs on the store pool.
asio::awaitable<void> save_last_seen(Host& host, std::chrono::seconds interval) {
  while (!host.stopping) {
    host.last_seen_timer.expires_after(interval);
    auto [ec] = co_await host.last_seen_timer.async_wait(use_tuple);
    if (ec || host.stopping) co_return;
    auto saving = save_job(host.state.credentials);
    auto [died, failure] = co_await asio::co_spawn(host.stores, std::move(saving), use_tuple);
    if (died)
      log_failure(host, "devices",
                  "cannot save the devices' last-seen times: " + describe_failure(died));
    else if (!failure.empty())
      host.state.log->every("devices", std::chrono::minutes(10),
                            "cannot save the devices' last-seen times: " + failure);
  }
}

asio::awaitable<std::vector<std::string>> recovery_job(std::shared_ptr<const HistoryStore> history,
                                                       std::shared_ptr<const SpoolStore> spools) {
  co_return finish_interrupted(*history, *spools);
}

// Completes what a stop left unfinished in the queues while the listeners already answer: the
// drains and unpairings of the devices it looks at wait meanwhile, and inbound messages are taken
// once it is done (until then their writers wait for their acknowledgements). Its time is bounded
// by what a crash can leave unfinished, not by what the queues hold.
asio::awaitable<void> recover_then_take_inbound(
    Host& host, asio::local::stream_protocol::acceptor& inbound,
    std::optional<std::vector<std::string>> inbound_argv) {
  const auto began = std::chrono::steady_clock::now();
  const std::vector<std::string> devices = host.state.spools->devices();
  std::vector<DrainGate::Guard> held;
  // Names that share a drain exclusion (its key is the former file name) are held once.
  std::set<std::string> keys;
  for (const auto& device : devices) {
    if (!keys.insert(legacy_file_name(device)).second) continue;
    auto acquiring = host.state.drains->acquire(device);
    held.push_back(co_await std::move(acquiring));
  }
  auto job = recovery_job(host.state.history, host.state.spools);
  auto [died, lines] = co_await asio::co_spawn(host.stores, std::move(job), use_tuple);
  if (died) lines.push_back("cannot finish what a stop interrupted: " + describe_failure(died));
  for (const auto& line : lines)
    print_line(line);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  // Said when there was something to finish or it was slow: an ordinary start stays quiet under
  // its pairing code.
  if (!lines.empty() || took >= std::chrono::seconds(1))
    print_line("start-up recovery checked " + std::to_string(devices.size()) + " queue(s) in " +
               std::to_string(took.count()) + " ms");
  held.clear();
  if (host.stopping) co_return;
  asio::co_spawn(inbound.get_executor(), accept_inbound(host, inbound),
                 report("accepting inbound messages"));
  if (inbound_argv)
    asio::co_spawn(asio::make_strand(host.io), supervise_inbound_cmd(host, *inbound_argv),
                   report("inbound command"));
}

// Stops accepting; answers the requests waiting for a run of `vorn` with "host stopping" and ends
// the runs under way; closes every idle connection and every pipe, and every other connection
// once its answer is written (within the stop grace); ends every follow and its child. The
// inbound command is ended once its output is closed. The context runs out of work once every
// task has finished.
asio::awaitable<void> stop(Host& host, asio::ip::tcp::acceptor& phones,
                           asio::ip::tcp::acceptor* web,
                           asio::local::stream_protocol::acceptor& inbound,
                           asio::local::stream_protocol::acceptor& control) {
  host.stopping = true;
  host.last_seen_timer.cancel();
  asio::post(control.get_executor(), [&control] {
    error_code ignored;
    control.close(ignored);
  });
  for (asio::ip::tcp::acceptor* acceptor : {&phones, web})
    if (acceptor)
      asio::post(acceptor->get_executor(), [acceptor] {
        error_code ignored;
        acceptor->close(ignored);
      });
  asio::post(inbound.get_executor(), [&inbound] {
    error_code ignored;
    inbound.close(ignored);
  });
  host.serving.vorn_runs->stop();
  host.runner->stop();
  host.sessions.close_all();
  host.state.arrivals->stop();  // waiting drains answer with the empty batch at once
  host.pushes->stop();
  host.handshake_failures.stop();
  host.web_handshake_failures.stop();
  host.unauthenticated.stop();
  co_await host.state.follow->shutdown();
}

}  // namespace

int run_daemon(const DaemonOptions& options) {
  ::signal(SIGPIPE, SIG_IGN);
  // Every line logged, up to the last one of the stop, is written before this returns.
  struct FlushAtEnd {
    std::shared_ptr<Log> log;
    ~FlushAtEnd() { log->flush(); }
  } const flush_at_end{Log::standard_error()};
  Host host;
  host.state.log = flush_at_end.log;
  auto identity = assemble(host, options);
  if (!identity) {
    print_line("linkhost: " + identity.error().message);
    return 1;
  }
  // A fresh pairing payload: a new single-use code, or with --shared-token the shared token.
  host.pairing_payload = [&host, key = identity->key.public_key, endpoint = options.endpoint] {
    auto& credentials = *host.state.credentials;
    return qr_payload(key, endpoint,
                      credentials.shared() ? credentials.shared_token() : credentials.new_code());
  };
  const std::string payload = host.pairing_payload();
  std::optional<std::vector<std::string>> inbound_argv;
  if (options.inbound_cmd) {
    auto argv = split_command(*options.inbound_cmd);
    if (!argv) {
      print_line("linkhost: invalid --inbound-cmd: " + argv.error().message);
      return 2;
    }
    inbound_argv = std::move(*argv);
  }
  auto phones = listen_phones(host, options.listen);
  if (!phones) {
    print_line("linkhost: " + phones.error().message);
    return 1;
  }
  std::optional<WebListener> web_listener;
  if (options.web) {
    auto bound = listen_web(host, {.address = *options.web,
                                   .state = options.state,
                                   .certificate = options.web_cert,
                                   .key = options.web_key,
                                   .https = options.web_https,
                                   .url = options.web_url});
    if (!bound) {
      print_line("linkhost: " + bound.error().message);
      return 1;
    }
    web_listener = std::move(*bound);
  }
  asio::ip::tcp::acceptor* web = web_listener ? web_listener->acceptor.get() : nullptr;
  const auto socket_path = options.inbound_socket.value_or(options.state / paths::inbound_socket);
  auto inbound = listen_inbound(host, socket_path);
  if (!inbound) {
    print_line("linkhost: " + inbound.error().message);
    return 1;
  }
  const auto control_path = options.state / paths::control_socket;
  auto control = listen_control(host, control_path);
  if (!control) {
    print_line("linkhost: " + control.error().message);
    std::error_code ignored;
    std::filesystem::remove(socket_path, ignored);
    return 1;
  }
  std::string web_pairing;
  if (web) {
    host.web_pairing = [address = options.web_url.value_or(web_listener->shown)](
                           const std::string& shown) { return pairing_address(address, shown); };
    web_pairing = host.web_pairing(payload);
  }
  if (options.qr_file) {
    const std::string lines = payload + "\n" + (web ? web_pairing + "\n" : "");
    if (auto written = files::replace_file(*options.qr_file, lines); !written) {
      print_line("linkhost: cannot write the QR payload file: " + written.error().message);
      std::error_code ignored;
      std::filesystem::remove(socket_path, ignored);
      std::filesystem::remove(control_path, ignored);
      return 1;
    }
  }
  print_line("listening on " + endpoint_text((*phones)->local_endpoint()) +
             (host.tls ? " (TLS 1.3, node id " + node_id(identity->key.public_key) + ")"
                       : " (plaintext, loopback only)"));
  if (web_listener)
    print_line("web listening on " + web_listener->url +
               (web_listener->fingerprint
                    ? " (certificate SHA-256 fingerprint " + *web_listener->fingerprint + ")"
                    : "") +
               (loopback_url(web_pairing) ? " (this machine only)" : ""));
  // The pairing code last, under the lines above, so that it stays in view; it is shown only once
  // the host can serve the phone that scans it.
  host.state.log->flush();
  show_start(*identity, payload, web_pairing, options);

  asio::co_spawn((*phones)->get_executor(), accept_phones(host, **phones),
                 report("accepting phones"));
  if (web)
    asio::co_spawn(web->get_executor(), accept_web(host, *web), report("accepting browsers"));
  host.listeners.push_back("phone " + endpoint_text((*phones)->local_endpoint()) +
                           (host.tls ? " TLS 1.3" : " plaintext"));
  if (web_listener) {
    host.listeners.push_back("web " + web_listener->url + (host.web_tls ? " HTTPS" : " HTTP"));
    host.web_facts = Host::WebFacts{.listening = web_listener->url,
                                    .address = options.web_url.value_or(web_listener->shown),
                                    .url = options.web_url};
  }
  host.push_ca = options.push_ca;
  host.listeners.push_back("inbound " + socket_path.string() +
                           (inbound_argv ? " and command " + *options.inbound_cmd : ""));
  asio::co_spawn(host.io, recover_then_take_inbound(host, **inbound, inbound_argv),
                 report("start-up recovery"));
  asio::co_spawn((*control)->get_executor(), accept_control(host, **control),
                 report("accepting control connections"));
  asio::co_spawn(host.io, save_last_seen(host, options.last_seen_interval),
                 report("saving last-seen times"));
  asio::signal_set signals(host.io, SIGINT, SIGTERM);
  signals.async_wait([&](error_code ec, int) {
    if (ec) return;
    print_line("stopping");
    asio::co_spawn(host.io, stop(host, **phones, web, **inbound, **control), report("stopping"));
  });

  // One network thread: nothing that blocks runs on it.
  host.io.run();
  host.serving.vorn_runs->join();
  host.stores.join();
  host.router->stop();
  if (auto saved = host.state.credentials->save_if_changed(); !saved)
    print_line("cannot save the devices' last-seen times: " + saved.error().message);
  std::error_code ignored;
  std::filesystem::remove(socket_path, ignored);
  std::filesystem::remove(control_path, ignored);
  return 0;
}

}  // namespace linkhost
