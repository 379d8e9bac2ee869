// End to end: linkphone pairs with a code, keeps the device credential the host answers with, and
// every later command finds it by the host's node id; an unpaired phone is told so.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "e2e_fixture.hpp"

namespace linkhost::e2e {
namespace {

const std::string unpaired_note = "linkphone: this phone was unpaired by the host; pair again\n";

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class PhoneCredentialsE2eTest : public LinkhostE2eTest {
 protected:
  // linkphone with the payload and no token: the credential is the kept one.
  Ran with_payload(const Host& host, const std::string& payload,
                   std::vector<std::string> command) const {
    std::vector<std::string> args = {"--connect", host.where, "--qr", payload};
    args.insert(args.end(), command.begin(), command.end());
    return run(linkphone_program, std::move(args));
  }

  fs::path kept_at(const Host& host) const {
    return config_ / "linkphone" / (host.qr.node + ".credential");
  }

  // A payload with a fresh pairing code from the running daemon.
  std::string fresh_payload() const {
    const Ran qr = host_command({"qr", "--no-qr"});
    EXPECT_EQ(qr.status, 0) << show(qr);
    const auto lines = lines_of(qr.out);
    return lines.empty() ? "" : lines.front();
  }
};

TEST_F(PhoneCredentialsE2eTest, PairKeepsTheCredentialAndThePayloadWorksAfterItsCodeWasUsed) {
  shared_token_ = false;
  auto host = start_host();
  ASSERT_TRUE(host);
  set_endpoint("ops", "active");

  const Ran paired = with_payload(*host, host->payload, {"pair", "phone-a"});
  ASSERT_EQ(paired.status, 0) << show(paired);
  const auto answer = one<response::Paired>(paired);
  ASSERT_TRUE(answer && answer->device_token) << show(paired);
  const fs::path file = kept_at(*host);
  EXPECT_EQ(paired.err,
            "linkphone: paired; this phone's credential is kept in " + file.string() + "\n");
  EXPECT_EQ(files::read_file(file).value_or(""), *answer->device_token + "\n");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);

  // The code is spent; the kept credential is found by the node id however the payload is given.
  const fs::path qr_file = dir_.path() / "payload.txt";
  ASSERT_TRUE(files::replace_file(qr_file, host->payload + "\n"));
  struct Case {
    std::string what;
    std::vector<std::string> args;
    bool env = false;  // the payload in LINKPHONE_QR
  };
  const std::vector<std::string> at = {"--connect", host->where};
  const auto with = [&](std::vector<std::string> more) {
    auto args = at;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const Case cases[] = {
      {"--qr", with({"--qr", host->payload, "ping"})},
      {"--qr-file", with({"--qr-file", qr_file.string(), "ping"})},
      {"LINKPHONE_QR", with({"ping"}), true},
      {"--node", with({"--node", host->qr.node, "ping"})},
      {"--token with the credential",
       with({"--token", *answer->device_token, "--node", host->qr.node, "ping"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.env) ::setenv("LINKPHONE_QR", host->payload.c_str(), 1);
    const Ran ran = run(linkphone_program, c.args);
    ::unsetenv("LINKPHONE_QR");
    EXPECT_EQ(ran.status, 0) << show(ran);
    EXPECT_EQ(ran.out, pong + "\n");
  }
  const Ran sent =
      with_payload(*host, host->payload, {"send", "ops", "--from", "phone-a", "--body", "hi"});
  EXPECT_EQ(sent.status, 0) << show(sent);
  // The spent code is no credential.
  const Ran code = phone(*host, {"ping"});
  EXPECT_EQ(code.status, 1) << show(code);
  EXPECT_EQ(code.out, unauthorized);

  // Pairing another phone with a new payload replaces the kept credential, and the first
  // payload (the same node) goes on working with it.
  const Ran second = with_payload(*host, fresh_payload(), {"pair", "phone-b"});
  ASSERT_EQ(second.status, 0) << show(second);
  const auto b = one<response::Paired>(second);
  ASSERT_TRUE(b && b->device_token);
  EXPECT_EQ(files::read_file(file).value_or(""), *b->device_token + "\n");
  EXPECT_EQ(with_payload(*host, host->payload, {"ping"}).out, pong + "\n");
}

TEST_F(PhoneCredentialsE2eTest, AnUnpairedPhoneIsToldToPairAgainAndStops) {
  shared_token_ = false;
  auto host = start_host();
  ASSERT_TRUE(host);
  ASSERT_EQ(with_payload(*host, host->payload, {"pair", "phone-a"}).status, 0);
  auto inbox = std::make_unique<Running>(
      linkphone_program, std::vector<std::string>{"--connect", host->where, "--qr", host->payload,
                                                  "inbox", "phone-a"});
  const Ran revoked = host_command({"revoke", "phone-a"});
  ASSERT_EQ(revoked.status, 0) << show(revoked);

  // The inbox, waiting at the host or not yet, ends by itself, saying why, instead of reconnecting
  // for ever.
  const auto status = inbox->wait_exit();
  ASSERT_TRUE(status) << inbox->err();
  EXPECT_TRUE(exited_with(*status, 1)) << inbox->err();
  EXPECT_NE(inbox->err().find(unpaired_note), std::string::npos) << inbox->err();
  for (const auto& command : std::vector<std::vector<std::string>>{
           {"ping"}, {"drain", "phone-a"}, {"drain", "phone-a", "--no-ack"}, {"follow", "ops"}}) {
    SCOPED_TRACE(command.front());
    const Ran ran = with_payload(*host, host->payload, command);
    EXPECT_EQ(ran.status, 1) << show(ran);
    EXPECT_EQ(ran.err, unpaired_note);
  }
  // Paired again with a new code, it works on.
  ASSERT_EQ(with_payload(*host, fresh_payload(), {"pair", "phone-a2"}).status, 0);
  EXPECT_EQ(with_payload(*host, host->payload, {"ping"}).out, pong + "\n");
}

TEST_F(PhoneCredentialsE2eTest, ASharedTokenHostAndAChosenCredentialFile) {
  auto host = start_host();  // with --shared-token: pairing answers no credential
  ASSERT_TRUE(host);
  const Ran paired = with_payload(*host, host->payload, {"pair", "phone-a"});
  ASSERT_EQ(paired.status, 0) << show(paired);
  EXPECT_EQ(paired.err, "");
  EXPECT_FALSE(fs::exists(kept_at(*host)));
  // Nothing kept: the payload's token is sent.
  EXPECT_EQ(with_payload(*host, host->payload, {"ping"}).out, pong + "\n");

  const fs::path chosen = dir_.path() / "mine" / "phone.credential";
  const auto with_file = [&](std::vector<std::string> command) {
    std::vector<std::string> args = {"--connect",   host->where,    "--qr",
                                     host->payload, "--credential", chosen.string()};
    args.insert(args.end(), command.begin(), command.end());
    return run(linkphone_program, std::move(args));
  };
  const Ran missing = with_file({"ping"});
  EXPECT_EQ(missing.status, 2) << show(missing);
  EXPECT_EQ(missing.err, "linkphone: no credential in " + chosen.string() + ": pair first\n");
  ASSERT_TRUE(files::make_dirs(chosen.parent_path()));
  ASSERT_TRUE(files::replace_file(chosen, "not-the-credential\n"));
  EXPECT_EQ(with_file({"ping"}).out, unauthorized);
}

}  // namespace
}  // namespace linkhost::e2e
