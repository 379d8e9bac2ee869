/*
 * Runs pairing, authorization, unpairing and rotation against a real Credentials object and a real
 * device list on disk, mostly through dispatch, so that the answers checked are those a phone
 * would get. The fixture builds a host state in a temporary directory; calling start again on the
 * same directory acts as a restart, because the list file stays while the objects in memory are
 * replaced. Most tests get a code from new_code, pair with it, and then ping with the resulting
 * credential to see what it grants. The table of cases instead wipes the files before each start,
 * so its cases do not depend on one another.
 */
#include "link/credentials.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "base/files.hpp"
#include "link/dispatch.hpp"
#include "link/link_test_support.hpp"
#include "proto/json.hpp"
#include "spool/spool.hpp"
#include "testing/dir.hpp"

namespace linkhost {
namespace {

using namespace link_proto;
using namespace std::chrono_literals;
using fake::Fakes;

// The long-lived token given to each host started here. Whether it grants anything depends on the
// `shared` argument of start.
constexpr std::string_view shared_token = "shared-token-of-this-host";

// A whole Response, not just the text, so that it compares directly with what dispatch returns.
Response error(std::string_view text) {
  return response::Error{std::string(text)};
}

class CredentialsTest : public ::testing::Test {
 public:
  // With an empty path, file() would name a devices.jsonl in the working directory, so the test
  // stops before it can touch one.
  void SetUp() override { ASSERT_FALSE(dir.path().empty()); }

  // A host whose state keeps device credentials in this test's directory.
  void start(bool shared, std::chrono::seconds ttl = 600s) {
    state = fakes.state(dir.path());
    // The state's own token is emptied so that a granted request can only have been granted by the
    // credentials object.
    state.token = "";
    // The two attempt limits keep their defaults, 10 a minute for one address and 100 in all; the
    // test of the limits counts on these numbers.
    auto opened = Credentials::open({.file = file(),
                                     .shared_token = std::string(shared_token),
                                     .shared = shared,
                                     .code_ttl = ttl});
    ASSERT_TRUE(opened) << opened.error().message;
    state.credentials = *opened;
  }

  std::filesystem::path file() const { return dir.path() / "devices.jsonl"; }

  // Failed pairings count against `client`. Tests that provoke many failures pass their own
  // addresses, so that the default one is not used up by accident.
  Response pair(std::string_view token, std::string device, std::string client = "10.0.0.1") {
    return dispatch(state, Request{request::Pair{std::string(token), std::move(device)}}, client);
  }

  // Pairs `device` with a fresh code; its credential.
  std::string paired(std::string device) {
    // Codes work once, so each call takes a new one.
    const Response r = pair(state.credentials->new_code(), device);
    const auto* ok = std::get_if<response::Paired>(&r);
    // A pairing can succeed without a credential, as it does with the shared token; here that
    // counts as a failure too.
    if (!ok || !ok->device_token) {
      // ASSERT macros need a function returning void, so the failure is recorded and an empty
      // credential returned.
      ADD_FAILURE() << "pairing " << device << " failed: " << encode(r);
      return "";
    }
    return *ok->device_token;
  }

  Response ping(std::string_view token) {
    return dispatch(state, Request{request::Ping{std::string(token)}});
  }

  files::TestDir dir;
  Fakes fakes;
  LinkState state;
};

TEST_F(CredentialsTest, APairingCodeGivesTheDeviceItsOwnCredential) {
  start(false);
  const std::string code = state.credentials->new_code();
  ASSERT_EQ(code.size(), 43u);
  const Response r = pair(code, "pixel");
  const auto* ok = std::get_if<response::Paired>(&r);
  ASSERT_NE(ok, nullptr) << encode(r);
  EXPECT_EQ(ok->endpoint, "mobile-gw");
  EXPECT_EQ(ok->host_version, "0.1.0");
  ASSERT_TRUE(ok->device_token);
  EXPECT_EQ(ok->device_token->size(), 43u);
  EXPECT_EQ(ok->device_token->find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(*ok->device_token, code);
  EXPECT_EQ(ping(*ok->device_token), Response{response::Pong{}});
  EXPECT_EQ(state.spools->devices(), std::vector<std::string>{"pixel"});
  // authorize shows what the Pong cannot: that the token was accepted as this device's credential
  // and not as the shared token.
  const Access access = authorize(state, *ok->device_token);
  EXPECT_EQ(access.kind, Access::Kind::device);
  EXPECT_EQ(access.device, "pixel");
}

// Each case runs on a fresh host and ends with one request whose answer is checked.
TEST_F(CredentialsTest, AuthenticationCases) {
  struct Case {
    const char* name;
    bool shared;
    // With 0s a code has already expired when it is first presented.
    std::chrono::seconds ttl;
    // Receives the fixture as an argument, so the lambdas in the table capture nothing and run
    // only after start has prepared the host for their case.
    std::function<Response(CredentialsTest&)> last;
    Response expected;
  };
  const std::string in_use =
      "device name in use: choose another name, or unpair it first with: linkhost unpair pixel";
  const Case cases[] = {
      {"a code used twice", false, 600s,
       [](CredentialsTest& t) {
         const std::string code = t.state.credentials->new_code();
         EXPECT_TRUE(std::holds_alternative<response::Paired>(t.pair(code, "a")));
         // A different device name, so that the refusal comes from the spent code and not from the
         // name being in use.
         return t.pair(code, "b");
       },
       error(code_spent_text)},
      {"an expired code", false, 0s,
       [](CredentialsTest& t) { return t.pair(t.state.credentials->new_code(), "a"); },
       error(code_spent_text)},
      {"a code for a request other than pair", false, 600s,
       [](CredentialsTest& t) { return t.ping(t.state.credentials->new_code()); },
       error(unauthorized_text)},
      {"a token that is no code", false, 600s,
       [](CredentialsTest& t) { return t.pair("no-such-code", "a"); }, error(unauthorized_text)},
      {"a device credential for pair", false, 600s,
       [](CredentialsTest& t) { return t.pair(t.paired("a"), "b"); }, error(unauthorized_text)},
      {"a revoked credential", false, 600s,
       [](CredentialsTest& t) {
         const std::string credential = t.paired("a");
         // value_or(false) makes an error fail the check just as "had no credential" does.
         EXPECT_TRUE(t.state.credentials->unpair("a").value_or(false));
         return t.ping(credential);
       },
       error(unpaired_text)},
      {"a credential of a device paired again after its unpairing", false, 600s,
       [](CredentialsTest& t) {
         (void)t.paired("a");
         EXPECT_TRUE(t.state.credentials->unpair("a").value_or(false));
         // The revoked credential stays remembered, but that must not bar the name: the new
         // credential for "a" is accepted.
         return t.ping(t.paired("a"));
       },
       Response{response::Pong{}}},
      {"the shared token without --shared-token, pinging", false, 600s,
       [](CredentialsTest& t) { return t.ping(shared_token); }, error(unauthorized_text)},
      {"the shared token without --shared-token, pairing", false, 600s,
       [](CredentialsTest& t) { return t.pair(shared_token, "a"); }, error(unauthorized_text)},
      {"the shared token with --shared-token, pinging", true, 600s,
       [](CredentialsTest& t) { return t.ping(shared_token); }, Response{response::Pong{}}},
      {"the shared token with --shared-token, pairing: no credential", true, 600s,
       [](CredentialsTest& t) { return t.pair(shared_token, "a"); },
       Response{response::Paired{"mobile-gw", "0.1.0", std::nullopt}}},
      {"a device credential beside --shared-token", true, 600s,
       [](CredentialsTest& t) { return t.ping(t.paired("a")); }, Response{response::Pong{}}},
      {"re-pairing a paired name", false, 600s,
       [](CredentialsTest& t) {
         (void)t.paired("pixel");
         // The code is fresh and valid, so only the taken name can cause the refusal.
         return t.pair(t.state.credentials->new_code(), "pixel");
       },
       error(in_use)},
      {"re-pairing a paired name with the shared token allowed", true, 600s,
       [](CredentialsTest& t) {
         (void)t.paired("pixel");
         return t.pair(shared_token, "pixel");
       },
       Response{response::Paired{"mobile-gw", "0.1.0", std::nullopt}}},
      {"the old credential of a name paired again with a code under --shared-token", true, 600s,
       [](CredentialsTest& t) {
         // Once the shared token is allowed, a code may pair a taken name again. The new
         // credential replaces the old one, which is then answered as unpaired rather than as
         // unknown.
         const std::string old = t.paired("pixel");
         (void)t.paired("pixel");
         return t.ping(old);
       },
       error(unpaired_text)},
      {"rotate-token: an outstanding code", false, 600s,
       [](CredentialsTest& t) {
         const std::string code = t.state.credentials->new_code();
         t.state.credentials->rotate("new-shared");
         // The code is reported as spent and not as unauthorized: rotation invalidates it but
         // still recognizes it.
         return t.pair(code, "a");
       },
       error(code_spent_text)},
      {"rotate-token: the old shared token", true, 600s,
       [](CredentialsTest& t) {
         t.state.credentials->rotate("new-shared");
         return t.ping(shared_token);
       },
       error(unauthorized_text)},
      {"rotate-token leaves device credentials", false, 600s,
       [](CredentialsTest& t) {
         const std::string credential = t.paired("a");
         t.state.credentials->rotate("new-shared");
         return t.ping(credential);
       },
       Response{response::Pong{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both removals come before start, so that the new host opens an empty state. Otherwise a
    // device "a" paired in one case would still hold its name in the next. Removing a path that
    // does not exist is no error, which covers the first round.
    std::filesystem::remove(file());
    std::filesystem::remove_all(dir.path() / "spool");
    start(c.shared, c.ttl);
    EXPECT_EQ(c.last(*this), c.expected);
  }
}

TEST_F(CredentialsTest, ADeviceDrainsItsOwnQueueOnly) {
  start(false);
  const std::string credential = paired("a");
  (void)paired("b");
  const Access a = authorize(state, credential);
  EXPECT_TRUE(a.may_drain("a"));
  EXPECT_FALSE(a.may_drain("b"));
  // An empty name must not match either: a device's access covers its exact name alone.
  EXPECT_FALSE(a.may_drain(""));
  // The same directory with the shared token now allowed; only that token may drain the queue of a
  // device other than the caller's own.
  start(true);
  EXPECT_TRUE(authorize(state, shared_token).may_drain("b"));
  EXPECT_FALSE(Access::refused(unauthorized_text).may_drain("a"));
}

TEST_F(CredentialsTest, FailedPairingsAreLimitedPerClientAndForTheHost) {
  start(false);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(pair("guess-" + std::to_string(i), "x", "10.0.0.9"), error(unauthorized_text));
  // Beyond the limit even a right code is refused, and it stays valid for later.
  const std::string code = state.credentials->new_code();
  // The eleventh attempt from this address. The ten guesses above were still answered as
  // unauthorized, since the limit blocks what follows the tenth failure.
  const Response limited = pair(code, "x", "10.0.0.9");
  const auto* refusal = std::get_if<response::Error>(&limited);
  ASSERT_NE(refusal, nullptr);
  // The number of seconds depends on how long the test has run, so only the text around it is
  // compared.
  EXPECT_TRUE(refusal->message.starts_with("too many pairing attempts; try again in "))
      << refusal->message;
  EXPECT_TRUE(refusal->message.ends_with(" s")) << refusal->message;
  // Another address is not held back by this one's failures.
  EXPECT_TRUE(std::holds_alternative<response::Paired>(pair(code, "x", "10.0.0.10")));

  // 100 failures from many addresses shut pairing for everyone.
  for (int i = 0; i < 90; ++i)
    (void)pair("guess", "y", "10.1.0." + std::to_string(i));
  const Response host_wide = pair(state.credentials->new_code(), "y", "10.2.0.1");
  ASSERT_TRUE(std::holds_alternative<response::Error>(host_wide));
  EXPECT_TRUE(std::get<response::Error>(host_wide).message.starts_with("too many pairing"));
}

TEST_F(CredentialsTest, OnlyHashesAreStoredOwnerOnlyAndTheySurviveARestart) {
  start(false);
  const std::string kept = paired("kept");
  const std::string gone = paired("gone");
  ASSERT_TRUE(state.credentials->unpair("gone").value_or(false));
  // The second unpairing must report false; value_or(true) keeps an error from passing as that
  // answer.
  EXPECT_FALSE(state.credentials->unpair("gone").value_or(true));
  ASSERT_EQ(ping(kept), Response{response::Pong{}});
  // The ping notes the last-seen time in memory only. Without this write the restarted host below
  // would not know it.
  ASSERT_TRUE(state.credentials->save_if_changed());

  const std::string text = files::read_file(file()).value_or("");
  EXPECT_EQ(text.find(kept), std::string::npos);
  EXPECT_EQ(text.find(gone), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  start(false);
  EXPECT_EQ(ping(kept), Response{response::Pong{}});
  // Revocations are stored as well, so after a restart the device still learns that it was
  // unpaired.
  EXPECT_EQ(ping(gone), error(unpaired_text));
  const auto devices = state.credentials->devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, "kept");
  EXPECT_GT(devices[0].paired_ms, 0u);
  // Equal times are allowed, because pairing and ping can fall within the same millisecond.
  EXPECT_GE(devices[0].last_seen_ms, devices[0].paired_ms);
}

TEST_F(CredentialsTest, DamagedLinesOfTheListAreSkipped) {
  start(false);
  const std::string kept = paired("kept");
  const std::string text = files::read_file(file()).value_or("");
  // Three unusable lines stand before the good one: no JSON, a wrong type and an array. After it
  // comes a line cut off without a newline, as an interrupted write would leave it. None of them
  // may cost the good line.
  ASSERT_TRUE(files::replace_file(file(), "not json\n{\"device\":1}\n[]\n" + text + "{\"hash"));
  start(false);
  EXPECT_EQ(ping(kept), Response{response::Pong{}});
}

}  // namespace
}  // namespace linkhost
