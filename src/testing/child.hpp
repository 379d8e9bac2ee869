// Driving programs from tests: one-shot runs with their output captured, and long-running
// children whose output a thread of their own collects. Every wait is bounded.
//
//   Ran pong = test::run(LINKPHONE_PROGRAM, {"--connect", where, "--token", token, "ping"});
//   test::Running host(LINKHOST_PROGRAM, {"--listen", "127.0.0.1:0"});
//   host.wait_for(listening);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "testing/patience.hpp"

namespace linkhost::test {

// The wait status `status` is a normal exit with `code`.
bool exited_with(int status, int code);

// What a one-shot run came to.
struct Ran {
  int status = -1;  // the exit status; -1 when it did not exit normally within the deadline
  std::string out;
  std::string err;
};

// Runs `program` to its end with `input` (if any) on its standard input, capturing both output
// streams. A run still going after `within` is ended (its process group terminated, then
// killed) and reported with status -1 and a note on `err`.
Ran run(const std::string& program, std::vector<std::string> args,
        const std::optional<std::string>& input = std::nullopt,
        std::chrono::milliseconds within = patience);

// A long-running child with its standard output and standard error piped; a thread collects
// both as they arrive. The destructor ends the child (its process group terminated, then
// killed after a grace period) if it still runs, and reaps it.
class Running {
 public:
  using Ready = std::function<bool(const std::string& out, const std::string& err)>;

  Running(const std::string& program, std::vector<std::string> args);
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running();

  bool started() const { return reader_.joinable(); }
  pid_t pid() const { return child_.pid; }

  std::string out() const;
  std::string err() const;

  // Waits until `ready` holds for the output collected so far (checked under the lock, so it
  // must not block); false when it still does not once the output has ended or `within` passed.
  bool wait_for(const Ready& ready, std::chrono::milliseconds within = patience) const;

  // The next line of standard output that no earlier call took, without its line feed; nothing
  // when no further whole line arrives within `within`.
  std::optional<std::string> next_line(std::chrono::milliseconds within = patience);

  // Whether the child's status is known: it ended and was reaped.
  bool reaped() const { return status_.has_value(); }

  // Sends `signal` to the child alone (not its group) and waits for it to end; its wait status,
  // or nothing when it is still running after `within`.
  std::optional<int> stop(int signal, std::chrono::milliseconds within = patience);

  // Waits for the child to end by itself; its wait status, or nothing after `within`. Once it
  // ended, what it wrote last is read too (unless something it started holds its output open),
  // so that out() and err() are whole.
  std::optional<int> wait_exit(std::chrono::milliseconds within = patience);

 private:
  void collect();

  Child child_;
  int wake_[2] = {-1, -1};
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::string out_;              // guarded by mu_
  std::string err_;              // guarded by mu_
  std::size_t lines_taken_ = 0;  // guarded by mu_: where next_line reads on in out_
  bool output_ended_ = false;    // guarded by mu_
};

// How often `needle` occurs in `text`.
std::size_t occurrences(std::string_view text, std::string_view needle);

// The lines of `text`, without their line feeds.
std::vector<std::string> lines_of(std::string_view text);

}  // namespace linkhost::test
