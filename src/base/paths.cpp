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

std::optional<std::string_view> log_name(std::string_view file_name) {
  if (!file_name.ends_with(log_suffix)) return std::nullopt;
  file_name.remove_suffix(log_suffix.size());
  return file_name;
}

}  // namespace paths
}  // namespace linkhost
