// Serving one phone request from its frame to its answer. A ping is answered on the connection's
// own strand; pairing and history reads run on the store executor and runs of `vorn` through the
// run queue, never on the network threads; the digest follow and the spool drain stream from the
// connection's task, the drain's peek and commit on the store executor. Every read and write of
// the connection has a deadline, applied to its lowest layer, so a peer that stalls costs a
// timer, never a thread.
//
//   Serving serving{.stores = pool.get_executor(), .vorn_runs = runs};
//   for (bool in_step = true; in_step;)
//     in_step = co_await serve_request(state, stream, stream, serving);
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/asio.hpp"
#include "base/defaults.hpp"
#include "base/pending_bytes.hpp"
#include "link/link_state.hpp"
#include "link/run_queue.hpp"

namespace linkhost {

// Where the work of a request runs, and how long the peer may take.
struct Serving {
  // Pairing, history reads, and a drain's peek and commit: short blocking file work.
  asio::any_io_executor stores;
  // List-endpoints, send and digest-snapshot, each a run of `vorn`.
  std::shared_ptr<RunQueue> vorn_runs;
  // The request frame must have arrived whole this long after the call, and every frame written
  // must be taken within it; else the connection is closed.
  std::chrono::milliseconds frame_timeout = defaults::frame_timeout;
  // The longest a drain waits for an arrival, whatever it asks for.
  std::chrono::milliseconds max_drain_wait = defaults::max_drain_wait;
  // The budget of bytes held in request frames not yet whole, shared by every connection; none:
  // no budget. A request that would pass it waits, within the frame timeout.
  std::shared_ptr<PendingBytes> pending = nullptr;
};

// Who is asking, as its connection knows it.
struct Caller {
  std::string address;  // the peer's address, which failed pairings count against
  // Told the device whose credential a request presented, before the request is served, so that
  // the connection can be closed when the device is unpaired.
  std::function<void(const std::string& device)> on_device;
  // Told when a request presented a valid credential: before it is served, or for a pairing once
  // it succeeded.
  std::function<void()> on_authenticated;
};

// Serves one request read from `reader` and answers on `writer` (the two sides of one
// connection; their lowest layer, as beast::get_lowest_layer finds it, is a TimedStream, whose
// deadlines this sets). Never
// fails: faults become Error frames or lines on standard error. Returns true when the connection
// may carry another request; false after a request frame could not be read, after an answer could
// not be written (a missed deadline closes the connection), and after a digest follow ended (the
// phone can tell that only by the connection closing). The caller should then close it.
//
// Call it once the first byte of a request has arrived (or is due): the frame deadline counts
// from the call. A follow keeps a read pending beside it, so a phone that closes its connection
// or sends anything during a follow ends the follow at once.
//
// `caller`, when given, must outlive the awaited call. Instantiated for the stream types in use,
// listed in link/streams.hpp.
template <class WriteStream, class ReadStream>
asio::awaitable<bool> serve_request(const LinkState& state, WriteStream& writer, ReadStream& reader,
                                    const Serving& serving, const Caller* caller = nullptr);

}  // namespace linkhost
