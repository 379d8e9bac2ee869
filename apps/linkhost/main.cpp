// linkhost: the host daemon that links a person's phones to the agent network, and the commands
// the person at the host uses to look after it.
#include <CLI/CLI.hpp>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/defaults.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "cli.hpp"
#include "control.hpp"
#include "daemon.hpp"
#include "doctor.hpp"
#include "history/history.hpp"
#include "link/credentials.hpp"
#include "link/identity.hpp"
#include "pairing.hpp"
#include "push/subscription_store.hpp"
#include "spool/spool.hpp"
#include "tool_check.hpp"

namespace {

using namespace linkhost;
namespace fs = std::filesystem;

// A default wait as the flags take it: whole seconds.
std::string seconds_text(std::chrono::milliseconds wait) {
  // duration_cast drops any fraction, so a default of 1500 ms would become "1". The text is more
  // than display: main binds it to the flag's variable and uses it as the value when the flag is
  // not given, so a default passed here has to be a whole number of seconds.
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
}

// The status of a command that could not be carried out. cmd_status and cmd_doctor return 3 when
// no daemon runs, so a script can tell "not running" from "failed"; the two values have to stay
// different.
constexpr int exit_failed = 1;

// The cmd_ functions return this result directly as their exit status. Complaints in main about
// the options themselves call cli::complain without a status and take the one it picks.
int failed(std::string_view message) {
  return cli::complain("linkhost", message, exit_failed);
}

// --qr WHICH: the pairing codes shown; the option's value is kept in `name` until qr_shown reads
// it.
void add_qr_shown(CLI::App& app, std::string& name) {
  // CLI11 keeps a reference to `name` and writes to it while parsing, so the string has to outlive
  // the parse. IsMember turns away any other word at that point, which is why qr_shown has no
  // error path.
  app.add_option("--qr", name,
                 "Which pairing code to show: auto (the default: the page's pairing address when "
                 "phones reach the page, i.e. --web or --web-url is not loopback; else the "
                 "payload), payload, web or both")
      ->check(CLI::IsMember({"auto", "payload", "web", "both"}));
}

// Expects a word that add_qr_shown's check has let through. What passes the three tests unmatched
// is "auto", or the empty string of an option not given, and both mean automatic.
QrShown qr_shown(const std::string& name) {
  if (name == "payload") return QrShown::payload;
  if (name == "web") return QrShown::web;
  if (name == "both") return QrShown::both;
  return QrShown::automatic;
}

// The options shared by the daemon and every subcommand. Each of them fills its own Common, so
// main can merge what stood before the subcommand with what stood after it. An empty `state` means
// not given; `endpoint` starts filled in, so for it "not given" can only be read as "still equal
// to the default".
struct Common {
  std::string state;
  std::string endpoint{defaults::endpoint};
};

void add_common(CLI::App& app, Common& common) {
  app.add_option("--state", common.state,
                 "State directory holding the identity, history and spools (default: "
                 "$LINKHOST_STATE, else $XDG_STATE_HOME/linkhost, else ~/.local/state/linkhost)");
  app.add_option("--endpoint", common.endpoint,
                 "The host's endpoint name in the network, shown to phones when they pair")
      ->capture_default_str();
}

// The state directory to use, and where that choice came from.
struct StateDir {
  // Kept as given, so it may be relative to the working directory, and nothing here has checked
  // that it exists.
  fs::path dir;
  std::string source;  // "from --state", "from LINKHOST_STATE", "the default"
};

// The state directory: --state, else $LINKHOST_STATE, else $XDG_STATE_HOME/linkhost, else
// ~/.local/state/linkhost; or a message saying why there is none.
[[nodiscard]] Result<StateDir> state_dir(const Common& common) {
  // A directory from --state or LINKHOST_STATE is used exactly as it stands; only the fallbacks
  // below append "linkhost" to a shared parent.
  if (!common.state.empty()) return StateDir{common.state, "from --state"};
  // Testing `*env` as well as `env` makes a variable that is set but empty count as unset, here
  // and in the two tests below. Without it an empty XDG_STATE_HOME would yield the relative path
  // "linkhost". With LINKHOST_STATE empty, XDG_STATE_HOME unset and HOME=/home/u, the result is
  // /home/u/.local/state/linkhost.
  if (const char* env = std::getenv("LINKHOST_STATE"); env && *env)
    return StateDir{env, "from LINKHOST_STATE"};
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg)
    return StateDir{fs::path(xdg) / "linkhost", "the default under XDG_STATE_HOME"};
  if (const char* home = std::getenv("HOME"); home && *home)
    return StateDir{fs::path(home) / ".local" / "state" / "linkhost", "the default"};
  return fail(Error::invalid_data(
      "no state directory: pass --state DIR, or set LINKHOST_STATE, XDG_STATE_HOME or HOME"));
}

// For messages only. A relative directory is resolved against the working directory, so --state
// .linkhost given in /srv/x reads "/srv/x/.linkhost (from --state)". When it cannot be resolved,
// the path is shown as it was given.
std::string shown(const StateDir& state) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(state.dir, ec);
  return (ec ? state.dir : absolute).string() + " (" + state.source + ")";
}

// The state directory of a daemon that has run: the subcommands work on what the daemon made and
// never create it. Says which directory it is on standard error.
[[nodiscard]] Result<fs::path> existing_state(const Common& common, bool needs_identity) {
  auto state = state_dir(common);
  if (!state) return fail(state.error());
  std::error_code ec;
  // With an error_code the filesystem calls do not throw; a look-up that fails answers false, so a
  // path that cannot be examined gets the same message as one that is absent.
  if (!fs::is_directory(state->dir, ec))
    return fail(Error::not_found("no state directory at " + shown(*state) +
                                 ": start the daemon once to create it, or pass --state DIR "
                                 "(scripts/run keeps it in .linkhost/)"));
  // One file without the other counts as no identity. Callers that go on to the key or the shared
  // token ask for this check; cmd_qr relies on it before calling load_or_create, so that it reads
  // the daemon's identity and has no need of a new one.
  if (needs_identity && !(fs::exists(state->dir / paths::key_file, ec) &&
                          fs::exists(state->dir / paths::token_file, ec)))
    return fail(Error::not_found("no host identity in " + shown(*state) +
                                 ": start the daemon once to create it, or pass --state DIR"));
  // Standard output is left to the command's own result, which `status --json` needs in order to
  // print nothing but its object.
  cli::note("linkhost", "state directory " + shown(*state));
  return state->dir;
}

using json = nlohmann::ordered_json;

// Asks the daemon running on `dir` through its control socket; nothing when none runs there. An
// answer carrying "error" is that error.
[[nodiscard]] Result<std::optional<json>> ask(const fs::path& dir, const json& request) {
  // Callers see three outcomes: an error, an empty optional when no daemon runs, or the answer as
  // a JSON object. They therefore test `!asked` first, then `*asked`, and only then read
  // `**asked`.
  auto answer = ask_control(dir / paths::control_socket, request.dump());
  if (!answer) return fail(answer.error());
  if (!*answer) return std::optional<json>();
  // With exceptions off, malformed text gives a discarded value instead of a throw. That value is
  // not an object, so the next test catches it together with valid JSON of another shape, such as
  // an array.
  json parsed = json::parse(**answer, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return fail(Error::invalid_data("the daemon's answer is unreadable"));
  // A refusal by the daemon becomes an ordinary failure here, so the commands need no check of
  // their own for "error". Only a string counts; an "error" of another type is handed on as part
  // of the answer.
  if (parsed.contains("error") && parsed["error"].is_string())
    return fail(Error::other(parsed["error"].get<std::string>()));
  return std::optional<json>(std::move(parsed));
}

// Reads a field without trusting the answer's shape: an absent key or a value that is not a string
// gives "". `contains` has to come first, because operator[] on a const json must not be used with
// a missing key.
std::string text_of(const json& value, std::string_view key) {
  return value.contains(key) && value[key].is_string() ? value[key].get<std::string>() : "";
}

// The same for counts and times, with 0 for an absent or unsuitable value. nlohmann stores a
// parsed whole number of zero or more as unsigned, so 12 is read as 12, while -1, 2.0 and "12" all
// give 0. Callers that treat 0 as "none" or "never" build on this.
std::uint64_t number_of(const json& value, std::string_view key) {
  return value.contains(key) && value[key].is_number_unsigned() ? value[key].get<std::uint64_t>()
                                                                : 0;
}

// A running daemon supplies the payload, and then neither `shared_token` nor the endpoint in
// `common` has any effect on it. Only without a daemon is a payload put together here, from the
// identity on disk, and it carries the shared token because single-use codes come from the running
// daemon.
int cmd_qr(const Common& common, bool no_qr, const std::string& web_url, bool shared_token,
           QrShown shown) {
  auto dir = existing_state(common, true);
  if (!dir) return failed(dir.error().message);
  auto asked = ask(*dir, json{{"cmd", "qr"}});
  if (!asked) return failed(asked.error().message);
  std::string payload, web_pairing;
  if (*asked) {
    payload = text_of(**asked, "payload");
    web_pairing = text_of(**asked, "web");
  } else {
    // Without the flag this stops before anything secret is read from disk, so the long-lived
    // token is printed only when it was asked for.
    if (!shared_token)
      return failed(
          "linkhost is not running on this state directory: pairing codes come from the running "
          "daemon; start it (it shows one), or show the shared token with --shared-token (for "
          "a host run with --shared-token)");
    auto identity = load_or_create(*dir);
    if (!identity) return failed(identity.error().message);
    payload = qr_payload(identity->key.public_key, common.endpoint, identity->token);
  }
  // An address asked for with --web-url is shown beside the payload.
  if (!web_url.empty()) {
    // Replaces a web address the daemon may have sent, and is built from whichever payload was
    // obtained above, so it has to come after both branches. An explicit --qr choice is respected;
    // only automatic is widened to both, since asking for an address implies wanting to see it.
    web_pairing = pairing_address(web_url, payload);
    if (shown == QrShown::automatic) shown = QrShown::both;
  }
  show_pairings(payload, web_pairing, shown, !no_qr);
  return 0;
}

// "2026-12-14 19:50:03 UTC"
std::string utc_time(std::uint64_t ms) {
  // Whole seconds are enough for the display, so the milliseconds are dropped: 1999 becomes second
  // 1.
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  // The text takes 23 characters and a terminating null for a four-digit year, which fits in 32. A
  // longer format needs a larger buffer, because strftime leaves the contents unspecified when the
  // result does not fit.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

// "45 s", "12 min", "3 h", "2 d"
std::string age_text(std::uint64_t ms) {
  // Each unit is kept until two of the next are full, so a rounded-down age never reads "1 min",
  // "1 h" or "1 d". 119 s stays "119 s" and 120 s is "2 min"; 7199 s is "119 min" and 7200 s is "2
  // h"; 172799 s is "47 h" and 172800 s is "2 d".
  const std::uint64_t s = ms / 1000;
  if (s < 120) return std::to_string(s) + " s";
  if (s < 2 * 3600) return std::to_string(s / 60) + " min";
  if (s < 2 * 86400) return std::to_string(s / 3600) + " h";
  return std::to_string(s / 86400) + " d";
}

// One line a device: its name and what waits for it; for a device with its own credential also
// the oldest waiting message's age, when it paired, when it was last seen and whether it is
// connected now (from where).
void print_devices(const json& listing, bool daemon_running) {
  // Serves both the daemon's answer and the listing cmd_devices builds from the files. The second
  // operand is a temporary, so the conditional yields a copy in either case, and binding it to a
  // const reference keeps that copy alive to the end of the function.
  const json& devices = listing.contains("devices") ? listing["devices"] : json::array();
  if (devices.empty()) std::cout << "no paired devices\n";
  const std::uint64_t now = now_ms();
  for (const auto& device : devices) {
    const std::string name = text_of(device, "name");
    // An entry that cannot be read still gets its line with the reason, and the loop goes on, so
    // one such entry does not hide the other devices.
    if (device.contains("unreadable")) {
      std::cout << name << "\t(unreadable: " << text_of(device, "unreadable") << ")\n";
      continue;
    }
    const std::uint64_t n = number_of(device, "waiting");
    std::cout << name << "\t" << n << (n == 1 ? " message" : " messages") << " waiting";
    // Without a credential of its own the device has only a name and a queue to show, so the line
    // ends here and the fields below are not read.
    if (!device.value("credential", false)) {
      std::cout << "\n";
      continue;
    }
    if (n > 0) {
      const std::uint64_t oldest = number_of(device, "oldest_ms");
      // The times are unsigned, so a message stamped later than `now`, as after the clock was set
      // back, would wrap to an enormous age. It is shown as 0 s old instead. print_status_activity
      // guards its ages in the same way.
      std::cout << ", the oldest " << age_text(now > oldest ? now - oldest : 0) << " old";
    }
    // Zero, which is also what number_of gives for a missing field, stands for never seen; without
    // the test below it would print as a date in 1970.
    const std::uint64_t seen = number_of(device, "last_seen_ms");
    std::cout << "\tpaired " << utc_time(number_of(device, "paired_ms")) << "\tlast seen "
              << (seen ? utc_time(seen) : "never") << "\tconnected ";
    // The addresses are collected before printing because the wording depends on how many there
    // are. Entries that are not strings are left out, so a list without usable addresses reads
    // "no".
    std::vector<std::string> from;
    if (device.contains("connected") && device["connected"].is_array())
      for (const auto& address : device["connected"])
        if (address.is_string()) from.push_back(address.get<std::string>());
    // Without a daemon nothing can be connected, and the reason is given so that "no" is not taken
    // for a finding about the phone. With a daemon, one address prints as "yes (a)" and two print
    // as "yes (a, b)": the first opens the bracket and the last closes it.
    if (!daemon_running)
      std::cout << "no (linkhost is not running)";
    else if (from.empty())
      std::cout << "no";
    else
      for (std::size_t i = 0; i < from.size(); ++i)
        std::cout << (i == 0 ? "yes (" : ", ") << from[i] << (i + 1 == from.size() ? ")" : "");
    std::cout << "\n";
  }
}

// Opens the device list straight from its file, with the other options at their defaults. The
// commands call it only after `ask` has reported that no daemon runs, so they do not work on the
// file beside a daemon that uses it.
[[nodiscard]] Result<std::shared_ptr<Credentials>> stored_credentials(const fs::path& dir) {
  Credentials::Options options;
  options.file = dir / paths::devices_file;
  return Credentials::open(std::move(options));
}

int cmd_devices(const Common& common) {
  // No identity is required: listing devices reads neither the key nor the shared token. The same
  // holds for unpair, status and doctor.
  auto dir = existing_state(common, false);
  if (!dir) return failed(dir.error().message);
  auto asked = ask(*dir, json{{"cmd", "devices"}});
  if (!asked) return failed(asked.error().message);
  if (*asked) {
    print_devices(**asked, true);
    return 0;
  }
  // No daemon: the files say it all, but who is connected.
  auto spools = SpoolStore::open(*dir);
  if (!spools) return failed(spools.error().message);
  auto credentials = stored_credentials(*dir);
  if (!credentials) return failed("cannot read the device list: " + credentials.error().message);
  // The null pointer stands where a source of live connections would go. The text is parsed again
  // so that print_devices sees the same kind of object as from a running daemon, and `false` makes
  // it say why nobody is connected.
  print_devices(json::parse(device_listing(credentials->get(), **spools, nullptr)), false);
  return 0;
}

// A running daemon does the whole removal and any refusal comes back through `ask`. Otherwise the
// credential, the push subscriptions and the queue are removed here in turn. The steps are not one
// transaction: a failure stops the command and leaves the earlier removals in place, with the
// credential gone first.
int cmd_unpair(const Common& common, const std::string& device) {
  auto dir = existing_state(common, false);
  if (!dir) return failed(dir.error().message);
  auto asked = ask(*dir, json{{"cmd", "unpair"}, {"device", device}});
  if (!asked) return failed(asked.error().message);
  if (!*asked) {
    // No daemon: nothing is connected, nothing drains; the files are changed directly.
    auto credentials = stored_credentials(*dir);
    if (!credentials) return failed("cannot read the device list: " + credentials.error().message);
    auto had_credential = (*credentials)->unpair(device);
    // Two different tests on one result: `!had_credential` means the update failed, while a false
    // `*had_credential` only means there was no such credential. The second is no error yet,
    // because the device may still own a queue.
    if (!had_credential)
      return failed("cannot update the device list: " + had_credential.error().message);
    std::error_code ec;
    // Without a push directory there are no subscriptions to remove, so the store is not opened at
    // all.
    if (fs::is_directory(*dir / paths::push_dir, ec)) {
      auto subscriptions = push::SubscriptionStore::open(*dir);
      if (!subscriptions) return failed(subscriptions.error().message);
      if (auto removed = (*subscriptions)->remove_device(device); !removed)
        return failed("cannot remove the push subscriptions: " + removed.error().message);
    }
    auto spools = SpoolStore::open(*dir);
    if (!spools) return failed(spools.error().message);
    auto had_queue = (*spools)->remove_device(device);
    if (!had_queue) return failed(had_queue.error().message);
    // Decided only after every store has been tried. Either a credential or a queue is enough for
    // success, so a device that has just a queue can be unpaired too; removed subscriptions alone
    // do not count.
    if (!*had_credential && !*had_queue) return failed("no paired device named " + device);
  }
  std::cout << "unpaired " << device << "\n";
  return 0;
}

int cmd_rotate_token(const Common& common) {
  auto dir = existing_state(common, true);
  if (!dir) return failed(dir.error().message);
  auto asked = ask(*dir, json{{"cmd", "rotate-token"}});
  if (!asked) return failed(asked.error().message);
  // The daemon answers with a payload that already belongs to the new state, so it can be shown at
  // once. Without a daemon only the token file is rewritten, and the person is pointed to the
  // command that displays it.
  if (*asked) {
    std::cout << "The shared token and every pairing code shown so far are replaced, at once;\n"
                 "paired phones keep their own credentials. A phone pairs now with:\n";
    // `false` leaves out the QR code; the payload is shown as text.
    show_pairing(text_of(**asked, "payload"), false);
    return 0;
  }
  auto token = rotate_token(*dir);
  if (!token) return failed("cannot write a new token: " + token.error().message);
  std::cout << "A new shared token is written (linkhost is not running; its pairing codes went "
               "with it).\nShow it with: linkhost qr --shared-token\n";
  return 0;
}

// The follows, the runs of `vorn`, the inbound counts and the last failure of each kind.
void print_status_activity(const json& status) {
  // A named empty array lets both operands of the conditionals for follows and errors be const
  // lvalues, so those references bind to the status itself without copying. For runs and inbound
  // the other operand is a temporary, so these are copied, which matters little for small objects.
  const json none = json::array();
  const json& follows = status.contains("follows") ? status["follows"] : none;
  std::cout << "follows: " << (follows.empty() ? "none" : std::to_string(follows.size())) << "\n";
  for (const auto& follow : follows) {
    // Zero means that no child process is running for this endpoint, and a missing field reads the
    // same way.
    const std::uint64_t child = number_of(follow, "child");
    std::cout << "  " << escape_controls(text_of(follow, "endpoint")) << ": "
              << number_of(follow, "followers") << " follower(s), "
              << (child ? "child " + std::to_string(child) : "no child") << "\n";
  }
  // An empty object replaces a missing section, so each count below comes out as 0 and the line
  // keeps its form. The inbound section is handled alike.
  const json& runs = status.contains("vorn_runs") ? status["vorn_runs"] : json::object();
  std::cout << "vorn runs: " << number_of(runs, "running") << " running (at most "
            << number_of(runs, "max_running") << "), " << number_of(runs, "waiting")
            << " waiting (at most " << number_of(runs, "max_waiting") << ")\n";
  const json& inbound = status.contains("inbound") ? status["inbound"] : json::object();
  std::cout << "inbound messages: " << number_of(inbound, "acknowledged") << " acknowledged, "
            << number_of(inbound, "refused") << " refused\n";
  const json& errors = status.contains("last_errors") ? status["last_errors"] : none;
  std::cout << "last errors:" << (errors.empty() ? " none" : "") << "\n";
  const std::uint64_t now = now_ms();
  for (const auto& error : errors) {
    const std::uint64_t at = number_of(error, "at_ms");
    std::cout << "  " << text_of(error, "kind") << " (" << number_of(error, "count")
              << " in all, the last " << age_text(now > at ? now - at : 0)
              << " ago): " << escape_controls(text_of(error, "text")) << "\n";
  }
}

int cmd_status(const Common& common, bool as_json) {
  auto dir = existing_state(common, false);
  if (!dir) return failed(dir.error().message);
  auto asked = ask(*dir, json{{"cmd", "status"}});
  if (!asked) return failed(asked.error().message);
  if (!*asked) {
    // With --json the output stays valid JSON even when nothing runs, and the status 3 tells the
    // same without any parsing.
    std::cout << (as_json ? R"({"running":false})" : "linkhost is not running") << "\n";
    return 3;
  }
  const json& status = **asked;
  // The answer is passed on whole, so fields that the text form below does not print still reach
  // scripts.
  if (as_json) {
    std::cout << status.dump() << "\n";
    return 0;
  }
  // age_text takes milliseconds while the uptime comes in seconds: 7200 becomes 7200000 and prints
  // as "2 h".
  std::cout << "linkhost " << text_of(status, "version") << ", up "
            << age_text(number_of(status, "uptime_s") * 1000) << "\n";
  if (status.contains("listeners"))
    for (const auto& listener : status["listeners"])
      if (listener.is_string()) std::cout << "listening: " << listener.get<std::string>() << "\n";
  const json& kinds =
      status.contains("connections_by_kind") ? status["connections_by_kind"] : json::object();
  std::cout << "connections: " << number_of(status, "connections") << " open (phone "
            << number_of(kinds, "phone") << ", browser " << number_of(kinds, "browser")
            << "; inbound socket " << number_of(kinds, "inbound") << "), "
            << number_of(status, "devices_connected") << " device(s) connected\n"
            << "shared token: "
            << (status.value("shared_token", false) ? "accepted (--shared-token)" : "refused")
            << "\n";
  print_status_activity(status);
  // This line appears only when the daemon reports on pushes. Six outcomes are added up as failed;
  // subscriptions that are gone are counted apart because they were removed, and retries are
  // attempts rather than outcomes, so they stay out of the sum. A new kind of failure has to be
  // added to the sum to show up here.
  if (status.contains("push") && status["push"].is_object()) {
    const json& push = status["push"];
    std::cout << "pushes: " << number_of(push, "sent") << " sent, " << number_of(push, "gone")
              << " to subscriptions gone (removed), "
              << number_of(push, "rejected") + number_of(push, "gave-up") +
                     number_of(push, "unreachable") + number_of(push, "failed") +
                     number_of(push, "refused") + number_of(push, "dropped")
              << " failed, " << number_of(push, "retries") << " retries\n";
  }
  return 0;
}

// What a phone would meet, tried against the running daemon; status 3 when none runs.
int cmd_doctor(const Common& common, const DoctorOptions& options) {
  auto dir = existing_state(common, false);
  if (!dir) return failed(dir.error().message);
  auto asked = ask(*dir, json{{"cmd", "status"}});
  if (!asked) return failed(asked.error().message);
  if (!*asked) {
    std::cout << "linkhost is not running on this state directory: a phone meets nothing.\n"
                 "  next: start it (scripts/run, or systemctl --user start linkhost), then run "
                 "linkhost doctor again\n";
    return 3;
  }
  // The daemon's status is handed over as JSON text and the findings go to standard output. The
  // exit status does not reflect them: it is 0 once the checks have run.
  doctor((**asked).dump(), options, std::cout);
  return 0;
}

// One line when the network tool cannot be found; the daemon starts all the same.
void warn_if_tool_missing(const std::string& vorn) {
  // Tested with this process's own PATH. The result is only a warning because pairing and kept
  // messages do not depend on the tool being found at startup.
  if (auto problem = tool_problem(vorn, std::getenv("PATH")))
    print_line("warning: the network tool " + *problem +
               ": requests that need the network will fail until it is installed; put it on the "
               "PATH or pass --vorn PROGRAM");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "linkhost: links your phones to the agent network. Phones pair by scanning the QR code it\n"
      "shows, then send requests over length-prefixed JSON frames; messages that reach the\n"
      "host's endpoint are kept for each paired phone until it drains them.",
      "linkhost"};
  // Between zero and one subcommand: with none, main goes on past the subcommand checks and
  // becomes the daemon.
  app.require_subcommand(0, 1);
  cli::add_version(app);

  Common common;
  // The options below are bound by reference to these locals and to fields of `options`, so all of
  // them must stay in place until cli::parse returns. Strings are used where a value still needs
  // converting, or where empty has to mean "not given"; they are copied into `options` near the
  // end.
  DaemonOptions options;
  std::string inbound_socket, qr_file, inbound_cmd, web, web_url, web_cert, web_key;
  // These need their values before the options are declared, because capture_default_str records
  // the variable's content at the moment it is called, and the help shows that text.
  std::string vorn_timeout = seconds_text(defaults::vorn_timeout),
              frame_timeout = seconds_text(defaults::frame_timeout),
              idle_timeout = seconds_text(defaults::idle_timeout),
              max_drain_wait = seconds_text(defaults::max_drain_wait),
              auth_timeout = seconds_text(defaults::auth_timeout);
  add_common(app, common);
  app.add_option("--listen", options.listen,
                 "Address for phone connections, HOST:PORT (port 0 picks a free one)")
      ->capture_default_str();
  app.add_option("--vorn", options.vorn,
                 "The network's command-line tool, a name in PATH or a path")
      ->capture_default_str();
  app.add_option(
      "--inbound-socket", inbound_socket,
      "Unix socket taking inbound messages, one JSON line each (default: STATE/inbound.sock)");
  app.add_option(
      "--inbound-cmd", inbound_cmd,
      "A long-running command whose output lines are inbound messages, e.g. \"vorn listen " +
          std::string(defaults::endpoint) + "\" (run without a shell; restarted when it ends)");
  cli::seconds(
      app.add_option("--vorn-timeout", vorn_timeout, "Seconds a run of the network tool may take")
          ->capture_default_str(),
      0.001, 86400);
  cli::whole_number(app.add_option("--max-follows", options.max_follows,
                                   "Endpoints followed at once (one network tool child each); a "
                                   "follow of one more gets an error line")
                        ->capture_default_str(),
                    1, 100'000);
  cli::whole_number(
      app.add_option("--follow-buffer", options.follow_buffer,
                     "Bytes of lines each followed endpoint keeps for followers that fall behind; "
                     "one further behind is told how many lines it missed and goes on")
          ->capture_default_str(),
      4096, std::uint64_t{1} << 40);
  cli::whole_number(
      app.add_option("--max-devices", options.max_devices,
                     "Paired devices; pairing one more is refused until one is unpaired")
          ->capture_default_str(),
      1, 100'000);
  cli::whole_number(
      app.add_option("--max-vorn-runs", options.max_vorn_runs,
                     "Runs of the network tool at once for phone requests; four times as many "
                     "requests may wait for a turn, and a request beyond that is refused as busy")
          ->capture_default_str(),
      1, 1024);
  cli::seconds(app.add_option("--frame-timeout", frame_timeout,
                              "Seconds a phone has to finish a frame it began to send, and to "
                              "take each frame sent to it; else its connection is closed")
                   ->capture_default_str(),
               0.001, 86400);
  cli::seconds(app.add_option("--idle-timeout", idle_timeout,
                              "Seconds a phone connection may stay open with no request in "
                              "progress (a digest follow counts as one)")
                   ->capture_default_str(),
               0.001, 30 * 86400);
  cli::seconds(app.add_option("--max-drain-wait", max_drain_wait,
                              "Seconds at most that a drain asking to wait is held while nothing "
                              "is queued for its device (0: drains never wait)")
                   ->capture_default_str(),
               0, 86400);
  cli::whole_number(
      app.add_option("--max-connections", options.max_connections,
                     "Phone connections open at once; a connection beyond it is closed at once")
          ->capture_default_str(),
      1, 1'000'000);
  cli::whole_number(
      app.add_option("--max-pending-bytes", options.max_pending_bytes,
                     "Bytes held at once in requests, WebSocket messages and inbound lines not yet "
                     "whole, all connections together; a connection that would pass it waits, "
                     "and is closed once its --frame-timeout has passed")
          ->capture_default_str(),
      4096, std::uint64_t{1} << 40);
  cli::seconds(app.add_option("--auth-timeout", auth_timeout,
                              "Seconds a phone or browser connection has to present a valid "
                              "credential (a pairing counts once it succeeds); else it is closed")
                   ->capture_default_str(),
               0.001, 86400);
  cli::whole_number(
      app.add_option("--max-unauthenticated", options.max_unauthenticated,
                     "Connections without a valid credential yet, at once; a new one beyond it "
                     "takes the place of the oldest. The rest of --max-connections is kept for "
                     "connections that presented one")
          ->capture_default_str(),
      1, 1'000'000);
  cli::whole_number(
      app.add_option("--max-unauthenticated-per-address", options.max_unauthenticated_per_address,
                     "Connections without a valid credential yet from one address; a new one "
                     "beyond it takes the place of that address's oldest")
          ->capture_default_str(),
      1, 1'000'000);
  app.add_option("--web", web,
                 "Address for the web page, HOST:PORT (off unless given): plain HTTP on a "
                 "loopback address, HTTPS on any other");
  app.add_option("--web-cert", web_cert,
                 "HTTPS for the web page with this certificate (PEM; with --web-key) instead of "
                 "the self-signed one kept in the state directory");
  app.add_option("--web-key", web_key, "The private key (PEM) of --web-cert");
  app.add_flag("--web-https", options.web_https,
               "Serve the web page over HTTPS also on a loopback --web address");
  app.add_option("--web-url", web_url,
                 "The page's address to show in the pairing address (for a reverse proxy or a "
                 "VPN name); default: the --web address");
  app.add_flag("--plaintext", options.plaintext,
               "Serve phones without TLS; accepted only with a loopback --listen address");
  app.add_flag("--no-qr", options.no_qr,
               "Print no QR code and nothing secret on standard output, only the node id (for "
               "services; `linkhost qr` or --qr-file give the payload)");
  std::string shown_codes = "auto";
  add_qr_shown(app, shown_codes);
  app.add_option("--qr-file", qr_file,
                 "Also write the QR payload text to this file (owner-only); with --web its second "
                 "line is the page's pairing address");
  app.add_flag("--shared-token", options.shared_token,
               "Accept the long-lived pair.token for every request, pairing included, and show it "
               "in the pairing payload instead of a single-use code: for phone applications that "
               "know no device credentials. Device credentials keep working beside it");
  // Held in a plain integer, as is pair_code_ttl further down, because the option checks a whole
  // number; both are turned into std::chrono::seconds after parsing.
  std::uint64_t last_seen_interval = 60;
  cli::whole_number(
      app.add_option("--last-seen-interval", last_seen_interval,
                     "Seconds between writes of the devices' last-seen times (only when they "
                     "changed; a crash loses at most this much)")
          ->capture_default_str(),
      1, 3600);
  std::uint64_t pair_code_ttl = 600;
  cli::whole_number(app.add_option("--pair-code-ttl", pair_code_ttl,
                                   "Seconds a pairing code stays valid (it is valid once)")
                        ->capture_default_str(),
                    1, 7 * 86400);

  // push_ttl skips seconds_text and prints its count directly, so defaults::push_ttl has to be a
  // duration counted in seconds; in another unit the number would be misread when the flag's text
  // is converted back.
  std::string push_delay = seconds_text(defaults::push_delay),
              push_ttl = std::to_string(defaults::push_ttl.count()), push_ca;
  cli::seconds(app.add_option("--push-delay", push_delay,
                              "Seconds a message may wait for its device before a push tells "
                              "the phone (a page that is open takes it at once and gets none)")
                   ->capture_default_str(),
               0, 86400);
  app.add_option("--push-content", options.push_content,
                 "What a push carries: full (sender, the first 100 characters and the id), "
                 "sender (no text), none (only the id)")
      ->check(CLI::IsMember({"full", "sender", "none"}))
      ->capture_default_str();
  app.add_option("--push-allow", options.push_allow,
                 "A push service host, HOST[:PORT] (port 443 when left out), allowed besides the "
                 "known ones, e.g. a self-hosted push distributor; repeatable");
  app.add_option("--push-ca", push_ca,
                 "A CA certificate (PEM) trusted for push services besides the system's");
  app.add_option("--push-contact", options.push_contact,
                 "The contact named to push services, a mailto: or https: address (some refuse "
                 "pushes without one)");
  cli::seconds(app.add_option("--push-ttl", push_ttl,
                              "Seconds a push service keeps a push for a phone that is off, and "
                              "the longest a push is retried")
                   ->capture_default_str(),
               1, 7 * 86400);
  cli::whole_number(app.add_option("--max-pushes", options.max_pushes,
                                   "Pushes being sent at once, retries included; a push beyond "
                                   "is dropped and counted")
                        ->capture_default_str(),
                    1, 100'000);

  auto* qr = app.add_subcommand(
      "qr",
      "Print a pairing payload with a fresh single-use code from the running daemon, and "
      "its QR code, then exit");
  Common qr_common;
  bool qr_no_code = false, qr_shared = false;
  add_common(*qr, qr_common);
  qr->add_flag("--no-qr", qr_no_code, "Print only the payload line");
  // Left empty, unlike shown_codes, so that "not given after qr" can be recognised and the choice
  // made before the subcommand used instead.
  std::string qr_shown_codes;
  add_qr_shown(*qr, qr_shown_codes);
  qr->add_flag("--shared-token", qr_shared,
               "When no daemon runs, print the payload with the shared token (pair.token)");
  std::string qr_web_url;
  qr->add_option("--web-url", qr_web_url,
                 "Also show the web page's pairing address at this address (e.g. "
                 "http://127.0.0.1:7879), with its QR code");

  auto* devices = app.add_subcommand(
      "devices", "List paired devices: messages waiting, pairing time, last seen, connected now");
  Common devices_common;
  add_common(*devices, devices_common);

  auto* unpair = app.add_subcommand(
      "unpair", "Revoke a paired device at once: its credential, its connections and its queue go");
  // `linkhost revoke NAME` runs the same code, since the alias belongs to the same subcommand
  // object.
  unpair->alias("revoke");
  Common unpair_common;
  std::string device;
  add_common(*unpair, unpair_common);
  unpair->add_option("DEVICE", device, "The device name it paired with")->required();

  auto* rotate = app.add_subcommand(
      "rotate-token",
      "Void every pairing code shown so far and replace the shared token, at once; paired "
      "phones keep their own credentials");
  Common rotate_common;
  add_common(*rotate, rotate_common);

  auto* status = app.add_subcommand(
      "status",
      "Show the running daemon's version, uptime, listeners, connections, follows, vorn "
      "runs, inbound counts and the last failure of each kind");
  Common status_common;
  bool status_json = false;
  add_common(*status, status_common);
  status->add_flag("--json", status_json, "One JSON object, for scripts");

  auto* doctor = app.add_subcommand(
      "doctor",
      "Say what a phone would meet: the page's address and certificate, whether the link's "
      "upgrade is accepted from its origin, whether the push services are reachable; tried "
      "from here against the running daemon, each problem with its next step");
  Common doctor_common;
  add_common(*doctor, doctor_common);
  std::string doctor_timeout = "3";
  std::vector<std::string> doctor_resolve;
  cli::seconds(doctor
                   ->add_option("--timeout", doctor_timeout,
                                "Seconds each lookup and each connection may take (they run "
                                "at once)")
                   ->capture_default_str(),
               0.1, 60);
  doctor->add_option("--resolve", doctor_resolve,
                     "NAME:ADDRESS: look NAME up as ADDRESS, to try a proxy before its name is "
                     "in the DNS; repeatable");

  // A value here means the process is to end now with that status. From this point on the bound
  // variables hold what was given on the command line, or their defaults.
  if (auto done = cli::parse(app, argc, argv)) return *done;

  // Options given before the subcommand apply too.
  auto merged = [&](Common sub) {
    if (sub.state.empty()) sub.state = common.state;
    if (sub.endpoint == defaults::endpoint) sub.endpoint = common.endpoint;
    return sub;
  };
  // Flags given on either side of `qr` are combined with `||`, since a flag can only switch
  // something on. For --qr the word after the subcommand takes precedence when there is one.
  if (qr->parsed())
    return cmd_qr(merged(qr_common), qr_no_code || options.no_qr, qr_web_url,
                  qr_shared || options.shared_token,
                  qr_shown(qr_shown_codes.empty() ? shown_codes : qr_shown_codes));
  if (devices->parsed()) return cmd_devices(merged(devices_common));
  if (unpair->parsed()) return cmd_unpair(merged(unpair_common), device);
  if (rotate->parsed()) return cmd_rotate_token(merged(rotate_common));
  if (status->parsed()) return cmd_status(merged(status_common), status_json);
  if (doctor->parsed()) {
    DoctorOptions checks{.timeout = std::chrono::milliseconds(
                             static_cast<long long>(cli::seconds_value(doctor_timeout) * 1000)),
                         .resolve = {}};
    // Every --resolve entry is parsed before anything is tried, and the first one that cannot be
    // read ends the command with a message naming it.
    for (const std::string& entry : doctor_resolve) {
      auto parsed = parse_resolve(entry);
      if (!parsed)
        return cli::complain("linkhost", "--resolve " + entry + ": " + parsed.error().message);
      checks.resolve.push_back(std::move(*parsed));
    }
    return cmd_doctor(merged(doctor_common), checks);
  }

  // No subcommand was given, so this is the daemon. It uses state_dir and not existing_state,
  // because on a first start the directory does not exist yet.
  auto state = state_dir(common);
  if (!state) return cli::complain("linkhost", state.error().message);
  options.state = state->dir;
  options.endpoint = common.endpoint;
  // An option left empty keeps what DaemonOptions starts with, so that run_daemon can tell "not
  // given" from a value. Passing an empty string on the command line therefore has the same effect
  // as leaving the option out.
  if (!inbound_socket.empty()) options.inbound_socket = inbound_socket;
  if (!inbound_cmd.empty()) options.inbound_cmd = inbound_cmd;
  if (!qr_file.empty()) options.qr_file = qr_file;
  options.qr_shown = qr_shown(shown_codes);
  if (!web.empty()) options.web = web;
  if (!web_url.empty()) options.web_url = web_url;
  if (!web_cert.empty()) options.web_cert = web_cert;
  if (!web_key.empty()) options.web_key = web_key;
  // Adding 0.5 before the cast rounds to the nearest millisecond where the cast alone would cut
  // off: 1.0006 s gives 1000.6, then 1001.1, and ends as 1001 ms. The smallest value most of these
  // flags accept, 0.001, becomes 1 ms and not 0, while a --max-drain-wait of 0 stays 0.
  auto milliseconds = [](const std::string& seconds) {
    return std::chrono::milliseconds(
        static_cast<long long>(cli::seconds_value(seconds) * 1000 + 0.5));
  };
  options.vorn_timeout = milliseconds(vorn_timeout);
  options.frame_timeout = milliseconds(frame_timeout);
  options.idle_timeout = milliseconds(idle_timeout);
  options.max_drain_wait = milliseconds(max_drain_wait);
  options.auth_timeout = milliseconds(auth_timeout);
  options.pair_code_ttl = std::chrono::seconds(pair_code_ttl);
  options.last_seen_interval = std::chrono::seconds(last_seen_interval);
  options.push_delay = milliseconds(push_delay);
  // Rounded to whole seconds in the same way: 1.4 gives 1 and 1.5 gives 2. The lower bound of 1
  // repeats the flag's own range, so the result cannot be zero.
  options.push_ttl = std::chrono::seconds(
      std::max<long long>(1, static_cast<long long>(cli::seconds_value(push_ttl) + 0.5)));
  if (!push_ca.empty()) options.push_ca = push_ca;
  // Comes before run_daemon, whose return value is the exit status of the process, so the warning
  // appears at startup and not after the daemon has ended.
  warn_if_tool_missing(options.vorn);
  return run_daemon(options);
}
