// Looking up the network tool when the daemon starts, without running it, so that a missing
// `vorn` is reported once at the start instead of as a different failure in every request.
//
//   if (auto problem = tool_problem("vorn", std::getenv("PATH"))) print_line("warning: " + ...);
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace linkhost {

// What keeps `program` from being started the way the daemon starts it (posix_spawnp): a name
// with a "/" is a path; any other is looked for in each directory of `path`, the PATH value
// ("/bin:/usr/bin" when there is none, an empty entry meaning the current directory). Nothing
// when an executable regular file is found; else why not, naming the program.
std::optional<std::string> tool_problem(std::string_view program, const char* path);

}  // namespace linkhost
