// The host's only log: single lines on standard error.
//
//   print_line("paired device " + device);            // control characters come out escaped
//   print_line("job failed: " + describe_failure(std::current_exception()));
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>

namespace linkhost {

// Writes `line` and a line feed to standard error in one write, so that lines written by
// several threads never mix. Control characters (C0, DEL, C1) and bytes that are not UTF-8 are
// written as escapes (\n, \t, \x1b, \u009b), so text from outside cannot start a new line, forge
// one or colour the terminal. When standard error is a terminal the line starts with the local
// time and a space ("2025-01-31 14:05:09 "); otherwise it is written exactly as given.
void print_line(std::string_view line);

// `when` as local time, "2025-01-31 14:05:09".
std::string local_time(std::chrono::system_clock::time_point when);

// `line` as print_line writes it, without the line feed.
std::string escape_controls(std::string_view line);

// A kind of line printed at most once per interval, however often it happens: each line printed
// says how many like it were held back since the last one. Safe from any thread.
//
//   Throttled refusals(std::chrono::seconds(1));
//   refusals.print("connection refused: " + std::to_string(n) + " open");
class Throttled {
 public:
  explicit Throttled(std::chrono::steady_clock::duration interval) : interval_(interval) {}

  // Prints `line` unless a line was printed less than the interval ago; then it is only counted.
  // Returns whether it was printed.
  bool print(std::string_view line);

 private:
  std::chrono::steady_clock::duration interval_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_{};
  bool printed_ = false;
  std::uint64_t held_back_ = 0;
};

// The text of the exception held by `failure` ("unknown failure" when it is not a
// std::exception).
std::string describe_failure(std::exception_ptr failure);

}  // namespace linkhost
