/*
 * Stores endpoints, digests and inboxes as lines of JSON and reads them back, keeping nothing in
 * memory between calls. lock_world ties the steps together: it finds the directory, takes the
 * lock, then reads the endpoints, and the lock lasts as long as the value it returns. Digests and
 * inboxes grow by appended lines, while the endpoint list and the taken counts are replaced whole.
 * New sequence numbers and changed lists are derived from what was just read, so the read and the
 * write must happen under one exclusive lock.
 */
#include "world.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/hex.hpp"
#include "proto/json.hpp"
#include "proto/json_reader.hpp"

namespace vorn_sim {
namespace {

using link_proto::append_json_string;
using link_proto::JsonReader;
namespace files = linkhost::files;
using linkhost::now_ms;

// A file-name form of any endpoint name: "x" and its bytes in hexadecimal.
std::string file_key(std::string_view name) {
  std::string out = "x";
  for (unsigned char c : name)
    linkhost::hex::append_byte(out, c);
  return out;
}

// The content of `path`, or empty text when the file does not exist.
[[nodiscard]] Result<std::string> read_or_empty(const fs::path& path) {
  auto text = files::read_file(path);
  // In a new world nothing has been written yet, so a missing file means "no entries"; other read
  // errors still reach the caller.
  if (!text && text.error().kind == linkhost::ErrorKind::not_found) return std::string();
  return text;
}

// Calls `member(key, reader)` for each member of the one JSON object in `line`; `member` returns
// whether it consumed the value, which is skipped otherwise. False when `line` is no object.
template <class Member>
bool for_each_member(std::string_view line, Member&& member) {
  JsonReader r(line);
  if (!r.enter_object()) return false;
  std::string_view key;
  while (r.next_member(key))
    if (!member(key, r)) r.skip_value();
  // A line may turn out broken after some members were already handed over, so a caller that must
  // not use half a record has to test this result.
  return r.ok() && r.finish();
}

// Tells whether a number was consumed, not whether it was usable: for -3, 1.5 or a value too large
// for 64 bits, `out` keeps its old value.
bool read_u64(JsonReader& r, std::uint64_t& out) {
  JsonReader::Number n;
  if (!r.read_number(n)) return false;
  if (n.negative || !n.integral) return true;
  std::from_chars(n.text.data(), n.text.data() + n.text.size(), out);
  return true;
}

std::optional<Endpoint> parse_endpoint(std::string_view line) {
  Endpoint e;
  const bool ok = for_each_member(line, [&](std::string_view key, JsonReader& r) {
    if (key == "name") return r.read_string(e.name);
    if (key == "state") return r.read_string(e.state);
    if (key == "node") return r.read_string(e.node);
    return false;
  });
  // Only the name is required. The state is not compared with endpoint_states here, and unknown
  // members are passed over.
  if (!ok || e.name.empty()) return std::nullopt;
  return e;
}

}  // namespace

// Waits until the lock is free. flock belongs to the opened file, not to the process, so a second
// exclusive take in a process that still holds the first would wait for itself.
Result<WorldLock> WorldLock::take(const fs::path& world, bool exclusive) {
  const fs::path path = world / "lock";
  int fd;
  do
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(files::os_error("open", path, errno));
  int rc;
  do
    rc = ::flock(fd, exclusive ? LOCK_EX : LOCK_SH);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // close may change errno, so the reason for the failed lock is saved first.
    const int err = errno;
    ::close(fd);
    return fail(files::os_error("lock", path, err));
  }
  return WorldLock(fd);
}

// The source is left with -1, so its destructor does not close the descriptor and release the lock
// that has just moved.
WorldLock::WorldLock(WorldLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

WorldLock::~WorldLock() {
  if (fd_ >= 0) ::close(fd_);
}

// Runs before any lock is taken, since the lock file lives in this directory. An empty variable is
// treated like an unset one.
[[nodiscard]] Result<fs::path> open_world() {
  const char* env = std::getenv("VORN_SIM_WORLD");
  if (env == nullptr || *env == '\0')
    return fail(Error::other("VORN_SIM_WORLD is not set (it names the world directory)"));
  const fs::path world(env);
  for (const fs::path& dir : {world, world / "digest", world / "inbox", world / "watch"})
    if (auto made = files::make_dirs(dir); !made) return fail(made.error());
  return world;
}

[[nodiscard]] Result<std::vector<Endpoint>> read_endpoints(const fs::path& world) {
  auto text = read_or_empty(world / "endpoints.jsonl");
  if (!text) return fail(text.error());
  std::vector<Endpoint> out;
  files::for_each_line(*text, [&](std::string_view line) {
    // A line that does not decode is dropped, and the next write_endpoints of this list removes it
    // from the file as well.
    if (auto e = parse_endpoint(line)) out.push_back(std::move(*e));
  });
  return out;
}

// Replaces the whole list, so the exclusive lock must be held from the read that produced it;
// otherwise an endpoint added in between is lost.
[[nodiscard]] Result<void> write_endpoints(const fs::path& world,
                                           const std::vector<Endpoint>& endpoints) {
  std::string text;
  for (const auto& e : endpoints)
    text.append(endpoint_json(e)).push_back('\n');
  return files::replace_file(world / "endpoints.jsonl", text);
}

// The pointer leads into the caller's vector and is valid only until that vector changes. Null
// means there is no such name.
const Endpoint* find_endpoint(const std::vector<Endpoint>& endpoints, std::string_view name) {
  for (const auto& e : endpoints)
    if (e.name == name) return &e;
  return nullptr;
}

std::string endpoint_json(const Endpoint& e) {
  std::string out = R"({"name":)";
  append_json_string(out, e.name);
  out.append(R"(,"state":)");
  append_json_string(out, e.state);
  if (!e.node.empty()) {
    out.append(R"(,"node":)");
    append_json_string(out, e.node);
  }
  out.push_back('}');
  return out;
}

fs::path digest_path(const fs::path& world, std::string_view name) {
  return world / "digest" / (file_key(name) + ".jsonl");
}

std::vector<DigestEntry> parse_digest(std::string_view text) {
  std::vector<DigestEntry> out;
  files::for_each_line(text, [&](std::string_view line) {
    std::uint64_t seq = 0;
    const bool ok = for_each_member(line, [&](std::string_view key, JsonReader& r) {
      return key == "seq" && read_u64(r, seq);
    });
    // Numbers start at 1, so 0 means that the member was missing or unusable. The line is kept
    // word for word, so it can be printed later without being built again.
    if (ok && seq != 0) out.push_back({seq, std::string(line)});
  });
  return out;
}

// The result of the parse is not used: a line that is no object gives "#0 : ".
std::string digest_text(std::string_view line) {
  std::uint64_t seq = 0;
  std::string from, text;
  for_each_member(line, [&](std::string_view key, JsonReader& r) {
    if (key == "seq") return read_u64(r, seq);
    if (key == "from") return r.read_string(from);
    if (key == "text") return r.read_string(text);
    return false;
  });
  std::string out = "#";
  out.append(std::to_string(seq)).append(" ").append(from).append(": ").append(text);
  return out;
}

[[nodiscard]] Result<std::vector<DigestEntry>> read_digest(const fs::path& world,
                                                           std::string_view name) {
  auto text = read_or_empty(digest_path(world, name));
  if (!text) return fail(text.error());
  return parse_digest(*text);
}

[[nodiscard]] Result<DigestEntry> post_digest(const fs::path& world, std::string_view name,
                                              std::string_view from, std::string_view text,
                                              const std::optional<std::string>& json) {
  auto entries = read_digest(world, name);
  if (!entries) return fail(entries.error());
  std::uint64_t last = 0;
  // Takes the highest number rather than the count of entries, because undecodable lines are
  // skipped: with 1, 2 and 5 present the next is 6, not 4. An empty digest starts at 1.
  for (const auto& e : *entries)
    last = std::max(last, e.seq);
  DigestEntry entry{.seq = last + 1, .line = {}};
  std::string& line = entry.line;
  line = R"({"seq":)" + std::to_string(entry.seq) + R"(,"ts_ms":)" + std::to_string(now_ms());
  line.append(R"(,"from":)");
  append_json_string(line, from);
  line.append(R"(,"text":)");
  append_json_string(line, text);
  if (json) {
    line.append(R"(,"json":)");
    // The payload is stored as a string, not as a nested object: {"k":1} becomes "{\"k\":1}". It
    // therefore need not be valid JSON itself.
    append_json_string(line, *json);
  }
  line.push_back('}');
  if (auto r = files::append_line(digest_path(world, name), line); !r) return fail(r.error());
  return entry;
}

fs::path inbox_path(const fs::path& world, std::string_view name) {
  return world / "inbox" / (file_key(name) + ".jsonl");
}

std::string message_json(const Message& m) {
  std::string out = R"({"headers":[["from",)";
  append_json_string(out, m.from);
  out.append(R"(],["type",)");
  append_json_string(out, m.type);
  out.push_back(']');
  // A payload that is present but empty still gets its header; only an absent one leaves it out.
  if (m.json) {
    out.append(R"(,["json",)");
    append_json_string(out, *m.json);
    out.push_back(']');
  }
  out.append(R"(],"body":)");
  append_json_string(out, m.body);
  out.push_back('}');
  return out;
}

// The name needs no registered endpoint: the inbox file is derived from the name alone.
[[nodiscard]] Result<void> deliver(const fs::path& world, std::string_view name,
                                   const Message& message) {
  return files::append_line(inbox_path(world, name), message_json(message));
}

[[nodiscard]] Result<std::uint64_t> taken_count(const fs::path& world, std::string_view name) {
  auto text = read_or_empty(world / "inbox" / (file_key(name) + ".taken"));
  if (!text) return fail(text.error());
  std::uint64_t n = 0;
  // A missing file or text that is no number leaves n at 0, so nothing counts as taken. With 5
  // messages in the inbox and a count of 3, the fourth is next.
  std::from_chars(text->data(), text->data() + text->size(), n);
  return n;
}

// One number can only describe messages taken from the front, so a later message cannot be marked
// as taken while an earlier one is still waiting.
[[nodiscard]] Result<void> set_taken_count(const fs::path& world, std::string_view name,
                                           std::uint64_t taken) {
  return files::replace_file(world / "inbox" / (file_key(name) + ".taken"), std::to_string(taken));
}

fs::path follower_marker(const fs::path& world, std::string_view endpoint, long pid) {
  return world / "watch" / ("follow-" + file_key(endpoint) + "-" + std::to_string(pid));
}

std::size_t live_followers(const fs::path& world, std::string_view endpoint) {
  // The closing hyphen keeps names apart: without it the prefix for "g", "follow-x67", would also
  // match the markers of "gw", "follow-x6777-".
  const std::string prefix = "follow-" + file_key(endpoint) + "-";
  std::size_t live = 0;
  std::error_code ec;
  // With `ec` given, a directory that cannot be opened yields no entries, and the count is 0.
  for (const auto& entry : fs::directory_iterator(world / "watch", ec)) {
    const std::string name = entry.path().filename();
    if (!name.starts_with(prefix)) continue;
    long pid = 0;
    const auto digits = std::string_view(name).substr(prefix.size());
    const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // The rest of the name must be a positive number to its last character. Zero and negative
    // values address process groups in kill, so they would not test a single follower.
    if (err != std::errc() || end != digits.data() + digits.size() || pid <= 0) continue;
    // Signal 0 sends nothing and only asks whether the process exists; EPERM means that it does
    // but belongs to another user. A marker left by a process that has ended is thus not counted.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) ++live;
  }
  return live;
}

Result<LockedWorld> lock_world(bool exclusive) {
  auto world = open_world();
  if (!world) return fail(world.error());
  auto lock = WorldLock::take(*world, exclusive);
  if (!lock) return fail(lock.error());
  // Read only once the lock is held, so the list cannot change between this read and the caller's
  // use of it.
  auto endpoints = read_endpoints(*world);
  if (!endpoints) return fail(endpoints.error());
  return LockedWorld{std::move(*world), std::move(*lock), std::move(*endpoints)};
}

}  // namespace vorn_sim
