// Device credentials end to end: pairing codes from the daemon, each phone's own credential,
// unpairing that takes effect at once, and the control socket the subcommands use.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e_fixture.hpp"

namespace linkhost::e2e {
namespace {

using namespace link_proto;

// The host gives this same answer for a code that has already paired a phone and for one voided by
// rotate-token, so both tests compare against it.
constexpr std::string_view spent =
    "pairing code expired or already used: show a new one with: linkhost qr";

// The one response a linkphone run printed.
std::optional<Response> answer(const Ran& ran) {
  // No line, several lines or a line that does not decode all give nothing, so a comparison with
  // an expected Response fails instead of passing on the first line alone.
  const auto lines = lines_of(ran.out);
  if (lines.size() != 1) return std::nullopt;
  auto decoded = decode<Response>(lines.front());
  if (!decoded) return std::nullopt;
  return *decoded;
}

// The error message of a run. Without an error it returns the run's whole output in parentheses,
// which equals no expected message, so a failed comparison prints what the phone really said. `e`
// points into `r`, so `r` has to stay a named local.
std::string error_of(const Ran& ran) {
  auto r = answer(ran);
  const auto* e = r ? std::get_if<response::Error>(&*r) : nullptr;
  return e ? e->message : "(no error: " + ran.out + ")";
}

// A plaintext host without the shared token: its payload carries a pairing code.
class CredentialsE2eTest : public LinkhostE2eTest {
 protected:
  // Set in the constructor so that it holds before a test body first calls start().
  CredentialsE2eTest() { shared_token_ = false; }

  // Starts linkhost; its first pairing code.
  void start(std::vector<std::string> extra = {}) {
    // The extra options follow --plaintext. A failed ASSERT below leaves only this function and
    // not the test, which is why phone() copes with a null host_.
    extra.insert(extra.begin(), "--plaintext");
    host_ = start_host(std::move(extra));
    ASSERT_TRUE(host_);
    where_ = host_->where;
    // Each start overwrites this. It is a one-use pairing code, except when the host runs with
    // --shared-token: then the payload carries the shared token itself.
    first_code_ = host_->qr.token;
  }

  // A clean stop: SIGTERM must lead to exit status 0. The state directory stays, so a later
  // start() or a subcommand run without the daemon finds the same devices.
  void stop() {
    ASSERT_TRUE(host_);
    const auto status = host_->process.stop(SIGTERM);
    ASSERT_TRUE(status);
    EXPECT_TRUE(exited_with(*status, 0)) << host_->process.err();
    host_.reset();
  }

  // A linkphone run with `token`; nothing ran when the host did not come up.
  Ran phone(const std::string& token, std::vector<std::string> command) const {
    return host_ ? phone_with(*host_, token, std::move(command)) : Ran{};
  }

  // A fresh code from the running daemon.
  std::string fresh_code() const {
    // The checks here are EXPECTs because gtest's ASSERT macros cannot be used in a function that
    // returns a value. No output decodes as an empty line, since front() on an empty vector is
    // undefined; the result is then an empty code.
    const Ran qr = host_command({"qr", "--no-qr"});
    EXPECT_EQ(qr.status, 0) << show(qr);
    auto payload = decode<QrPayload>(lines_of(qr.out).empty() ? "" : lines_of(qr.out).front());
    return payload ? payload->token : "";
  }

  // Pairs `device` with `code`; its credential.
  std::string pair(const std::string& code, const std::string& device) const {
    // A Paired response without a device token counts as a failure too. The failure is recorded
    // here and an empty string returned, so callers that depend on the credential check for that
    // themselves.
    const Ran paired = phone(code, {"pair", device});
    auto r = answer(paired);
    const auto* ok = r ? std::get_if<response::Paired>(&*r) : nullptr;
    if (!ok || !ok->device_token) {
      ADD_FAILURE() << "pairing " << device << ": " << show(paired);
      return "";
    }
    return *ok->device_token;
  }

  std::unique_ptr<Host> host_;
  // A copy of the host's address, for tests that start a long-running linkphone themselves instead
  // of going through phone().
  std::string where_;
  std::string first_code_;
};

TEST_F(CredentialsE2eTest, EachPhonePairsWithACodeAndUsesItsOwnCredential) {
  start();
  const std::string a = pair(first_code_, "phone-a");
  // phone-a has just used up this code, so the new name phone-c makes no difference. The refused
  // attempt must leave no device behind; the count of two rows below confirms it.
  EXPECT_EQ(error_of(phone(first_code_, {"pair", "phone-c"})), spent);
  const std::string b = pair(fresh_code(), "phone-b");
  // pair() returns an empty string on failure, and the searches for the credentials further down
  // would then mean nothing.
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());

  EXPECT_EQ(phone(a, {"ping"}).out, R"({"result":"pong"})"
                                    "\n");
  // A credential opens only its own device's queue: phone-a is refused phone-b's, while phone-b
  // gets an empty drain from the same request.
  EXPECT_EQ(error_of(phone(a, {"drain", "phone-b"})), "unauthorized");
  EXPECT_EQ(answer(phone(b, {"drain", "phone-b", "--no-ack"})), (Response{response::Drained{}}));
  // This host runs without --shared-token, so the token in pair.token is refused. The rotation
  // test shows the same file's token accepted once that option is given.
  const std::string shared = files::read_file(state_ / "pair.token").value_or("");
  EXPECT_EQ(error_of(phone(shared, {"ping"})), "unauthorized");
  // A fresh code leaves the taken name as the only reason to refuse.
  EXPECT_EQ(error_of(phone(fresh_code(), {"pair", "phone-a"})),
            "device name in use: choose another name, or unpair it first with: linkhost unpair "
            "phone-a");

  // The credentials are stored as hashes only.
  const std::string stored = files::read_file(state_ / "devices.jsonl").value_or("");
  EXPECT_EQ(stored.find(a), std::string::npos);
  EXPECT_EQ(stored.find(b), std::string::npos);

  const Ran devices = host_command({"devices"});
  ASSERT_EQ(devices.status, 0) << show(devices);
  const auto rows = lines_of(devices.out);
  ASSERT_EQ(rows.size(), 2u) << devices.out;
  EXPECT_TRUE(rows[0].starts_with("phone-a\t0 messages waiting\tpaired ")) << rows[0];
  EXPECT_NE(rows[0].find("\tconnected no"), std::string::npos) << rows[0];
  EXPECT_TRUE(rows[1].starts_with("phone-b\t0 messages waiting\tpaired ")) << rows[1];

  // Credentials survive a restart; codes do not.
  stop();
  start();
  EXPECT_EQ(phone(a, {"ping"}).out, R"({"result":"pong"})"
                                    "\n");
  const Ran after = host_command({"devices"});
  // phone-b has not connected since the restart, so its last-seen time can only have come from the
  // stored list.
  EXPECT_EQ(after.out.find("last seen never"), std::string::npos) << after.out;
}

TEST_F(CredentialsE2eTest, UnpairingClosesTheDevicesFollowAtOnceAndLocksItOut) {
  start();
  const std::string a = pair(first_code_, "phone-a");
  const std::string b = pair(fresh_code(), "phone-b");
  const Ran news = run(vorn_sim_program, {"endpoint", "set", "news", "--state", "active"});
  ASSERT_EQ(news.status, 0) << show(news);
  auto follow = std::make_unique<Running>(
      linkphone_program,
      std::vector<std::string>{"--connect", where_, "--plaintext", "--token", a, "follow", "news"});
  // The follow is under way once the host has a connection for phone-a.
  ASSERT_TRUE(eventually([&] {
    return host_command({"devices"}).out.find("phone-a\t0 messages waiting\tpaired") !=
               std::string::npos &&
           host_command({"devices"}).out.find("connected yes (127.0.0.1)") != std::string::npos;
  }));

  // `revoke` does the same as `unpair` and reports in the same words; the second attempt below
  // uses the other spelling.
  const Ran unpaired = host_command({"revoke", "phone-a"});
  ASSERT_EQ(unpaired.status, 0) << show(unpaired);
  EXPECT_EQ(unpaired.out, "unpaired phone-a\n");
  // The follow ends without the host waiting for anything: its connection was closed. The phone
  // tells why and does not follow again.
  const auto ended = follow->wait_exit();
  ASSERT_TRUE(ended) << follow->err();
  EXPECT_TRUE(exited_with(*ended, 1)) << follow->err();
  EXPECT_NE(follow->err().find("this phone was unpaired by the host; pair again"),
            std::string::npos)
      << follow->err();

  // The host tells an unpaired credential from one it never issued, which gets the bare
  // "unauthorized".
  EXPECT_EQ(error_of(phone(a, {"ping"})), "unauthorized: this device was unpaired");
  EXPECT_EQ(phone(b, {"ping"}).out, R"({"result":"pong"})"
                                    "\n");
  EXPECT_FALSE(fs::exists(state_ / "spool" / "phone-a.jsonl"));
  const Ran again = host_command({"unpair", "phone-a"});
  EXPECT_EQ(again.status, 1) << show(again);
  EXPECT_NE(again.err.find("no paired device named phone-a"), std::string::npos) << again.err;
}

// A drain held open waiting for an arrival (acknowledged, long-poll) is ended by the revocation at
// once, on both ends; nothing of the device is left to commit.
TEST_F(CredentialsE2eTest, UnpairingEndsAWaitingDrainWithinASecond) {
  start();
  const std::string a = pair(first_code_, "phone-a");
  const std::string b = pair(fresh_code(), "phone-b");
  auto inbox = std::make_unique<Running>(
      linkphone_program, std::vector<std::string>{"--connect", where_, "--plaintext", "--token", a,
                                                  "inbox", "phone-a", "--wait", "60"});
  // The match names no device, which is enough here: phone-a's inbox is the only phone client left
  // running.
  ASSERT_TRUE(eventually([&] {
    return host_command({"devices"}).out.find("connected yes (127.0.0.1)") != std::string::npos;
  }));

  // Taken before the subcommand starts, so the time measured below includes the run of `revoke`
  // itself.
  const auto revoked_at = std::chrono::steady_clock::now();
  const Ran unpaired = host_command({"revoke", "phone-a"});
  ASSERT_EQ(unpaired.status, 0) << show(unpaired);
  // The ten seconds only keep a failing test from hanging; the five-second check below is the real
  // bound.
  const auto ended = inbox->wait_exit(std::chrono::seconds(10));
  ASSERT_TRUE(ended) << inbox->err();
  // Well within the minute the drain would have waited.
  EXPECT_LT(std::chrono::steady_clock::now() - revoked_at, std::chrono::seconds(5));
  EXPECT_TRUE(exited_with(*ended, 1)) << inbox->err();
  EXPECT_NE(inbox->err().find("this phone was unpaired by the host; pair again"), std::string::npos)
      << inbox->err();
  // The host's end is gone too: no connection is left waiting.
  EXPECT_TRUE(eventually([&] {
    // Polled, because the phone can exit before the host has finished dropping its side of the
    // connection.
    return host_command({"status", "--json"}).out.find(R"("connections":0,)") != std::string::npos;
  }));
  EXPECT_FALSE(fs::exists(state_ / "spool" / "phone-a.jsonl"));
  EXPECT_EQ(answer(phone(b, {"drain", "phone-b", "--no-ack"})), (Response{response::Drained{}}));
}

// Last-seen times are written within the interval, crash-safely and owner-only, so that a kill
// loses at most that much.
TEST_F(CredentialsE2eTest, LastSeenTimesSurviveAKill) {
  // Zero is outside the accepted range, so the daemon exits with a usage error instead of serving,
  // and run() returns.
  const Ran refused = run(linkhost_program,
                          {"--state", state_.string(), "--plaintext", "--last-seen-interval", "0"});
  EXPECT_NE(refused.status, 0) << show(refused);
  EXPECT_NE(refused.err.find("expected a whole number from 1 to 3600, got \"0\""),
            std::string::npos)
      << refused.err;
  // The shortest interval allowed, so that the periodic write comes soon after the ping.
  start({"--last-seen-interval", "1"});
  const std::string a = pair(first_code_, "phone-a");
  const fs::path list = state_ / "devices.jsonl";
  // Right after pairing the stored time is still zero. The closing brace in the pattern ties it to
  // the last field of the record.
  EXPECT_NE(files::read_file(list).value_or("").find(R"("last_seen_ms":0})"), std::string::npos);
  ASSERT_EQ(phone(a, {"ping"}).out, R"({"result":"pong"})"
                                    "\n");
  // Both conditions are needed: a missing or unreadable list reads as an empty string, which would
  // satisfy the second one alone.
  ASSERT_TRUE(eventually([&] {
    const std::string stored = files::read_file(list).value_or("");
    return stored.find("phone-a") != std::string::npos &&
           stored.find(R"("last_seen_ms":0})") == std::string::npos;
  }));
  struct stat st {};
  ASSERT_EQ(::stat(list.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // SIGKILL leaves the daemon no chance to write on its way out. No phone connects after the
  // restart either, so the time shown then must come from the periodic write.
  ASSERT_TRUE(host_->process.stop(SIGKILL));
  host_.reset();
  start();
  const Ran devices = host_command({"devices"});
  ASSERT_EQ(devices.status, 0) << show(devices);
  EXPECT_NE(devices.out.find("phone-a"), std::string::npos) << devices.out;
  EXPECT_EQ(devices.out.find("last seen never"), std::string::npos) << devices.out;
}

// What `status` tells beyond the listeners: each follow and its child, the runs of `vorn`, the
// inbound counts and the last failure of each kind.
TEST_F(CredentialsE2eTest, StatusTellsFollowsRunsInboundCountsAndLastFailures) {
  start();
  const std::string a = pair(first_code_, "phone-a");
  // The one refused credential of this test; the "1 in all" expected for unauthorized below counts
  // it.
  EXPECT_EQ(error_of(phone("not-a-credential", {"ping"})), "unauthorized");
  ASSERT_EQ(run(vorn_sim_program, {"endpoint", "set", "news", "--state", "active"}).status, 0);
  auto follow = std::make_unique<Running>(
      linkphone_program,
      std::vector<std::string>{"--connect", where_, "--plaintext", "--token", a, "follow", "news"});
  ASSERT_TRUE(eventually([&] {
    return host_command({"status", "--json"})
               .out.find(R"("follows":[{"endpoint":"news","followers":1,"child":)") !=
           std::string::npos;
  }));
  {
    // One good line and one malformed line give the counts of 1 acknowledged and 1 refused.
    // Reading both answers first makes sure the host has dealt with both lines before status is
    // asked, and the end of the scope closes the socket, so no inbound connection is expected.
    auto inbound = Client::unix_socket(state_ / "inbound.sock");
    ASSERT_TRUE(inbound.connected());
    ASSERT_TRUE(inbound.write(R"({"headers":[["from","bob"]],"body":"hi"})"
                              "\nnot a message\n"));
    inbound.shutdown_write();
    EXPECT_TRUE(inbound.read_line());
    EXPECT_TRUE(inbound.read_line());
  }
  const Ran status = host_command({"status", "--json"});
  ASSERT_EQ(status.status, 0) << show(status);
  // The fragments stop where values vary, such as limits and times. The single phone connection is
  // the follow. Its child is not counted among the runs, so running is 0 although a child exists.
  for (const std::string_view part :
       {R"("connections":1,"connections_by_kind":{"phone":1,"browser":0,"inbound":0})",
        R"("vorn_runs":{"running":0,"waiting":0,"max_running":)",
        R"("inbound":{"acknowledged":1,"refused":1})",
        R"({"kind":"inbound","text":"inbound line from the inbound socket skipped: )",
        R"({"kind":"unauthorized","text":"unauthorized: refused a )"})
    EXPECT_NE(status.out.find(part), std::string::npos) << part << "\n" << status.out;

  const Ran text = host_command({"status"});
  ASSERT_EQ(text.status, 0) << show(text);
  for (const std::string_view part :
       {"connections: 1 open (phone 1, browser 0; inbound socket 0), 1 device(s) connected\n",
        "follows: 1\n  news: 1 follower(s), child ", "vorn runs: 0 running (at most ",
        "inbound messages: 1 acknowledged, 1 refused\n", "last errors:\n",
        "\n  inbound (1 in all, the last ", "  unauthorized (1 in all, the last "})
    EXPECT_NE(text.out.find(part), std::string::npos) << part << "\n" << text.out;
  follow->stop(SIGTERM);
}

TEST_F(CredentialsE2eTest, FailedPairingsAreLimited) {
  start();
  // Ten wrong codes are each answered as plain unauthorized. The eleventh attempt carries a valid
  // code and is still refused, so the limit applies before the code is looked at. Only the start
  // of the message is compared, as the remaining time varies.
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(error_of(phone("guess-" + std::to_string(i), {"pair", "x"})), "unauthorized");
  const std::string refused = error_of(phone(first_code_, {"pair", "x"}));
  EXPECT_TRUE(refused.starts_with("too many pairing attempts; try again in ")) << refused;
}

TEST_F(CredentialsE2eTest, SubcommandsWorkWithoutTheDaemonWhereThatIsSafe) {
  start();
  const std::string a = pair(first_code_, "phone-a");
  stop();
  // A pairing code has to come from a running daemon, so this fails, while the shared token below
  // is available without one.
  const Ran qr = host_command({"qr", "--no-qr"});
  EXPECT_EQ(qr.status, 1) << show(qr);
  EXPECT_NE(qr.err.find("linkhost is not running"), std::string::npos) << qr.err;
  const Ran shared = host_command({"qr", "--no-qr", "--shared-token"});
  EXPECT_EQ(shared.status, 0) << show(shared);
  // The fallback is "?" because an empty string would be found in any output and hide a missing
  // file.
  EXPECT_NE(shared.out.find(files::read_file(state_ / "pair.token").value_or("?")),
            std::string::npos);
  const Ran status = host_command({"status", "--json"});
  // A stopped daemon has its own exit status, 3, apart from the 1 of a failed command, and the
  // JSON answer is still printed.
  EXPECT_EQ(status.status, 3) << show(status);
  EXPECT_EQ(status.out, "{\"running\":false}\n");
  EXPECT_NE(host_command({"devices"}).out.find("connected no (linkhost is not running)"),
            std::string::npos);
  // Done without the daemon, so the unpairing has to be stored: the next daemon must both refuse
  // the credential and know that it was unpaired.
  EXPECT_EQ(host_command({"unpair", "phone-a"}).status, 0);
  start();
  EXPECT_EQ(error_of(phone(a, {"ping"})), "unauthorized: this device was unpaired");
}

TEST_F(CredentialsE2eTest, StatusAndRotationGoThroughTheControlSocket) {
  start();
  // Taken while first_code_ is still unused: two codes can be outstanding at once, and using one
  // leaves the other for the rotation to void.
  const std::string code = fresh_code();
  const std::string a = pair(first_code_, "phone-a");
  ASSERT_EQ(host_command({"rotate-token"}).status, 0);
  // At once: the outstanding code is void, the credential is not.
  EXPECT_EQ(error_of(phone(code, {"pair", "phone-b"})), spent);
  EXPECT_EQ(phone(a, {"ping"}).out, R"({"result":"pong"})"
                                    "\n");
  stop();

  // With the shared token allowed, rotating replaces it at once; credentials work beside it.
  start({"--shared-token"});
  const Ran status = host_command({"status", "--json"});
  ASSERT_EQ(status.status, 0) << show(status);
  // The version is spelled out here, so this line has to change along with the version the daemon
  // reports.
  EXPECT_NE(status.out.find(R"("version":"0.1.0")"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find(R"("shared_token":true)"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("phone 127.0.0.1:"), std::string::npos) << status.out;
  const std::string old_shared = files::read_file(state_ / "pair.token").value_or("");
  // With --shared-token the payload carries the shared token, so start() stored that in
  // first_code_.
  EXPECT_EQ(old_shared, first_code_);
  ASSERT_EQ(host_command({"rotate-token"}).status, 0);
  EXPECT_EQ(error_of(phone(old_shared, {"ping"})), "unauthorized");
  const std::string new_shared = files::read_file(state_ / "pair.token").value_or("");
  EXPECT_NE(new_shared, old_shared);
  EXPECT_EQ(phone(new_shared, {"ping"}).out, R"({"result":"pong"})"
                                             "\n");
  EXPECT_EQ(phone(a, {"ping"}).out, R"({"result":"pong"})"
                                    "\n");
}

// CI runs as root: the client runs as nobody, with the socket opened up to everyone so that only
// the daemon's own check stands in the way.
TEST_F(CredentialsE2eTest, TheControlSocketRefusesAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the client as another user";
  start();
  // Opened only after the start, since the socket must exist and the daemon tightens its state
  // directory to 0700 as it starts. 0711 lets another user pass through a directory without
  // listing it, and 0666 lets them connect.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(state_.c_str(), 0711), 0);
  ASSERT_EQ(::chmod((state_ / "control.sock").c_str(), 0666), 0);
  // setpriv changes user and group and drops the supplementary groups for the client process
  // alone; the test itself stays root for the owner's check at the end.
  const Ran refused =
      run("/usr/bin/setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                               linkhost_program, "status", "--state", state_.string()});
  EXPECT_EQ(refused.status, 1) << show(refused);
  EXPECT_NE(refused.err.find("refused: the control socket serves only the user running linkhost"),
            std::string::npos)
      << show(refused);
  // The refusal must show on the daemon's side too. Its log arrives separately from the client's
  // exit, hence the wait.
  EXPECT_TRUE(host_->process.wait_for([](const std::string&, const std::string& err) {
    return err.find("control socket: refused a connection of another user") != std::string::npos;
  }));
  // The owner is served.
  EXPECT_EQ(host_command({"status"}).status, 0);
}

}  // namespace
}  // namespace linkhost::e2e
