# cmake -DWEB_DIR=... -DOUTPUT=... -P embed_web.cmake: writes a C++ source that holds every file
# of the page's folder as bytes, with the SHA-256 of each for its ETag. Run at build time, so the
# daemon serves exactly the files it was built with.
file(GLOB names RELATIVE "${WEB_DIR}" "${WEB_DIR}/*")
list(SORT names)
set(arrays "")
set(entries "")
set(index 0)
foreach(name IN LISTS names)
  if(IS_DIRECTORY "${WEB_DIR}/${name}")
    continue()
  endif()
  file(READ "${WEB_DIR}/${name}" hex HEX)
  file(SHA256 "${WEB_DIR}/${name}" digest)
  file(SIZE "${WEB_DIR}/${name}" size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char file_${index}[] = {${bytes}0};\n")
  string(SUBSTRING "${digest}" 0 32 tag)
  string(APPEND entries
    "    {\"/${name}\", {reinterpret_cast<const char*>(file_${index}), ${size}}, \"\\\"${tag}\\\"\"},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Made at build time from web/ by cmake/embed_web.cmake.
#include \"web_files.hpp\"

namespace linkhost {
namespace {
${arrays}
const EmbeddedFile files[] = {
${entries}};
}  // namespace

std::span<const EmbeddedFile> embedded_files() { return files; }

}  // namespace linkhost
")
# Replaced only when changed, so that an unchanged page rebuilds nothing.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
