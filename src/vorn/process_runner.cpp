#include "vorn/process_runner.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace linkhost {
namespace {

using Descriptor = asio::posix::stream_descriptor;

// Blocks SIGPIPE for the calling thread while alive, so that writing to a child that stopped
// reading fails with EPIPE instead of ending the host. A SIGPIPE raised meanwhile by this thread
// is consumed before the old mask comes back.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  ~SigpipeBlock() {
    if (!was_pending_) {
      const timespec zero{};
      while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

// Writes `input` whole, then closes the pipe; a child that stops reading ends the feeding.
asio::awaitable<void> feed(Descriptor& in, std::string_view input) {
  if (!in.is_open()) co_return;
  if (!input.empty()) co_await asio::async_write(in, asio::buffer(input), use_tuple);
  error_code ignored;
  in.close(ignored);
}

// What a run collected and how it ended.
struct Collected {
  std::string out;
  std::string err;
  bool timed_out = false;
  const char* overflowed = nullptr;  // the stream that passed the limit: "output" or "error"
  int status = -1;
};

// Reads everything until the child closes its end, or until more than `limit` bytes came: then
// notes the stream in `got` and stops the run through `stop`.
asio::awaitable<void> collect(Descriptor& from, std::string& into, std::size_t limit,
                              const char* stream, Collected& got, asio::steady_timer& stop) {
  if (!from.is_open()) co_return;
  std::array<char, 65536> chunk;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(chunk), use_tuple);
    into.append(chunk.data(), std::min(n, limit + 1 - std::min(into.size(), limit + 1)));
    if (into.size() > limit) {
      got.overflowed = stream;
      stop.cancel();
      co_return;
    }
    if (ec) co_return;
  }
}

// Feeds the input and collects both output streams until the child has closed them and ended,
// the time runs out, or a stream passes `output_limit`; then the child is ended with its process
// group. Always reaps the child.
asio::awaitable<void> exchange(Child child, std::string_view input, asio::steady_timer& deadline,
                               std::size_t output_limit, Collected& got) {
  ChildGuard guard(child.pid);
  const auto executor = co_await asio::this_coro::executor;
  Descriptor in = pipe_end(executor, child.in);
  Descriptor out = pipe_end(executor, child.out);
  Descriptor err = pipe_end(executor, child.err);
  auto run_to_end = [&]() -> asio::awaitable<int> {
    co_await (feed(in, input) && collect(out, got.out, output_limit, "output", got, deadline) &&
              collect(err, got.err, output_limit, "error", got, deadline));
    co_return co_await reaped(guard.pid());
  };
  auto first = co_await (run_to_end() || deadline.async_wait(use_tuple));
  if (first.index() == 0 && !got.overflowed) {
    got.status = std::get<0>(first);
  } else {
    got.timed_out = !got.overflowed;
    got.status = co_await end_child(guard.pid(), {.grace = ProcessRunner::stop_grace});
  }
  guard.release();
}

}  // namespace

// The deadlines of the runs under way, so that a stop can bring them forward.
struct ProcessRunner::UnderWay {
  std::mutex mu;
  bool stopping = false;
  std::unordered_set<asio::steady_timer*> deadlines;

  // Registers a run's deadline while alive; refused once stopping.
  class Entry {
   public:
    Entry(UnderWay& runs, asio::steady_timer& deadline) : runs_(runs), deadline_(&deadline) {
      std::lock_guard lock(runs_.mu);
      if (runs_.stopping)
        deadline_ = nullptr;
      else
        runs_.deadlines.insert(deadline_);
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() {
      std::lock_guard lock(runs_.mu);
      runs_.deadlines.erase(deadline_);
    }
    bool refused() const { return deadline_ == nullptr; }
    bool stopped() const {
      std::lock_guard lock(runs_.mu);
      return runs_.stopping;
    }

   private:
    UnderWay& runs_;
    asio::steady_timer* deadline_;
  };
};

ProcessRunner::ProcessRunner(std::string program, std::chrono::milliseconds timeout,
                             std::size_t output_limit)
    : program_(std::move(program)),
      timeout_(timeout),
      output_limit_(output_limit),
      under_way_(std::make_shared<UnderWay>()) {}

void ProcessRunner::stop() const {
  std::lock_guard lock(under_way_->mu);
  under_way_->stopping = true;
  // A deadline that has passed ends a wait under way, and one not yet begun at once.
  for (auto* deadline : under_way_->deadlines)
    asio::post(deadline->get_executor(),
               [deadline] { deadline->expires_at(asio::steady_timer::clock_type::now()); });
}

Result<ToolRun> ProcessRunner::run(std::span<const std::string_view> args,
                                   std::optional<std::string_view> input) const {
  Command command{.program = program_,
                  .args = {args.begin(), args.end()},
                  .in = input ? Stdio::pipe : Stdio::null,
                  .out = Stdio::pipe,
                  .err = Stdio::pipe};
  // The run's pipes and timer live on a context of its own, run on this thread.
  asio::io_context io(1);
  asio::steady_timer deadline(io, timeout_);
  const UnderWay::Entry entry(*under_way_, deadline);
  if (entry.refused())
    return fail(Error::other("cannot run " + program_ + ": the host is stopping"));
  const SigpipeBlock sigpipe_blocked;
  auto child = spawn(command);
  if (!child) {
    const char* what =
        child.error().kind == ErrorKind::invalid_data ? "cannot run " : "cannot start ";
    return fail(Error{child.error().kind, what + program_ + ": " + child.error().message});
  }
  Collected got;
  std::exception_ptr broke;
  asio::co_spawn(io,
                 exchange(*child, input.value_or(std::string_view()), deadline, output_limit_, got),
                 [&broke](std::exception_ptr failure) { broke = failure; });
  io.run();
  if (broke) return fail(Error::other("cannot run " + program_ + ": " + describe_failure(broke)));
  // Output that cannot be read as a result comes with the reason first, so that a send is never
  // classified by it.
  if (got.overflowed)
    return fail(Error::too_large(program_ + " wrote more than " + std::to_string(output_limit_) +
                                 " bytes on standard " + got.overflowed +
                                 " and was ended with its process group"));
  ToolRun ran{.out = std::move(got.out), .err = std::move(got.err), .status = got.status};
  if (got.timed_out && entry.stopped())
    ran.failure = Error::other(program_ + " was ended: the host is stopping");
  else if (got.timed_out)
    ran.failure = Error{ErrorKind::timed_out, program_ + " timed out after " +
                                                  std::to_string(timeout_.count()) +
                                                  " ms and was ended with its process group"};
  else if (got.status != 0)
    ran.failure = Error::other(program_ + " " + describe_status(got.status));
  if (auto fault = utf8_fault(ran.out)) {
    std::string text = program_ + " wrote output that is not UTF-8: " + *fault;
    for (const std::string& part :
         {error_output(ran.err), ran.failure ? ran.failure->message : std::string()})
      if (!part.empty()) text += "\n" + part;
    return fail(Error::invalid_data(std::move(text)));
  }
  return ran;
}

}  // namespace linkhost
