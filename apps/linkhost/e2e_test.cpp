// End-to-end tests: the real linkhost daemon on a free loopback port with a temporary state
// directory, vorn-sim as its network tool in a temporary world, and phones played by linkphone
// runs or a raw frame client.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/stat.h>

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
#include "base/test_dir.hpp"
#include "e2e_support.hpp"
#include "link_proto/frame.hpp"
#include "link_proto/json.hpp"
#include "link_proto/records.hpp"

namespace linkhost::e2e {
namespace {

namespace fs = std::filesystem;
namespace request = link_proto::request;
namespace response = link_proto::response;
using link_proto::Direction;
using link_proto::Request;
using link_proto::Response;

// The three program paths are macros that this file does not define, so the build has to supply
// them as string literals. The tests start the programs as separate processes and judge them by
// exit status, output and what they leave on disk.
const std::string linkhost_program = LINKHOST_PROGRAM;
const std::string linkphone_program = LINKPHONE_PROGRAM;
const std::string vorn_sim_program = VORN_SIM_PROGRAM;

// A linkphone run prints the response body followed by a line feed, so this text carries one.
// Tests that read frames straight from a connection compare against the body without it.
const std::string unauthorized = R"({"result":"error","message":"unauthorized"})"
                                 "\n";

// Streamed into assertions, so that a failed check on a run also tells its exit status and both
// outputs. Without it a wrong status would give no hint of what the program complained about.
std::string show(const Ran& ran) {
  return "status " + std::to_string(ran.status) + "\nstdout: " + ran.out + "\nstderr: " + ran.err;
}

// A running daemon, its address and the pairing payload it printed.
struct Host {
  // Constructing a Host starts the daemon but does not wait for it. The address, port and payload
  // fields keep their empty defaults until start_host has seen the daemon come up and fills them
  // in.
  explicit Host(std::vector<std::string> args) : process(linkhost_program, std::move(args)) {}
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host() {
    // Once the exit status has been collected, the process id no longer belongs to the daemon and
    // the system may hand it to another process. Nothing is looked up or signalled by that number
    // then.
    if (process.reaped()) return;
    // Should the daemon not end its children itself, they are ended here, so that a failing test
    // leaves nothing running.
    const auto children = children_of(process.pid());
    // The children are listed before the daemon is stopped, because they are found through their
    // parent: once the daemon is gone they belong to another parent and the lookup would miss
    // them. Those that outlive the stop are killed as process groups, which takes their own
    // children along.
    process.stop(SIGTERM);
    for (const auto& child : children)
      if (still_running(child)) signal_group(child.pid, SIGKILL);
  }

  // Waits until standard error holds `needle` at least `times` times.
  bool said(std::string_view needle, std::size_t times = 1) const {
    // The count is a lower bound, so more occurrences than asked for also satisfy it. A test that
    // needs an exact number waits with this first and then counts with `occurrences` on the text
    // collected so far.
    return process.wait_for([&](const std::string&, const std::string& err) {
      return occurrences(err, needle) >= times;
    });
  }

  // The daemon's process. Tests also reach through it for the collected output, for the process id
  // and to stop the daemon themselves; a daemon stopped that way is left alone by the destructor.
  Running process;
  bool plaintext = false;  // started with --plaintext: phones talk plain TCP
  std::string where;       // "127.0.0.1:PORT"
  // Kept apart from `where` because raw connections are opened by port number, while linkphone
  // takes the whole address. It is 0 until start_host has read the number from the daemon's log.
  std::uint16_t port = 0;
  std::string payload;  // the first line of the --qr-file
  // The decoded form of `payload`. Its token is what `phone` sends by default and its node id is
  // what linkphone is told to expect of a TLS host, so both helpers depend on start_host having
  // filled it.
  link_proto::QrPayload qr;
};

// One line as the inbound socket and the inbound command take it.
std::string inbound_line(std::string_view from, std::string_view body,
                         std::optional<std::string_view> json = std::nullopt,
                         std::optional<std::string_view> type = std::nullopt) {
  // Builds the line by hand in a fixed field order: `from` "bob" and `body` "hi" give
  // {"headers":[["from","bob"]],"body":"hi"}. The "json" header holds the payload as a JSON
  // string, so quotes inside it come out escaped. No line feed is added; callers append one, or
  // leave it off to test a last line without it.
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
std::vector<Response> responses(const Ran& ran) {
  std::vector<Response> all;
  for (const auto& line : lines_of(ran.out)) {
    auto decoded = link_proto::decode<Response>(line);
    // A line that does not decode is recorded as a test failure and skipped, and the rest are
    // still read. The result can therefore be shorter than the output; `one` then sees a different
    // count and reports the whole run as well.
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
std::optional<T> one(const Ran& ran) {
  auto all = responses(ran);
  if (all.size() != 1) {
    // ADD_FAILURE marks the test failed without leaving the function, which the fatal ASSERT
    // macros could not do here since they need a function returning void. Callers get nothing back
    // and must check the result before they use it.
    ADD_FAILURE() << "expected one response\n" << show(ran);
    return std::nullopt;
  }
  // The variant is asked whether it holds a T, so an error response where another kind was wanted
  // counts as a failure and not as an empty value. Moving out of it is fine because `all` is a
  // local copy.
  if (auto* wanted = std::get_if<T>(&all.front())) return std::move(*wanted);
  ADD_FAILURE() << "unexpected response\n" << show(ran);
  return std::nullopt;
}

// The deltas a follow has printed so far, in order (complete lines only).
std::vector<std::string> deltas(const std::string& out) {
  // With "A\nB" as output the cut keeps "A\n", so B is not judged until its line feed has arrived.
  // Follows are read while they are still being written, and a half line would otherwise fail to
  // decode.
  std::vector<std::string> found;
  // npos + 1 is 0: nothing is complete before the first line feed.
  for (const auto& line : lines_of(std::string_view(out).substr(0, out.rfind('\n') + 1))) {
    // A line that is not a delta is returned with a marker in front and is not reported as a
    // failure here, since waiting loops call this again and again. The marker makes a later
    // comparison with the expected lines fail and shows the text that was in the way.
    auto decoded = link_proto::decode<Response>(line);
    if (auto* delta = decoded ? std::get_if<response::DigestDelta>(&*decoded) : nullptr)
      found.push_back(delta->delta);
    else
      found.push_back("(not a delta) " + line);
  }
  return found;
}

// Gives each test its own directory, with the daemon's state and the simulated network inside it.
// A test usually starts a daemon with start_host, shapes the network with set_endpoint or sim,
// talks to the daemon through phone or a raw connection, and checks answers, log lines and stored
// state. Because the state directory belongs to the fixture and not to a Host, a second start_host
// in the same test is a restart on the same state.
class LinkhostE2eTest : public ::testing::Test {
 protected:
  // Besides the paths, two process-wide settings are made. The world variable ties the test's own
  // vorn-sim runs to those of the daemon, and SIGPIPE is ignored so that writing to a connection
  // the daemon has closed returns an error instead of ending the test program.
  void SetUp() override {
    // Without a directory the two paths below would become relative ones and the test would write
    // into whatever directory it was started from.
    ASSERT_FALSE(dir_.path().empty());
    // Only the path is set; nothing is created here. Tests that need the state directory to exist
    // beforehand make it themselves, and others rely on its absence.
    state_ = dir_.path() / "state";
    world_ = dir_.path() / "world";
    // Every vorn-sim run, those the daemon starts included, inherits this world.
    ::setenv("VORN_SIM_WORLD", world_.c_str(), 1);
    ::signal(SIGPIPE, SIG_IGN);
  }
  // The environment belongs to the whole test program, so a variable left set would still be there
  // for the tests that run later in the same process.
  void TearDown() override { ::unsetenv("VORN_SIM_WORLD"); }

  // Starts linkhost on a free loopback port with this test's state directory and vorn-sim,
  // serving TLS unless `extra` says --plaintext; the pairing payload is read from the --qr-file
  // (the fixture's unless the test brings its own). The payload carries the shared token, valid
  // for every request. Nothing (and a test failure) when it does not come up.
  std::unique_ptr<Host> start_host(std::vector<std::string> extra = {}) {
    // Port 0 lets the system pick a free port, so tests running at the same time do not collide.
    // The actual number is known only from the daemon's log line, which is parsed below.
    std::vector<std::string> args = {"--state",     state_.string(), "--listen",
                                     "127.0.0.1:0", "--no-qr",       "--shared-token"};
    // Options are matched as whole list elements, so a test has to pass an option and its value as
    // two separate strings for this to notice it.
    const auto given = [&](std::string_view option) {
      return std::find(extra.begin(), extra.end(), option) != extra.end();
    };
    // The fixture's tool unless the test brings its own.
    if (!given("--vorn")) args.insert(args.end(), {"--vorn", vorn_});
    fs::path qr_file = dir_.path() / "fixture-qr.txt";
    // A test that names --qr-file must put the path right after it, since the next element is
    // taken without checking that there is one. The path is needed here because the payload is
    // read from that file.
    if (auto at = std::find(extra.begin(), extra.end(), "--qr-file"); at != extra.end())
      qr_file = *std::next(at);
    else
      args.insert(args.end(), {"--qr-file", qr_file.string()});
    args.insert(args.end(), extra.begin(), extra.end());
    auto host = std::make_unique<Host>(std::move(args));
    host->plaintext = given("--plaintext");
    constexpr std::string_view listening = "listening on 127.0.0.1:";
    // Three things must be there: a complete line on standard output, the listening text on
    // standard error, and a line feed after that text. Without the last condition the port could
    // be read while half written, so that 45123 might be taken as 45.
    const bool up = host->process.wait_for([&](const std::string& out, const std::string& err) {
      const auto at = err.find(listening);
      return out.find('\n') != std::string::npos && at != std::string::npos &&
             err.find('\n', at) != std::string::npos;
    });
    // The daemon's output so far is put in the failure, because a daemon that exits at once has
    // usually said why. Callers stop at the null pointer with their own assertion.
    if (!up) {
      ADD_FAILURE() << "linkhost did not come up\nstdout: " << host->process.out()
                    << "\nstderr: " << host->process.err();
      return nullptr;
    }
    const std::string err = host->process.err();
    // The file is read only after the wait above has succeeded. The first line is the payload; if
    // there is no line feed, find returns npos and substr keeps the whole text.
    const std::string payload = files::read_file(qr_file).value_or("");
    host->payload = payload.substr(0, payload.find('\n'));
    // The number starts right after the listening text and std::stoul stops at the first character
    // that is not a digit, so whatever follows the port on that line does no harm.
    const auto digits = err.find(listening) + listening.size();
    host->port = static_cast<std::uint16_t>(std::stoul(err.substr(digits)));
    host->where = "127.0.0.1:" + std::to_string(host->port);
    // Decoding here makes a malformed payload fail at start-up with its text shown, instead of
    // surfacing later as puzzling refusals in the test that asked for the host.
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
    // The connection options come before the command. Under TLS the node id from the payload is
    // passed along, so that linkphone checks which host it reached; a plaintext connection offers
    // no host key to check, and --plaintext takes the place of that option.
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
    // Uses the token from the payload the daemon gave out, so this is the phone with valid
    // credentials. `input` becomes linkphone's standard input, which is how a message body is sent
    // when --body is left out.
    return run(linkphone_program, phone_args(host, host.qr.token, std::move(command)), input);
  }

  Ran phone_with(const Host& host, const std::string& token,
                 std::vector<std::string> command) const {
    // The host and its node id stay right and just the token is chosen by the caller, so a refusal
    // seen through this helper is about the token.
    return run(linkphone_program, phone_args(host, token, std::move(command)));
  }

  // A long-running phone, for follows.
  std::unique_ptr<Running> phone_running(const Host& host, std::vector<std::string> command) const {
    // Returned while linkphone is still running, so the caller can watch its output grow. The
    // caller keeps the pointer for as long as the follow is needed and can end it early with a
    // signal.
    return std::make_unique<Running>(linkphone_program,
                                     phone_args(host, host.qr.token, std::move(command)));
  }

  Ran sim(std::vector<std::string> args,
          const std::optional<std::string>& input = std::nullopt) const {
    return run(vorn_sim_program, std::move(args), input);
  }

  // The assertion at the end is fatal for this helper alone: a failed set-up marks the test failed
  // and returns here, but the calling test goes on with its next line. The node is passed on only
  // when one is given, which the tests do for endpoints in the "remote" state.
  void set_endpoint(const std::string& name, const std::string& state,
                    const std::string& node = "") const {
    std::vector<std::string> args = {"endpoint", "set", name, "--state", state};
    if (!node.empty()) args.insert(args.end(), {"--node", node});
    const Ran set = sim(args);
    ASSERT_EQ(set.status, 0) << show(set);
  }

  // Posts a digest entry to `endpoint`; the entry's line as the tool prints it.
  std::string post(const std::string& endpoint, const std::string& text) const {
    // The line feed is cut off so that the result can be compared directly with what `deltas`
    // returns, where lines carry none either. That comparison is how tests show that a follow
    // delivers the tool's own line.
    const Ran posted = sim({"endpoint", "post", endpoint, "--from", "newsdesk", "--text", text});
    EXPECT_EQ(posted.status, 0) << show(posted);
    return posted.out.substr(0, posted.out.find('\n'));
  }

  // A linkhost subcommand on this test's state directory.
  Ran host_command(std::vector<std::string> args) const {
    // Runs a second linkhost process on the state directory, in several tests while the daemon is
    // serving it. What these commands show or change therefore passes between the two processes
    // through the files there.
    args.insert(args.end(), {"--state", state_.string()});
    return run(linkhost_program, std::move(args));
  }

  // Pairs with the daemon's current token. As in set_endpoint, a failure is recorded but does not
  // stop the calling test.
  void pair(const Host& host, const std::string& device) const {
    const Ran paired = phone(host, {"pair", device});
    ASSERT_EQ(paired.status, 0) << show(paired);
  }

  // Writes `text` to the inbound socket over one connection, then closes it.
  void send_inbound(const std::string& text) const {
    // The connection closes on return without its acknowledgements being read, so a return from
    // here does not mean the message has been stored. Callers wait for the matching log line
    // before they rely on its effects.
    auto connection = Connection::unix_socket(state_ / "inbound.sock");
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.write(text));
  }

  // The program path is quoted because the daemon splits the --inbound-cmd text into words itself;
  // a build directory with a space in its name would otherwise break the command apart.
  std::string listen_command() const { return "'" + vorn_sim_program + "' listen mobile-gw"; }

  // An executable shell script in the test directory, standing in for the network tool.
  std::string script(const std::string& name, const std::string& body) const {
    // The file is written first and then made executable for its owner, which it has to be for the
    // daemon to start it as a program. The checks do not abort, since the helper has to return a
    // path.
    const fs::path path = dir_.path() / name;
    EXPECT_TRUE(files::replace_file(path, "#!/bin/sh\n" + body + "\n"));
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  files::TestDir dir_;
  fs::path state_;
  fs::path world_;
  // Read when start_host runs, so a test can change it between two starts. One test does so to
  // begin with a tool that does not exist and then restart with the real one.
  std::string vorn_ = vorn_sim_program;  // the network tool start_host gives the daemon
};

// Walks through the first use of a host: payload, pairing, ping and endpoint list. Most outputs
// are compared byte for byte, so a change in wording or field order shows up here first.
TEST_F(LinkhostE2eTest, ShowsThePayloadPairsAPhoneAndAnswersPingAndEndpoints) {
  const fs::path qr_file = dir_.path() / "qr.txt";
  // Brings its own file so that its exact contents can be compared with the payload start_host
  // decoded.
  auto host = start_host({"--qr-file", qr_file.string()});
  ASSERT_TRUE(host);
  EXPECT_EQ(host->qr.v, 1u);
  EXPECT_EQ(host->qr.endpoint, "mobile-gw");
  // The node id is 64 lowercase hexadecimal digits; the second check looks for a first character
  // outside that set and wants none.
  EXPECT_EQ(host->qr.node.size(), 64u);
  EXPECT_EQ(host->qr.node.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(host->qr.token.size(), 43u);
  EXPECT_EQ(files::read_file(qr_file).value_or("(unreadable)"), host->payload + "\n");
  // The subcommand is a separate process that knows the daemon only through the state directory.
  // Equal output shows that what is needed to rebuild the payload is kept there.
  const Ran qr = host_command({"qr", "--no-qr"});
  EXPECT_EQ(qr.status, 0) << show(qr);
  EXPECT_EQ(qr.out, host->payload + "\n");

  // Taken before pairing, so that the list with pixel-8 further down is known to come from the
  // pairing and not from something that was there already.
  EXPECT_EQ(host_command({"devices"}).out, "no paired devices\n");
  // Pairing with the payload itself, as a phone that scanned the code does.
  const Ran paired =
      run(linkphone_program, {"--connect", host->where, "--qr", host->payload, "pair", "pixel-8"});
  EXPECT_EQ(paired.status, 0) << show(paired);
  EXPECT_EQ(paired.out, R"({"result":"paired","endpoint":"mobile-gw","host_version":"0.1.0"})"
                        "\n");
  EXPECT_TRUE(host->said("paired device pixel-8\n"));
  EXPECT_EQ(host_command({"devices"}).out, "pixel-8\t0 messages waiting\n");

  const Ran pong = phone(*host, {"ping"});
  EXPECT_EQ(pong.status, 0) << show(pong);
  EXPECT_EQ(pong.out, R"({"result":"pong"})"
                      "\n");

  set_endpoint("planner", "active");
  set_endpoint("archive", "suspended");
  set_endpoint("far", "remote", "node-b");
  // The tool's own text, unchanged, suspended endpoints included.
  const Ran listed = sim({"endpoint", "list", "--json", "--show-all"});
  // The direct run of the tool must succeed before its text is used as the expected value;
  // otherwise two equal failures could pass for agreement.
  ASSERT_EQ(listed.status, 0) << show(listed);
  const auto endpoints = one<response::Endpoints>(phone(*host, {"endpoints"}));
  ASSERT_TRUE(endpoints);
  // The whole text must be equal, white space included, so the daemon may not parse and rewrite
  // the list. The search after it makes sure that the compared text really holds the suspended
  // endpoint.
  EXPECT_EQ(endpoints->json, listed.out);
  EXPECT_NE(endpoints->json.find(R"("name":"archive")"), std::string::npos);
}

// Runs one send per endpoint state and follows it to four places: linkphone's exit status, the
// response, the host's history and the simulated network. A failed send may leave no history row.
TEST_F(LinkhostE2eTest, EverySendOutcomeReachesThePhoneAndOnlySuccessesAreLogged) {
  auto host = start_host();
  ASSERT_TRUE(host);
  struct Case {
    std::string state;  // "unknown": no such endpoint
    std::string outcome;
    bool success;
    bool body_on_stdin;
  };
  // Each row gives the state, the outcome expected for it and whether it counts as success. The
  // body goes by option in some rows and by standard input in others, so both ways are covered
  // without doubling the table.
  const Case cases[] = {
      {"active", "sent", true, false},        {"remote", "sent-wan", true, true},
      {"busy", "queued", true, false},        {"idle-only", "queued-idle-only", true, true},
      {"suspended", "deferred", true, false}, {"unknown", "no-perch", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    const std::string target = "agent-" + c.state;
    // The "unknown" row deliberately skips this step: agent-unknown is never created, and the send
    // to it has to come back as "no-perch".
    if (c.state != "unknown") set_endpoint(target, c.state, c.state == "remote" ? "node-b" : "");
    // For the state "active" this gives {"msg-id":"m-active","n":1}. The extra field is there to
    // be carried along: the stored row must have "m-active" as its id and still hold the payload
    // text unchanged.
    const std::string payload = R"({"msg-id":"m-)" + c.state + R"(","n":1})";
    // The body has two lines, which would show a sender that stops reading at the first line feed.
    const std::string body = "hello " + c.state + "\nand a second line";
    std::vector<std::string> command = {"send", target, "--from", "me", "--json", payload};
    if (!c.body_on_stdin) command.insert(command.end(), {"--body", body});
    const Ran sent = c.body_on_stdin ? phone(*host, command, body) : phone(*host, command);
    // linkphone's exit status follows the success flag of the answer, so a queued or deferred
    // message still ends with 0 and just the send without an endpoint ends with 1.
    EXPECT_EQ(sent.status, c.success ? 0 : 1) << show(sent);
    const auto result = one<response::SendResult>(sent);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (response::SendResult{c.outcome, c.success}));

    const auto history = one<response::History>(phone(*host, {"history", target}));
    ASSERT_TRUE(history);
    // A failed send ends its round here. The checks below need exactly one row, and there is none
    // when nothing was sent.
    if (!c.success) {
      EXPECT_TRUE(history->entries.empty());
      continue;
    }
    ASSERT_EQ(history->entries.size(), 1u);
    const auto& row = history->entries.front();
    EXPECT_EQ(row.dir, Direction::Out);
    EXPECT_EQ(row.from, "me");
    EXPECT_EQ(row.body, body);
    EXPECT_EQ(row.msg_id, "m-" + c.state);
    EXPECT_EQ(row.json, payload);
    EXPECT_GT(row.ts_ms, 0u);
    // The network got the body whole, whichever way the phone gave it.
    std::string body_json;
    // The digest is JSON text, in which the line feed of the body appears as an escape. The same
    // encoder builds the text to look for, so the search matches the escaped form.
    link_proto::append_json_string(body_json, body);
    const Ran digest = sim({"endpoint", "digest", target, "--json"});
    EXPECT_NE(digest.out.find(R"("text":)" + body_json), std::string::npos) << digest.out;
  }
}

// Compares snapshots taken through the daemon with direct runs of the tool, and checks against a
// table that the cursor picks the right entries. The table guards against both sides being wrong
// in the same way.
TEST_F(LinkhostE2eTest, DigestSnapshotsCarryTheToolsTextWithAndWithoutACursor) {
  auto host = start_host();
  ASSERT_TRUE(host);
  set_endpoint("news", "active");
  for (const char* text : {"one", "two", "three"})
    post("news", text);
  struct Case {
    std::vector<std::string> cursor;  // the --after option, if any
    std::vector<int> seqs;            // the entries the snapshot holds
  };
  // The cursor is exclusive: after 1 come entries 2 and 3, after 3 nothing. A cursor of 0 lies
  // before the first entry and gives the same result as no cursor.
  const Case cases[] = {
      {{}, {1, 2, 3}},
      {{"--after", "0"}, {1, 2, 3}},
      {{"--after", "1"}, {2, 3}},
      {{"--after", "3"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cursor.empty() ? "no cursor" : c.cursor.back());
    std::vector<std::string> command = {"digest", "news"};
    command.insert(command.end(), c.cursor.begin(), c.cursor.end());
    const auto digest = one<response::Digest>(phone(*host, command));
    ASSERT_TRUE(digest);
    std::vector<std::string> direct = {"endpoint", "digest", "news", "--json"};
    direct.insert(direct.end(), c.cursor.begin(), c.cursor.end());
    // The daemon's answer and the direct run can be equal because nothing is posted between them.
    // A new entry in that gap would make the two texts differ.
    EXPECT_EQ(digest->json, sim(direct).out);
    for (int seq = 1; seq <= 3; ++seq) {
      const bool held = std::find(c.seqs.begin(), c.seqs.end(), seq) != c.seqs.end();
      // The needle runs from the opening brace to the comma after the number, for example
      // {"seq":1, and so cannot match a longer number that starts with the same digit.
      EXPECT_EQ(digest->json.find(R"({"seq":)" + std::to_string(seq) + ",") != std::string::npos,
                held)
          << seq;
    }
  }
  // When the tool rejects a request, the phone still gets a proper response: it is printed like
  // any other, the exit status is 1, and the tool's complaint is found inside the message.
  const Ran unknown = phone(*host, {"digest", "nowhere"});
  EXPECT_EQ(unknown.status, 1) << show(unknown);
  const auto error = one<response::Error>(unknown);
  ASSERT_TRUE(error);
  EXPECT_NE(error->message.find("unknown endpoint: nowhere"), std::string::npos) << error->message;
}

// The limit picks rows from the new end, while the answer lists them from old to new: with one,
// two and three stored, a limit of 2 gives two, three and not three, two.
TEST_F(LinkhostE2eTest, HistoryFetchReturnsTheNewestRowsOldestFirst) {
  auto host = start_host();
  ASSERT_TRUE(host);
  set_endpoint("ops", "active");
  for (const char* body : {"one", "two", "three"}) {
    const Ran sent = phone(*host, {"send", "ops", "--from", "me", "--body", body});
    ASSERT_EQ(sent.status, 0) << show(sent);
  }
  struct Case {
    std::vector<std::string> limit;
    std::vector<std::string> bodies;
  };
  // A limit above the number of rows is not an error and gives what there is. With 0, as with no
  // limit at all, the three rows come back whole.
  const Case cases[] = {
      {{"--limit", "2"}, {"two", "three"}},
      {{"--limit", "1"}, {"three"}},
      {{"--limit", "0"}, {"one", "two", "three"}},
      {{"--limit", "50"}, {"one", "two", "three"}},
      {{}, {"one", "two", "three"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit.empty() ? "no limit" : c.limit.back());
    std::vector<std::string> command = {"history", "ops"};
    command.insert(command.end(), c.limit.begin(), c.limit.end());
    const auto history = one<response::History>(phone(*host, command));
    ASSERT_TRUE(history);
    std::vector<std::string> bodies;
    for (const auto& row : history->entries)
      bodies.push_back(row.body);
    EXPECT_EQ(bodies, c.bodies);
  }
}

// Follows one endpoint with two phones that join at different times, then lets them leave one
// after the other. `posted` collects the tool's lines from the first phone's subscription on and
// is the reference that both streams are compared with.
TEST_F(LinkhostE2eTest, TwoPhonesFollowingOneEndpointEachGetEveryNewEntry) {
  auto host = start_host();
  ASSERT_TRUE(host);
  set_endpoint("news", "active");
  // Posted before anyone subscribes. A follow delivers new entries, so this text must not turn up
  // in either phone's output; that is counted at the end of the comparison.
  post("news", "before anyone follows");

  auto first = phone_running(*host, {"follow", "news"});
  ASSERT_TRUE(first->started());
  // Returns once the tool has its follower. Entries posted earlier than that could be missed by
  // the first phone, and the exact comparison with `posted` would then fail.
  const Ran ready = sim({"wait-followers", "news", "--count", "1"});
  ASSERT_EQ(ready.status, 0) << show(ready);
  // The first phone's subscription is in place once the follow child runs; the second's cannot
  // be seen from outside, so entries are posted until it prints one.
  auto second = phone_running(*host, {"follow", "news"});
  ASSERT_TRUE(second->started());
  std::vector<std::string> posted;
  // Each round posts one more probe, waits until the first phone has it, and then looks whether
  // the second phone has printed anything. Waiting for the first phone keeps the two in step, so
  // `posted` describes its stream exactly however many rounds are needed.
  const bool second_in = eventually([&] {
    posted.push_back(post("news", "probe " + std::to_string(posted.size())));
    const std::size_t want = posted.size();
    EXPECT_TRUE(first->wait_for([&](const std::string& out, const std::string&) {
      return deltas(out).size() >= want;
    })) << first->out();
    return !deltas(second->out()).empty();
  });
  ASSERT_TRUE(second_in) << "second phone: " << second->out() << second->err();
  for (const char* text : {"alpha", "beta"})
    posted.push_back(post("news", text));
  // Waiting for the last entry is enough, since the entries arrive in order: when "beta" is there,
  // what came before it has arrived too. Only then are the complete lists compared.
  for (const auto* follower : {first.get(), second.get()}) {
    EXPECT_TRUE(follower->wait_for([&](const std::string& out, const std::string&) {
      const auto got = deltas(out);
      return !got.empty() && got.back() == posted.back();
    })) << follower->out();
  }
  // Every entry since the first phone subscribed, in order, each delta the tool's own line; the
  // second phone gets the same lines from the moment it joined.
  EXPECT_EQ(deltas(first->out()), posted);
  const auto joined = deltas(second->out());
  ASSERT_GE(joined.size(), 2u);
  // This bound has to hold before the next line, which steps back from the end of `posted` by the
  // number of lines received. With more lines than were posted the iterator would leave the
  // vector.
  ASSERT_LE(joined.size(), posted.size());
  // The second phone's lines must be the tail of the reference. If `posted` is probe 0, probe 1,
  // alpha, beta and the phone has three lines, they have to be probe 1, alpha, beta.
  EXPECT_TRUE(std::equal(joined.begin(), joined.end(), posted.end() - joined.size()))
      << second->out();
  EXPECT_EQ(occurrences(first->out() + second->out(), "before anyone follows"), 0u);

  // One follow child serves both phones.
  std::vector<ProcessInfo> follow_children;
  // The follow child is recognised by its command line among the daemon's direct children. Two
  // matches would mean that the second phone had started a run of its own.
  for (auto& child : children_of(host->process.pid()))
    if (child.command.find("digest news --follow") != std::string::npos)
      follow_children.push_back(std::move(child));
  ASSERT_EQ(follow_children.size(), 1u);
  const ProcessInfo follow_child = follow_children.front();

  // One phone leaving does not end the other's stream.
  auto left = first->stop(SIGTERM);
  ASSERT_TRUE(left);
  EXPECT_TRUE(exited_with(*left, 0)) << describe_status(*left);
  // Posted after the first phone has gone. It reaching the second phone shows that the shared
  // child was not stopped along with the first subscriber.
  const std::string gamma = post("news", "gamma");
  EXPECT_TRUE(second->wait_for([&](const std::string& out, const std::string&) {
    const auto got = deltas(out);
    return !got.empty() && got.back() == gamma;
  })) << second->out();
  left = second->stop(SIGTERM);
  ASSERT_TRUE(left);
  EXPECT_TRUE(exited_with(*left, 0)) << describe_status(*left);

  // With nobody left, the follow child is stopped and reaped (not left a zombie) once its output
  // finds no reader, which shows when a write fails: entries are posted until then.
  const bool child_gone = eventually([&] {
    // The child learns that nobody reads only by writing, so each round gives it something to
    // write. The start time is compared as well as the id, because a new process with the same id
    // must not be mistaken for the old child.
    post("news", "anyone there?");
    const auto now = process_info(follow_child.pid);
    return !now || now->start != follow_child.start;
  });
  EXPECT_TRUE(child_gone) << "follow child " << follow_child.pid;
}

// Sends a mix of good, bad and blank lines through one connection and checks the acknowledgements,
// the log, the history and both phones' queues against each other.
TEST_F(LinkhostE2eTest, InboundSocketLinesAreQueuedForEveryPhoneAndDrainedOnce) {
  auto host = start_host();
  ASSERT_TRUE(host);
  pair(*host, "pixel-8");
  pair(*host, "tablet");
  struct stat st {};
  // The socket accepts messages without a token, so its file mode decides who may send. It has to
  // be a socket that nobody but its owner can open.
  ASSERT_EQ(::stat((state_ / "inbound.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string first = inbound_line("bob", "hello\nworld", R"({"msg-id":"in-1"})");
  const std::string second = inbound_line("alice", "a note", std::nullopt, "note");
  const std::string missing_body = R"({"headers":[["from","mallory"]]})";
  // Lines split across writes; bad lines between good ones; the last line has no line feed and
  // ends with the connection.
  const std::string stream =
      first + "\nnot a message at all\n\n" + missing_body + "\n  \n" + second;
  // The stream holds six lines: bob's message, a line that is not JSON, an empty one, one without
  // a body, one of two spaces, and alice's message. The two blank ones get no answer, which leaves
  // the four acknowledgements counted below.
  std::vector<std::string> acks;
  {
    auto connection = Connection::unix_socket(state_ / "inbound.sock");
    ASSERT_TRUE(connection.connected());
    // The cut falls in the middle of the first line, so the daemon has to keep the first part and
    // join it to what comes next before it can read the message.
    const std::size_t cut = first.size() / 2;
    ASSERT_TRUE(connection.write(stream.substr(0, cut)));
    ASSERT_TRUE(connection.write(stream.substr(cut)));
    // Closes the sending direction alone. The daemon sees the end of the stream and takes the last
    // line although it has no line feed, while the acknowledgements can still be read.
    connection.shutdown_write();
    // One acknowledgement per line that is not blank, in order, then the end.
    while (auto ack = connection.read_line())
      acks.push_back(*ack);
  }
  ASSERT_EQ(acks.size(), 4u) << testing::PrintToString(acks);
  EXPECT_EQ(acks[0], R"({"stored":"in-1"})");
  EXPECT_TRUE(acks[1].starts_with(R"({"refused":")")) << acks[1];
  EXPECT_EQ(acks[2], R"({"refused":"missing field `body`"})");
  EXPECT_TRUE(host->said("inbound from=bob spooled to 2 device(s)\n"));
  EXPECT_TRUE(host->said("inbound from=alice spooled to 2 device(s)\n"));
  // The two refused lines are logged with the reason, but the sender named in one of them must not
  // appear in the log; the check for "mallory" covers that.
  EXPECT_TRUE(host->said("inbound line from the inbound socket skipped: ", 2));
  EXPECT_TRUE(host->said("missing field `body`"));
  EXPECT_EQ(occurrences(host->process.err(), "mallory"), 0u);

  const auto bob = one<response::History>(phone(*host, {"history", "bob"}));
  const auto alice = one<response::History>(phone(*host, {"history", "alice"}));
  ASSERT_TRUE(bob && alice);
  ASSERT_EQ(bob->entries.size(), 1u);
  ASSERT_EQ(alice->entries.size(), 1u);
  EXPECT_EQ(bob->entries[0].dir, Direction::In);
  EXPECT_EQ(bob->entries[0].msg_id, "in-1");
  EXPECT_EQ(bob->entries[0].body, "hello\nworld");
  // alice's message came without an id, so the host gave it one, 36 characters long. The same id
  // has to appear in the history, in the acknowledgement and in each phone's queue.
  const std::string minted = alice->entries[0].msg_id.value_or("");
  EXPECT_EQ(minted.size(), 36u);
  EXPECT_EQ(acks[3], R"({"stored":")" + minted + R"("})");

  for (const char* device : {"pixel-8", "tablet"}) {
    SCOPED_TRACE(device);
    // Each phone has a queue of its own: emptying that of pixel-8 must leave the tablet's
    // untouched, which the second round of the loop shows. A drain also removes what it returns,
    // so asking again gives nothing.
    const auto drained = one<response::Drained>(phone(*host, {"drain", device}));
    ASSERT_TRUE(drained);
    ASSERT_EQ(drained->entries.size(), 2u);
    const auto& a = drained->entries[0];
    const auto& b = drained->entries[1];
    EXPECT_EQ(a.msg_id, "in-1");
    EXPECT_EQ(a.from, "bob");
    // A message without a "type" header is queued with the kind "msg"; alice's carried the type
    // "note" and keeps it.
    EXPECT_EQ(a.kind, "msg");
    EXPECT_EQ(a.body, "hello\nworld");
    EXPECT_EQ(a.json, R"({"msg-id":"in-1"})");
    // History and queue have to agree on the time, so it is taken once per message and not anew
    // for each place the message is stored in.
    EXPECT_EQ(a.ts_ms, bob->entries[0].ts_ms);
    EXPECT_EQ(b.msg_id, minted);
    EXPECT_EQ(b.from, "alice");
    EXPECT_EQ(b.kind, "note");
    EXPECT_EQ(b.json, std::nullopt);
    const auto again = one<response::Drained>(phone(*host, {"drain", device}));
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->entries.empty());
  }
}

// The same path as for the socket, but with messages coming from the output of a child process
// that the daemon starts itself.
TEST_F(LinkhostE2eTest, InboundCommandMessagesAreQueuedAndDrainedOnce) {
  auto host = start_host({"--inbound-cmd", listen_command()});
  ASSERT_TRUE(host);
  pair(*host, "pixel-8");
  // The first message brings an id and no type, the second a type and no id. Between them they
  // cover the carried id, the id made by the host, and the kind taken from the header.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"deliver", "mobile-gw", "--from", "carol", "--body", "first", "--json-payload",
            R"({"msg-id":"c-1"})"},
           {"deliver", "mobile-gw", "--from", "dave", "--type", "alert", "--body", "second"}}) {
    const Ran delivered = sim(args);
    ASSERT_EQ(delivered.status, 0) << show(delivered);
  }
  // A successful deliver means that the simulated network took the message, not that the daemon
  // has it yet. The log lines are awaited before the queue is drained.
  EXPECT_TRUE(host->said("inbound from=carol spooled to 1 device(s)\n"));
  EXPECT_TRUE(host->said("inbound from=dave spooled to 1 device(s)\n"));

  const auto drained = one<response::Drained>(phone(*host, {"drain", "pixel-8"}));
  ASSERT_TRUE(drained);
  ASSERT_EQ(drained->entries.size(), 2u);
  EXPECT_EQ(drained->entries[0].msg_id, "c-1");
  EXPECT_EQ(drained->entries[0].from, "carol");
  EXPECT_EQ(drained->entries[0].body, "first");
  EXPECT_EQ(drained->entries[0].json, R"({"msg-id":"c-1"})");
  EXPECT_EQ(drained->entries[1].from, "dave");
  EXPECT_EQ(drained->entries[1].kind, "alert");
  EXPECT_EQ(drained->entries[1].body, "second");
  EXPECT_EQ(drained->entries[1].msg_id.value_or("").size(), 36u);
  const auto again = one<response::Drained>(phone(*host, {"drain", "pixel-8"}));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->entries.empty());
}

// vorn-sim writes to the inbound socket and takes a message only once it is acknowledged; it
// finds the host again after a crash and a restart, and nothing is lost or stored twice.
TEST_F(LinkhostE2eTest, AnAcknowledgingWriterCarriesMessagesAcrossACrash) {
  auto host = start_host();
  ASSERT_TRUE(host);
  pair(*host, "pixel-8");
  // This writer is a process of the test's own, not a child of the daemon, so it lives on while
  // the host is down and can keep what has not been acknowledged.
  Running writer(vorn_sim_program,
                 {"listen", "mobile-gw", "--socket", (state_ / "inbound.sock").string()});
  // The body and the message id are the same text, which makes it easy to tell the messages apart.
  // A failed check inside the lambda leaves the lambda and not the test.
  auto deliver = [&](const std::string& id) {
    const Ran delivered = sim({"deliver", "mobile-gw", "--from", "carol", "--body", id,
                               "--json-payload", R"({"msg-id":")" + id + R"("})"});
    ASSERT_EQ(delivered.status, 0) << show(delivered);
  };
  deliver("c-1");
  deliver("c-2");
  // Both messages must be stored before the crash, since the test is about keeping them. Killing
  // the daemon sooner would test only what the writer holds back.
  ASSERT_TRUE(host->said("inbound from=carol spooled to 1 device(s)\n", 2));
  // SIGKILL cannot be caught, so the daemon gets no chance to write anything out or to remove its
  // socket file. What it acknowledged has to be on disk already.
  host->process.stop(SIGKILL);
  host.reset();
  // Delivered while no host is running. The message stays with the writer, which has to connect
  // again by itself once the socket is served.
  deliver("c-3");
  host = start_host();
  ASSERT_TRUE(host);
  // The new Host starts with empty output, so this line comes from the second daemon and cannot be
  // one of those logged before the crash.
  ASSERT_TRUE(host->said("inbound from=carol spooled to 1 device(s)\n"));
  const auto carol = one<response::History>(phone(*host, {"history", "carol"}));
  ASSERT_TRUE(carol);
  std::vector<std::string> ids;
  for (const auto& e : carol->entries)
    ids.push_back(e.msg_id.value_or(""));
  // The exact list catches both kinds of error at once: a lost message would be missing, and one
  // sent again after the crash would appear twice.
  EXPECT_EQ(ids, (std::vector<std::string>{"c-1", "c-2", "c-3"}));
}

// A writer that never reads its acknowledgements loses nothing and slows nobody: another writer
// gets its own acknowledgements meanwhile.
TEST_F(LinkhostE2eTest, InboundWritersThatNeverReadLoseNothingAndSlowNobody) {
  auto host = start_host();
  ASSERT_TRUE(host);
  pair(*host, "pixel-8");
  constexpr int silent_lines = 3000;
  // This connection is written to and never read. Its acknowledgements pile up on the way back,
  // and the daemon must go on reading its messages regardless.
  auto silent = Connection::unix_socket(state_ / "inbound.sock");
  ASSERT_TRUE(silent.connected());
  std::string burst;
  for (int i = 0; i < silent_lines; ++i)
    burst += inbound_line("bob", "n" + std::to_string(i),
                          R"({"msg-id":"s-)" + std::to_string(i) + R"("})") +
             "\n";
  // The call has to get all 3000 lines out. A daemon that waited for its acknowledgements to be
  // read before reading further could leave this write stuck.
  ASSERT_TRUE(silent.write(burst));

  auto reader = Connection::unix_socket(state_ / "inbound.sock");
  ASSERT_TRUE(reader.connected());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(reader.write(
        inbound_line("alice", "r", R"({"msg-id":"r-)" + std::to_string(i) + R"("})") + "\n"));
    // One message at a time, and each acknowledgement is awaited before the next is sent. Progress
    // here shows that the silent connection does not hold up this one.
    EXPECT_EQ(reader.read_line(), R"({"stored":"r-)" + std::to_string(i) + R"("})");
  }
  ASSERT_TRUE(host->said("inbound from=bob spooled to 1 device(s)\n", silent_lines));
  // The queue must hold 3005 messages: the 3000 from the silent writer and the 5 from the other.
  // The log has already shown the 3000, and the 5 were acknowledged.
  EXPECT_EQ(host_command({"devices"}).out,
            "pixel-8\t" + std::to_string(silent_lines + 5) + " messages waiting\n");
}

// A message whose stored form would not fit in a frame is refused at the door, not stored and
// lost later; its sender's history stays readable.
TEST_F(LinkhostE2eTest, MessagesTooLargeForAFrameAreRefusedAtTheDoor) {
  auto host = start_host();
  ASSERT_TRUE(host);
  pair(*host, "pixel-8");
  auto connection = Connection::unix_socket(state_ / "inbound.sock");
  ASSERT_TRUE(connection.connected());
  // The oversized message and a small one go out together. The refusal must affect just the first:
  // the connection stays open and the next line is handled as usual.
  ASSERT_TRUE(connection.write(
      inbound_line("bob", std::string(2 * 1024 * 1024, 'x'), R"({"msg-id":"big"})") + "\n" +
      inbound_line("bob", "small", R"({"msg-id":"small"})") + "\n"));
  const auto refused = connection.read_line();
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with(R"({"refused":"message too large: )")) << *refused;
  EXPECT_EQ(connection.read_line(), R"({"stored":"small"})");
  EXPECT_TRUE(host->said("inbound from=bob refused: message too large: "));
  // Had the large row been stored, the answer with bob's history could not have been framed. One
  // entry, the small one, shows that it reached neither the log nor, by the drain below, the
  // queue.
  const auto history = one<response::History>(phone(*host, {"history", "bob"}));
  ASSERT_TRUE(history);
  ASSERT_EQ(history->entries.size(), 1u);
  EXPECT_EQ(history->entries[0].msg_id, "small");
  const auto drained = one<response::Drained>(phone(*host, {"drain", "pixel-8"}));
  ASSERT_TRUE(drained);
  ASSERT_EQ(drained->entries.size(), 1u);
}

// On SIGTERM the host stops reading, routes and acknowledges what it read, and ends in time:
// every message acknowledged as stored is there after a restart.
TEST_F(LinkhostE2eTest, AStopAcknowledgesWhatWasReadAndKeepsEveryAcknowledgedMessage) {
  // Lives outside the inner scope because it is filled from the first daemon and checked against
  // the second.
  std::set<std::string> stored;
  {
    auto host = start_host();
    ASSERT_TRUE(host);
    pair(*host, "pixel-8");
    auto connection = Connection::unix_socket(state_ / "inbound.sock");
    ASSERT_TRUE(connection.connected());
    std::string burst;
    for (int i = 0; i < 400; ++i)
      burst += inbound_line("bob", "x", R"({"msg-id":"t-)" + std::to_string(i) + R"("})") + "\n";
    ASSERT_TRUE(connection.write(burst));
    // This first acknowledgement is read and dropped, so its id is not in `stored`. It tells that
    // the host is in the middle of the burst, which makes the signal arrive while there is work in
    // hand.
    ASSERT_TRUE(connection.read_line());  // the host is routing
    ::kill(host->process.pid(), SIGTERM);
    // Reads until the daemon closes the connection. Refusals are skipped, because the promise
    // under test concerns just the messages reported as stored.
    while (auto ack = connection.read_line()) {
      if (!ack->starts_with(R"({"stored":")")) continue;
      // The opening {"stored":" is 11 characters long and the closing quote and brace are 2, hence
      // 13. For {"stored":"t-7"} the length is 16, so 3 characters from position 11 are taken,
      // which is t-7.
      stored.insert(ack->substr(11, ack->size() - 13));
    }
    const auto status = host->process.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(exited_with(*status, 0)) << describe_status(*status);
  }
  auto host = start_host();
  ASSERT_TRUE(host);
  std::set<std::string> kept;
  // Drains again until the answer is empty, so the test also holds when one drain returns just a
  // part of the queue.
  for (;;) {
    const auto drained = one<response::Drained>(phone(*host, {"drain", "pixel-8"}));
    ASSERT_TRUE(drained);
    if (drained->entries.empty()) break;
    for (const auto& e : drained->entries)
      kept.insert(e.msg_id.value_or(""));
  }
  // The check goes one way. The queue may hold more than `stored` does, such as the message whose
  // acknowledgement was dropped above; what may not happen is an acknowledged id being absent.
  for (const auto& id : stored)
    EXPECT_TRUE(kept.contains(id)) << id << " was acknowledged but is gone";
  // With no acknowledgement collected, the loop above would have nothing to check and would pass
  // without showing anything.
  EXPECT_GE(stored.size(), 1u);
}

// State directories left open to others are made owner-only at start, with one line each.
TEST_F(LinkhostE2eTest, StateDirectoriesOpenToOthersAreMadeOwnerOnly) {
  // Creates both directories before the daemon does. The modes are then set with chmod, which,
  // unlike the mode given at creation, is not narrowed by the umask.
  ASSERT_TRUE(files::make_dirs(state_ / "spool"));
  ::chmod(state_.c_str(), 0755);
  ::chmod((state_ / "spool").c_str(), 0770);
  auto host = start_host();
  ASSERT_TRUE(host);
  EXPECT_TRUE(host->said("permissions of " + state_.string() + " tightened from 0755 to 0700"));
  EXPECT_TRUE(
      host->said("permissions of " + (state_ / "spool").string() + " tightened from 0770 to 0700"));
  // Exactly two lines: the history directory did not exist, so the daemon made it with the right
  // mode and had nothing to report. The loop below checks it along with the other two.
  EXPECT_EQ(occurrences(host->process.err(), "tightened"), 2u);
  for (const auto& dir : {state_, state_ / "spool", state_ / "history"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
}

// Symbolic links planted among the store files are never written through: a linked queue is
// passed over and named, a linked log refuses its sender's messages, and the targets stay as
// they were.
TEST_F(LinkhostE2eTest, SymbolicLinksPlantedInTheStoresAreNeverFollowed) {
  auto host = start_host();
  ASSERT_TRUE(host);
  pair(*host, "pixel-8");
  // One file serves as the target of both links, so a single read at the end shows whether
  // anything was written through either of them.
  const fs::path target = dir_.path() / "target";
  ASSERT_TRUE(files::replace_file(target, "keep me\n"));
  // The file names matter: in the spool directory "planted" is taken for a device, and in the
  // history directory "mallory" is the sender whose log the file would be.
  fs::create_symlink(target, state_ / "spool" / "planted.jsonl");
  fs::create_symlink(target, state_ / "history" / "mallory.jsonl");
  auto connection = Connection::unix_socket(state_ / "inbound.sock");
  ASSERT_TRUE(connection.connected());
  ASSERT_TRUE(connection.write(inbound_line("bob", "hi", R"({"msg-id":"b-1"})") + "\n" +
                               inbound_line("mallory", "hi", R"({"msg-id":"m-1"})") + "\n"));
  // bob's message is stored although one of the queues could not take it. The log then counts 1
  // device, the properly paired one, and names the queue that was left out.
  EXPECT_EQ(connection.read_line(), R"({"stored":"b-1"})");
  const auto refused = connection.read_line();
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("is a symbolic link"), std::string::npos) << *refused;
  EXPECT_TRUE(host->said("spool of device planted is not a regular file; not queued there\n"));
  EXPECT_TRUE(host->said("inbound from=bob spooled to 1 device(s)\n"));
  auto text = files::read_file(target);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "keep me\n");
  // The listing goes on past a queue it cannot read and marks it, so that one bad entry does not
  // hide the other devices.
  const Ran devices = host_command({"devices"});
  EXPECT_NE(devices.out.find("planted\t(unreadable: "), std::string::npos) << devices.out;
}

// Tries eight requests with four wrong tokens and then checks that neither the state nor the
// network has changed. The set-up gives each request something it could have changed or revealed.
TEST_F(LinkhostE2eTest, WrongTokensAreRefusedAndChangeNothing) {
  auto host = start_host();
  ASSERT_TRUE(host);
  pair(*host, "pixel-8");
  set_endpoint("ops", "active");
  set_endpoint("news", "active");
  // Leaves one message waiting, so that a drain with a wrong token would have something to take
  // away. The count is checked after the attempts.
  send_inbound(inbound_line("bob", "waiting") + "\n");
  ASSERT_TRUE(host->said("inbound from=bob spooled to 1 device(s)\n"));

  const std::string right = host->qr.token;
  // The last character becomes A, or B if it was A already, so the result differs from the real
  // token whatever that ends with.
  std::string last_differs = right;
  last_differs.back() = right.back() == 'A' ? 'B' : 'A';
  // The right token with one character more, with the last one changed, with one character less,
  // and no token at all. A comparison that stopped at the shorter length or at a common beginning
  // would let some of them through.
  const std::string tokens[] = {right + "x", last_differs, right.substr(0, right.size() - 1), ""};
  const std::vector<std::string> commands[] = {
      {"pair", "intruder"}, {"ping"},
      {"endpoints"},        {"send", "ops", "--from", "intruder", "--body", "let me in"},
      {"digest", "ops"},    {"follow", "news"},
      {"history", "bob"},   {"drain", "pixel-8"},
  };
  for (const auto& token : tokens) {
    for (const auto& command : commands) {
      SCOPED_TRACE("token \"" + token + "\", " + command.front());
      // This call waits for linkphone to end, so a refused follow also has to finish by itself;
      // one that was let in would keep the run waiting.
      const Ran refused = phone_with(*host, token, command);
      EXPECT_EQ(refused.status, 1) << show(refused);
      EXPECT_EQ(refused.out, unauthorized);
    }
  }
  // The refusals are in the daemon's log, held to a line now and then, and without the token.
  EXPECT_TRUE(host->said("unauthorized: refused a "));
  const std::string log = host->process.err();
  // Four tokens times eight commands make 32 refusals, and the log must have fewer lines than
  // that. Repeated refusals may not fill the log.
  EXPECT_LT(occurrences(log, "unauthorized: refused a "), std::size(tokens) * std::size(commands));
  // Looks for the first 16 characters and not the whole token, so that a shortened token in the
  // log would be found as well. Three of the four wrong tokens begin the same way.
  EXPECT_EQ(occurrences(log, right.substr(0, 16)), 0u) << log;
  // Nothing was registered, sent or drained.
  EXPECT_EQ(host_command({"devices"}).out, "pixel-8\t1 message waiting\n");
  const Ran ops = sim({"endpoint", "digest", "ops", "--json"});
  EXPECT_NE(ops.out.find(R"("entries":[])"), std::string::npos) << ops.out;
  const auto history = one<response::History>(phone(*host, {"history", "ops"}));
  ASSERT_TRUE(history);
  EXPECT_TRUE(history->entries.empty());
}

TEST_F(LinkhostE2eTest, AnUnreadableFrameIsAnsweredThenTheConnectionIsClosed) {
  // Plaintext lets the test write arbitrary bytes to the socket and read the answer, without a TLS
  // client in between.
  auto host = start_host({"--plaintext"});
  ASSERT_TRUE(host);
  const std::string ping = link_proto::encode(Request{request::Ping{host->qr.token}});
  // Takes just the four length bytes of a frame one byte over the limit. The daemon has to refuse
  // on the announced length, without waiting for a body that never follows.
  const std::string too_long =
      link_proto::framed(std::string(link_proto::frame_limit + 1, ' ')).substr(0, 4);
  struct Case {
    std::string what;
    std::string bytes;
    bool then_end;     // the phone ends its side of the stream after the bytes
    std::string says;  // follows "bad frame: " somewhere in the message
  };
  // Covers two groups: complete frames whose content is wrong, and streams that break off. Nine
  // bytes are the length and five bytes of the body; two bytes do not even complete the length.
  // The explicit size for "\0\0" is needed because a string built from the literal alone would end
  // at the first zero.
  const Case cases[] = {
      {"not JSON", link_proto::framed("hello"), false, "expected value"},
      {"unknown request kind",
       link_proto::framed(R"({"rpc":"launch","token":")" + host->qr.token + "\"}"), false,
       "launch"},
      {"no token", link_proto::framed(R"({"rpc":"ping"})"), false, "token"},
      {"longer than the frame limit", too_long, false, "too large"},
      {"stream ends inside a frame", link_proto::framed(ping).substr(0, 9), true, "eof"},
      {"stream ends inside the length", std::string("\0\0", 2), true, "eof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto connection = Connection::tcp(host->port);
    ASSERT_TRUE(connection.connected());
    // The connection carries request after request until the bad one.
    for (int i = 0; i < 2; ++i) {
      // Two good requests come first, so the error answer cannot be blamed on a connection that
      // never worked, and reading frames one after another is exercised too.
      ASSERT_TRUE(connection.write(link_proto::framed(ping)));
      EXPECT_EQ(connection.read_frame(), R"({"result":"pong"})");
    }
    ASSERT_TRUE(connection.write(c.bytes));
    // Only the cut-off cases end the sending side; for the daemon that is the sign that the rest
    // will not come. In the other cases the bytes alone must be enough for it to answer.
    if (c.then_end) connection.shutdown_write();
    const auto answer = connection.read_frame();
    ASSERT_TRUE(answer);
    const auto decoded = link_proto::decode<Response>(*answer);
    ASSERT_TRUE(decoded) << *answer;
    const auto* error = std::get_if<response::Error>(&*decoded);
    ASSERT_NE(error, nullptr) << *answer;
    EXPECT_TRUE(error->message.starts_with("bad frame: ")) << error->message;
    EXPECT_NE(error->message.find(c.says), std::string::npos) << error->message;
    // After a bad frame it is no longer known where the next one begins, so the connection cannot
    // be used further. The answer has to arrive before the end does.
    EXPECT_TRUE(connection.ends_within());
  }
  // Other connections are not affected.
  EXPECT_EQ(phone(*host, {"ping"}).out, R"({"result":"pong"})"
                                        "\n");
}

TEST_F(LinkhostE2eTest, ARestartKeepsIdentityTokenSpoolsAndDuplicateSuppression) {
  // The identical line is sent before and after the restart, so the message id is the same both
  // times.
  const std::string repeated = inbound_line("bob", "once only", R"({"msg-id":"dup-1"})");
  std::string payload;
  {
    auto host = start_host();
    ASSERT_TRUE(host);
    payload = host->payload;
    pair(*host, "pixel-8");
    set_endpoint("ops", "active");
    // This row gives the history an id that came from a phone. Sent again after the restart, it
    // has to be recognised like the inbound one.
    const Ran sent = phone(
        *host, {"send", "ops", "--from", "me", "--json", R"({"msg-id":"out-1"})", "--body", "hi"});
    ASSERT_EQ(sent.status, 0) << show(sent);
    send_inbound(repeated + "\n");
    ASSERT_TRUE(host->said("inbound from=bob spooled to 1 device(s)\n"));
    // An orderly stop, with the exit status checked. Recovery after a kill is tested with the
    // acknowledging writer.
    const auto stopped = host->process.stop(SIGTERM);
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(exited_with(*stopped, 0)) << describe_status(*stopped);
  }
  auto host = start_host();
  ASSERT_TRUE(host);
  // The same node id, endpoint and token: a paired phone goes on without pairing again.
  EXPECT_EQ(host->payload, payload);
  EXPECT_EQ(phone(*host, {"ping"}).out, R"({"result":"pong"})"
                                        "\n");
  // The message id seen before the restart is still known to the history: sent again, it is
  // acknowledged as stored and neither logged nor queued a second time...
  send_inbound(repeated + "\n");
  ASSERT_TRUE(host->said("inbound from=bob already stored: msg_id dup-1\n"));
  const auto bob = one<response::History>(phone(*host, {"history", "bob"}));
  ASSERT_TRUE(bob);
  ASSERT_EQ(bob->entries.size(), 1u);
  EXPECT_EQ(bob->entries[0].msg_id, "dup-1");
  // ...also for a row the phone sent...
  const Ran resent = phone(
      *host, {"send", "ops", "--from", "me", "--json", R"({"msg-id":"out-1"})", "--body", "hi"});
  // The repeated send counts as a success for the phone, yet the history must still hold a single
  // row for it.
  EXPECT_EQ(resent.status, 0) << show(resent);
  const auto ops = one<response::History>(phone(*host, {"history", "ops"}));
  ASSERT_TRUE(ops);
  ASSERT_EQ(ops->entries.size(), 1u);
  EXPECT_EQ(ops->entries[0].msg_id, "out-1");
  // ...while the phone's queue kept what waited across the restart.
  const auto drained = one<response::Drained>(phone(*host, {"drain", "pixel-8"}));
  ASSERT_TRUE(drained);
  // One entry and not two: the message waited in the queue across the restart, and the repeated
  // copy was not added to it.
  ASSERT_EQ(drained->entries.size(), 1u);
  EXPECT_EQ(drained->entries[0].msg_id, "dup-1");
}

TEST_F(LinkhostE2eTest, RotatingTheTokenLocksTheOldOneOutAtOnceAndAfterARestart) {
  auto host = start_host();
  ASSERT_TRUE(host);
  const std::string old_token = host->qr.token;
  pair(*host, "pixel-8");

  const Ran rotated = host_command({"rotate-token"});
  ASSERT_EQ(rotated.status, 0) << show(rotated);
  std::optional<link_proto::QrPayload> fresh;
  // The command prints other lines besides the payload. Each line is tried, and the one that
  // decodes as a payload is kept.
  for (const auto& line : lines_of(rotated.out))
    if (auto qr = link_proto::decode<link_proto::QrPayload>(line)) fresh = *qr;
  ASSERT_TRUE(fresh) << rotated.out;
  EXPECT_NE(fresh->token, old_token);
  EXPECT_EQ(fresh->token.size(), 43u);
  // Rotation replaces the token alone. The node id is what phones use to recognise the host, so a
  // new one would make them reject it.
  EXPECT_EQ(fresh->node, host->qr.node);

  // The running daemon takes the new token at once.
  EXPECT_EQ(phone_with(*host, old_token, {"ping"}).out, unauthorized);
  EXPECT_EQ(phone_with(*host, fresh->token, {"ping"}).status, 0);
  const auto stopped = host->process.stop(SIGTERM);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(exited_with(*stopped, 0));
  host.reset();

  host = start_host();
  ASSERT_TRUE(host);
  // The whole payload is compared, version and endpoint included. The restarted daemon has to come
  // up with what rotate-token printed, not with something newly made.
  EXPECT_EQ(host->qr, *fresh);
  for (const auto& command :
       std::vector<std::vector<std::string>>{{"ping"}, {"drain", "pixel-8"}}) {
    const Ran refused = phone_with(*host, old_token, command);
    EXPECT_EQ(refused.status, 1) << show(refused);
    EXPECT_EQ(refused.out, unauthorized);
  }
  // The device is still registered under its name, and pairing it again with the new token has to
  // be accepted.
  const Ran paired = phone_with(*host, fresh->token, {"pair", "pixel-8"});
  EXPECT_EQ(paired.status, 0) << show(paired);
}

TEST_F(LinkhostE2eTest, AStopBySignalLeavesNoChildBehind) {
  // Both signals are tried on the same state directory, so the second round also shows that the
  // first stop left nothing that keeps a new daemon from starting.
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(::strsignal(signal));
    auto host = start_host({"--inbound-cmd", listen_command()});
    ASSERT_TRUE(host);
    set_endpoint("news", "active");
    // The inbound command runs: a message delivered through it arrives.
    const Ran delivered = sim({"deliver", "mobile-gw", "--from", "carol", "--body", "hi"});
    ASSERT_EQ(delivered.status, 0) << show(delivered);
    // No phone is paired in this test, hence 0 devices. The line is used just as a sign that the
    // inbound command is running and connected.
    ASSERT_TRUE(host->said("inbound from=carol spooled to 0 device(s)\n"));
    auto follower = phone_running(*host, {"follow", "news"});
    ASSERT_TRUE(follower->started());
    const Ran ready = sim({"wait-followers", "news", "--count", "1"});
    ASSERT_EQ(ready.status, 0) << show(ready);

    // The children are recorded while the daemon lives, because afterwards they could no longer be
    // found through it. The same list is checked for survivors once it has stopped.
    const auto children = children_of(host->process.pid());
    auto started = [&](std::string_view what) {
      return std::any_of(children.begin(), children.end(), [&](const ProcessInfo& child) {
        return child.command.find(what) != std::string::npos;
      });
    };
    // Both children have to be there before the stop. If one had not been started, its absence
    // afterwards would prove nothing.
    ASSERT_TRUE(started("listen mobile-gw"));
    ASSERT_TRUE(started("digest news --follow"));

    const auto status = host->process.stop(signal);
    ASSERT_TRUE(status) << "linkhost still runs";
    EXPECT_TRUE(exited_with(*status, 0)) << describe_status(*status);
    for (const auto& child : children) {
      // A survivor is reported and then killed, so that a failing test does not leave processes
      // behind that disturb later ones.
      if (!still_running(child)) continue;
      ADD_FAILURE() << "still running: " << child.command;
      signal_group(child.pid, SIGKILL);
    }
    // The socket file goes with an orderly stop, so writers find nothing to connect to instead of
    // a file that nobody serves.
    EXPECT_FALSE(fs::exists(state_ / "inbound.sock"));
    // The follow ended with the host, and the phone saw its stream end and said so.
    const auto phone_status = follower->wait_exit();
    ASSERT_TRUE(phone_status);
    EXPECT_TRUE(exited_with(*phone_status, 0)) << describe_status(*phone_status);
    // The whole of standard error is compared, so the phone has to say this one line and nothing
    // else. The exit status of 0 makes an ended follow a normal result and not a failure.
    EXPECT_TRUE(follower->wait_for([](const std::string&, const std::string& err) {
      return err == "linkphone: the host ended the follow of news\n";
    })) << follower->err();
  }
}

TEST_F(LinkhostE2eTest, DevicesListsEachPhoneWithItsQueueAndUnpairForgetsOne) {
  auto host = start_host();
  ASSERT_TRUE(host);
  pair(*host, "pixel-8");
  pair(*host, "a b");
  send_inbound(inbound_line("bob", "one") + "\n");
  ASSERT_TRUE(host->said("inbound from=bob spooled to 2 device(s)\n"));
  // The name "a b" is listed as a_b, the form in which the host keeps it. The one shown for
  // pixel-8 is unchanged.
  EXPECT_EQ(host_command({"devices"}).out, "a_b\t1 message waiting\npixel-8\t1 message waiting\n");

  // The name is given as the phone chose it and is converted in the same way as at pairing, so the
  // user need not know the stored form.
  const Ran unpaired = host_command({"unpair", "a b"});
  EXPECT_EQ(unpaired.status, 0) << show(unpaired);
  EXPECT_EQ(unpaired.out, "unpaired a_b\n");
  const Ran again = host_command({"unpair", "a b"});
  // Unpairing a device that is no longer there is an error with status 1. The message repeats the
  // name as it was typed, not as it would be stored.
  EXPECT_EQ(again.status, 1) << show(again);
  EXPECT_EQ(again.err, "linkhost: state directory " + state_.string() +
                           " (from --state)\nlinkhost: no paired device named a b\n");

  // The running daemon no longer queues for the forgotten phone, and draining it registers
  // nothing.
  send_inbound(inbound_line("bob", "two") + "\n");
  // The count drops from 2 to 1, which sets this line apart from the one logged for the first
  // message. It shows that the running daemon noticed a change made by another process.
  ASSERT_TRUE(host->said("inbound from=bob spooled to 1 device(s)\n"));
  // Draining for an unknown device gives an empty answer and not an error. The device list below
  // shows that the question alone did not bring the device back.
  const auto drained = one<response::Drained>(phone(*host, {"drain", "a b"}));
  ASSERT_TRUE(drained);
  EXPECT_TRUE(drained->entries.empty());
  EXPECT_EQ(host_command({"devices"}).out, "pixel-8\t2 messages waiting\n");
}

// Sets both limits to 1, so that the second device and the second followed endpoint are already
// one too many. Each refusal is then shown not to affect what is already in place.
TEST_F(LinkhostE2eTest, TheFollowAndDeviceLimitsHold) {
  const Ran help = run(linkhost_program, {"--help"});
  EXPECT_NE(help.out.find("--max-follows"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("--max-devices"), std::string::npos) << help.out;

  auto host = start_host({"--max-follows", "1", "--max-devices", "1"});
  ASSERT_TRUE(host);
  pair(*host, "pixel-8");
  const Ran refused = phone(*host, {"pair", "tablet"});
  EXPECT_EQ(refused.status, 1) << show(refused);
  const auto error = one<response::Error>(refused);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message,
            "register device: this host pairs at most 1 device(s); unpair one first with: "
            "linkhost unpair DEVICE");
  pair(*host, "pixel-8");  // a paired device pairs again
  // Removing the only device frees its place at once, so the tablet that was refused before can
  // now pair, with the daemon still running.
  ASSERT_EQ(host_command({"unpair", "pixel-8"}).status, 0);
  pair(*host, "tablet");

  set_endpoint("news", "active");
  set_endpoint("sport", "active");
  auto follower = phone_running(*host, {"follow", "news"});
  ASSERT_TRUE(follower->started());
  const Ran ready = sim({"wait-followers", "news", "--count", "1"});
  ASSERT_EQ(ready.status, 0) << show(ready);
  // The refusal arrives as a delta in the stream and the run ends with status 0, unlike a refused
  // pairing, which is an error response with status 1.
  const Ran beyond = phone(*host, {"follow", "sport"});
  EXPECT_EQ(beyond.status, 0) << show(beyond);
  EXPECT_EQ(deltas(beyond.out),
            std::vector<std::string>{R"({"error":"follow refused: this host follows at most 1 )"
                                     R"(endpoint(s) at once"})"});
  // A second phone joins the endpoint already followed.
  auto joined = phone_running(*host, {"follow", "news"});
  ASSERT_TRUE(joined->started());
  // The limit counts endpoints and not phones, so this phone may join. As its subscription cannot
  // be seen from outside, probes are posted until it prints one, and the first phone must get each
  // of them too.
  const bool both = eventually([&] {
    const std::string line = post("news", "probe");
    const bool first_got_it = follower->wait_for([&](const std::string& out, const std::string&) {
      const auto got = deltas(out);
      return std::find(got.begin(), got.end(), line) != got.end();
    });
    return first_got_it && !deltas(joined->out()).empty();
  });
  EXPECT_TRUE(both) << joined->out() << joined->err();
}

TEST_F(LinkhostE2eTest, AStartUpFailureSaysWhatFailedInOneLine) {
  // Serves two purposes: it occupies a port and it occupies a state directory. It also has to
  // survive the failed starts, which the ping at the end checks.
  auto running = start_host();
  ASSERT_TRUE(running);
  // A port that is taken.
  const std::string taken = running->where;

  const fs::path short_key = dir_.path() / "short-key";
  ASSERT_TRUE(files::make_dirs(short_key));
  // One byte short of the 32 the daemon requires. The file must be refused and left alone, since
  // replacing the key would give the host a new identity.
  ASSERT_TRUE(files::replace_file(short_key / "link.key", std::string(31, 'k')));
  const fs::path not_a_dir = dir_.path() / "a-file";
  ASSERT_TRUE(files::replace_file(not_a_dir, "x"));

  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string says;
  };
  const fs::path fresh = dir_.path() / "fresh";
  // Each case has one thing wrong and names a piece of the message that must point to it. The rows
  // that fail before the state directory matters share the path `fresh`.
  const Case cases[] = {
      {"a listen address without a port", {"--state", fresh, "--listen", "127.0.0.1"}, "HOST:PORT"},
      {"a port in use", {"--state", fresh, "--listen", taken}, "cannot listen on " + taken},
      {"an unterminated quote in the inbound command",
       {"--state", fresh, "--listen", "127.0.0.1:0", "--inbound-cmd", "'vorn listen"},
       "invalid --inbound-cmd"},
      {"a damaged key",
       {"--state", short_key, "--listen", "127.0.0.1:0"},
       "link.key is not 32 bytes"},
      {"a state directory that is a file",
       {"--state", not_a_dir, "--listen", "127.0.0.1:0"},
       "cannot load the host identity"},
      {"a state directory another daemon serves",
       {"--state", state_, "--listen", "127.0.0.1:0"},
       "another host is serving the inbound socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.args;
    // The tool is named explicitly so that no warning about a missing tool is added to standard
    // error, where exactly one line is expected.
    args.insert(args.end(), {"--vorn", vorn_sim_program, "--no-qr"});
    const Ran failed = run(linkhost_program, args);
    EXPECT_NE(failed.status, 0) << show(failed);
    EXPECT_EQ(lines_of(failed.err).size(), 1u) << failed.err;
    EXPECT_NE(failed.err.find(c.says), std::string::npos) << failed.err;
  }
  // The damaged key is left as it was, and the running daemon still serves.
  EXPECT_EQ(files::read_file(short_key / "link.key").value_or(""), std::string(31, 'k'));
  EXPECT_EQ(phone(*running, {"ping"}).out, R"({"result":"pong"})"
                                           "\n");
}

// The frame a raw connection sends for `request`.
std::string frame_of(const Request& request) {
  return link_proto::framed(link_proto::encode(request));
}

// The error message a response body carries, or a note saying what it was instead.
std::string error_in(const std::optional<std::string>& body) {
  // Never fails by itself: a missing answer and an answer of another kind come back as text in
  // parentheses. The comparison at the call site then fails and shows what was received.
  if (!body) return "(no answer)";
  const auto decoded = link_proto::decode<Response>(*body);
  const auto* error = decoded ? std::get_if<response::Error>(&*decoded) : nullptr;
  return error ? error->message : "(not an error) " + *body;
}

// The bare frame body. Tests using linkphone spell out the same text with a line feed, which
// linkphone adds when it prints.
const std::string pong = R"({"result":"pong"})";

TEST_F(LinkhostE2eTest, VornRunsAreLimitedAndAStopAnswersTheLineAndEndsWithinTheBound) {
  const fs::path started = dir_.path() / "started";
  const std::string sleepy = script("sleepy-vorn", "touch '" + started.string() + "'\nsleep 60");
  auto host = start_host({"--plaintext", "--vorn", sleepy, "--max-vorn-runs", "1"});
  ASSERT_TRUE(host);
  const std::string send = frame_of(request::Send{host->qr.token, "bob", "me", "{}", "hi"});
  std::vector<Connection> senders;
  senders.push_back(Connection::tcp(host->port));
  ASSERT_TRUE(senders.back().write(send));
  // The first send has to be running before the others are sent. Otherwise any of the six might
  // get the one place, and the roles assumed below would not hold.
  ASSERT_TRUE(eventually([&] { return fs::exists(started); }));
  for (int i = 0; i < 5; ++i) {
    senders.push_back(Connection::tcp(host->port));
    ASSERT_TRUE(senders.back().write(send));
  }
  // One run and a line of four: one of the five later sends is refused at once.
  std::optional<std::size_t> refused;
  // Which of the later sends is refused depends on the order in which the daemon reads the
  // connections, so each is asked in turn with a short wait. The index found is remembered,
  // because that connection has had its answer and is passed over later.
  ASSERT_TRUE(eventually([&] {
    for (std::size_t i = 1; i < senders.size() && !refused; ++i)
      if (auto answer = senders[i].read_frame(10ms)) {
        EXPECT_TRUE(error_in(answer).starts_with("host busy: the limit of 1 concurrent vorn runs"))
            << *answer;
        refused = i;
      }
    return refused.has_value();
  }));
  // Requests that need no run of vorn are answered all the while.
  auto pinger = Connection::tcp(host->port);
  ASSERT_TRUE(pinger.write(frame_of(request::Ping{host->qr.token})));
  EXPECT_EQ(pinger.read_frame(), pong);

  const auto children = children_of(host->process.pid());
  const auto stop_began = Clock::now();
  const auto stopped = host->process.stop(SIGTERM);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(exited_with(*stopped, 0)) << describe_status(*stopped);
  // The tool would sleep for 60 seconds, so an end within 10 shows that the daemon ends the run
  // and does not wait for it.
  EXPECT_LT(Clock::now() - stop_began, 10s);
  // Of the six senders, number 0 has the run, one was refused and the other four stand in line.
  // Those four must be told that their request was not run, so that the phone knows it can send it
  // again.
  for (std::size_t i = 1; i < senders.size(); ++i) {
    if (i == *refused) continue;
    EXPECT_EQ(error_in(senders[i].read_frame()), "host stopping: the request was not run") << i;
  }
  // The run under way was ended, and said so.
  EXPECT_NE(error_in(senders[0].read_frame()).find("was ended: the host is stopping"),
            std::string::npos);
  for (const auto& child : children)
    EXPECT_FALSE(still_running(child)) << child.command;
}

TEST_F(LinkhostE2eTest, DeadlinesCloseStalledAndIdleConnectionsButNotAFollow) {
  // Two different limits are in play: 1 second to finish a frame that was begun and 2 seconds
  // without a request. The test needs both to pass during the loop below.
  auto host = start_host({"--plaintext", "--frame-timeout", "1", "--idle-timeout", "2"});
  ASSERT_TRUE(host);
  set_endpoint("news", "active");
  auto follower = phone_running(*host, {"follow", "news"});
  const Ran ready = sim({"wait-followers", "news", "--count", "1"});
  ASSERT_EQ(ready.status, 0) << show(ready);
  // A frame begun and not finished, and a connection that never says anything.
  auto stalled = Connection::tcp(host->port);
  // Half of the four length bytes. The frame has begun, so the shorter deadline applies to this
  // connection.
  ASSERT_TRUE(stalled.write(std::string("\0\0", 2)));
  auto silent = Connection::tcp(host->port);
  // A connection that asks something every half second is never idle for long.
  auto busy = Connection::tcp(host->port);
  const auto start = Clock::now();
  // Runs for 3 seconds, longer than the idle limit of 2, with a request every half second. The
  // connection surviving shows that each request starts the idle time afresh.
  while (Clock::now() - start < 3s) {
    ASSERT_TRUE(busy.write(frame_of(request::Ping{host->qr.token})));
    ASSERT_EQ(busy.read_frame(), pong);
    std::this_thread::sleep_for(500ms);
  }
  // Both deadlines passed during the loop, so these connections should be closed already; the
  // second allowed here is just a margin.
  EXPECT_TRUE(stalled.ends_within(1s));
  EXPECT_TRUE(silent.ends_within(1s));
  // The follow outlived the idle timeout and still delivers.
  const std::string line = post("news", "after the idle timeout");
  EXPECT_TRUE(follower->wait_for([&](const std::string& out, const std::string&) {
    const auto got = deltas(out);
    return !got.empty() && got.back() == line;
  })) << follower->out();
}

TEST_F(LinkhostE2eTest, ConnectionsBeyondTheLimitAreClosedAtOnceWithOneLine) {
  auto host = start_host({"--plaintext", "--max-connections", "2"});
  ASSERT_TRUE(host);
  std::vector<Connection> open;
  for (int i = 0; i < 2; ++i) {
    open.push_back(Connection::tcp(host->port));
    ASSERT_TRUE(open.back().write(frame_of(request::Ping{host->qr.token})));
    // The answer proves that the daemon has taken the connection and counts it. A connection that
    // is merely established may still wait in the system's queue, and the next ones could then get
    // its place.
    ASSERT_EQ(open.back().read_frame(), pong);
  }
  for (int i = 0; i < 5; ++i) {
    auto refused = Connection::tcp(host->port);
    // The refused connection is closed without a word being sent, so the phone sees the end of the
    // stream and no error frame.
    EXPECT_TRUE(refused.ends_within());
  }
  EXPECT_TRUE(host->said("phone connection refused: 2 connections are open"));
  // The refusals of that second make one line.
  EXPECT_EQ(occurrences(host->process.err(), "phone connection refused"), 1u)
      << host->process.err();
  // A place freed is a place taken.
  open.pop_back();
  // The daemon needs a moment to notice that a connection was closed, so several tries are
  // allowed. A write may succeed even on a connection about to be refused; the answer is what
  // counts.
  EXPECT_TRUE(eventually([&] {
    auto again = Connection::tcp(host->port);
    return again.write(frame_of(request::Ping{host->qr.token})) && again.read_frame() == pong;
  }));
}

// The user and system CPU time the process has used.
std::chrono::milliseconds cpu_time(pid_t pid) {
  // A process that has gone gives zero here and not an error.
  auto stat = files::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return {};
  // The command name stands in parentheses and may itself hold spaces or a closing parenthesis, so
  // counting starts after the last one. What follows it is field 3, and skipping 11 fields from
  // there leads to field 14.
  std::string_view rest = std::string_view(*stat).substr(stat->rfind(')') + 2);
  // utime and stime are fields 14 and 15 of proc(5), the 12th and 13th after the command.
  for (int i = 0; i < 11; ++i)
    rest.remove_prefix(rest.find(' ') + 1);
  long user = 0, system = 0;
  // from_chars stops at the space after the first number, so the second one begins one character
  // further on.
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), user);
  std::from_chars(end + 1, rest.data() + rest.size(), system);
  // The values are in clock ticks, and the system tells how many make a second. At 100 per second,
  // 25 ticks come out as 250 milliseconds.
  return std::chrono::milliseconds((user + system) * 1000 / ::sysconf(_SC_CLK_TCK));
}

TEST_F(LinkhostE2eTest, OutOfDescriptorsTheAcceptLoopsPauseAndSaySoOnceASecond) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime needs descriptors of its own (it probes memory through a pipe when
  // it checks a dynamic type), so a sanitized daemon out of descriptors reports faults of its own.
  GTEST_SKIP() << "not meaningful under the sanitizers";
#endif
  // The daemon starts with few descriptors to spare: about 20 beyond what it opens itself.
  std::unique_ptr<Host> host;
  {
    // A child inherits the limits of its parent, so the test lowers its own, starts the daemon and
    // puts the old value back at once. It needs many descriptors itself for the connections below.
    // Just the soft limit is changed, which is why it can be raised again.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit few = saved;
    few.rlim_cur = 40;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
    host = start_host({"--plaintext"});
    ::setrlimit(RLIMIT_NOFILE, &saved);
  }
  ASSERT_TRUE(host);
  // A deque, because the oldest connections are closed from the front later on, while the newest,
  // which is still waiting, is used from the back.
  std::deque<Connection> phones;
  // More connections than the daemon has descriptors for. They can still be opened from this side,
  // since the system completes them before the daemon accepts them.
  for (int i = 0; i < 40; ++i)
    phones.push_back(Connection::tcp(host->port));
  ASSERT_TRUE(host->said("accepting phones failed: "));
  auto writer = Connection::unix_socket(state_ / "inbound.sock");
  ASSERT_TRUE(host->said("inbound accept failed: "));
  // Measured after both loops have begun to fail, so the difference covers just the time spent out
  // of descriptors and not the start.
  const auto cpu_before = cpu_time(host->process.pid());
  std::this_thread::sleep_for(2s);
  // Neither loop spins: a line a second at most, and little CPU.
  const std::string err = host->process.err();
  // About two lines would be expected for the two seconds of waiting, plus what was logged before
  // it. A loop that retried without a pause would write far more.
  EXPECT_LE(occurrences(err, "accepting phones failed: "), 4u) << err;
  EXPECT_LE(occurrences(err, "inbound accept failed: "), 4u) << err;
  EXPECT_LT(cpu_time(host->process.pid()) - cpu_before, 500ms);
  // Once descriptors are free again, the connections that waited are served.
  for (int i = 0; i < 30; ++i)
    phones.pop_front();
  // The last connection opened is among those that could not be accepted. Its request being
  // answered shows that the accept loop recovered by itself and that waiting connections were not
  // dropped.
  ASSERT_TRUE(phones.back().write(frame_of(request::Ping{host->qr.token})));
  EXPECT_EQ(phones.back().read_frame(), pong) << host->process.err();
}

// The timer of the host's side of each TCP connection to `port` as /proc/net/tcp shows it
// (2: keep-alive).
std::vector<int> server_side_timers(std::uint16_t port) {
  std::vector<int> timers;
  auto table = files::read_file("/proc/net/tcp");
  if (!table) return timers;
  char local[16];
  // The table shows ports as four hexadecimal digits after the address, so port 8080 becomes
  // ":1F90 ". The trailing space is matched by the one appended to the field below.
  std::snprintf(local, sizeof local, ":%04X ", port);
  for (const auto& line : lines_of(*table)) {
    // "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when ..."
    std::istringstream fields(line);
    std::string slot, local_address, remote, state, queues, timer;
    fields >> slot >> local_address >> remote >> state >> queues >> timer;
    // The local address must carry the port, which leaves out the client's side of the same
    // connection, where it is the remote one. State 01 is an established connection, so the
    // listening socket does not count either.
    if ((local_address + " ").ends_with(local) && state == "01")
      timers.push_back(std::stoi(timer.substr(0, timer.find(':')), nullptr, 16));
  }
  return timers;
}

TEST_F(LinkhostE2eTest, PhoneConnectionsHaveKeepAlive) {
  auto host = start_host({"--plaintext"});
  ASSERT_TRUE(host);
  auto phone = Connection::tcp(host->port);
  ASSERT_TRUE(phone.write(frame_of(request::Ping{host->qr.token})));
  // The answer makes sure that the daemon has accepted the connection and set it up before the
  // table is read.
  ASSERT_EQ(phone.read_frame(), pong);
  EXPECT_EQ(server_side_timers(host->port), std::vector<int>{2});
}

// A loopback port where something listens and never says a word: another service, as a phone
// pointed at the wrong port meets it.
class SilentListener {
 public:
  // The close-on-exec flag keeps the programs a test starts from inheriting the socket. Otherwise
  // a child could hold the port open after this object has closed it.
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The address has port 0, so the system picks one, and getsockname reads it back. The order of
    // the calls is needed: the port is known only after binding, and connections are accepted only
    // after listening. If a step fails, port_ stays 0.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      return;
    port_ = ntohs(address.sin_port);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  // Closing the socket frees the port, and a connection to it is refused from then on. One test
  // makes use of this to get an address where nobody listens.
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string where() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// Sets environment variables (nothing: unset) for one scope; the children a test starts inherit
// them.
class Environment {
 public:
  Environment(std::initializer_list<std::pair<std::string, std::optional<std::string>>> values) {
    for (const auto& [name, value] : values) {
      // The old value is copied into a string before the variable is changed, because the pointer
      // from getenv may no longer be good after setenv. A variable that was not set is remembered
      // as such and is removed again at the end.
      const char* before = std::getenv(name.c_str());
      saved_.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
      set(name, value);
    }
  }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;
  ~Environment() {
    // Values are put back in the order they were saved, so each name should be listed once: with a
    // name given twice, the value set first would be the one that remains.
    for (const auto& [name, value] : saved_)
      set(name, value);
  }

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Pins down linkphone's three exit statuses: 0 for an answer, 1 when the host answered with a
// refusal or a failed send, and 2 when there was no answer to print.
TEST_F(LinkhostE2eTest, LinkphoneExitStatusTellsAnAnswerARefusalAndAFailure) {
  auto host = start_host();
  ASSERT_TRUE(host);
  set_endpoint("ops", "active");
  const SilentListener silent;
  const std::string token = host->qr.token;
  std::string nobody;
  {
    // Takes a port and gives it back at the end of the block, which yields an address that was
    // just free. Connecting to it is then refused at once.
    const SilentListener closed;
    nobody = closed.where();
  }
  struct Case {
    std::string what;
    std::vector<std::string> args;
    int status;
    std::string err;  // standard error, whole
  };
  // Standard error is given whole. For status 1 it is empty, because the refusal is the host's
  // answer and belongs on standard output.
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
  // The digest also contains the message sent by an earlier case, so it is searched for the
  // rejected body and not expected to be empty.
  EXPECT_EQ(occurrences(ops.out, "x\n"), 0u) << ops.out;
}

TEST_F(LinkhostE2eTest, LinkphonePrettyShowsEachAnswerForPeople) {
  auto host = start_host();
  ASSERT_TRUE(host);
  set_endpoint("planner", "active");
  set_endpoint("scout", "remote", "node-7f3a9c");
  pair(*host, "my-phone");
  auto pretty = [&](std::vector<std::string> command) {
    // The option goes in front of the command word, and phone_args puts the connection options
    // before both.
    command.insert(command.begin(), "--pretty");
    return phone(*host, command);
  };
  // Local times lie between the test's start and now; their text sorts as the times do.
  const std::string start = local_time(std::chrono::system_clock::now());
  // Whether `text` is `head`, a local time from the test's run, then `tail`.
  auto timed = [&](const std::string& text, std::string_view head, std::string_view tail) {
    // The length of the expected stamp is taken from `start`, so the time format is not repeated
    // here. The std::min calls keep substr from throwing when the text is shorter than head and
    // stamp; such a text simply does not match.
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
  // A failed send still prints its sentence on standard output and ends with status 1, so --pretty
  // changes the wording and not the result.
  EXPECT_EQ(lost.out, "no-perch: not sent: the network has no endpoint of that name\n");

  // The payload is shown as the JSON it is, not as a string holding JSON.
  const Ran history = pretty({"history", "planner"});
  EXPECT_TRUE(timed(history.out, "", "  out  me: hi?  {\"msg-id\":\"p-1\"}\n")) << history.out;
  const Ran digest = pretty({"digest", "planner"});
  // The digest line starts with the entry's number, so the time is looked for after "#1  " and not
  // at the beginning.
  EXPECT_TRUE(timed(digest.out, "#1  ", "  me: hi?  json={\"msg-id\":\"p-1\"}\n")) << digest.out;

  send_inbound(inbound_line("planner", "hello phone") + "\n");
  ASSERT_TRUE(host->said("inbound from=planner spooled to 1 device(s)\n"));
  const Ran drained = pretty({"drain", "my-phone"});
  EXPECT_TRUE(timed(drained.out, "", "  planner: hello phone\n")) << drained.out;
  // The second drain finds the queue empty, and people are told so in words; without --pretty the
  // answer would be a list with no entries.
  EXPECT_EQ(pretty({"drain", "my-phone"}).out, "no messages waiting\n");
  EXPECT_EQ(pretty({"ping"}).out, "pong: the host answers\n");
}

TEST_F(LinkhostE2eTest, AMissingNetworkToolIsReportedAtStartAndEachFailureLogged) {
  // Set before start_host, which passes it on as --vorn. The daemon has to start all the same,
  // because pairing, history and queues work without the tool.
  vorn_ = "no-such-vorn-tool";
  {
    auto host = start_host();
    ASSERT_TRUE(host);
    EXPECT_TRUE(host->said("warning: the network tool \"no-such-vorn-tool\" is not on the PATH: "));
    EXPECT_NE(host->process.err().find("pass --vorn PROGRAM\n"), std::string::npos)
        << host->process.err();
    // The host serves what needs no network...
    EXPECT_EQ(phone(*host, {"ping"}).status, 0);
    // ...and says why every request that needs it fails, in a line of its log now and then.
    for (int i = 0; i < 3; ++i) {
      const Ran listed = phone(*host, {"endpoints"});
      EXPECT_EQ(listed.status, 1) << show(listed);
      EXPECT_NE(listed.out.find("cannot start no-such-vorn-tool"), std::string::npos) << listed.out;
    }
    EXPECT_TRUE(host->said("vorn endpoint list failed: cannot start no-such-vorn-tool"));
    // Three failures in a row must give fewer than three log lines, although each phone was told
    // the reason. Repetitions of one failure are held back.
    EXPECT_LT(occurrences(host->process.err(), "vorn endpoint list failed"), 3u);
    const Ran sent = phone(*host, {"send", "ops", "--from", "me", "--body", "hi"});
    EXPECT_EQ(sent.status, 1) << show(sent);
    // A failed send is still logged right after the failed lists, so holding back one kind of
    // failure does not silence another.
    EXPECT_TRUE(host->said("vorn send to ops failed: cannot start no-such-vorn-tool"));
    EXPECT_EQ(phone(*host, {"digest", "ops"}).status, 1);
    EXPECT_TRUE(host->said("vorn endpoint digest ops failed: cannot start no-such-vorn-tool"));
  }
  // With the tool in place there is nothing to warn about.
  vorn_ = vorn_sim_program;
  auto host = start_host();
  ASSERT_TRUE(host);
  // The first daemon was stopped at the end of its block, so this one could take over the state
  // directory. Its log must be free of warnings.
  EXPECT_EQ(host->process.err().find("warning"), std::string::npos) << host->process.err();
}

TEST_F(LinkhostE2eTest, SubcommandsNameTheirStateDirectoryAndNeverCreateOne) {
  const fs::path never = dir_.path() / "never-started";
  const fs::path home = dir_.path() / "home";
  ASSERT_TRUE(files::make_dirs(home));
  // The place used when neither the option nor a variable names one. The test works it out from
  // its own HOME, which keeps it away from the real user's directory.
  const fs::path by_default = home / ".local" / "state" / "linkhost";
  struct Case {
    std::string what;
    std::vector<std::string> state_args;
    std::optional<std::string> env_state;
    fs::path looked_in;
    std::string source;
  };
  // Three ways to arrive at a state directory, each with the words the message must use for it, so
  // the user can tell where a wrong path came from.
  const Case cases[] = {
      {"--state", {"--state", never.string()}, std::nullopt, never, "from --state"},
      {"LINKHOST_STATE", {}, never.string(), never, "from LINKHOST_STATE"},
      {"the default", {}, std::nullopt, by_default, "the default"},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"devices"}, {"qr", "--no-qr"}, {"unpair", "pixel-8"}, {"rotate-token"}};
  for (const auto& c : cases) {
    // XDG_STATE_HOME is removed in each case, because a value from the tester's session would move
    // the default elsewhere. For the first and last case LINKHOST_STATE is removed as well.
    const Environment env{
        {"LINKHOST_STATE", c.env_state}, {"XDG_STATE_HOME", std::nullopt}, {"HOME", home.string()}};
    for (auto command : commands) {
      SCOPED_TRACE(c.what + ", " + command.front());
      command.insert(command.end(), c.state_args.begin(), c.state_args.end());
      const Ran ran = run(linkhost_program, command);
      EXPECT_EQ(ran.status, 1) << show(ran);
      EXPECT_EQ(ran.err, "linkhost: no state directory at " + c.looked_in.string() + " (" +
                             c.source +
                             "): start the daemon once to create it, or pass --state DIR "
                             "(scripts/run keeps it in .linkhost/)\n");
      EXPECT_TRUE(ran.out.empty()) << ran.out;
      // Looking must not create the directory: an empty one would hide the mistake, and the next
      // command would find a state directory without a host.
      EXPECT_FALSE(fs::exists(c.looked_in));
    }
  }

  // A directory without the host's identity: the identity is not made up on the spot.
  const Ran no_identity = run(linkhost_program, {"qr", "--state", home.string()});
  EXPECT_EQ(no_identity.status, 1) << show(no_identity);
  EXPECT_NE(no_identity.err.find("no host identity in " + home.string()), std::string::npos);
  EXPECT_FALSE(fs::exists(home / "link.key"));

  // Once the daemon has run, LINKHOST_STATE finds its directory, and each command says so.
  auto host = start_host();
  ASSERT_TRUE(host);
  pair(*host, "pixel-8");
  const Environment env{{"LINKHOST_STATE", state_.string()}};
  // Started directly and not through host_command, which would add --state and so bypass the
  // variable under test.
  const Ran devices = run(linkhost_program, {"devices"});
  EXPECT_EQ(devices.status, 0) << show(devices);
  EXPECT_EQ(devices.out, "pixel-8\t0 messages waiting\n");
  EXPECT_EQ(devices.err,
            "linkhost: state directory " + state_.string() + " (from LINKHOST_STATE)\n");
  const Ran qr = run(linkhost_program, {"qr", "--no-qr"});
  EXPECT_EQ(qr.out, host->payload + "\n");
}

TEST_F(LinkhostE2eTest, EveryProgramHasAVersionAndOneLineUsageErrors) {
  // The name is paired with the path because the path depends on the build, while the output
  // begins with the plain program name.
  for (const auto& [program, name] :
       {std::pair{linkhost_program, "linkhost"}, std::pair{linkphone_program, "linkphone"},
        std::pair{vorn_sim_program, "vorn-sim"}}) {
    SCOPED_TRACE(name);
    const Ran version = run(program, {"--version"});
    EXPECT_EQ(version.status, 0) << show(version);
    // The project's version, and the commit when built from a checkout.
    const std::string plain = std::string(name) + " " + PROJECT_VERSION;
    EXPECT_TRUE(version.out == plain + "\n" ||
                (version.out.starts_with(plain + " (commit ") && version.out.ends_with(")\n")))
        << version.out;
    EXPECT_TRUE(version.err.empty()) << version.err;
  }
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string err;
  };
  // The complete message is expected in each case: the program's name, what was wrong, and either
  // a suggestion or the accepted range. Numbers below the range and misspelled words are covered
  // for more than one program.
  const Case cases[] = {
      {linkhost_program,
       {"devcies"},
       "linkhost: unknown command \"devcies\" (did you mean \"devices\"?)\n"},
      {linkhost_program,
       {"--vorn-timeout", "0"},
       "linkhost: --vorn-timeout: expected a number of seconds from 0.001 to 86400, got \"0\"\n"},
      {linkhost_program,
       {"--lisen", "127.0.0.1:0"},
       "linkhost: unknown option \"--lisen\" (did you mean \"--listen\"?)\n"},
      {linkphone_program,
       {"--tokn", "x", "endpoints"},
       "linkphone: unknown option \"--tokn\" (did you mean \"--token\"?)\n"},
      {linkphone_program,
       {"--token", "x", "endpionts"},
       "linkphone: unknown command \"endpionts\" (did you mean \"endpoints\"?)\n"},
      {linkphone_program,
       {"--token", "x", "--timeout", "-5", "ping"},
       "linkphone: --timeout: expected a number of seconds from 0.001 to 86400, got \"-5\"\n"},
      {vorn_sim_program,
       {"endpoint", "lsit"},
       "vorn-sim: unknown command \"lsit\" (did you mean \"list\"?)\n"},
      {vorn_sim_program,
       {"wait-followers", "news", "--count", "-1"},
       "vorn-sim: --count: expected a whole number from 0 to 1000000, got \"-1\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const Ran ran = run(c.program, c.args);
    // Usage errors end with 2, which sets them apart from the status 1 of a command that was
    // understood but failed, such as unpairing an unknown device.
    EXPECT_EQ(ran.status, 2) << show(ran);
    EXPECT_EQ(ran.err, c.err);
    EXPECT_TRUE(ran.out.empty()) << ran.out;
  }
}

}  // namespace
}  // namespace linkhost::e2e

namespace linkhost::e2e {
namespace {

// A TLS handshake with the daemon by a client limited to `version`, on a socket that gives up
// after five seconds; the handshake's error (none when it succeeded).
error_code handshake_with(std::uint16_t port, int version) {
  // The calls below are synchronous, so the io_context is never run; the stream just needs one to
  // be built on.
  asio::io_context io;
  asio::ssl::context context(asio::ssl::context::tls_client);
  // Lowest and highest version are the same, so the client offers exactly one and cannot fall back
  // to another that the daemon would accept.
  SSL_CTX_set_min_proto_version(context.native_handle(), version);
  SSL_CTX_set_max_proto_version(context.native_handle(), version);
  asio::ssl::stream<asio::ip::tcp::socket> client(io, context);
  error_code ec;
  client.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  // A failed connection is returned as an error too, so a caller expecting a refusal should also
  // check that the daemon is reachable, as the TLS 1.3 handshake does in the test below.
  if (ec) return ec;
  const timeval five{5, 0};
  ::setsockopt(client.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &five, sizeof five);
  // The error is returned and not thrown. A result that tests true therefore means that the
  // handshake failed.
  client.handshake(asio::ssl::stream_base::client, ec);
  return ec;
}

TEST_F(LinkhostE2eTest, PhonesReachOnlyTheHostTheyPairedWithAndNothingSecretIsPrinted) {
  auto host = start_host();
  ASSERT_TRUE(host);
  // Under --no-qr standard output (a journal, under systemd) holds the node id, not the token.
  EXPECT_EQ(host->process.out().find(host->qr.token), std::string::npos);
  EXPECT_NE(host->process.out().find("node id " + host->qr.node), std::string::npos);

  // The token is right, the host is not the one this phone paired with.
  const std::string other_node(64, 'e');
  const Ran misled = run(linkphone_program, {"--connect", host->where, "--token", host->qr.token,
                                             "--node", other_node, "ping"});
  EXPECT_EQ(misled.status, 2) << show(misled);
  // The run ends without an answer although the token was right, so the host was rejected before
  // anything it said could be printed. Both ids are named on standard error, which lets the user
  // compare them.
  EXPECT_EQ(misled.out, "");
  EXPECT_NE(misled.err.find("host key does not match the paired node id"), std::string::npos);
  EXPECT_NE(misled.err.find(other_node), std::string::npos) << misled.err;
  EXPECT_NE(misled.err.find(host->qr.node), std::string::npos) << misled.err;

  struct Case {
    std::vector<std::string> args;
    std::string complaint;  // on standard error, exit status 2
  };
  // Credentials that are missing, incomplete or contradict each other are turned down with status
  // 2. The plaintext row differs from the rest: the options are valid, but the daemon expects TLS,
  // so no answer comes.
  const Case refused[] = {
      {{"--token", host->qr.token, "ping"}, "--token needs --node HEX"},
      {{"--plaintext", "--token", host->qr.token, "ping"}, "linkphone: "},  // not TLS: no answer
      {{"--qr", host->payload, "--node", other_node, "ping"}, "--node differs"},
      {{"--qr", host->payload, "--token", "t", "ping"}, "give one of --token, --qr and --qr-file"},
      {{"ping"}, "no pairing credentials"},
      {{"--qr-file", "/dev/null", "ping"}, "no pairing payload or token given"},
  };
  for (const auto& c : refused) {
    std::vector<std::string> args = {"--connect", host->where};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Ran ran = run(linkphone_program, args);
    EXPECT_EQ(ran.status, 2) << show(ran);
    EXPECT_NE(ran.err.find(c.complaint), std::string::npos) << show(ran);
  }

  // The payload from a file or from the environment, so that it stays out of the process list.
  const fs::path payload_file = dir_.path() / "payload.txt";
  ASSERT_TRUE(files::replace_file(payload_file, host->payload + "\n"));
  const Ran from_file = run(linkphone_program,
                            {"--connect", host->where, "--qr-file", payload_file.string(), "ping"});
  EXPECT_EQ(from_file.out, R"({"result":"pong"})"
                           "\n")
      << show(from_file);
  ::setenv("LINKPHONE_QR", host->payload.c_str(), 1);
  // The variable is set for this one run and removed right after it, so that it cannot supply
  // credentials to a later run that is meant to have none.
  const Ran from_env = run(linkphone_program, {"--connect", host->where, "ping"});
  ::unsetenv("LINKPHONE_QR");
  EXPECT_EQ(from_env.out, R"({"result":"pong"})"
                          "\n")
      << show(from_env);
}

TEST_F(LinkhostE2eTest, PlaintextIsServedOnlyOnLoopback) {
  const Ran beyond = run(linkhost_program, {"--state", state_.string(), "--listen", "0.0.0.0:0",
                                            "--no-qr", "--plaintext", "--vorn", vorn_});
  EXPECT_EQ(beyond.status, 1) << show(beyond);
  EXPECT_NE(beyond.err.find("--plaintext is accepted only with a loopback --listen address"),
            std::string::npos)
      << show(beyond);

  auto host = start_host({"--plaintext"});
  ASSERT_TRUE(host);
  EXPECT_TRUE(host->said("(plaintext, loopback only)"));
  const Ran pong = phone(*host, {"ping"});
  EXPECT_EQ(pong.out, R"({"result":"pong"})"
                      "\n")
      << show(pong);
}

TEST_F(LinkhostE2eTest, StalledAndRefusedHandshakesAreClosedAndReportedAtMostOnceAMinute) {
  // The limit for a frame also bounds the TLS handshake, so one second is the deadline that the
  // silent client below runs into.
  auto host = start_host({"--frame-timeout", "1"});
  ASSERT_TRUE(host);
  // A client that says nothing is closed at the handshake deadline, not before.
  auto stalled = Connection::tcp(host->port);
  ASSERT_TRUE(stalled.connected());
  // Checked in two steps: still open after half a second, closed within the next five. The first
  // step rules out a daemon that closes such connections at once.
  EXPECT_FALSE(stalled.ends_within(std::chrono::milliseconds(500)));
  EXPECT_TRUE(stalled.ends_within(std::chrono::seconds(5)));
  EXPECT_TRUE(host->said("TLS handshake with 1 phone connection failed"));

  // TLS 1.2 is refused; TLS 1.3 without a protocol (as `openssl s_client` connects) is served.
  EXPECT_TRUE(handshake_with(host->port, TLS1_2_VERSION));
  EXPECT_TRUE(handshake_with(host->port, TLS1_2_VERSION));
  EXPECT_FALSE(handshake_with(host->port, TLS1_3_VERSION));

  // The two refusals are held back for the rest of the minute, and told with their count when
  // the daemon stops.
  const Ran pong = phone(*host, {"ping"});
  EXPECT_EQ(pong.status, 0) << show(pong);
  // Still a single line, the one about the stalled client. The two refused handshakes have been
  // counted but not yet written, which the output after the stop brings to light.
  EXPECT_EQ(occurrences(host->process.err(), "TLS handshake"), 1u) << host->process.err();
  EXPECT_EQ(host->process.stop(SIGTERM), 0);
  EXPECT_NE(host->process.err().find("TLS handshakes with 2 phone connections failed (the last: "
                                     "unsupported protocol"),
            std::string::npos)
      << host->process.err();
}

// The web listener's port, from its "web listening on http://127.0.0.1:PORT" line.
std::uint16_t web_port(const Host& host) {
  // Finds the number as start_host does, by parsing from the end of a fixed text. It gives 0 when
  // the line is not there, so tests wait for it with `said` before they call this.
  constexpr std::string_view listening = "web listening on http://127.0.0.1:";
  const std::string err = host.process.err();
  const auto at = err.find(listening);
  return at == std::string::npos
             ? 0
             : static_cast<std::uint16_t>(std::stoul(err.substr(at + listening.size())));
}

// The status line and headers of the next HTTP response, up to the blank line.
std::string response_head(Connection& c) {
  std::string head;
  while (auto line = c.read_line()) {
    // Lines are split at the line feed and keep their carriage return, so the blank line that ends
    // the headers reads as a lone "\r". The body or the WebSocket messages after it stay unread
    // for the caller.
    if (*line == "\r") break;
    head += *line + "\n";
  }
  return head;
}

std::string upgrade_request(std::string_view origin) {
  // A complete WebSocket opening request in which the Origin alone varies. The daemon decides by
  // it whether the page that opens the link may do so.
  return "GET /link HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
         "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\nOrigin: " +
         std::string(origin) + "\r\n\r\n";
}

// A client's binary WebSocket message (masked with a zero key, so the payload is as it is).
std::string ws_message(std::string_view payload) {
  // The first byte marks a complete binary message. The second has its top bit set for a masked
  // message and holds the length in the rest, so 3 bytes of payload give 0x83. Longer payloads
  // would need another header form, and callers split them.
  std::string out = "\x82";
  out += static_cast<char>(0x80 | payload.size());  // payloads under 126 bytes
  out += std::string(4, '\0');
  out += payload;
  return out;
}

TEST_F(LinkhostE2eTest, WebListenerServesThePageAndRefusesTheRest) {
  auto host = start_host({"--plaintext", "--web", "127.0.0.1:0"});
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->said("web listening on http://127.0.0.1:"));
  const std::uint16_t port = web_port(*host);
  // Each row is a request and the beginning of its answer: the page itself, an unknown path, a
  // method that is not allowed, and a link opened from a foreign origin.
  const struct {
    std::string request;
    std::string status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /nothing HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"DELETE / HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {upgrade_request("http://evil.example"), "HTTP/1.1 403 Forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto browser = Connection::tcp(port);
    ASSERT_TRUE(browser.write(c.request));
    const std::string head = response_head(browser);
    EXPECT_TRUE(head.starts_with(c.status + "\r")) << head;
    // The policy header is expected on the error answers as well as on the page, so the check is
    // part of the loop and not tied to the first row.
    EXPECT_NE(head.find("Content-Security-Policy: default-src 'self'"), std::string::npos) << head;
  }
  // Headers beyond the limit end the connection without an answer from the page.
  auto flood = Connection::tcp(port);
  // One header of 9000 bytes. The request is well formed otherwise, so its size is the reason for
  // the connection being closed.
  ASSERT_TRUE(flood.write("GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n"));
  EXPECT_TRUE(flood.ends_within());
}

TEST_F(LinkhostE2eTest, WebSocketCarriesTheLinkAndChecksTheToken) {
  auto host = start_host({"--plaintext", "--web", "127.0.0.1:0"});
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->said("web listening on http://127.0.0.1:"));
  auto browser = Connection::tcp(web_port(*host));
  ASSERT_TRUE(browser.write(upgrade_request("http://127.0.0.1")));
  const std::string head = response_head(browser);
  ASSERT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
  const std::string ping = frame_of(request::Ping{host->qr.token});
  const std::string wrong = frame_of(request::Ping{"wrong"});
  // The first message ends inside the four length bytes of the frame. The daemon has to treat the
  // messages as one stream of bytes, since a frame need not match a message.
  ASSERT_TRUE(browser.write(ws_message(ping.substr(0, 3)) + ws_message(ping.substr(3))));
  for (const std::string& expected :
       {pong, std::string(R"({"result":"error","message":"unauthorized"})")}) {
    // Messages from the host are not masked and both answers are short, so the second header byte
    // is the length itself. For the pong that is 21: four length bytes and 17 of text.
    auto header = browser.read_exactly(2);
    ASSERT_TRUE(header);
    EXPECT_EQ((*header)[0], '\x82');
    auto payload = browser.read_exactly(static_cast<unsigned char>((*header)[1]));
    ASSERT_TRUE(payload);
    // The frame's own length comes first inside the message, and the four bytes are skipped to
    // reach the response body.
    EXPECT_EQ(payload->substr(4), expected);
    // The second request goes out only after the first has been answered. It shows that the token
    // is checked for each request and not once when the link is opened.
    if (expected == pong) {
      ASSERT_TRUE(browser.write(ws_message(wrong)));
    }
  }
}

// The payload of the next binary WebSocket message from the host (unmasked, under 64 KiB).
std::optional<std::string> ws_payload(Connection& c) {
  auto header = c.read_exactly(2);
  if (!header || (*header)[0] != '\x82') return std::nullopt;
  std::size_t size = static_cast<unsigned char>((*header)[1]);
  // A length of 126 announces that the real one follows in two bytes, the higher first: 1 and 44
  // make 1 * 256 + 44 = 300. Shorter messages carry their length directly.
  if (size == 126) {
    auto extended = c.read_exactly(2);
    if (!extended) return std::nullopt;
    size = static_cast<unsigned char>((*extended)[0]) * 256u +
           static_cast<unsigned char>((*extended)[1]);
  }
  return c.read_exactly(size);
}

// A stop closes an idle browser connection at once, and lets one whose request is under way have
// its answer first, as for phones.
TEST_F(LinkhostE2eTest, AStopAnswersABusyBrowserAndClosesAnIdleOne) {
  const fs::path started = dir_.path() / "started";
  const std::string sleepy = script("sleepy-vorn", "touch '" + started.string() + "'\nsleep 60");
  auto host = start_host({"--plaintext", "--web", "127.0.0.1:0", "--vorn", sleepy});
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->said("web listening on http://127.0.0.1:"));
  // Opens a connection, upgrades it and reads the answer's headers, so that what comes next on it
  // are WebSocket messages. The checks do not abort, since the lambda returns a value.
  auto open_link = [&] {
    auto browser = Connection::tcp(web_port(*host));
    EXPECT_TRUE(browser.write(upgrade_request("http://127.0.0.1")));
    EXPECT_TRUE(response_head(browser).starts_with("HTTP/1.1 101"));
    return browser;
  };
  auto busy = open_link();
  auto idle = open_link();
  const std::string send = frame_of(request::Send{host->qr.token, "bob", "me", "{}", "hi"});
  std::string messages;  // in pieces under 126 bytes, the most ws_message sends
  // The frame is cut into pieces of 100 bytes, and the daemon has to put it together again before
  // it can run the request.
  for (std::size_t at = 0; at < send.size(); at += 100)
    messages += ws_message(send.substr(at, 100));
  ASSERT_TRUE(busy.write(messages));
  // The stop may come only once the tool is running. Earlier, the busy connection might not have a
  // request under way, and the test would show nothing about answering it.
  ASSERT_TRUE(eventually([&] { return fs::exists(started); }));

  ::kill(host->process.pid(), SIGTERM);
  EXPECT_TRUE(idle.ends_within());
  // The idle connection has been closed by now, while this one still has to deliver its answer.
  // The first four bytes of the payload are the frame length and are skipped below.
  const auto answer = ws_payload(busy);
  ASSERT_TRUE(answer) << "the busy browser was closed without its answer";
  EXPECT_NE(error_in(answer->substr(4)).find("was ended: the host is stopping"), std::string::npos)
      << *answer;
  const auto stopped = host->process.wait_exit();
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(exited_with(*stopped, 0)) << describe_status(*stopped);
}

TEST_F(LinkhostE2eTest, WebConnectionsCountAgainstTheConnectionLimit) {
  auto host = start_host({"--plaintext", "--web", "127.0.0.1:0", "--max-connections", "1"});
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->said("web listening on http://127.0.0.1:"));
  // This connection takes the only place and keeps it, since it stays open after the page has been
  // served. The phone and the second browser that follow are both one too many.
  auto browser = Connection::tcp(web_port(*host));
  ASSERT_TRUE(browser.write("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_TRUE(response_head(browser).starts_with("HTTP/1.1 200"));
  auto phone = Connection::tcp(host->port);
  EXPECT_TRUE(phone.ends_within());
  auto second = Connection::tcp(web_port(*host));
  EXPECT_TRUE(second.ends_within());
  EXPECT_TRUE(host->said("browser connection refused: 1 connections are open"));
}

TEST_F(LinkhostE2eTest, WebCertificateWithoutItsKeyIsRefusedAtStart) {
  // Started without start_host, which would report a daemon that does not come up as a failure.
  // The certificate file is never created; the missing key option has to be noticed first.
  Running host(linkhost_program, {"--state", state_.string(), "--plaintext", "--listen",
                                  "127.0.0.1:0", "--web", "127.0.0.1:0", "--web-cert",
                                  (state_ / "x.pem").string(), "--vorn", vorn_, "--no-qr"});
  const auto status = host.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(exited_with(*status, 1));
  EXPECT_NE(host.err().find("--web-cert and --web-key go together"), std::string::npos)
      << host.err();
}

TEST_F(LinkhostE2eTest, TheSelfSignedWebCertificateIsMadeOnceOwnerOnly) {
  std::string first_print;
  // Two daemons run one after the other on the same state directory. The first makes the
  // certificate, and the second has to find it and leave it as it is.
  for (int run = 0; run < 2; ++run) {
    auto host = start_host({"--plaintext", "--web", "127.0.0.1:0", "--web-https"});
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->said("web listening on https://127.0.0.1:"));
    const std::string err = host->process.err();
    const auto at = err.find("fingerprint ");
    ASSERT_NE(at, std::string::npos) << err;
    // Cuts out the fingerprint that follows the 12 characters of "fingerprint ", so that the two
    // runs can be compared. Printing it lets a user check the certificate the browser shows.
    const std::string print = err.substr(at + 12, 95);
    EXPECT_EQ(occurrences(err, "made a self-signed web certificate"), run == 0 ? 1u : 0u) << err;
    if (run == 0) first_print = print;
    EXPECT_EQ(print, first_print);  // kept: the browser's exception for it still holds
  }
  // Checked after both runs, so the modes are those that a restart leaves. The comparison is
  // exact: read and write for the owner and nothing for anyone else, for the certificate as for
  // the key.
  for (const char* name : {"web-cert.pem", "web-key.pem"})
    EXPECT_EQ(fs::status(state_ / name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << name;
}

}  // namespace
}  // namespace linkhost::e2e
