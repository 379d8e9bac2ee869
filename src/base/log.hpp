// The host's only log: single lines on standard error, written by a thread of their own so that
// a reader of standard error that stalls (a paused terminal, a full pipe) holds up no request.
//
//   state.log->line("paired device " + device);    // control characters come out escaped
//   state.log->every("vorn send", 10s, "vorn send failed: " + why);   // at most once per 10 s
//   print_line("listening on ...");                // the process's log, where no state is at hand
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace linkhost {

// A queue of log lines and the thread that writes them. Lines are written in the order given,
// each whole. Control characters (C0, DEL, C1) and bytes that are not UTF-8 are written as
// escapes (\n, \t, \x1b, \u009b), so text from outside cannot start a new line, forge one or
// colour the terminal. When the log is stamped each line starts with the local time of its
// logging and a space ("2025-01-31 14:05:09 "). At most `capacity` bytes wait: lines beyond it
// are counted, not kept, and once there is room again a line says how many were dropped. Safe
// from any thread.
class Log {
 public:
  // Receives text made of whole lines, each ending in a line feed, on the log's own thread.
  using Sink = std::function<void(std::string_view text)>;
  static constexpr std::size_t default_capacity = 1 << 20;

  explicit Log(Sink sink, bool stamped = false, std::size_t capacity = default_capacity);
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  // Writes what waits, then ends the thread.
  ~Log();

  // A log written to descriptor `fd` (which must stay open while the log lives), one write(2)
  // per batch, stamped when `fd` is a terminal; a descriptor that is gone loses the lines quietly.
  static std::unique_ptr<Log> on_descriptor(int fd);

  // The process's log: on_descriptor(standard error).
  static const std::shared_ptr<Log>& standard_error();

  // Queues `text` as one line; never waits for the writing.
  void line(std::string_view text);

  // Logs `text` unless a line of the same `kind` was logged less than `interval` ago; then it is
  // only counted, and the next line of the kind says how many were held back. Returns whether
  // it was logged. Meant for failures: the text is also noted as the kind's last.
  bool every(std::string_view kind, std::chrono::steady_clock::duration interval,
             std::string_view text);

  // Notes `text` as the last failure of `kind` without logging it (for failures logged in a way
  // of their own). Its first `noted_limit` bytes are kept.
  void note(std::string_view kind, std::string_view text);

  // The last failure of each kind noted or logged with every(), with its time and how many of
  // the kind there were, by kind.
  struct Noted {
    std::string kind;
    std::string text;
    std::chrono::system_clock::time_point at;
    std::uint64_t count = 0;
  };
  std::vector<Noted> noted() const;
  static constexpr std::size_t noted_limit = 1024;

  // Returns once every line queued before the call has been handed to the sink.
  void flush();

 private:
  struct Held {
    std::chrono::steady_clock::time_point last{};
    std::uint64_t held_back = 0;
  };
  void note_locked(std::string_view kind, std::string_view text);
  void write_lines();

  Sink sink_;
  const bool stamped_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable wake_;  // the writer: lines queued, or stopping
  std::condition_variable done_;  // flush: a batch was written
  std::string queued_;
  std::uint64_t dropped_ = 0;
  std::uint64_t queued_count_ = 0;   // lines queued since the start
  std::uint64_t written_count_ = 0;  // of those, handed to the sink
  bool stopping_ = false;
  std::map<std::string, Held, std::less<>> kinds_;
  std::map<std::string, Noted, std::less<>> noted_;
  std::thread writer_;
};

// Logs `line` on the process's log (Log::standard_error()).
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
