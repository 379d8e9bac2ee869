/*
 * Checks the JSON form of the records in both directions: what encode writes, byte for byte, and
 * what decode accepts, fills in or refuses. Most tests walk a table of cases, with the input as
 * the trace, so a failure names its row. Error texts are compared whole, including their position,
 * because callers see them as they are. The last tests cover the two helpers that pick one string
 * member out of a JSON text without decoding a record.
 */
#include <gtest/gtest.h>

#include <functional>
#include <span>

#include "proto/json.hpp"

namespace link_proto {
namespace {

using namespace std::string_literals;

// One request and the exact text it must encode to; `name` only labels a failure.
struct EncodeCase {
  const char* name;
  Request request;
  const char* json;
};

// The table holds each request variant, with the optional members both set and absent. A cursor or
// ack of 0 is a value and must be written, so `after` 0 and no `after` give different texts; the
// largest ack and wait show that neither is cut to a smaller type.
TEST(RequestEncoding, EachVariantIsCompactWithTagFirstAndFieldsInOrder) {
  const EncodeCase cases[] = {
      {"pair", request::Pair{"t", "pixel"}, R"({"rpc":"pair","token":"t","device":"pixel"})"},
      {"ping", request::Ping{"t"}, R"({"rpc":"ping","token":"t"})"},
      {"list", request::ListEndpoints{"t"}, R"({"rpc":"list-endpoints","token":"t"})"},
      {"send", request::Send{"t", "bob", "me", R"({"msg-id":"1"})", "hi"},
       R"({"rpc":"send","token":"t","target":"bob","from":"me","json_payload":"{\"msg-id\":\"1\"}","body":"hi"})"},
      {"digest without cursor", request::DigestSnapshot{"t", "e", std::nullopt},
       R"({"rpc":"digest-snapshot","token":"t","endpoint":"e"})"},
      {"digest with cursor 0", request::DigestSnapshot{"t", "e", 0},
       R"({"rpc":"digest-snapshot","token":"t","endpoint":"e","after":0})"},
      {"follow", request::DigestFollow{"t", "e"},
       R"({"rpc":"digest-follow","token":"t","endpoint":"e"})"},
      {"history limit 0", request::HistoryFetch{"t", "e", 0},
       R"({"rpc":"history-fetch","token":"t","endpoint":"e","limit":0})"},
      {"drain", request::SpoolDrain{"t", "d"}, R"({"rpc":"spool-drain","token":"t","device":"d"})"},
      {"acknowledged drain", request::SpoolDrain{"t", "d", 0, std::nullopt},
       R"({"rpc":"spool-drain","token":"t","device":"d","ack":0})"},
      {"waiting acknowledged drain", request::SpoolDrain{"t", "d", 18446744073709551615u, 30},
       R"({"rpc":"spool-drain","token":"t","device":"d","ack":18446744073709551615,"wait":30})"},
      {"waiting drain", request::SpoolDrain{"t", "d", std::nullopt, 4294967295u},
       R"({"rpc":"spool-drain","token":"t","device":"d","wait":4294967295})"},
      {"push key", request::PushKey{"t"}, R"({"rpc":"push-key","token":"t"})"},
      {"push subscribe", request::PushSubscribe{"t", R"({"endpoint":"https://x/1"})"},
       R"({"rpc":"push-subscribe","token":"t","subscription":"{\"endpoint\":\"https://x/1\"}"})"},
      {"push unsubscribe", request::PushUnsubscribe{"t", "https://x/1"},
       R"({"rpc":"push-unsubscribe","token":"t","endpoint":"https://x/1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode(c.request), c.json);
    // Decodes the literal from the table rather than the encoder's output, so encoder and decoder
    // are each held to the same fixed text and cannot agree on a shared mistake.
    auto back = decode<Request>(c.json);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c.request);
  }
}

TEST(ResponseEncoding, EachVariantRoundTrips) {
  // This entry sets both of its optional members and the spool entry below sets neither, so the
  // lists are seen with an entry's longest and shortest set of keys.
  HistoryEntry h{"id1", 1, Direction::Out, "me", "b", R"({"a":1})"};
  SpoolEntry s{std::nullopt, 2, "bob", "msg", "hello", std::nullopt};
  const std::pair<Response, const char*> cases[] = {
      {response::Paired{"mobile-gw", "0.1.0", std::nullopt},
       R"({"result":"paired","endpoint":"mobile-gw","host_version":"0.1.0"})"},
      {response::Paired{"mobile-gw", "0.1.0", "cred"},
       R"({"result":"paired","endpoint":"mobile-gw","host_version":"0.1.0","device_token":"cred"})"},
      {response::Pong{}, R"({"result":"pong"})"},
      {response::Endpoints{R"({"endpoints":[]})"},
       R"({"result":"endpoints","json":"{\"endpoints\":[]}"})"},
      {response::SendResult{"queued", true},
       R"({"result":"send-result","outcome":"queued","success":true})"},
      {response::Digest{"[]"}, R"({"result":"digest","json":"[]"})"},
      {response::History{{h}},
       R"({"result":"history","entries":[{"msg_id":"id1","ts_ms":1,"dir":"out","from":"me","body":"b","json":"{\"a\":1}"}]})"},
      {response::Drained{{s}},
       R"({"result":"drained","entries":[{"ts_ms":2,"from":"bob","kind":"msg","body":"hello"}]})"},
      {response::Drained{}, R"({"result":"drained","entries":[]})"},
      {response::Drained{{s}, 7},
       R"({"result":"drained","entries":[{"ts_ms":2,"from":"bob","kind":"msg","body":"hello"}],"cursor":7})"},
      {response::DigestDelta{"{}"}, R"({"result":"digest-delta","delta":"{}"})"},
      {response::Error{"unauthorized"}, R"({"result":"error","message":"unauthorized"})"},
      {response::PushKey{"BKey"}, R"({"result":"push-key","key":"BKey"})"},
      {response::PushSubscribed{}, R"({"result":"push-subscribed"})"},
      {response::PushUnsubscribed{}, R"({"result":"push-unsubscribed"})"},
  };
  // An empty list still has to appear as `[]`, and a drain's cursor comes after its entries;
  // comparing the whole text pins both.
  for (const auto& [response, json] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(encode(response), json);
    auto back = decode<Response>(json);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, response);
  }
}

// The optional members stand at the two ends of an entry, where a stray comma would show: without
// msg_id the object must open directly with ts_ms, and without json nothing may follow the body.
TEST(PlainRecords, OptionalFieldsAreLeftOutAndComeFirstAndLastWhenSet) {
  HistoryEntry bare{std::nullopt, 5, Direction::In, "a", "b", std::nullopt};
  EXPECT_EQ(encode(bare), R"({"ts_ms":5,"dir":"in","from":"a","body":"b"})");
  EXPECT_EQ(decode<HistoryEntry>(encode(bare)), bare);

  SpoolEntry full{"m", 5, "a", "msg", "b", "{}"};
  EXPECT_EQ(encode(full),
            R"({"msg_id":"m","ts_ms":5,"from":"a","kind":"msg","body":"b","json":"{}"})");
  EXPECT_EQ(decode<SpoolEntry>(encode(full)), full);

  // The raw literal is split around the 64-character node so that the expected text can be built
  // from the same string.
  QrPayload qr{1, std::string(64, 'a'), "mobile-gw", "tok"};
  EXPECT_EQ(encode(qr), R"({"v":1,"node":")" + std::string(64, 'a') +
                            R"(","endpoint":"mobile-gw","token":"tok"})");
  EXPECT_EQ(decode<QrPayload>(encode(qr)), qr);
}

// The first two values need more than 32 bits, and the last is the largest a u64 holds, which a
// double could not carry exactly.
TEST(PlainRecords, LargeTimestampsRoundTripAndBadOnesAreRejected) {
  for (std::uint64_t ts : {std::uint64_t{1} << 32, (std::uint64_t{1} << 32) + 1, UINT64_MAX}) {
    HistoryEntry e{std::nullopt, ts, Direction::In, "a", "b", std::nullopt};
    EXPECT_EQ(decode<HistoryEntry>(encode(e)), e);
  }
  // A value that is well formed but does not fit is placed just past the number: `-1` fills
  // columns 10 and 11, so the fault is at 12, and `1.5` ends at 12, so the fault is at 13.
  EXPECT_EQ(
      decode<HistoryEntry>(R"({"ts_ms":-1,"dir":"in","from":"a","body":"b"})").error().message,
      "invalid value: integer `-1`, expected u64 at line 1 column 12");
  EXPECT_EQ(
      decode<HistoryEntry>(R"({"ts_ms":1.5,"dir":"in","from":"a","body":"b"})").error().message,
      "invalid type: floating point `1.5`, expected u64 at line 1 column 13");
}

TEST(Strings, EscapesAreStandardAndEverythingElseIsWrittenAsIs) {
  // The NUL case passes its length of 5; without it the string would stop after `nul` and the
  // escape would never be tried.
  const std::pair<std::string, std::string> cases[] = {
      {"quote\" back\\ slash/", R"("quote\" back\\ slash/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x7f é 😀", "\"\x7f é 😀\""},
  };
  for (const auto& [text, json] : cases) {
    std::string out;
    append_json_string(out, text);
    EXPECT_EQ(out, json);
    // Embedded in a record, the text comes back byte for byte.
    response::DigestDelta delta{text};
    EXPECT_EQ(decode<Response>(encode(Response{delta})), Response{delta});
  }
}

TEST(Strings, EscapedInputDecodesToTheSameText) {
  auto r = decode<Request>(R"({"rpc":"ping","token":"\u00e9\ud83d\ude00\/\"A\u0041"})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(token_of(*r), "é😀/\"AA");
}

// A null `after` counts as absent and a missing `limit` becomes 0, so a shorter request still
// decodes. Comparing with a whole Request also checks which variant was chosen.
TEST(RequestDecoding, DefaultsAndUnknownKeys) {
  EXPECT_EQ(decode<Request>(R"({"rpc":"digest-snapshot","token":"t","endpoint":"e","after":null})"),
            Request(request::DigestSnapshot{"t", "e", std::nullopt}));
  EXPECT_EQ(decode<Request>(R"({"rpc":"history-fetch","token":"t","endpoint":"e"})"),
            Request(request::HistoryFetch{"t", "e", 0}));
  // `device` belongs to other requests, and here it comes before the tag and holds an array. For a
  // ping it is an unknown key, so its value is passed over whatever its type.
  EXPECT_EQ(decode<Request>(R"({"device":[1,{"x":null}],"rpc":"ping","token":"t","n":-1.5e3})"),
            Request(request::Ping{"t"}));
  // The tag may come after the fields, so a member read before the variant is known must not be
  // lost.
  EXPECT_EQ(decode<Request>(R"( {"token":"t","rpc":"list-endpoints"} )"),
            Request(request::ListEndpoints{"t"}));
  // An empty string is a value and satisfies a required field; only a key that is not there counts
  // as missing.
  EXPECT_EQ(decode<Request>(
                R"({"rpc":"send","token":"","target":"","from":"","json_payload":"","body":""})"),
            Request(request::Send{}));
  EXPECT_EQ(decode<Response>(R"({"result":"pong","extra":{"a":[]}})"), Response(response::Pong{}));
}

// A text that must be refused, with the complete message expected for it.
struct ErrorCase {
  std::string input;
  std::string message;
};

// Each input fails to decode as a Record, with exactly its message.
template <class Record>
void expect_faults(std::span<const ErrorCase> cases) {
  // Syntax faults and unfit values share one error kind, so the message is what tells them apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = decode<Record>(c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::invalid_data);
    EXPECT_EQ(r.error().message, c.message);
  }
}

// The groups below differ in whether a position is given and in which fault wins when a text has
// several.
TEST(RequestDecoding, ErrorsCarryTheExactTexts) {
  // The names follow the order of the alternatives in Request, so a new variant changes this text
  // too.
  const std::string variants =
      "expected one of `pair`, `ping`, `list-endpoints`, `send`, `digest-snapshot`, "
      "`digest-follow`, `history-fetch`, `spool-drain`, `push-key`, `push-subscribe`, "
      "`push-unsubscribe`";
  // Tag positions are where reading stood: in `{"rpc":"Ping"` the value ends at column 13, so the
  // fault is at 14, while a repeated `rpc` is noticed after its colon, at 33. A field fault has to
  // wait until the rest of the text has been checked: `"token":5,}` reports the comma's fault at
  // column 25 and not the integer, and an unknown tag gives way to the `[` on the next line.
  const ErrorCase cases[] = {
      // Faults of a variant's own fields carry no position.
      {R"({"rpc":"ping"})", "missing field `token`"},
      {R"({"rpc":"ping","token":"t","token":"u"})", "duplicate field `token`"},
      {R"({"rpc":"ping","token":5})", "invalid type: integer `5`, expected a string"},
      {R"({"rpc":"ping","token":null})", "invalid type: null, expected a string"},
      {R"({"rpc":"ping","token":["t"]})", "invalid type: sequence, expected a string"},
      {R"({"rpc":"send","token":"t","target":"a","from":"b","json_payload":"{}"})",
       "missing field `body`"},
      {R"({"rpc":"send","target":"a","from":"b","json_payload":"{}","body":""})",
       "missing field `token`"},
      {R"({"rpc":"history-fetch","token":"t","endpoint":"e","limit":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"rpc":"history-fetch","token":"t","endpoint":"e","limit":null})",
       "invalid type: null, expected u32"},
      {R"({"rpc":"digest-snapshot","token":"t","endpoint":"e","after":18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u64"},
      {R"({"rpc":"digest-snapshot","token":"t","endpoint":"e","after":"1"})",
       "invalid type: string \"1\", expected u64"},
      {R"({"rpc":"digest-snapshot","token":"t","endpoint":"e","after":1e2})",
       "invalid type: floating point `1e2`, expected u64"},
      {R"({"rpc":"spool-drain","token":"t","device":"d","ack":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"rpc":"spool-drain","token":"t","device":"d","wait":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"rpc":"spool-drain","token":"t","device":"d","wait":"30"})",
       "invalid type: string \"30\", expected u32"},
      // Faults of the tag carry the position where the decoder stood.
      {R"({"token":"t"})", "missing field `rpc` at line 1 column 14"},
      {R"({"rpc":"ping","token":"t","rpc":"ping"})", "duplicate field `rpc` at line 1 column 33"},
      {R"({"token":"t","rpc":"ping","rpc":"ping"})", "duplicate field `rpc` at line 1 column 33"},
      {R"({"rpc":"Ping","token":"t"})",
       ("unknown variant `Ping`, " + variants + " at line 1 column 14")},
      {R"({"rpc":"list_endpoints","token":"t"})",
       ("unknown variant `list_endpoints`, " + variants + " at line 1 column 24")},
      {R"({"rpc":5,"token":"t"})",
       "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"("ping")",
       "invalid type: string \"ping\", expected internally tagged enum Request at line 1 column 7"},
      // Syntax faults win over everything else.
      {"", "EOF while parsing a value at line 1 column 1"},
      {"  \n ", "EOF while parsing a value at line 2 column 2"},
      {R"({"rpc":"ping","token":5,})", "trailing comma at line 1 column 25"},
      {R"({"rpc":"ping","token":"t"} x)", "trailing characters at line 1 column 28"},
      {R"({"token":"t"} x)", "trailing characters at line 1 column 15"},
      {R"({"rpc":"nope"})"
       "\n[",
       "trailing characters at line 2 column 1"},
      {"{\"rpc\":\"ping\",\n\"token\":\"t\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 11"},
      {R"({"rpc":"ping","token":"\ud800"})",
       "lone leading surrogate in hex escape at line 1 column 30"},
      {R"({"rpc":"ping","token":"\udc00"})",
       "lone trailing surrogate in hex escape at line 1 column 30"},
      {R"({"rpc":"ping","token":"\x"})", "invalid escape at line 1 column 25"},
      {"{\"rpc\":\"ping\",\"token\":\"\xc3\x28\"}", "invalid UTF-8 in string at line 1 column 24"},
      {R"({"rpc":"ping","token":"t","n":01})", "invalid number: leading zero at line 1 column 32"},
      {R"({"rpc":"ping" "token":"t"})", "expected `,` or `}` at line 1 column 15"},
      {R"({"rpc" "ping"})", "expected `:` at line 1 column 8"},
      {R"({rpc:"ping"})", "key must be a string at line 1 column 2"},
      {R"({"rpc":"ping","token":"t")", "EOF while parsing an object at line 1 column 26"},
      {R"({"rpc":"ping","token":"t)", "EOF while parsing a string at line 1 column 25"},
      {R"({"rpc":"ping","token":tru})", "expected value at line 1 column 26"},
  };
  expect_faults<Request>(cases);
}

// A fault inside a list entry counts as a fault of the response's own field and so carries no
// position, although the same entry decoded by itself would give one. Only the unknown tag in the
// last case has a position. An entry of the wrong kind is named by its struct, a wrong list as a
// sequence.
TEST(ResponseDecoding, NestedEntryFaultsAreFieldFaults) {
  const ErrorCase cases[] = {
      {R"({"result":"history","entries":[{"ts_ms":1,"dir":"up","from":"a","body":"b"}]})",
       "unknown variant `up`, expected `in` or `out`"},
      {R"({"result":"history","entries":[{"ts_ms":1,"dir":"in","from":"a"}]})",
       "missing field `body`"},
      {R"({"result":"drained","entries":[1]})",
       "invalid type: integer `1`, expected struct SpoolEntry"},
      {R"({"result":"drained","entries":{}})", "invalid type: map, expected a sequence"},
      {R"({"result":"drained","entries":[],"cursor":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"result":"send-result","outcome":"sent","success":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"result":"Pong"})",
       "unknown variant `Pong`, expected one of `paired`, `pong`, `endpoints`, `send-result`, "
       "`digest`, `history`, `drained`, `digest-delta`, `error`, `push-key`, `push-subscribed`, "
       "`push-unsubscribed` at line 1 column 17"},
  };
  expect_faults<Response>(cases);
}

// With no tag around them, these records place field faults too. A missing field is known only
// once the object has closed, so for the 33-character first text the column is 34; a duplicate is
// caught after its colon, at 20, before its value is read.
TEST(PlainRecordDecoding, EveryFaultCarriesItsPosition) {
  const ErrorCase cases[] = {
      {R"({"ts_ms":1,"dir":"in","from":"a"})", "missing field `body` at line 1 column 34"},
      {R"({"ts_ms":1,"dir":"sideways","from":"a","body":"b"})",
       "unknown variant `sideways`, expected `in` or `out` at line 1 column 28"},
      {R"({"ts_ms":1,"ts_ms":2,"dir":"in","from":"a","body":"b"})",
       "duplicate field `ts_ms` at line 1 column 20"},
      {R"([1])", "invalid type: sequence, expected struct HistoryEntry at line 1 column 4"},
      {R"({"ts_ms":1,"dir":"in","from":"a","body":"b"}{})",
       "trailing characters at line 1 column 45"},
  };
  expect_faults<HistoryEntry>(cases);
  // Null for an optional member equals leaving it out. The parentheses around the record keep the
  // macro from splitting it at its commas.
  EXPECT_EQ(decode<HistoryEntry>(R"({"ts_ms":1,"dir":"in","from":"a","body":"b","msg_id":null})"),
            (HistoryEntry{std::nullopt, 1, Direction::In, "a", "b", std::nullopt}));
}

// The reader's next_member_named matches a key only when it is written plainly with no space
// around it, and otherwise consumes nothing. Reordered, spaced and escaped keys must therefore
// give the same record as the compact form.
TEST(PlainRecordDecoding, MemberOrderSpacingAndKeyEscapesDoNotMatter) {
  const SpoolEntry full{"m", 5, "a", "msg", "b", "{}"};
  const SpoolEntry bare{std::nullopt, 5, "a", "msg", "b", std::nullopt};
  const std::pair<std::string, SpoolEntry> cases[] = {
      {R"({"msg_id":"m","ts_ms":5,"from":"a","kind":"msg","body":"b","json":"{}"})", full},
      {R"({"json":"{}","body":"b","kind":"msg","from":"a","ts_ms":5,"msg_id":"m"})", full},
      {R"({"ts_ms":5,"msg_id":"m","from":"a","json":"{}","kind":"msg","body":"b"})", full},
      {" { \"msg_id\" : \"m\" ,\n\"ts_ms\":5 , \"from\":\"a\",\t\"kind\":\"msg\",\"body\":\"b\","
       "\"json\":\"{}\" } ",
       full},
      {R"({"msg\u005fid":"m","ts_ms":5,"fr\u006fm":"a","kind":"msg","body":"b","json":"{}"})",
       full},
      {R"({"msg_id":"m","msg_i":1,"ts_ms":5,"ts_msx":[1],"fro":"x","from":"a","kind":"msg",)"
       R"("kin":{},"body":"b","json":"{}","jsonx":null})",
       full},
      {R"({"ts_ms":5,"from":"a","kind":"msg","body":"b"})", bare},
      {R"({"msg_id":null,"ts_ms":5,"from":"a","kind":"msg","body":"b","json":null})", bare},
  };
  for (const auto& [text, entry] : cases) {
    SCOPED_TRACE(text);
    auto r = decode<SpoolEntry>(text);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, entry);
  }
}

// Each case breaks off or goes wrong at a different point between two members: before the comma,
// after it, within the key, after the key and after the colon. The message must name that point,
// however the members before it were read.
TEST(PlainRecordDecoding, FaultsBetweenMembersKeepTheirTexts) {
  // This prefix is 43 characters long and leaves the object open, so whatever a case adds starts
  // at column 44; the missing comma is reported exactly there.
  const std::string head = R"({"ts_ms":1,"from":"f","kind":"k","body":"b")";
  const ErrorCase cases[] = {
      {R"({"msg_id":"a","msg_id":"b","ts_ms":1,"from":"f","kind":"k","body":"b"})",
       "duplicate field `msg_id` at line 1 column 24"},
      {head + R"(,"json":"j","ts_ms":2})", "duplicate field `ts_ms` at line 1 column 64"},
      {head + R"(,"json":"j","from":"g"})", "duplicate field `from` at line 1 column 63"},
      {head + R"("json":"j"})", "expected `,` or `}` at line 1 column 44"},
      {head + R"(,"json"})", "expected `:` at line 1 column 51"},
      {head + R"(,"json":)", "EOF while parsing a value at line 1 column 52"},
      {head + R"(,"json")", "EOF while parsing an object at line 1 column 51"},
      {head + R"(,"js)", "EOF while parsing a string at line 1 column 48"},
      {head + R"(,})", "trailing comma at line 1 column 45"},
      {R"({"ts_ms":1,"from":"f","kind":"k"})", "missing field `body` at line 1 column 34"},
  };
  expect_faults<SpoolEntry>(cases);
}

// JsonReader gives the value of at most 19 digits in `whole` and 0 beyond that. The two good
// values with 20 digits must therefore be worked out from the number's text, and the first bad one
// is just one more than the largest that fits.
TEST(PlainRecordDecoding, TimestampsAreCheckedToTheLastDigit) {
  // The prefix takes 42 characters, so each number starts at column 43.
  const std::string head = R"({"dir":"in","from":"a","body":"b","ts_ms":)";
  const std::pair<std::string, std::uint64_t> good[] = {
      {"0", 0},
      {"9999999999999999999", 9'999'999'999'999'999'999u},
      {"10000000000000000000", 10'000'000'000'000'000'000u},
      {"18446744073709551615", UINT64_MAX},
  };
  for (const auto& [number, value] : good) {
    auto r = decode<HistoryEntry>(head + number + "}");
    ASSERT_TRUE(r) << number << ": " << r.error().message;
    EXPECT_EQ(r->ts_ms, value);
  }
  // A number that is valid JSON but no u64 is placed just past its end: 20 digits fill columns 43
  // to 62, giving 63. A malformed one is placed where its grammar breaks, so the second 0 of `00`
  // gives 44. `-0` is refused for its sign even though its value would fit.
  const ErrorCase bad[] = {
      {head + "18446744073709551616}",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 63"},
      {head + "99999999999999999999999}",
       "invalid value: integer `99999999999999999999999`, expected u64 at line 1 column 66"},
      {head + "-0}", "invalid value: integer `-0`, expected u64 at line 1 column 45"},
      {head + "0.5}", "invalid type: floating point `0.5`, expected u64 at line 1 column 46"},
      {head + "1E5}", "invalid type: floating point `1E5`, expected u64 at line 1 column 46"},
      {head + "00}", "invalid number: leading zero at line 1 column 44"},
      {head + "-a}", "invalid number at line 1 column 44"},
      {head + "1.}", "invalid number at line 1 column 45"},
  };
  expect_faults<HistoryEntry>(bad);
}

// Lists are sized from their first entry: uneven entries still decode whole, no list keeps much
// more room than it holds, and a fault in a later entry is still found.
TEST(ResponseDecoding, ListsOfUnevenEntriesDecodeWhole) {
  // The id and timestamp come from the index and the direction alternates, so an entry that is
  // lost, repeated or moved makes the comparison fail.
  const auto entry = [](int i, std::size_t body) {
    return HistoryEntry{std::to_string(i),
                        static_cast<std::uint64_t>(i),
                        i % 2 ? Direction::In : Direction::Out,
                        "f",
                        std::string(body, 'x'),
                        std::nullopt};
  };
  // Each shape gives the body length for an index. The first two make the first entry a poor guide
  // to the rest, in either direction; the third varies it, with 0, 37, 74 and so on up to 296
  // before it wraps to 33; the last keeps it even.
  const std::function<std::size_t(int)> shapes[] = {
      [](int i) { return i == 0 ? std::size_t{0} : std::size_t{900}; },   // first one smallest
      [](int i) { return i == 0 ? std::size_t{5000} : std::size_t{0}; },  // first one largest
      [](int i) { return static_cast<std::size_t>(i * 37 % 300); },
      [](int) { return std::size_t{40}; },
  };
  // One entry has nothing after it to be sized for, two and three have little, and 250 makes a
  // wrong estimate add up.
  for (const auto& shape : shapes)
    for (const int count : {1, 2, 3, 250}) {
      response::History history;
      for (int i = 0; i < count; ++i)
        history.entries.push_back(entry(i, shape(i)));
      auto r = decode<Response>(encode(Response{history}));
      ASSERT_TRUE(r) << r.error().message;
      ASSERT_EQ(*r, Response{history});
      const auto& entries = std::get<response::History>(*r).entries;
      // Twice the size leaves room for growth by doubling, and the 16 is slack for short lists: a
      // single entry may have a capacity of 18, and 250 entries 516.
      EXPECT_LE(entries.capacity(), 2 * entries.size() + 16) << count;
    }

  // Two good entries with the list still open, so each case below supplies the third entry, by
  // which time room has already been set aside from the first.
  const std::string two =
      R"({"result":"drained","entries":[{"ts_ms":1,"from":"f","kind":"k","body":"b"},)"
      R"({"ts_ms":2,"from":"g","kind":"k","body":"c"},)";
  // The first two are field faults and carry no position. The bad escape is a syntax fault and
  // does: the prefix ends at column 121 and the x is the 43rd character of the third entry, hence
  // 164.
  const ErrorCase faults[] = {
      {two + R"({"ts_ms":3,"from":"h","kind":"k"}]})", "missing field `body`"},
      {two + "7]}", "invalid type: integer `7`, expected struct SpoolEntry"},
      {two + R"({"ts_ms":3,"from":"h","kind":"k","body":"\x"}]})",
       "invalid escape at line 1 column 164"},
  };
  expect_faults<Response>(faults);
}

// The limit is JsonReader::max_depth, 128, and the request's own object counts as one level.
TEST(Nesting, DeepInputIsRefusedWithoutRecursing) {
  // 127 arrays inside the object make exactly 128 levels, the deepest text still accepted; they
  // sit under an unknown key, so skipping a value has to keep count as well.
  const std::string ok =
      R"({"rpc":"ping","token":"t","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_TRUE(decode<Request>(ok)) << decode<Request>(ok).error().message;
  // One more array makes 129 levels. The brackets are balanced, so depth is the only thing wrong
  // with this text.
  const std::string deep =
      R"({"rpc":"ping","token":"t","x":)" + std::string(128, '[') + std::string(128, ']') + "}";
  auto r = decode<Request>(deep);
  ASSERT_FALSE(r);
  // Compares just the start of the message and leaves the column number open.
  EXPECT_TRUE(r.error().message.starts_with("recursion limit exceeded at line 1 column"));
  // Far deeper than any stack would survive if the reader recursed.
  auto huge = decode<Request>(std::string(1'000'000, '['));
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().message.starts_with("recursion limit exceeded"));
}

// Shows when string_member gives a value: the text must be one well-formed object with the key at
// its top level and a string under it. When the key is repeated the last one decides, so `x` then
// `y` gives `y`, and `x` then 2 gives nothing. A member already seen does not count if the text
// later turns out to be cut off or followed by more.
TEST(StringMember, ReadsTopLevelStringMembersOnly) {
  // An empty string and no value are different answers, so `id` is optional: `""` is found, null
  // is not.
  struct Case {
    const char* text;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {R"({"a":1,"msg-id":"abc","b":[true]})", "abc"},
      {R"({"msg-id":""})", ""},
      {R"( {"msg-id":"x"} )", "x"},
      {R"({"msg-id":"x","msg-id":"y"})", "y"},
      {R"({"msg-id":"x","msg-id":2})", std::nullopt},
      {R"({"msg-id":5})", std::nullopt},
      {R"({"msg-id":null})", std::nullopt},
      {R"({"inner":{"msg-id":"x"}})", std::nullopt},
      {R"({"msg_id":"x"})", std::nullopt},
      {R"(["msg-id"])", std::nullopt},
      {R"("msg-id")", std::nullopt},
      {R"({"msg-id":"x"} trailing)", std::nullopt},
      {R"({"msg-id":"x")", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(string_member(c.text, "msg-id"), c.id);
  }
}

// msg_id_of follows the same rules for the fixed key `msg-id`, spelled with a hyphen. The records'
// own member `msg_id`, with an underscore, is another key and gives nothing, and neither does the
// right key inside a nested object.
TEST(MsgIdOf, ReadsTheStringMemberOfAnObject) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"a":1,"msg-id":"m-7","b":[true]})", "m-7"},
      {R"( {"msg-id":""} )", ""},
      {R"({"msg-id":"\u00e9"})", "\xc3\xa9"},
      {R"({"a":1})", std::nullopt},
      {R"({"msg-id":5})", std::nullopt},
      {R"({"msg-id":null})", std::nullopt},
      {R"({"msg-id":{"x":"y"}})", std::nullopt},
      {R"({"msg_id":"underscore"})", std::nullopt},
      {R"({"x":{"msg-id":"nested"}})", std::nullopt},
      {R"(["msg-id","m"])", std::nullopt},
      {R"("m")", std::nullopt},
      {"not json", std::nullopt},
      {R"({"msg-id":"m"} trailing)", std::nullopt},
      {R"({"msg-id":"m")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [payload, id] : cases)
    EXPECT_EQ(msg_id_of(payload), id) << payload;
}

}  // namespace
}  // namespace link_proto
