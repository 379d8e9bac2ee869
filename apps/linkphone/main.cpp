// linkphone: the phone's side of the link to a linkhost daemon, for people, scripts and tests.
// Sends one request, prints each response as one line of compact JSON (or, with --pretty, in a
// form for people) and exits with a status that tells an answer (0) from an Error response or a
// failed send (1) and a failure to talk at all (2).
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "base/asio.hpp"
#include "base/text.hpp"
#include "cli.hpp"
#include "phone.hpp"
#include "pretty.hpp"
#include "proto/json.hpp"

namespace linkphone {
namespace {

namespace request = link_proto::request;

constexpr int exit_answered = 0;
constexpr int exit_refused = 1;
constexpr int exit_failed = 2;

int failed(std::string_view what) {
  return cli::complain("linkphone", what, exit_failed);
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

// Prints one response, as a line of compact JSON or in the form for people, and flushes it, so
// that a reader at the other end of a pipe sees each delta as it arrives.
[[nodiscard]] Result<void> print_response(const Response& response, bool for_people) {
  std::string text = for_people ? pretty(response) : link_proto::encode(response) + "\n";
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    return fail(Error::io(std::string("writing standard output: ") + strerror(errno)));
  return {};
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

// How the exchange is run and shown.
struct Settings {
  Patience patience;
  std::optional<linkhost::tls::Key> node;  // the host's key; nothing for a plaintext host
  bool pretty = false;
  std::string followed;  // the endpoint of a follow
  std::string token;     // what the requests present
  // Where a pairing's credential is kept (nothing: nowhere known), and whether that is
  // linkphone's own directory rather than a file the person chose.
  std::optional<std::filesystem::path> credential_file;
  bool own_directory = true;
};

// Keeps the credential a pairing answered with, saying where; a failure to keep it is an error.
int keep_credential(const link_proto::response::Paired& paired, const Settings& settings) {
  if (!paired.device_token) return exit_answered;  // a shared-token host: the token goes on
  if (!settings.credential_file) {
    // Paired with --token and no node id: the person keeps the credential (printed above).
    cli::note("linkphone",
              "paired; the credential was not kept (give --credential FILE or --node HEX to keep "
              "it): pass it with --token");
    return exit_answered;
  }
  const auto& file = *settings.credential_file;
  if (auto kept = store_credential(file, *paired.device_token, settings.own_directory); !kept)
    return cli::complain("linkphone",
                         "paired, but the credential could not be kept: " + kept.error().message,
                         exit_refused);
  cli::note("linkphone", "paired; this phone's credential is kept in " + file.string());
  return exit_answered;
}

// Runs `task` on an io_context of its own until it ends; SIGINT or SIGTERM ends it at once.
// Whether it was interrupted; what the task or the run threw, as an error.
Result<bool> run_interruptible(const std::function<asio::awaitable<void>()>& task) {
  asio::io_context io;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  bool interrupted = false;
  std::optional<std::string> thrown;
  signals.async_wait([&](linkhost::error_code ec, int) {
    if (ec) return;
    interrupted = true;
    io.stop();
  });
  asio::co_spawn(io, task(), [&](std::exception_ptr e) {
    if (e) thrown = what_failed(e);
    signals.cancel();
  });
  try {
    io.run();
  } catch (const std::exception& e) {
    return fail(Error::other(e.what()));
  }
  if (thrown) return fail(Error::other(*thrown));
  return interrupted;
}

// Whether the host answers a ping with `token` by saying this phone was unpaired: asked once a
// follow has ended, since a revocation ends it by closing the connection.
bool unpaired_now(const HostPort& where, const Settings& settings) {
  auto exchange = exchange_for(link_proto::request::Ping{settings.token});
  if (!exchange) return false;
  bool unpaired = false;
  const Print note = [&](const Response& response) -> Result<void> {
    unpaired = is_unpaired(response);
    return {};
  };
  auto asking = [&]() -> asio::awaitable<void> {
    auto talking = talk(where, *exchange, note, settings.patience, settings.node);
    co_await std::move(talking);
  };
  const auto interrupted = run_interruptible(asking);
  return interrupted && !*interrupted && unpaired;
}

// Runs one exchange with the host. SIGINT or SIGTERM ends it at once, as if the host had ended
// the stream there: a follow then exits 0, and only a follow the host ended says so.
int run(const HostPort& where, const Exchange& exchange, const Settings& settings) {
  std::size_t responses = 0;
  std::optional<Response> last;
  std::optional<Result<Outcome>> result;
  const Print print = [&](const Response& response) {
    ++responses;
    last = response;
    return print_response(response, settings.pretty);
  };
  auto exchange_task = [&]() -> asio::awaitable<void> {
    auto talking = talk(where, exchange, print, settings.patience, settings.node);
    result = co_await std::move(talking);
  };
  const auto interrupted = run_interruptible(exchange_task);
  if (!interrupted) return failed(interrupted.error().message);
  if (*interrupted) {
    if (ends_cleanly(exchange.answer, responses)) return exit_answered;
    return failed("interrupted before an answer");
  }
  if (!result) return failed("the exchange did not finish");
  if (!*result) return failed(result->error().message);
  if (last && is_unpaired(*last)) return cli::complain("linkphone", unpaired_advice, exit_refused);
  if (**result == Outcome::refused) return exit_refused;
  if (const auto* paired = last ? std::get_if<link_proto::response::Paired>(&*last) : nullptr)
    return keep_credential(*paired, settings);
  if (exchange.answer == Answer::follow) {
    if (unpaired_now(where, settings))
      return cli::complain("linkphone", unpaired_advice, exit_refused);
    cli::note("linkphone", "the host ended the follow of " + settings.followed);
  }
  return exit_answered;
}

// Drains DEVICE confirming what it printed: each batch is written to standard output first, and
// confirmed by the next drain (with the batch's cursor), until a batch comes back empty. With
// `wait`, keeps draining for ever, each drain held by the host until something arrives (up to
// `wait` seconds), printing each batch as it comes, until SIGINT or SIGTERM (exit 0). A batch
// that cannot be written is not confirmed, and linkphone exits 1; a host that answers without a
// cursor (it does not know acknowledgement) has committed the batch on writing, and that batch
// is the last.
int run_acked_drain(const HostPort& where, const std::string& token, const std::string& device,
                    const Settings& settings, std::optional<std::uint32_t> wait) {
  ::signal(SIGPIPE, SIG_IGN);  // a closed standard output is a failed write, not the end
  std::optional<int> status;
  std::string complaint;
  auto draining = [&]() -> asio::awaitable<void> {
    std::uint64_t ack = 0;
    bool retried = false;  // the last exchange was a retry after a broken connection
    for (bool first = true;; first = false) {
      request::SpoolDrain drain{token, device};
      drain.ack = ack;
      drain.wait = wait;
      auto exchange = exchange_for(drain);
      if (!exchange) {
        complaint = exchange.error().message;
        co_return;
      }
      std::optional<Response> answer;
      const Print keep = [&](const Response& response) -> Result<void> {
        answer = response;
        return {};
      };
      Patience patience = settings.patience;
      if (wait) patience.answer += std::chrono::seconds(*wait);
      auto talking = talk(where, *exchange, keep, patience, settings.node);
      auto talked = co_await std::move(talking);
      if (!talked || !answer) {
        // An inbox outlives one connection: when the host closes it (a restart, a revocation) it
        // asks once more at once; a second failure in a row ends it.
        if (wait && !talked && !retried) {
          retried = true;
          continue;
        }
        complaint = talked ? "no answer" : talked.error().message;
        co_return;
      }
      retried = false;
      auto* drained = std::get_if<link_proto::response::Drained>(&*answer);
      const bool shown = !drained || !drained->entries.empty() || (first && !wait);
      if (shown) {
        if (auto printed = print_response(*answer, settings.pretty); !printed) {
          complaint = printed.error().message + "; nothing was confirmed";
          status = exit_refused;
          co_return;
        }
      }
      if (!drained) {
        if (is_unpaired(*answer)) complaint = unpaired_advice;
        status = exit_refused;  // an Error
        co_return;
      }
      const bool done = !drained->cursor || (drained->entries.empty() && !wait);
      if (done) {
        status = exit_answered;
        co_return;
      }
      ack = *drained->cursor;
    }
  };
  const auto interrupted = run_interruptible(draining);
  if (!interrupted) return failed(interrupted.error().message);
  if (*interrupted) {
    if (wait) return exit_answered;
    return failed("interrupted before every batch was confirmed");
  }
  if (status == exit_refused && !complaint.empty())
    return cli::complain("linkphone", complaint, exit_refused);
  if (status) return *status;
  return failed(complaint.empty() ? "the drain did not finish" : complaint);
}

constexpr const char* footer = R"footer(
Each response is printed as one line of compact JSON on standard output; with --pretty in a
form for people instead (tables, one entry a line, local times).
Send outcomes: sent, sent-wan, queued, queued-idle-only and deferred mean the network took the
message; no-perch (no endpoint of that name) and "error: ..." mean it was not sent.
Exit status: 0 when the host answered; 1 when the (last) response is an error or a send that
was not a success; 2 when the host cannot be reached (10 s to connect), does not answer within
--timeout, the connection breaks or ends before the answer, or the command line is wrong
(with a one-line reason on standard error).

Credentials: `pair` uses the payload's one-time pairing code and keeps the credential the host
answers with, owner-only, in $XDG_CONFIG_HOME/linkphone/NODE_ID.credential (default
~/.config/linkphone/; --credential FILE to choose), saying where on standard error. Every later
command finds it by the node id of the payload (or --node), so the same payload keeps working
after its code was used; with none kept, the payload's token is sent (a host started with
--shared-token). A phone the host unpaired is told "this phone was unpaired by the host; pair
again" (exit status 1).

Examples:
  linkphone --qr "$(head -1 .linkhost/qr.txt)" pair my-phone
  linkphone --qr-file .linkhost/qr.txt send planner --from my-phone --body "status?"
  LINKPHONE_QR="$(head -1 .linkhost/qr.txt)" linkphone follow planner
  linkphone --node NODE_ID ping
  linkphone --token CREDENTIAL --node NODE_ID ping
The connection is TLS 1.3, and linkphone goes on only when the host's key is the node id it
was given (in the payload, or --node); else it exits 2 saying "host key does not match the
paired node id". --plaintext talks to a host started with --plaintext (loopback only).
)footer";

// The credentials given on the command line, in a file or in LINKPHONE_QR.
struct Credentials {
  std::string token;
  std::optional<linkhost::tls::Key> node;
};

// A pairing payload (JSON text) or, for anything else, a bare token.
[[nodiscard]] Result<Credentials> credentials_from(std::string_view text) {
  const std::string trimmed(linkhost::trim_white_space(text));
  if (trimmed.empty()) return fail(Error::invalid_data("no pairing payload or token given"));
  if (!trimmed.starts_with('{')) return Credentials{trimmed, std::nullopt};
  auto pairing = pairing_from_qr(trimmed);
  if (!pairing) return fail(pairing.error());
  return Credentials{std::move(pairing->token), pairing->node};
}

// The first line of `path`, read from at most its first 64 KiB (a payload is a few hundred bytes).
[[nodiscard]] Result<std::string> first_line(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail(Error::io("cannot read " + path + ": " + std::strerror(errno)));
  std::string text(64 * 1024, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(file.gcount()));
  const auto end = text.find('\n');
  if (end == std::string::npos && text.size() == 64 * 1024)
    return fail(Error::invalid_data(path + " does not start with a pairing payload line"));
  return text.substr(0, end);
}

}  // namespace
}  // namespace linkphone

int main(int argc, char** argv) {
  using namespace linkphone;
  CLI::App app{"linkphone: talk to a linkhost daemon as a paired phone would.", "linkphone"};
  app.footer(footer);
  app.require_subcommand(1);
  app.fallthrough();
  cli::add_version(app);

  std::string connect_to = "127.0.0.1:7878", timeout = "60";
  bool for_people = false;
  app.add_option("--connect", connect_to, "where the host listens (default 127.0.0.1:7878)")
      ->type_name("HOST:PORT");
  std::string token, qr, qr_file, node;
  bool plaintext = false;
  auto* credentials = app.add_option_group(
      "credentials", "how the phone proves it is paired (default: the payload in LINKPHONE_QR)");
  auto* token_option = credentials->add_option(
      "--token", token,
      "the device credential (for pair: the pairing code; for a --shared-token host: its "
      "token), used instead of a kept one");
  std::string credential_file;
  auto* credential_option =
      app.add_option("--credential", credential_file,
                     "the file where pair keeps this phone's credential and later commands read "
                     "it (default $XDG_CONFIG_HOME/linkphone/NODE_ID.credential)")
          ->type_name("FILE");
  auto* qr_option = credentials
                        ->add_option("--qr", qr,
                                     "the pairing payload the host shows (its JSON text): pair "
                                     "sends its code, later commands the credential kept for "
                                     "its node id")
                        ->type_name("PAYLOAD");
  auto* qr_file_option =
      credentials
          ->add_option("--qr-file", qr_file,
                       "a file whose first line is the pairing payload (or a token), so that it "
                       "need not appear in the process list")
          ->type_name("PATH");
  auto* node_option =
      app.add_option("--node", node,
                     "the host's node id (64 hex digits, as `linkhost qr` shows it), checked "
                     "against the host's TLS key; needed with --token")
          ->type_name("HEX");
  app.add_flag("--plaintext", plaintext,
               "talk to a host serving plain TCP (linkhost --plaintext), at a loopback address "
               "only; the host is not checked");
  app.add_flag("--pretty", for_people,
               "print responses for people: tables, one entry a line, local times");
  cli::seconds(app.add_option("--timeout", timeout,
                              "seconds to wait for the answer once connected (default 60; a "
                              "follow waits as long as the host streams)"),
               0.001, 86400);

  std::string device, target, from, json = "{}", body, endpoint, after, limit = "0", raw;
  auto* pair = app.add_subcommand("pair", "Register this phone under DEVICE; prints \"paired\".");
  pair->add_option("device", device, "the phone's device name, which names its queue")->required();
  app.add_subcommand("ping", "Check the link; prints \"pong\".");
  app.add_subcommand("endpoints", "List the network's endpoints (the host's JSON text).");
  auto* send = app.add_subcommand(
      "send",
      "Send a message to TARGET; prints the send's outcome (exit status 1 unless a success).");
  send->add_option("target", target, "the receiving endpoint")->required();
  send->add_option("--from", from, "the sender name")->required()->type_name("NAME");
  send->add_option("--json", json,
                   "the message's JSON payload text, checked before sending (default {})")
      ->type_name("PAYLOAD");
  auto* body_option =
      send->add_option("--body", body, "the message text (default: read standard input)")
          ->type_name("TEXT");
  auto* digest = app.add_subcommand("digest", "Print ENDPOINT's digest snapshot.");
  digest->add_option("endpoint", endpoint, "the endpoint")->required();
  auto* after_option = cli::whole_number(
      digest->add_option("--after", after, "only entries after this cursor"), 0, UINT64_MAX);
  auto* follow = app.add_subcommand(
      "follow",
      "Print each new digest entry of ENDPOINT as it arrives, until the host ends the "
      "stream (said on standard error) or Ctrl-C; both exit 0.");
  follow->add_option("endpoint", endpoint, "the endpoint")->required();
  auto* history = app.add_subcommand("history", "Print ENDPOINT's conversation history.");
  history->add_option("endpoint", endpoint, "the endpoint")->required();
  cli::whole_number(
      history->add_option("--limit", limit, "only the newest N rows (default 0: every row)"), 0,
      UINT32_MAX);
  bool no_ack = false;
  auto* drain = app.add_subcommand(
      "drain",
      "Collect the messages waiting for DEVICE and print them; each batch is confirmed once "
      "written to standard output (a failed write confirms nothing and exits 1), and only "
      "then removed from the queue.");
  drain->add_option("device", device, "the phone's device name")->required();
  drain->add_flag("--no-ack", no_ack,
                  "one drain, removed from the queue once the host has written it, confirmed "
                  "or not (as phones without acknowledgement drain)");
  std::string inbox_wait = "300";
  auto* inbox = app.add_subcommand(
      "inbox",
      "Print each message for DEVICE as it arrives (the waiting ones first), confirming each "
      "batch once written, until Ctrl-C (exit 0).");
  inbox->add_option("device", device, "the phone's device name")->required();
  cli::whole_number(inbox->add_option("--wait", inbox_wait,
                                      "seconds each drain waits at the host for an arrival "
                                      "before asking again (default 300; the host may cap it)"),
                    1, UINT32_MAX);
  auto* raw_command = app.add_subcommand(
      "raw",
      "Send JSON unchanged as one request body, even when it is not valid JSON; print "
      "each response until one that is not a digest delta, or the end of the stream.");
  raw_command->add_option("json", raw, "the request body")->required();

  if (auto done = cli::parse(app, argc, argv)) return *done;

  auto where = linkhost::parse_host_port(connect_to, linkhost::PortZero::refused);
  if (!where) return failed("--connect: " + where.error().message);
  auto given = [&]() -> Result<Credentials> {
    const std::size_t ways = token_option->count() + qr_option->count() + qr_file_option->count();
    if (ways > 1) return fail(Error::invalid_data("give one of --token, --qr and --qr-file"));
    if (token_option->count() > 0) return Credentials{token, std::nullopt};
    if (qr_option->count() > 0) return credentials_from(qr);
    if (qr_file_option->count() > 0) {
      auto line = first_line(qr_file);
      if (!line) return fail(line.error());
      return credentials_from(*line);
    }
    const char* env = std::getenv("LINKPHONE_QR");
    if (env && *env) return credentials_from(env);
    // A kept credential, found by --node or named by --credential.
    if (node_option->count() > 0 || credential_option->count() > 0) return Credentials{};
    return fail(Error::invalid_data(
        "no pairing credentials: give --qr PAYLOAD, --qr-file PATH, --node HEX (after pair), "
        "--token CREDENTIAL --node HEX, or set LINKPHONE_QR"));
  }();
  if (!given) return failed(given.error().message);
  token = std::move(given->token);
  Settings settings;
  if (node_option->count() > 0) {
    const auto key = linkhost::tls::key_from_node_id(node);
    if (!key) return failed("--node: not a node id (64 hexadecimal digits): " + node);
    if (given->node && *given->node != *key)
      return failed("--node differs from the node id in the pairing payload");
    given->node = key;
  }
  if (!plaintext && !given->node)
    return failed(
        "--token needs --node HEX, the host's node id (`linkhost qr` shows it in the payload), "
        "so that the host can be checked; or give the payload with --qr");
  if (!plaintext) settings.node = given->node;
  if (credential_option->count() > 0) {
    settings.credential_file = credential_file;
    settings.own_directory = false;
  } else if (given->node) {
    auto path = credential_path(*given->node);
    if (path)
      settings.credential_file = std::move(*path);
    else if (token_option->count() == 0)
      return failed(path.error().message);
  }
  const bool pairing = app.get_subcommands().front()->get_name() == "pair";
  if (!pairing && token_option->count() == 0 && settings.credential_file) {
    auto kept = load_credential(*settings.credential_file);
    if (!kept) return failed(kept.error().message);
    if (*kept)
      token = std::move(**kept);
    else if (credential_option->count() > 0)
      return failed("no credential in " + credential_file + ": pair first");
  }
  if (token.empty() && token_option->count() == 0)  // an empty --token is sent as given
    return failed(pairing ? "pair needs the pairing code: give the payload with --qr"
                          : "no credential kept for this host: pair first, with --qr PAYLOAD");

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
        after_option->count() > 0 ? cli::parse_decimal<std::uint64_t>(after) : std::nullopt;
    exchange = exchange_for(request::DigestSnapshot{token, endpoint, cursor});
  } else if (name == "follow") {
    exchange = exchange_for(request::DigestFollow{token, endpoint});
  } else if (name == "history") {
    exchange = exchange_for(
        request::HistoryFetch{token, endpoint, *cli::parse_decimal<std::uint32_t>(limit)});
  } else if (name == "drain" && no_ack) {
    exchange = exchange_for(request::SpoolDrain{token, device});
  } else if (name == "drain" || name == "inbox") {
    settings.pretty = for_people;
    settings.patience.answer =
        std::chrono::milliseconds(static_cast<long long>(cli::seconds_value(timeout) * 1000 + 0.5));
    const auto wait = name == "inbox" ? cli::parse_decimal<std::uint32_t>(inbox_wait)
                                      : std::optional<std::uint32_t>();
    return run_acked_drain(*where, token, device, settings, wait);
  } else if (name == "raw") {
    exchange = raw_exchange(raw);
  }
  if (!exchange) return failed(exchange.error().message);
  settings.pretty = for_people;
  settings.followed = endpoint;
  settings.token = token;
  settings.patience.answer =
      std::chrono::milliseconds(static_cast<long long>(cli::seconds_value(timeout) * 1000 + 0.5));
  return run(*where, *exchange, settings);
}
