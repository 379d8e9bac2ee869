// End to end: the daemon as a process: its state directories, start-up failures, stops, limits
// on runs and connections, deadlines, and the subcommands and usage of every program.
#include <gtest/gtest.h>

#include <charconv>

#include "e2e_fixture.hpp"

namespace linkhost::e2e {
namespace {

// Sets environment variables (nothing: unset) for one scope; the children a test starts inherit
// them.
class Environment {
 public:
  Environment(std::initializer_list<std::pair<std::string, std::optional<std::string>>> values) {
    for (const auto& [name, value] : values) {
      const char* before = std::getenv(name.c_str());
      saved_.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
      set(name, value);
    }
  }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;
  ~Environment() {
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

// State directories left open to others are made owner-only at start, with one line each.
TEST_F(LinkhostE2eTest, StateDirectoriesOpenToOthersAreMadeOwnerOnly) {
  ASSERT_TRUE(files::make_dirs(state_ / "spool"));
  ::chmod(state_.c_str(), 0755);
  ::chmod((state_ / "spool").c_str(), 0770);
  auto host = start_host();
  ASSERT_TRUE(host);
  EXPECT_TRUE(host->said("permissions of " + state_.string() + " tightened from 0755 to 0700"));
  EXPECT_TRUE(
      host->said("permissions of " + (state_ / "spool").string() + " tightened from 0770 to 0700"));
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
  const fs::path target = dir_.path() / "target";
  ASSERT_TRUE(files::replace_file(target, "keep me\n"));
  fs::create_symlink(target, state_ / "spool" / "planted.jsonl");
  fs::create_symlink(target, state_ / "history" / "mallory.jsonl");
  auto connection = Client::unix_socket(state_ / "inbound.sock");
  ASSERT_TRUE(connection.connected());
  ASSERT_TRUE(connection.write(inbound_line("bob", "hi", R"({"msg-id":"b-1"})") + "\n" +
                               inbound_line("mallory", "hi", R"({"msg-id":"m-1"})") + "\n"));
  EXPECT_EQ(connection.read_line(), R"({"stored":"b-1"})");
  const auto refused = connection.read_line();
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("is a symbolic link"), std::string::npos) << *refused;
  EXPECT_TRUE(host->said("spool of device planted is not a regular file; not queued there\n"));
  EXPECT_TRUE(host->said("inbound from=bob spooled to 1 device(s)\n"));
  auto text = files::read_file(target);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "keep me\n");
  const Ran devices = host_command({"devices"});
  EXPECT_NE(devices.out.find("planted\t(unreadable: "), std::string::npos) << devices.out;
}

TEST_F(LinkhostE2eTest, AStopBySignalLeavesNoChildBehind) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(::strsignal(signal));
    auto host = start_host({"--inbound-cmd", listen_command()});
    ASSERT_TRUE(host);
    set_endpoint("news", "active");
    // The inbound command runs: a message delivered through it arrives.
    const Ran delivered = sim({"deliver", "mobile-gw", "--from", "carol", "--body", "hi"});
    ASSERT_EQ(delivered.status, 0) << show(delivered);
    ASSERT_TRUE(host->said("inbound from=carol spooled to 0 device(s)\n"));
    auto follower = phone_running(*host, {"follow", "news"});
    ASSERT_TRUE(follower->started());
    const Ran ready = sim({"wait-followers", "news", "--count", "1"});
    ASSERT_EQ(ready.status, 0) << show(ready);

    const auto children = children_of(host->process.pid());
    auto started = [&](std::string_view what) {
      return std::any_of(children.begin(), children.end(), [&](const ProcessInfo& child) {
        return child.command.find(what) != std::string::npos;
      });
    };
    ASSERT_TRUE(started("listen mobile-gw"));
    ASSERT_TRUE(started("digest news --follow"));

    const auto status = host->process.stop(signal);
    ASSERT_TRUE(status) << "linkhost still runs";
    EXPECT_TRUE(exited_with(*status, 0)) << describe_status(*status);
    for (const auto& child : children) {
      if (!still_running(child)) continue;
      ADD_FAILURE() << "still running: " << child.command;
      signal_group(child.pid, SIGKILL);
    }
    EXPECT_FALSE(fs::exists(state_ / "inbound.sock"));
    // The follow ended with the host, and the phone saw its stream end and said so.
    const auto phone_status = follower->wait_exit();
    ASSERT_TRUE(phone_status);
    EXPECT_TRUE(exited_with(*phone_status, 0)) << describe_status(*phone_status);
    EXPECT_TRUE(follower->wait_for([](const std::string&, const std::string& err) {
      return err == "linkphone: the host ended the follow of news\n";
    })) << follower->err();
  }
}

TEST_F(LinkhostE2eTest, AStartUpFailureSaysWhatFailedInOneLine) {
  auto running = start_host();
  ASSERT_TRUE(running);
  // A port that is taken.
  const std::string taken = running->where;

  const fs::path short_key = dir_.path() / "short-key";
  ASSERT_TRUE(files::make_dirs(short_key));
  ASSERT_TRUE(files::replace_file(short_key / "link.key", std::string(31, 'k')));
  const fs::path not_a_dir = dir_.path() / "a-file";
  ASSERT_TRUE(files::replace_file(not_a_dir, "x"));

  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string says;
  };
  const fs::path fresh = dir_.path() / "fresh";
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

TEST_F(LinkhostE2eTest, VornRunsAreLimitedAndAStopAnswersTheLineAndEndsWithinTheBound) {
  const fs::path started = dir_.path() / "started";
  const std::string sleepy = script("sleepy-vorn", "touch '" + started.string() + "'\nsleep 60");
  auto host = start_host({"--plaintext", "--vorn", sleepy, "--max-vorn-runs", "1"});
  ASSERT_TRUE(host);
  const std::string send = frame_of(request::Send{host->qr.token, "bob", "me", "{}", "hi"});
  std::vector<Client> senders;
  senders.push_back(Client::tcp(host->port));
  ASSERT_TRUE(senders.back().write(send));
  ASSERT_TRUE(eventually([&] { return fs::exists(started); }));
  for (int i = 0; i < 5; ++i) {
    senders.push_back(Client::tcp(host->port));
    ASSERT_TRUE(senders.back().write(send));
  }
  // One run and a line of four: one of the five later sends is refused at once.
  std::optional<std::size_t> refused;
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
  auto pinger = Client::tcp(host->port);
  ASSERT_TRUE(pinger.write(frame_of(request::Ping{host->qr.token})));
  EXPECT_EQ(pinger.read_frame(), pong);

  const auto children = children_of(host->process.pid());
  const auto stop_began = Clock::now();
  const auto stopped = host->process.stop(SIGTERM);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(exited_with(*stopped, 0)) << describe_status(*stopped);
  EXPECT_LT(Clock::now() - stop_began, 10s);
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
  auto host = start_host({"--plaintext", "--frame-timeout", "1", "--idle-timeout", "2"});
  ASSERT_TRUE(host);
  set_endpoint("news", "active");
  auto follower = phone_running(*host, {"follow", "news"});
  const Ran ready = sim({"wait-followers", "news", "--count", "1"});
  ASSERT_EQ(ready.status, 0) << show(ready);
  // A frame begun and not finished, and a connection that never says anything.
  auto stalled = Client::tcp(host->port);
  ASSERT_TRUE(stalled.write(std::string("\0\0", 2)));
  auto silent = Client::tcp(host->port);
  // A connection that asks something every half second is never idle for long.
  auto busy = Client::tcp(host->port);
  const auto start = Clock::now();
  while (Clock::now() - start < 3s) {
    ASSERT_TRUE(busy.write(frame_of(request::Ping{host->qr.token})));
    ASSERT_EQ(busy.read_frame(), pong);
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(stalled.ends_within(1s));
  EXPECT_TRUE(silent.ends_within(1s));
  // The follow outlived the idle timeout and still delivers.
  const std::string line = post("news", "after the idle timeout");
  EXPECT_TRUE(follower->wait_for([&](const std::string& out, const std::string&) {
    const auto got = deltas(out);
    return !got.empty() && got.back() == line;
  })) << follower->out();
}

// Connections that present no credential cannot hold the host's slots: a few at once, fewer from
// one address, each for the auth timeout at most, a new one taking the place of the oldest. A
// flood of them from many addresses leaves pairing and a paired phone working.
TEST_F(LinkhostE2eTest, TokenlessConnectionsLeavePairingAndPairedPhonesWorking) {
  auto host = start_host({"--plaintext", "--max-connections", "40", "--max-unauthenticated", "16",
                          "--auth-timeout", "5"});
  ASSERT_TRUE(host);
  pair(*host, "pixel-8");
  auto kept = Client::tcp(host->port);
  ASSERT_TRUE(kept.write(frame_of(request::Ping{host->qr.token})));
  ASSERT_EQ(kept.read_frame(), pong);

  // Ten from one address: the two oldest make room for the last two.
  std::vector<Client> same;
  for (int i = 0; i < 10; ++i) {
    same.push_back(Client::tcp_from(host->port, "127.0.0.2"));
    ASSERT_TRUE(same.back().connected());
  }
  EXPECT_TRUE(same[0].ends_within(1s));
  EXPECT_TRUE(same[1].ends_within(1s));
  EXPECT_FALSE(same[9].ends_within(200ms));

  // A hundred from 25 addresses, some with a frame begun.
  std::vector<Client> flood;
  for (int i = 0; i < 100; ++i) {
    flood.push_back(Client::tcp_from(host->port, "127.1." + std::to_string(i % 25) + ".1"));
    if (i % 2 == 0) flood.back().write(std::string("\0\0", 2));
  }
  const Ran paired = phone(*host, {"pair", "pixel-9"});
  EXPECT_EQ(paired.status, 0) << show(paired);
  ASSERT_TRUE(kept.write(frame_of(request::Ping{host->qr.token})));
  EXPECT_EQ(kept.read_frame(), pong);
  const Ran pinged = phone(*host, {"ping"});
  EXPECT_EQ(pinged.status, 0) << show(pinged);
  EXPECT_TRUE(host->said("presented no credential, to make room for a new one"));

  // One that says nothing is closed at the auth timeout.
  auto silent = Client::tcp_from(host->port, "127.0.0.3");
  ASSERT_TRUE(silent.connected());
  EXPECT_FALSE(silent.ends_within(1s));
  EXPECT_TRUE(silent.ends_within(10s));
  // The paired phone's connection outlived it.
  ASSERT_TRUE(kept.write(frame_of(request::Ping{host->qr.token})));
  EXPECT_EQ(kept.read_frame(), pong);
}

TEST_F(LinkhostE2eTest, ConnectionsBeyondTheLimitAreClosedAtOnceWithOneLine) {
  auto host = start_host({"--plaintext", "--max-connections", "2"});
  ASSERT_TRUE(host);
  std::vector<Client> open;
  for (int i = 0; i < 2; ++i) {
    open.push_back(Client::tcp(host->port));
    ASSERT_TRUE(open.back().write(frame_of(request::Ping{host->qr.token})));
    ASSERT_EQ(open.back().read_frame(), pong);
  }
  for (int i = 0; i < 5; ++i) {
    auto refused = Client::tcp(host->port);
    EXPECT_TRUE(refused.ends_within());
  }
  EXPECT_TRUE(host->said("phone connection refused: 2 connections are open"));
  // The refusals of that second make one line.
  EXPECT_EQ(occurrences(host->process.err(), "phone connection refused"), 1u)
      << host->process.err();
  // A place freed is a place taken.
  open.pop_back();
  EXPECT_TRUE(eventually([&] {
    auto again = Client::tcp(host->port);
    return again.write(frame_of(request::Ping{host->qr.token})) && again.read_frame() == pong;
  }));
}

// The user and system CPU time the process has used.
std::chrono::milliseconds cpu_time(pid_t pid) {
  auto stat = files::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return {};
  std::string_view rest = std::string_view(*stat).substr(stat->rfind(')') + 2);
  // utime and stime are fields 14 and 15 of proc(5), the 12th and 13th after the command.
  for (int i = 0; i < 11; ++i)
    rest.remove_prefix(rest.find(' ') + 1);
  long user = 0, system = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), user);
  std::from_chars(end + 1, rest.data() + rest.size(), system);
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
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit few = saved;
    few.rlim_cur = 40;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
    host = start_host({"--plaintext"});
    ::setrlimit(RLIMIT_NOFILE, &saved);
  }
  ASSERT_TRUE(host);
  std::deque<Client> phones;
  // From 40 addresses: from one, the connections without a credential would replace each other.
  for (int i = 0; i < 40; ++i)
    phones.push_back(Client::tcp_from(host->port, "127.0.3." + std::to_string(i + 1)));
  ASSERT_TRUE(host->said("accepting phones failed: "));
  auto writer = Client::unix_socket(state_ / "inbound.sock");
  ASSERT_TRUE(host->said("inbound accept failed: "));
  const auto cpu_before = cpu_time(host->process.pid());
  std::this_thread::sleep_for(2s);
  // Neither loop spins: a line a second at most, and little CPU.
  const std::string err = host->process.err();
  EXPECT_LE(occurrences(err, "accepting phones failed: "), 4u) << err;
  EXPECT_LE(occurrences(err, "inbound accept failed: "), 4u) << err;
  EXPECT_LT(cpu_time(host->process.pid()) - cpu_before, 500ms);
  // Once descriptors are free again, the connections that waited are served.
  for (int i = 0; i < 30; ++i)
    phones.pop_front();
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
  std::snprintf(local, sizeof local, ":%04X ", port);
  for (const auto& line : lines_of(*table)) {
    // "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when ..."
    std::istringstream fields(line);
    std::string slot, local_address, remote, state, queues, timer;
    fields >> slot >> local_address >> remote >> state >> queues >> timer;
    if ((local_address + " ").ends_with(local) && state == "01")
      timers.push_back(std::stoi(timer.substr(0, timer.find(':')), nullptr, 16));
  }
  return timers;
}

TEST_F(LinkhostE2eTest, PhoneConnectionsHaveKeepAlive) {
  auto host = start_host({"--plaintext"});
  ASSERT_TRUE(host);
  auto phone = Client::tcp(host->port);
  ASSERT_TRUE(phone.write(frame_of(request::Ping{host->qr.token})));
  ASSERT_EQ(phone.read_frame(), pong);
  EXPECT_EQ(server_side_timers(host->port), std::vector<int>{2});
}

TEST_F(LinkhostE2eTest, AMissingNetworkToolIsReportedAtStartAndEachFailureLogged) {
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
    EXPECT_LT(occurrences(host->process.err(), "vorn endpoint list failed"), 3u);
    const Ran sent = phone(*host, {"send", "ops", "--from", "me", "--body", "hi"});
    EXPECT_EQ(sent.status, 1) << show(sent);
    EXPECT_TRUE(host->said("vorn send to ops failed: cannot start no-such-vorn-tool"));
    EXPECT_EQ(phone(*host, {"digest", "ops"}).status, 1);
    EXPECT_TRUE(host->said("vorn endpoint digest ops failed: cannot start no-such-vorn-tool"));
  }
  // With the tool in place there is nothing to warn about.
  vorn_ = vorn_sim_program;
  auto host = start_host();
  ASSERT_TRUE(host);
  EXPECT_EQ(host->process.err().find("warning"), std::string::npos) << host->process.err();
}

TEST_F(LinkhostE2eTest, SubcommandsNameTheirStateDirectoryAndNeverCreateOne) {
  const fs::path never = dir_.path() / "never-started";
  const fs::path home = dir_.path() / "home";
  ASSERT_TRUE(files::make_dirs(home));
  const fs::path by_default = home / ".local" / "state" / "linkhost";
  struct Case {
    std::string what;
    std::vector<std::string> state_args;
    std::optional<std::string> env_state;
    fs::path looked_in;
    std::string source;
  };
  const Case cases[] = {
      {"--state", {"--state", never.string()}, std::nullopt, never, "from --state"},
      {"LINKHOST_STATE", {}, never.string(), never, "from LINKHOST_STATE"},
      {"the default", {}, std::nullopt, by_default, "the default"},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"devices"}, {"qr", "--no-qr"}, {"unpair", "pixel-8"}, {"rotate-token"}};
  for (const auto& c : cases) {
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
  const Ran devices = run(linkhost_program, {"devices"});
  EXPECT_EQ(devices.status, 0) << show(devices);
  EXPECT_EQ(devices.out, "pixel-8\t0 messages waiting\n");
  EXPECT_EQ(devices.err,
            "linkhost: state directory " + state_.string() + " (from LINKHOST_STATE)\n");
  const Ran qr = run(linkhost_program, {"qr", "--no-qr"});
  EXPECT_EQ(qr.out, host->payload + "\n");
}

TEST_F(LinkhostE2eTest, EveryProgramHasAVersionAndOneLineUsageErrors) {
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
    EXPECT_EQ(ran.status, 2) << show(ran);
    EXPECT_EQ(ran.err, c.err);
    EXPECT_TRUE(ran.out.empty()) << ran.out;
  }
}

}  // namespace
}  // namespace linkhost::e2e
