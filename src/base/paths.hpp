// Every name in the state directory, and the file-name form of endpoint and device names.
//
//   state_dir/link.key            the node key           state_dir/pair.token   the pairing token
//   state_dir/history/NAME.jsonl  one log per endpoint   state_dir/spool/NAME.jsonl  one queue per
//   device state_dir/inbound.sock        the inbound message socket, while the daemon runs
//   state_dir/web-cert.pem, web-key.pem  the web page's self-signed HTTPS certificate and key
//   state_dir/push-vapid.pem      the P-256 key that signs the host's Web Push requests (VAPID)
//   state_dir/push/NAME.jsonl     the Web Push subscriptions of one device
//
//   fs::path log = paths::history_log(state_dir, "alice");   // state_dir/history/alice.jsonl
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace linkhost {

// The file-name form of an endpoint or device name: ASCII letters, digits, '-', '.' and '_' are
// kept, every other byte becomes '%' and its two upper-case hexadecimal digits; an empty name
// becomes "%". Two names never share a form, and a name made only of kept characters is its own
// form (as it was before the encoding).
std::string sanitize(std::string_view name);

// The name a file-name form stands for; nothing when `file_name` is no form sanitize makes.
std::optional<std::string> unsanitize(std::string_view file_name);

// The form earlier versions gave a name: each character outside the kept ones one '_', an empty
// name "_". Several names could share it; files named so are still read.
std::string legacy_file_name(std::string_view name);

namespace paths {

namespace fs = std::filesystem;

inline constexpr std::string_view key_file = "link.key";
inline constexpr std::string_view token_file = "pair.token";
inline constexpr std::string_view history_dir = "history";
inline constexpr std::string_view spool_dir = "spool";
inline constexpr std::string_view inbound_socket = "inbound.sock";
inline constexpr std::string_view control_socket = "control.sock";
inline constexpr std::string_view devices_file = "devices.jsonl";
inline constexpr std::string_view web_certificate = "web-cert.pem";
inline constexpr std::string_view web_key = "web-key.pem";
inline constexpr std::string_view push_vapid_key = "push-vapid.pem";
inline constexpr std::string_view push_dir = "push";
// The suffix of every conversation log and device queue.
inline constexpr std::string_view log_suffix = ".jsonl";

// `dir` / (sanitize(name) + ".jsonl"): the file of a name inside a store's directory.
fs::path named_log(const fs::path& dir, std::string_view name);

// named_log, unless that file does not exist and the one an earlier version named for `name`
// (legacy_file_name) does: then that one, so that state written before keeps working.
fs::path existing_log(const fs::path& dir, std::string_view name);

// The name a store file stands for: its file name without ".jsonl"; nothing when `file_name`
// does not end in it.
std::optional<std::string_view> log_name(std::string_view file_name);

}  // namespace paths
}  // namespace linkhost
