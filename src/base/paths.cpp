#include "base/paths.hpp"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace linkhost {
namespace {

bool kept_in_file_name(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

void append_whole_form(std::string& out, std::string_view bytes) {
  for (const char c : bytes) {
    if (kept_in_file_name(c)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      hex::append_byte(out, static_cast<unsigned char>(c), hex::upper);
    }
  }
}

// What a bounded form keeps of the whole form, so that people can still tell the file apart.
constexpr std::size_t bounded_prefix = 128;
// Between the prefix and the hash; never part of a whole form ('~' is encoded there).
constexpr char bounded_mark = '~';

std::string bounded_form(std::string_view name) {
  std::string out;
  // Whole characters of the name (a stray byte counts as one), as long as their forms fit.
  for (std::string_view rest = name; !rest.empty();) {
    const std::size_t length = std::max<std::size_t>(utf8::sequence_length(rest), 1);
    const std::size_t at = out.size();
    append_whole_form(out, rest.substr(0, length));
    if (out.size() > bounded_prefix) {
      out.resize(at);
      break;
    }
    rest.remove_prefix(length);
  }
  [[maybe_unused]] static const int sodium_ready = sodium_init();
  unsigned char hash[crypto_generichash_BYTES];  // 32 bytes: BLAKE2b-256
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(name.data()),
                     name.size(), nullptr, 0);
  out.push_back(bounded_mark);
  out += hex::of(hash);
  return out;
}

}  // namespace

std::string whole_form(std::string_view name) {
  if (name.empty()) return "%";
  std::string out;
  out.reserve(name.size());
  append_whole_form(out, name);
  return out;
}

std::string sanitize(std::string_view name) {
  std::string form = whole_form(name);
  if (form.size() <= longest_whole_form) return form;
  return bounded_form(name);
}

bool is_bounded_form(std::string_view form) {
  return form.find(bounded_mark) != std::string_view::npos;
}

std::optional<std::string> unsanitize(std::string_view file_name) {
  if (file_name == "%") return std::string();
  if (file_name.empty()) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < file_name.size(); ++i) {
    const char c = file_name[i];
    if (kept_in_file_name(c)) {
      out.push_back(c);
      continue;
    }
    if (c != '%' || i + 2 >= file_name.size() || digit(file_name[i + 1]) < 0 ||
        digit(file_name[i + 2]) < 0)
      return std::nullopt;
    const char byte = static_cast<char>(digit(file_name[i + 1]) * 16 + digit(file_name[i + 2]));
    // A kept character is never encoded: its encoded form is not one sanitize makes.
    if (kept_in_file_name(byte)) return std::nullopt;
    out.push_back(byte);
    i += 2;
  }
  return out;
}

std::string legacy_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    const char c = name[0];
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(kept_in_file_name(c) ? c : '_');
      name.remove_prefix(1);
    } else {
      // A well-formed sequence is one character; each stray byte counts as one too.
      out.push_back('_');
      name.remove_prefix(std::max<std::size_t>(utf8::sequence_length(name), 1));
    }
  }
  if (out.empty()) out.push_back('_');
  return out;
}

namespace paths {

fs::path named_log(const fs::path& dir, std::string_view name) {
  std::string file = sanitize(name);
  file += log_suffix;  // appended, not operator+: GCC 12 warns falsely (-Wrestrict) on that form
  return dir / file;
}

fs::path own_log(const fs::path& dir, std::string_view name) {
  fs::path path = named_log(dir, name);
  if (!is_bounded_form(path.filename().string())) return path;
  std::string whole = whole_form(name);
  whole += log_suffix;
  // Longer than any file name: no earlier version could have made it.
  if (whole.size() > 255) return path;
  std::error_code ec;
  if (fs::exists(path, ec) || !fs::exists(dir / whole, ec)) return path;
  return dir / whole;
}

fs::path existing_log(const fs::path& dir, std::string_view name) {
  fs::path path = own_log(dir, name);
  std::string legacy = legacy_file_name(name);
  legacy += log_suffix;
  if (legacy == path.filename().string()) return path;
  std::error_code ec;
  if (fs::exists(path, ec) || !fs::exists(dir / legacy, ec)) return path;
  return dir / legacy;
}

std::optional<std::string_view> log_name(std::string_view file_name) {
  if (!file_name.ends_with(log_suffix)) return std::nullopt;
  file_name.remove_suffix(log_suffix.size());
  return file_name;
}

namespace {

// The name file beside `log`; nothing when its form is whole.
std::optional<fs::path> name_file_of(const fs::path& log) {
  if (!is_bounded_form(log.stem().string())) return std::nullopt;
  fs::path file = log;
  file.replace_extension(name_suffix);
  return file;
}

}  // namespace

Result<void> keep_name(const fs::path& log, std::string_view name) {
  const auto file = name_file_of(log);
  if (!file) return {};
  auto created = files::create_file(*file, name);
  if (!created) return fail(created.error());
  if (*created) return {};
  // There already: left by an earlier pairing, or by a crash before the log was made.
  if (auto kept = files::read_file(*file); kept && *kept == name) return {};
  return files::replace_file(*file, name);
}

Result<void> forget_name(const fs::path& log) {
  const auto file = name_file_of(log);
  if (!file) return {};
  if (::unlink(file->c_str()) != 0 && errno != ENOENT)
    return fail(files::os_error("unlink", *file, errno));
  return {};
}

std::optional<std::string> listed_name(const fs::path& dir, std::string_view file_name) {
  const auto form = log_name(file_name);
  if (!form) return std::nullopt;
  if (!is_bounded_form(*form)) return unsanitize(*form);
  std::string name_file(*form);
  name_file += name_suffix;
  auto name = files::read_file(dir / name_file);
  if (!name || sanitize(*name) != *form) return std::nullopt;
  return *std::move(name);
}

}  // namespace paths
}  // namespace linkhost
