// The bridge to the `vorn` network tool: the command lines the host runs, the runner interface
// that runs one of them, and the reading of the send and bind results.
//
//   ProcessRunner runner("vorn");
//   SendOutcome o = send_message(runner, "bob", "mobile-gw", R"({"k":1})", "hello");
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/files.hpp"
#include "vorn/send_outcome.hpp"

namespace linkhost {

// What one run of the tool that came to an end gave: both output streams and how it ended.
struct ToolRun {
  std::string out{};  // standard output
  std::string err{};  // standard error
  int status = 0;     // the wait status: 0 when it exited with status 0
  // Why the run counts as failed (a non-zero status, its time ran out, the host stopping), as
  // one line that names the program; nothing when it succeeded.
  std::optional<Error> failure{};

  friend bool operator==(const ToolRun&, const ToolRun&) = default;
};

// Runs one `vorn` command line. Implementations keep no per-call state and may be called from
// several threads at once.
class CliRunner {
 public:
  virtual ~CliRunner() = default;

  // Runs the tool with `args` (the program name not included), each element one argument, and
  // `input` as its standard input when given. Returns what the run gave, or an error when there
  // is nothing to read as a result: the tool could not be started, or its output was too large
  // or not UTF-8. Never throws.
  [[nodiscard]] virtual Result<ToolRun> run(std::span<const std::string_view> args,
                                            std::optional<std::string_view> input) const = 0;
};

// A successful run's standard output. For a failed one an error of the failure's kind whose
// message holds, one part per line: the first output line (when there is one, so that a refused
// send still shows its result line first), standard error, and the failure.
[[nodiscard]] Result<std::string> output_of(Result<ToolRun> run);

// Standard error as a part of an error text: valid UTF-8, without the line feeds at its end.
std::string error_output(std::string_view err);

// The line a send's outcome is read from: the first output line of a successful run; of a failed
// one the first line of the first part of output_of's error text that is not empty.
std::string result_line(const Result<ToolRun>& run);

// "endpoint" "list" "--json" "--show-all", no input; the runner's result unchanged.
[[nodiscard]] Result<std::string> list_endpoints(const CliRunner& runner);

// "endpoint" "digest" `endpoint` ["--json"] ["--after" N], no input; the runner's result
// unchanged. An endpoint beginning with "-" would be read as an option: it runs nothing and
// gives the error "invalid endpoint name: " followed by the name.
[[nodiscard]] Result<std::string> digest_snapshot(const CliRunner& runner,
                                                  std::string_view endpoint, bool want_json,
                                                  std::optional<std::uint64_t> after);

// "send" `target` "--from" `from` "--user-msg" "--json-payload" `json_payload`. Borrows its
// inputs: the result is valid while they are.
std::array<std::string_view, 7> send_args(std::string_view target, std::string_view from,
                                          std::string_view json_payload);

// Runs send_args with `body` as input and classifies the first line of whatever comes back,
// output or error text alike. A target beginning with "-" runs nothing and gives Other carrying
// "invalid target: " followed by the target. Never fails.
SendOutcome send_message(const CliRunner& runner, std::string_view target, std::string_view from,
                         std::string_view json_payload, std::string_view body);

// The token of the first line that begins with "BOUND:": the rest of its first white-space
// separated word that begins with "token=" (possibly empty). Nothing when there is no such line
// or that line has no such word.
std::optional<std::string> parse_bind_token(std::string_view output);

}  // namespace linkhost
