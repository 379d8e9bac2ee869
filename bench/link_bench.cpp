/*
 * Builds a complete host inside the benchmark process and takes it down again. The constructor
 * fills the host's state and stores first, then opens the inbound, phone and web listeners with an
 * accept loop for each, and starts the thread that runs the host's work last. The destructor hands
 * the shutdown to that thread as a coroutine, waits until its work has run out, and only then
 * stops the router.
 */
#include "link_bench.hpp"

#include <fstream>

#include "follow/follow_hub.hpp"
#include "history/history.hpp"
#include "inbound_feed.hpp"
#include "link/arrivals.hpp"
#include "link/drain_gate.hpp"
#include "phones.hpp"
#include "route/route.hpp"
#include "spool/spool.hpp"
#include "web.hpp"

namespace link_bench {

// A phone's TLS context: TLS 1.3 with the link protocol, checking nothing (the benchmarks'
// servers have keys of their own).
asio::ssl::context& phone_tls() {
  static asio::ssl::context context = [] {
    // Static, so that it lives as long as the context made from it.
    static tls::HostCheck unused{};
    auto made = *tls::client_context(unused);
    SSL_CTX_set_verify(made.native_handle(), SSL_VERIFY_NONE, nullptr);
    return made;
  }();
  return context;
}

// Writes an executable shell script.
std::string script(const std::filesystem::path& path, const std::string& body) {
  // The temporary stream closes at the end of this statement, so the text is written out and no
  // writer is open when the script is run.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path.string();
}

HostServer::HostServer(std::string vorn, bool with_tls) {
  if (with_tls) host.tls.emplace(std::move(*tls::server_context(bench_seed)));
  host.runner = std::make_shared<ProcessRunner>(std::move(vorn), 60s);
  host.state.token = token;
  host.state.endpoint = "mobile-gw";
  host.state.runner = host.runner;
  host.state.history = *HistoryStore::open(dir.path());
  host.state.spools = *SpoolStore::open(dir.path());
  // `exec` replaces the shell with `yes`, so the process the hub starts is the printer itself.
  const auto child = script(dir.path() / "follow-child",
                            "exec yes '{\"seq\":1,\"from\":\"bench\",\"text\":\"tick\"}'");
  host.state.follow = FollowHub::create(child);
  host.state.drains = std::make_shared<DrainGate>();
  host.state.arrivals = std::make_shared<Arrivals>();
  host.router = std::make_unique<InboundRouter>(host.state.history, host.state.spools);
  host.serving = {.stores = host.stores.get_executor(), .vorn_runs = std::make_shared<RunQueue>(8)};
  host.max_connections = 100'000;
  inbound = std::move(*listen_inbound(host, inbound_socket()));
  asio::co_spawn(inbound->get_executor(), accept_inbound(host, *inbound), asio::detached);
  // Port 0 lets the system pick a free one; port() reads the choice back from the acceptor.
  acceptor = std::move(*listen_phones(host, "127.0.0.1:0"));
  asio::co_spawn(acceptor->get_executor(), accept_phones(host, *acceptor), asio::detached);
  web = std::move(listen_web(host, {.address = "127.0.0.1:0",
                                    .state = dir.path(),
                                    .certificate = {},
                                    .key = {},
                                    .https = false,
                                    .url = {}})
                      ->acceptor);
  asio::co_spawn(web->get_executor(), accept_web(host, *web), asio::detached);
  threads.emplace_back([this] { host.io.run(); });
}

HostServer::~HostServer() {
  // The stop runs on the host's threads while the accept loop still gives them work.
  asio::co_spawn(host.io, stop(), asio::detached);
  for (auto& t : threads)
    t.join();
  host.router->stop();
}

// Sets `stopping` before anything closes. The listeners must close here, since an accept still
// pending would keep io.run() from returning and the destructor's join would hang.
asio::awaitable<void> HostServer::stop() {
  host.stopping = true;
  acceptor->close();
  web->close();
  inbound->close();
  host.serving.vorn_runs->stop();
  host.runner->stop();
  host.sessions.close_all();
  host.state.arrivals->stop();
  co_await host.state.follow->shutdown();
}

}  // namespace link_bench
