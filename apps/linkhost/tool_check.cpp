/*
 * Predicts from file metadata alone whether a program could be started, and words the reason when
 * it could not. tool_problem checks a name containing a slash directly and tries any other in each
 * PATH directory in turn, with look_at classifying every candidate.
 */
#include "tool_check.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace linkhost {
namespace {

enum class Found { executable, not_executable, not_a_file, missing };

Found look_at(const std::string& file) {
  struct stat st {};
  // stat follows symbolic links, so a link is judged by its target and a dangling one counts as
  // missing.
  if (::stat(file.c_str(), &st) != 0) return Found::missing;
  // Comes before the access check because directories usually carry execute permission too.
  if (!S_ISREG(st.st_mode)) return Found::not_a_file;
  return ::access(file.c_str(), X_OK) == 0 ? Found::executable : Found::not_executable;
}

std::string quoted(std::string_view text) {
  std::string out(1, '"');
  out.append(text).push_back('"');
  return out;
}

}  // namespace

std::optional<std::string> tool_problem(std::string_view program, const char* path) {
  if (program.empty()) return "no program named";
  if (program.find('/') != std::string_view::npos) {
    const std::string file(program);
    switch (look_at(file)) {
      case Found::executable:
        return std::nullopt;
      case Found::not_executable:
        return quoted(program) + " is not executable";
      case Found::not_a_file:
        return quoted(program) + " is not a file";
      case Found::missing:
        return quoted(program) + " does not exist";
    }
  }
  const std::string_view dirs = path ? path : "/bin:/usr/bin";
  std::optional<std::string> not_executable;
  // `<=` lets a trailing colon yield its empty last entry: "/bin:" tries /bin, then the current
  // directory.
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string_view dir = dirs.substr(start, end - start);
    const std::string file =
        (dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(program);
    const Found found = look_at(file);
    if (found == Found::executable) return std::nullopt;
    // Remembers the first such file but keeps searching, since a later directory may hold an
    // executable one.
    if (found == Found::not_executable && !not_executable) not_executable = file;
    start = end + 1;
  }
  if (not_executable)
    return quoted(program) + " on the PATH (" + *not_executable + ") is not executable";
  return quoted(program) + " is not on the PATH";
}

}  // namespace linkhost
