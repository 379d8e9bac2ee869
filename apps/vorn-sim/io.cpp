/*
 * Wraps the process's signals and standard streams for the commands. The signal handler only sets
 * a flag, which long-running loops test between steps, and ignoring SIGPIPE turns a closed output
 * into a false return from emit.
 */
#include "io.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "base/utf8.hpp"

namespace vorn_sim {

// A handler may safely write this type, and volatile makes the loops read it anew each time.
volatile std::sig_atomic_t stop_requested = 0;

namespace {

extern "C" void request_stop(int) {
  stop_requested = 1;
}

}  // namespace

void install_signal_handlers() {
  struct sigaction sa {};
  sa.sa_handler = request_stop;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

bool emit(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool emit_line(std::string_view line) {
  // Joined first, so the text and its newline go to write together.
  return emit(std::string(line) + "\n");
}

int failed(std::string_view message) {
  std::cerr << message << "\n";
  return exit_failed;
}

int failed(const Error& error) {
  return failed(error.message);
}

std::string read_stdin() {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool utf8_or_report(std::string_view what, std::string_view text) {
  if (linkhost::utf8::valid(text)) return true;
  std::cerr << what << " is not valid UTF-8\n";
  return false;
}

// A missing file counts as empty, so pollers can start before it exists.
std::uint64_t size_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace vorn_sim
