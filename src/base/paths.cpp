#include "base/paths.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace linkhost {
namespace {

bool kept_in_file_name(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

std::string sanitize(std::string_view name) {
  static constexpr char hex[] = "0123456789ABCDEF";
  if (name.empty()) return "%";
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    if (kept_in_file_name(c)) {
      out.push_back(c);
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 0xF]);
    }
  }
  return out;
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

fs::path existing_log(const fs::path& dir, std::string_view name) {
  fs::path path = named_log(dir, name);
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

}  // namespace paths
}  // namespace linkhost
