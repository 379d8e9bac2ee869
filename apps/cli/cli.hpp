// What linkhost, linkphone and vorn-sim share on the command line: `--version`, one-line errors
// that start with the program's name, name the word that was not understood and suggest the
// nearest command or option, and numeric options that state their range in words.
//
//   CLI::App app{"…", "linkphone"};
//   cli::add_version(app);
//   cli::whole_number(app.add_option("--limit", limit, "only the newest N rows"), 0, 4294967295);
//   if (auto done = cli::parse(app, argc, argv)) return *done;
#pragma once

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cli {

// The exit status of every command-line mistake.
inline constexpr int usage_status = 2;

// "linkphone 0.1.0", followed by " (commit 0f91bcb2a1c4)" when built from a checkout, with
// "-dirty" when it had uncommitted changes.
std::string version_line(std::string_view program);

// Adds --version, which prints version_line(app's name) on standard output and exits 0.
void add_version(CLI::App& app);

// Parses the command line. Nothing when the program goes on; otherwise the exit status to end
// with: 0 after --help or --version (printed on standard output), usage_status after a mistake
// (reported by complain as one line, see error_line).
[[nodiscard]] std::optional<int> parse(CLI::App& app, int argc, const char* const* argv);

// The one line that reports a failed parse of `app`, without the program's name: an unknown
// command or option comes first, named and with the nearest known one suggested
// ("unknown command \"endpionts\" (did you mean \"endpoints\"?)"); other mistakes keep their own
// text.
std::string error_line(const CLI::App& app, const CLI::ParseError& error);

// Writes "PROGRAM: MESSAGE" and a line feed to standard error (control characters escaped).
void note(std::string_view program, std::string_view message);

// note(program, message), then returns `status`: for `return complain(...)` on a failure.
int complain(std::string_view program, std::string_view message, int status = usage_status);

// The candidate closest to `word` when it is close enough to be a likely typo: at most two
// edits (an adjacent swap counts as one) and fewer than half of the word's characters, or a
// prefix of exactly one candidate. Nothing otherwise.
std::optional<std::string> nearest(std::string_view word, std::span<const std::string> candidates);

// A plain decimal number that fits T: digits only, no sign, no base prefix.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  T value{};
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Makes `option` take a whole number from `min` to `max`: --help shows "N (MIN to MAX)", and a
// mistake reads "expected a whole number from MIN to MAX, got \"TEXT\"". Returns `option`.
CLI::Option* whole_number(CLI::Option* option, std::uint64_t min, std::uint64_t max);

// Makes `option` take a number of seconds from `min` to `max`, fractions allowed ("0.5"):
// --help shows "SECONDS (MIN to MAX)", and a mistake reads "expected a number of seconds from MIN
// to MAX, got \"TEXT\"". Returns `option`.
CLI::Option* seconds(CLI::Option* option, double min, double max);

// The value of text that `seconds` accepted.
double seconds_value(std::string_view text);

}  // namespace cli
