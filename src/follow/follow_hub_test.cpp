// The follow hub with child processes: one child per followed endpoint, shared by its
// subscribers, stopped when the last leaves, limited in number; channels fed by the caller.
#include "follow/follow_hub.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/asio.hpp"
#include "base/files.hpp"
#include "follow/follow_hub_test_support.hpp"

namespace linkhost {
namespace {

using namespace follow_test;

struct HubCase {
  std::string name;
  // Called with the test's own Scripts, so the path lies in that test's scratch directory. A
  // member pointer such as &Scripts::lines fits too, as std::function invokes it on its argument.
  std::function<std::string(Scripts&)> program;
  std::string endpoint;
  std::vector<std::string> items;  // what a subscriber gets, "end" last
  bool child_started;
  friend void PrintTo(const HubCase& c, std::ostream* os) { *os << c.name; }
};

// A program for the table: a stand-in written for the case.
std::function<std::string(Scripts&)> script(std::string name, std::string body) {
  // The file is written only when the test calls the returned function. The strings are captured
  // by value because the arguments of script() no longer exist by then.
  return [name, body](Scripts& scripts) { return scripts.script(name, body); };
}

const std::vector<HubCase>& hub_cases() {
  // The rows fix when an error line precedes the end: for a refused name, a failed start, an
  // overlong line, or a child that fails before its first line. In that last case the first line
  // of its error output is quoted without surrounding blanks, so "  no endpoint named alice " is
  // trimmed and "second" is dropped. A child that prints {"n":1} and then exits with status 2
  // gives just that line and the end.
  static const std::vector<HubCase> cases = {
      {"child_lines_then_end",
       &Scripts::lines,
       "alice",
       {"{\"n\":1}", "{\"n\":2}", "  {\"n\":3}  ", "{\"n\":4}", "end"},
       true},
      {"missing_program",
       &Scripts::missing,
       "alice",
       {"{\"error\":\"spawn digest --follow: No such file or directory\"}", "end"},
       false},
      {"program_not_executable",
       &Scripts::not_executable,
       "alice",
       {"{\"error\":\"spawn digest --follow: Permission denied\"}", "end"},
       false},
      {"endpoint_read_as_an_option",
       &Scripts::forever,
       "--help",
       {"{\"error\":\"invalid endpoint name: --help\"}", "end"},
       false},
      {"endpoint_read_as_an_option_escaped",
       &Scripts::forever,
       "-\"q\\\n",
       {"{\"error\":\"invalid endpoint name: -\\\"q\\\\\\n\"}", "end"},
       false},
      {"endpoint_with_a_nul_byte",
       &Scripts::forever,
       std::string("a\0b", 3),
       {R"({"error":"invalid endpoint name: a\u0000b"})", "end"},
       false},
      {"child_fails_before_its_first_line",
       script("fails", "echo '  no endpoint named alice ' >&2; echo second >&2; exit 3"),
       "alice",
       {R"({"error":"digest --follow exited with status 3: no endpoint named alice"})", "end"},
       true},
      {"child_fails_silently_before_its_first_line",
       script("fails-silently", "exit 4"),
       "alice",
       {R"({"error":"digest --follow exited with status 4"})", "end"},
       true},
      {"child_killed_before_its_first_line",
       script("killed", "kill -9 $$"),
       "alice",
       {R"x({"error":"digest --follow killed by signal 9 (Killed)"})x", "end"},
       true},
      {"child_ends_cleanly_without_a_line", script("quits", "exit 0"), "alice", {"end"}, true},
      {"child_fails_after_a_line",
       script("fails-later", "echo '{\"n\":1}'; echo oops >&2; exit 2"),
       "alice",
       {"{\"n\":1}", "end"},
       true},
      {"much_error_output_does_not_block_the_child",
       script("noisy", "head -c 300000 /dev/zero | tr '\\0' e >&2; echo '{\"n\":1}'"),
       "alice",
       {"{\"n\":1}", "end"},
       true},
      {"line_too_long_for_a_frame",
       script("long-line",
              "echo '{\"n\":1}'; head -c 2000000 /dev/zero | tr '\\0' x; echo; "
              "echo '{\"n\":2}'; exec sleep 60"),
       "alice",
       {"{\"n\":1}", too_long_line, "end"},
       true},
  };
  return cases;
}

class HubFollow : public ::testing::TestWithParam<HubCase> {};

asio::awaitable<void> subscribe_and_take(std::shared_ptr<FollowHub> hub, std::string endpoint,
                                         std::vector<std::string>& seen) {
  // The receiver lives until the coroutine returns, so the subscriber stays for the whole follow.
  auto rx = co_await hub->subscribe(endpoint);
  co_await take_until_end(rx, seen);
}

// A subscriber gets what the follow produced, then the end; the entry is gone by then, so a
// second subscribe makes a fresh attempt and gets the same.
TEST_P(HubFollow, SubscriberGetsTheFollowThenTheEnd) {
  const auto& c = GetParam();
  Scripts scripts;
  auto hub = FollowHub::create(c.program(scripts));
  asio::io_context context;
  std::vector<std::string> first, second;
  spawn_bounded(context.get_executor(), subscribe_and_take(hub, c.endpoint, first));
  run(context);
  // A context that has run out of work is stopped. Without the restart the second run would return
  // at once and leave the second list empty.
  context.restart();
  spawn_bounded(context.get_executor(), subscribe_and_take(hub, c.endpoint, second));
  run(context);
  EXPECT_EQ(first, c.items);
  EXPECT_EQ(second, c.items);
  // Each attempt that starts a child leaves one argument file, so two attempts leave two; a
  // refused name or a failed start leaves none.
  EXPECT_EQ(scripts.started().size(), c.child_started ? 2u : 0u);
}

INSTANTIATE_TEST_SUITE_P(FollowHub, HubFollow, ::testing::ValuesIn(hub_cases()),
                         [](const auto& info) { return info.param.name; });

struct TwoEndpoints {
  std::string alice, bob;
};

// Both receivers are held at the same time, so the two follows overlap. The raw lines are kept,
// rather than their stamps, so that a failed assertion can print them.
asio::awaitable<void> follow_two(std::shared_ptr<FollowHub> hub, TwoEndpoints& first_lines) {
  auto alice = co_await hub->subscribe("alice");
  auto bob = co_await hub->subscribe("bob");
  first_lines.alice = co_await next_line(alice);
  first_lines.bob = co_await next_line(bob);
  co_await hub->shutdown();
}

TEST(FollowHub, EachEndpointRunsItsOwnChildWithItsName) {
  Scripts scripts;
  auto hub = FollowHub::create(scripts.forever());
  asio::io_context context;
  TwoEndpoints lines;
  spawn_bounded(context.get_executor(), follow_two(hub, lines));
  run(context);
  const auto alice = stamp_of(lines.alice), bob = stamp_of(lines.bob);
  // An unreadable line gives pid -1. Stopping here keeps the later checks from comparing two such
  // values or looking for the arguments of a process that never was.
  ASSERT_GT(alice.pid, 0) << lines.alice;
  ASSERT_GT(bob.pid, 0) << lines.bob;
  EXPECT_NE(alice.pid, bob.pid);
  const auto args = [&](const char* endpoint) {
    // The recorded vector starts with "$0", the path of the script itself. For alice it is the
    // path, then endpoint, digest, alice, --follow, --json, in that order.
    return std::vector<std::string>{scripts.forever(), "endpoint", "digest",
                                    endpoint,          "--follow", "--json"};
  };
  EXPECT_EQ(scripts.args_of(alice.pid), args("alice"));
  EXPECT_EQ(scripts.args_of(bob.pid), args("bob"));
  EXPECT_EQ(scripts.started().size(), 2u);
}

// The stamps are named by who read them: a_at_b is the last line that a read while catching up
// with b's first one.
struct Sharing {
  Stamp first_of_a, first_of_b, a_at_b, second_of_b;
  std::vector<FollowHub::Followed> listed;  // while both follow
};

asio::awaitable<void> share_one_child(std::shared_ptr<FollowHub> hub, Sharing& s) {
  auto a = co_await hub->subscribe("alice");
  s.first_of_a = stamp_of(co_await next_line(a));
  auto b = co_await hub->subscribe("alice");
  s.first_of_b = stamp_of(co_await next_line(b));
  // Taken while both receivers are alive and before the shutdown, so the one entry should count
  // two followers.
  s.listed = hub->followed();
  // a goes on with the same lines: it reaches b's first one.
  for (int i = 0; i < 300; ++i) {
    s.a_at_b = stamp_of(co_await next_line(a));
    if (s.a_at_b.n < 0 || s.a_at_b.n >= s.first_of_b.n) break;
  }
  s.second_of_b = stamp_of(co_await next_line(b));
  co_await hub->shutdown();
}

TEST(FollowHub, SecondSubscriberSharesTheChildAndSeesOnlyLaterLines) {
  Scripts scripts;
  auto hub = FollowHub::create(scripts.forever());
  asio::io_context context;
  Sharing s;
  spawn_bounded(context.get_executor(), share_one_child(hub, s));
  run(context);
  ASSERT_GT(s.first_of_a.pid, 0);
  EXPECT_EQ(s.first_of_b.pid, s.first_of_a.pid);
  EXPECT_GT(s.first_of_b.n, s.first_of_a.n);  // the line a took came before b subscribed
  EXPECT_EQ(s.a_at_b.n, s.first_of_b.n);
  // Lines arriving while a caught up were kept for b, so its next one follows without a gap.
  EXPECT_EQ(s.second_of_b.n, s.first_of_b.n + 1);
  EXPECT_EQ(scripts.started().size(), 1u);
  ASSERT_EQ(s.listed.size(), 1u);
  EXPECT_EQ(s.listed[0].endpoint, "alice");
  EXPECT_EQ(s.listed[0].followers, 2u);
  EXPECT_EQ(s.listed[0].child, s.first_of_a.pid);
  EXPECT_TRUE(hub->followed().empty());  // after the shutdown
}

struct Left {
  int pid = -1;
  // One test stores here whether the first child went away in time, the other whether it was
  // already gone when the second subscriber got its line.
  bool stopped = false;
  int next_pid = -1;
};

asio::awaitable<void> leave_then_return(std::shared_ptr<FollowHub> hub, Left& left) {
  {
    // The inner block ends this receiver's life, which leaves the follow without subscribers. The
    // pid has to be read first, as it is the only handle on the child afterwards.
    auto rx = co_await hub->subscribe("alice");
    left.pid = stamp_of(co_await next_line(rx)).pid;
  }
  // Nobody listens now: the follow ends and its child is stopped and reaped, though the child
  // prints nothing more.
  left.stopped = co_await eventually_gone(left.pid);
  // The first child has been reaped by now, so this subscribe has to start another one, which
  // prints a pid of its own.
  auto rx = co_await hub->subscribe("alice");
  left.next_pid = stamp_of(co_await next_line(rx)).pid;
  co_await hub->shutdown();
}

TEST(FollowHub, FollowWhoseSubscribersLeftStopsItsChildAtOnce) {
  Scripts scripts;
  // This child prints one line and then sleeps, so no later send can reveal that nobody listens.
  // Its exec keeps the process, so the printed pid is also that of the sleep.
  auto hub = FollowHub::create(scripts.quiet());
  asio::io_context context;
  Left left;
  spawn_bounded(context.get_executor(), leave_then_return(hub, left));
  run(context);
  ASSERT_GT(left.pid, 0);
  // The polling gives up after 500 rounds of 10 ms, about five seconds. The child would sleep for
  // sixty, so true means that it was stopped and did not simply finish.
  EXPECT_TRUE(left.stopped);
  EXPECT_GT(left.next_pid, 0);
  EXPECT_NE(left.next_pid, left.pid);
  EXPECT_EQ(scripts.started().size(), 2u);
}

asio::awaitable<void> rejoin_as_the_last_leaves(std::shared_ptr<FollowHub> hub, Left& left) {
  {
    auto rx = co_await hub->subscribe("alice");
    left.pid = stamp_of(co_await next_line(rx)).pid;
  }
  // Joined before the follow task has noticed that its last subscriber left.
  auto rx = co_await hub->subscribe("alice");
  // The line comes from whichever child serves the endpoint now; the same pid as before means that
  // the follow was kept.
  left.next_pid = stamp_of(co_await next_line(rx)).pid;
  // Asked before the shutdown, which ends the child in either case.
  left.stopped = gone(left.pid);
  co_await hub->shutdown();
}

TEST(FollowHub, ASubscriberWhoJoinsAsTheLastLeavesKeepsTheFollow) {
  Scripts scripts;
  auto hub = FollowHub::create(scripts.forever());
  asio::io_context context;
  Left left;
  spawn_bounded(context.get_executor(), rejoin_as_the_last_leaves(hub, left));
  run(context);
  ASSERT_GT(left.pid, 0);
  EXPECT_EQ(left.next_pid, left.pid);
  EXPECT_FALSE(left.stopped);
  EXPECT_EQ(scripts.started().size(), 1u);
}

struct Limited {
  std::vector<std::string> refused;  // what a follow beyond the limit got
  // Equal pids mean that the second subscriber to alice joined the running child although the
  // limit was reached.
  int alice_pid = -1, alice_again_pid = -1;
  bool bob_stopped = false;
  int carol_pid = -1;
};

asio::awaitable<void> follow_up_to_the_limit(std::shared_ptr<FollowHub> hub, Limited& l) {
  // This receiver lives to the end of the coroutine, so alice holds one of the two places
  // throughout.
  auto alice = co_await hub->subscribe("alice");
  l.alice_pid = stamp_of(co_await next_line(alice)).pid;
  int bob_pid = -1;
  {
    // Bob takes the second place, so carol is refused. At the end of the block bob's only receiver
    // goes and his follow ends, while alice's continues through the receiver declared outside.
    auto bob = co_await hub->subscribe("bob");
    bob_pid = stamp_of(co_await next_line(bob)).pid;
    auto carol = co_await hub->subscribe("carol");
    co_await take_until_end(carol, l.refused);
    // A followed endpoint can still be joined.
    auto alice_again = co_await hub->subscribe("alice");
    l.alice_again_pid = stamp_of(co_await next_line(alice_again)).pid;
  }
  // Once bob's follow has ended there is room again (its task counts until just after the child
  // has been reaped).
  l.bob_stopped = co_await eventually_gone(bob_pid);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  // A refused attempt yields an error line, which stamp_of reads as pid -1, so the loop tries
  // again after 10 ms. It stops at the first real pid or after 100 attempts.
  for (int i = 0; i < 100 && l.carol_pid < 0; ++i) {
    auto carol = co_await hub->subscribe("carol");
    l.carol_pid = stamp_of(co_await next_line(carol)).pid;
    pause.expires_after(10ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_await hub->shutdown();
}

TEST(FollowHub, FollowsBeyondTheLimitGetAnErrorLine) {
  Scripts scripts;
  // The second argument is the limit on endpoints followed at once, the number quoted in the
  // refusal.
  auto hub = FollowHub::create(scripts.forever(), 2);
  asio::io_context context;
  Limited l;
  spawn_bounded(context.get_executor(), follow_up_to_the_limit(hub, l), 20s);
  run(context);
  EXPECT_EQ(l.refused,
            (std::vector<std::string>{R"({"error":"follow refused: this host follows at most 2 )"
                                      R"(endpoint(s) at once"})",
                                      "end"}));
  ASSERT_GT(l.alice_pid, 0);
  EXPECT_EQ(l.alice_again_pid, l.alice_pid);
  EXPECT_TRUE(l.bob_stopped);
  EXPECT_GT(l.carol_pid, 0);
  // Alice, bob and the carol that was let in. Refused attempts and the second subscriber to alice
  // start nothing.
  EXPECT_EQ(scripts.started().size(), 3u);
}

struct Replaced {
  int old_pid = -1;
  int new_pid = -1;
  // Read after the shutdown, when the first child must be gone even though another has taken its
  // place.
  bool old_gone_after = false;
};

// A child that ignores SIGTERM takes its whole grace period to be stopped; meanwhile a new
// subscriber gets a fresh follow at once instead of joining the dying channel.
asio::awaitable<void> return_while_old_child_stops(std::shared_ptr<FollowHub> hub, Replaced& r) {
  {
    auto rx = co_await hub->subscribe("alice");
    r.old_pid = stamp_of(co_await next_line(rx)).pid;
  }
  // The child's next line finds nobody: the follow ends and its child is asked to stop.
  asio::steady_timer pause(co_await asio::this_coro::executor, 200ms);
  // The child prints every 20 ms, so some ten lines fall into this pause and find no receiver.
  co_await pause.async_wait(asio::use_awaitable);
  auto rx = co_await hub->subscribe("alice");
  // next_line would wait up to five seconds and could hide a subscriber held up by the old child,
  // so the wait is limited to one second here.
  auto first = co_await receive_within(rx, 1s);
  if (first && std::holds_alternative<Line>(*first))
    r.new_pid = stamp_of(text_of(std::get<Line>(*first))).pid;
  // Shutdown has to wait for the replaced child as well as the current one, which is why the old
  // pid is checked only afterwards.
  co_await hub->shutdown();
  r.old_gone_after = gone(r.old_pid);
}

TEST(FollowHub, ANewSubscriberNeverJoinsAFollowThatIsStopping) {
  Scripts scripts;
  auto hub = FollowHub::create(scripts.stubborn());
  asio::io_context context;
  Replaced r;
  spawn_bounded(context.get_executor(), return_while_old_child_stops(hub, r));
  run(context);
  ASSERT_GT(r.old_pid, 0);
  EXPECT_GT(r.new_pid, 0) << "no line within a second of subscribing";
  EXPECT_NE(r.new_pid, r.old_pid);
  EXPECT_TRUE(r.old_gone_after);
}

// Shared by the attach tests, each of which fills only the fields it checks.
struct Attached {
  bool sent_to_nobody = true;
  bool sent = false;
  std::vector<std::string> seen;
  std::vector<std::string> replaced_follow;  // lines of the child after attach replaced it
};

asio::awaitable<void> attach_and_detach(std::shared_ptr<FollowHub> hub, std::string endpoint,
                                        Attached& a) {
  auto tx = co_await hub->attach(endpoint);
  // send returns false when the channel has no receiver. The line is not kept for later either:
  // "early" is absent from what the next subscriber sees.
  a.sent_to_nobody = !tx.send("early");
  auto rx = co_await hub->subscribe(endpoint);
  a.sent = tx.send("{\"from\":\"caller\"}");
  // Detaching takes the channel out of the hub but does not end it, as the receiver and the
  // caller's sender still belong together.
  co_await hub->detach(endpoint);
  (void)tx.send("after detach");  // the caller's sender still feeds its receivers
  // The receiver gets its end only when no sender is left. Keeping this one would make the wait
  // below finish with "timeout" instead of "end".
  tx = broadcast::Sender();
  co_await take_until_end(rx, a.seen);
}

class AttachedChannel : public ::testing::TestWithParam<std::string> {};

// A name beginning with "-" starts no child, but a caller-fed channel needs none.
TEST_P(AttachedChannel, IsFedByTheCallerUntilDetached) {
  Scripts scripts;
  auto hub = FollowHub::create(scripts.forever());
  asio::io_context context;
  Attached a;
  spawn_bounded(context.get_executor(), attach_and_detach(hub, GetParam(), a));
  run(context);
  EXPECT_TRUE(a.sent_to_nobody);
  EXPECT_TRUE(a.sent);
  EXPECT_EQ(a.seen, (std::vector<std::string>{"{\"from\":\"caller\"}", "after detach", "end"}));
  // Neither attach nor a subscribe to an attached endpoint starts the program, which is why a name
  // beginning with "-" is accepted here.
  EXPECT_TRUE(scripts.started().empty());
}

INSTANTIATE_TEST_SUITE_P(FollowHub, AttachedChannel, ::testing::Values("carol", "-carol"),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so "-carol"
                           // cannot name its own case and the index picks a name instead.
                           return info.index == 0 ? std::string("plain_name")
                                                  : std::string("name_read_as_an_option");
                         });

asio::awaitable<void> attach_over_running_follow(std::shared_ptr<FollowHub> hub, Attached& a) {
  auto followed = co_await hub->subscribe("alice");
  // The pid and counter seen before the attach are the baseline for judging the later lines.
  const auto first = stamp_of(co_await next_line(followed));
  auto tx = co_await hub->attach("alice");
  // Subscribing after the attach reaches the caller's channel, while the earlier receiver stays on
  // the child's.
  auto fed = co_await hub->subscribe("alice");
  a.sent = tx.send("caller");
  a.seen.push_back(co_await next_line(fed));
  // The replaced channel goes on with the child's lines.
  for (int i = 0; i < 2; ++i) {
    // A line counts as the child's if it has the same pid and a counter above the first one: after
    // n = 0, a line with n = 1 gives "child". An unreadable line has pid -1 and gives "other".
    const auto s = stamp_of(co_await next_line(followed));
    a.replaced_follow.push_back(s.pid == first.pid && s.n > first.n ? "child" : "other");
  }
  co_await hub->shutdown();
}

TEST(FollowHub, AttachReplacesTheEntryWhileTheFollowKeepsItsReceivers) {
  Scripts scripts;
  auto hub = FollowHub::create(scripts.forever());
  asio::io_context context;
  Attached a;
  spawn_bounded(context.get_executor(), attach_over_running_follow(hub, a));
  run(context);
  EXPECT_TRUE(a.sent);
  EXPECT_EQ(a.seen, std::vector<std::string>{"caller"});
  EXPECT_EQ(a.replaced_follow, (std::vector<std::string>{"child", "child"}));
  EXPECT_EQ(scripts.started().size(), 1u);
}

asio::awaitable<void> attach_then_follow_ends(std::shared_ptr<FollowHub> hub,
                                              const Scripts& scripts, Attached& a) {
  auto followed = co_await hub->subscribe("alice");
  // The child is still waiting for its gate file, so the attach surely comes before the follow
  // ends. Opening the gate first could let the follow finish early and leave nothing to replace.
  auto tx = co_await hub->attach("alice");
  scripts.open_gate();
  co_await take_until_end(followed, a.replaced_follow);
  // The follow has ended; the channel attach installed is still the endpoint's.
  auto rx = co_await hub->subscribe("alice");
  // This succeeds only if the new subscriber joined the attached channel; had the ending follow
  // removed the entry, the subscribe would have started a second child.
  a.sent = tx.send("caller");
  a.seen.push_back(co_await next_line(rx));
  co_await hub->shutdown();
}

TEST(FollowHub, AFollowThatEndsLeavesAChannelAttachedMeanwhile) {
  Scripts scripts;
  auto hub = FollowHub::create(scripts.gated());
  asio::io_context context;
  Attached a;
  spawn_bounded(context.get_executor(), attach_then_follow_ends(hub, scripts, a));
  run(context);
  // The child prints 200 lines in one burst and the receiver may miss some, so only the last item
  // is compared. The list must not be empty, as back() needs an element.
  ASSERT_FALSE(a.replaced_follow.empty());
  EXPECT_EQ(a.replaced_follow.back(), "end");
  EXPECT_TRUE(a.sent);
  EXPECT_EQ(a.seen, std::vector<std::string>{"caller"});
  EXPECT_EQ(scripts.started().size(), 1u) << "the later subscriber started no child";
}

}  // namespace
}  // namespace linkhost
