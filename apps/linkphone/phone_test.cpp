/*
 * Checks the phone's end of the link with real files, environment variables and loopback sockets.
 * In the network tests a host and a phone run as coroutines on one io_context in one thread, so
 * they share local variables without locks. FakeHost plays back a script of bytes, and
 * converse_with sets talk against it and returns what was printed, received and concluded. Results
 * land in an optional outside the coroutine, so a phone that never finished is told apart from one
 * that failed. Most behaviour is laid out in tables, with SCOPED_TRACE naming the row that fails.
 */
#include "phone.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <variant>

#include "base/asio.hpp"
#include "base/files.hpp"
#include "proto/frame.hpp"
#include "proto/json.hpp"
#include "testing/dir.hpp"
#include "tls/tls.hpp"

namespace linkphone {
namespace {

namespace request = link_proto::request;
namespace response = link_proto::response;
using link_proto::use_tuple;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A frame holding `body`, or the encoding of a response.
std::string frame_of(std::string_view body) {
  return link_proto::framed(body);
}
std::string frame_of(const Response& r) {
  return link_proto::framed(link_proto::encode(r));
}

const Response pong = response::Pong{};
// An Error whose text is only the beginning of unpaired_answer, so it also serves as a message
// that is_unpaired must turn down.
const Response refusal = response::Error{"unauthorized"};
// The two deltas differ in their number, so a swapped or repeated one shows when the printed lists
// are compared.
const Response delta_a = response::DigestDelta{R"({"seq":1})"};
const Response delta_b = response::DigestDelta{R"({"seq":2})"};

TEST(LinkphoneQrTest, TokenAndNodeComeFromThePayload) {
  // The node is "0f" followed by 62 times 'a', 64 digits in all. Its first byte is therefore 0x0f
  // and its last 0xaa, and a reversed or shifted decoding would fail at one end.
  const link_proto::QrPayload qr{1, "0f" + std::string(62, 'a'), "mobile-gw", "tok-_42"};
  const auto pairing = pairing_from_qr(link_proto::encode(qr));
  ASSERT_TRUE(pairing) << pairing.error().message;
  EXPECT_EQ(pairing->token, "tok-_42");
  EXPECT_EQ(pairing->node[0], 0x0f);
  EXPECT_EQ(pairing->node[31], 0xaa);
}

TEST(LinkphoneQrTest, BadPayloadsAreRefusedWithTheReason) {
  struct Case {
    std::string_view payload;
    std::string_view reason;
  };
  // The first row has a bad node as well as no token, and the missing field is what gets reported.
  // The last row is the one before it without the trailing text: it decodes, and only then does
  // its node fail.
  const Case cases[] = {
      {R"({"v":1,"node":"n","endpoint":"mobile-gw"})", "missing field `token`"},
      {"tok-_42", "not a pairing payload"},
      {"", "not a pairing payload"},
      {R"({"v":1,"node":"n","endpoint":"e","token":"t"} trailing)", "not a pairing payload"},
      {R"({"v":1,"node":"n","endpoint":"e","token":"t"})", "not 64 hexadecimal digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto token = pairing_from_qr(c.payload);
    ASSERT_FALSE(token);
    EXPECT_NE(token.error().message.find(c.reason), std::string::npos) << token.error().message;
  }
}

// Sets an environment variable (or removes it, for nothing) for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Copied at once, because the pointer getenv returns may not survive the setenv below.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // A copy would restore the variable a second time, perhaps after another scope had set it.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  // A variable that was unset before is removed again, not left behind as an empty one.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Masks off the file type and keeps the permission bits. A path that cannot be examined gives 0,
// which matches none of the modes expected here.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(LinkphoneCredentialTest, TheFileIsNamedByTheNodeUnderTheConfigDirectory) {
  linkhost::tls::Key node{};
  node[0] = 0xab;
  const std::string file = "ab" + std::string(62, '0') + ".credential";
  struct Case {
    std::optional<std::string> xdg, home;
    std::string path;  // empty: no place
  };
  // An absolute XDG_CONFIG_HOME wins. A relative, empty or unset one falls back to HOME, and when
  // HOME is no better there is no place at all.
  const Case cases[] = {
      {"/x/config", "/home/p", "/x/config/linkphone/" + file},
      {"relative/config", "/home/p", "/home/p/.config/linkphone/" + file},
      {"", "/home/p", "/home/p/.config/linkphone/" + file},
      {std::nullopt, "/home/p", "/home/p/.config/linkphone/" + file},
      {std::nullopt, std::nullopt, ""},
      {"relative", "also-relative", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("(unset)") + " " + c.home.value_or("(unset)"));
    // Built anew for each row and undone at its end, so a row does not see the settings of the one
    // before.
    const ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg), home("HOME", c.home);
    const auto path = credential_path(node);
    if (c.path.empty()) {
      ASSERT_FALSE(path);
      // The person is left without a default place, so the message has to name the option that
      // supplies one.
      EXPECT_NE(path.error().message.find("--credential FILE"), std::string::npos);
    } else {
      ASSERT_TRUE(path) << path.error().message;
      EXPECT_EQ(path->string(), c.path);
    }
  }
}

TEST(LinkphoneCredentialTest, KeptOwnerOnlyReplacedWholeAndReadBack) {
  const linkhost::files::TestDir dir;
  const auto own = dir.path() / "config" / "linkphone";
  const auto file = own / "node.credential";
  // An error would turn into "?", which counts as true and fails the expectation. Only a success
  // that holds nothing passes.
  EXPECT_FALSE(load_credential(file).value_or("?"));  // none yet: not an error
  ASSERT_TRUE(store_credential(file, "first-credential", true));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(own), 0700u);
  // The parent did not exist either, so this shows that missing directories further up are made
  // private too.
  EXPECT_EQ(mode_of(dir.path() / "config"), 0700u);
  ASSERT_TRUE(store_credential(file, "second-credential", true));
  EXPECT_EQ(load_credential(file).value_or(std::nullopt), "second-credential");
  // The raw text still has the line feed that load_credential removed in the line above.
  EXPECT_EQ(linkhost::files::read_file(file).value_or(""), "second-credential\n");
  // Counts after two stores, so a temporary file left by either would make the number larger than
  // 1.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(own))
    ++entries;
  EXPECT_EQ(entries, 1u) << "a temporary file was left beside the credential";

  // linkphone's own directory is made private; a directory the person chose is left alone.
  std::filesystem::permissions(own, std::filesystem::perms(0755));
  ASSERT_TRUE(store_credential(file, "third", true));
  EXPECT_EQ(mode_of(own), 0700u);
  const auto chosen = dir.path() / "chosen";
  std::filesystem::create_directory(chosen);
  std::filesystem::permissions(chosen, std::filesystem::perms(0755));
  // With own_directory false the directory keeps 0755, but the credential file itself is still
  // 0600.
  ASSERT_TRUE(store_credential(chosen / "phone.credential", "fourth", false));
  EXPECT_EQ(mode_of(chosen), 0755u);
  EXPECT_EQ(mode_of(chosen / "phone.credential"), 0600u);
}

TEST(LinkphoneCredentialTest, AFileThatHoldsNoCredentialIsAnError) {
  const linkhost::files::TestDir dir;
  struct Case {
    std::string what, content;
    std::optional<std::string> credential;  // nothing: an error
  };
  // White space is forgiven around the word and refused inside it. The byte 0xff cannot occur in
  // UTF-8, and 5000 bytes is well above the 1024 that load_credential accepts.
  const Case cases[] = {
      {"a credential and a line feed", "abc_-123\n", "abc_-123"},
      {"white space around it", "  abc \r\n", "abc"},
      {"empty", "", std::nullopt},
      {"only white space", " \n\n", std::nullopt},
      {"two words", "abc def\n", std::nullopt},
      {"not UTF-8", "ab\xff\n", std::nullopt},
      {"far too long", std::string(5000, 'a'), std::nullopt},
  };
  const auto file = dir.path() / "x.credential";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row replaces the same file, so the path expected in the errors stays the same.
    ASSERT_TRUE(linkhost::files::replace_file(file, c.content));
    const auto loaded = load_credential(file);
    if (c.credential) {
      ASSERT_TRUE(loaded) << loaded.error().message;
      EXPECT_EQ(*loaded, c.credential);
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_NE(loaded.error().message.find(file.string()), std::string::npos);
    }
  }
}

TEST(LinkphoneCredentialTest, OnlyTheUnpairedErrorSaysThePhoneWasUnpaired) {
  EXPECT_TRUE(is_unpaired(response::Error{"unauthorized: this device was unpaired"}));
  EXPECT_FALSE(is_unpaired(refusal));
  // Begins with the unpaired message and goes on, which a comparison of prefixes would wrongly
  // accept.
  EXPECT_FALSE(is_unpaired(response::Error{"unauthorized: this device was unpaired, or not"}));
  EXPECT_FALSE(is_unpaired(pong));
}

TEST(LinkphoneExchangeTest, FollowIsStreamedAndEverythingElseHasOneAnswer) {
  const Request follow = request::DigestFollow{"t", "planner"};
  const Request history = request::HistoryFetch{"t", "planner", 0};
  const auto followed = exchange_for(follow);
  const auto fetched = exchange_for(history);
  ASSERT_TRUE(followed && fetched);
  EXPECT_EQ(followed->answer, Answer::follow);
  EXPECT_EQ(fetched->answer, Answer::one);
  // Spells out the wire text in full, so a renamed or reordered field, or a limit of 0 being left
  // out, is noticed.
  EXPECT_EQ(fetched->body, R"({"rpc":"history-fetch","token":"t","endpoint":"planner","limit":0})");
}

TEST(LinkphoneExchangeTest, RawTextIsSentUnchanged) {
  // Breaks off where a value belongs and has a space after the comma, so parsing it would fail and
  // encoding it anew would change it.
  const auto raw = raw_exchange("{\"rpc\":\"ping\", \"token\": ");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->body, "{\"rpc\":\"ping\", \"token\": ");
  EXPECT_EQ(raw->answer, Answer::until_not_delta);
}

TEST(LinkphoneExchangeTest, RequestsThatCannotTravelAreRefusedBeforeConnecting) {
  // In UTF-8 the byte 0xe9 opens a sequence of three, and here the text ends after it. The payload
  // is valid JSON, so the UTF-8 test is the one that has to refuse.
  const Request not_utf8 = request::Send{"t", "planner", "me", "{}", "caf\xe9"};
  const auto bad_text = exchange_for(not_utf8);
  ASSERT_FALSE(bad_text);
  EXPECT_NE(bad_text.error().message.find("UTF-8"), std::string::npos);

  // In turn: no value at all, an unclosed object, text after the value, a bare word, and single
  // quotes.
  for (const std::string payload : {"", "{", "{\"k\":1} x", "hello", "{'k':1}"}) {
    SCOPED_TRACE(payload);
    const auto not_json = exchange_for(request::Send{"t", "planner", "me", payload, "hi"});
    ASSERT_FALSE(not_json);
    EXPECT_NE(not_json.error().message.find("--json payload is not JSON text"), std::string::npos)
        << not_json.error().message;
  }
  // Valid payloads need not be objects: arrays, numbers and null pass, as does white space around
  // the value.
  for (const std::string payload : {"{}", "[1,2]", " {\"k\":\"v\"} ", "3", "null"})
    EXPECT_TRUE(exchange_for(request::Send{"t", "planner", "me", payload, "hi"})) << payload;

  // The size of the body with an empty text. Each 'x' needs no escape and adds one byte, so `fits`
  // brings the body to exactly frame_limit, and one more letter takes it over.
  const std::size_t overhead =
      link_proto::encode(Request{request::Send{"t", "p", "m", "{}", ""}}).size();
  const std::string fits(link_proto::frame_limit - overhead, 'x');
  EXPECT_TRUE(exchange_for(request::Send{"t", "p", "m", "{}", fits}));
  const auto too_large = exchange_for(request::Send{"t", "p", "m", "{}", fits + "x"});
  ASSERT_FALSE(too_large);
  EXPECT_NE(too_large.error().message.find("frame limit"), std::string::npos);
  // Raw text skips the other tests but not the size limit.
  EXPECT_FALSE(raw_exchange(std::string(link_proto::frame_limit + 1, ' ')));
}

// A host on loopback that reads one request frame, writes the bytes of its script and then
// either closes the connection or keeps it open until the phone closes it.
struct FakeHost {
  // Plain bytes instead of responses, so that a case can also send half a prefix, a cut body or a
  // false length.
  std::string script;
  bool closes = false;
  std::string received;                // the request body as it arrived
  std::chrono::milliseconds pause{0};  // before the script is written

  // Serves a single connection and gives up quietly on an error, leaving the phone's result to
  // show what happened. The coroutine uses this object and the acceptor throughout, so both must
  // outlive the run.
  asio::awaitable<void> serve(tcp::acceptor& acceptor) {
    auto [accept_ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (accept_ec) co_return;
    // Room for the four-byte prefix of a frame, from which frame_length gets the size of the body
    // to read next.
    std::string head(4, '\0');
    auto [head_ec, n] = co_await asio::async_read(socket, asio::buffer(head), use_tuple);
    if (head_ec) co_return;
    received.assign(link_proto::frame_length(head.data()), '\0');
    auto [body_ec, m] = co_await asio::async_read(socket, asio::buffer(received), use_tuple);
    if (body_ec) co_return;
    // With the default pause of zero the timer has already expired and the script follows at once.
    asio::steady_timer timer(socket.get_executor(), pause);
    co_await timer.async_wait(use_tuple);
    auto [write_ec, w] = co_await asio::async_write(socket, asio::buffer(script), use_tuple);
    // Returning destroys the socket, and that is what closes the connection for the phone.
    if (write_ec || closes) co_return;
    char rest[64];
    // Invariant: the phone reads nothing past its answer and then closes; that close ends this.
    for (;;) {
      auto [read_ec, r] = co_await socket.async_read_some(asio::buffer(rest), use_tuple);
      if (read_ec) co_return;
    }
  }
};

struct Conversation {
  // Stays empty if talk never finished; otherwise holds its outcome or its error.
  std::optional<Result<Outcome>> result;
  std::vector<std::string> printed;
  std::string received;
};

// Runs one exchange between a phone and a FakeHost as linkphone does (talk); responses are
// collected unless `print` is given.
Conversation converse_with(FakeHost host, const Exchange& exchange, Print print = {},
                           Patience patience = {10s, 10s}) {
  asio::io_context io;
  // Port 0 lets the system pick a free one. The acceptor listens from here on, so the phone can
  // connect even before the host coroutine reaches its accept.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = acceptor.local_endpoint().port();
  Conversation out;
  // Rethrowing brings an exception from the coroutine out of io.run and into the test, where it
  // would otherwise go unnoticed.
  asio::co_spawn(io, host.serve(acceptor), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  if (!print) {
    // Stores the encoded text, which is simple to compare and to show in a failure. `out` is
    // captured by reference and outlives the run.
    print = [&](const Response& r) -> Result<void> {
      out.printed.push_back(link_proto::encode(r));
      return {};
    };
  }
  // The coroutine reaches its captures through this lambda object, so the lambda has a name and
  // stays alive until io.run returns.
  auto phone = [&]() -> asio::awaitable<void> {
    const HostPort where{"127.0.0.1", port};
    auto talking = talk(where, exchange, print, patience, std::nullopt);
    out.result = co_await std::move(talking);
  };
  asio::co_spawn(io, phone(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  // Returns once both coroutines are done. A host that keeps its connection open ends when talk
  // returns and its socket closes.
  io.run();
  // `host` is this function's own copy, so what it received has to be handed over explicitly.
  out.received = host.received;
  return out;
}

// The host's answers to each kind of exchange, in order, with what is printed and how it ends.
TEST(LinkphoneConverseTest, ReadsExactlyTheAnswerAndJudgesHowItEnds) {
  struct Case {
    std::string_view name;
    Answer answer;
    std::string script;
    bool closes;
    std::vector<Response> printed;
    std::optional<Outcome> outcome;  // nothing: fails
    std::string_view failure = "";
  };
  // The prefix announces 40 bytes and only 14 follow, so a close at that point falls inside the
  // body.
  const std::string cut_body = link_proto::frame_prefix(40) + R"({"result":"dig)";
  // Rows whose host does not close prove that the phone stops by itself. Frames after the answer
  // are bait: in the first row, reading on would print the refusal as well. The row above the
  // limit sends a prefix and no body, so the length alone must be enough to refuse it.
  const Case cases[] = {
      {"one answer, the host keeps the connection",
       Answer::one,
       frame_of(pong) + frame_of(refusal),
       false,
       {pong},
       Outcome::answered},
      {"one error answer", Answer::one, frame_of(refusal), false, {refusal}, Outcome::refused},
      {"a send that succeeded",
       Answer::one,
       frame_of(Response{response::SendResult{"deferred", true}}),
       false,
       {response::SendResult{"deferred", true}},
       Outcome::answered},
      {"a send that did not",
       Answer::one,
       frame_of(Response{response::SendResult{"no-perch", false}}),
       false,
       {response::SendResult{"no-perch", false}},
       Outcome::refused},
      {"closed before an answer",
       Answer::one,
       "",
       true,
       {},
       std::nullopt,
       "the host closed the connection before an answer"},
      {"closed inside a prefix",
       Answer::one,
       link_proto::frame_prefix(9).substr(0, 2),
       true,
       {},
       std::nullopt,
       "in the middle of a response"},
      {"closed inside a body",
       Answer::one,
       cut_body,
       true,
       {},
       std::nullopt,
       "in the middle of a response"},
      {"a frame above the limit",
       Answer::one,
       link_proto::frame_prefix(link_proto::frame_limit + 1),
       false,
       {},
       std::nullopt,
       "bad response from the host: frame too large"},
      {"a request where a response belongs",
       Answer::one,
       frame_of(R"({"rpc":"ping","token":"t"})"),
       false,
       {},
       std::nullopt,
       "bad response from the host: missing field `result`"},
      {"follow until the host closes",
       Answer::follow,
       frame_of(delta_a) + frame_of(delta_b),
       true,
       {delta_a, delta_b},
       Outcome::answered},
      {"follow of a stream that ends at once", Answer::follow, "", true, {}, Outcome::answered},
      {"follow refused", Answer::follow, frame_of(refusal), false, {refusal}, Outcome::refused},
      {"follow cut inside a delta",
       Answer::follow,
       frame_of(delta_a) + cut_body,
       true,
       {delta_a},
       std::nullopt,
       "in the middle of a response"},
      {"raw up to the first answer that is not a delta",
       Answer::until_not_delta,
       frame_of(delta_a) + frame_of(delta_b) + frame_of(pong) + frame_of(delta_a),
       false,
       {delta_a, delta_b, pong},
       Outcome::answered},
      {"raw answered with an error",
       Answer::until_not_delta,
       frame_of(Response{response::Error{"bad frame: expected value"}}),
       true,
       {response::Error{"bad frame: expected value"}},
       Outcome::refused},
      {"raw ended after deltas",
       Answer::until_not_delta,
       frame_of(delta_a),
       true,
       {delta_a},
       Outcome::answered},
      {"raw closed before an answer",
       Answer::until_not_delta,
       "",
       true,
       {},
       std::nullopt,
       "before an answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The host does not look at the body. A raw exchange gets malformed text to show that this
    // arrives byte for byte too.
    const Exchange exchange{c.answer == Answer::until_not_delta ? "{not json" : "{\"rpc\":1}",
                            c.answer};
    const auto got = converse_with(FakeHost{c.script, c.closes, {}}, exchange);
    EXPECT_EQ(got.received, exchange.body);
    std::vector<std::string> want;
    // Encoded in the same way as the collected responses, so the two lists can be compared as
    // text.
    for (const auto& r : c.printed)
      want.push_back(link_proto::encode(r));
    EXPECT_EQ(got.printed, want);
    ASSERT_TRUE(got.result);
    if (c.outcome) {
      ASSERT_TRUE(*got.result) << got.result->error().message;
      // The first star opens the optional, the second the Result inside it.
      EXPECT_EQ(**got.result, *c.outcome);
    } else {
      ASSERT_FALSE(*got.result);
      EXPECT_NE(got.result->error().message.find(c.failure), std::string::npos)
          << got.result->error().message;
    }
  }
}

TEST(LinkphoneConverseTest, APrintFailureEndsTheExchange) {
  int calls = 0;
  const Print refuse = [&](const Response&) -> Result<void> {
    ++calls;
    return fail(Error::io("writing standard output: Broken pipe"));
  };
  // Two deltas are ready and the host stays connected, so nothing but the failing print can end
  // this follow after one call.
  const auto got = converse_with(FakeHost{frame_of(delta_a) + frame_of(delta_b), false, {}},
                                 Exchange{"{}", Answer::follow}, refuse);
  ASSERT_TRUE(got.result);
  ASSERT_FALSE(*got.result);
  // The error comes through talk with its text unchanged, without a prefix about the connection or
  // the host.
  EXPECT_EQ(got.result->error().message, "writing standard output: Broken pipe");
  EXPECT_EQ(calls, 1);
}

TEST(LinkphoneTalkTest, TheAnswerMustComeInTimeExceptInAFollow) {
  struct Case {
    std::string_view name;
    Answer answer;
    std::chrono::milliseconds pause;
    std::optional<Outcome> outcome;  // nothing: timed out
  };
  // The wait for an answer is 200 ms in each row. A pause of 1 s misses it, and so would the
  // follow's 400 ms if a follow had a deadline.
  const Case cases[] = {
      {"an answer in time", Answer::one, 0ms, Outcome::answered},
      {"an answer too late", Answer::one, 1s, std::nullopt},
      {"a raw exchange too late", Answer::until_not_delta, 1s, std::nullopt},
      {"a follow waits as long as the host streams", Answer::follow, 400ms, Outcome::answered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = c.answer == Answer::follow ? frame_of(delta_a) : frame_of(pong);
    // The host closes after its script; for the follow that is the only thing that ends the
    // exchange.
    const auto got = converse_with(FakeHost{script, true, {}, c.pause}, Exchange{"{}", c.answer},
                                   {}, Patience{10s, 200ms});
    ASSERT_TRUE(got.result);
    if (c.outcome) {
      ASSERT_TRUE(*got.result) << got.result->error().message;
      EXPECT_EQ(**got.result, *c.outcome);
      EXPECT_EQ(got.printed.size(), 1u);
    } else {
      ASSERT_FALSE(*got.result);
      EXPECT_EQ(got.result->error().kind, linkhost::ErrorKind::timed_out);
      // The port differs from run to run, so the text is checked at its two ends only.
      EXPECT_TRUE(got.result->error().message.starts_with("no answer from 127.0.0.1:"))
          << got.result->error().message;
      // 200 ms has no whole second, and its fraction "200" loses its zeros, which gives 0.2.
      EXPECT_TRUE(got.result->error().message.ends_with("within 0.2 seconds (see --timeout)"))
          << got.result->error().message;
      EXPECT_TRUE(got.printed.empty());
    }
  }
}

TEST(LinkphoneTalkTest, AHostThatTakesNoConnectionIsGivenUpOn) {
  asio::io_context io;
  // A listener whose queue of connections not yet accepted is full: the next connection attempt
  // gets no answer at all, as from a host behind a firewall that drops it.
  tcp::acceptor full(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Listening again shrinks the queue the constructor set up. On Linux a length of 0 still admits
  // one connection, and `queued` takes that place.
  full.listen(0);
  const HostPort where{"127.0.0.1", full.local_endpoint().port()};
  tcp::socket queued(io);
  // Succeeds without an accept, because the kernel completes the handshake for a connection that
  // is only queued.
  queued.connect(full.local_endpoint());

  std::optional<Result<Outcome>> result;
  const Exchange ping{"{}", Answer::one};
  auto phone = [&]() -> asio::awaitable<void> {
    // Called in a statement of its own: GCC 12 can destroy the temporaries of a co_await
    // expression twice.
    auto talking = talk(where, ping, {}, Patience{300ms, 10s}, std::nullopt);
    result = co_await std::move(talking);
  };
  asio::co_spawn(io, phone(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  // A bound on the test itself: talk should give up after 300 ms, and if it hangs the run still
  // ends and the next line reports it.
  io.run_for(20s);
  ASSERT_TRUE(result) << "talk did not give up";
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind, linkhost::ErrorKind::timed_out);
  // Names the connection wait of 300 ms, not the 10 s allowed for an answer.
  EXPECT_EQ(result->error().message, "cannot connect to " + linkhost::host_port_text(where) +
                                         ": no connection within 0.3 seconds");
}

// A host whose key is not the paired one is told apart by the error's kind, whatever its text.
TEST(LinkphoneTalkTest, AHostWithAnotherKeyIsAWrongPeer) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const HostPort where{"127.0.0.1", acceptor.local_endpoint().port()};
  // The host's secret key, from which its certificate's public key follows. `paired` below is the
  // public key the phone expects, and it is not the one belonging to this secret.
  linkhost::tls::Key host_secret;
  host_secret.fill(0x01);
  auto host_tls = linkhost::tls::server_context(host_secret);
  ASSERT_TRUE(host_tls) << host_tls.error().message;
  linkhost::tls::Key paired;
  paired.fill(0x02);

  auto host = [&]() -> asio::awaitable<void> {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) co_return;
    asio::ssl::stream<tcp::socket> tls(std::move(socket), *host_tls);
    // The result is dropped: the phone breaks the handshake off, so an error is expected here, and
    // use_tuple returns it instead of throwing.
    co_await tls.async_handshake(asio::ssl::stream_base::server, use_tuple);
  };
  std::optional<Result<Outcome>> result;
  const Exchange ping{"{}", Answer::one};
  auto phone = [&]() -> asio::awaitable<void> {
    auto talking = talk(where, ping, {}, Patience{10s, 10s}, paired);
    result = co_await std::move(talking);
  };
  asio::co_spawn(io, host(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  asio::co_spawn(io, phone(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run_for(20s);
  // Requires both that talk finished and that it failed, before the error is read below.
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().kind, linkhost::ErrorKind::wrong_peer) << result->error().message;
  // Pins the part callers may rely on: the fixed message first, then the node the phone was paired
  // with.
  EXPECT_TRUE(result->error().message.starts_with(
      std::string(key_mismatch) + ": paired with node " + linkhost::tls::node_id(paired)))
      << result->error().message;
}

// Plain TCP carries the credential in clear, so it goes to no address off this machine; the
// addresses are refused before any packet is sent (these are never connected to).
TEST(LinkphoneTalkTest, PlainTcpIsRefusedOffLoopback) {
  // Two addresses reserved for documentation and the unspecified one. The last is not a loopback
  // address to is_loopback, although Linux would connect it to the local machine, so it is refused
  // with the others.
  for (const std::string host : {"192.0.2.1", "2001:db8::1", "0.0.0.0"}) {
    SCOPED_TRACE(host);
    // A new context for each address, since one that has run out of work must be restarted before
    // it runs again.
    asio::io_context io;
    const HostPort where{host, 7878};
    std::optional<Result<Outcome>> result;
    const Exchange ping{"{}", Answer::one};
    auto phone = [&]() -> asio::awaitable<void> {
      auto talking = talk(where, ping, {}, Patience{10s, 10s}, std::nullopt);
      result = co_await std::move(talking);
    };
    asio::co_spawn(io, phone(), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.run_for(10s);
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().kind, linkhost::ErrorKind::permission_denied);
    // The address is put through make_address because connect prints the resolved form, not the
    // text the person typed.
    EXPECT_EQ(result->error().message,
              "cannot connect to " + linkhost::host_port_text(where) +
                  ": plain TCP is refused to " + asio::ip::make_address(host).to_string() +
                  ", which is not a loopback address: the credential would cross the network in "
                  "clear (drop --plaintext, so that TLS is used)");
  }
}

TEST(LinkphoneConnectTest, SocketIsCloseOnExecAndRefusalIsAnError) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const HostPort listening{"127.0.0.1", acceptor.local_endpoint().port()};
  // Bound to obtain a port and closed again below, which leaves a port where nothing is listening.
  tcp::acceptor closed(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const HostPort not_listening{"127.0.0.1", closed.local_endpoint().port()};
  closed.close();

  std::optional<Result<void>> to_open, to_closed;
  // The value fcntl returns on failure, so it also stands for a socket that was not open after
  // connecting.
  int flags = -1;
  auto phone = [&]() -> asio::awaitable<void> {
    tcp::socket socket(io);
    to_open = co_await connect(socket, listening, Reachable::loopback_only);
    // Read inside the coroutine, while the socket still exists; its descriptor is closed when the
    // coroutine ends.
    if (socket.is_open()) flags = ::fcntl(socket.native_handle(), F_GETFD);
    tcp::socket refused(io);
    // With any address allowed, the failure can only come from the connection attempt and not from
    // the loopback rule.
    to_closed = co_await connect(refused, not_listening, Reachable::any);
  };
  asio::co_spawn(io, phone(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  // The connection succeeded although nobody called accept: the listening queue is enough for
  // connect.
  ASSERT_TRUE(to_open && *to_open) << (to_open ? to_open->error().message : "");
  ASSERT_NE(flags, -1);
  EXPECT_TRUE(flags & FD_CLOEXEC);
  ASSERT_TRUE(to_closed);
  EXPECT_FALSE(*to_closed);
}

}  // namespace
}  // namespace linkphone
