// Who may ask what: each paired device's own credential, the single-use pairing codes that admit
// a new device, and, only when the host allows it, the long-lived shared token. Credentials are
// kept as SHA-256 hashes in one owner-only file in the state directory, replaced whole on every
// change so that a crash leaves the old or the new list.
//
//   auto creds = Credentials::open({.file = dir / "devices.jsonl", .shared_token = id.token});
//   std::string code = (*creds)->new_code();          // shown in the pairing payload
//   Access access = (*creds)->check(request_token);    // every request but pair
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"

namespace linkhost {

class SpoolStore;

// What a request's token grants.
struct Access {
  enum class Kind { refused, shared, device };
  Kind kind = Kind::refused;
  std::string device;   // the credential's own device, for Kind::device
  std::string refusal;  // the Error text, for Kind::refused

  static Access shared_token() { return {Kind::shared, {}, {}}; }
  static Access of_device(std::string name) { return {Kind::device, std::move(name), {}}; }
  static Access refused(std::string_view text) { return {Kind::refused, {}, std::string(text)}; }

  bool granted() const { return kind != Kind::refused; }
  // Whether this caller may drain the queue of `name`: its own only, unless it holds the
  // shared token.
  bool may_drain(std::string_view name) const {
    return kind == Kind::shared || (kind == Kind::device && device == name);
  }
};

// One paired device as the host shows it.
struct DeviceRecord {
  std::string name;
  std::uint64_t paired_ms = 0;
  std::uint64_t last_seen_ms = 0;  // 0: never used its credential yet
};

inline constexpr std::string_view unauthorized_text = "unauthorized";
inline constexpr std::string_view unpaired_text = "unauthorized: this device was unpaired";
inline constexpr std::string_view code_spent_text =
    "pairing code expired or already used: show a new one with: linkhost qr";

class Credentials {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::filesystem::path file;  // the device list; created on the first pairing
    std::string shared_token;    // pair.token
    bool shared = false;         // accept the shared token for every request, pairing included
    std::chrono::seconds code_ttl = std::chrono::minutes(10);
    std::size_t attempts_per_client = 10;  // failed pairings a minute from one address
    std::size_t attempts_per_host = 100;   // failed pairings a minute in all
  };

  // Loads the device list (a missing file is none; lines that do not decode are skipped).
  [[nodiscard]] static Result<std::shared_ptr<Credentials>> open(Options options);

  explicit Credentials(Options options) : options_(std::move(options)) {}

  // A fresh pairing code, valid once within the code lifetime. At most `max_codes` are valid at
  // once; the oldest gives way.
  std::string new_code();

  // What `token` grants for any request but pair: a device credential (whose last-seen time is
  // noted) or, when allowed, the shared token. A pairing code grants nothing here.
  Access check(std::string_view token);

  // Pairs `device` with `token` (a pairing code, or the shared token when allowed), asked from
  // `client` (its address, for the limit on failed attempts). Returns the new device credential,
  // nothing when the shared token paired, or an error whose message is the phone's answer.
  [[nodiscard]] Result<std::optional<std::string>> pair(std::string_view token,
                                                        std::string_view device,
                                                        std::string_view client,
                                                        const SpoolStore& spools,
                                                        std::size_t max_devices);

  // Deletes the device's credential (its later requests are told it was unpaired). False when
  // it had none.
  [[nodiscard]] Result<bool> unpair(std::string_view device);

  // Invalidates every outstanding pairing code and replaces the shared token.
  void rotate(std::string shared_token);

  // Whether `device` holds a credential now.
  bool paired(std::string_view device) const;

  std::vector<DeviceRecord> devices() const;

  bool shared() const { return options_.shared; }
  std::string shared_token() const;

  // Writes the last-seen times noted since the last write; nothing when none changed. Checks
  // go on meanwhile; other writers wait.
  [[nodiscard]] Result<void> save_if_changed();

  static constexpr std::size_t max_codes = 16;

 private:
  struct Device {
    std::string name;
    std::uint64_t paired_ms = 0;
    std::uint64_t last_seen_ms = 0;
  };
  struct Code {
    std::string hash;
    Clock::time_point expires;
  };

  std::optional<std::string> refused_for_rate(Clock::time_point now, std::string_view client);
  void note_failure(Clock::time_point now, std::string_view client);
  std::string encode_list() const;
  [[nodiscard]] Result<void> write_list();

  Options options_;
  std::mutex write_mu_;  // taken before mu_: one writer of the file at a time, in order
  mutable std::mutex mu_;
  std::unordered_map<std::string, Device> by_hash_;       // credential hash -> device
  std::unordered_map<std::string, std::string> revoked_;  // credential hash -> device name
  std::deque<Code> codes_;                                // valid, oldest first
  std::deque<std::string> spent_;                         // hashes of used or expired codes
  std::unordered_map<std::string, std::deque<Clock::time_point>> failures_by_client_;
  std::deque<Clock::time_point> failures_;
  bool seen_changed_ = false;
};

}  // namespace linkhost
