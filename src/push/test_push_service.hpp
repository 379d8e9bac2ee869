// The fake push service (fake_push_service.py) for the sender's tests: started on loopback for
// one test with a CA of its own, it hands out a browser subscription and logs what it received.
//
//   test::FakePushService service;
//   auto sub = service.subscription("410");   // answers 410
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/process.hpp"
#include "push/subscription.hpp"
#include "testing/dir.hpp"
#include "testing/process.hpp"

namespace linkhost::push::test {

using nlohmann::json;

// The fake push service of fake_push_service.py, started for one test and ended with it.
class FakePushService {
 public:
  FakePushService() {
    auto child = spawn({.program = "/usr/bin/python3",
                        .args = {LINKHOST_SOURCE_DIR "/src/push/fake_push_service.py", "--dir",
                                 dir_.path().string(), "--log", log().string()},
                        .out = Stdio::pipe,
                        .err = Stdio::inherit});
    if (!child) return;
    child_ = *child;
    const std::string line = first_line(child_.out);
    const auto started = json::parse(line, nullptr, false);
    if (started.is_discarded()) return;
    port_ = started["port"].get<int>();
    p256dh_ = started["p256dh"].get<std::string>();
    auth_ = started["auth"].get<std::string>();
  }
  ~FakePushService() { linkhost::test::finish(child_); }

  bool running() const { return port_ != 0; }
  std::string origin() const { return "https://localhost:" + std::to_string(port_); }
  std::filesystem::path ca() const { return dir_.path() / "ca.pem"; }
  HostPort allow_entry() const { return {"localhost", static_cast<std::uint16_t>(port_)}; }

  // A subscription as a browser would give it, to the path /push/BEHAVIOUR/ID.
  Subscription subscription(std::string_view behaviour, std::string_view id = "1") const {
    const std::string text =
        json{{"endpoint", origin() + "/push/" + std::string(behaviour) + "/" + std::string(id)},
             {"keys", {{"p256dh", p256dh_}, {"auth", auth_}}}}
            .dump();
    auto parsed = parse_subscription(text);
    EXPECT_TRUE(parsed) << parsed.error().message;
    return parsed.value_or(Subscription{});
  }

  // What the service received, one object per request, in order.
  std::vector<json> received() const {
    std::vector<json> out;
    files::for_each_line(files::read_file(log()).value_or(""), [&](std::string_view line) {
      out.push_back(json::parse(line, nullptr, false));
    });
    return out;
  }

 private:
  std::filesystem::path log() const { return dir_.path() / "requests.jsonl"; }

  // The first line the child writes, waiting at most a minute (the service makes keys first).
  static std::string first_line(int fd) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!line.ends_with('\n') && std::chrono::steady_clock::now() < deadline) {
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char c = 0;
      if (::read(fd, &c, 1) != 1) break;
      line += c;
    }
    return line;
  }

  files::TestDir dir_;
  Child child_;
  int port_ = 0;
  std::string p256dh_, auth_;
};

}  // namespace linkhost::push::test
