// A fresh directory under /tmp for one test, removed with everything in it when the test ends.
//
//   files::TestDir dir;
//   auto store = HistoryStore::open(dir.path());
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace linkhost::files {

class TestDir {
 public:
  TestDir() {
    std::string tmpl = "/tmp/linkhost-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;
  ~TestDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // Empty when the directory could not be made.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace linkhost::files
