// The production CliRunner: runs the configured `vorn` program as a child process, without a
// shell, feeding the input text while it collects the output, within a time limit.
//
//   ProcessRunner runner("/usr/local/bin/vorn", std::chrono::seconds(10));
//   Result<std::string> list = list_endpoints(runner);   // output_of(runner.run(...))
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/defaults.hpp"
#include "vorn/cli.hpp"

namespace linkhost {

class ProcessRunner final : public CliRunner {
 public:
  // How long a run past its time has after SIGTERM before its process group is killed.
  static constexpr std::chrono::milliseconds stop_grace{1000};
  // Bytes a run may write on each of standard output and standard error: a frame's worth and a
  // margin. More is not useful to a phone and is not held.
  static constexpr std::size_t default_output_limit = 1'048'576 + 65'536;

  // `program` is a name looked up in PATH or a path. A run that lasts longer than `timeout`, or
  // writes more than `output_limit` bytes on either stream, is ended with its whole process
  // group (SIGTERM, then SIGKILL after stop_grace).
  explicit ProcessRunner(std::string program,
                         std::chrono::milliseconds timeout = defaults::vorn_timeout,
                         std::size_t output_limit = default_output_limit);

  // A run that comes to an end yields its standard output, standard error and wait status;
  // unless it exited with status 0 its failure says how it ended ("PROGRAM exited with status
  // N", "PROGRAM timed out after N ms and was ended with its process group", kind timed_out).
  // Standard output must be UTF-8. Output that cannot be read as a result, because it is not
  // UTF-8 or is too large, is an error that begins with the reason ("PROGRAM wrote output that is
  // not UTF-8: ..." with the error output and, after a failure, how it ended; "PROGRAM wrote more
  // than N bytes on standard output|error and was ended with its process group", kind
  // too_large). A program that cannot be started yields "cannot start " followed by the program,
  // ": " and the system's reason. An argument that contains a NUL byte cannot be passed whole: it
  // runs nothing and yields "cannot run ", the program, ": argument N contains a NUL byte". No
  // child is left running or unreaped when this returns. Safe to call from many threads at once.
  [[nodiscard]] Result<ToolRun> run(std::span<const std::string_view> args,
                                    std::optional<std::string_view> input) const override;

  // For a host that is stopping: ends every run under way as if its time were up (SIGTERM to
  // its process group, SIGKILL after stop_grace), and refuses every later run. A run ended so
  // fails with "PROGRAM was ended: the host is stopping"; a refused one "cannot run PROGRAM: the
  // host is stopping". Safe from any thread.
  void stop() const;

  const std::string& program() const { return program_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  struct UnderWay;
  std::string program_;
  std::chrono::milliseconds timeout_;
  std::size_t output_limit_;
  std::shared_ptr<UnderWay> under_way_;
};

}  // namespace linkhost
