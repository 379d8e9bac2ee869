// vorn-sim: a stand-in for the `vorn` network tool, for tests and demos. Its network lives in the
// directory named by VORN_SIM_WORLD; see --help for every command.
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <deque>
#include <iostream>
#include <memory>
#include <thread>

#include "base/files.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "cli.hpp"
#include "proto/json.hpp"
#include "world.hpp"

namespace vorn_sim {
namespace {

namespace files = linkhost::files;
using namespace std::chrono_literals;

constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr auto poll_every = 25ms;

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void request_stop(int) {
  stop_requested = 1;
}

// Ends long-running commands cleanly on SIGTERM and SIGINT; a closed standard output shows up as
// a failed write instead of SIGPIPE.
void install_signal_handlers() {
  struct sigaction sa {};
  sa.sa_handler = request_stop;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

// Writes all of `text` to standard output at once, unbuffered; false when the reader is gone.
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

// Refuses text that cannot go into JSON as it stands.
bool utf8_or_report(std::string_view what, std::string_view text) {
  if (linkhost::utf8::valid(text)) return true;
  std::cerr << what << " is not valid UTF-8\n";
  return false;
}

std::uint64_t size_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The world under its lock, with its endpoints read.
struct LockedWorld {
  fs::path world;
  WorldLock lock;
  std::vector<Endpoint> endpoints;
};

[[nodiscard]] Result<LockedWorld> lock_world(bool exclusive) {
  auto world = open_world();
  if (!world) return fail(world.error());
  auto lock = WorldLock::take(*world, exclusive);
  if (!lock) return fail(lock.error());
  auto endpoints = read_endpoints(*world);
  if (!endpoints) return fail(endpoints.error());
  return LockedWorld{std::move(*world), std::move(*lock), std::move(*endpoints)};
}

int list_command(bool json, bool show_all) {
  auto locked = lock_world(false);
  if (!locked) return failed(locked.error());
  auto& [world, lock, endpoints] = *locked;
  std::string out = json ? R"({"endpoints":[)" : "";
  bool first = true;
  for (const auto& e : endpoints) {
    if (e.state == "suspended" && !show_all) continue;
    if (json) {
      if (!first) out.push_back(',');
      out.append(endpoint_json(e));
    } else {
      out.append(e.name).append("\t").append(e.state);
      if (!e.node.empty()) out.append("\t").append(e.node);
      out.push_back('\n');
    }
    first = false;
  }
  if (json) out.append("]}\n");
  return emit(out) ? exit_ok : exit_failed;
}

// The digest of an existing endpoint, read under the shared lock.
[[nodiscard]] Result<std::vector<DigestEntry>> existing_digest(const fs::path& world,
                                                               const std::string& ep) {
  auto lock = WorldLock::take(world, false);
  if (!lock) return fail(lock.error());
  auto endpoints = read_endpoints(world);
  if (!endpoints) return fail(endpoints.error());
  if (!find_endpoint(*endpoints, ep)) return fail(Error::not_found("unknown endpoint: " + ep));
  return read_digest(world, ep);
}

std::string render(const DigestEntry& e, bool json) {
  return json ? e.line : digest_text(e.line);
}

int snapshot(const std::string& ep, bool json, std::optional<std::uint64_t> after) {
  auto world = open_world();
  if (!world) return failed(world.error());
  auto entries = existing_digest(*world, ep);
  if (!entries) return failed(entries.error());
  const std::uint64_t cursor = entries->empty() ? 0 : entries->back().seq;
  std::string out;
  if (json) {
    out = R"({"endpoint":)";
    link_proto::append_json_string(out, ep);
    out.append(R"(,"cursor":)" + std::to_string(cursor) + R"(,"entries":[)");
  }
  bool first = true;
  for (const auto& e : *entries) {
    if (after && e.seq <= *after) continue;
    if (json && !first) out.push_back(',');
    out.append(render(e, json));
    if (!json) out.push_back('\n');
    first = false;
  }
  if (json) out.append("]}\n");
  return emit(out) ? exit_ok : exit_failed;
}

// Prints each entry added after `after` (default: the newest one now) as it appears, one line
// each, until stopped or the reader goes away.
int follow(const std::string& ep, bool json, std::optional<std::uint64_t> after) {
  auto world = open_world();
  if (!world) return failed(world.error());
  auto entries = existing_digest(*world, ep);
  if (!entries) return failed(entries.error());
  std::uint64_t cursor = after ? *after : (entries->empty() ? 0 : entries->back().seq);
  const fs::path marker = follower_marker(*world, ep, ::getpid());
  // Invariant: the cursor is settled before the marker exists, so that whatever is posted once
  // wait-followers sees this follower is printed.
  if (auto made = files::touch(marker); !made) return failed(made.error());
  const fs::path digest = digest_path(*world, ep);
  std::uint64_t seen_size = ~std::uint64_t{0};
  bool reader_gone = false;
  while (!stop_requested && !reader_gone) {
    if (const auto size = size_of(digest); size != seen_size) {
      seen_size = size;
      entries = existing_digest(*world, ep);
      for (const auto& e : entries ? *entries : std::vector<DigestEntry>{}) {
        if (e.seq <= cursor) continue;
        if (!emit_line(render(e, json))) {
          reader_gone = true;
          break;
        }
        cursor = e.seq;
      }
    }
    std::this_thread::sleep_for(poll_every);
  }
  std::error_code ec;
  fs::remove(marker, ec);
  return exit_ok;
}

bool known_state(std::string_view state) {
  return std::find(endpoint_states.begin(), endpoint_states.end(), state) != endpoint_states.end();
}

int set_command(const std::string& name, const std::string& state, const std::string& node) {
  if (name.empty()) return failed("an endpoint needs a name");
  if (!state.empty() && !known_state(state)) return failed("unknown state: " + state);
  auto locked = lock_world(true);
  if (!locked) return failed(locked.error());
  auto& [world, lock, endpoints] = *locked;
  auto it = std::find_if(endpoints.begin(), endpoints.end(),
                         [&](const Endpoint& e) { return e.name == name; });
  if (it == endpoints.end()) it = endpoints.insert(it, Endpoint{name, "active", ""});
  if (!state.empty()) it->state = state;
  if (!node.empty()) it->node = node;
  if (it->state == "remote" && it->node.empty()) return failed("a remote endpoint needs --node");
  if (auto written = write_endpoints(world, endpoints); !written) return failed(written.error());
  return emit_line(endpoint_json(*it)) ? exit_ok : exit_failed;
}

int remove_command(const std::string& name) {
  auto locked = lock_world(true);
  if (!locked) return failed(locked.error());
  auto& [world, lock, endpoints] = *locked;
  const auto before = endpoints.size();
  std::erase_if(endpoints, [&](const Endpoint& e) { return e.name == name; });
  if (endpoints.size() == before) return failed("unknown endpoint: " + name);
  if (auto written = write_endpoints(world, endpoints); !written) return failed(written.error());
  return exit_ok;
}

int post_command(const std::string& ep, const std::string& from, std::optional<std::string> text,
                 const std::optional<std::string>& json) {
  if (!text) text = read_stdin();
  if (!utf8_or_report("the text", *text)) return exit_failed;
  auto locked = lock_world(true);
  if (!locked) return failed(locked.error());
  auto& [world, lock, endpoints] = *locked;
  if (!find_endpoint(endpoints, ep)) return failed("unknown endpoint: " + ep);
  auto entry = post_digest(world, ep, from, *text, json);
  if (!entry) return failed(entry.error());
  return emit_line(entry->line) ? exit_ok : exit_failed;
}

std::string result_line(const Endpoint& target) {
  if (target.state == "remote") return "SENT(WAN):" + target.name + "@" + target.node;
  if (target.state == "busy") return "QUEUED:" + target.name;
  if (target.state == "idle-only") return "QUEUED(idle-only):" + target.name;
  if (target.state == "suspended") return "DEFERRED";
  return "SENT:" + target.name;
}

int send_command(const std::string& target, const std::string& from, bool user_msg,
                 const std::optional<std::string>& json) {
  const std::string body = read_stdin();
  if (!utf8_or_report("the message body", body)) return exit_failed;
  auto locked = lock_world(true);
  if (!locked) return failed(locked.error());
  auto& [world, lock, endpoints] = *locked;
  const Endpoint* found = find_endpoint(endpoints, target);
  if (!found) {
    emit_line("NO_PERCH:" + target);
    return failed("no endpoint named " + target);
  }
  if (auto posted = post_digest(world, target, from, body, json); !posted)
    return failed(posted.error());
  const Message message{from, user_msg ? "user-msg" : "msg", json, body};
  if (auto delivered = deliver(world, target, message); !delivered)
    return failed(delivered.error());
  return emit_line(result_line(*found)) ? exit_ok : exit_failed;
}

int bind_command(const std::string& name) {
  if (name.empty()) return failed("an endpoint needs a name");
  unsigned char raw[16];
  if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw))
    return failed("no random bytes for the token");
  std::string token;
  for (unsigned char c : raw)
    linkhost::hex::append_byte(token, c);
  auto locked = lock_world(true);
  if (!locked) return failed(locked.error());
  auto& [world, lock, endpoints] = *locked;
  if (!find_endpoint(endpoints, name)) {
    endpoints.push_back({name, "active", ""});
    if (auto written = write_endpoints(world, endpoints); !written) return failed(written.error());
  }
  return emit_line("BOUND:" + name + " token=" + token) ? exit_ok : exit_failed;
}

int deliver_command(const std::string& name, Message message, bool body_given) {
  if (!body_given) message.body = read_stdin();
  if (!utf8_or_report("the message body", message.body)) return exit_failed;
  auto world = open_world();
  if (!world) return failed(world.error());
  auto lock = WorldLock::take(*world, true);
  if (!lock) return failed(lock.error());
  if (auto delivered = deliver(*world, name, message); !delivered) return failed(delivered.error());
  return emit_line("delivered to " + name + ": " + message_json(message)) ? exit_ok : exit_failed;
}

// Prints the inbox messages no listener has taken yet and marks them taken. False when the
// reader is gone.
[[nodiscard]] Result<bool> take_new(const fs::path& world, const std::string& name) {
  auto lock = WorldLock::take(world, true);
  if (!lock) return fail(lock.error());
  auto text = files::read_file(inbox_path(world, name));
  if (!text)
    return text.error().kind == linkhost::ErrorKind::not_found ? Result<bool>(true)
                                                               : fail(text.error());
  auto taken = taken_count(world, name);
  if (!taken) return fail(taken.error());
  std::uint64_t index = 0, printed = *taken;
  bool reader_gone = false;
  files::for_each_line(*text, [&](std::string_view line) {
    if (index++ < *taken || reader_gone) return;
    if (!emit_line(line))
      reader_gone = true;
    else
      ++printed;
  });
  if (printed != *taken)
    if (auto r = set_taken_count(world, name, printed); !r) return fail(r.error());
  return !reader_gone;
}

int listen_command(const std::string& name) {
  auto world = open_world();
  if (!world) return failed(world.error());
  const fs::path inbox = inbox_path(*world, name);
  std::uint64_t seen_size = ~std::uint64_t{0};
  while (!stop_requested) {
    if (const auto size = size_of(inbox); size != seen_size) {
      seen_size = size;
      auto more = take_new(*world, name);
      if (!more) return failed(more.error());
      if (!*more) break;
    }
    std::this_thread::sleep_for(poll_every);
  }
  return exit_ok;
}

// The messages of `name`'s inbox from the `from`-th on (counted from 0), read under the shared
// lock.
[[nodiscard]] Result<std::vector<std::string>> inbox_from(const fs::path& world,
                                                          const std::string& name,
                                                          std::uint64_t from) {
  auto lock = WorldLock::take(world, false);
  if (!lock) return fail(lock.error());
  auto text = files::read_file(inbox_path(world, name));
  if (!text)
    return text.error().kind == linkhost::ErrorKind::not_found
               ? Result<std::vector<std::string>>(std::vector<std::string>{})
               : fail(text.error());
  std::vector<std::string> lines;
  std::uint64_t index = 0;
  files::for_each_line(*text, [&](std::string_view line) {
    if (index++ >= from) lines.emplace_back(line);
  });
  return lines;
}

[[nodiscard]] Result<void> mark_taken(const fs::path& world, const std::string& name,
                                      std::uint64_t taken) {
  auto lock = WorldLock::take(world, true);
  if (!lock) return fail(lock.error());
  return set_taken_count(world, name, taken);
}

// A connected Unix socket to `path`, or -1.
int connect_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof address.sun_path) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  std::copy(path.begin(), path.end(), address.sun_path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The host's side of one connection: messages go out as lines, and each is taken from the
// inbox only once the host has acknowledged it as stored. Messages in flight are at most a
// window; a refused one is sent again after a pause (and given up after a few refusals).
class SocketFeed {
 public:
  SocketFeed(fs::path world, std::string name) : world_(std::move(world)), name_(std::move(name)) {}

  // Serves one connection until it breaks or a stop is asked for; false on a world failure.
  bool serve(int fd) {
    auto taken = taken_count(world_, name_);
    if (!taken) return failed(taken.error()), false;
    // A new connection starts clean: what was not acknowledged goes again, from the start.
    acked_ = *taken;
    next_ = acked_;
    in_flight_.clear();
    backlog_.clear();
    pending_.clear();
    received_.clear();
    seen_size_ = ~std::uint64_t{0};
    while (!stop_requested) {
      const auto now = std::chrono::steady_clock::now();
      if (in_flight_.size() < window && now >= resume_at_) {
        const auto size = size_of(inbox_path(world_, name_));
        if (size != seen_size_ || !backlog_.empty()) {
          seen_size_ = size;
          if (!top_up()) return false;
        }
      }
      if (!pending_.empty()) {
        const ssize_t n = ::send(fd, pending_.data(), pending_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return true;
        if (n > 0) pending_.erase(0, static_cast<std::size_t>(n));
      }
      pollfd p{fd, static_cast<short>(POLLIN | (pending_.empty() ? 0 : POLLOUT)), 0};
      if (::poll(&p, 1, static_cast<int>(poll_every.count())) < 0 && errno != EINTR) return true;
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[16 * 1024];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
        if (n > 0 && !take_acks(std::string_view(buf, static_cast<std::size_t>(n)))) return false;
      }
    }
    return true;
  }

 private:
  static constexpr std::size_t window = 256;
  static constexpr int refusals_given = 3;

  // Queues the next messages of the inbox to send, up to the window.
  bool top_up() {
    if (backlog_.empty()) {
      auto lines = inbox_from(world_, name_, next_);
      if (!lines) return failed(lines.error()), false;
      backlog_.assign(std::make_move_iterator(lines->begin()),
                      std::make_move_iterator(lines->end()));
    }
    while (!backlog_.empty() && in_flight_.size() < window) {
      pending_.append(backlog_.front()).push_back('\n');
      backlog_.pop_front();
      in_flight_.push_back(next_++);
    }
    return true;
  }

  // Handles the acknowledgements in `bytes`; each answers the oldest message in flight.
  bool take_acks(std::string_view bytes) {
    received_.append(bytes);
    for (std::size_t lf; (lf = received_.find('\n')) != std::string::npos;) {
      const std::string line = received_.substr(0, lf);
      received_.erase(0, lf + 1);
      if (in_flight_.empty()) continue;
      const std::uint64_t index = in_flight_.front();
      in_flight_.pop_front();
      const bool stored = line.starts_with(R"({"stored":)");
      // Only an unbroken run of stored messages is taken from the inbox.
      if (index != acked_) continue;
      if (!stored && ++refusals_ < refusals_given) {
        std::cerr << "message " << index << " of " << name_
                  << " refused, sent again later: " << line << "\n";
        // Everything after it goes again too, once the pause is over.
        backlog_.clear();
        next_ = acked_;
        seen_size_ = ~std::uint64_t{0};
        resume_at_ = std::chrono::steady_clock::now() + std::chrono::seconds(refusals_);
        continue;
      }
      if (!stored)
        std::cerr << "message " << index << " of " << name_ << " refused " << refusals_given
                  << " times, given up: " << line << "\n";
      refusals_ = 0;
      ++acked_;
      if (auto r = mark_taken(world_, name_, acked_); !r) return failed(r.error()), false;
    }
    return true;
  }

  fs::path world_;
  std::string name_;
  std::uint64_t acked_ = 0;  // messages taken from the inbox: stored, or given up
  std::uint64_t next_ = 0;   // the next message to send
  std::deque<std::uint64_t> in_flight_;
  std::deque<std::string> backlog_;  // read from the inbox, not sent yet
  std::string pending_;              // bytes not written yet
  std::string received_;             // bytes of an acknowledgement not complete yet
  std::uint64_t seen_size_ = 0;      // the inbox's size when last read
  int refusals_ = 0;
  std::chrono::steady_clock::time_point resume_at_{};
};

// Writes the messages of `name`'s inbox to the inbound socket at `path`, taking each only once
// the host has acknowledged it, and connects again (sending again what was not acknowledged)
// whenever the connection breaks or the host is not there yet.
int listen_socket_command(const std::string& name, const std::string& path) {
  auto world = open_world();
  if (!world) return failed(world.error());
  SocketFeed feed(*world, name);
  auto pause = std::chrono::milliseconds(50);
  while (!stop_requested) {
    const int fd = connect_unix(path);
    if (fd < 0) {
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(2000));
      continue;
    }
    pause = std::chrono::milliseconds(50);
    const bool ok = feed.serve(fd);
    ::close(fd);
    if (!ok) return exit_failed;
  }
  return exit_ok;
}

int wait_followers(const std::string& ep, std::uint64_t count, std::uint64_t timeout_ms) {
  auto world = open_world();
  if (!world) return failed(world.error());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const std::size_t live = live_followers(*world, ep);
    if (live == count) return exit_ok;
    if (std::chrono::steady_clock::now() >= deadline)
      return failed("timed out: " + std::to_string(live) + " follower(s) of " + ep + ", not " +
                    std::to_string(count));
    std::this_thread::sleep_for(10ms);
  }
}

constexpr const char* footer = R"(
Commands (each explained further by COMMAND --help):
  endpoint list [--json] [--show-all]
  endpoint digest EP [--json] [--after N]        entries of EP with seq > N
  endpoint digest EP --follow [--json] [--after N]
                                                 new entries as they are added, until killed
  endpoint set NAME [--state S] [--node NODE]    create or change an endpoint
  endpoint remove NAME
  endpoint post EP --from F [--text T] [--json-payload P]
                                                 add a digest entry (text from stdin without --text)
  send TARGET --from F [--user-msg] [--json-payload P]
                                                 send stdin as the body; prints the result line
  bind NAME                                      prints BOUND:NAME token=TOKEN
  deliver NAME --from F [--type T] [--json-payload P] [--body B]
                                                 queue a message for NAME (body from stdin
                                                 without --body; type defaults to msg) and
                                                 print "delivered to NAME: " and the message
  listen NAME [--socket PATH]                    print NAME's queued and new messages, until killed;
                                                 with --socket, write them to an inbound socket
                                                 and take each once acknowledged
  wait-followers EP [--count N] [--timeout-ms MS]
                                                 wait until exactly N followers of EP are ready

The world: every command works on the directory named by the environment variable
VORN_SIM_WORLD (created when missing). It holds plain files guarded by a lock file,
so any number of vorn-sim processes may run at once.

Endpoint states and the line a send to such an endpoint prints:
  active     SENT:NAME
  remote     SENT(WAN):NAME@NODE     (set with --node)
  busy       QUEUED:NAME
  idle-only  QUEUED(idle-only):NAME
  suspended  DEFERRED                (left out of endpoint list unless --show-all)
  unknown    NO_PERCH:NAME on standard output, a reason on standard error, exit status 1

Digest entries are JSON objects {"seq":N,"ts_ms":MS,"from":F,"text":T[,"json":P]};
seq counts from 1 per endpoint and is what --after compares against.
Messages printed by listen: {"headers":[["from",F],["type",T][,["json",P]]],"body":B}.

Exit status: 0 on success, 1 on failure (with a reason on standard error),
2 for command-line mistakes (one line starting "vorn-sim: ").

Example:
  export VORN_SIM_WORLD=$(mktemp -d)
  vorn-sim endpoint set ops --state busy
  echo hello | vorn-sim send ops --from mobile-gw --user-msg --json-payload '{"k":1}'
  vorn-sim endpoint digest ops --json --after 0
)";

// Each add_* registers one command on `parent`; its option values live in the callback, which
// stores the command's exit status in `code`.

template <class Options>
std::shared_ptr<Options> options() {
  return std::make_shared<Options>();
}

std::optional<std::string> given(const CLI::Option* option, const std::string& value) {
  return option->count() ? std::optional(value) : std::nullopt;
}

void add_list(CLI::App& parent, int& code) {
  struct Options {
    bool json = false, show_all = false;
  };
  auto o = options<Options>();
  auto* cmd = parent.add_subcommand(
      "list",
      R"(Print the endpoints: with --json as {"endpoints":[{"name","state"[,"node"]}...]}, )"
      R"(else one "NAME<tab>STATE[<tab>NODE]" line each.)");
  cmd->add_flag("--json", o->json, "JSON output");
  cmd->add_flag("--show-all", o->show_all, "include suspended endpoints");
  cmd->callback([o, &code] { code = list_command(o->json, o->show_all); });
}

void add_digest(CLI::App& parent, int& code) {
  struct Options {
    std::string endpoint, after;
    bool json = false, follow = false;
  };
  auto o = options<Options>();
  auto* cmd = parent.add_subcommand(
      "digest", R"(Print EP's digest entries after the cursor: with --json as )"
                R"({"endpoint":EP,"cursor":LAST_SEQ,"entries":[...]}, else one "#SEQ FROM: TEXT" )"
                R"(line each. With --follow, print each entry added from now on (or after )"
                R"(--after) as one line, compact JSON with --json, until killed.)");
  cmd->add_option("endpoint", o->endpoint, "the endpoint")->required();
  cmd->add_flag("--json", o->json, "JSON output");
  auto* after = cli::whole_number(
      cmd->add_option("--after", o->after, "only entries whose seq is greater"), 0, UINT64_MAX);
  cmd->add_flag("--follow", o->follow, "keep printing new entries until killed");
  cmd->callback([o, after, &code] {
    std::optional<std::uint64_t> cursor;
    if (after->count()) cursor = cli::parse_decimal<std::uint64_t>(o->after);
    if (!utf8_or_report("the endpoint name", o->endpoint))
      code = exit_failed;
    else
      code =
          o->follow ? follow(o->endpoint, o->json, cursor) : snapshot(o->endpoint, o->json, cursor);
  });
}

void add_set(CLI::App& parent, int& code) {
  struct Options {
    std::string name, state, node;
  };
  auto o = options<Options>();
  auto* cmd = parent.add_subcommand(
      "set", "Create endpoint NAME (state active) or change it; prints its JSON.");
  cmd->add_option("name", o->name, "the endpoint")->required();
  cmd->add_option("--state", o->state, "active, remote, busy, idle-only or suspended");
  cmd->add_option("--node", o->node, "the node of a remote endpoint");
  cmd->callback([o, &code] { code = set_command(o->name, o->state, o->node); });
}

void add_remove(CLI::App& parent, int& code) {
  auto name = options<std::string>();
  auto* cmd = parent.add_subcommand("remove", "Remove endpoint NAME (its digest stays).");
  cmd->add_option("name", *name, "the endpoint")->required();
  cmd->callback([name, &code] { code = remove_command(*name); });
}

void add_post(CLI::App& parent, int& code) {
  struct Options {
    std::string endpoint, from, text, json;
  };
  auto o = options<Options>();
  auto* cmd = parent.add_subcommand(
      "post", "Add an entry to EP's digest, as if an agent wrote it; prints the entry.");
  cmd->add_option("endpoint", o->endpoint, "the endpoint")->required();
  cmd->add_option("--from", o->from, "the writer")->required();
  auto* text = cmd->add_option("--text", o->text, "the text (else standard input)");
  auto* json = cmd->add_option("--json-payload", o->json, "a JSON payload to attach");
  cmd->callback([o, text, json, &code] {
    code = post_command(o->endpoint, o->from, given(text, o->text), given(json, o->json));
  });
}

void add_send(CLI::App& parent, int& code) {
  struct Options {
    std::string target, from, json;
    bool user_msg = false;
  };
  auto o = options<Options>();
  auto* cmd = parent.add_subcommand(
      "send",
      "Send standard input as a message to TARGET: adds it to TARGET's digest and inbox "
      "and prints the result line its state calls for.");
  cmd->add_option("target", o->target, "the receiving endpoint")->required();
  cmd->add_option("--from", o->from, "the sending endpoint")->required();
  cmd->add_flag("--user-msg", o->user_msg, "mark it a user message (type user-msg, else msg)");
  auto* json = cmd->add_option("--json-payload", o->json, "the JSON payload");
  cmd->callback([o, json, &code] {
    code = send_command(o->target, o->from, o->user_msg, given(json, o->json));
  });
}

void add_bind(CLI::App& parent, int& code) {
  auto name = options<std::string>();
  auto* cmd = parent.add_subcommand(
      "bind", R"(Bind NAME (created active when missing); prints "BOUND:NAME token=TOKEN".)");
  cmd->add_option("name", *name, "the endpoint")->required();
  cmd->callback([name, &code] { code = bind_command(*name); });
}

void add_deliver(CLI::App& parent, int& code) {
  struct Options {
    std::string name, json;
    Message message{.from = "", .type = "msg", .json = std::nullopt, .body = ""};
  };
  auto o = options<Options>();
  auto* cmd = parent.add_subcommand(
      "deliver", "Deliver a message from an agent to NAME's inbox, for listen to print.");
  cmd->add_option("name", o->name, "the receiving endpoint")->required();
  cmd->add_option("--from", o->message.from, "the sending agent")->required();
  cmd->add_option("--type", o->message.type, "the message type (default msg)");
  auto* json = cmd->add_option("--json-payload", o->json, "a JSON payload");
  auto* body = cmd->add_option("--body", o->message.body, "the text (else standard input)");
  cmd->callback([o, json, body, &code] {
    o->message.json = given(json, o->json);
    code = deliver_command(o->name, o->message, body->count() > 0);
  });
}

void add_listen(CLI::App& parent, int& code) {
  struct Options {
    std::string name, socket;
  };
  auto o = options<Options>();
  auto* cmd = parent.add_subcommand(
      "listen",
      "Print each message delivered to NAME as one compact JSON line, until killed. "
      "Messages wait in the inbox until a listener prints them; each is printed once. With "
      "--socket, write them to that inbound socket instead: each is taken from the inbox only "
      "once the host answers it with {\"stored\":…}, and what was not acknowledged is sent "
      "again after connecting anew.");
  cmd->add_option("name", o->name, "the endpoint")->required();
  auto* socket = cmd->add_option("--socket", o->socket, "the host's inbound socket");
  socket->type_name("PATH");
  cmd->callback([o, socket, &code] {
    code = socket->count() ? listen_socket_command(o->name, o->socket) : listen_command(o->name);
  });
}

void add_wait_followers(CLI::App& parent, int& code) {
  struct Options {
    std::string endpoint, count = "1", timeout = "10000";
  };
  auto o = options<Options>();
  auto* cmd = parent.add_subcommand(
      "wait-followers",
      "Wait until exactly N 'endpoint digest EP --follow' runs are ready to print new entries.");
  cmd->add_option("endpoint", o->endpoint, "the endpoint")->required();
  cli::whole_number(cmd->add_option("--count", o->count, "how many (default 1)"), 0, 1000000);
  cli::whole_number(
      cmd->add_option("--timeout-ms", o->timeout, "milliseconds to give up after (default 10000)"),
      0, 3600000);
  cmd->callback([o, &code] {
    code = wait_followers(o->endpoint, *cli::parse_decimal<std::uint64_t>(o->count),
                          *cli::parse_decimal<std::uint64_t>(o->timeout));
  });
}

}  // namespace
}  // namespace vorn_sim

int main(int argc, char** argv) {
  using namespace vorn_sim;
  install_signal_handlers();
  int code = exit_ok;
  CLI::App app{"vorn-sim: a stand-in for the vorn network tool, for tests and demos.", "vorn-sim"};
  app.footer(footer);
  app.require_subcommand(1);
  cli::add_version(app);
  auto* endpoint = app.add_subcommand("endpoint", "Endpoints and their digests.");
  endpoint->require_subcommand(1);
  for (auto add : {add_list, add_digest, add_set, add_remove, add_post})
    add(*endpoint, code);
  for (auto add : {add_send, add_bind, add_deliver, add_listen, add_wait_followers})
    add(app, code);
  if (auto done = cli::parse(app, argc, argv)) return *done;
  return code;
}
