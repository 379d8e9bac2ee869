/*
 * Queues twelve sends on one io_context before it runs, then runs that context from the test's
 * thread and a helper thread at once. The completion handlers tally results in atomics, which are
 * compared with the sender's own count and with what the fake service received. A lost or doubled
 * delivery shows up as a wrong request count, a garbled one as a missing plaintext.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "push/sender.hpp"
#include "push/test_push_service.hpp"
#include "testing/dir.hpp"

namespace linkhost::push {
namespace {

// Pushes started together on a context run by two threads: each is delivered once, and the
// pooled connections pass between them safely.
TEST(PushSenderConcurrency, SendsOnSeveralThreadsShareThePool) {
  test::FakePushService service;
  ASSERT_TRUE(service.running());
  files::TestDir state;
  auto key = VapidKey::load_or_create(state.path());
  ASSERT_TRUE(key) << key.error().message;
  asio::io_context io;
  auto sender = PushSender::create(io.get_executor(), *key,
                                   {.allowed = {service.allow_entry()}, .extra_ca = service.ca()});
  ASSERT_TRUE(sender) << sender.error().message;

  constexpr int sends = 12;
  // Either thread may run a completion handler, so plain ints would be a data race.
  std::atomic<int> sent{0}, ended{0};
  for (int i = 0; i < sends; ++i) {
    PushMessage message{.from = "agent-" + std::to_string(i % 3), .body = "hi", .msg_id = "m"};
    asio::co_spawn(io, (*sender)->send(service.subscription("ok", std::to_string(i)), message),
                   [&](std::exception_ptr, PushResult r) {
                     if (r.outcome == Outcome::sent) ++sent;
                     ++ended;
                   });
  }
  // run_for returns early once no work is left; the 60 seconds merely bound a hang.
  std::thread helper([&] { io.run_for(std::chrono::seconds(60)); });
  io.run_for(std::chrono::seconds(60));
  helper.join();
  EXPECT_EQ(ended.load(), sends);
  EXPECT_EQ(sent.load(), sends);
  EXPECT_EQ((*sender)->counts().of(Outcome::sent), static_cast<std::uint64_t>(sends));
  const auto got = service.received();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(sends));
  for (const auto& request : got) {
    EXPECT_EQ(request["vapid"], "ok");
    EXPECT_TRUE(request.contains("plaintext")) << request.dump();
  }
}

}  // namespace
}  // namespace linkhost::push
