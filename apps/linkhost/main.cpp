// linkhost: the host daemon that links a person's phones to the agent network, and the commands
// the person at the host uses to look after it.
#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "daemon.hpp"
#include "link/identity.hpp"
#include "pairing.hpp"
#include "spool/spool.hpp"

namespace {

using namespace linkhost;
namespace fs = std::filesystem;

// $XDG_STATE_HOME/linkhost, else ~/.local/state/linkhost; empty when neither is known.
fs::path default_state_dir() {
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg)
    return fs::path(xdg) / "linkhost";
  if (const char* home = std::getenv("HOME"); home && *home)
    return fs::path(home) / ".local" / "state" / "linkhost";
  return {};
}

struct Common {
  std::string state;
  std::string endpoint = "mobile-gw";
};

void add_common(CLI::App& app, Common& common) {
  app.add_option("--state", common.state,
                 "State directory holding the identity, history and spools (default: "
                 "$XDG_STATE_HOME/linkhost, else ~/.local/state/linkhost)");
  app.add_option("--endpoint", common.endpoint,
                 "The host's endpoint name in the network, shown to phones when they pair")
      ->capture_default_str();
}

// The state directory to use, or a message saying why there is none.
[[nodiscard]] Result<fs::path> state_dir(const Common& common) {
  if (!common.state.empty()) return fs::path(common.state);
  fs::path dir = default_state_dir();
  if (dir.empty())
    return fail(Error::invalid_data("no state directory: set --state, XDG_STATE_HOME or HOME"));
  return dir;
}

int cmd_qr(const Common& common, bool no_qr) {
  auto dir = state_dir(common);
  if (!dir) return print_line("linkhost: " + dir.error().message), 1;
  auto identity = load_or_create(*dir);
  if (!identity) return print_line("linkhost: " + identity.error().message), 1;
  show_pairing(qr_payload(identity->key.public_key, common.endpoint, identity->token), !no_qr);
  return 0;
}

int cmd_devices(const Common& common) {
  auto dir = state_dir(common);
  if (!dir) return print_line("linkhost: " + dir.error().message), 1;
  auto spools = SpoolStore::open(*dir);
  if (!spools) return print_line("linkhost: " + spools.error().message), 1;
  const auto devices = (*spools)->devices();
  if (devices.empty()) std::cout << "no paired devices\n";
  for (const auto& device : devices) {
    auto waiting = (*spools)->pending(device);
    if (!waiting) {
      std::cout << device << "\t(unreadable: " << waiting.error().message << ")\n";
      continue;
    }
    const auto n = *waiting;
    std::cout << device << "\t" << n << (n == 1 ? " message" : " messages") << " waiting\n";
  }
  return 0;
}

int cmd_unpair(const Common& common, const std::string& device) {
  auto dir = state_dir(common);
  if (!dir) return print_line("linkhost: " + dir.error().message), 1;
  auto spools = SpoolStore::open(*dir);
  if (!spools) return print_line("linkhost: " + spools.error().message), 1;
  const fs::path spool = (*spools)->spool_path(device);
  std::error_code ec;
  if (!fs::remove(spool, ec)) {
    if (ec) return print_line("linkhost: cannot remove " + spool.string() + ": " + ec.message()), 1;
    return print_line("linkhost: no paired device named " + device), 1;
  }
  std::cout << "unpaired " << sanitize(device) << "\n";
  return 0;
}

int cmd_rotate_token(const Common& common) {
  auto dir = state_dir(common);
  if (!dir) return print_line("linkhost: " + dir.error().message), 1;
  auto identity = load_or_create(*dir);
  if (!identity) return print_line("linkhost: " + identity.error().message), 1;
  auto token = rotate_token(*dir);
  if (!token) return print_line("linkhost: cannot write a new token: " + token.error().message), 1;
  std::cout << "A new pairing token is written. A running linkhost keeps the old one until it is\n"
               "restarted; then every phone must pair again with this payload:\n";
  show_pairing(qr_payload(identity->key.public_key, common.endpoint, *token), false);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "linkhost: links your phones to the agent network. Phones pair by scanning the QR code it\n"
      "shows, then send requests over length-prefixed JSON frames; messages that reach the\n"
      "host's endpoint are kept for each paired phone until it drains them."};
  app.require_subcommand(0, 1);

  Common common;
  DaemonOptions options;
  std::string inbound_socket, qr_file, inbound_cmd;
  double vorn_timeout = 30, frame_timeout = 30, idle_timeout = 600;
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
      "A long-running command whose output lines are inbound messages, e.g. \"vorn listen "
      "mobile-gw\" (run without a shell; restarted when it ends)");
  app.add_option("--vorn-timeout", vorn_timeout, "Seconds a run of the network tool may take")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--max-follows", options.max_follows,
                 "Endpoints followed at once (one network tool child each); a follow of one "
                 "more gets an error line")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--max-devices", options.max_devices,
                 "Paired devices; pairing one more is refused until one is unpaired")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--max-vorn-runs", options.max_vorn_runs,
                 "Runs of the network tool at once for phone requests; four times as many "
                 "requests may wait for a turn, and a request beyond that is refused as busy")
      ->capture_default_str()
      ->check(CLI::Range(1, 1024));
  app.add_option("--frame-timeout", frame_timeout,
                 "Seconds a phone has to finish a frame it began to send, and to take each frame "
                 "sent to it; else its connection is closed")
      ->capture_default_str()
      ->check(CLI::Range(0.001, 86400.0));
  app.add_option("--idle-timeout", idle_timeout,
                 "Seconds a phone connection may stay open with no request in progress (a "
                 "digest follow counts as one)")
      ->capture_default_str()
      ->check(CLI::Range(0.001, 30 * 86400.0));
  app.add_option("--max-connections", options.max_connections,
                 "Phone connections open at once; a connection beyond it is closed at once")
      ->capture_default_str()
      ->check(CLI::Range(1, 1'000'000));
  app.add_flag("--no-qr", options.no_qr,
               "Do not draw the QR code (the payload line is still printed)");
  app.add_option("--qr-file", qr_file, "Also write the QR payload text to this file (owner-only)");

  auto* qr = app.add_subcommand("qr", "Print the pairing payload and its QR code, then exit");
  Common qr_common;
  bool qr_no_code = false;
  add_common(*qr, qr_common);
  qr->add_flag("--no-qr", qr_no_code, "Print only the payload line");

  auto* devices =
      app.add_subcommand("devices", "List paired devices with the messages waiting for each");
  Common devices_common;
  add_common(*devices, devices_common);

  auto* unpair =
      app.add_subcommand("unpair", "Forget a paired device and the messages waiting for it");
  Common unpair_common;
  std::string device;
  add_common(*unpair, unpair_common);
  unpair->add_option("DEVICE", device, "The device name it paired with")->required();

  auto* rotate = app.add_subcommand(
      "rotate-token", "Replace the pairing token; restart the daemon, then pair every phone again");
  Common rotate_common;
  add_common(*rotate, rotate_common);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }

  // Options given before the subcommand apply too.
  auto merged = [&](Common sub) {
    if (sub.state.empty()) sub.state = common.state;
    if (sub.endpoint == "mobile-gw") sub.endpoint = common.endpoint;
    return sub;
  };
  if (qr->parsed()) return cmd_qr(merged(qr_common), qr_no_code || options.no_qr);
  if (devices->parsed()) return cmd_devices(merged(devices_common));
  if (unpair->parsed()) return cmd_unpair(merged(unpair_common), device);
  if (rotate->parsed()) return cmd_rotate_token(merged(rotate_common));

  auto dir = state_dir(common);
  if (!dir) return print_line("linkhost: " + dir.error().message), 2;
  options.state = *dir;
  options.endpoint = common.endpoint;
  if (!inbound_socket.empty()) options.inbound_socket = inbound_socket;
  if (!inbound_cmd.empty()) options.inbound_cmd = inbound_cmd;
  if (!qr_file.empty()) options.qr_file = qr_file;
  auto milliseconds = [](double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  };
  options.vorn_timeout = milliseconds(vorn_timeout);
  options.frame_timeout = milliseconds(frame_timeout);
  options.idle_timeout = milliseconds(idle_timeout);
  return run_daemon(options);
}
