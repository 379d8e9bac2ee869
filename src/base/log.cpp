/*
 * Queues escaped lines in memory and lets one thread hand them to a sink in batches, so a caller
 * waits for a short lock and not for the output. line() builds its text before it takes mu_,
 * appends it to queued_ and wakes the writer; every() and Throttled first hold back repeats, then
 * go through line(). flush() waits on two running counts guarded by the same mutex as the queue.
 */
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

// Copies printable ASCII and well-formed UTF-8 as they are and escapes the rest. A byte that
// starts no valid sequence is escaped alone and reading resumes at the next byte, so one bad byte
// does not swallow the text after it.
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

namespace {

// Writes all of `text` to `fd`; gives up quietly when it is gone.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // standard error is gone: nobody to tell
    // write may take part of the text, as a pipe can; the loop goes on with the remainder.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Log::Log(Sink sink, bool stamped, std::size_t capacity)
    : sink_(std::move(sink)),
      stamped_(stamped),
      capacity_(capacity),
      writer_([this] { write_lines(); }) {}

Log::~Log() {
  {
    // Set under the lock so that the writer cannot test its condition, miss the change and then
    // sleep through the notification.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  writer_.join();
}

std::unique_ptr<Log> Log::on_descriptor(int fd) {
  // On a terminal a person reads the lines as they come and later: each gets its time. Piped or
  // sent to the journal (which stamps lines itself) they stay exactly as they are.
  return std::make_unique<Log>([fd](std::string_view text) { write_all(fd, text); },
                               ::isatty(fd) == 1);
}

const std::shared_ptr<Log>& Log::standard_error() {
  static const std::shared_ptr<Log> log = on_descriptor(STDERR_FILENO);
  return log;
}

void Log::line(std::string_view text) {
  std::string out = stamped_ ? local_time(std::chrono::system_clock::now()) + " " : std::string();
  out += escape_controls(text);
  out.push_back('\n');
  {
    std::lock_guard lock(mu_);
    // An empty queue takes a line of any length, or one longer than the capacity could never be
    // written. With capacity 32 and lines of 8 bytes four fit; the fifth would make 40 and is
    // counted instead. No wake is needed then, as the waiting lines have already caused one.
    if (!queued_.empty() && queued_.size() + out.size() > capacity_) {
      ++dropped_;
      return;
    }
    queued_ += out;
    ++queued_count_;
  }
  wake_.notify_one();
}

bool Log::every(std::string_view kind, std::chrono::steady_clock::duration interval,
                std::string_view text) {
  const auto now = std::chrono::steady_clock::now();
  std::uint64_t held_back = 0;
  {
    std::lock_guard lock(mu_);
    // Noted before the interval is checked, so held-back failures also update the kind's last text
    // and count.
    note_locked(kind, text);
    auto it = kinds_.find(kind);
    if (it == kinds_.end()) {
      it = kinds_.emplace(std::string(kind), Held{}).first;
    } else if (now - it->second.last < interval) {
      ++it->second.held_back;
      return false;
    }
    // Moved only when a line is logged: held-back calls do not extend the interval, so a steady
    // stream still gets a line through each time it ends.
    it->second.last = now;
    held_back = std::exchange(it->second.held_back, 0);
  }
  // Outside the block above because line() locks mu_ itself, and a std::mutex must not be locked
  // twice by one thread.
  if (held_back == 0) {
    line(text);
  } else {
    line(std::string(text) + " (and " + std::to_string(held_back) + " more like it)");
  }
  return true;
}

void Log::note(std::string_view kind, std::string_view text) {
  std::lock_guard lock(mu_);
  note_locked(kind, text);
}

// The caller must hold mu_.
void Log::note_locked(std::string_view kind, std::string_view text) {
  auto it = noted_.find(kind);
  if (it == noted_.end())
    it = noted_
             .emplace(std::string(kind),
                      Noted{.kind = std::string(kind), .text = {}, .at = {}, .count = 0})
             .first;
  it->second.text.assign(text.substr(0, noted_limit));
  it->second.at = std::chrono::system_clock::now();
  ++it->second.count;
}

std::vector<Log::Noted> Log::noted() const {
  std::lock_guard lock(mu_);
  std::vector<Noted> all;
  for (const auto& [kind, noted] : noted_)
    all.push_back(noted);
  return all;
}

void Log::flush() {
  std::unique_lock lock(mu_);
  // Fixed at the call, so lines that other threads queue later do not prolong the wait. Dropped
  // lines are not in this count.
  const std::uint64_t target = queued_count_;
  done_.wait(lock, [&] { return written_count_ >= target; });
}

void Log::write_lines() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queued_.empty() || dropped_ != 0; });
    if (queued_.empty() && dropped_ == 0) return;  // stopping, and everything is written
    std::string batch;
    batch.swap(queued_);
    // Read under the same lock as the swap, so it covers exactly the lines taken so far;
    // queued_count_ may grow while the sink runs.
    const std::uint64_t lines = queued_count_;
    const std::uint64_t dropped = std::exchange(dropped_, 0);
    lock.unlock();
    // Invariant: the sink is called without the lock, so that logging never waits for it.
    if (dropped != 0) {
      // This notice does not pass through line(), so it gets its stamp here.
      if (stamped_) batch += local_time(std::chrono::system_clock::now()) + " ";
      batch +=
          std::to_string(dropped) + " log line(s) dropped: the log's reader was not keeping up\n";
    }
    sink_(batch);
    lock.lock();
    written_count_ = lines;
    done_.notify_all();
  }
}

void print_line(std::string_view line) {
  Log::standard_error()->line(line);
}

// Same scheme as Log::every() for a single kind, with its own mutex. printed_ lets the first line
// through whatever the clock reads, since last_ means nothing until then.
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
