# cmake -DWEB_DIR=... -DOUTPUT=... -P embed_web.cmake: writes a C++ source that holds every file
# of the page's folder as bytes, with the SHA-256 of each for its ETag. Run at build time, so the
# daemon serves exactly the files it was built with.
#
# The service worker (sw.js) is written with the page's build in it: '@PAGE_VERSION@' becomes a
# hash of every other file's ETag, and '@PAGE_FILES@' their paths, so that it differs whenever any
# of them does (a browser installs a service worker again only when its bytes change).
set(worker "sw.js")
file(GLOB names RELATIVE "${WEB_DIR}" "${WEB_DIR}/*")
list(SORT names)
set(sources "")
set(paths "")
set(tags "")
foreach(name IN LISTS names)
  if(IS_DIRECTORY "${WEB_DIR}/${name}" OR name STREQUAL worker)
    continue()
  endif()
  file(SHA256 "${WEB_DIR}/${name}" digest)
  list(APPEND sources "${WEB_DIR}/${name}")
  list(APPEND paths "/${name}")
  string(APPEND tags "/${name} ${digest}\n")
endforeach()
if(EXISTS "${WEB_DIR}/${worker}")
  string(SHA256 version "${tags}")
  string(SUBSTRING "${version}" 0 16 version)
  list(JOIN paths "', '" page_files)
  file(READ "${WEB_DIR}/${worker}" text)
  string(REPLACE "@PAGE_VERSION@" "${version}" text "${text}")
  string(REPLACE "@PAGE_FILES@" "${page_files}" text "${text}")
  file(WRITE "${OUTPUT}.${worker}" "${text}")
  list(APPEND sources "${OUTPUT}.${worker}")
endif()

set(arrays "")
set(entries "")
set(index 0)
foreach(source IN LISTS sources)
  get_filename_component(name "${source}" NAME)
  if(source STREQUAL "${OUTPUT}.${worker}")
    set(name "${worker}")
  endif()
  file(READ "${source}" hex HEX)
  file(SHA256 "${source}" digest)
  file(SIZE "${source}" size)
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
file(REMOVE "${OUTPUT}.tmp" "${OUTPUT}.${worker}")
