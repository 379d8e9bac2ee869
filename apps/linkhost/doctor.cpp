/*
 * Turns the daemon's status JSON into a printed report by connecting, from this machine, to the
 * page's address and to the push hosts. doctor hands the status first to report_page and then to
 * report_push; both build Try records, whose lookups start on the spot, and pass them to
 * run_tries. That function waits for the lookups, runs a probe coroutine for each resolved target
 * on one io_context and blocks until they end, leaving the outcome in each Try's Probe. The
 * findings are written from those Probes afterwards, so a Try must stay at its address until
 * run_tries returns. Report carries the output stream and the problem count, which becomes
 * doctor's result.
 */
#include "doctor.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/asio.hpp"
#include "base/host_port.hpp"
#include "push/subscription.hpp"
#include "web.hpp"

namespace linkhost {
namespace {

namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// A name looked up on a thread of its own, so that a DNS that does not answer costs only the
// deadline: a lookup still running then is left to end by itself.
struct Lookup {
  std::mutex mu;
  std::condition_variable done_changed;
  // Also guarded by mu once the lookup thread runs. It is set last, after found and error, and is
  // what addresses_by waits for.
  bool done = false;
  std::vector<tcp::endpoint> found;  // guarded by mu
  std::string error;                 // guarded by mu
};

// Parses without asking the DNS, so it also serves as the test for whether a host is an IP literal
// or a name.
std::optional<asio::ip::address> address_of(const std::string& text) {
  error_code ec;
  const auto address = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return address;
}

// The caller and the thread share ownership of the Lookup, so a thread that outlasts the deadline
// still writes to live memory. An entry in options.resolve changes only what is looked up: the
// Target keeps the original name, and the certificate and the Host header are still checked and
// sent under it.
std::shared_ptr<Lookup> start_lookup(const std::string& host, std::uint16_t port,
                                     const DoctorOptions& options) {
  auto lookup = std::make_shared<Lookup>();
  std::string name = host;
  // Names must match exactly. The loop does not stop at a match, so of two entries for one name
  // the later one wins.
  for (const auto& [from, to] : options.resolve)
    if (from == host) name = to;
  // An IP literal needs no thread. The result is filled in without the lock because nobody else
  // holds this Lookup yet.
  if (auto address = address_of(name)) {
    lookup->found.emplace_back(*address, port);
    lookup->done = true;
    return lookup;
  }
  std::thread([lookup, name, port] {
    addrinfo hints{};
    // Without a socket type, getaddrinfo may list the same address once for each type, and the
    // connection would then be tried on duplicates.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // No service name is passed, so the returned addresses carry no port; the loop below puts in
    // the caller's.
    const int failed = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
    std::vector<tcp::endpoint> found;
    for (addrinfo* at = list; at; at = at->ai_next) {
      if (at->ai_family == AF_INET)
        found.emplace_back(asio::ip::address_v4(
                               ntohl(reinterpret_cast<sockaddr_in*>(at->ai_addr)->sin_addr.s_addr)),
                           port);
      else if (at->ai_family == AF_INET6) {
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &reinterpret_cast<sockaddr_in6*>(at->ai_addr)->sin6_addr, 16);
        found.emplace_back(asio::ip::address_v6(bytes), port);
      }
    }
    if (list) ::freeaddrinfo(list);
    // The lock is taken only after getaddrinfo has returned. Held during the lookup, it would keep
    // addresses_by from giving up at its deadline.
    std::lock_guard lock(lookup->mu);
    lookup->found = std::move(found);
    // A lookup that succeeds but yields neither IPv4 nor IPv6 gets an error too, so an empty error
    // means at least one endpoint.
    if (failed)
      lookup->error = ::gai_strerror(failed);
    else if (lookup->found.empty())
      lookup->error = "no address";
    lookup->done = true;
    lookup->done_changed.notify_all();
  }).detach();
  return lookup;
}

// The addresses found by `deadline`, or why there are none.
Result<std::vector<tcp::endpoint>> addresses_by(Lookup& lookup, Clock::time_point deadline) {
  std::unique_lock lock(lookup.mu);
  // A lookup that is already done passes at once, even after the deadline; the wait fails only
  // when the deadline comes with done still false.
  if (!lookup.done_changed.wait_until(lock, deadline, [&] { return lookup.done; }))
    return fail(Error{ErrorKind::timed_out, "the DNS lookup did not answer in time"});
  if (!lookup.error.empty()) return fail(Error::io("the DNS lookup failed: " + lookup.error));
  return lookup.found;
}

// Where a try goes: an http(s) address taken apart.
struct Target {
  std::string origin;  // "https://phone.example.net:8443", as a browser writes it
  std::string host;    // "phone.example.net"; an IPv6 address without brackets
  // These two defaults are what the known push hosts use: report_push gives their Targets an
  // origin and a host and nothing more.
  std::uint16_t port = 443;
  bool tls = true;
};

Result<Target> target_of(std::string_view url) {
  auto origin = web_origin(url);
  if (!origin) return fail(origin.error());
  Target target{.origin = origin->origin, .host = origin->host};
  target.tls = origin->origin.starts_with("https:");
  target.port = target.tls ? 443 : 80;
  const std::string_view rest =
      std::string_view(origin->origin).substr(origin->origin.find("//") + 2);
  // The last colon may belong to an IPv6 address. In "[::1]" a bracket follows it, so the default
  // port stays; in "[::1]:8443" none does, and 8443 is read. std::stoul throws on text that is not
  // a number, so this relies on web_origin returning a well-formed port.
  const std::size_t colon = rest.rfind(':');
  if (colon != std::string_view::npos && rest.find(']', colon) == std::string_view::npos)
    target.port = static_cast<std::uint16_t>(std::stoul(std::string(rest.substr(colon + 1))));
  return target;
}

// The Host header a browser sends for `target`.
std::string host_header(const Target& target) {
  return target.origin.substr(target.origin.find("//") + 2);
}

// What one try found.
struct Probe {
  // An upgrade refused with a status such as 403 is no error here; the code is kept in status and
  // report_upgrade explains it.
  std::string error;  // what failed, in words; empty when it got through
  // With TLS: the certificate's check against this machine's store (X509_V_OK: trusted, the
  // name included), its SHA-256 fingerprint and whether it signs itself.
  long verify = X509_V_OK;
  // Stays empty when no certificate was read, as after a failed connection or with plain HTTP.
  std::string fingerprint;
  bool self_signed = false;
  // Remains 0 when no upgrade was asked for or no HTTP answer came.
  int status = 0;  // the HTTP status of the upgrade asked for
};

// Writes two hex digits a byte, high half first: the bytes 0x0A and 0xFF become "0A:FF". A SHA-256
// digest of 32 bytes gives 95 characters.
std::string colon_hex(const unsigned char* bytes, unsigned size) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned i = 0; i < size; ++i) {
    if (i) text += ':';
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

// Call it after the handshake, when the verify result and the peer's certificate are set.
void read_certificate(SSL* ssl, Probe& probe) {
  probe.verify = SSL_get_verify_result(ssl);
  // The get1 form hands over a reference of its own, which X509_free below must release.
  X509* peer = SSL_get1_peer_certificate(ssl);
  if (!peer) return;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (X509_digest(peer, EVP_sha256(), digest, &size) == 1)
    probe.fingerprint = colon_hex(digest, size);
  // The certificate is passed as both issuer and subject, which asks whether it could have issued
  // itself.
  probe.self_signed = X509_check_issued(peer, peer) == X509_V_OK;
  X509_free(peer);
}

// A stream that runs out of time reports Beast's own timeout error, which gets plainer words here
// than its message.
std::string failure(std::string_view what, const error_code& ec) {
  if (ec == beast::error::timeout) return std::string(what) + ": no answer in time";
  return std::string(what) + ": " + ec.message();
}

// Asks for the upgrade of /link with `origin` over `stream`; the status line's code.
template <class Stream>
asio::awaitable<void> ask_upgrade(Stream& stream, const std::string& host,
                                  const std::string& origin, Probe& probe) {
  const std::string request = "GET /link HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + origin +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: bGlua2hvc3QgZG9jdG9yIQ==\r\n\r\n";
  auto [write_ec, written] = co_await asio::async_write(stream, asio::buffer(request), use_tuple);
  if (write_ec) {
    probe.error = failure("sending the upgrade", write_ec);
    co_return;
  }
  std::string answer;
  // The answer's head may take 16 KiB at most. If the blank line that ends it has not come by
  // then, the read fails and the error is reported, so a server cannot make the string grow
  // without end.
  auto buffer = asio::dynamic_buffer(answer, 16 * 1024);
  auto [read_ec, n] = co_await asio::async_read_until(stream, buffer, "\r\n\r\n", use_tuple);
  if (read_ec) {
    probe.error = failure("reading the answer to the upgrade", read_ec);
    co_return;
  }
  // In "HTTP/1.1 101 Switching Protocols" the code starts at index 9, and atoi stops at the space
  // after it. The size check makes sure that all three digits are there.
  if (answer.size() > 12 && answer.starts_with("HTTP/1."))
    probe.status = std::atoi(answer.c_str() + 9);
  else
    probe.error = "the answer to the upgrade is not HTTP";
}

// Connects to `addresses` and, for a TLS target, shakes hands naming `target.host` and reads the
// certificate; then asks for the upgrade when `upgrade_origin` is given.
asio::awaitable<Probe> probe(std::vector<tcp::endpoint> addresses, Target target, ssl::context* tls,
                             std::optional<std::string> upgrade_origin,
                             Clock::time_point deadline) {
  // The parameters are taken by value because the coroutine starts running only in io.run(), after
  // the caller's locals are gone. The ssl::context is borrowed and must outlive that run.
  Probe found;
  const auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream plain(executor);
  // One deadline covers the connection, the handshake and the upgrade together; it is not set
  // again between them and moves along with the stream below.
  plain.expires_at(deadline);
  // Given the whole list, this tries the endpoints one after another until one accepts, so a host
  // with a dead IPv6 address can still be reached over IPv4.
  auto [connect_ec, peer] = co_await plain.async_connect(addresses, use_tuple);
  if (connect_ec) {
    found.error = failure("connecting", connect_ec);
    co_return found;
  }
  const std::string host = upgrade_origin ? host_header(target) : target.host;
  // A plain target has no certificate, and verify keeps its initial X509_V_OK. Readers of a Probe
  // must therefore look at target.tls before they trust that value, as report_page does.
  if (!target.tls) {
    if (upgrade_origin) co_await ask_upgrade(plain, host, *upgrade_origin, found);
    co_return found;
  }
  beast::ssl_stream<beast::tcp_stream> stream(std::move(plain), *tls);
  SSL* ssl = stream.native_handle();
  // Sets the name the certificate must carry; without it only the chain would be checked. An IP
  // address is matched as an address and not sent as SNI, which allows host names only. A DNS name
  // is both sent as SNI, so that a proxy can pick the right certificate, and set for the check.
  const bool named =
      address_of(target.host)
          ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str()) == 1
          : SSL_set_tlsext_host_name(ssl, target.host.c_str()) == 1 &&
                SSL_set1_host(ssl, target.host.c_str()) == 1;
  if (!named) {
    found.error = "cannot name " + target.host + " for the TLS check";
    co_return found;
  }
  // The contexts used here keep OpenSSL's default of not verifying the peer, so the handshake also
  // succeeds with an untrusted certificate. That is what lets the report show its fingerprint and
  // the reason.
  auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::client, use_tuple);
  if (handshake_ec) {
    found.error = failure("the TLS handshake", handshake_ec);
    co_return found;
  }
  // Read before the upgrade is asked for, so a page that answers 403 still gets its certificate
  // reported.
  read_certificate(ssl, found);
  if (upgrade_origin) co_await ask_upgrade(stream, host, *upgrade_origin, found);
  co_return found;
}

// A try to run once the lookups are done: its target and where its finding goes.
struct Try {
  // Building a Try starts its lookup, so the lookups of a whole batch run side by side before
  // run_tries waits for the first.
  Target target;
  ssl::context* tls;
  std::optional<std::string> upgrade_origin;
  std::shared_ptr<Lookup> lookup;
  Probe found{};
};

// Runs every try at once, each within `deadline` after its lookup (itself within the timeout).
void run_tries(std::vector<Try*> tries, const DoctorOptions& options) {
  // The lookups are waited for in turn but share this one moment, so several dead names together
  // cost one timeout, not one each.
  const auto looked_up_by = Clock::now() + options.timeout;
  // The io_context is run by the calling thread alone, so the probes interleave without needing a
  // lock for their results.
  asio::io_context io;
  for (Try* t : tries) {
    auto addresses = addresses_by(*t->lookup, looked_up_by);
    // A failed lookup becomes the try's error and nothing is connected for it; the other tries go
    // on.
    if (!addresses) {
      t->found.error = addresses.error().message;
      continue;
    }
    const auto deadline = Clock::now() + options.timeout;
    auto trying = probe(std::move(*addresses), t->target, t->tls, t->upgrade_origin, deadline);
    // The handler keeps a bare pointer to the Try, which the caller has to keep in place until
    // io.run() returns. After an exception found is a default Probe, so the error text is what
    // marks it as failed.
    asio::co_spawn(io, std::move(trying), [t](std::exception_ptr thrown, Probe found) {
      if (thrown) found.error = "the try failed";
      t->found = std::move(found);
    });
  }
  // Returns when no coroutine is left, so from here on every Try holds its final Probe.
  io.run();
}

// A missing key, a value of another type and an empty string all give "", so a web_url of null
// counts as not set.
std::string text_of(const json& value, std::string_view key) {
  return value.contains(key) && value[key].is_string() ? value[key].get<std::string>() : "";
}

bool loopback_host(const std::string& host) {
  auto address = address_of(host);
  return host == "localhost" || (address && address->is_loopback());
}

// The report, a problem at a time counted.
struct Report {
  std::ostream& out;
  // Counts the calls of problem; line leaves it alone.
  int problems = 0;
  void line(const std::string& text) { out << "  " << text << "\n"; }
  void problem(const std::string& text, const std::string& next) {
    ++problems;
    out << "  " << text << "\n    next: " << next << "\n";
  }
};

// Has no full stop, because some findings append an alternative after a semicolon.
constexpr std::string_view trusted_next =
    "serve the page through a reverse proxy or a VPN's HTTPS serving with a certificate phones "
    "trust, and pass its address with --web-url (README, \"A trusted address\")";

// Expects a TLS page whose try ended without an error; otherwise verify would still hold its
// initial value and the certificate would pass as trusted.
void report_certificate(Report& report, const Try& page) {
  const Probe& found = page.found;
  if (found.verify == X509_V_OK) {
    report.line("certificate: trusted by this machine's certificate store, for " +
                page.target.host + " (SHA-256 fingerprint " + found.fingerprint + ")");
    return;
  }
  const std::string why = X509_verify_cert_error_string(found.verify);
  // Self-signed certificates are told apart because their next step differs: the user may compare
  // fingerprints and go on, while another untrusted one points to a wrong name, CA or chain.
  if (found.self_signed)
    report.problem(
        "certificate: self-signed, not trusted by this machine's certificate store (SHA-256 "
        "fingerprint " +
            found.fingerprint +
            "): a phone warns, and installs nothing and shows no notifications from it",
        std::string(trusted_next) +
            "; or compare the fingerprint with the browser's and go on without "
            "notifications");
  else
    report.problem("certificate: not trusted by this machine's certificate store (" + why +
                       "; SHA-256 fingerprint " + found.fingerprint + ")",
                   "give the proxy a certificate for " + page.target.host +
                       " from a CA phones trust, the whole chain included");
}

// Needs a Try with upgrade_origin set, since it is dereferenced at once; the tries of report_push
// have none.
void report_upgrade(Report& report, const Try& t, std::string_view where) {
  const std::string asked =
      "the link (the upgrade of /link from " + *t.upgrade_origin + ") " + std::string(where);
  // The error comes first: with one, status is 0 and would otherwise be reported as an odd answer.
  if (!t.found.error.empty())
    report.problem(asked + ": not reachable from here: " + t.found.error,
                   "check that linkhost and the proxy in front of it run, and that this machine "
                   "reaches the address (a VPN name may resolve only on the VPN: try "
                   "--resolve NAME:ADDRESS)");
  else if (t.found.status == 101)
    report.line(asked + ": accepted");
  else if (t.found.status == 403)
    report.problem(
        asked + ": refused (403): the origin is not the page's own",
        "start linkhost with --web-url set to the address phones open, " + *t.upgrade_origin);
  else if (t.found.status == 421)
    report.problem(asked + ": refused (421): linkhost does not answer to that name",
                   "have the proxy pass the Host header on as the browser sent it, and give "
                   "that address with --web-url");
  else
    report.problem(asked + ": answered " + std::to_string(t.found.status) + ", not 101",
                   "have the proxy forward WebSocket upgrades (the Upgrade and Connection "
                   "headers, HTTP/1.1) to linkhost");
}

// The page: its address, its certificate and the link's upgrade from its origin.
void report_page(Report& report, const json& status, const DoctorOptions& options,
                 ssl::context& tls) {
  // The conditional yields a temporary, a copy of the entry or a null value, and binding it to the
  // reference keeps it alive to the end of the function.
  const json& web = status.contains("web") ? status["web"] : json();
  report.out << "The page\n";
  // Without a page there is nothing to connect to, so one problem is counted and the section ends;
  // doctor still goes on to the push services.
  if (!web.is_object()) {
    report.problem("linkhost runs without --web: phones have no page to open",
                   "start it with --web 127.0.0.1:7879 behind an HTTPS proxy (and --web-url), or "
                   "--web 0.0.0.0:7879 for phones on your network");
    return;
  }
  const std::string listening = text_of(web, "listening"), address = text_of(web, "address");
  const bool by_url = !text_of(web, "web_url").empty();
  report.line("address phones open: " + address + (by_url ? " (--web-url)" : "") +
              "; linkhost listens on " + listening);
  auto page_target = target_of(address);
  auto listener_target = target_of(listening);
  if (!page_target || !listener_target) {
    report.problem("the address cannot be read: " +
                       (page_target ? listener_target.error() : page_target.error()).message,
                   "give --web-url as https://NAME[:PORT]/");
    return;
  }
  // The listener as this machine reaches it: a wildcard address through loopback.
  if (listener_target->host == "0.0.0.0") listener_target->host = "127.0.0.1";
  // A wildcard is an address to listen on, not one to connect to. The port and the scheme stay the
  // listener's.
  if (listener_target->host == "::") listener_target->host = "::1";

  Try page{.target = *page_target,
           .tls = &tls,
           .upgrade_origin = page_target->origin,
           .lookup = start_lookup(page_target->host, page_target->port, options)};
  std::optional<Try> direct;
  // With a web_url, the listener is also asked without the proxy. If that try succeeds and the one
  // through the address fails, the trouble lies in front of linkhost.
  if (by_url)
    direct = Try{.target = *listener_target,
                 .tls = &tls,
                 .upgrade_origin = page_target->origin,
                 .lookup = start_lookup(listener_target->host, listener_target->port, options)};
  // Asked directly, the listener is named as the page's address names it.
  if (direct) direct->target.origin = page_target->origin;
  // The pointers lead to the locals page and direct, which are not moved or reassigned after this.
  std::vector<Try*> tries{&page};
  if (direct) tries.push_back(&*direct);
  run_tries(tries, options);

  if (loopback_host(page_target->host))
    report.problem("this machine only: a phone cannot reach " + address,
                   std::string(trusted_next) +
                       "; or --web 0.0.0.0:7879 for phones on your network (self-signed: no "
                       "notifications)");
  // When a TLS page's try failed, neither branch speaks; report_upgrade below names the error, so
  // it is not reported twice.
  if (!page_target->tls)
    report.problem(
        "plain HTTP: a phone's browser installs nothing from it and shows no "
        "notifications (it is not a secure context there)",
        std::string(trusted_next));
  else if (page.found.error.empty())
    report_certificate(report, page);
  report_upgrade(report, page, "through " + address);
  if (direct) report_upgrade(report, *direct, "asked directly at " + listening);
}

// The push services: the known ones and those allowed with --push-allow.
void report_push(Report& report, const json& status, const DoctorOptions& options) {
  const json& services = status.contains("push_services") ? status["push_services"] : json();
  const std::string ca = services.is_object() ? text_of(services, "ca") : "";
  // A context separate from the page's, so that a CA given for push hosts does not make the page's
  // certificate count as trusted.
  ssl::context tls(ssl::context::tls_client);
  tls.set_default_verify_paths();
  // The CA is added to the default store and does not replace it. If the file does not load, the
  // known services are still checked as usual and hosts that depend on it show up as not trusted.
  if (!ca.empty()) {
    error_code ec;
    tls.load_verify_file(ca, ec);
  }
  std::vector<Try> tries;
  // Runs parallel to tries: each push_back to one is paired with a push_back to the other, and the
  // report matches them by index.
  std::vector<std::string> names;
  for (std::string_view known : push::known_push_hosts()) {
    if (known.starts_with('.')) continue;  // a suffix: its hosts are named by subscriptions
    // Without an upgrade_origin the probe stops after the handshake, and no HTTP request is sent
    // to the service.
    tries.push_back(
        {.target = {.origin = "https://" + std::string(known), .host = std::string(known)},
         .tls = &tls,
         .upgrade_origin = std::nullopt,
         .lookup = start_lookup(std::string(known), 443, options)});
    names.push_back(std::string(known));
  }
  if (services.is_object() && services.contains("allowed"))
    for (const auto& entry : services["allowed"]) {
      // Entries that are not strings or do not parse are passed over, and they do not count in the
      // total given below.
      if (!entry.is_string()) continue;
      auto allowed = push::parse_allow_entry(entry.get<std::string>());
      if (!allowed) continue;
      tries.push_back({.target = {.origin = "https://" + host_port_text(*allowed),
                                  .host = allowed->host,
                                  .port = allowed->port},
                       .tls = &tls,
                       .upgrade_origin = std::nullopt,
                       .lookup = start_lookup(allowed->host, allowed->port, options)});
      names.push_back(entry.get<std::string>() + " (--push-allow)");
    }
  // Pointers are taken only now that tries is complete; a later push_back could move the elements
  // and leave them dangling.
  std::vector<Try*> all;
  for (auto& t : tries)
    all.push_back(&t);
  run_tries(all, options);

  report.out << "Push services (a DNS lookup and a TLS handshake each)\n";
  int unreachable = 0;
  for (std::size_t i = 0; i < tries.size(); ++i) {
    const Probe& found = tries[i].found;
    // Checked before verify, which still reads X509_V_OK when no handshake took place.
    if (!found.error.empty()) {
      ++unreachable;
      report.line(names[i] + ": not reachable from here: " + found.error);
    } else if (found.verify != X509_V_OK) {
      ++unreachable;
      report.line(names[i] + ": its certificate is not trusted here: " +
                  X509_verify_cert_error_string(found.verify));
    } else {
      report.line(names[i] + ": reachable");
    }
  }
  for (std::string_view known : push::known_push_hosts())
    if (known.starts_with('.'))
      report.line("hosts under " + std::string(known.substr(1)) +
                  ": each subscription names its own, not tried here");
  // Unreachable services are counted together as one problem: with 2 of 5 failing, the two lines
  // above name them and the count rises by 1.
  if (unreachable)
    report.problem(
        std::to_string(unreachable) + " of " + std::to_string(tries.size()) +
            " push service(s) not reachable from here: phones subscribed to them get no "
            "notifications (messages still wait for the page and linkphone)",
        "let this machine reach them over HTTPS (port 443: the firewall, the DNS, a "
        "proxy); for a self-hosted service, --push-allow HOST[:PORT] and --push-ca FILE");
}

}  // namespace

// Splits at the first colon, since a host name holds none while an IPv6 address does:
// "phone.example.net:::1" gives "phone.example.net" and "::1". A text without a colon, or with
// nothing before or after it, is refused.
Result<std::pair<std::string, std::string>> parse_resolve(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos || colon + 1 == text.size())
    return fail(Error::invalid_data("expected NAME:ADDRESS, e.g. phone.example.net:127.0.0.1"));
  std::string address(text.substr(colon + 1));
  // Brackets are accepted and dropped, because address_of does not parse them: "[::1]" becomes
  // "::1".
  if (address.starts_with('[') && address.ends_with(']'))
    address = address.substr(1, address.size() - 2);
  // Only literal addresses get through, so start_lookup answers a name mapped this way without a
  // thread or the DNS.
  if (!address_of(address)) return fail(Error::invalid_data("not an IP address: " + address));
  return std::pair{std::string(text.substr(0, colon)), address};
}

int doctor(const std::string& status_text, const DoctorOptions& options, std::ostream& out) {
  // Bad JSON gives a discarded value instead of an exception. Both reports below replace anything
  // that is not an object with an empty one, so they can look up keys without checking again.
  const json status = json::parse(status_text, nullptr, /*allow_exceptions=*/false);
  Report report{out};
  // Declared here so that it outlives the tries that point to it. It holds this machine's default
  // store alone, the one the certificate findings speak of.
  ssl::context page_tls(ssl::context::tls_client);
  page_tls.set_default_verify_paths();
  report_page(report, status.is_object() ? status : json::object(), options, page_tls);
  report_push(report, status.is_object() ? status : json::object(), options);
  out << (report.problems ? std::to_string(report.problems) + " problem(s) found.\n"
                          : "Nothing wrong found.\n");
  return report.problems;
}

}  // namespace linkhost
