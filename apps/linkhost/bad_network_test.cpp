// Delivery on a bad network: phones that drain with acknowledgement through a proxy that cuts
// their connections at random points (fault_proxy.hpp), while writers send messages through the
// inbound socket and the daemon is killed with SIGKILL and started again. Each phone is a client
// in this program that speaks the link's protocol as the page does: it keeps every entry by its
// msg_id (a repeat changes nothing), with the cursor that confirms it, before the next drain
// acknowledges that cursor, and its drains wait at the host for new entries. At the end each
// acknowledged message is in every phone's store once, nothing else is, and the host holds
// nothing more for any phone, also after a restart.
//
// The second case runs the same with the phones reaching the proxy through a network namespace
// whose link drops and delays packets (`tc netem`): the proxy listens inside the namespace, the
// phones connect from outside over the veth pair. It is skipped with a line saying why where that
// cannot be set up (it needs root and the kernel's netem).
//
// LINKHOST_BADNET_MESSAGES (default 300), LINKHOST_BADNET_KILLS (default 2) and
// LINKHOST_BADNET_CUT_SHARE (the share of connections cut, each within its first three frames;
// default 1) size a run; scripts/crash-test --bad-network runs a long one. The counts are the
// last lines printed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/files.hpp"
#include "fault_proxy.hpp"
#include "proto/frame.hpp"
#include "proto/json.hpp"
#include "testing/child.hpp"
#include "testing/client.hpp"
#include "testing/dir.hpp"
#include "testing/process.hpp"

namespace linkhost::e2e {
namespace {

using namespace test;

using namespace link_proto;
namespace fs = std::filesystem;

const std::string linkhost_program = LINKHOST_PROGRAM;
const std::vector<std::string> kDevices = {"phone-a", "phone-b"};
constexpr int kWriters = 2;
constexpr std::size_t kWindow = 16;      // messages a writer keeps unanswered at once
constexpr std::uint32_t kDrainWait = 2;  // seconds a phone's drain waits at the host
const auto kGiveUp = std::chrono::minutes(15);

long setting(const char* name, long fallback) {
  const char* text = std::getenv(name);
  const long n = text ? std::atol(text) : 0;
  return n > 0 ? n : fallback;
}

double cut_share() {
  const char* text = std::getenv("LINKHOST_BADNET_CUT_SHARE");
  const double share = text ? std::atof(text) : 0;
  return share > 0 && share <= 1 ? share : 1.0;
}

std::string message_line(const std::string& id) {
  std::string line = R"({"headers":[["from","writer"],["json",)";
  link_proto::append_json_string(line, R"({"msg-id":")" + id + R"("})");
  line += R"(]],"body":"message )" + id + R"("})";
  return line;
}

// The counts of each run, printed after everything else the program prints.
std::vector<std::string> g_counts;

class PrintCountsLast : public ::testing::EmptyTestEventListener {
  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    for (const auto& line : g_counts)
      std::cout << line << std::endl;
  }
};

[[maybe_unused]] const bool g_listening = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new PrintCountsLast);
  return true;
}();

// A network namespace joined to this one by a veth pair whose both ends drop and delay packets.
// `failure` says why it could not be made; whatever was made is removed on destruction.
// Only the listening socket lives inside it; everything else of the test stays outside.
class LossyNamespace {
 public:
  LossyNamespace() {
    const std::string tag = std::to_string(::getpid() % 100000);
    name_ = "lhbad" + tag;
    outside_ = "lhb" + tag + "o";
    const std::string inside = "lhb" + tag + "i";
    if (::geteuid() != 0) {
      failure_ = "needs root";
      return;
    }
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", name_},
        {"ip", "link", "add", outside_, "type", "veth", "peer", "name", inside},
        {"ip", "link", "set", inside, "netns", name_},
        {"ip", "addr", "add", outside_address + "/30", "dev", outside_},
        {"ip", "link", "set", outside_, "up"},
        {"ip", "netns", "exec", name_, "ip", "addr", "add", inside_address + "/30", "dev", inside},
        {"ip", "netns", "exec", name_, "ip", "link", "set", inside, "up"},
        {"ip", "netns", "exec", name_, "ip", "link", "set", "lo", "up"},
        {"tc", "qdisc", "add", "dev", outside_, "root", "netem", "delay", "10ms", "5ms", "loss",
         "1%"},
        {"ip", "netns", "exec", name_, "tc", "qdisc", "add", "dev", inside, "root", "netem",
         "delay", "10ms", "5ms", "loss", "1%"},
    };
    made_ = true;
    for (const auto& step : steps) {
      Ran ran = run(step[0], {step.begin() + 1, step.end()});
      if (ran.status != 0) {
        std::string command;
        for (const auto& word : step)
          command += (command.empty() ? "" : " ") + word;
        failure_ = "`" + command + "` failed: " + ran.err;
        while (!failure_.empty() && failure_.back() == '\n')
          failure_.pop_back();
        return;
      }
    }
  }
  LossyNamespace(const LossyNamespace&) = delete;
  LossyNamespace& operator=(const LossyNamespace&) = delete;
  ~LossyNamespace() {
    if (!made_) return;
    run("ip", {"link", "del", outside_});
    run("ip", {"netns", "del", name_});
  }

  const std::string& failure() const { return failure_; }

  // A TCP socket listening on a free port of the inside address, made inside the namespace by a
  // thread that enters it (a socket stays in the namespace it was made in); -1 on failure.
  int listen_inside() const {
    int listener = -1;
    std::thread([&] {
      const int ns = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0) return;
      const bool entered = ::setns(ns, CLONE_NEWNET) == 0;
      ::close(ns);
      if (!entered) return;
      listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      ::inet_pton(AF_INET, inside_address.c_str(), &address.sin_addr);
      if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
          ::listen(listener, 64) != 0) {
        ::close(listener);
        listener = -1;
      }
    }).join();
    return listener;
  }

  static inline const std::string outside_address = "10.213.77.1";
  static inline const std::string inside_address = "10.213.77.2";

 private:
  std::string name_, outside_, failure_;
  bool made_ = false;
};

// What one phone holds: its store keyed by msg_id and the cursor kept with it.
struct Phone {
  std::string device;
  std::set<std::string> store;
  std::uint64_t cursor = 0;
  std::size_t batches = 0;
  std::size_t repeats = 0;  // entries delivered again, left out of the store
  std::vector<std::string> faults;
  bool finished = false;
};

class BadNetwork {
 public:
  // The phones reach the proxy through `lossy` when given, else on loopback.
  explicit BadNetwork(const LossyNamespace* lossy)
      : lossy_(lossy),
        state_(dir_.path() / "state"),
        messages_(setting("LINKHOST_BADNET_MESSAGES", 300)),
        kills_wanted_(static_cast<int>(setting("LINKHOST_BADNET_KILLS", 2))) {}

  void run(const std::string& label) {
    start();
    ASSERT_TRUE(up_) << "the daemon did not come up: " << daemon_->err();
    FaultProxy proxy(
        [this] {
          return Upstream{"127.0.0.1", port_};
        },
        cut_share(), lossy_ ? lossy_->listen_inside() : -1);
    ASSERT_NE(proxy.port(), 0) << "the proxy cannot listen";
    for (const auto& device : kDevices)
      ASSERT_TRUE(pair(device)) << device;
    phones_.resize(kDevices.size());
    std::vector<std::thread> writers, phones;
    for (int w = 0; w < kWriters; ++w)
      writers.emplace_back([this, w] { write_messages(w); });
    for (std::size_t d = 0; d < kDevices.size(); ++d) {
      phones_[d].device = kDevices[d];
      phones.emplace_back([this, d, port = proxy.port()] { drain(phones_[d], port); });
    }

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pause_ms(300, 1500);
    for (int k = 0; k < kills_wanted_ && up_; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
      daemon_->stop(SIGKILL);
      ++kills_;
      start();
    }
    ASSERT_TRUE(up_) << "the daemon did not come up again: " << daemon_->err();
    for (auto& t : writers)
      t.join();
    writers_done_ = true;
    for (auto& t : phones)
      t.join();
    const std::size_t cuts = proxy.cuts();
    std::string per_kind;
    for (std::size_t k = 0; k < cut_kinds; ++k)
      per_kind += std::string(k ? ", " : "") + cut_name(static_cast<CutKind>(k)) + " " +
                  std::to_string(proxy.cuts(static_cast<CutKind>(k)));
    check_queues_empty_after_restart();
    check(label, proxy.connections(), cuts, per_kind);
  }

 private:
  // Where the phones find the proxy.
  const char* proxy_address() const {
    return lossy_ ? LossyNamespace::inside_address.c_str() : "127.0.0.1";
  }

  void start() {
    daemon_ = std::make_unique<Running>(
        linkhost_program,
        std::vector<std::string>{"--state", state_.string(), "--listen", "127.0.0.1:0", "--no-qr",
                                 "--qr-file", qr_file(), "--plaintext", "--vorn",
                                 "/nonexistent/vorn", "--shared-token"});
    const std::string listening = "listening on 127.0.0.1:";
    up_ = daemon_->wait_for(
        [&](const std::string&, const std::string& err) {
          const auto at = err.find(listening);
          return at != std::string::npos && err.find('\n', at) != std::string::npos;
        },
        std::chrono::seconds(20));
    if (!up_) return;
    const std::string err = daemon_->err();
    port_ =
        static_cast<std::uint16_t>(std::atoi(err.c_str() + err.find(listening) + listening.size()));
    if (token_.empty()) {
      const std::string payload = files::read_file(qr_file()).value_or("");
      auto qr = decode<QrPayload>(payload.substr(0, payload.find('\n')));
      if (qr) token_ = qr->token;
    }
  }

  std::string qr_file() const { return (dir_.path() / "qr.txt").string(); }

  bool pair(const std::string& device) {
    auto connection = Client::tcp(port_);
    if (!connection.write(framed(encode(Request{request::Pair{token_, device}})))) return false;
    auto answer = connection.read_frame();
    if (!answer) return false;
    auto paired = decode<Response>(*answer);
    return paired && std::holds_alternative<response::Paired>(*paired);
  }

  // Sends its share of the messages, at most a window unanswered, and sends again on a new
  // connection whatever was not acknowledged as stored.
  void write_messages(int w) {
    std::map<long, std::string> unacked;
    for (long n = w; n < messages_; n += kWriters)
      unacked[n] = message_line("m" + std::to_string(n));
    const auto give_up = Clock::now() + kGiveUp;
    while (!unacked.empty() && Clock::now() < give_up) {
      auto connection = Client::unix_socket(state_ / "inbound.sock");
      if (!connection.connected()) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      std::deque<long> in_flight;
      auto next = unacked.begin();
      for (bool open = true; open && !unacked.empty();) {
        std::string out;
        for (; next != unacked.end() && in_flight.size() < kWindow; ++next) {
          in_flight.push_back(next->first);
          out += next->second + "\n";
        }
        if (!out.empty() && !connection.write(out)) break;
        auto answer = connection.read_line(std::chrono::seconds(5));
        if (!answer || in_flight.empty()) break;
        const long n = in_flight.front();
        in_flight.pop_front();
        if (!answer->starts_with(R"({"stored":")")) {
          open = false;  // refused: sent again on a new connection
          continue;
        }
        unacked.erase(n);
        std::lock_guard lock(mu_);
        acked_.insert("m" + std::to_string(n));
      }
    }
    std::lock_guard lock(mu_);
    unfinished_writers_ += unacked.empty() ? 0 : 1;
  }

  // The phone: drains with acknowledgement through the proxy, connecting again after each cut,
  // until the writers are done and a drain confirming everything it holds comes back empty.
  void drain(Phone& phone, std::uint16_t proxy_port) {
    const auto give_up = Clock::now() + kGiveUp;
    while (!phone.finished && Clock::now() < give_up) {
      auto connection = Client::tcp(proxy_port, proxy_address());
      if (!connection.connected()) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      for (;;) {
        const bool last_round = writers_done_;
        request::SpoolDrain ask{token_, phone.device, phone.cursor};
        if (!last_round) ask.wait = kDrainWait;
        if (!connection.write(framed(encode(Request{ask})))) break;
        auto body = connection.read_frame(std::chrono::seconds(kDrainWait + 10));
        if (!body) break;
        const auto kept = keep(phone, *body);
        if (!kept) break;
        if (last_round && *kept == 0) {
          phone.finished = true;
          break;
        }
      }
    }
  }

  // Stores a drain's answer, entries and cursor together; how many entries it had, or nothing
  // when the answer was not a batch.
  static std::optional<std::size_t> keep(Phone& phone, std::string_view body) {
    auto answer = decode<Response>(body);
    if (!answer || !std::holds_alternative<response::Drained>(*answer)) {
      const auto* error = answer ? std::get_if<response::Error>(&*answer) : nullptr;
      phone.faults.push_back("not a batch: " + (error ? error->message : std::string(body)));
      return std::nullopt;
    }
    const auto& drained = std::get<response::Drained>(*answer);
    if (!drained.cursor || *drained.cursor < phone.cursor) {
      phone.faults.push_back("a batch whose cursor " +
                             (drained.cursor ? std::to_string(*drained.cursor) : "is missing") +
                             " is below the one held, " + std::to_string(phone.cursor));
      return std::nullopt;
    }
    ++phone.batches;
    for (const auto& entry : drained.entries)
      if (!phone.store.insert(entry.msg_id.value_or("?")).second) ++phone.repeats;
    phone.cursor = *drained.cursor;
    return drained.entries.size();
  }

  // A clean stop, a start, and for each phone a drain confirming all it holds that finds
  // nothing: the confirmations were kept.
  void check_queues_empty_after_restart() {
    const auto stopped = daemon_->stop(SIGTERM);
    EXPECT_TRUE(stopped && exited_with(*stopped, 0)) << "a clean stop at the end";
    start();
    ASSERT_TRUE(up_) << daemon_->err();
    for (const auto& phone : phones_) {
      auto connection = Client::tcp(port_);
      request::SpoolDrain ask{token_, phone.device, phone.cursor};
      ASSERT_TRUE(connection.write(framed(encode(Request{ask}))));
      auto body = connection.read_frame();
      ASSERT_TRUE(body) << phone.device;
      auto answer = decode<Response>(*body);
      ASSERT_TRUE(answer && std::holds_alternative<response::Drained>(*answer)) << *body;
      const auto& drained = std::get<response::Drained>(*answer);
      EXPECT_TRUE(drained.entries.empty())
          << phone.device << " still has " << drained.entries.size() << " entries queued";
      EXPECT_EQ(drained.cursor, phone.cursor) << phone.device;
    }
    const auto status = daemon_->stop(SIGTERM);
    EXPECT_TRUE(status && exited_with(*status, 0));
  }

  void check(const std::string& label, std::size_t connections, std::size_t cuts,
             const std::string& per_kind) {
    EXPECT_EQ(unfinished_writers_, 0) << "every message was acknowledged";
    EXPECT_EQ(acked_.size(), static_cast<std::size_t>(messages_));
    std::size_t missing = 0, extra = 0, repeats = 0, batches = 0;
    for (const auto& phone : phones_) {
      EXPECT_TRUE(phone.finished) << phone.device << " did not finish";
      EXPECT_TRUE(phone.faults.empty()) << phone.device << ": " << phone.faults.front();
      for (const auto& id : acked_)
        if (!phone.store.contains(id)) {
          if (++missing <= 5) ADD_FAILURE() << id << " never reached " << phone.device;
        }
      for (const auto& id : phone.store)
        if (!acked_.contains(id)) {
          if (++extra <= 5) ADD_FAILURE() << phone.device << " holds " << id << ", never sent";
        }
      repeats += phone.repeats;
      batches += phone.batches;
    }
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(extra, 0u);
    EXPECT_GT(cuts, 0u);
    g_counts.push_back("bad network (" + label + "): messages " + std::to_string(acked_.size()) +
                       " acknowledged, phones " + std::to_string(phones_.size()) + ", missing " +
                       std::to_string(missing) + ", not sent " + std::to_string(extra) +
                       ", kills " + std::to_string(kills_) + ", connections " +
                       std::to_string(connections) + ", cuts " + std::to_string(cuts) + " (" +
                       per_kind + "), batches " + std::to_string(batches) +
                       ", repeats dropped by the phones " + std::to_string(repeats) +
                       ", queues empty after a restart");
  }

  const LossyNamespace* lossy_;
  files::TestDir dir_;
  fs::path state_;
  const long messages_;
  const int kills_wanted_;
  std::unique_ptr<Running> daemon_;
  std::atomic<bool> up_{false};
  std::atomic<std::uint16_t> port_{0};
  std::string token_;
  std::atomic<bool> writers_done_{false};
  int kills_ = 0;
  std::vector<Phone> phones_;  // each touched by its own thread until joined

  std::mutex mu_;
  std::set<std::string> acked_;  // guarded by mu_
  int unfinished_writers_ = 0;   // guarded by mu_
};

TEST(BadNetwork, EveryAcknowledgedMessageReachesEachPhoneOnceThroughCutsAndKills) {
  ::signal(SIGPIPE, SIG_IGN);
  BadNetwork(nullptr).run("loopback");
}

TEST(BadNetwork, AndThroughALinkThatDropsAndDelaysPackets) {
  ::signal(SIGPIPE, SIG_IGN);
  LossyNamespace lossy;
  if (!lossy.failure().empty()) {
    g_counts.push_back("bad network (netem): skipped: " + lossy.failure());
    GTEST_SKIP() << "no network namespace with netem here: " << lossy.failure();
  }
  BadNetwork(&lossy).run("netem loss 1%, delay 10 ms");
}

}  // namespace
}  // namespace linkhost::e2e
