#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "base/asio.hpp"
#include "base/file_faults.hpp"
#include "link/arrivals.hpp"
#include "link/dispatch.hpp"
#include "link/link_test_support.hpp"
#include "link/streams.hpp"
#include "proto/frame.hpp"
#include "spool/spool.hpp"
#include "testing/dir.hpp"
#include "testing/run.hpp"

namespace linkhost {
namespace {

using namespace link_proto;
using namespace std::chrono_literals;
using fake::Fakes;
using Socket = asio::local::stream_protocol::socket;

// How a Harness serves: the threads of its io_context, the size of its run queue, the frame
// timeout.
struct Setup {
  std::size_t threads = 1;
  std::size_t max_vorn_runs = 2;
  std::chrono::milliseconds frame_timeout = 30s;
};

// A phone connection to a host that serves requests on it until serve_request says the stream
// is out of step, then closes it. Runs on its own io_context threads, with a store pool and a
// run queue of its own.
class Harness {
 public:
  explicit Harness(const LinkState& state, Setup setup = {})
      : state_(state),
        serving_{.stores = stores_.get_executor(),
                 .vorn_runs = std::make_shared<RunQueue>(setup.max_vorn_runs),
                 .frame_timeout = setup.frame_timeout} {
    for (std::size_t i = 0; i < setup.threads; ++i)
      runners_.emplace_back([this] { io.run(); });
  }
  ~Harness() {
    work_.reset();
    io.stop();
    for (auto& t : runners_)
      t.join();
    stores_.join();
  }

  // A connected phone whose host side is being served.
  Socket connect() {
    // The host side on a strand: the io_context may run on several threads.
    Socket phone(io), host(asio::make_strand(io));
    asio::local::connect_pair(phone, host);
    const auto strand = host.get_executor();
    asio::co_spawn(strand, serve_all(state_, LocalStream(std::move(host)), serving_, &served_),
                   asio::detached);
    return phone;
  }

  // Runs `task` on the host's threads and waits (a bounded time) for its value.
  template <class T>
  T run(asio::awaitable<T> task) {
    return test::run_on(io.get_executor(), std::move(task), 20s);
  }

  // How many serve_request calls have finished, over every connection.
  int served() const { return served_; }
  // Waits a few seconds at most until `n` calls have finished.
  bool served_within(int n) const {
    for (int i = 0; i < 500 && served_ < n; ++i)
      std::this_thread::sleep_for(10ms);
    return served_ >= n;
  }

  RunQueue& vorn_runs() { return *serving_.vorn_runs; }

  asio::io_context io;

 private:
  static asio::awaitable<void> serve_all(const LinkState& state, LocalStream host,
                                         const Serving& serving, std::atomic<int>* served) {
    for (;;) {
      const bool in_step = co_await serve_request(state, host, host, serving);
      ++*served;
      if (!in_step) break;
    }
    host.close();
  }

  const LinkState& state_;
  asio::thread_pool stores_{2};
  Serving serving_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io.get_executor()};
  std::vector<std::thread> runners_;
  std::atomic<int> served_{0};
};

// Blocking phone-side helpers over a socket whose host side another thread serves.
void send_raw(Socket& phone, std::string_view bytes) {
  asio::write(phone, asio::buffer(bytes.data(), bytes.size()));
}

void send_request(Socket& phone, const Request& request) {
  std::string frame;
  ASSERT_TRUE(append_frame(frame, request));
  send_raw(phone, frame);
}

// Whether the phone has bytes to read (or the end of the stream) within `within`.
bool readable_within(Socket& phone, std::chrono::milliseconds within) {
  pollfd p{phone.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(within.count())) > 0;
}

// Reads exactly `size` bytes unless the stream ends or fails first, or nothing comes for 10 s.
bool read_exactly(Socket& phone, void* into, std::size_t size) {
  auto* at = static_cast<char*>(into);
  while (size > 0) {
    if (!readable_within(phone, 10s)) return false;
    error_code ec;
    const std::size_t n = phone.read_some(asio::buffer(at, size), ec);
    if (ec) return false;
    at += n;
    size -= n;
  }
  return true;
}

// The next response frame, or nothing when the host closed the stream.
std::optional<Response> receive(Socket& phone) {
  unsigned char prefix[4];
  if (!read_exactly(phone, prefix, sizeof prefix)) return std::nullopt;
  const std::size_t n = link_proto::frame_length(prefix);
  std::string body(n, '\0');
  if (!read_exactly(phone, body.data(), n)) return std::nullopt;
  auto r = decode<Response>(body);
  EXPECT_TRUE(r) << r.error().message;
  return r ? std::optional<Response>(*r) : std::nullopt;
}

Response ask(Socket& phone, const Request& request) {
  send_request(phone, request);
  auto r = receive(phone);
  EXPECT_TRUE(r.has_value());
  return r.value_or(Response{response::Error{"<closed>"}});
}

// Whether the host closes the stream within 10 s: reads end (bytes still in flight are skipped).
bool closed_by_host(Socket& phone) {
  char c[4096];
  error_code ec;
  while (!ec && readable_within(phone, 10s))
    phone.read_some(asio::buffer(c), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

SpoolEntry entry(std::string id, std::size_t body_size = 5) {
  return SpoolEntry{std::move(id), 1, "bob", "msg", std::string(body_size, 'b'), std::nullopt};
}

std::vector<std::string> ids_of(const Response& r) {
  std::vector<std::string> ids;
  if (auto* d = std::get_if<response::Drained>(&r))
    for (const auto& e : d->entries)
      ids.push_back(e.msg_id.value_or("?"));
  return ids;
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override { state = fakes.state(dir.path(), (dir.path() / "no-such-vorn").string()); }

  files::TestDir dir;
  Fakes fakes;
  LinkState state;
};

TEST_F(ServeTest, UnaryRequestsGetWhatDispatchAnswersAndTheStreamStaysOpen) {
  Harness host(state);
  Socket phone = host.connect();
  const Request requests[] = {
      request::Ping{Fakes::token},
      request::ListEndpoints{Fakes::token},
      request::Pair{Fakes::token, "pixel"},
      request::HistoryFetch{Fakes::token, "bob", 0},
      request::Ping{"wrong"},
      request::DigestSnapshot{Fakes::token, "bob", 5},
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(encode(request));
    EXPECT_EQ(ask(phone, request), dispatch(state, request));
  }
}

TEST_F(ServeTest, UnreadableRequestsAreBadFramesAndCloseTheStream) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string("\0\0\0\x05{\"rp", 8), "bad frame: early eof"},
      {std::string("\0\0", 2), "bad frame: early eof"},
      {std::string("\x00\x10\x00\x01", 4), "bad frame: frame too large"},
      {std::string("\0\0\0\x0e", 4) + R"({"rpc":"nope"})",
       "bad frame: unknown variant `nope`, expected one of `pair`, `ping`, `list-endpoints`, "
       "`send`, `digest-snapshot`, `digest-follow`, `history-fetch`, `spool-drain`, `push-key`, "
       "`push-subscribe`, `push-unsubscribe` at line 1 "
       "column 14"},
      {std::string("\0\0\0\x0e", 4) + R"({"rpc":"ping"})", "bad frame: missing field `token`"},
  };
  for (const auto& [bytes, message] : cases) {
    SCOPED_TRACE(message);
    Harness host(state);
    Socket phone = host.connect();
    send_raw(phone, bytes);
    if (message == "bad frame: early eof") phone.shutdown(Socket::shutdown_send);
    auto r = receive(phone);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, Response{response::Error{message}});
    EXPECT_TRUE(closed_by_host(phone));
  }
}

TEST_F(ServeTest, WrongTokenOnStreamsIsOneRefusalWithNoEffect) {
  ASSERT_TRUE(state.spools->append("pixel", entry("a")));
  Harness host(state);
  Socket phone = host.connect();
  EXPECT_EQ(ask(phone, request::SpoolDrain{"bad", "pixel"}),
            Response{response::Error{"unauthorized"}});
  EXPECT_EQ(ask(phone, request::DigestFollow{"", "bob"}),
            Response{response::Error{"unauthorized"}});
  // The stream is still in step; the spool still holds its entry.
  EXPECT_EQ(ids_of(ask(phone, request::SpoolDrain{Fakes::token, "pixel"})),
            std::vector<std::string>{"a"});
}

TEST_F(ServeTest, DrainDeliversOnceInQueueOrder) {
  Harness host(state);
  Socket phone = host.connect();
  EXPECT_EQ(ask(phone, request::SpoolDrain{Fakes::token, "never-paired"}),
            Response{response::Drained{}});
  EXPECT_TRUE(state.spools->devices().empty());
  ASSERT_TRUE(state.spools->append("pixel", entry("a")));
  ASSERT_TRUE(state.spools->append("pixel", entry("b")));
  EXPECT_EQ(ids_of(ask(phone, request::SpoolDrain{Fakes::token, "pixel"})),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ask(phone, request::SpoolDrain{Fakes::token, "pixel"}), Response{response::Drained{}});
}

TEST_F(ServeTest, DrainThatCannotBeWrittenLeavesEntriesPending) {
  // Larger than any socket buffer, so that the frame cannot be written before the phone is gone.
  ASSERT_TRUE(state.spools->append("pixel", entry("a", 900000)));
  {
    Harness host(state);
    Socket phone = host.connect();
    send_request(phone, request::SpoolDrain{Fakes::token, "pixel"});
    phone.close();  // gone before the answer is written
    ASSERT_TRUE(host.served_within(1));
  }
  auto batch = state.spools->peek("pixel");
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->count, 1u);
}

TEST_F(ServeTest, SpoolLargerThanAFrameDrainsInSeveralFrames) {
  for (const char* id : {"a", "b", "c"})
    ASSERT_TRUE(state.spools->append("pixel", entry(id, 400000)));
  Harness host(state);
  Socket phone = host.connect();
  EXPECT_EQ(ids_of(ask(phone, request::SpoolDrain{Fakes::token, "pixel"})),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids_of(ask(phone, request::SpoolDrain{Fakes::token, "pixel"})),
            std::vector<std::string>{"c"});
  EXPECT_EQ(ask(phone, request::SpoolDrain{Fakes::token, "pixel"}), Response{response::Drained{}});
}

TEST_F(ServeTest, EntryTooLargeForAnyFrameIsRemovedAndReported) {
  ASSERT_TRUE(state.spools->append("pixel", entry("small-1")));
  ASSERT_TRUE(state.spools->append("pixel", entry("huge", frame_limit)));
  ASSERT_TRUE(state.spools->append("pixel", entry("small-2")));
  Harness host(state);
  Socket phone = host.connect();
  EXPECT_EQ(ids_of(ask(phone, request::SpoolDrain{Fakes::token, "pixel"})),
            (std::vector<std::string>{"small-1", "small-2"}));
  // The next drain of the device waits until the first has committed and reported.
  EXPECT_EQ(ask(phone, request::SpoolDrain{Fakes::token, "pixel"}), Response{response::Drained{}});
  EXPECT_EQ(fakes.log.take(),
            "spool entry too large for a frame removed for device pixel: msg_id huge\n");
}

// A drain whose commit fails (a full disk) is followed by drains answered with an Error saying
// the queue could not be updated, not by the same entries again; once the disk has room the
// next drain delivers what came after, without a restart.
TEST_F(ServeTest, FailedCommitIsReportedToTheNextDrainUntilItGoesThrough) {
  namespace faults = files::faults;
  for (const char* id : {"a", "b"})
    ASSERT_TRUE(state.spools->append("pixel", entry(id)));
  Harness host(state);
  Socket phone = host.connect();
  // The disk fails from the commit's first write on, until cleared.
  faults::inject({.step = faults::Step::write, .nth = 1, .failure = faults::Failure::crash});
  EXPECT_EQ(ids_of(ask(phone, request::SpoolDrain{Fakes::token, "pixel"})),
            (std::vector<std::string>{"a", "b"}));
  for (int i = 0; i < 2; ++i) {
    const Response refused = ask(phone, request::SpoolDrain{Fakes::token, "pixel"});
    auto* error = std::get_if<response::Error>(&refused);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(error->message.starts_with("the queue could not be updated after the last drain"))
        << error->message;
  }
  faults::clear();
  const std::string err = fakes.log.take();
  EXPECT_TRUE(err.starts_with("spool commit failed for pixel: ")) << err;
  ASSERT_TRUE(state.spools->append("pixel", entry("c")));
  EXPECT_EQ(ids_of(ask(phone, request::SpoolDrain{Fakes::token, "pixel"})),
            std::vector<std::string>{"c"});
}

TEST_F(ServeTest, ResponsesTooLargeForAFrameBecomeErrors) {
  fakes.endpoints = std::string(frame_limit + 10, 'x');
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(state.history->append(
        "bob", HistoryEntry{{}, 1, Direction::In, "bob", std::string(400000, 'h'), {}}));
  Harness host(state);
  Socket phone = host.connect();
  auto list = ask(phone, request::ListEndpoints{Fakes::token});
  auto* e1 = std::get_if<response::Error>(&list);
  ASSERT_NE(e1, nullptr);
  EXPECT_TRUE(e1->message.starts_with("response too large: 1048618 bytes")) << e1->message;
  auto history = ask(phone, request::HistoryFetch{Fakes::token, "bob", 0});
  auto* e2 = std::get_if<response::Error>(&history);
  ASSERT_NE(e2, nullptr);
  EXPECT_NE(e2->message.find("smaller limit"), std::string::npos) << e2->message;
  auto two = ask(phone, request::HistoryFetch{Fakes::token, "bob", 2});
  ASSERT_TRUE(std::holds_alternative<response::History>(two));
}

TEST_F(ServeTest, ExceptionInAUnaryJobIsHandlerDied) {
  fakes.before = [] { throw std::runtime_error("boom"); };
  Harness host(state);
  Socket phone = host.connect();
  EXPECT_EQ(ask(phone, request::ListEndpoints{Fakes::token}),
            Response{response::Error{"handler died: boom"}});
  EXPECT_EQ(ask(phone, request::Ping{Fakes::token}), Response{response::Pong{}});
}

// Sends `line` once the endpoint has a subscriber (a send with nobody listening reaches nobody).
asio::awaitable<void> publish_when_followed(broadcast::Sender sender,
                                            std::vector<std::string> lines) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int i = 0; i < 500 && !sender.send(lines.front()); ++i) {
    pause.expires_after(10ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
  for (std::size_t i = 1; i < lines.size(); ++i)
    (void)sender.send(lines[i]);
}

TEST_F(ServeTest, FollowForwardsEachLineThenEndsWhenTheChannelCloses) {
  Harness host(state);
  broadcast::Sender sender = host.run(state.follow->attach("bob"));
  Socket phone = host.connect();
  send_request(phone, request::DigestFollow{Fakes::token, "bob"});
  host.run(publish_when_followed(sender, {R"({"n":1})", R"( {"n":2} )"}));
  EXPECT_EQ(receive(phone), Response{response::DigestDelta{R"({"n":1})"}});
  EXPECT_EQ(receive(phone), Response{response::DigestDelta{R"( {"n":2} )"}});
  // Once every sender is gone the follow ends without a closing frame, and the connection
  // closes so that the phone learns of it.
  host.run(state.follow->detach("bob"));
  sender = broadcast::Sender();
  EXPECT_TRUE(closed_by_host(phone));
}

TEST_F(ServeTest, FollowEndsAtALineTooLongForAFrame) {
  Harness host(state);
  broadcast::Sender sender = host.run(state.follow->attach("bob"));
  Socket phone = host.connect();
  send_request(phone, request::DigestFollow{Fakes::token, "bob"});
  host.run(publish_when_followed(sender, {"first", std::string(frame_limit, 'x'), "never"}));
  EXPECT_EQ(receive(phone), Response{response::DigestDelta{"first"}});
  EXPECT_TRUE(closed_by_host(phone));
}

// A follower that falls behind what its endpoint's channel keeps is told how many lines it
// missed, then goes on with the oldest line still kept, in order.
TEST_F(ServeTest, AFollowerThatFallsBehindIsToldWhatItMissedAndGoesOn) {
  state.follow = FollowHub::create("vorn-not-installed", 4, 16 * 1024);
  Harness host(state);
  broadcast::Sender sender = host.run(state.follow->attach("bob"));
  Socket phone = host.connect();
  send_request(phone, request::DigestFollow{Fakes::token, "bob"});
  host.run(publish_when_followed(sender, {R"({"n":-1})"}));
  EXPECT_EQ(receive(phone), Response{response::DigestDelta{R"({"n":-1})"}});
  // The phone reads nothing while the lines go out: its socket fills, and the channel keeps
  // only 16 KiB of what follows.
  const std::string padding(200, ' ');
  constexpr int lines = 3000;
  for (int i = 0; i < lines; ++i)
    ASSERT_TRUE(sender.send(R"({"n":)" + std::to_string(i) + "}" + padding));
  // A writer that keeps outrunning the phone may lag it again before the next line goes out:
  // the skips then add up.
  int last = -1, lags = 0, skipped = 0;
  while (last < lines - 1) {
    const auto got = receive(phone);
    ASSERT_TRUE(got);
    const auto* delta = std::get_if<response::DigestDelta>(&*got);
    ASSERT_NE(delta, nullptr);
    int n = 0, more = 0;
    if (std::sscanf(delta->delta.c_str(), R"({"error":"follow lagged: %d lines skipped"})",
                    &more) == 1) {
      ASSERT_GT(more, 0);
      ++lags;
      skipped += more;
      continue;
    }
    ASSERT_EQ(std::sscanf(delta->delta.c_str(), R"({"n":%d})", &n), 1) << delta->delta;
    EXPECT_EQ(n, last + 1 + skipped);
    last = n;
    skipped = 0;
  }
  EXPECT_GE(lags, 1);
  // The follow ends while the host's loop still runs, so no waiter outlives it.
  host.run(state.follow->detach("bob"));
  sender = broadcast::Sender();
  EXPECT_TRUE(closed_by_host(phone));
}

TEST_F(ServeTest, FollowOfAnEndpointWhoseChildCannotStartGetsOneErrorLine) {
  Harness host(state);
  Socket phone = host.connect();
  auto first = ask(phone, request::DigestFollow{Fakes::token, "bob"});
  auto* delta = std::get_if<response::DigestDelta>(&first);
  ASSERT_NE(delta, nullptr);
  EXPECT_TRUE(delta->delta.starts_with(R"({"error":"spawn digest --follow: )")) << delta->delta;
  EXPECT_TRUE(string_member(delta->delta, "error").has_value()) << delta->delta;
  EXPECT_TRUE(closed_by_host(phone));
}

TEST_F(ServeTest, ConcurrentDrainsAndArrivalsLoseAndRepeatNothing) {
  ASSERT_TRUE(state.spools->register_device("pixel"));
  Harness host(state, {.threads = 2});
  constexpr int messages = 300;
  std::thread producer([&] {
    for (int i = 0; i < messages; ++i)
      ASSERT_TRUE(state.spools->append_all(std::vector{entry("m" + std::to_string(i))}));
  });
  std::mutex mu;
  std::multiset<std::string> delivered;
  auto drainer = [&] {
    Socket phone = host.connect();
    for (int round = 0; round < 40; ++round) {
      auto ids = ids_of(ask(phone, request::SpoolDrain{Fakes::token, "pixel"}));
      std::lock_guard lock(mu);
      delivered.insert(ids.begin(), ids.end());
    }
  };
  std::vector<std::thread> drainers;
  for (int i = 0; i < 3; ++i)
    drainers.emplace_back(drainer);
  producer.join();
  for (auto& t : drainers)
    t.join();
  Socket last = host.connect();
  auto rest = ids_of(ask(last, request::SpoolDrain{Fakes::token, "pixel"}));
  delivered.insert(rest.begin(), rest.end());
  ASSERT_EQ(delivered.size(), static_cast<std::size_t>(messages));
  for (int i = 0; i < messages; ++i)
    EXPECT_EQ(delivered.count("m" + std::to_string(i)), 1u) << i;
}

TEST_F(ServeTest, ManyPhonesFollowOneEndpoint) {
  Harness host(state, {.threads = 2});
  broadcast::Sender sender = host.run(state.follow->attach("news"));
  constexpr int phones = 50;
  std::vector<Socket> followers;
  for (int i = 0; i < phones; ++i) {
    followers.push_back(host.connect());
    send_request(followers.back(), request::DigestFollow{Fakes::token, "news"});
  }
  // Lines sent before a follower subscribed do not reach it: send a marker until every
  // follower has one waiting, then the numbered lines, which each must get in order.
  const Response marker = response::DigestDelta{R"({"sync":true})"};
  auto all_synced = [&] {
    for (auto& phone : followers)
      if (phone.available() == 0) return false;
    return true;
  };
  for (int i = 0; i < 500 && !all_synced(); ++i) {
    (void)sender.send(R"({"sync":true})");
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(all_synced());
  for (int n = 0; n < 20; ++n)
    ASSERT_TRUE(sender.send(R"({"n":)" + std::to_string(n) + "}"));
  for (auto& phone : followers) {
    std::optional<Response> got = receive(phone);
    while (got == marker)
      got = receive(phone);
    for (int n = 0; n < 20; ++n) {
      EXPECT_EQ(got, Response{response::DigestDelta{R"({"n":)" + std::to_string(n) + "}"}});
      if (n < 19) got = receive(phone);
    }
  }
  // End the follows while the host still runs: its waiting tasks must not outlive it.
  host.run(state.follow->detach("news"));
  sender = broadcast::Sender();
  for (auto& phone : followers)
    EXPECT_TRUE(closed_by_host(phone));
}

// Holds every run of the fake `vorn` until released (at most 10 s).
struct HangingVorn {
  explicit HangingVorn(Fakes& fakes) {
    fakes.before = [released = released] { released.wait_for(10s); };
  }
  ~HangingVorn() { release(); }
  void release() {
    if (!done) release_.set_value();
    done = true;
  }

  std::promise<void> release_;
  std::shared_future<void> released = release_.get_future().share();
  bool done = false;
};

bool eventually(const std::function<bool()>& holds) {
  for (int i = 0; i < 500 && !holds(); ++i)
    std::this_thread::sleep_for(10ms);
  return holds();
}

TEST_F(ServeTest, PingIsAnsweredWhileVornHangsAndABusyHostRefusesAtOnce) {
  HangingVorn vorn(fakes);
  Harness host(state, {.max_vorn_runs = 1});
  std::vector<Socket> askers;
  askers.push_back(host.connect());
  send_request(askers.back(), request::ListEndpoints{Fakes::token});
  ASSERT_TRUE(eventually([&] { return fakes.calls() == 1; }));
  for (int i = 0; i < 5; ++i) {
    askers.push_back(host.connect());
    send_request(askers.back(), request::ListEndpoints{Fakes::token});
  }
  // One run and a line of four: exactly one of the five later requests is refused, at once.
  std::optional<std::size_t> refused;
  ASSERT_TRUE(eventually([&] {
    for (std::size_t i = 1; i < askers.size(); ++i)
      if (readable_within(askers[i], 0ms)) refused = i;
    return refused.has_value();
  }));
  EXPECT_EQ(receive(askers[*refused]),
            Response{response::Error{"host busy: the limit of 1 concurrent vorn runs is reached "
                                     "and 4 more requests are already waiting; try again later"}});
  Socket pinger = host.connect();
  EXPECT_EQ(ask(pinger, request::Ping{Fakes::token}), Response{response::Pong{}});
  vorn.release();
  for (std::size_t i = 0; i < askers.size(); ++i) {
    if (i == *refused) continue;
    EXPECT_EQ(receive(askers[i]), Response{response::Endpoints{R"({"endpoints":[]})"}}) << i;
  }
  EXPECT_EQ(fakes.calls(), 5);
}

TEST_F(ServeTest, AStoppingHostAnswersTheRequestsInLineWithoutRunningThem) {
  HangingVorn vorn(fakes);
  Harness host(state, {.max_vorn_runs = 1});
  Socket running = host.connect();
  send_request(running, request::ListEndpoints{Fakes::token});
  ASSERT_TRUE(eventually([&] { return fakes.calls() == 1; }));
  std::vector<Socket> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(host.connect());
    send_request(waiting.back(), request::Send{Fakes::token, "bob", "me", "{}", "hi"});
  }
  host.vorn_runs().stop();
  for (auto& phone : waiting)
    EXPECT_EQ(receive(phone), Response{response::Error{"host stopping: the request was not run"}});
  vorn.release();
  EXPECT_EQ(receive(running), Response{response::Endpoints{R"({"endpoints":[]})"}});
  EXPECT_EQ(fakes.calls(), 1);
}

TEST_F(ServeTest, ARequestFrameNotWholeWithinTheFrameTimeoutClosesTheConnection) {
  Harness host(state, {.frame_timeout = 200ms});
  Socket stalled = host.connect();
  send_raw(stalled, std::string("\0\0", 2));
  EXPECT_TRUE(host.served_within(1));
  EXPECT_TRUE(closed_by_host(stalled));
  Socket other = host.connect();
  EXPECT_EQ(ask(other, request::Ping{Fakes::token}), Response{response::Pong{}});
}

TEST_F(ServeTest, ADrainNotTakenWithinTheFrameTimeoutCommitsNothingAndFreesTheDevice) {
  // Larger than the socket buffers: the phone must read for the write to finish.
  ASSERT_TRUE(state.spools->append("pixel", entry("a", 900000)));
  Harness host(state, {.frame_timeout = 300ms});
  Socket stalled = host.connect();
  send_request(stalled, request::SpoolDrain{Fakes::token, "pixel"});
  ASSERT_TRUE(host.served_within(1));
  EXPECT_EQ(state.drains->held(), 0u);
  Socket phone = host.connect();
  EXPECT_EQ(ids_of(ask(phone, request::SpoolDrain{Fakes::token, "pixel"})),
            std::vector<std::string>{"a"});
}

TEST_F(ServeTest, AFollowerThatLeavesOrSpeaksIsDroppedWithoutWaitingForALine) {
  for (const bool closes : {true, false}) {
    SCOPED_TRACE(closes ? "the phone closes" : "the phone sends a byte");
    Harness host(state);
    broadcast::Sender sender = host.run(state.follow->attach("bob"));
    Socket phone = host.connect();
    send_request(phone, request::DigestFollow{Fakes::token, "bob"});
    host.run(publish_when_followed(sender, {"first"}));
    EXPECT_EQ(receive(phone), Response{response::DigestDelta{"first"}});
    if (closes)
      phone.close();
    else
      send_raw(phone, "x");
    // The follow ends and its subscription is gone before anything else is published.
    EXPECT_TRUE(host.served_within(1));
    EXPECT_FALSE(sender.send("anyone there?"));
    if (!closes) {
      EXPECT_TRUE(closed_by_host(phone));
    }
  }
}

TEST_F(ServeTest, AFollowerThatStopsReadingIsClosedAtTheFrameTimeout) {
  Harness host(state, {.frame_timeout = 200ms});
  broadcast::Sender sender = host.run(state.follow->attach("bob"));
  Socket phone = host.connect();
  send_request(phone, request::DigestFollow{Fakes::token, "bob"});
  host.run(publish_when_followed(sender, {"first"}));
  // The phone reads nothing: lines pile up in the socket until a write misses its deadline.
  const std::string line(1000, 'x');
  for (int i = 0; i < 20000 && host.served() == 0; ++i) {
    (void)sender.send(line);
    if (i % 100 == 0) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(host.served_within(1));
  EXPECT_FALSE(sender.send(line));
}

namespace acked {

// One step of a phone (or the host's owner) in the cursor rules below.
struct Step {
  enum Kind { put, drain, plain, restart, unpair, pair } kind = put;
  std::vector<std::string> ids = {};  // put: entries to queue; drain, plain: the entries expected
  std::uint64_t ack = 0;              // drain: the cursor it confirms
  std::uint64_t cursor = 0;           // drain: the cursor expected in the answer
  std::string error = {};             // drain: the error expected instead
};

Step put(std::vector<std::string> ids) {
  return {.kind = Step::put, .ids = std::move(ids)};
}
Step drain(std::uint64_t ack, std::vector<std::string> ids, std::uint64_t cursor) {
  return {.kind = Step::drain, .ids = std::move(ids), .ack = ack, .cursor = cursor};
}
Step refused(std::uint64_t ack, std::string error) {
  return {.kind = Step::drain, .ack = ack, .error = std::move(error)};
}
Step plain(std::vector<std::string> ids) {
  return {.kind = Step::plain, .ids = std::move(ids)};
}

std::vector<std::string> many(int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i)
    ids.push_back("m" + std::to_string(i));
  return ids;
}

}  // namespace acked

// The cursors of acknowledged drains: each answer names the end of its batch, a confirmed batch
// is gone, an unconfirmed one comes again, cursors only grow (across restarts, compaction and
// pairing again after unpairing), and a plain drain in between keeps its own behaviour.
TEST_F(ServeTest, AcknowledgedDrainCursorRules) {
  using namespace acked;
  const std::vector<std::string> compacted = many(80);  // some 80 KB: the queue file is rewritten
  const struct {
    std::string name;
    std::vector<Step> steps;
  } cases[] = {
      {"first drain",
       {put({"a", "b"}), drain(0, {"a", "b"}, 2), drain(0, {"a", "b"}, 2), drain(2, {}, 2)}},
      {"repeat ack",
       {put({"a", "b"}), drain(0, {"a", "b"}, 2), drain(2, {}, 2), drain(2, {}, 2), put({"c"}),
        drain(2, {"c"}, 3), drain(1, {"c"}, 3), drain(3, {}, 3)}},
      {"ack beyond",
       {put({"a"}), drain(0, {"a"}, 1),
        refused(5, "ack beyond what was delivered: cursor 5, delivered up to 1"),
        drain(0, {"a"}, 1), drain(1, {}, 1),
        refused(2, "ack beyond what was delivered: cursor 2, delivered up to 1")}},
      {"never drained",
       {refused(1, "ack beyond what was delivered: cursor 1, delivered up to 0"), drain(0, {}, 0)}},
      {"ack after restart",
       {put({"a", "b"}),
        drain(0, {"a", "b"}, 2),
        {.kind = Step::restart},
        put({"c"}),
        drain(2, {"c"}, 3),
        {.kind = Step::restart},
        refused(4, "ack beyond what was delivered: cursor 4, delivered up to 3"),
        drain(3, {}, 3)}},
      {"after compaction",
       {put(compacted),
        drain(0, compacted, 80),
        drain(80, {}, 80),
        {.kind = Step::restart},
        put({"z"}),
        drain(80, {"z"}, 81),
        drain(81, {}, 81)}},
      {"after unpair and re-pair",
       {put({"a", "b"}),
        drain(0, {"a", "b"}, 2),
        {.kind = Step::unpair},
        {.kind = Step::pair},
        put({"c"}),
        drain(0, {"c"}, 3),
        drain(2, {"c"}, 3),
        drain(3, {}, 3)}},
      {"unpaired while a batch is out, paired again",
       {put({"a"}),
        drain(0, {"a"}, 1),
        {.kind = Step::unpair},
        drain(1, {}, 1),
        {.kind = Step::pair},
        put({"b"}),
        drain(1, {"b"}, 2)}},
      {"old drain mixed in",
       {put({"a", "b"}), drain(0, {"a", "b"}, 2), plain({"a", "b"}), put({"c"}), drain(2, {"c"}, 3),
        plain({"c"}), plain({}), drain(3, {}, 3), put({"d"}), drain(3, {"d"}, 4), put({"e"}),
        plain({"d", "e"}), drain(4, {}, 5)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files::TestDir here;
    LinkState s = fakes.state(here.path(), (here.path() / "no-such-vorn").string());
    auto host = std::make_unique<Harness>(s);
    // Held apart from the host, so that a restart can drop the socket before its io_context.
    auto phone_held = std::make_unique<Socket>(host->connect());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      switch (step.kind) {
        case Step::put:
          for (const auto& id : step.ids)
            ASSERT_TRUE(s.spools->append("pixel", entry(id, id.starts_with('m') ? 1000 : 5)));
          break;
        case Step::drain: {
          request::SpoolDrain ask_for{Fakes::token, "pixel"};
          ask_for.ack = step.ack;
          const Response got = ask(*phone_held, ask_for);
          if (!step.error.empty()) {
            EXPECT_EQ(got, Response{response::Error{step.error}});
          } else {
            EXPECT_EQ(ids_of(got), step.ids);
            auto* drained = std::get_if<response::Drained>(&got);
            ASSERT_NE(drained, nullptr);
            EXPECT_EQ(drained->cursor, step.cursor);
          }
          break;
        }
        case Step::plain: {
          const Response got = ask(*phone_held, request::SpoolDrain{Fakes::token, "pixel"});
          EXPECT_EQ(ids_of(got), step.ids);
          auto* drained = std::get_if<response::Drained>(&got);
          ASSERT_NE(drained, nullptr);
          EXPECT_EQ(drained->cursor, std::nullopt) << "a plain drain's answer names no cursor";
          // Its commit is done on the store executor once written: a ping after it waits for it.
          EXPECT_EQ(ask(*phone_held, request::Ping{Fakes::token}), Response{response::Pong{}});
          break;
        }
        case Step::restart: {
          phone_held.reset();
          host.reset();
          auto reopened = SpoolStore::open(here.path());
          ASSERT_TRUE(reopened);
          s.spools = *reopened;
          host = std::make_unique<Harness>(s);
          phone_held = std::make_unique<Socket>(host->connect());
          break;
        }
        case Step::unpair:
          ASSERT_TRUE(std::filesystem::remove(s.spools->spool_path("pixel")));
          break;
        case Step::pair:
          ASSERT_TRUE(s.spools->register_device("pixel"));
          break;
      }
    }
    EXPECT_FALSE(::testing::Test::HasFailure()) << "case " << c.name;
  }
}

// A drain that asks to wait, on a queue with nothing for it, is answered when something arrives,
// with an empty batch when its wait (capped by the host) runs out or the host stops; the device's
// exclusion is not held meanwhile, so another connection of the device drains at once.
TEST_F(ServeTest, WaitingDrainAnswersOnArrivalTimeoutOrStop) {
  state.arrivals = std::make_shared<Arrivals>();
  Harness host(state);
  auto waiting_drain = [](std::uint32_t wait, std::optional<std::uint64_t> ack) {
    request::SpoolDrain drain{Fakes::token, "pixel"};
    drain.wait = wait;
    drain.ack = ack;
    return drain;
  };
  auto wait_for_waiters = [&](std::size_t n) {
    for (int i = 0; i < 500 && state.arrivals->waiting() < n; ++i)
      std::this_thread::sleep_for(10ms);
    return state.arrivals->waiting() == n;
  };
  Socket phone = host.connect();
  Socket other = host.connect();

  // Answered on arrival, acknowledged or not.
  for (const std::optional<std::uint64_t> ack : {std::optional<std::uint64_t>{}, {0}}) {
    send_request(phone, waiting_drain(60, ack));
    ASSERT_TRUE(wait_for_waiters(1));
    EXPECT_FALSE(readable_within(phone, 50ms)) << "held while nothing is queued";
    // The exclusion is free: another connection's drain is answered at once.
    EXPECT_EQ(ids_of(ask(other, request::SpoolDrain{Fakes::token, "pixel"})),
              std::vector<std::string>{});
    ASSERT_TRUE(state.spools->append("pixel", entry("late")));
    state.arrivals->notify();
    auto got = receive(phone);
    ASSERT_TRUE(got);
    EXPECT_EQ(ids_of(*got), std::vector<std::string>{"late"});
    EXPECT_EQ(std::get<response::Drained>(*got).cursor,
              ack ? std::optional<std::uint64_t>(1) : std::nullopt);
    if (ack) {
      request::SpoolDrain confirm{Fakes::token, "pixel"};
      confirm.ack = 1;
      EXPECT_EQ(ask(phone, confirm), (Response{response::Drained{{}, 1}}));
    }
  }

  // Something already queued is answered at once, waiting or not.
  ASSERT_TRUE(state.spools->append("pixel", entry("ready")));
  EXPECT_EQ(ids_of(ask(phone, waiting_drain(60, std::nullopt))), std::vector<std::string>{"ready"});

  // The wait runs out: an empty batch, with the cursor when acknowledged (the plain drain just
  // before moved it past "ready").
  EXPECT_EQ(ask(phone, waiting_drain(1, 1)), (Response{response::Drained{{}, 2}}));

  // The stop answers every waiting drain at once.
  send_request(phone, waiting_drain(60, std::nullopt));
  send_request(other, waiting_drain(60, 1));
  ASSERT_TRUE(wait_for_waiters(2));
  state.arrivals->stop();
  EXPECT_EQ(receive(phone), Response{response::Drained{}});
  EXPECT_EQ(receive(other), (Response{response::Drained{{}, 2}}));
  // After the stop, drains no longer wait.
  EXPECT_EQ(ask(phone, waiting_drain(60, std::nullopt)), Response{response::Drained{}});
}

// A thousand drains wait at once, on one thread, and all get the message that arrives: fifty
// devices with twenty connections each, all acknowledging, so that none takes the entry from
// another.
TEST_F(ServeTest, AThousandWaitingDrainsAllGetTheArrival) {
  state.arrivals = std::make_shared<Arrivals>();
  Harness host(state);
  constexpr std::size_t phones = 1000;
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(state.spools->register_device("phone-" + std::to_string(i)));
  std::vector<Socket> waiting;
  for (std::size_t i = 0; i < phones; ++i) {
    waiting.push_back(host.connect());
    const std::string device = "phone-" + std::to_string(i % 50);
    request::SpoolDrain drain{Fakes::token, device};
    drain.ack = 0;
    drain.wait = 120;
    send_request(waiting.back(), drain);
  }
  for (int i = 0; i < 1000 && state.arrivals->waiting() < phones; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(state.arrivals->waiting(), phones);
  ASSERT_TRUE(state.spools->append_all(std::vector<SpoolEntry>{entry("for-all")}));
  state.arrivals->notify();
  for (auto& phone : waiting) {
    auto got = receive(phone);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (Response{response::Drained{{entry("for-all")}, 1}}));
  }
  EXPECT_EQ(state.arrivals->waiting(), 0u);
}

}  // namespace
}  // namespace linkhost
