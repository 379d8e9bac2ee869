// A log whose lines a test reads, for a state or a module that takes a Log.
//
//   TestLog log;
//   state.log = log.log();
//   ...
//   EXPECT_EQ(log.take(), "paired device pixel\n");
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/log.hpp"

namespace linkhost {

class TestLog {
 public:
  TestLog()
      : written_(std::make_shared<Written>()),
        log_(std::make_shared<Log>([written = written_](std::string_view text) {
          std::lock_guard lock(written->mu);
          written->text += text;
        })) {}

  const std::shared_ptr<Log>& log() const { return log_; }

  // What was logged since the last take, each line ending in a line feed; waits for the lines
  // logged before the call.
  std::string take() {
    log_->flush();
    std::lock_guard lock(written_->mu);
    return std::exchange(written_->text, std::string());
  }

 private:
  struct Written {
    std::mutex mu;
    std::string text;
  };
  std::shared_ptr<Written> written_;
  std::shared_ptr<Log> log_;
};

}  // namespace linkhost
