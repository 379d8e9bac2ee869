/*
 * Runs ProcessRunner against real child processes, mostly small shell scripts that the fixture
 * writes into a temporary directory. The cases cover what reaches the child, what comes back from
 * it, and how a run is cut short by its time limit, its output limit or a stop. Many of them end
 * by checking that this process has no children left, which works only while nothing else in the
 * test process starts any. The fixture's run helper folds a result through output_of, while tests
 * that need the separate streams, a small output limit or a shared runner use ProcessRunner
 * directly.
 */
#include "vorn/process_runner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

namespace linkhost {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string_view>;

// A temporary directory holding small shell scripts that stand in for the tool.
class ProcessRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable string and not a
    // constant.
    std::string tmpl = (fs::path(::testing::TempDir()) / "runner-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes an executable script and returns its path.
  std::string script(const std::string& name, const std::string& body) {
    const fs::path path = dir_ / name;
    // The stream is a temporary that closes at the end of this statement. The script must be fully
    // written and no longer open for writing when it is executed, since Linux refuses to execute a
    // file that is open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  Result<std::string> run(const std::string& program, Args args,
                          std::optional<std::string_view> input = std::nullopt,
                          std::chrono::milliseconds limit = 30s) {
    // The temporary runner is enough because run blocks until the child has ended.
    return output_of(ProcessRunner(program, limit).run(args, input));
  }

  fs::path dir_;
};

// No child of this process is left, reaped or not.
void expect_no_children() {
  errno = 0;
  // With WNOHANG, waitpid gives 0 for a child still running and a process id for one that ended
  // unreaped. Only -1 with ECHILD means there are none.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProcessRunnerTest, HandsEachArgumentOverUnchanged) {
  // The brackets make the argument boundaries visible: "two words" must stay one argument, and the
  // empty one must show up as "[]".
  const auto echo = script("args", R"(for a in "$@"; do printf '[%s]\n' "$a"; done)");
  // A shell would expand $HOME, the backquotes and the star, so an unchanged payload shows that
  // none came between.
  const std::string payload = R"({"text": "it's \"quoted\"; $HOME `x` *", "n": [1, 2]})";
  auto got = run(echo, {"send", "two words", "", payload, "--flag", "ünï"});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "[send]\n[two words]\n[]\n[" + payload + "]\n[--flag]\n[ünï]\n");
  expect_no_children();
}

TEST_F(ProcessRunnerTest, AnArgumentWithANulByteRunsNothing) {
  const fs::path marker = dir_ / "ran";
  const auto touch = script("touch", "touch '" + marker.string() + "'");
  using namespace std::string_view_literals;
  // The sv suffix keeps the length at 11 characters; built from a plain literal the view would
  // stop at the NUL and hold just "ops". Arguments are numbered from 1, so this one is argument 2.
  auto got = run(touch, {"send", "ops\0--extra"sv});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "cannot run " + touch + ": argument 2 contains a NUL byte");
  // The script's only effect is to create the marker, so its absence shows that the script did not
  // run.
  EXPECT_FALSE(fs::exists(marker));
  // The input text is not a command line and may hold any byte.
  EXPECT_EQ(run("/bin/cat", {}, "a\0b"sv), "a\0b"sv);
}

TEST_F(ProcessRunnerTest, FeedsTheInputWhileReadingLargeOutput) {
  // Far beyond any pipe buffer in both directions, within the output limit: a runner that
  // writes all input before reading would block forever.
  std::string body(1 << 20, 'x');
  for (std::size_t i = 0; i < body.size(); i += 1000)
    body[i] = '\n';
  // The body is 1,048,576 bytes, below the default limit of 1,114,112, so the limit does not
  // interfere.
  auto got = run("/bin/cat", {}, body);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, body);

  // Standard error is filled while standard output is still open. A runner that read one stream to
  // its end before turning to the other would leave the child blocked on the full pipe.
  const auto both =
      script("both", "cat; cat /dev/null; head -c 1000000 /dev/zero | tr '\\0' e >&2");
  got = run(both, {}, body);
  ASSERT_TRUE(got) << got.error().message;
  // The million bytes on standard error are absent here because output_of gives only standard
  // output for a successful run.
  EXPECT_EQ(got->size(), body.size());
}

TEST_F(ProcessRunnerTest, InputAbsentOrEmptyReadsAsEndOfFile) {
  // The two take different routes: an absent input connects the null device, an empty one makes a
  // pipe that is closed without a write. The child sees the end of its input at once in both.
  EXPECT_EQ(run("/bin/cat", {}), "");
  EXPECT_EQ(run("/bin/cat", {}, ""), "");
}

TEST_F(ProcessRunnerTest, AChildThatIgnoresItsInputDoesNotHurtTheHost) {
  // Writing to a pipe nobody reads raises SIGPIPE, which must not end the test process.
  const auto quick = script("quick", "echo SENT:bob");
  // Eight MiB do not fit in a pipe, so the write is still unfinished when the script exits. The
  // broken pipe ends only the feeding; the run is judged by its exit status and output.
  auto got = run(quick, {}, std::string(8 << 20, 'y'));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "SENT:bob\n");
  expect_no_children();
}

TEST_F(ProcessRunnerTest, AFailedRunReportsFirstOutputLineThenErrorOutputThenHowItEnded) {
  struct Case {
    std::string body;
    std::string want;
  };
  // "{}" stands for the script's path, known only once it is written. The first case loses "second
  // line", since a failed run keeps one output line, while the usage case keeps both lines of
  // standard error. The last script kills its own shell, so it ends by a signal and has no exit
  // status to report.
  const Case cases[] = {
      {"printf 'NO_PERCH:bob\\nsecond line\\n'; echo 'no such endpoint' >&2; exit 3",
       "NO_PERCH:bob\nno such endpoint\n{} exited with status 3"},
      {"echo 'bad flag' >&2; echo 'usage: vorn ...' >&2; exit 2",
       "bad flag\nusage: vorn ...\n{} exited with status 2"},
      {"printf 'QUEUED:bob'; exit 1", "QUEUED:bob\n{} exited with status 1"},
      {"exit 9", "{} exited with status 9"},
      {"kill -9 $$", "{} killed by signal 9 (Killed)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto program = script("fail" + std::to_string(n++), c.body);
    auto got = run(program, {"send", "bob"}, "body");
    ASSERT_FALSE(got) << c.body;
    std::string want = c.want;
    want.replace(want.find("{}"), 2, program);
    EXPECT_EQ(got.error().message, want);
  }
  expect_no_children();
}

// The run itself comes back as its parts: both streams whole and the wait status.
TEST_F(ProcessRunnerTest, ARunGivesBothStreamsAndTheStatus) {
  const auto program =
      script("parts", "printf 'NO_PERCH:bob\\nmore\\n'; echo 'no such' >&2; exit 3");
  // Calls the runner directly, because the fixture's helper would fold the parts into one error
  // text.
  auto got = ProcessRunner(program, 30s).run(Args{"send"}, "body");
  // A non-zero exit still counts as a result here: the Result holds a ToolRun, and the failure
  // sits inside it.
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->out, "NO_PERCH:bob\nmore\n");
  EXPECT_EQ(got->err, "no such\n");
  // The status is the raw wait status, so the 3 has to be taken out with the wait macros.
  EXPECT_TRUE(WIFEXITED(got->status) && WEXITSTATUS(got->status) == 3) << got->status;
  EXPECT_EQ(got->failure, Error::other(program + " exited with status 3"));

  const auto quiet = script("quiet", "printf 'SENT:bob\\n'; echo 'note' >&2");
  got = ProcessRunner(quiet, 30s).run(Args{"send"}, std::nullopt);
  ASSERT_TRUE(got) << got.error().message;
  // Comparing the whole value also checks that failure is empty: text on standard error alone does
  // not make a run fail.
  EXPECT_EQ(*got, (ToolRun{.out = "SENT:bob\n", .err = "note\n", .status = 0}));
  expect_no_children();
}

// Output that is not UTF-8 is no result: the error begins with the reason, never with the
// output, so that a send cannot be classified by it.
TEST_F(ProcessRunnerTest, OutputThatIsNotUtf8IsAnErrorThatSaysSoFirst) {
  struct Case {
    std::string body;
    std::string want;  // {} stands for the program
  };
  // The octal escape \377 is the byte 0xff. Offsets count bytes from 0, so after "ok" and a line
  // feed it sits at 3, and after "SENT:" at 5. In the last case the error output and the exit
  // status follow the reason.
  const Case cases[] = {
      {R"(printf 'ok\n\377\n')",
       "{} wrote output that is not UTF-8: invalid UTF-8 byte 0xff at offset 3"},
      {R"(printf 'SENT:\377')",
       "{} wrote output that is not UTF-8: invalid UTF-8 byte 0xff at offset 5"},
      {R"(printf 'SENT:\377'; echo 'odd' >&2; exit 1)",
       "{} wrote output that is not UTF-8: invalid UTF-8 byte 0xff at offset 5\nodd\n{} exited "
       "with status 1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto program = script("bad" + std::to_string(n++), c.body);
    auto got = run(program, {});
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().kind, ErrorKind::invalid_data);
    std::string want = c.want;
    // The third case names the program twice, so the placeholders are replaced until none is left.
    for (auto at = want.find("{}"); at != std::string::npos; at = want.find("{}"))
      want.replace(at, 2, program);
    EXPECT_EQ(got.error().message, want);
  }
}

// Each stream is read up to the limit; past it the run is ended at once, however long it would
// have gone on, and nothing it wrote is returned.
TEST_F(ProcessRunnerTest, OutputPastTheLimitEndsTheRun) {
  struct Case {
    std::string name;
    std::string body;
    std::string stream;  // the stream named in the error; empty when the run succeeds
  };
  // The limit itself is allowed: 1000 bytes succeed and the 1001st ends the run. The long sleeps
  // keep the scripts alive after they wrote too much, so they finish early only if the runner ends
  // them.
  const Case cases[] = {
      {"output_at_the_limit", "head -c 1000 /dev/zero | tr '\\0' o", ""},
      {"output_past_the_limit", "head -c 1001 /dev/zero | tr '\\0' o; sleep 30", "output"},
      {"error_past_the_limit", "head -c 5000 /dev/zero | tr '\\0' e >&2; sleep 30", "error"},
      {"endless_output", "while :; do echo SENT:bob; done", "output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto program = script(c.name, c.body);
    const auto started = std::chrono::steady_clock::now();
    auto got = output_of(ProcessRunner(program, 20s, 1000).run(Args{"send"}, std::nullopt));
    // The time limit is 20 s and the sleeps last 30 s, so finishing within 15 s means the output
    // limit ended the run.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << "not ended at the limit";
    if (c.stream.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->size(), 1000u);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::too_large);
    EXPECT_EQ(got.error().message, program + " wrote more than 1000 bytes on standard " + c.stream +
                                       " and was ended with its process group");
  }
  expect_no_children();
}

// A send whose output cannot be read is not a success, whatever it begins with.
TEST_F(ProcessRunnerTest, ASendWithUnreadableOutputIsNotASuccess) {
  // These outputs start like an accepted send. The last one is within UTF-8, as zero bytes are
  // valid there, but its 9 + 3000 bytes pass the limit of 1000.
  const std::string bodies[] = {
      R"(printf 'SENT:\377\n')",
      R"(printf 'SENT:bob\n\377\n')",
      R"(printf 'QUEUED:bob\377'; exit 1)",
      "echo SENT:bob; head -c 3000 /dev/zero",
  };
  int n = 0;
  for (const auto& body : bodies) {
    const auto program = script("send" + std::to_string(n++), body);
    const ProcessRunner runner(program, 20s, 1000);
    const SendOutcome outcome = send_message(runner, "bob", "me", "{}", "hi");
    EXPECT_FALSE(outcome.is_success()) << body << " gave " << outcome.label();
    // The reason has to come first in the error text, because send_message classifies by the first
    // line.
    EXPECT_TRUE(outcome.label().starts_with("error: " + program + " wrote ")) << outcome.label();
  }
}

TEST_F(ProcessRunnerTest, AMissingProgramIsNamedWithTheReason) {
  auto got = run((dir_ / "no-such-vorn").string(), {"endpoint", "list"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "cannot start " + (dir_ / "no-such-vorn").string() + ": No such file or directory");
  // A bare name is looked up in PATH and fails with the same reason as a missing path.
  got = run("no-such-vorn-in-path", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "cannot start no-such-vorn-in-path: No such file or directory");
  expect_no_children();
}

// Whether `pid` still runs (a zombie waiting for its parent counts as ended).
bool running(pid_t pid) {
  // On Linux this file begins with the process id, the name in parentheses and a state letter.
  // Splitting at spaces works as long as the name has none, which holds for sleep. A file that
  // cannot be read means the process is gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, comm, state;
  if (!(stat >> pid_field >> comm >> state)) return false;
  return state != "Z" && state != "X";
}

TEST_F(ProcessRunnerTest, ARunPastTheLimitIsEndedWithItsProcessGroup) {
  const fs::path pidfile = dir_ / "grandchild.pid";
  // The background sleep is the grandchild, and its id is written before the shell starts its own
  // sleep. It stays in the script's process group, so only a signal to the whole group reaches it.
  const auto slow = script("slow", "sleep 30 & echo $! > '" + pidfile.string() +
                                       "'\necho 'SENT:bob'\necho 'working' >&2\nsleep 30");
  auto got = run(slow, {"send"}, "body", 200ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::timed_out);
  // What the script printed before its time ran out is kept and stands ahead of the failure.
  EXPECT_EQ(got.error().message,
            "SENT:bob\nworking\n" + slow +
                " timed out after 200 ms and was ended with its process group");
  expect_no_children();

  pid_t grandchild = 0;
  std::ifstream(pidfile) >> grandchild;
  ASSERT_GT(grandchild, 0);
  // The signal is delivered at once, but the grandchild's end may take a moment to show.
  for (int i = 0; i < 100 && running(grandchild); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(running(grandchild));
}

TEST_F(ProcessRunnerTest, AChildThatClosesItsOutputButKeepsRunningIsStillTimedOut) {
  // Closing both streams gives the runner the end of its output at once. It then waits for the
  // child's exit, and that wait must be under the deadline too.
  const auto sneaky = script("sneaky", "exec >&- 2>&-\nsleep 30");
  auto got = run(sneaky, {}, std::nullopt, 200ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::timed_out);
  expect_no_children();
}

TEST_F(ProcessRunnerTest, AStopEndsTheRunsUnderWayAndRefusesLaterOnes) {
  const fs::path started = dir_ / "started";
  // The line is printed before the marker is made, so once the marker exists the output is already
  // in the pipe.
  const auto slow = script("slow", "echo 'SENT:bob'\ntouch '" + started.string() + "'\nsleep 30");
  const ProcessRunner runner(slow, 30s);
  std::optional<Result<std::string>> got;
  std::thread run([&] { got = output_of(runner.run(Args{"send"}, std::nullopt)); });
  for (int i = 0; i < 500 && !fs::exists(started); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(started));
  // The stop brings the run's deadline forward, so the run ends the way a timeout does. The
  // message must still name the stop and not the 30 s limit.
  runner.stop();
  run.join();
  // Reading `got` is sound only after the join. The outer optional says the thread stored a
  // result, the inner one that the result is an error.
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().message, "SENT:bob\n" + slow + " was ended: the host is stopping");
  expect_no_children();
  // With the old marker removed, a new one could come only from the later run, which must be
  // refused before a child starts.
  fs::remove(started);
  auto later = output_of(runner.run(Args{"send"}, std::nullopt));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message, "cannot run " + slow + ": the host is stopping");
  EXPECT_FALSE(fs::exists(started));
}

TEST_F(ProcessRunnerTest, TheChildInheritsNoOtherDescriptor) {
  // A descriptor of the host opened without close-on-exec on purpose.
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  // dup2 leaves close-on-exec off on the copy, so it would pass to the child unless the runner
  // closes it. The fixed number 57 lets the script look for it by name.
  const int high = ::dup2(fd, 57);
  ::close(fd);
  ASSERT_EQ(high, 57);
  auto got =
      run("/bin/sh", {"-c", "if [ -e /proc/$$/fd/57 ]; then echo open; else echo closed; fi"});
  ::close(high);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "closed\n");
}

TEST_F(ProcessRunnerTest, ManyThreadsRunAtOnce) {
  const auto echo = script("echo", R"(cat; printf '%s\n' "$@")");
  const ProcessRunner runner(echo, 30s);
  constexpr int threads = 6, runs = 8;
  // Each thread writes only to its own element, so no lock is needed, and the strings are read
  // after the join.
  std::vector<std::string> failures(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    pool.emplace_back([&, t] {
      for (int i = 0; i < runs; ++i) {
        const std::string arg = std::to_string(t) + "/" + std::to_string(i);
        const std::string_view args[] = {arg};
        auto got = output_of(runner.run(args, "in:" + arg + "\n"));
        // Input and argument carry the same tag, so thread 2 in run 5 must read "in:2/5" and then
        // "2/5". Output that strayed from one run into another would break the match.
        if (!got || *got != "in:" + arg + "\n" + arg + "\n")
          failures[t] = got ? *got : got.error().message;
      }
    });
  }
  for (auto& th : pool)
    th.join();
  for (const auto& f : failures)
    EXPECT_EQ(f, "");
  // After 48 runs from six threads, no child may be left unreaped.
  expect_no_children();
}

}  // namespace
}  // namespace linkhost
