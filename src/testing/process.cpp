/*
 * Waits for and ends child processes, and reads /proc to describe running ones. finish() builds on
 * reap_within(), while children_of() and still_running() both build on process_info(). A child's
 * status can be collected only once, so whoever reaps it must keep the result.
 */
#include "testing/process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/files.hpp"

namespace linkhost::test {

std::optional<int> reap_within(pid_t pid, std::chrono::milliseconds within) {
  // Polls with WNOHANG, pausing 1, 2, 4 ms and so on up to 50. The deadline is checked after
  // waitpid, so even a zero `within` looks once.
  const auto deadline = std::chrono::steady_clock::now() + within;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    // Such as ECHILD, when the child was already reaped; an interrupted call just tries again.
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

void finish(Child& child, std::chrono::milliseconds grace) {
  // Closed before the signal, so a child reading its input can see the end of it. The -1 values
  // make a second finish() do nothing.
  for (int* fd : {&child.in, &child.out, &child.err}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (child.pid <= 0) return;
  signal_group(child.pid, SIGTERM);
  // A returned -1 is still a value, so the kill follows only when the child outlived the grace
  // period.
  if (!reap_within(child.pid, grace)) kill_and_reap(child.pid);
  child.pid = -1;
}

std::optional<ProcessInfo> process_info(pid_t pid) {
  const std::filesystem::path dir = "/proc/" + std::to_string(pid);
  auto stat = files::read_file(dir / "stat");
  if (!stat) return std::nullopt;
  // "PID (COMM) STATE PPID ..." where COMM may hold anything, so fields count from the last ')'.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  while (!rest.empty()) {
    const auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    const auto end = rest.find(' ');
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // After the command come the state (field 3 of proc(5)), the parent (4) ... the start time (22).
  if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  info.state = fields[0][0];
  std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), info.parent);
  // fields[0] is field 3, so field n sits at index n - 3: the start time, 22, is at 19.
  std::from_chars(fields[19].data(), fields[19].data() + fields[19].size(), info.start);
  if (auto cmdline = files::read_file(dir / "cmdline")) {
    // The arguments are zero-terminated, so "sleep" and "5" become "sleep 5 " before the trailing
    // space is trimmed.
    std::replace(cmdline->begin(), cmdline->end(), '\0', ' ');
    while (!cmdline->empty() && cmdline->back() == ' ')
      cmdline->pop_back();
    info.command = std::move(*cmdline);
  }
  return info;
}

std::vector<ProcessInfo> children_of(pid_t parent) {
  std::vector<ProcessInfo> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    pid_t pid = 0;
    const auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a number, which skips entries such as "self" and "meminfo".
    if (err != std::errc() || end != name.data() + name.size()) continue;
    // A process may exit between the listing and this read; it is then left out.
    if (auto info = process_info(pid); info && info->parent == parent)
      children.push_back(std::move(*info));
  }
  return children;
}

bool still_running(const ProcessInfo& then) {
  const auto now = process_info(then.pid);
  // A pid that was reused has another start time, so it does not pass for the old process.
  return now && now->start == then.start && now->state != 'Z';
}

}  // namespace linkhost::test
