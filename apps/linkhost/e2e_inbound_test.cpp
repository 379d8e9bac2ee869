// End to end: messages from the network reach every phone's queue, through the inbound socket
// and the inbound command, across crashes and stops, acknowledged and never lost.
#include <gtest/gtest.h>

#include "e2e_fixture.hpp"

namespace linkhost::e2e {
namespace {

TEST_F(LinkhostE2eTest, InboundSocketLinesAreQueuedForEveryPhoneAndDrainedOnce) {
  auto host = start_host();
  ASSERT_TRUE(host);
  pair(*host, "pixel-8");
  pair(*host, "tablet");
  struct stat st {};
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
  std::vector<std::string> acks;
  {
    auto connection = Client::unix_socket(state_ / "inbound.sock");
    ASSERT_TRUE(connection.connected());
    const std::size_t cut = first.size() / 2;
    ASSERT_TRUE(connection.write(stream.substr(0, cut)));
    ASSERT_TRUE(connection.write(stream.substr(cut)));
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
  const std::string minted = alice->entries[0].msg_id.value_or("");
  EXPECT_EQ(minted.size(), 36u);
  EXPECT_EQ(acks[3], R"({"stored":")" + minted + R"("})");

  for (const char* device : {"pixel-8", "tablet"}) {
    SCOPED_TRACE(device);
    const auto drained = one<response::Drained>(phone(*host, {"drain", device}));
    ASSERT_TRUE(drained);
    ASSERT_EQ(drained->entries.size(), 2u);
    const auto& a = drained->entries[0];
    const auto& b = drained->entries[1];
    EXPECT_EQ(a.msg_id, "in-1");
    EXPECT_EQ(a.from, "bob");
    EXPECT_EQ(a.kind, "msg");
    EXPECT_EQ(a.body, "hello\nworld");
    EXPECT_EQ(a.json, R"({"msg-id":"in-1"})");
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

TEST_F(LinkhostE2eTest, InboundCommandMessagesAreQueuedAndDrainedOnce) {
  auto host = start_host({"--inbound-cmd", listen_command()});
  ASSERT_TRUE(host);
  pair(*host, "pixel-8");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"deliver", "mobile-gw", "--from", "carol", "--body", "first", "--json-payload",
            R"({"msg-id":"c-1"})"},
           {"deliver", "mobile-gw", "--from", "dave", "--type", "alert", "--body", "second"}}) {
    const Ran delivered = sim(args);
    ASSERT_EQ(delivered.status, 0) << show(delivered);
  }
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
  Running writer(vorn_sim_program,
                 {"listen", "mobile-gw", "--socket", (state_ / "inbound.sock").string()});
  auto deliver = [&](const std::string& id) {
    const Ran delivered = sim({"deliver", "mobile-gw", "--from", "carol", "--body", id,
                               "--json-payload", R"({"msg-id":")" + id + R"("})"});
    ASSERT_EQ(delivered.status, 0) << show(delivered);
  };
  deliver("c-1");
  deliver("c-2");
  ASSERT_TRUE(host->said("inbound from=carol spooled to 1 device(s)\n", 2));
  host->process.stop(SIGKILL);
  host.reset();
  deliver("c-3");
  host = start_host();
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->said("inbound from=carol spooled to 1 device(s)\n"));
  const auto carol = one<response::History>(phone(*host, {"history", "carol"}));
  ASSERT_TRUE(carol);
  std::vector<std::string> ids;
  for (const auto& e : carol->entries)
    ids.push_back(e.msg_id.value_or(""));
  EXPECT_EQ(ids, (std::vector<std::string>{"c-1", "c-2", "c-3"}));
}

// A writer that never reads its acknowledgements loses nothing and slows nobody: another writer
// gets its own acknowledgements meanwhile.
TEST_F(LinkhostE2eTest, InboundWritersThatNeverReadLoseNothingAndSlowNobody) {
  auto host = start_host();
  ASSERT_TRUE(host);
  pair(*host, "pixel-8");
  constexpr int silent_lines = 3000;
  auto silent = Client::unix_socket(state_ / "inbound.sock");
  ASSERT_TRUE(silent.connected());
  std::string burst;
  for (int i = 0; i < silent_lines; ++i)
    burst += inbound_line("bob", "n" + std::to_string(i),
                          R"({"msg-id":"s-)" + std::to_string(i) + R"("})") +
             "\n";
  ASSERT_TRUE(silent.write(burst));

  auto reader = Client::unix_socket(state_ / "inbound.sock");
  ASSERT_TRUE(reader.connected());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(reader.write(
        inbound_line("alice", "r", R"({"msg-id":"r-)" + std::to_string(i) + R"("})") + "\n"));
    EXPECT_EQ(reader.read_line(), R"({"stored":"r-)" + std::to_string(i) + R"("})");
  }
  ASSERT_TRUE(host->said("inbound from=bob spooled to 1 device(s)\n", silent_lines));
  EXPECT_EQ(host_command({"devices"}).out,
            "pixel-8\t" + std::to_string(silent_lines + 5) + " messages waiting\n");
}

// A line longer than a frame could not be delivered: it is refused at the door, before it is
// whole, and ends its connection; what came before it is stored, and other writers go on.
TEST_F(LinkhostE2eTest, LinesTooLongForAFrameAreRefusedAtTheDoor) {
  auto host = start_host();
  ASSERT_TRUE(host);
  pair(*host, "pixel-8");
  auto longer = Client::unix_socket(state_ / "inbound.sock");
  ASSERT_TRUE(longer.connected());
  longer.write(inbound_line("bob", "small", R"({"msg-id":"small"})") + "\n" +
               inbound_line("bob", std::string(link_proto::frame_limit, 'x')) + "\n" +
               inbound_line("bob", "after", R"({"msg-id":"after"})") + "\n");
  EXPECT_EQ(longer.read_line(), R"({"stored":"small"})");
  EXPECT_EQ(longer.read_line(), R"({"refused":"line longer than )" +
                                    std::to_string(link_proto::frame_limit) + R"( bytes"})");
  EXPECT_TRUE(longer.ends_within());
  EXPECT_TRUE(
      host->said("inbound line from the inbound socket refused, and its connection "
                 "closed: line longer than "));
  auto next = Client::unix_socket(state_ / "inbound.sock");
  ASSERT_TRUE(next.connected());
  ASSERT_TRUE(next.write(inbound_line("bob", "next", R"({"msg-id":"next"})") + "\n"));
  EXPECT_EQ(next.read_line(), R"({"stored":"next"})");

  const auto history = one<response::History>(phone(*host, {"history", "bob"}));
  ASSERT_TRUE(history);
  ASSERT_EQ(history->entries.size(), 2u);
  EXPECT_EQ(history->entries[0].msg_id, "small");
  EXPECT_EQ(history->entries[1].msg_id, "next");
}

// Bytes held in lines not yet whole count against --max-pending-bytes: a writer whose line would
// pass it waits, and is refused and closed once it waited the frame timeout; once the budget is
// free again lines are taken as before.
TEST_F(LinkhostE2eTest, UnfinishedInboundLinesAreBoundedByThePendingBudget) {
  auto host = start_host({"--max-pending-bytes", "200000", "--frame-timeout", "1"});
  ASSERT_TRUE(host);
  pair(*host, "pixel-8");
  auto holder = Client::unix_socket(state_ / "inbound.sock");
  ASSERT_TRUE(holder.connected());
  ASSERT_TRUE(holder.write(std::string(150'000, ' ')));  // a line begun, never ended
  std::this_thread::sleep_for(300ms);                    // read before the next writer's
  auto starved = Client::unix_socket(state_ / "inbound.sock");
  ASSERT_TRUE(starved.connected());
  ASSERT_TRUE(starved.write(std::string(100'000, ' ')));
  EXPECT_EQ(starved.read_line(std::chrono::seconds(10)),
            R"({"refused":"the host holds as many bytes of unfinished messages as it may"})");
  EXPECT_TRUE(starved.ends_within());
  holder.shutdown_write();  // its blank last line is taken and skipped
  EXPECT_TRUE(holder.ends_within());

  auto writer = Client::unix_socket(state_ / "inbound.sock");
  ASSERT_TRUE(writer.connected());
  const std::string line = inbound_line("bob", std::string(150'000, 'y'), R"({"msg-id":"y"})");
  ASSERT_TRUE(writer.write(line + "\n"));
  EXPECT_EQ(writer.read_line(), R"({"stored":"y"})");
}

// On SIGTERM the host stops reading, routes and acknowledges what it read, and ends in time:
// every message acknowledged as stored is there after a restart.
TEST_F(LinkhostE2eTest, AStopAcknowledgesWhatWasReadAndKeepsEveryAcknowledgedMessage) {
  std::set<std::string> stored;
  {
    auto host = start_host();
    ASSERT_TRUE(host);
    pair(*host, "pixel-8");
    auto connection = Client::unix_socket(state_ / "inbound.sock");
    ASSERT_TRUE(connection.connected());
    std::string burst;
    for (int i = 0; i < 400; ++i)
      burst += inbound_line("bob", "x", R"({"msg-id":"t-)" + std::to_string(i) + R"("})") + "\n";
    ASSERT_TRUE(connection.write(burst));
    ASSERT_TRUE(connection.read_line());  // the host is routing
    ::kill(host->process.pid(), SIGTERM);
    while (auto ack = connection.read_line()) {
      if (!ack->starts_with(R"({"stored":")")) continue;
      stored.insert(ack->substr(11, ack->size() - 13));
    }
    const auto status = host->process.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(exited_with(*status, 0)) << describe_status(*status);
  }
  auto host = start_host();
  ASSERT_TRUE(host);
  std::set<std::string> kept;
  for (;;) {
    const auto drained = one<response::Drained>(phone(*host, {"drain", "pixel-8"}));
    ASSERT_TRUE(drained);
    if (drained->entries.empty()) break;
    for (const auto& e : drained->entries)
      kept.insert(e.msg_id.value_or(""));
  }
  for (const auto& id : stored)
    EXPECT_TRUE(kept.contains(id)) << id << " was acknowledged but is gone";
  EXPECT_GE(stored.size(), 1u);
}

// Names too long for a file name of their own: a 1,000-byte sender's message is logged, queued
// and drained, and a device with a 1,000-byte name pairs, is listed as given, drains and unpairs.
TEST_F(LinkhostE2eTest, SendersAndDevicesWithNamesOfAnyLengthDeliverDrainAndUnpair) {
  const std::string sender(1000, 's');
  const std::string device = "phone " + std::string(994, 'd');
  auto host = start_host();
  ASSERT_TRUE(host);
  pair(*host, device);
  pair(*host, "pixel-8");
  send_inbound(inbound_line(sender, "from afar", R"({"msg-id":"long-1"})") + "\n");
  ASSERT_TRUE(host->said("inbound from=" + sender + " spooled to 2 device(s)\n"));

  const auto history = one<response::History>(phone(*host, {"history", sender}));
  ASSERT_TRUE(history);
  ASSERT_EQ(history->entries.size(), 1u);
  EXPECT_EQ(history->entries[0].msg_id, "long-1");
  EXPECT_EQ(host_command({"devices"}).out,
            device + "\t1 message waiting\npixel-8\t1 message waiting\n");
  const auto drained = one<response::Drained>(phone(*host, {"drain", device}));
  ASSERT_TRUE(drained);
  ASSERT_EQ(drained->entries.size(), 1u);
  EXPECT_EQ(drained->entries[0].from, sender);
  EXPECT_EQ(drained->entries[0].body, "from afar");

  const Ran unpaired = host_command({"unpair", device});
  EXPECT_EQ(unpaired.status, 0) << show(unpaired);
  EXPECT_EQ(host_command({"devices"}).out, "pixel-8\t1 message waiting\n");
  for (const auto& entry : fs::directory_iterator(state_ / "spool"))
    EXPECT_NE(entry.path().extension(), ".name") << "the name went with the queue";
}

// A state directory whose sender's log was deleted by hand and whose queue is long: the host
// listens at once, recovery looks only at the end of the queue and makes no log again, and what
// a crash left queued but not logged for a sender whose log exists is still completed.
TEST_F(LinkhostE2eTest, StartUpRecoveryIsBoundedAndMakesNoDeletedLogAgain) {
  {
    auto host = start_host();
    ASSERT_TRUE(host);
    pair(*host, "pixel-8");
    send_inbound(inbound_line("bob", "one") + "\n" + inbound_line("alice", "two") + "\n");
    ASSERT_TRUE(host->said("spooled to 1 device(s)\n", 2));
    const auto stopped = host->process.stop(SIGTERM);
    ASSERT_TRUE(stopped);
  }
  fs::remove(state_ / "history" / "bob.jsonl");
  std::string lines;
  for (int i = 0; i < 40'000; ++i)
    lines += link_proto::encode(link_proto::SpoolEntry{"bob-" + std::to_string(i), 5, "bob", "msg",
                                                       "x", std::nullopt}) +
             "\n";
  // A crash between queueing and logging: the last entries of the queue, alice's log lacking them.
  for (int i = 0; i < 3; ++i)
    lines += link_proto::encode(link_proto::SpoolEntry{"alice-" + std::to_string(i), 6, "alice",
                                                       "msg", "y", std::nullopt}) +
             "\n";
  ASSERT_TRUE(files::append_lines(state_ / "spool" / "pixel-8.jsonl", lines, false));

  auto host = start_host();
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->said("start-up recovery checked 1 queue(s) in "));
  const std::string err = host->process.err();
  EXPECT_LT(err.find("listening on"), err.find("start-up recovery")) << err;
  EXPECT_EQ(occurrences(err, "finished routing msg_id alice-"), 3u) << err;
  EXPECT_EQ(occurrences(err, "from bob"), 0u) << err;
  EXPECT_FALSE(fs::exists(state_ / "history" / "bob.jsonl")) << "a deleted log is not made again";
  const auto alice = one<response::History>(phone(*host, {"history", "alice"}));
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->entries.size(), 4u);
  // Inbound messages are taken once recovery is done.
  send_inbound(inbound_line("carol", "three") + "\n");
  EXPECT_TRUE(host->said("inbound from=carol spooled to 1 device(s)\n"));
}

}  // namespace
}  // namespace linkhost::e2e
