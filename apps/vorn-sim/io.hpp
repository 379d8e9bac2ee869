// What every vorn-sim command uses: exit statuses, the stop that SIGTERM and SIGINT ask for,
// standard input and output written whole, and UTF-8 checks.
//
//   if (!utf8_or_report("the text", text)) return exit_failed;
//   return emit_line(line) ? exit_ok : exit_failed;
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vorn_sim {

using namespace std::chrono_literals;
using linkhost::Error;

inline constexpr int exit_ok = 0;
inline constexpr int exit_failed = 1;
// How often long-running commands look for changes in the world.
inline constexpr auto poll_every = 25ms;

// Set by SIGTERM and SIGINT once install_signal_handlers has run.
extern volatile std::sig_atomic_t stop_requested;

// Ends long-running commands cleanly on SIGTERM and SIGINT; a closed standard output shows up as
// a failed write instead of SIGPIPE.
void install_signal_handlers();

// Writes all of `text` to standard output at once, unbuffered; false when the reader is gone.
bool emit(std::string_view text);
bool emit_line(std::string_view line);

// Says `message` on standard error; exit_failed.
int failed(std::string_view message);
int failed(const Error& error);

// All of standard input.
std::string read_stdin();

// Refuses text that cannot go into JSON as it stands, saying so on standard error.
bool utf8_or_report(std::string_view what, std::string_view text);

// The size of the file at `path`; 0 when it cannot be read.
std::uint64_t size_of(const std::filesystem::path& path);

}  // namespace vorn_sim
