// linkphone: the phone's side of the link to a linkhost daemon, for people, scripts and tests.
// Sends one request, prints each response as one line of compact JSON and exits with a status
// that tells an answer (0) from an Error response (1) and a failure to talk at all (2).
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>

#include "base/asio.hpp"
#include "link_proto/json.hpp"
#include "phone.hpp"

namespace linkphone {
namespace {

namespace request = link_proto::request;

constexpr int exit_answered = 0;
constexpr int exit_refused = 1;
constexpr int exit_failed = 2;

int failed(std::string_view what) {
  std::cerr << "linkphone: " << what << "\n";
  return exit_failed;
}

// A plain decimal number that fits T: digits only, no sign, no base prefix.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <class T>
CLI::Validator decimal(std::string_view range) {
  const std::string complaint = "expected a plain decimal number from " + std::string(range);
  return CLI::Validator(
      [complaint](std::string& text) {
        return parse_decimal<T>(text) ? std::string() : complaint + ", got \"" + text + "\"";
      },
      "N");
}

[[nodiscard]] Result<std::string> read_stdin() {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::io(std::string("reading standard input: ") + strerror(errno)));
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Prints one response as a line and flushes it, so that a reader at the other end of a pipe sees
// each delta as it arrives.
[[nodiscard]] Result<void> print_line(const Response& response) {
  std::string line = link_proto::encode(response);
  line.push_back('\n');
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0)
    return fail(Error::io(std::string("writing standard output: ") + strerror(errno)));
  return {};
}

asio::awaitable<Result<Outcome>> talk(HostPort where, std::string shown, Exchange exchange,
                                      Print print) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto connected = co_await connect(socket, where);
  if (!connected)
    co_return fail(Error::io("cannot connect to " + shown + ": " + connected.error().message));
  co_return co_await converse(socket, exchange, print);
}

std::string what_failed(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return std::string("the exchange failed: ") + x.what();
  } catch (...) {
    return "the exchange failed";
  }
}

// Runs one exchange with the host. SIGINT or SIGTERM ends it at once, as if the host had ended
// the stream there: a follow then exits 0.
int run(const HostPort& where, const std::string& shown, const Exchange& exchange) {
  asio::io_context io;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  bool interrupted = false;
  std::size_t responses = 0;
  std::optional<Result<Outcome>> result;
  signals.async_wait([&](linkhost::error_code ec, int) {
    if (ec) return;
    interrupted = true;
    io.stop();
  });
  const Print print = [&](const Response& response) {
    ++responses;
    return print_line(response);
  };
  asio::co_spawn(io, talk(where, shown, exchange, print),
                 [&](std::exception_ptr e, Result<Outcome> r) {
                   result = e ? Result<Outcome>(fail(Error::other(what_failed(e)))) : std::move(r);
                   signals.cancel();
                 });
  try {
    io.run();
  } catch (const std::exception& e) {
    return failed(e.what());
  }
  if (interrupted) {
    if (ends_cleanly(exchange.answer, responses)) return exit_answered;
    return failed("interrupted before an answer");
  }
  if (!result) return failed("the exchange did not finish");
  if (!*result) return failed(result->error().message);
  return **result == Outcome::refused ? exit_refused : exit_answered;
}

constexpr const char* footer = R"footer(
Each response is printed as one line of compact JSON on standard output.
Exit status: 0 when the host answered; 1 when the (last) response is an error;
2 when the host cannot be reached, the connection breaks or ends before the answer,
or the command line is wrong (with a one-line reason on standard error).

Examples:
  linkphone --qr "$(head -1 .linkhost/qr.txt)" pair my-phone
  linkphone --token TOKEN send planner --from my-phone --body "status?"
  linkphone --token TOKEN follow planner | while read -r line; do ...; done
)footer";

}  // namespace
}  // namespace linkphone

int main(int argc, char** argv) {
  using namespace linkphone;
  CLI::App app{"linkphone: talk to a linkhost daemon as a paired phone would.", "linkphone"};
  app.footer(footer);
  app.require_subcommand(1);
  app.fallthrough();

  std::string connect_to = "127.0.0.1:7878";
  app.add_option("--connect", connect_to, "where the host listens (default 127.0.0.1:7878)")
      ->type_name("HOST:PORT");
  std::string token, qr;
  auto* credentials = app.add_option_group("credentials", "how the phone proves it is paired");
  credentials->add_option("--token", token, "the pairing token");
  auto* qr_option =
      credentials
          ->add_option("--qr", qr,
                       "the pairing payload the host shows (its JSON text); its token is used")
          ->type_name("PAYLOAD");
  credentials->require_option(1);

  std::string device, target, from, json = "{}", body, endpoint, after, limit = "0", raw;
  auto* pair = app.add_subcommand("pair", "Register this phone under DEVICE; prints \"paired\".");
  pair->add_option("device", device, "the phone's device name, which names its queue")->required();
  app.add_subcommand("ping", "Check the link; prints \"pong\".");
  app.add_subcommand("endpoints", "List the network's endpoints (the host's JSON text).");
  auto* send = app.add_subcommand("send", "Send a message to TARGET; prints the send's outcome.");
  send->add_option("target", target, "the receiving endpoint")->required();
  send->add_option("--from", from, "the sender name")->required()->type_name("NAME");
  send->add_option("--json", json, "the message's JSON payload text (default {})")
      ->type_name("PAYLOAD");
  auto* body_option =
      send->add_option("--body", body, "the message text (default: read standard input)")
          ->type_name("TEXT");
  auto* digest = app.add_subcommand("digest", "Print ENDPOINT's digest snapshot.");
  digest->add_option("endpoint", endpoint, "the endpoint")->required();
  auto* after_option = digest->add_option("--after", after, "only entries after this cursor")
                           ->check(decimal<std::uint64_t>("0 to 18446744073709551615"));
  auto* follow = app.add_subcommand(
      "follow",
      "Print each new digest entry of ENDPOINT as it arrives, until the host ends the "
      "stream or Ctrl-C (both exit 0).");
  follow->add_option("endpoint", endpoint, "the endpoint")->required();
  auto* history = app.add_subcommand("history", "Print ENDPOINT's conversation history.");
  history->add_option("endpoint", endpoint, "the endpoint")->required();
  history->add_option("--limit", limit, "only the newest N rows (default 0: every row)")
      ->check(decimal<std::uint32_t>("0 to 4294967295"));
  auto* drain = app.add_subcommand(
      "drain", "Collect the messages waiting for DEVICE; they are removed from its queue.");
  drain->add_option("device", device, "the phone's device name")->required();
  auto* raw_command = app.add_subcommand(
      "raw",
      "Send JSON unchanged as one request body, even when it is not valid JSON; print "
      "each response until one that is not a digest delta, or the end of the stream.");
  raw_command->add_option("json", raw, "the request body")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? exit_answered : exit_failed;
  }

  auto where = linkhost::parse_host_port(connect_to, linkhost::PortZero::refused);
  if (!where) return failed("--connect: " + where.error().message);
  if (qr_option->count() > 0) {
    auto from_qr = token_from_qr(qr);
    if (!from_qr) return failed("--qr: " + from_qr.error().message);
    token = std::move(*from_qr);
  }

  Result<Exchange> exchange = fail(Error::other("no command"));
  const CLI::App* chosen = app.get_subcommands().front();
  const std::string& name = chosen->get_name();
  if (name == "pair") {
    exchange = exchange_for(request::Pair{token, device});
  } else if (name == "ping") {
    exchange = exchange_for(request::Ping{token});
  } else if (name == "endpoints") {
    exchange = exchange_for(request::ListEndpoints{token});
  } else if (name == "send") {
    if (body_option->count() == 0) {
      auto input = read_stdin();
      if (!input) return failed(input.error().message);
      body = std::move(*input);
    }
    exchange = exchange_for(request::Send{token, target, from, json, body});
  } else if (name == "digest") {
    const auto cursor =
        after_option->count() > 0 ? parse_decimal<std::uint64_t>(after) : std::nullopt;
    exchange = exchange_for(request::DigestSnapshot{token, endpoint, cursor});
  } else if (name == "follow") {
    exchange = exchange_for(request::DigestFollow{token, endpoint});
  } else if (name == "history") {
    exchange =
        exchange_for(request::HistoryFetch{token, endpoint, *parse_decimal<std::uint32_t>(limit)});
  } else if (name == "drain") {
    exchange = exchange_for(request::SpoolDrain{token, device});
  } else if (name == "raw") {
    exchange = raw_exchange(raw);
  }
  if (!exchange) return failed(exchange.error().message);
  return run(*where, connect_to, *exchange);
}
