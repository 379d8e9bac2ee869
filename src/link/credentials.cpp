/*
 * Issues, checks and revokes access tokens, keeping only SHA-256 hashes of pairing codes and
 * device credentials. A code from new_code() is exchanged in pair() for a credential, which
 * check() accepts until unpair(), or a new pairing under the same name, moves its hash to the
 * revoked ones. Devices and revoked hashes are stored in a file, one JSON record per line; codes,
 * spent codes and failure times live in memory only. mu_ guards the shared state, and write_mu_,
 * taken before it, keeps file writes in order.
 */
#include "link/credentials.hpp"

#include <sodium.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "history/history.hpp"
#include "link/identity.hpp"
#include "spool/spool.hpp"

namespace linkhost {
namespace {

using json = nlohmann::ordered_json;
// A failed pairing attempt counts against the limits for this long.
constexpr auto window = std::chrono::minutes(1);
// Revoked credentials remembered, so that their device is told it was unpaired.
constexpr std::size_t max_revoked = 1024;
// Hashes of used, expired or withdrawn codes, remembered so that pair() can tell a spent code from
// an unknown token.
constexpr std::size_t max_spent = 256;

// The SHA-256 of `token` in hexadecimal: a credential is 256 random bits, so its hash identifies
// it and reveals nothing of it.
std::string hash_of(std::string_view token) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  ::crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(token.data()), token.size());
  // Two digits a byte and the terminating zero that sodium_bin2hex writes: 32 bytes need 65
  // characters.
  char hex[2 * sizeof digest + 1];
  ::sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// The sizes are compared first because sodium_memcmp reads a.size() bytes from both sides; its
// time does not depend on where the contents differ.
bool same_hash(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Whole seconds until `oldest` leaves the window, rounded up so that a client waiting that long
// does not come back too early: 18.2 s after the failure 41.8 s remain, and the result is 42. The
// result is at least 1.
std::uint64_t seconds_until(Credentials::Clock::time_point oldest,
                            Credentials::Clock::time_point now) {
  const auto left = std::chrono::ceil<std::chrono::seconds>(oldest + window - now).count();
  return static_cast<std::uint64_t>(std::max<long long>(left, 1));
}

// Times are appended as failures happen, so the oldest are in front and the loop can stop at the
// first one still within the window. A failure exactly one window old is dropped.
void prune(std::deque<Credentials::Clock::time_point>& times, Credentials::Clock::time_point now) {
  while (!times.empty() && times.front() + window <= now)
    times.pop_front();
}

}  // namespace

// A missing file gives an empty list; any other read error fails the open instead of starting with
// no devices.
Result<std::shared_ptr<Credentials>> Credentials::open(Options options) {
  if (::sodium_init() < 0) return fail(Error::other("libsodium cannot be initialised"));
  auto creds = std::make_shared<Credentials>(std::move(options));
  auto text = files::read_file(creds->options_.file);
  if (!text) {
    if (text.error().kind == ErrorKind::not_found) return creds;
    return fail(text.error());
  }
  files::for_each_line(*text, [&](std::string_view line) {
    // With exceptions off, a malformed line gives a discarded value, which is not an object: that
    // line is skipped and the others still load.
    const json record = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!record.is_object() || !record.contains("hash") || !record["hash"].is_string()) return;
    const std::string hash = record["hash"].get<std::string>();
    if (record.contains("revoked") && record["revoked"].is_string()) {
      creds->revoked_[hash] = record["revoked"].get<std::string>();
      return;
    }
    if (!record.contains("device") || !record["device"].is_string()) return;
    Device device{.name = record["device"].get<std::string>()};
    // A time that is missing or of the wrong type keeps its default, and the device still loads.
    if (record.contains("paired_ms") && record["paired_ms"].is_number_unsigned())
      device.paired_ms = record["paired_ms"].get<std::uint64_t>();
    if (record.contains("last_seen_ms") && record["last_seen_ms"].is_number_unsigned())
      device.last_seen_ms = record["last_seen_ms"].get<std::uint64_t>();
    creds->by_hash_[hash] = std::move(device);
  });
  return creds;
}

// Returns the code in the clear, while only its hash is kept here. Beyond max_codes the oldest
// code is withdrawn and counts as spent.
std::string Credentials::new_code() {
  std::string code = random_token();
  std::lock_guard lock(mu_);
  // Every code gets the same lifetime, so the deque stays ordered by expiry; pair() relies on this
  // when it drops expired codes from the front.
  codes_.push_back({hash_of(code), Clock::now() + options_.code_ttl});
  while (codes_.size() > max_codes) {
    spent_.push_back(std::move(codes_.front().hash));
    codes_.pop_front();
  }
  return code;
}

Access Credentials::check(std::string_view token) {
  std::lock_guard lock(mu_);
  if (options_.shared && token_ok(options_.shared_token, token)) return Access::shared_token();
  const std::string hash = hash_of(token);
  // Looked up by hash: the time taken depends on the presented token's hash alone, never on how
  // much of a stored credential it matches.
  if (auto found = by_hash_.find(hash); found != by_hash_.end() && same_hash(found->first, hash)) {
    // Changed in memory only; the flag lets save_if_changed() store it later, so a check costs no
    // file write.
    found->second.last_seen_ms = now_ms();
    seen_changed_ = true;
    return Access::of_device(found->second.name);
  }
  if (revoked_.contains(hash)) return Access::refused(unpaired_text);
  return Access::refused(unauthorized_text);
}

// Needs mu_ held. Returns the refusal text, or nothing if the attempt may go on. The front failure
// is the oldest and so the first to leave the window, which is why the wait is reckoned from it.
std::optional<std::string> Credentials::refused_for_rate(Clock::time_point now,
                                                         std::string_view client) {
  prune(failures_, now);
  if (failures_.size() >= options_.attempts_per_host)
    return "too many pairing attempts; try again in " +
           std::to_string(seconds_until(failures_.front(), now)) + " s";
  if (auto found = failures_by_client_.find(std::string(client));
      found != failures_by_client_.end()) {
    prune(found->second, now);
    if (found->second.size() >= options_.attempts_per_client)
      return "too many pairing attempts; try again in " +
             std::to_string(seconds_until(found->second.front(), now)) + " s";
  }
  return std::nullopt;
}

// Needs mu_ held. Attempts refused for rate never get here, so retrying during a refusal does not
// prolong it.
void Credentials::note_failure(Clock::time_point now, std::string_view client) {
  failures_.push_back(now);
  // Addresses with no failure within the window are forgotten; the host-wide limit bounds how
  // many can have one.
  for (auto it = failures_by_client_.begin(); it != failures_by_client_.end();) {
    prune(it->second, now);
    it = it->second.empty() ? failures_by_client_.erase(it) : std::next(it);
  }
  failures_by_client_[std::string(client)].push_back(now);
}

// The rate limits come first, so while one applies even a correct code is refused. The code is
// spent only after the credential has been stored, so a name in use, a failed registration or a
// failed write leaves it usable. Returns the new credential, or an empty optional when the shared
// token was presented.
Result<std::optional<std::string>> Credentials::pair(std::string_view token,
                                                     std::string_view device,
                                                     std::string_view client,
                                                     const SpoolStore& spools,
                                                     std::size_t max_devices) {
  std::lock_guard writing(write_mu_);
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  if (auto refused = refused_for_rate(now, client)) return fail(Error::other(*refused));
  const bool shared = options_.shared && token_ok(options_.shared_token, token);
  const std::string hash = hash_of(token);
  // Expired codes are spent.
  while (!codes_.empty() && codes_.front().expires <= now) {
    spent_.push_back(std::move(codes_.front().hash));
    codes_.pop_front();
  }
  // Stays valid until the erase at the end, since nothing in between changes codes_. With the
  // shared token it may be end(), and that path returns before using it.
  auto code = std::find_if(codes_.begin(), codes_.end(),
                           [&](const Code& c) { return same_hash(c.hash, hash); });
  if (!shared && code == codes_.end()) {
    note_failure(now, client);
    const bool spent = std::any_of(spent_.begin(), spent_.end(),
                                   [&](const std::string& h) { return same_hash(h, hash); });
    return fail(Error::other(std::string(spent ? code_spent_text : unauthorized_text)));
  }
  const auto same_name = std::find_if(by_hash_.begin(), by_hash_.end(), [&](const auto& entry) {
    return entry.second.name == device;
  });
  if (!options_.shared && same_name != by_hash_.end())
    return fail(
        Error::other("device name in use: choose another name, or unpair it first with: "
                     "linkhost unpair " +
                     std::string(device)));
  if (auto registered = spools.register_device(device, max_devices); !registered) {
    std::string message = "register device: " + registered.error().message;
    if (registered.error().kind == ErrorKind::too_large)
      message += "; unpair one first with: linkhost unpair DEVICE";
    return fail(Error::other(std::move(message)));
  }
  if (shared) return std::optional<std::string>();
  // A name paired again (only with the shared token allowed) gets a new credential in place of
  // its old one.
  std::optional<std::pair<std::string, Device>> replaced;
  if (same_name != by_hash_.end()) {
    // Copied before the erase destroys the entry, so that a failed write can put it back.
    replaced.emplace(same_name->first, same_name->second);
    revoked_[same_name->first] = same_name->second.name;
    by_hash_.erase(same_name);
  }
  std::string credential = random_token();
  const std::string credential_hash = hash_of(credential);
  by_hash_[credential_hash] = Device{.name = std::string(device), .paired_ms = now_ms()};
  // The credential is handed out only once it is stored; otherwise a restart would forget one that
  // a device already holds.
  if (auto written = write_list(); !written) {
    by_hash_.erase(credential_hash);
    if (replaced) {
      revoked_.erase(replaced->first);
      by_hash_.insert(std::move(*replaced));
    }
    return fail(Error::io("cannot store the device credential: " + written.error().message));
  }
  spent_.push_back(std::move(code->hash));
  codes_.erase(code);
  while (spent_.size() > max_spent)
    spent_.pop_front();
  return std::optional<std::string>(std::move(credential));
}

// False means that no device has this name, which is not an error. If the write fails, the entry
// is put back and its credential works as before.
Result<bool> Credentials::unpair(std::string_view device) {
  std::lock_guard writing(write_mu_);
  std::lock_guard lock(mu_);
  const auto found = std::find_if(by_hash_.begin(), by_hash_.end(),
                                  [&](const auto& entry) { return entry.second.name == device; });
  if (found == by_hash_.end()) return false;
  const auto kept = *found;
  revoked_[found->first] = found->second.name;
  by_hash_.erase(found);
  while (revoked_.size() > max_revoked)
    revoked_.erase(revoked_.begin());
  if (auto written = write_list(); !written) {
    revoked_.erase(kept.first);
    by_hash_.insert(kept);
    return fail(written.error());
  }
  return true;
}

// Withdraws the outstanding codes along with the old shared token; device credentials stay valid.
void Credentials::rotate(std::string shared_token) {
  std::lock_guard lock(mu_);
  for (auto& code : codes_)
    spent_.push_back(std::move(code.hash));
  codes_.clear();
  while (spent_.size() > max_spent)
    spent_.pop_front();
  options_.shared_token = std::move(shared_token);
}

bool Credentials::paired(std::string_view device) const {
  std::lock_guard lock(mu_);
  return std::any_of(by_hash_.begin(), by_hash_.end(),
                     [&](const auto& entry) { return entry.second.name == device; });
}

std::vector<DeviceRecord> Credentials::devices() const {
  std::vector<DeviceRecord> all;
  {
    // The lock covers only the copying; sorting needs no shared state.
    std::lock_guard lock(mu_);
    for (const auto& [hash, device] : by_hash_)
      all.push_back({device.name, device.paired_ms, device.last_seen_ms});
  }
  std::sort(all.begin(), all.end(),
            [](const DeviceRecord& a, const DeviceRecord& b) { return a.name < b.name; });
  return all;
}

std::string Credentials::shared_token() const {
  std::lock_guard lock(mu_);
  return options_.shared_token;
}

Result<void> Credentials::save_if_changed() {
  // Requests go on being checked while the list is written: only writers wait.
  std::lock_guard writing(write_mu_);
  std::string text;
  {
    std::lock_guard lock(mu_);
    if (!seen_changed_) return {};
    text = encode_list();
    // Cleared before the write, with mu_ still held: a check() that comes during the write sets it
    // again, and the next call stores that later time.
    seen_changed_ = false;
  }
  auto written = files::replace_file(options_.file, text);
  if (!written) {
    // These times did not get stored, so the next call has to try again.
    std::lock_guard lock(mu_);
    seen_changed_ = true;
  }
  return written;
}

// Needs mu_ held. Writes the records that open() reads back: dump(-1) adds no line breaks and
// escapes those within names, so each record stays on one line. Invalid UTF-8 in a name is
// replaced, where dump() would throw by default.
std::string Credentials::encode_list() const {
  std::string text;
  for (const auto& [hash, device] : by_hash_)
    text += json{{"device", device.name},
                 {"hash", hash},
                 {"paired_ms", device.paired_ms},
                 {"last_seen_ms", device.last_seen_ms}}
                .dump(-1, ' ', false, json::error_handler_t::replace) +
            "\n";
  for (const auto& [hash, name] : revoked_)
    text += json{{"revoked", name}, {"hash", hash}}.dump(-1, ' ', false,
                                                         json::error_handler_t::replace) +
            "\n";
  return text;
}

// Needs write_mu_ and mu_ held. The list includes the current last_seen_ms values, so a successful
// write also does the work of a pending save_if_changed().
Result<void> Credentials::write_list() {
  if (auto written = files::replace_file(options_.file, encode_list()); !written) return written;
  seen_changed_ = false;
  return {};
}

}  // namespace linkhost
