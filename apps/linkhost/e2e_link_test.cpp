// End to end: pairing and the requests a phone makes, tokens, restarts and the per-host limits.
#include <gtest/gtest.h>

#include "e2e_fixture.hpp"

namespace linkhost::e2e {
namespace {

TEST_F(LinkhostE2eTest, ShowsThePayloadPairsAPhoneAndAnswersPingAndEndpoints) {
  const fs::path qr_file = dir_.path() / "qr.txt";
  auto host = start_host({"--qr-file", qr_file.string()});
  ASSERT_TRUE(host);
  EXPECT_EQ(host->qr.v, 1u);
  EXPECT_EQ(host->qr.endpoint, "mobile-gw");
  EXPECT_EQ(host->qr.node.size(), 64u);
  EXPECT_EQ(host->qr.node.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(host->qr.token.size(), 43u);
  EXPECT_EQ(files::read_file(qr_file).value_or("(unreadable)"), host->payload + "\n");
  const Ran qr = host_command({"qr", "--no-qr"});
  EXPECT_EQ(qr.status, 0) << show(qr);
  EXPECT_EQ(qr.out, host->payload + "\n");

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
  ASSERT_EQ(listed.status, 0) << show(listed);
  const auto endpoints = one<response::Endpoints>(phone(*host, {"endpoints"}));
  ASSERT_TRUE(endpoints);
  EXPECT_EQ(endpoints->json, listed.out);
  EXPECT_NE(endpoints->json.find(R"("name":"archive")"), std::string::npos);
}

TEST_F(LinkhostE2eTest, EverySendOutcomeReachesThePhoneAndOnlySuccessesAreLogged) {
  auto host = start_host();
  ASSERT_TRUE(host);
  struct Case {
    std::string state;  // "unknown": no such endpoint
    std::string outcome;
    bool success;
    bool body_on_stdin;
  };
  const Case cases[] = {
      {"active", "sent", true, false},        {"remote", "sent-wan", true, true},
      {"busy", "queued", true, false},        {"idle-only", "queued-idle-only", true, true},
      {"suspended", "deferred", true, false}, {"unknown", "no-perch", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    const std::string target = "agent-" + c.state;
    if (c.state != "unknown") set_endpoint(target, c.state, c.state == "remote" ? "node-b" : "");
    const std::string payload = R"({"msg-id":"m-)" + c.state + R"(","n":1})";
    const std::string body = "hello " + c.state + "\nand a second line";
    std::vector<std::string> command = {"send", target, "--from", "me", "--json", payload};
    if (!c.body_on_stdin) command.insert(command.end(), {"--body", body});
    const Ran sent = c.body_on_stdin ? phone(*host, command, body) : phone(*host, command);
    EXPECT_EQ(sent.status, c.success ? 0 : 1) << show(sent);
    const auto result = one<response::SendResult>(sent);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (response::SendResult{c.outcome, c.success}));

    const auto history = one<response::History>(phone(*host, {"history", target}));
    ASSERT_TRUE(history);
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
    link_proto::append_json_string(body_json, body);
    const Ran digest = sim({"endpoint", "digest", target, "--json"});
    EXPECT_NE(digest.out.find(R"("text":)" + body_json), std::string::npos) << digest.out;
  }
}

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
    EXPECT_EQ(digest->json, sim(direct).out);
    for (int seq = 1; seq <= 3; ++seq) {
      const bool held = std::find(c.seqs.begin(), c.seqs.end(), seq) != c.seqs.end();
      EXPECT_EQ(digest->json.find(R"({"seq":)" + std::to_string(seq) + ",") != std::string::npos,
                held)
          << seq;
    }
  }
  const Ran unknown = phone(*host, {"digest", "nowhere"});
  EXPECT_EQ(unknown.status, 1) << show(unknown);
  const auto error = one<response::Error>(unknown);
  ASSERT_TRUE(error);
  EXPECT_NE(error->message.find("unknown endpoint: nowhere"), std::string::npos) << error->message;
}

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

TEST_F(LinkhostE2eTest, TwoPhonesFollowingOneEndpointEachGetEveryNewEntry) {
  auto host = start_host();
  ASSERT_TRUE(host);
  set_endpoint("news", "active");
  post("news", "before anyone follows");

  auto first = phone_running(*host, {"follow", "news"});
  ASSERT_TRUE(first->started());
  const Ran ready = sim({"wait-followers", "news", "--count", "1"});
  ASSERT_EQ(ready.status, 0) << show(ready);
  // The first phone's subscription is in place once the follow child runs; the second's cannot
  // be seen from outside, so entries are posted until it prints one.
  auto second = phone_running(*host, {"follow", "news"});
  ASSERT_TRUE(second->started());
  std::vector<std::string> posted;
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
  ASSERT_LE(joined.size(), posted.size());
  EXPECT_TRUE(std::equal(joined.begin(), joined.end(), posted.end() - joined.size()))
      << second->out();
  EXPECT_EQ(occurrences(first->out() + second->out(), "before anyone follows"), 0u);

  // One follow child serves both phones.
  std::vector<ProcessInfo> follow_children;
  for (auto& child : children_of(host->process.pid()))
    if (child.command.find("digest news --follow") != std::string::npos)
      follow_children.push_back(std::move(child));
  ASSERT_EQ(follow_children.size(), 1u);
  const ProcessInfo follow_child = follow_children.front();

  // One phone leaving does not end the other's stream.
  auto left = first->stop(SIGTERM);
  ASSERT_TRUE(left);
  EXPECT_TRUE(exited_with(*left, 0)) << describe_status(*left);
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
    post("news", "anyone there?");
    const auto now = process_info(follow_child.pid);
    return !now || now->start != follow_child.start;
  });
  EXPECT_TRUE(child_gone) << "follow child " << follow_child.pid;
}

TEST_F(LinkhostE2eTest, WrongTokensAreRefusedAndChangeNothing) {
  auto host = start_host();
  ASSERT_TRUE(host);
  pair(*host, "pixel-8");
  set_endpoint("ops", "active");
  set_endpoint("news", "active");
  send_inbound(inbound_line("bob", "waiting") + "\n");
  ASSERT_TRUE(host->said("inbound from=bob spooled to 1 device(s)\n"));

  const std::string right = host->qr.token;
  std::string last_differs = right;
  last_differs.back() = right.back() == 'A' ? 'B' : 'A';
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
      const Ran refused = phone_with(*host, token, command);
      EXPECT_EQ(refused.status, 1) << show(refused);
      EXPECT_EQ(refused.out, unauthorized);
    }
  }
  // The refusals are in the daemon's log, held to a line now and then, and without the token.
  EXPECT_TRUE(host->said("unauthorized: refused a "));
  const std::string log = host->process.err();
  EXPECT_LT(occurrences(log, "unauthorized: refused a "), std::size(tokens) * std::size(commands));
  EXPECT_EQ(occurrences(log, right.substr(0, 16)), 0u) << log;
  // Nothing was registered, sent or drained.
  EXPECT_EQ(host_command({"devices"}).out, "pixel-8\t1 message waiting\n");
  const Ran ops = sim({"endpoint", "digest", "ops", "--json"});
  EXPECT_NE(ops.out.find(R"("entries":[])"), std::string::npos) << ops.out;
  const auto history = one<response::History>(phone(*host, {"history", "ops"}));
  ASSERT_TRUE(history);
  EXPECT_TRUE(history->entries.empty());
}

// Bytes held in request frames not yet whole count against --max-pending-bytes across every
// connection: a request that would pass it waits (and one that waits past its frame timeout is
// closed, as the frame reading's own tests show); once the budget is free it goes on.
TEST_F(LinkhostE2eTest, UnfinishedFramesAreBoundedByThePendingBudget) {
  auto host = start_host({"--plaintext", "--max-pending-bytes", "300000", "--frame-timeout", "2"});
  ASSERT_TRUE(host);
  // Announces the largest frame and sends 200 kB of it: the host holds what arrived and at most
  // one growth step more, until the frame timeout closes the connection.
  auto holder = Client::tcp(host->port);
  ASSERT_TRUE(holder.connected());
  ASSERT_TRUE(
      holder.write(link_proto::frame_prefix(link_proto::frame_limit) + std::string(200'000, ' ')));
  std::this_thread::sleep_for(1s);
  // A whole request of 100 kB does not fit beside it: it waits for the holder to go.
  auto waiting = Client::tcp(host->port);
  ASSERT_TRUE(waiting.connected());
  ASSERT_TRUE(waiting.write(frame_of(request::Ping{std::string(100'000, 't')})));
  EXPECT_FALSE(waiting.read_frame(500ms));
  EXPECT_TRUE(holder.ends_within(5s));
  const auto answer = waiting.read_frame(5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(error_in(answer), "unauthorized");
}

TEST_F(LinkhostE2eTest, AnUnreadableFrameIsAnsweredThenTheConnectionIsClosed) {
  auto host = start_host({"--plaintext"});
  ASSERT_TRUE(host);
  const std::string ping = link_proto::encode(Request{request::Ping{host->qr.token}});
  const std::string too_long =
      link_proto::framed(std::string(link_proto::frame_limit + 1, ' ')).substr(0, 4);
  struct Case {
    std::string what;
    std::string bytes;
    bool then_end;     // the phone ends its side of the stream after the bytes
    std::string says;  // follows "bad frame: " somewhere in the message
  };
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
    auto connection = Client::tcp(host->port);
    ASSERT_TRUE(connection.connected());
    // The connection carries request after request until the bad one.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(connection.write(link_proto::framed(ping)));
      EXPECT_EQ(connection.read_frame(), R"({"result":"pong"})");
    }
    ASSERT_TRUE(connection.write(c.bytes));
    if (c.then_end) connection.shutdown_write();
    const auto answer = connection.read_frame();
    ASSERT_TRUE(answer);
    const auto decoded = link_proto::decode<Response>(*answer);
    ASSERT_TRUE(decoded) << *answer;
    const auto* error = std::get_if<response::Error>(&*decoded);
    ASSERT_NE(error, nullptr) << *answer;
    EXPECT_TRUE(error->message.starts_with("bad frame: ")) << error->message;
    EXPECT_NE(error->message.find(c.says), std::string::npos) << error->message;
    EXPECT_TRUE(connection.ends_within());
  }
  // Other connections are not affected.
  EXPECT_EQ(phone(*host, {"ping"}).out, R"({"result":"pong"})"
                                        "\n");
}

TEST_F(LinkhostE2eTest, ARestartKeepsIdentityTokenSpoolsAndDuplicateSuppression) {
  const std::string repeated = inbound_line("bob", "once only", R"({"msg-id":"dup-1"})");
  std::string payload;
  {
    auto host = start_host();
    ASSERT_TRUE(host);
    payload = host->payload;
    pair(*host, "pixel-8");
    set_endpoint("ops", "active");
    const Ran sent = phone(
        *host, {"send", "ops", "--from", "me", "--json", R"({"msg-id":"out-1"})", "--body", "hi"});
    ASSERT_EQ(sent.status, 0) << show(sent);
    send_inbound(repeated + "\n");
    ASSERT_TRUE(host->said("inbound from=bob spooled to 1 device(s)\n"));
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
  EXPECT_EQ(resent.status, 0) << show(resent);
  const auto ops = one<response::History>(phone(*host, {"history", "ops"}));
  ASSERT_TRUE(ops);
  ASSERT_EQ(ops->entries.size(), 1u);
  EXPECT_EQ(ops->entries[0].msg_id, "out-1");
  // ...while the phone's queue kept what waited across the restart.
  const auto drained = one<response::Drained>(phone(*host, {"drain", "pixel-8"}));
  ASSERT_TRUE(drained);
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
  for (const auto& line : lines_of(rotated.out))
    if (auto qr = link_proto::decode<link_proto::QrPayload>(line)) fresh = *qr;
  ASSERT_TRUE(fresh) << rotated.out;
  EXPECT_NE(fresh->token, old_token);
  EXPECT_EQ(fresh->token.size(), 43u);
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
  EXPECT_EQ(host->qr, *fresh);
  for (const auto& command :
       std::vector<std::vector<std::string>>{{"ping"}, {"drain", "pixel-8"}}) {
    const Ran refused = phone_with(*host, old_token, command);
    EXPECT_EQ(refused.status, 1) << show(refused);
    EXPECT_EQ(refused.out, unauthorized);
  }
  const Ran paired = phone_with(*host, fresh->token, {"pair", "pixel-8"});
  EXPECT_EQ(paired.status, 0) << show(paired);
}

TEST_F(LinkhostE2eTest, DevicesListsEachPhoneWithItsQueueAndUnpairForgetsOne) {
  auto host = start_host();
  ASSERT_TRUE(host);
  pair(*host, "pixel-8");
  pair(*host, "a b");
  send_inbound(inbound_line("bob", "one") + "\n");
  ASSERT_TRUE(host->said("inbound from=bob spooled to 2 device(s)\n"));
  EXPECT_EQ(host_command({"devices"}).out, "a b\t1 message waiting\npixel-8\t1 message waiting\n");

  const Ran unpaired = host_command({"unpair", "a b"});
  EXPECT_EQ(unpaired.status, 0) << show(unpaired);
  EXPECT_EQ(unpaired.out, "unpaired a b\n");
  const Ran again = host_command({"unpair", "a b"});
  EXPECT_EQ(again.status, 1) << show(again);
  EXPECT_EQ(again.err, "linkhost: state directory " + state_.string() +
                           " (from --state)\nlinkhost: no paired device named a b\n");

  // The running daemon no longer queues for the forgotten phone, and draining it registers
  // nothing.
  send_inbound(inbound_line("bob", "two") + "\n");
  ASSERT_TRUE(host->said("inbound from=bob spooled to 1 device(s)\n"));
  const auto drained = one<response::Drained>(phone(*host, {"drain", "a b"}));
  ASSERT_TRUE(drained);
  EXPECT_TRUE(drained->entries.empty());
  EXPECT_EQ(host_command({"devices"}).out, "pixel-8\t2 messages waiting\n");
}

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
  ASSERT_EQ(host_command({"unpair", "pixel-8"}).status, 0);
  pair(*host, "tablet");

  set_endpoint("news", "active");
  set_endpoint("sport", "active");
  auto follower = phone_running(*host, {"follow", "news"});
  ASSERT_TRUE(follower->started());
  const Ran ready = sim({"wait-followers", "news", "--count", "1"});
  ASSERT_EQ(ready.status, 0) << show(ready);
  const Ran beyond = phone(*host, {"follow", "sport"});
  EXPECT_EQ(beyond.status, 0) << show(beyond);
  EXPECT_EQ(deltas(beyond.out),
            std::vector<std::string>{R"({"error":"follow refused: this host follows at most 1 )"
                                     R"(endpoint(s) at once"})"});
  // A second phone joins the endpoint already followed.
  auto joined = phone_running(*host, {"follow", "news"});
  ASSERT_TRUE(joined->started());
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

}  // namespace
}  // namespace linkhost::e2e
