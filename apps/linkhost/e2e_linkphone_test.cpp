// End to end: linkphone's exit status and its output for people.
#include <gtest/gtest.h>

#include "e2e_fixture.hpp"

namespace linkhost::e2e {
namespace {

// A loopback port where something listens and never says a word: another service, as a phone
// pointed at the wrong port meets it.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      return;
    port_ = ntohs(address.sin_port);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string where() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

TEST_F(LinkhostE2eTest, LinkphoneExitStatusTellsAnAnswerARefusalAndAFailure) {
  auto host = start_host();
  ASSERT_TRUE(host);
  set_endpoint("ops", "active");
  const SilentListener silent;
  const std::string token = host->qr.token;
  std::string nobody;
  {
    const SilentListener closed;
    nobody = closed.where();
  }
  struct Case {
    std::string what;
    std::vector<std::string> args;
    int status;
    std::string err;  // standard error, whole
  };
  const Case cases[] = {
      {"an answer", phone_args(*host, token, {"ping"}), 0, ""},
      {"a send that succeeded",
       phone_args(*host, token, {"send", "ops", "--from", "me", "--body", "hi"}), 0, ""},
      {"a send to an endpoint that does not exist",
       phone_args(*host, token, {"send", "nobody", "--from", "me", "--body", "hi"}), 1, ""},
      {"a wrong token", phone_args(*host, "wrong", {"ping"}), 1, ""},
      {"a payload that is not JSON",
       phone_args(*host, token, {"send", "ops", "--from", "me", "--json", "{oops", "--body", "x"}),
       2,
       "linkphone: the --json payload is not JSON text: key must be a string at line 1 column 2\n"},
      {"a service that never answers",
       {"--connect", silent.where(), "--plaintext", "--timeout", "0.5", "--token", "t", "ping"},
       2,
       "linkphone: no answer from " + silent.where() + " within 0.5 seconds (see --timeout)\n"},
      {"nobody listening",
       {"--connect", nobody, "--plaintext", "--token", "t", "ping"},
       2,
       "linkphone: cannot connect to " + nobody + ": Connection refused\n"},
      {"a typo",
       {"--token", "t", "pnig"},
       2,
       "linkphone: unknown command \"pnig\" (did you mean \"ping\"?)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Ran ran = run(linkphone_program, c.args);
    EXPECT_EQ(ran.status, c.status) << show(ran);
    EXPECT_EQ(ran.err, c.err);
    // Whatever the host answered is printed, also when it is a refusal.
    EXPECT_EQ(lines_of(ran.out).size(), c.status == 2 ? 0u : 1u) << ran.out;
  }
  // The payload that was not JSON never reached the network.
  const Ran ops = sim({"endpoint", "digest", "ops"});
  EXPECT_EQ(occurrences(ops.out, "x\n"), 0u) << ops.out;
}

TEST_F(LinkhostE2eTest, LinkphonePrettyShowsEachAnswerForPeople) {
  auto host = start_host();
  ASSERT_TRUE(host);
  set_endpoint("planner", "active");
  set_endpoint("scout", "remote", "node-7f3a9c");
  pair(*host, "my-phone");
  auto pretty = [&](std::vector<std::string> command) {
    command.insert(command.begin(), "--pretty");
    return phone(*host, command);
  };
  // Local times lie between the test's start and now; their text sorts as the times do.
  const std::string start = local_time(std::chrono::system_clock::now());
  // Whether `text` is `head`, a local time from the test's run, then `tail`.
  auto timed = [&](const std::string& text, std::string_view head, std::string_view tail) {
    const std::size_t at = head.size(), size = start.size();
    const std::string stamp = text.substr(std::min(at, text.size()), size);
    const std::string now = local_time(std::chrono::system_clock::now());
    return text.starts_with(head) && start <= stamp && stamp <= now &&
           text.substr(std::min(at + size, text.size())) == tail;
  };

  const Ran endpoints = pretty({"endpoints"});
  EXPECT_EQ(endpoints.status, 0) << show(endpoints);
  EXPECT_EQ(endpoints.out,
            "NAME     STATE   NODE\n"
            "planner  active\n"
            "scout    remote  node-7f3a9c\n");

  const Ran sent =
      pretty({"send", "planner", "--from", "me", "--json", R"({"msg-id":"p-1"})", "--body", "hi?"});
  EXPECT_EQ(sent.status, 0) << show(sent);
  EXPECT_EQ(sent.out, "sent: delivered to the endpoint\n");
  const Ran lost = pretty({"send", "nobody", "--from", "me", "--body", "hi?"});
  EXPECT_EQ(lost.status, 1) << show(lost);
  EXPECT_EQ(lost.out, "no-perch: not sent: the network has no endpoint of that name\n");

  // The payload is shown as the JSON it is, not as a string holding JSON.
  const Ran history = pretty({"history", "planner"});
  EXPECT_TRUE(timed(history.out, "", "  out  me: hi?  {\"msg-id\":\"p-1\"}\n")) << history.out;
  const Ran digest = pretty({"digest", "planner"});
  EXPECT_TRUE(timed(digest.out, "#1  ", "  me: hi?  json={\"msg-id\":\"p-1\"}\n")) << digest.out;

  send_inbound(inbound_line("planner", "hello phone") + "\n");
  ASSERT_TRUE(host->said("inbound from=planner spooled to 1 device(s)\n"));
  const Ran drained = pretty({"drain", "my-phone"});
  EXPECT_TRUE(timed(drained.out, "", "  planner: hello phone\n")) << drained.out;
  EXPECT_EQ(pretty({"drain", "my-phone"}).out, "no messages waiting\n");
  EXPECT_EQ(pretty({"ping"}).out, "pong: the host answers\n");
}

}  // namespace
}  // namespace linkhost::e2e
