// The crash harness: the real daemon with three paired phones draining all the time and four
// writers that keep what is acknowledged, killed with SIGKILL at random moments and started
// again, then everything drained. It checks the promise that a message the host acknowledged is
// never lost: it is in its sender's history once and reaches every phone at least once, and only
// the drain in flight at a kill delivers anything twice. No line of any store file is corrupt but
// the torn end of a write a kill cut short. The counts are the last line printed.
//
// LINKHOST_CRASH_ROUNDS sets how many kills (default 12, about a minute); scripts/crash-test runs
// more.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/files.hpp"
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
constexpr int kWriters = 4;
const std::vector<std::string> kDevices = {"phone-a", "phone-b", "phone-c"};
// How many messages each writer keeps unanswered at once.
constexpr std::size_t kWindow = 48;

int rounds() {
  const char* text = std::getenv("LINKHOST_CRASH_ROUNDS");
  const int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : 12;
}

// Messages each writer sends at most: enough to keep the host busy through every round.
int per_writer() {
  return 1500 * rounds();
}

// The counts, printed after everything else the test program prints.
std::string g_counts;

class PrintCountsLast : public ::testing::EmptyTestEventListener {
  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    if (!g_counts.empty()) std::cout << g_counts << std::endl;
  }
};

[[maybe_unused]] const bool g_listening = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new PrintCountsLast);
  return true;
}();

std::string message_line(int writer, int n) {
  const std::string id = "w" + std::to_string(writer) + "-" + std::to_string(n);
  std::string line = R"({"headers":[["from","w)" + std::to_string(writer) + R"("],["json",)";
  link_proto::append_json_string(line, R"({"msg-id":")" + id + R"("})");
  line += R"(]],"body":"message )" + id + R"( with a little text to carry"})";
  return line;
}

class CrashHarness {
 public:
  CrashHarness() : state_(dir_.path() / "state") {}

  void run() {
    start();
    ASSERT_TRUE(up_) << "the daemon did not come up: " << daemon_->process.err();
    for (const auto& device : kDevices)
      ASSERT_TRUE(pair(device)) << device;
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
      threads.emplace_back([this, w] { write_messages(w); });
    for (std::size_t d = 0; d < kDevices.size(); ++d)
      threads.emplace_back([this, d] { drain(d); });

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pause_ms(300, 3500);
    for (int round = 0; round < rounds(); ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
      kill_and_restart();
      if (!up_) break;
    }
    EXPECT_TRUE(up_) << "the daemon did not come up again: " << daemon_->process.err();
    // Quiet from here: the writers finish, then the phones empty their queues.
    writers_stop_ = true;
    for (int w = 0; w < kWriters; ++w)
      threads[static_cast<std::size_t>(w)].join();
    phones_finish_ = true;
    for (std::size_t i = kWriters; i < threads.size(); ++i)
      threads[i].join();
    const auto status = daemon_->process.stop(SIGTERM);
    EXPECT_TRUE(status && exited_with(*status, 0)) << "a clean stop at the end";
    check();
  }

 private:
  struct Daemon {
    explicit Daemon(std::vector<std::string> args) : process(linkhost_program, std::move(args)) {}
    Running process;
  };

  // A drain the phone received: the incarnation of the daemon that served it and the ids.
  struct Drain {
    int life;
    std::vector<std::string> ids;
  };

  std::filesystem::path qr_file() const { return state_.parent_path() / "qr.txt"; }

  // Each incarnation listens on a port of its own choosing: a fixed port could be taken in the
  // meantime, for instance by a phone's connection to it that the kernel joined to itself while
  // no daemon listened.
  void start() {
    daemon_ = std::make_unique<Daemon>(std::vector<std::string>{
        "--state", state_.string(), "--listen", "127.0.0.1:0", "--no-qr", "--qr-file",
        qr_file().string(), "--plaintext", "--vorn", "/nonexistent/vorn", "--shared-token"});
    constexpr std::string_view listening = "listening on 127.0.0.1:";
    up_ = daemon_->process.wait_for(
        [&](const std::string&, const std::string& err) {
          const auto at = err.find(listening);
          return at != std::string::npos && err.find('\n', at) != std::string::npos;
        },
        std::chrono::seconds(20));
    if (!up_) return;
    const std::string err = daemon_->process.err();
    port_ =
        static_cast<std::uint16_t>(std::atoi(err.c_str() + err.find(listening) + listening.size()));
    if (token_.empty()) {
      const std::string payload = files::read_file(qr_file()).value_or("");
      auto qr = decode<QrPayload>(payload.substr(0, payload.find('\n')));
      if (qr) token_ = qr->token;
    }
  }

  void kill_and_restart() {
    daemon_->process.stop(SIGKILL);
    {
      std::lock_guard lock(mu_);
      ++life_;
      ++kills_;
    }
    start();
  }

  bool pair(const std::string& device) {
    auto connection = Client::tcp(port_);
    if (!connection.connected()) return false;
    if (!connection.write(framed(encode(Request{request::Pair{token_, device}})))) return false;
    auto answer = connection.read_frame();
    return answer && decode<Response>(*answer).has_value() &&
           std::holds_alternative<response::Paired>(*decode<Response>(*answer));
  }

  // Sends its messages, keeping at most a window unanswered, and sends again on a new connection
  // whatever was not acknowledged as stored. Ends once all it sent are acknowledged, after the
  // rounds are over (or when time runs out).
  void write_messages(int w) {
    std::map<int, std::string> unacked;  // by number: not stored yet
    int next = 0;
    const auto give_up = Clock::now() + std::chrono::minutes(20);
    while (Clock::now() < give_up) {
      if (writers_stop_ && (unacked.empty() || !up_)) break;
      auto connection = Client::unix_socket(state_ / "inbound.sock");
      if (!connection.connected()) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      std::deque<int> in_flight;
      std::string out;
      for (const auto& [n, line] : unacked) {
        in_flight.push_back(n);
        out += line + "\n";
      }
      bool open = true;
      while (open) {
        while (!writers_stop_ && next < per_writer() && in_flight.size() < kWindow) {
          unacked[next] = message_line(w, next);
          out += unacked[next] + "\n";
          in_flight.push_back(next++);
        }
        if (in_flight.empty()) break;
        if (!out.empty() && !connection.write(out)) break;
        out.clear();
        auto ack = connection.read_line(std::chrono::seconds(5));
        if (!ack) break;
        const int n = in_flight.front();
        in_flight.pop_front();
        if (ack->starts_with(R"({"stored":")")) {
          unacked.erase(n);
          std::lock_guard lock(mu_);
          acked_.insert("w" + std::to_string(w) + "-" + std::to_string(n));
        } else {
          open = false;  // refused: sent again on a new connection
          std::lock_guard lock(mu_);
          ++refusals_;
        }
      }
    }
    std::lock_guard lock(mu_);
    unfinished_writers_ += unacked.empty() ? 0 : 1;
  }

  // Drains one device again and again; once told to finish, until two drains come back empty.
  void drain(std::size_t d) {
    const std::string& device = kDevices[d];
    int empty_in_a_row = 0;
    const auto give_up = Clock::now() + std::chrono::minutes(20);
    while (empty_in_a_row < 2 && Clock::now() < give_up && !(phones_finish_ && !up_)) {
      auto connection = Client::tcp(port_);
      if (!connection.connected()) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      for (;;) {
        int life;
        {
          std::lock_guard lock(mu_);
          life = life_;
        }
        if (!connection.write(framed(encode(Request{request::SpoolDrain{token_, device}})))) break;
        auto body = connection.read_frame(std::chrono::seconds(10));
        if (!body) break;
        auto answer = decode<Response>(*body);
        std::lock_guard lock(mu_);
        if (!answer || !std::holds_alternative<response::Drained>(*answer)) {
          ++drain_errors_;
          continue;
        }
        Drain drain{life, {}};
        for (const auto& e : std::get<response::Drained>(*answer).entries)
          drain.ids.push_back(e.msg_id.value_or("?"));
        const bool empty = drain.ids.empty();
        drains_[d].push_back(std::move(drain));
        empty_in_a_row = phones_finish_ && empty ? empty_in_a_row + 1 : 0;
        if (empty_in_a_row >= 2) break;
      }
    }
  }

  // Every line of a store file: decodable, the head record, or the torn end of a cut write.
  std::size_t torn_lines(const fs::path& dir, bool spool) {
    std::size_t torn = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
      auto text = files::read_file(entry.path());
      EXPECT_TRUE(text.has_value()) << entry.path();
      if (!text) continue;
      files::for_each_line(*text, [&](std::string_view line) {
        const bool fine =
            spool ? (line.starts_with(R"({"spool_head":)") || decode<SpoolEntry>(line).has_value())
                  : decode<HistoryEntry>(line).has_value();
        if (fine) return;
        // What a write cut short leaves: the start of a row, never anything else.
        EXPECT_TRUE(line.starts_with(R"({"msg_id":"w)")) << entry.path() << ": " << line;
        ++torn;
      });
    }
    return torn;
  }

  void check() {
    // History: every acknowledged message once, under its sender.
    std::map<std::string, int> logged;
    for (int w = 0; w < kWriters; ++w) {
      auto text = files::read_file(state_ / "history" / ("w" + std::to_string(w) + ".jsonl"));
      if (!text) continue;
      files::for_each_line(*text, [&](std::string_view line) {
        if (auto row = decode<HistoryEntry>(line)) ++logged[row->msg_id.value_or("?")];
      });
    }
    std::size_t lost = 0, twice_logged = 0;
    for (const auto& id : acked_) {
      if (!logged.contains(id)) ++lost;
      EXPECT_TRUE(logged.contains(id)) << id << " was acknowledged but is not in the history";
    }
    for (const auto& [id, n] : logged) {
      EXPECT_EQ(n, 1) << id << " is logged " << n << " times";
      twice_logged += n > 1;
    }
    // Phones: everything logged arrived at every one; a repeat only of the drain in flight when
    // its daemon was killed.
    std::size_t repeats = 0, bad_repeats = 0, undelivered = 0;
    for (std::size_t d = 0; d < kDevices.size(); ++d) {
      const auto& drains = drains_[d];
      // The last drain of each incarnation that was killed.
      std::map<int, std::size_t> last_of_life;
      for (std::size_t i = 0; i < drains.size(); ++i)
        last_of_life[drains[i].life] = i;
      std::map<std::string, std::size_t> delivered_in;  // id -> the drain that last delivered it
      for (std::size_t i = 0; i < drains.size(); ++i)
        for (const auto& id : drains[i].ids) {
          if (auto before = delivered_in.find(id); before != delivered_in.end()) {
            ++repeats;
            const Drain& earlier = drains[before->second];
            const bool in_flight =
                earlier.life < kills_ && last_of_life[earlier.life] == before->second;
            if (!in_flight) ++bad_repeats;
            EXPECT_TRUE(in_flight)
                << kDevices[d] << " got " << id << " again in drain " << i << " (life "
                << drains[i].life << "), first in drain " << before->second << " (life "
                << earlier.life << ", whose last drain was " << last_of_life[earlier.life] << ")";
          }
          delivered_in[id] = i;
        }
      for (const auto& [id, n] : logged) {
        if (delivered_in.contains(id)) continue;
        ++undelivered;
        ADD_FAILURE() << id << " is logged but never reached " << kDevices[d];
      }
    }
    const std::size_t torn =
        torn_lines(state_ / "history", false) + torn_lines(state_ / "spool", true);
    EXPECT_EQ(unfinished_writers_, 0) << "every writer got every message acknowledged";
    EXPECT_EQ(drain_errors_, 0u);
    EXPECT_EQ(lost, 0u);
    EXPECT_GT(acked_.size(), 0u);
    g_counts = "crash-test: rounds " + std::to_string(rounds()) + ", kills " +
               std::to_string(kills_) + ", messages " + std::to_string(acked_.size()) +
               " acknowledged, " + std::to_string(logged.size()) + " logged, lost " +
               std::to_string(lost) + ", logged twice " + std::to_string(twice_logged) +
               ", undelivered " + std::to_string(undelivered) + ", duplicates " +
               std::to_string(repeats) +
               " (outside the drain in flight: " + std::to_string(bad_repeats) + "), refusals " +
               std::to_string(refusals_) + ", torn lines " + std::to_string(torn);
  }

  files::TestDir dir_;
  fs::path state_;
  std::atomic<std::uint16_t> port_{0};  // where the daemon now listens
  std::string token_;
  std::unique_ptr<Daemon> daemon_;
  std::atomic<bool> up_{false};
  std::atomic<bool> writers_stop_{false};
  std::atomic<bool> phones_finish_{false};

  std::mutex mu_;
  int life_ = 0;                 // which incarnation of the daemon runs; guarded by mu_
  int kills_ = 0;                // guarded by mu_
  std::set<std::string> acked_;  // guarded by mu_
  std::map<std::size_t, std::vector<Drain>> drains_;  // per device; guarded by mu_
  std::size_t refusals_ = 0, drain_errors_ = 0;       // guarded by mu_
  int unfinished_writers_ = 0;                        // guarded by mu_
};

TEST(CrashHarness, AcknowledgedMessagesSurviveKillsAndRepeatsComeOnlyFromTheDrainInFlight) {
  ::signal(SIGPIPE, SIG_IGN);
  CrashHarness harness;
  harness.run();
}

}  // namespace
}  // namespace linkhost::e2e
