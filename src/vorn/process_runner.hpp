// The production CliRunner: runs the configured `vorn` program as a child process, without a
// shell, feeding the input text while it collects the output, within a time limit.
//
//   ProcessRunner runner("/usr/local/bin/vorn", std::chrono::seconds(10));
//   Result<std::string> list = list_endpoints(runner);
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "vorn/cli.hpp"

namespace linkhost {

class ProcessRunner final : public CliRunner {
 public:
  // How long a run past its time has after SIGTERM before its process group is killed.
  static constexpr std::chrono::milliseconds stop_grace{1000};

  // `program` is a name looked up in PATH or a path. A run that lasts longer than `timeout` is
  // ended with its whole process group (SIGTERM, then SIGKILL after stop_grace).
  explicit ProcessRunner(std::string program,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // A run that exits with status 0 yields its standard output, which must be UTF-8. Any other
  // end yields an error whose message holds, one part per line: the child's first output line
  // (when it printed anything, so that a refused send still shows its result line first), what
  // it wrote on standard error, and how it ended. A program that cannot be started yields
  // "cannot start " followed by the program, ": " and the system's reason. An argument that
  // contains a NUL byte cannot be passed whole: it runs nothing and yields "cannot run ",
  // the program, ": argument N contains a NUL byte". No child is left
  // running or unreaped when this returns. Safe to call from many threads at once.
  [[nodiscard]] Result<std::string> run(std::span<const std::string_view> args,
                                        std::optional<std::string_view> input) const override;

  // For a host that is stopping: ends every run under way as if its time were up (SIGTERM to
  // its process group, SIGKILL after stop_grace), and refuses every later run. A run ended so
  // yields "PROGRAM was ended: the host is stopping" (after its first output line and standard
  // error, as for any failed run); a refused one "cannot run PROGRAM: the host is stopping".
  // Safe from any thread.
  void stop() const;

  const std::string& program() const { return program_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  struct UnderWay;
  std::string program_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<UnderWay> under_way_;
};

}  // namespace linkhost
