// Web Push end to end: the daemon with the fake push service on loopback; a phone subscribes,
// a message it does not take in time arrives at the service encrypted for it, a message a waiting
// drain took sends nothing, a stalled service holds up no inbound message, and unpairing forgets
// the subscriptions.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/files.hpp"
#include "proto/frame.hpp"
#include "proto/json.hpp"
#include "push/subscription_store.hpp"
#include "push/test_push_service.hpp"
#include "testing/child.hpp"
#include "testing/client.hpp"
#include "testing/dir.hpp"
#include "testing/process.hpp"

namespace linkhost::e2e {
namespace {

namespace fs = std::filesystem;
using namespace link_proto;
using namespace test;
using push::test::FakePushService;

const std::string linkhost_program = LINKHOST_PROGRAM;
const std::string linkphone_program = LINKPHONE_PROGRAM;
const std::string vorn_sim_program = VORN_SIM_PROGRAM;

std::string show(const Ran& ran) {
  return "status " + std::to_string(ran.status) + "\nstdout: " + ran.out + "\nstderr: " + ran.err;
}

// Each test calls start() once, which runs the daemon and pairs a device, then talks to it over
// TCP on port_ with the returned credential. Messages go in through the Unix socket under state_,
// and what reaches the push side is read back from service_.
class PushE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion in SetUp makes gtest skip the test body, so no test runs without its
    // directory or the push service.
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(service_.running());
    // The variable set next must be in place before start(), because a child gets its environment
    // when it is spawned. SIGPIPE is ignored so that writing to a closed socket fails with an
    // error instead of ending the test process.
    state_ = dir_.path() / "state";
    ::setenv("VORN_SIM_WORLD", (dir_.path() / "world").c_str(), 1);
    ::signal(SIGPIPE, SIG_IGN);
  }
  // This runs before the members are destroyed, so the daemon may still be up; it keeps its own
  // copy of the environment.
  void TearDown() override { ::unsetenv("VORN_SIM_WORLD"); }

  // Starts linkhost in plaintext on loopback, pushing to the fake service after 0.3 s, and pairs
  // "pixel"; its credential.
  std::string start() {
    // An empty return value means start() failed. ASSERT macros need a void function, so callers
    // check the result with ASSERT_FALSE.
    const fs::path qr_file = dir_.path() / "qr.txt";
    const auto allow = service_.allow_entry();
    host_ = std::make_unique<Running>(
        linkhost_program,
        std::vector<std::string>{
            "--state", state_.string(), "--listen", "127.0.0.1:0", "--no-qr", "--plaintext",
            "--qr-file", qr_file.string(), "--vorn", vorn_sim_program, "--push-delay", "0.3",
            "--push-allow", allow.host + ":" + std::to_string(allow.port), "--push-ca",
            service_.ca().string(), "--push-contact", "mailto:test@example.net"});
    constexpr std::string_view listening = "listening on 127.0.0.1:";
    const bool up = host_->wait_for([&](const std::string&, const std::string& err) {
      const auto at = err.find(listening);
      return at != std::string::npos && err.find('\n', at) != std::string::npos;
    });
    if (!up) {
      ADD_FAILURE() << host_->err();
      return "";
    }
    const std::string err = host_->err();
    // The daemon was given port 0, so the kernel chose the real one. stoul stops at the first
    // character that is not a digit.
    port_ =
        static_cast<std::uint16_t>(std::stoul(err.substr(err.find(listening) + listening.size())));
    // The file is read once, without a retry, so this has to come after the wait for the listening
    // line. Without a line feed, find gives npos and the whole text is decoded.
    const std::string payload = files::read_file(qr_file).value_or("");
    auto qr = decode<QrPayload>(payload.substr(0, payload.find('\n')));
    if (!qr) return "";
    auto phone = Client::tcp(port_);
    auto paired = ask(phone, request::Pair{qr->token, "pixel"});
    const auto* ok = paired ? std::get_if<response::Paired>(&*paired) : nullptr;
    if (!ok || !ok->device_token) {
      ADD_FAILURE() << "pairing failed: " << host_->err();
      return "";
    }
    return *ok->device_token;
  }

  // Takes the next frame as the answer, so no earlier reply may be outstanding on the connection.
  // Nothing is returned when writing, reading or decoding fails; a refusal by the host is a value,
  // response::Error.
  static std::optional<Response> ask(Client& c, const Request& request) {
    if (!c.write(framed(encode(request)))) return std::nullopt;
    auto body = c.read_frame();
    if (!body) return std::nullopt;
    auto decoded = decode<Response>(*body);
    if (!decoded) return std::nullopt;
    return *decoded;
  }

  // Subscribes with the fake service's subscription to BEHAVIOUR; the answer.
  std::optional<Response> subscribe(Client& c, const std::string& credential,
                                    std::string_view behaviour) {
    return ask(c, request::PushSubscribe{
                      credential, push::subscription_json(service_.subscription(behaviour))});
  }

  // Writes an inbound message from `from` and waits for its acknowledgement; how long that took.
  std::chrono::milliseconds deliver(const std::string& from, const std::string& body) {
    // The arguments are pasted into the JSON unescaped, so they must hold no quotes, backslashes
    // or control characters. "alice" and "hi" give {"headers":[["from","alice"]],"body":"hi"} and
    // a line feed.
    auto inbound = Client::unix_socket(state_ / "inbound.sock");
    // The clock starts after the connection is made, so only the write and the wait for the
    // acknowledgement are measured.
    const auto began = Clock::now();
    EXPECT_TRUE(
        inbound.write(R"({"headers":[["from",")" + from + R"("]],"body":")" + body + "\"}\n"));
    const auto ack = inbound.read_line();
    EXPECT_TRUE(ack && ack->starts_with(R"({"stored":")")) << ack.value_or("(none)");
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
  }

  // Keeps one element per received request, in order, with null for a request without plaintext,
  // so indexes match those of received().
  std::vector<nlohmann::json> pushes() const {
    std::vector<nlohmann::json> out;
    for (const auto& request : service_.received())
      out.push_back(request.contains("plaintext")
                        ? nlohmann::json::parse(request["plaintext"].get<std::string>())
                        : nlohmann::json());
    return out;
  }

  // Members are destroyed in reverse order: the daemon goes first, while its state directory and
  // the push service still exist.
  FakePushService service_;
  files::TestDir dir_;
  fs::path state_;
  std::unique_ptr<Running> host_;
  std::uint16_t port_ = 0;
};

TEST_F(PushE2eTest, WhatADeviceDidNotTakeIsPushedAndWhatAWaitingDrainTookIsNot) {
  const std::string credential = start();
  ASSERT_FALSE(credential.empty());
  auto phone = Client::tcp(port_);
  const auto key = ask(phone, request::PushKey{credential});
  ASSERT_TRUE(key && std::holds_alternative<response::PushKey>(*key));
  // A Web Push server key is an uncompressed P-256 point of 65 bytes; base64url without padding
  // needs 87 characters for it (520 bits / 6, rounded up).
  EXPECT_EQ(std::get<response::PushKey>(*key).key.size(), 87u);
  EXPECT_EQ(fs::status(state_ / "push-vapid.pem").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const auto subscribed = subscribe(phone, credential, "ok");
  ASSERT_TRUE(subscribed && std::holds_alternative<response::PushSubscribed>(*subscribed));
  // An endpoint outside the allowed hosts is refused when it is registered.
  const std::string elsewhere =
      R"({"endpoint":"https://127.0.0.1:9/x","keys":{"p256dh":")"
      "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4"
      R"(","auth":"BTBZMqHH6r4Tts7J_aSIgg"}})";
  const auto foreign = ask(phone, request::PushSubscribe{credential, elsewhere});
  ASSERT_TRUE(foreign && std::holds_alternative<response::Error>(*foreign));
  EXPECT_TRUE(std::get<response::Error>(*foreign).message.starts_with("subscription refused"))
      << std::get<response::Error>(*foreign).message;

  // Nobody drains: one push after the delay, decrypted by the service with the browser's key.
  deliver("alice", "hello there");
  ASSERT_TRUE(eventually([&] { return service_.received().size() == 1; }));
  EXPECT_EQ(pushes().at(0)["from"], "alice");
  EXPECT_EQ(pushes().at(0)["body"], "hello there");

  // An open page: its waiting drain takes the message at once and confirms it; no push.
  auto page = Client::tcp(port_);
  // The message from alice was pushed but not drained. Taking it here leaves the next drain
  // nothing to return, so that one has to wait.
  auto drained = ask(page, request::SpoolDrain{credential, "pixel", 0, 30});
  ASSERT_TRUE(drained && std::holds_alternative<response::Drained>(*drained));
  auto cursor = std::get<response::Drained>(*drained).cursor;
  ASSERT_TRUE(cursor);
  // Written by hand because ask() would block for the reply, which comes only after the deliver()
  // below.
  ASSERT_TRUE(
      page.write(framed(encode(Request{request::SpoolDrain{credential, "pixel", *cursor, 30}}))));
  deliver("bob", "read at once");
  auto body = page.read_frame();
  ASSERT_TRUE(body);
  // A body that does not decode becomes an Error, so the next assertion fails and prints it.
  drained = decode<Response>(*body).value_or(Response{response::Error{"undecodable"}});
  ASSERT_TRUE(std::holds_alternative<response::Drained>(*drained)) << *body;
  // Just the message from bob: the cursor sent with this drain had already confirmed the one from
  // alice.
  ASSERT_EQ(std::get<response::Drained>(*drained).entries.size(), 1u);
  cursor = std::get<response::Drained>(*drained).cursor;
  // Confirms the message from bob through its cursor; the answer to this drain is not read.
  ASSERT_TRUE(
      page.write(framed(encode(Request{request::SpoolDrain{credential, "pixel", *cursor, 30}}))));
  // That nothing arrives can only be shown by waiting: 1.5 s is five times the push delay of 0.3
  // s.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(service_.received().size(), 1u) << "a message the open page took was pushed";

  const Ran status = run(linkhost_program, {"status", "--json", "--state", state_.string()});
  ASSERT_EQ(status.status, 0) << show(status);
  const auto counts = nlohmann::json::parse(status.out, nullptr, false);
  EXPECT_EQ(counts["push"]["sent"], 1) << status.out;

  // Unpaired: its subscriptions go with it.
  const fs::path kept = state_ / "push" / "pixel.jsonl";
  // Checked before unpairing too, so that its absence afterwards shows that unpair removed it.
  EXPECT_TRUE(fs::exists(kept));
  const Ran unpaired = run(linkhost_program, {"unpair", "pixel", "--state", state_.string()});
  ASSERT_EQ(unpaired.status, 0) << show(unpaired);
  EXPECT_FALSE(fs::exists(kept));
}

TEST_F(PushE2eTest, AStalledPushServiceCostsTheInboundPathNothing) {
  const std::string credential = start();
  ASSERT_FALSE(credential.empty());
  auto phone = Client::tcp(port_);
  const auto subscribed = subscribe(phone, credential, "stall");
  ASSERT_TRUE(subscribed && std::holds_alternative<response::PushSubscribed>(*subscribed));
  deliver("alice", "first");
  // Waiting for the first push to arrive makes sure the stall has begun before the deliveries
  // below are timed.
  ASSERT_TRUE(eventually([&] { return service_.received().size() == 1; }));  // now held
  for (int i = 0; i < 5; ++i)
    EXPECT_LT(deliver("alice", "more " + std::to_string(i)), 2000ms);
  EXPECT_TRUE(ask(phone, request::Ping{credential}).has_value());
  // The stop does not wait for the stalled push.
  const auto began = Clock::now();
  const auto stopped = host_->stop(SIGTERM);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(exited_with(*stopped, 0)) << host_->err();
  EXPECT_LT(Clock::now() - began, 5s);
}

}  // namespace
}  // namespace linkhost::e2e
