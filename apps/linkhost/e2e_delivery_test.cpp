// End-to-end tests of delivery to the phone: linkphone's acknowledged drain and its inbox against
// the real daemon (plaintext, on a free loopback port), fed through its inbound socket.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/test_dir.hpp"
#include "e2e_support.hpp"
#include "proto/json.hpp"

namespace linkhost::e2e {
namespace {

namespace fs = std::filesystem;
namespace response = link_proto::response;
using link_proto::Response;

const std::string linkhost_program = LINKHOST_PROGRAM;
const std::string linkphone_program = LINKPHONE_PROGRAM;

std::string show(const Ran& ran) {
  return "status " + std::to_string(ran.status) + "\nstdout: " + ran.out + "\nstderr: " + ran.err;
}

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

class DeliveryE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    state_ = dir_.path() / "state";
    host_ = std::make_unique<Running>(
        linkhost_program,
        std::vector<std::string>{"--state", state_.string(), "--listen", "127.0.0.1:0",
                                 "--plaintext", "--no-qr", "--shared-token", "--vorn",
                                 "/nonexistent/vorn",
                                 "--qr-file", (dir_.path() / "qr.txt").string()});
    constexpr std::string_view listening = "listening on 127.0.0.1:";
    ASSERT_TRUE(host_->wait_for([&](const std::string&, const std::string& err) {
      const auto at = err.find(listening);
      return at != std::string::npos && err.find('\n', at) != std::string::npos;
    })) << host_->err();
    const std::string err = host_->err();
    where_ = "127.0.0.1:" +
             std::to_string(std::stoul(err.substr(err.find(listening) + listening.size())));
    const std::string payload = files::read_file(dir_.path() / "qr.txt").value_or("");
    auto qr = link_proto::decode<link_proto::QrPayload>(payload.substr(0, payload.find('\n')));
    ASSERT_TRUE(qr);
    token_ = qr->token;
  }
  void TearDown() override {
    if (host_ && !host_->reaped()) host_->stop(SIGTERM);
  }

  std::vector<std::string> phone_args(std::vector<std::string> command) const {
    std::vector<std::string> args = {"--connect", where_, "--token", token_, "--plaintext"};
    args.insert(args.end(), command.begin(), command.end());
    return args;
  }
  Ran phone(std::vector<std::string> command) const {
    return run(linkphone_program, phone_args(std::move(command)));
  }
  void deliver(const std::string& from, const std::string& body) const {
    auto connection = Connection::unix_socket(state_ / "inbound.sock");
    ASSERT_TRUE(connection.connected());
    std::string line = R"({"headers":[["from",)";
    link_proto::append_json_string(line, from);
    line += R"(]],"body":)";
    link_proto::append_json_string(line, body);
    line += "}\n";
    ASSERT_TRUE(connection.write(line));
    // The acknowledgement line comes once the message is stored.
    ASSERT_TRUE(connection.read_line());
  }

  files::TestDir dir_;
  fs::path state_;
  std::unique_ptr<Running> host_;
  std::string where_;
  std::string token_;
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
