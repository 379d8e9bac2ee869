#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace linkhost {
namespace {

void append_byte_escape(std::string& out, unsigned char c) {
  out.append("\\x");
  hex::append_byte(out, c);
}

}  // namespace

std::string escape_controls(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t i = 0;
  while (i < line.size()) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (c == '\n') {
      out.append("\\n"), ++i;
    } else if (c == '\r') {
      out.append("\\r"), ++i;
    } else if (c == '\t') {
      out.append("\\t"), ++i;
    } else if (c < 0x80) {
      append_byte_escape(out, c), ++i;
    } else if (const std::size_t n = utf8::sequence_length(line.data() + i, line.size() - i)) {
      // U+0080 to U+009F (C1 controls, CSI among them) are two bytes, C2 80 to C2 9F.
      const auto second = static_cast<unsigned char>(line[i + 1]);
      if (n == 2 && c == 0xC2 && second < 0xA0) {
        out.append("\\u00");
        hex::append_byte(out, second);
      } else {
        out.append(line.substr(i, n));
      }
      i += n;
    } else {
      append_byte_escape(out, c), ++i;
    }
  }
  return out;
}

std::string local_time(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  char text[32];
  if (::localtime_r(&seconds, &local) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0)
    return "(no local time)";
  return text;
}

void print_line(std::string_view line) {
  // On a terminal a person reads the lines as they come and later: each gets its time. Piped or
  // sent to the journal (which stamps lines itself) they stay exactly as they are.
  std::string out =
      ::isatty(STDERR_FILENO) ? local_time(std::chrono::system_clock::now()) + " " : std::string();
  out += escape_controls(line);
  out.push_back('\n');
  std::string_view rest = out;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // standard error is gone: nobody to tell
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool Throttled::print(std::string_view line) {
  const auto now = std::chrono::steady_clock::now();
  std::uint64_t held_back = 0;
  {
    std::lock_guard lock(mu_);
    if (printed_ && now - last_ < interval_) {
      ++held_back_;
      return false;
    }
    printed_ = true;
    last_ = now;
    held_back = std::exchange(held_back_, 0);
  }
  if (held_back == 0) {
    print_line(line);
  } else {
    std::string out(line);
    out += " (and " + std::to_string(held_back) + " more like it)";
    print_line(out);
  }
  return true;
}

std::string describe_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown failure";
}

}  // namespace linkhost
