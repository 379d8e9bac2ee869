// The endpoints, their digests and sends to them.
#include <sys/random.h>

#include <thread>

#include "base/hex.hpp"
#include "commands.hpp"
#include "io.hpp"
#include "proto/json.hpp"

namespace vorn_sim {
namespace {

namespace files = linkhost::files;

// The digest of an existing endpoint, read under the shared lock.
[[nodiscard]] Result<std::vector<DigestEntry>> existing_digest(const fs::path& world,
                                                               const std::string& ep) {
  // The lock is held until the function returns, so the name check and the digest read see one
  // state of the world, with no post or removal between them.
  auto lock = WorldLock::take(world, false);
  if (!lock) return fail(lock.error());
  auto endpoints = read_endpoints(world);
  if (!endpoints) return fail(endpoints.error());
  // remove_command leaves the digest behind, so a digest can outlive its endpoint; this check
  // keeps it from being shown for a removed name.
  if (!find_endpoint(*endpoints, ep)) return fail(Error::not_found("unknown endpoint: " + ep));
  return read_digest(world, ep);
}

std::string render(const DigestEntry& e, bool json) {
  return json ? e.line : digest_text(e.line);
}

// The match is exact, so "Busy" is refused. A state added to endpoint_states prints SENT in
// result_line unless it gets a branch there.
bool known_state(std::string_view state) {
  return std::find(endpoint_states.begin(), endpoint_states.end(), state) != endpoint_states.end();
}

// An active endpoint takes the last return. For example, gw in state remote with node n1 gives
// SENT(WAN):gw@n1; set_command refuses a remote endpoint without a node.
std::string result_line(const Endpoint& target) {
  if (target.state == "remote") return "SENT(WAN):" + target.name + "@" + target.node;
  if (target.state == "busy") return "QUEUED:" + target.name;
  if (target.state == "idle-only") return "QUEUED(idle-only):" + target.name;
  if (target.state == "suspended") return "DEFERRED";
  return "SENT:" + target.name;
}

}  // namespace

int list_command(bool json, bool show_all) {
  auto locked = lock_world(false);
  if (!locked) return failed(locked.error());
  // These names refer into locked, which keeps the world locked until the function returns.
  auto& [world, lock, endpoints] = *locked;
  std::string out = json ? R"({"endpoints":[)" : "";
  bool first = true;
  for (const auto& e : endpoints) {
    // Skipping comes before first is cleared, so a hidden endpoint at the front leaves no stray
    // comma in the JSON.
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

int snapshot(const std::string& ep, bool json, std::optional<std::uint64_t> after) {
  auto world = open_world();
  if (!world) return failed(world.error());
  auto entries = existing_digest(*world, ep);
  if (!entries) return failed(entries.error());
  // The newest seq of the whole digest, whatever `after` leaves out: with entries 1 to 3 and after
  // = 3, the output has cursor 3 and no entries. It relies on the entries being in seq order.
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
  // No file has this size, so the first pass reads the digest and catches entries added before the
  // loop began.
  std::uint64_t seen_size = ~std::uint64_t{0};
  bool reader_gone = false;
  while (!stop_requested && !reader_gone) {
    // The size is taken before the read, so an entry added in between is printed now and, when the
    // changed size causes another read, skipped by the cursor. An unchanged size costs no lock.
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
  // With an error_code, a marker that cannot be removed raises no exception; a requested stop and
  // a lost reader both end here with exit_ok.
  std::error_code ec;
  fs::remove(marker, ec);
  return exit_ok;
}

int set_command(const std::string& name, const std::string& state, const std::string& node) {
  if (name.empty()) return failed("an endpoint needs a name");
  if (!state.empty() && !known_state(state)) return failed("unknown state: " + state);
  auto locked = lock_world(true);
  if (!locked) return failed(locked.error());
  auto& [world, lock, endpoints] = *locked;
  auto it = std::find_if(endpoints.begin(), endpoints.end(),
                         [&](const Endpoint& e) { return e.name == name; });
  // insert may move the elements, so its returned iterator replaces the old one. A new endpoint
  // starts active and then takes the same changes as an existing one, where an empty state or node
  // means keep.
  if (it == endpoints.end()) it = endpoints.insert(it, Endpoint{name, "active", ""});
  if (!state.empty()) it->state = state;
  if (!node.empty()) it->node = node;
  // Checked after merging, so a node stored earlier is enough for --state remote; a refusal here
  // comes before anything is written.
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
  // Input is read before the lock is taken, so a slow writer on standard input does not hold up
  // other commands.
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

// The target's state decides only the printed line: a busy or suspended target still gets both the
// digest entry and the inbox message, made under one lock.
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
  // A short count is a failure too, so the token is never built from bytes that were not filled.
  if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw))
    return failed("no random bytes for the token");
  std::string token;
  for (unsigned char c : raw)
    linkhost::hex::append_byte(token, c);
  auto locked = lock_world(true);
  if (!locked) return failed(locked.error());
  auto& [world, lock, endpoints] = *locked;
  // An existing endpoint keeps its state and node; the list is written only when the name is
  // added.
  if (!find_endpoint(endpoints, name)) {
    endpoints.push_back({name, "active", ""});
    if (auto written = write_endpoints(world, endpoints); !written) return failed(written.error());
  }
  return emit_line("BOUND:" + name + " token=" + token) ? exit_ok : exit_failed;
}

int wait_followers(const std::string& ep, std::uint64_t count, std::uint64_t timeout_ms) {
  auto world = open_world();
  if (!world) return failed(world.error());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const std::size_t live = live_followers(*world, ep);
    // Tested before the deadline, so a timeout of 0 still checks once. Too many followers is no
    // match either: with count 1 and two live, it waits for one to leave.
    if (live == count) return exit_ok;
    if (std::chrono::steady_clock::now() >= deadline)
      return failed("timed out: " + std::to_string(live) + " follower(s) of " + ep + ", not " +
                    std::to_string(count));
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace vorn_sim
