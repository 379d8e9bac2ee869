// End-to-end tests of delivery to the phone: linkphone's acknowledged drain and its inbox against
// the real daemon (plaintext, on a free loopback port), fed through its inbound socket.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e_fixture.hpp"

namespace linkhost::e2e {
namespace {

// The Drained answers a linkphone run printed, one per line.
std::vector<response::Drained> drained_lines(std::string_view out) {
  std::vector<response::Drained> all;
  for (const auto& line : lines_of(out)) {
    auto decoded = link_proto::decode<Response>(line);
    auto* drained = decoded ? std::get_if<response::Drained>(&*decoded) : nullptr;
    if (!drained) {
      ADD_FAILURE() << "not a drained answer: " << line;
      continue;
    }
    all.push_back(std::move(*drained));
  }
  return all;
}

std::vector<std::string> bodies(const std::vector<response::Drained>& answers) {
  std::vector<std::string> out;
  for (const auto& answer : answers)
    for (const auto& entry : answer.entries)
      out.push_back(entry.body);
  return out;
}

// A plaintext host with the shared token and no network tool, fed through its inbound socket.
class DeliveryE2eTest : public LinkhostE2eTest {
 protected:
  void SetUp() override {
    LinkhostE2eTest::SetUp();
    host_ = start_host({"--plaintext", "--vorn", "/nonexistent/vorn"});
    ASSERT_TRUE(host_);
  }

  std::vector<std::string> phone_args(std::vector<std::string> command) const {
    return LinkhostE2eTest::phone_args(*host_, host_->qr.token, std::move(command));
  }
  Ran phone(std::vector<std::string> command) const {
    return LinkhostE2eTest::phone(*host_, std::move(command));
  }
  void deliver(const std::string& from, const std::string& body) const {
    auto connection = Client::unix_socket(state_ / "inbound.sock");
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.write(inbound_line(from, body) + "\n"));
    // The acknowledgement line comes once the message is stored.
    ASSERT_TRUE(connection.read_line());
  }

  std::unique_ptr<Host> host_;
};

// drain confirms what it wrote (a second drain is empty); a drain whose output cannot be written
// confirms nothing and exits 1; --no-ack drains once, as phones without acknowledgement do.
TEST_F(DeliveryE2eTest, DrainConfirmsOnlyWhatItWrote) {
  ASSERT_EQ(phone({"pair", "pixel-8"}).status, 0);
  deliver("bob", "one");
  deliver("bob", "two");

  // Standard output closed: the write fails, nothing is confirmed.
  const std::vector<std::string> args = phone_args({"drain", "pixel-8"});
  std::vector<const char*> argv{linkphone_program.c_str()};
  for (const auto& a : args)
    argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) ::_exit(99);
    ::close(pipe_fds[0]);  // nobody reads: writing fails with EPIPE
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::execv(linkphone_program.c_str(), const_cast<char* const*>(argv.data()));
    ::_exit(98);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(exited_with(status, 1)) << status;

  const Ran first = phone({"drain", "pixel-8"});
  ASSERT_EQ(first.status, 0) << show(first);
  const auto answers = drained_lines(first.out);
  EXPECT_EQ(bodies(answers), (std::vector<std::string>{"one", "two"})) << "still there";
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].cursor.has_value());
  const Ran again = phone({"drain", "pixel-8"});
  EXPECT_EQ(bodies(drained_lines(again.out)), std::vector<std::string>{}) << show(again);

  deliver("bob", "three");
  const Ran plain = phone({"drain", "pixel-8", "--no-ack"});
  EXPECT_EQ(plain.out, R"({"result":"drained","entries":[)" +
                           link_proto::encode(drained_lines(plain.out).at(0).entries.at(0)) +
                           "]}\n")
      << "one answer, without a cursor";
  EXPECT_EQ(bodies(drained_lines(phone({"drain", "pixel-8"}).out)), std::vector<std::string>{});
}

// inbox prints what waits, then each message as it arrives, until Ctrl-C (exit 0); --pretty
// shows the rows drain --pretty shows.
TEST_F(DeliveryE2eTest, InboxPrintsEachMessageAsItArrivesUntilInterrupted) {
  ASSERT_EQ(phone({"pair", "pixel-8"}).status, 0);
  deliver("bob", "waiting");
  for (const bool pretty : {false, true}) {
    SCOPED_TRACE(pretty ? "pretty" : "json");
    std::vector<std::string> command = {"inbox", "pixel-8", "--wait", "30"};
    if (pretty) command.insert(command.begin(), "--pretty");
    Running inbox(linkphone_program, phone_args(command));
    if (!pretty) {
      ASSERT_TRUE(inbox.wait_for([](const std::string& out, const std::string&) {
        return out.find("waiting") != std::string::npos;
      })) << inbox.err();
    }
    const std::string body = pretty ? "later, pretty" : "later";
    deliver("carol", body);
    ASSERT_TRUE(inbox.wait_for([&](const std::string& out, const std::string&) {
      return out.find(body) != std::string::npos;
    })) << inbox.out()
        << inbox.err();
    if (pretty) {
      EXPECT_NE(inbox.out().find("carol: later, pretty"), std::string::npos);
    }
    const auto status = inbox.stop(SIGINT);
    ASSERT_TRUE(status);
    EXPECT_TRUE(exited_with(*status, 0)) << *status << inbox.err();
  }
  // A batch is confirmed by the drain after it: what the first inbox printed before its last
  // batch is gone; the last batches, interrupted before their confirmation, may come again.
  for (const auto& body : bodies(drained_lines(phone({"drain", "pixel-8"}).out)))
    EXPECT_TRUE(body == "later" || body == "later, pretty") << body;
}

}  // namespace
}  // namespace linkhost::e2e
