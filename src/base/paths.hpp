// Every name in the state directory, and the file-name form of endpoint and device names.
//
//   state_dir/link.key            the node key           state_dir/pair.token   the pairing token
//   state_dir/history/NAME.jsonl  one log per endpoint   state_dir/spool/NAME.jsonl  one queue per
//   device state_dir/inbound.sock        the inbound message socket, while the daemon runs
//   state_dir/web-cert.pem, web-key.pem  the web page's self-signed HTTPS certificate and key
//   state_dir/push-vapid.pem      the P-256 key that signs the host's Web Push requests (VAPID)
//   state_dir/push/NAME.jsonl     the Web Push subscriptions of one device
//   NAME.name                     beside a log or queue whose NAME is a bounded form (below): the
//                                 name it stands for, which the form cannot be decoded back to
//
//   fs::path log = paths::history_log(state_dir, "alice");   // state_dir/history/alice.jsonl
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace linkhost {

// The longest whole form (see sanitize) a file is named by; a longer one is bounded, so that the
// form with any suffix and the temporary files made beside it stay well under NAME_MAX (255).
inline constexpr std::size_t longest_whole_form = 200;

// The file-name form of an endpoint or device name. Its whole form: ASCII letters, digits, '-',
// '.' and '_' are kept, every other byte becomes '%' and its two upper-case hexadecimal digits;
// an empty name becomes "%". A whole form longer than longest_whole_form is bounded instead: at
// most 128 bytes of it (whole characters of the name), '~', and 64 lower-case hexadecimal digits
// of a BLAKE2b-256 hash of the whole name. '~' never occurs in a whole form, so no two names
// share a form, and a name made only of kept characters and short enough is its own form (as it
// was before the encoding).
std::string sanitize(std::string_view name);

// The whole form of a name, however long (what sanitize gave before forms were bounded).
std::string whole_form(std::string_view name);

// Whether `form` is a bounded form, which cannot be decoded back to its name.
bool is_bounded_form(std::string_view form);

// The name a whole form stands for; nothing when `file_name` is no whole form (a bounded form is
// none: its name is kept beside its file, see paths::listed_name).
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

// The suffix of the file that keeps the name of a bounded form.
inline constexpr std::string_view name_suffix = ".name";

// `dir` / (sanitize(name) + ".jsonl"): the file a name gets inside a store's directory.
fs::path named_log(const fs::path& dir, std::string_view name);

// named_log, unless the name's form is bounded, that file does not exist, and the one named by
// the whole form (as earlier versions named it, when it fitted) does: then that one, so that no
// state written before moves. Names whose form is whole cost no file system look.
fs::path own_log(const fs::path& dir, std::string_view name);

// own_log, unless that file does not exist and the one an earlier version named for `name`
// (legacy_file_name) does: then that one, so that state written before keeps working.
fs::path existing_log(const fs::path& dir, std::string_view name);

// Before the file `log` of `name` is first created: when its form is bounded, writes `name`
// beside it (FORM.name) crash-safely, unless that file already holds it. Nothing otherwise.
[[nodiscard]] Result<void> keep_name(const fs::path& log, std::string_view name);

// Removes the name file beside `log` (when its form is bounded), once `log` is gone.
[[nodiscard]] Result<void> forget_name(const fs::path& log);

// The name the store file `file_name` inside `dir` stands for: its whole form decoded, or for a
// bounded form the name kept beside it (when that is there and is the name of this form).
// Nothing for a file that does not end in ".jsonl" or whose name cannot be found.
std::optional<std::string> listed_name(const fs::path& dir, std::string_view file_name);

// The name a store file stands for: its file name without ".jsonl"; nothing when `file_name`
// does not end in it.
std::optional<std::string_view> log_name(std::string_view file_name);

}  // namespace paths
}  // namespace linkhost
