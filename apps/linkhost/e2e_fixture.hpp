// The end-to-end fixture: the real linkhost daemon on a free loopback port with a temporary state
// directory, vorn-sim as its network tool in a temporary world, and phones played by linkphone
// runs or a raw frame client. Shared by the e2e_*_test.cpp files.
#pragma once

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <memory>
#include <set>
#include <sstream>
#include <variant>

#include "base/files.hpp"
#include "base/log.hpp"
#include "proto/frame.hpp"
#include "proto/json.hpp"
#include "proto/records.hpp"
#include "testing/child.hpp"
#include "testing/client.hpp"
#include "testing/dir.hpp"
#include "testing/process.hpp"

namespace linkhost::e2e {

using namespace test;

namespace fs = std::filesystem;
namespace request = link_proto::request;
namespace response = link_proto::response;
using link_proto::Direction;
using link_proto::Request;
using link_proto::Response;

inline const std::string linkhost_program = LINKHOST_PROGRAM;
inline const std::string linkphone_program = LINKPHONE_PROGRAM;
inline const std::string vorn_sim_program = VORN_SIM_PROGRAM;

inline const std::string unauthorized = R"({"result":"error","message":"unauthorized"})"
                                        "\n";

inline std::string show(const Ran& ran) {
  return "status " + std::to_string(ran.status) + "\nstdout: " + ran.out + "\nstderr: " + ran.err;
}

// A running daemon, its address and the pairing payload it printed.
struct Host {
  explicit Host(std::vector<std::string> args) : process(linkhost_program, std::move(args)) {}
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host() {
    if (process.reaped()) return;
    // Should the daemon not end its children itself, they are ended here, so that a failing test
    // leaves nothing running.
    const auto children = children_of(process.pid());
    process.stop(SIGTERM);
    for (const auto& child : children)
      if (still_running(child)) signal_group(child.pid, SIGKILL);
  }

  // Waits until standard error holds `needle` at least `times` times.
  bool said(std::string_view needle, std::size_t times = 1) const {
    return process.wait_for([&](const std::string&, const std::string& err) {
      return occurrences(err, needle) >= times;
    });
  }

  Running process;
  bool plaintext = false;  // started with --plaintext: phones talk plain TCP
  std::string where;       // "127.0.0.1:PORT"
  std::uint16_t port = 0;
  std::string payload;  // the first line of the --qr-file
  link_proto::QrPayload qr;
};

// One line as the inbound socket and the inbound command take it.
inline std::string inbound_line(std::string_view from, std::string_view body,
                                std::optional<std::string_view> json = std::nullopt,
                                std::optional<std::string_view> type = std::nullopt) {
  std::string line = R"({"headers":[["from",)";
  link_proto::append_json_string(line, from);
  line += "]";
  if (type) {
    line += R"(,["type",)";
    link_proto::append_json_string(line, *type);
    line += "]";
  }
  if (json) {
    line += R"(,["json",)";
    link_proto::append_json_string(line, *json);
    line += "]";
  }
  line += R"(],"body":)";
  link_proto::append_json_string(line, body);
  line += "}";
  return line;
}

// The responses a linkphone run printed, one per line.
inline std::vector<Response> responses(const Ran& ran) {
  std::vector<Response> all;
  for (const auto& line : lines_of(ran.out)) {
    auto decoded = link_proto::decode<Response>(line);
    if (!decoded) {
      ADD_FAILURE() << "not a response: " << line << " (" << decoded.error().message << ")";
      continue;
    }
    all.push_back(std::move(*decoded));
  }
  return all;
}

// The one response of a run, when it is a T.
template <class T>
inline std::optional<T> one(const Ran& ran) {
  auto all = responses(ran);
  if (all.size() != 1) {
    ADD_FAILURE() << "expected one response\n" << show(ran);
    return std::nullopt;
  }
  if (auto* wanted = std::get_if<T>(&all.front())) return std::move(*wanted);
  ADD_FAILURE() << "unexpected response\n" << show(ran);
  return std::nullopt;
}

// The deltas a follow has printed so far, in order (complete lines only).
inline std::vector<std::string> deltas(const std::string& out) {
  std::vector<std::string> found;
  // npos + 1 is 0: nothing is complete before the first line feed.
  for (const auto& line : lines_of(std::string_view(out).substr(0, out.rfind('\n') + 1))) {
    auto decoded = link_proto::decode<Response>(line);
    if (auto* delta = decoded ? std::get_if<response::DigestDelta>(&*decoded) : nullptr)
      found.push_back(delta->delta);
    else
      found.push_back("(not a delta) " + line);
  }
  return found;
}

class LinkhostE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    state_ = dir_.path() / "state";
    world_ = dir_.path() / "world";
    // Every vorn-sim run, those the daemon starts included, inherits this world.
    ::setenv("VORN_SIM_WORLD", world_.c_str(), 1);
    // Credentials linkphone keeps go to this test's directory, never to the real home.
    config_ = dir_.path() / "config";
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    ::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override {
    ::unsetenv("VORN_SIM_WORLD");
    ::unsetenv("XDG_CONFIG_HOME");
  }

  // Starts linkhost on a free loopback port with this test's state directory and vorn-sim,
  // serving TLS unless `extra` says --plaintext; the pairing payload is read from the --qr-file
  // (the fixture's unless the test brings its own). The payload carries the shared token, valid
  // for every request, unless `shared_token_` is false: then it carries a pairing code. Nothing
  // (and a test failure) when it does not come up.
  std::unique_ptr<Host> start_host(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--state", state_.string(), "--listen", "127.0.0.1:0",
                                     "--no-qr"};
    if (shared_token_) args.push_back("--shared-token");
    const auto given = [&](std::string_view option) {
      return std::find(extra.begin(), extra.end(), option) != extra.end();
    };
    // The fixture's tool unless the test brings its own.
    if (!given("--vorn")) args.insert(args.end(), {"--vorn", vorn_});
    fs::path qr_file = dir_.path() / "fixture-qr.txt";
    if (auto at = std::find(extra.begin(), extra.end(), "--qr-file"); at != extra.end())
      qr_file = *std::next(at);
    else
      args.insert(args.end(), {"--qr-file", qr_file.string()});
    args.insert(args.end(), extra.begin(), extra.end());
    auto host = std::make_unique<Host>(std::move(args));
    host->plaintext = given("--plaintext");
    constexpr std::string_view listening = "listening on 127.0.0.1:";
    const bool up = host->process.wait_for([&](const std::string& out, const std::string& err) {
      const auto at = err.find(listening);
      return out.find('\n') != std::string::npos && at != std::string::npos &&
             err.find('\n', at) != std::string::npos;
    });
    if (!up) {
      ADD_FAILURE() << "linkhost did not come up\nstdout: " << host->process.out()
                    << "\nstderr: " << host->process.err();
      return nullptr;
    }
    const std::string err = host->process.err();
    const std::string payload = files::read_file(qr_file).value_or("");
    host->payload = payload.substr(0, payload.find('\n'));
    const auto digits = err.find(listening) + listening.size();
    host->port = static_cast<std::uint16_t>(std::stoul(err.substr(digits)));
    host->where = "127.0.0.1:" + std::to_string(host->port);
    auto qr = link_proto::decode<link_proto::QrPayload>(host->payload);
    if (!qr) {
      ADD_FAILURE() << "not a pairing payload: " << host->payload;
      return nullptr;
    }
    host->qr = *qr;
    return host;
  }

  std::vector<std::string> phone_args(const Host& host, const std::string& token,
                                      std::vector<std::string> command) const {
    std::vector<std::string> args = {"--connect", host.where, "--token", token};
    if (host.plaintext)
      args.push_back("--plaintext");
    else
      args.insert(args.end(), {"--node", host.qr.node});
    args.insert(args.end(), command.begin(), command.end());
    return args;
  }

  Ran phone(const Host& host, std::vector<std::string> command,
            const std::optional<std::string>& input = std::nullopt) const {
    return run(linkphone_program, phone_args(host, host.qr.token, std::move(command)), input);
  }

  Ran phone_with(const Host& host, const std::string& token,
                 std::vector<std::string> command) const {
    return run(linkphone_program, phone_args(host, token, std::move(command)));
  }

  // A long-running phone, for follows.
  std::unique_ptr<Running> phone_running(const Host& host, std::vector<std::string> command) const {
    return std::make_unique<Running>(linkphone_program,
                                     phone_args(host, host.qr.token, std::move(command)));
  }

  Ran sim(std::vector<std::string> args,
          const std::optional<std::string>& input = std::nullopt) const {
    return run(vorn_sim_program, std::move(args), input);
  }

  void set_endpoint(const std::string& name, const std::string& state,
                    const std::string& node = "") const {
    std::vector<std::string> args = {"endpoint", "set", name, "--state", state};
    if (!node.empty()) args.insert(args.end(), {"--node", node});
    const Ran set = sim(args);
    ASSERT_EQ(set.status, 0) << show(set);
  }

  // Posts a digest entry to `endpoint`; the entry's line as the tool prints it.
  std::string post(const std::string& endpoint, const std::string& text) const {
    const Ran posted = sim({"endpoint", "post", endpoint, "--from", "newsdesk", "--text", text});
    EXPECT_EQ(posted.status, 0) << show(posted);
    return posted.out.substr(0, posted.out.find('\n'));
  }

  // A linkhost subcommand on this test's state directory.
  Ran host_command(std::vector<std::string> args) const {
    args.insert(args.end(), {"--state", state_.string()});
    return run(linkhost_program, std::move(args));
  }

  void pair(const Host& host, const std::string& device) const {
    const Ran paired = phone(host, {"pair", device});
    ASSERT_EQ(paired.status, 0) << show(paired);
  }

  // Writes `text` to the inbound socket over one connection, then closes it.
  void send_inbound(const std::string& text) const {
    auto connection = Client::unix_socket(state_ / "inbound.sock");
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.write(text));
  }

  std::string listen_command() const { return "'" + vorn_sim_program + "' listen mobile-gw"; }

  // An executable shell script in the test directory, standing in for the network tool.
  std::string script(const std::string& name, const std::string& body) const {
    const fs::path path = dir_.path() / name;
    EXPECT_TRUE(files::replace_file(path, "#!/bin/sh\n" + body + "\n"));
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  files::TestDir dir_;
  fs::path state_;
  fs::path world_;
  fs::path config_;                      // XDG_CONFIG_HOME of every program the test runs
  bool shared_token_ = true;             // whether start_host allows the shared token
  std::string vorn_ = vorn_sim_program;  // the network tool start_host gives the daemon
};

// The frame a raw connection sends for `request`.
inline std::string frame_of(const Request& request) {
  return link_proto::framed(link_proto::encode(request));
}

// The error message a response body carries, or a note saying what it was instead.
inline std::string error_in(const std::optional<std::string>& body) {
  if (!body) return "(no answer)";
  const auto decoded = link_proto::decode<Response>(*body);
  const auto* error = decoded ? std::get_if<response::Error>(&*decoded) : nullptr;
  return error ? error->message : "(not an error) " + *body;
}

inline const std::string pong = R"({"result":"pong"})";

}  // namespace linkhost::e2e
