// The page's files, embedded in the program at build time from the web/ folder.
#pragma once

#include <span>
#include <string_view>

namespace linkhost {

struct EmbeddedFile {
  std::string_view path;  // "/app.js"
  std::string_view body;
  std::string_view etag;  // a quoted prefix of the body's SHA-256
};

std::span<const EmbeddedFile> embedded_files();

}  // namespace linkhost
