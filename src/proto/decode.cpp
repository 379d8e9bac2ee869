// Typed decoding straight from the text into the records, without a document tree.
//
// Errors rank: a syntax fault anywhere in the text wins over a fault of the tag (missing,
// repeated, naming no variant), which wins over a fault of a field. So after a field fault the
// decoder goes on reading (skipping values) to the end of the text, and reports the field fault
// only when the text is well-formed. Syntax and tag faults carry " at line L column C"; field
// faults carry it only when the record is decoded from its own text, not as a union's variant.

#include <algorithm>
#include <array>
#include <charconv>
#include <span>

#include "proto/json.hpp"
#include "proto/json_reader.hpp"
#include "proto/tags.hpp"

namespace link_proto {
namespace {

using Token = JsonReader::Token;

// One member of a record. Its place in the `fields` array is also the number `read` switches on
// and its bit in the `seen` mask of members().
struct Field {
  std::string_view name;
  bool required;
};

// Reads one text through one JsonReader and keeps the first field fault and the first tag fault
// beside the reader's own syntax error. Methods report by return value, but the outcome counts
// only after the caller has run reader.finish(): then failed() says whether there was a fault and
// error() picks the one to report.
class Decoder {
 public:
  Decoder(std::string_view text, bool field_positions)
      : reader(text), field_positions_(field_positions) {}

  // Public because the union functions step through the object and its tag themselves before
  // handing over to members().
  JsonReader reader;

  bool field_failed() const { return !field_error_.empty(); }

  // Records a field fault (the first one wins). Returns false.
  bool field_fail(std::string message) {
    if (field_error_.empty()) {
      field_error_ = std::move(message);
      // The position is where the reader stands now: after the value for a wrong type, since
      // found() has consumed it, but before the value for a duplicate field.
      if (field_positions_) field_error_ += reader.where();
    }
    return false;
  }

  // Records a tag fault (the first one wins), always with its position.
  void tag_fail(std::string message) {
    if (tag_error_.empty()) tag_error_ = std::move(message) + reader.where();
  }

  // The outcome once the whole text has been read.
  Error error() const {
    // The order of these tests is the ranking of faults. Call this only when failed() is true;
    // without a fault the message would be empty.
    if (!reader.ok()) return Error::invalid_data(reader.error());
    if (!tag_error_.empty()) return Error::invalid_data(tag_error_);
    return Error::invalid_data(field_error_);
  }
  bool failed() const { return !reader.ok() || !tag_error_.empty() || !field_error_.empty(); }

  // Consumes the next value and describes it the way type errors name what they found.
  std::string found() {
    // Stays empty when the value turns out to be malformed. The reader then holds the syntax
    // fault, so callers test reader.ok() before using the description.
    std::string what;
    switch (reader.peek()) {
      case Token::string: {
        std::string s;
        if (!reader.read_string(s)) return what;
        what = "string ";
        // The string is escaped again, so quotes and control characters in it cannot break up the
        // message.
        append_json_string(what, s);
        return what;
      }
      case Token::number: {
        JsonReader::Number n;
        if (!reader.read_number(n)) return what;
        // Quotes the number as it stands in the text: 1.50 gives "floating point `1.50`", not 1.5.
        return std::string(n.integral ? "integer `" : "floating point `") + std::string(n.text) +
               "`";
      }
      case Token::true_:
      case Token::false_: {
        bool b;
        if (!reader.read_bool(b)) return what;
        return b ? "boolean `true`" : "boolean `false`";
      }
      case Token::null:
        reader.read_null();
        return "null";
      case Token::object:
        // The whole object is read although its content is not described, so a syntax fault inside
        // it is still found and the reader ends up after the value.
        reader.skip_value();
        return "map";
      case Token::array:
        reader.skip_value();
        return "sequence";
      case Token::end:
      case Token::invalid:
        reader.skip_value();  // records the syntax fault
        return what;
    }
    return what;
  }

  // Reports a value of the wrong type and moves past it: 5 where text is due gives "invalid type:
  // integer `5`, expected a string". If the value is malformed, nothing is recorded here, because
  // the syntax fault outranks it.
  bool type_fail(std::string_view expected) {
    std::string what = found();
    if (!reader.ok()) return false;
    return field_fail("invalid type: " + what + ", expected " + std::string(expected));
  }

  // Field readers. Each consumes the value; on a fault it records it and returns false. Once a
  // field fault is recorded they only skip.
  bool text(std::string& out) {
    // True from this line means only that the skip went well; `out` is untouched. What tells
    // whether a record is usable is failed(), not the results of the field readers.
    if (field_failed()) return reader.skip_value();
    if (reader.read_string(out)) return true;
    return type_fail("a string");
  }

  // Null and an absent member both end up as no value, while an empty string is a value.
  bool text(std::optional<std::string>& out) {
    if (field_failed()) return reader.skip_value();
    if (reader.read_null()) {
      out.reset();
      return true;
    }
    // Gives the plain overload a string to write into directly. After a fault it may hold an empty
    // or partial text, but then the record is not returned.
    if (!out) out.emplace();
    return text(*out);
  }

  // Reads a whole number from 0 to `max`; `type` is the name used in messages. For u32, 4294967295
  // passes and 4294967296 gives "invalid value: integer `4294967296`, expected u32".
  bool unsigned_number(std::uint64_t& out, std::uint64_t max, std::string_view type) {
    if (field_failed()) return reader.skip_value();
    JsonReader::Number n;
    if (!reader.read_number(n)) return type_fail(type);
    // The spelling decides, not the value: 5.0 is refused even though it is a whole number.
    if (!n.integral)
      return field_fail("invalid type: floating point `" + std::string(n.text) + "`, expected " +
                        std::string(type));
    std::uint64_t v = n.whole;
    std::errc ec{};
    // Nineteen digits reach at most 9999999999999999999, below 2^64, so shorter texts can use
    // `whole`. Twenty digits may or may not fit: from_chars accepts 18446744073709551615 and
    // reports 18446744073709551616 as out of range.
    if (n.text.size() > 19)  // may not fit: whole is not set
      ec = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v).ec;
    if (n.negative || ec != std::errc() || v > max)
      return field_fail("invalid value: integer `" + std::string(n.text) + "`, expected " +
                        std::string(type));
    out = v;
    return true;
  }

  bool u64(std::uint64_t& out) { return unsigned_number(out, UINT64_MAX, "u64"); }

  bool u64(std::optional<std::uint64_t>& out) {
    // This check is needed although u64(v) makes it too: after an earlier fault that call would
    // skip the value and return true, and `out` would be set to 0.
    if (field_failed()) return reader.skip_value();
    if (reader.read_null()) {
      out.reset();
      return true;
    }
    std::uint64_t v = 0;
    if (!u64(v)) return false;
    out = v;
    return true;
  }

  bool u32(std::uint32_t& out) {
    // Parsed at 64 bits and checked against UINT32_MAX first, so the narrowing below cannot cut
    // off bits.
    std::uint64_t v = 0;
    if (!unsigned_number(v, UINT32_MAX, "u32")) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  }

  bool u32(std::optional<std::uint32_t>& out) {
    if (field_failed()) return reader.skip_value();
    if (reader.read_null()) {
      out.reset();
      return true;
    }
    std::uint32_t v = 0;
    if (!u32(v)) return false;
    out = v;
    return true;
  }

  bool boolean(bool& out) {
    if (field_failed()) return reader.skip_value();
    // Only the literals true and false are accepted; 0, 1 or "true" is a type fault.
    if (reader.read_bool(out)) return true;
    return type_fail("a boolean");
  }

  bool direction(Direction& out) {
    if (field_failed()) return reader.skip_value();
    // Tested before reading, so that a value of another type is reported as "expected enum
    // Direction" and not as a plain string fault.
    if (reader.peek() != Token::string) return type_fail("enum Direction");
    if (!reader.read_string(scratch_)) return false;
    // Compares the decoded text, so escapes in the string do not matter, but case does: "In" is an
    // unknown variant.
    if (scratch_ == "in") {
      out = Direction::In;
    } else if (scratch_ == "out") {
      out = Direction::Out;
    } else {
      return field_fail("unknown variant `" + scratch_ + "`, expected `in` or `out`");
    }
    return true;
  }

  template <class Entry>
  bool list(std::vector<Entry>& out);
  template <class Entry>
  void reserve_like(std::vector<Entry>& out, std::size_t first_bytes);

  // Reads the members of the object whose opening brace was consumed, into `rec`. A member
  // named `tag_key` is skipped; with `tag_check` its presence is a repeated tag.
  template <class Rec>
  void members(Rec& rec, std::string_view tag_key, bool tag_check);

 private:
  // Empty means that no such fault was recorded; the same holds for tag_error_. Messages must
  // therefore never be empty.
  std::string field_error_;
  std::string tag_error_;
  // Reused from one direction to the next, so a long list of entries needs no new string for each.
  std::string scratch_;
  // True when a record is decoded from its own text, false when it is a union's variant.
  bool field_positions_;
};

// The description of a record that members() works from: `fields` lists the member names, and
// `read` stores the value of field number i. Records that stand alone or as list entries also need
// `name`, used when something other than an object is found. A record without a specialisation
// does not compile.
template <class Rec>
struct Fields;

// Expects the decoder to be called `d`. The case number must equal the field's place in `fields`:
// if one is moved without the other, values land in the wrong member.
#define LINK_PROTO_FIELD(i, expr) \
  case i:                         \
    return d.expr

template <>
struct Fields<request::Pair> {
  static constexpr std::array<Field, 2> fields{{{"token", true}, {"device", true}}};
  static bool read(Decoder& d, request::Pair& r, std::size_t i) {
    switch (i) {
      LINK_PROTO_FIELD(0, text(r.token));
      LINK_PROTO_FIELD(1, text(r.device));
    }
    // Not reached from members(), which passes indexes below fields.size(); it gives the function
    // a result on each path.
    return false;
  }
};

template <>
struct Fields<request::Ping> {
  static constexpr std::array<Field, 1> fields{{{"token", true}}};
  // With a single field the index can only be 0, so it is ignored. The other one-field records do
  // the same.
  static bool read(Decoder& d, request::Ping& r, std::size_t) { return d.text(r.token); }
};

template <>
struct Fields<request::ListEndpoints> {
  static constexpr std::array<Field, 1> fields{{{"token", true}}};
  static bool read(Decoder& d, request::ListEndpoints& r, std::size_t) { return d.text(r.token); }
};

template <>
struct Fields<request::Send> {
  static constexpr std::array<Field, 5> fields{
      {{"token", true}, {"target", true}, {"from", true}, {"json_payload", true}, {"body", true}}};
  static bool read(Decoder& d, request::Send& r, std::size_t i) {
    switch (i) {
      LINK_PROTO_FIELD(0, text(r.token));
      LINK_PROTO_FIELD(1, text(r.target));
      LINK_PROTO_FIELD(2, text(r.from));
      LINK_PROTO_FIELD(3, text(r.json_payload));
      LINK_PROTO_FIELD(4, text(r.body));
    }
    return false;
  }
};

template <>
struct Fields<request::DigestSnapshot> {
  // "after" may be left out; the member then keeps the value it has in a default-constructed
  // request.
  static constexpr std::array<Field, 3> fields{
      {{"token", true}, {"endpoint", true}, {"after", false}}};
  static bool read(Decoder& d, request::DigestSnapshot& r, std::size_t i) {
    switch (i) {
      LINK_PROTO_FIELD(0, text(r.token));
      LINK_PROTO_FIELD(1, text(r.endpoint));
      LINK_PROTO_FIELD(2, u64(r.after));
    }
    return false;
  }
};

template <>
struct Fields<request::DigestFollow> {
  static constexpr std::array<Field, 2> fields{{{"token", true}, {"endpoint", true}}};
  static bool read(Decoder& d, request::DigestFollow& r, std::size_t i) {
    switch (i) {
      LINK_PROTO_FIELD(0, text(r.token));
      LINK_PROTO_FIELD(1, text(r.endpoint));
    }
    return false;
  }
};

template <>
struct Fields<request::HistoryFetch> {
  static constexpr std::array<Field, 3> fields{
      {{"token", true}, {"endpoint", true}, {"limit", false}}};
  static bool read(Decoder& d, request::HistoryFetch& r, std::size_t i) {
    switch (i) {
      LINK_PROTO_FIELD(0, text(r.token));
      LINK_PROTO_FIELD(1, text(r.endpoint));
      LINK_PROTO_FIELD(2, u32(r.limit));
    }
    return false;
  }
};

template <>
struct Fields<request::SpoolDrain> {
  // "ack" is read with the full 64-bit range, "wait" only up to UINT32_MAX.
  static constexpr std::array<Field, 4> fields{
      {{"token", true}, {"device", true}, {"ack", false}, {"wait", false}}};
  static bool read(Decoder& d, request::SpoolDrain& r, std::size_t i) {
    switch (i) {
      LINK_PROTO_FIELD(0, text(r.token));
      LINK_PROTO_FIELD(1, text(r.device));
      LINK_PROTO_FIELD(2, u64(r.ack));
      LINK_PROTO_FIELD(3, u32(r.wait));
    }
    return false;
  }
};

template <>
struct Fields<request::PushKey> {
  static constexpr std::array<Field, 1> fields{{{"token", true}}};
  static bool read(Decoder& d, request::PushKey& r, std::size_t) { return d.text(r.token); }
};

template <>
struct Fields<request::PushSubscribe> {
  static constexpr std::array<Field, 2> fields{{{"token", true}, {"subscription", true}}};
  static bool read(Decoder& d, request::PushSubscribe& r, std::size_t i) {
    switch (i) {
      LINK_PROTO_FIELD(0, text(r.token));
      LINK_PROTO_FIELD(1, text(r.subscription));
    }
    return false;
  }
};

template <>
struct Fields<request::PushUnsubscribe> {
  static constexpr std::array<Field, 2> fields{{{"token", true}, {"endpoint", true}}};
  static bool read(Decoder& d, request::PushUnsubscribe& r, std::size_t i) {
    switch (i) {
      LINK_PROTO_FIELD(0, text(r.token));
      LINK_PROTO_FIELD(1, text(r.endpoint));
    }
    return false;
  }
};

template <>
struct Fields<response::Paired> {
  static constexpr std::array<Field, 3> fields{
      {{"endpoint", true}, {"host_version", true}, {"device_token", false}}};
  static bool read(Decoder& d, response::Paired& r, std::size_t i) {
    switch (i) {
      LINK_PROTO_FIELD(0, text(r.endpoint));
      LINK_PROTO_FIELD(1, text(r.host_version));
      LINK_PROTO_FIELD(2, text(r.device_token));
    }
    return false;
  }
};

template <>
struct Fields<response::Pong> {
  // With no fields, members() never calls `read`: it skips every member other than the tag,
  // checking only syntax.
  static constexpr std::array<Field, 0> fields{};
  static bool read(Decoder&, response::Pong&, std::size_t) { return false; }
};

template <>
struct Fields<response::Endpoints> {
  static constexpr std::array<Field, 1> fields{{{"json", true}}};
  static bool read(Decoder& d, response::Endpoints& r, std::size_t) { return d.text(r.json); }
};

template <>
struct Fields<response::SendResult> {
  static constexpr std::array<Field, 2> fields{{{"outcome", true}, {"success", true}}};
  static bool read(Decoder& d, response::SendResult& r, std::size_t i) {
    switch (i) {
      LINK_PROTO_FIELD(0, text(r.outcome));
      LINK_PROTO_FIELD(1, boolean(r.success));
    }
    return false;
  }
};

template <>
struct Fields<response::Digest> {
  static constexpr std::array<Field, 1> fields{{{"json", true}}};
  static bool read(Decoder& d, response::Digest& r, std::size_t) { return d.text(r.json); }
};

template <>
struct Fields<response::History> {
  static constexpr std::array<Field, 1> fields{{{"entries", true}}};
  static bool read(Decoder& d, response::History& r, std::size_t) { return d.list(r.entries); }
};

template <>
struct Fields<response::Drained> {
  static constexpr std::array<Field, 2> fields{{{"entries", true}, {"cursor", false}}};
  static bool read(Decoder& d, response::Drained& r, std::size_t i) {
    switch (i) {
      LINK_PROTO_FIELD(0, list(r.entries));
      LINK_PROTO_FIELD(1, u64(r.cursor));
    }
    return false;
  }
};

template <>
struct Fields<response::DigestDelta> {
  static constexpr std::array<Field, 1> fields{{{"delta", true}}};
  static bool read(Decoder& d, response::DigestDelta& r, std::size_t) { return d.text(r.delta); }
};

template <>
struct Fields<response::Error> {
  static constexpr std::array<Field, 1> fields{{{"message", true}}};
  static bool read(Decoder& d, response::Error& r, std::size_t) { return d.text(r.message); }
};

template <>
struct Fields<response::PushKey> {
  static constexpr std::array<Field, 1> fields{{{"key", true}}};
  static bool read(Decoder& d, response::PushKey& r, std::size_t) { return d.text(r.key); }
};

template <>
struct Fields<response::PushSubscribed> {
  static constexpr std::array<Field, 0> fields{};
  static bool read(Decoder&, response::PushSubscribed&, std::size_t) { return false; }
};

template <>
struct Fields<response::PushUnsubscribed> {
  static constexpr std::array<Field, 0> fields{};
  static bool read(Decoder&, response::PushUnsubscribed&, std::size_t) { return false; }
};

template <>
struct Fields<HistoryEntry> {
  static constexpr std::string_view name = "struct HistoryEntry";
  // Listed in the order in which the encoder writes them, so that the guess in members() usually
  // hits. Another order would still decode, only with more searching.
  static constexpr std::array<Field, 6> fields{{{"msg_id", false},
                                                {"ts_ms", true},
                                                {"dir", true},
                                                {"from", true},
                                                {"body", true},
                                                {"json", false}}};
  static bool read(Decoder& d, HistoryEntry& r, std::size_t i) {
    switch (i) {
      LINK_PROTO_FIELD(0, text(r.msg_id));
      LINK_PROTO_FIELD(1, u64(r.ts_ms));
      LINK_PROTO_FIELD(2, direction(r.dir));
      LINK_PROTO_FIELD(3, text(r.from));
      LINK_PROTO_FIELD(4, text(r.body));
      LINK_PROTO_FIELD(5, text(r.json));
    }
    return false;
  }
};

template <>
struct Fields<SpoolEntry> {
  static constexpr std::string_view name = "struct SpoolEntry";
  // Like a history row, but with "kind" after "from" and no "dir"; a "dir" member here is skipped
  // as an unknown key.
  static constexpr std::array<Field, 6> fields{{{"msg_id", false},
                                                {"ts_ms", true},
                                                {"from", true},
                                                {"kind", true},
                                                {"body", true},
                                                {"json", false}}};
  static bool read(Decoder& d, SpoolEntry& r, std::size_t i) {
    switch (i) {
      LINK_PROTO_FIELD(0, text(r.msg_id));
      LINK_PROTO_FIELD(1, u64(r.ts_ms));
      LINK_PROTO_FIELD(2, text(r.from));
      LINK_PROTO_FIELD(3, text(r.kind));
      LINK_PROTO_FIELD(4, text(r.body));
      LINK_PROTO_FIELD(5, text(r.json));
    }
    return false;
  }
};

template <>
struct Fields<QrPayload> {
  static constexpr std::string_view name = "struct QrPayload";
  static constexpr std::array<Field, 4> fields{
      {{"v", true}, {"node", true}, {"endpoint", true}, {"token", true}}};
  static bool read(Decoder& d, QrPayload& r, std::size_t i) {
    // The number in "v" need only fit a u32; which values are acceptable is not decided here.
    switch (i) {
      LINK_PROTO_FIELD(0, u32(r.v));
      LINK_PROTO_FIELD(1, text(r.node));
      LINK_PROTO_FIELD(2, text(r.endpoint));
      LINK_PROTO_FIELD(3, text(r.token));
    }
    return false;
  }
};

#undef LINK_PROTO_FIELD

template <class Rec>
void Decoder::members(Rec& rec, std::string_view tag_key, bool tag_check) {
  // `seen` has one bit per field, which limits a record to 32 fields; the largest here has 6.
  constexpr auto& fields = Fields<Rec>::fields;
  std::uint32_t seen = 0;
  std::size_t expected = 0;  // encoders write the fields in order: try the next one first
  std::string_view key;
  for (;;) {
    // Tries the field after the last one read and searches by name only if that misses. For a
    // history row without "msg_id", field 0 misses, the search finds "ts_ms" at 1, and the guess
    // becomes 2, which is "dir".
    std::size_t i = expected;
    if (i >= fields.size() || !reader.next_member_named(fields[i].name)) {
      // Ends the loop at the closing brace and on a syntax fault alike; the test after the loop
      // tells them apart.
      if (!reader.next_member(key)) break;
      if (!tag_key.empty() && key == tag_key) {
        // When the tag came first it has already been read, so meeting it here is a repeat. In a
        // second pass find_tag has already counted the tags, and this one is just skipped.
        if (tag_check) tag_fail("duplicate field `" + std::string(tag_key) + "`");
        if (!reader.skip_value()) return;
        continue;
      }
      i = 0;
      while (i < fields.size() && fields[i].name != key)
        ++i;
      // An unknown key is not a fault. Its value is still read for syntax, and `expected` stays as
      // it was, so the guess holds for the next known member.
      if (i == fields.size()) {
        if (!reader.skip_value()) return;
        continue;
      }
    }
    expected = i + 1;
    if (seen & (1u << i)) {
      // A repeat is a fault even if both values are equal. The second value is skipped so that the
      // rest of the text can still be checked.
      field_fail("duplicate field `" + std::string(fields[i].name) + "`");
      if (!reader.skip_value()) return;
      continue;
    }
    // Marked before the value is read: a field with a bad value is present and must not be
    // reported as missing too.
    seen |= 1u << i;
    // The result is ignored on purpose: a field fault is already recorded and reading goes on,
    // while a syntax fault ends the loop on the next line.
    Fields<Rec>::read(*this, rec, i);
    if (!reader.ok()) return;
  }
  // Absent fields matter only when nothing else went wrong, and just the first in field order is
  // named: {"ts_ms":1} as a history row gives "missing field `dir`".
  if (!reader.ok() || field_failed()) return;
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !(seen & (1u << i))) {
      field_fail("missing field `" + std::string(fields[i].name) + "`");
      return;
    }
}

// Reads an array of records into `out`, replacing what it held. After the first field fault the
// remaining elements are skipped, not stored, so the list is complete only when this returns true.
template <class Entry>
bool Decoder::list(std::vector<Entry>& out) {
  if (field_failed()) return reader.skip_value();
  if (reader.peek() != Token::array) return type_fail("a sequence");
  reader.enter_array();
  out.clear();
  while (reader.next_element()) {
    if (field_failed()) {
      if (!reader.skip_value()) return false;
      continue;
    }
    if (reader.peek() != Token::object) {
      // Consumes the wrong element and records the fault; the next turns of the loop then only
      // skip.
      type_fail(Fields<Entry>::name);
      if (!reader.ok()) return false;
      continue;
    }
    // Taken before the brace is consumed, so that the difference below is the size of the whole
    // first entry.
    const std::size_t begin = reader.offset();
    reader.enter_object();
    // The entry is filled in place, and the vector must not grow until members() returns. The
    // empty tag key switches off tag handling: entries have none.
    members(out.emplace_back(), {}, false);
    if (!reader.ok()) return false;
    // Only the first entry gives the estimate, so at most that one entry has to move to the new
    // storage.
    if (out.size() == 1) reserve_like(out, reader.offset() - begin);
  }
  // An estimate far above the count is given back.
  if (out.capacity() > 2 * out.size() + 16) out.shrink_to_fit();
  return reader.ok() && !field_failed();
}

// Reserves room for the entries that the rest of the text could hold if each took as many bytes
// as the first one (plus a comma), and an eighth more for entries a little shorter: one
// allocation instead of a dozen reallocations that each move every entry. The room never takes
// more bytes than the text has left; a list of smaller entries grows from there.
template <class Entry>
void Decoder::reserve_like(std::vector<Entry>& out, std::size_t first_bytes) {
  const std::size_t rest = reader.remaining();
  const std::size_t like_first = rest / (first_bytes + 1);
  // With 9000 bytes left and a first entry of 99, 9000 / 100 is 90, plus an eighth is 101. If an
  // entry took 200 bytes in memory, the cap would be 45, and 46 would be reserved with the one
  // already there.
  out.reserve(1 + std::min(like_first + like_first / 8, rest / sizeof(Entry)));
}

// A record decoded from its own text: every fault carries its position.
template <class Rec>
[[nodiscard]] Result<Rec> decode_plain(std::string_view text) {
  Decoder d(text, true);
  Rec rec{};
  if (d.reader.peek() == Token::object) {
    d.reader.enter_object();
    d.members(rec, {}, false);
  } else {
    d.type_fail(Fields<Rec>::name);
  }
  // Must run even after a field fault: text after the value is a syntax fault, which wins.
  d.reader.finish();
  if (d.failed()) return fail(d.error());
  return rec;
}

// Sets `out` to the variant whose tag is `tag`; false when none has it.
template <class Union, std::size_t I = 0>
bool emplace_variant(Union& out, std::size_t index) {
  // Turns a run-time index into a compile-time one by trying 0, 1, 2 and so on. An index past the
  // last variant, such as the names.size() that read_tag returns on a fault, leaves `out`
  // unchanged.
  if constexpr (I < std::variant_size_v<Union>) {
    if (index == I) {
      out.template emplace<I>();
      return true;
    }
    return emplace_variant<Union, I + 1>(out, index);
  }
  return false;
}

// For "x" with the names a and b: "unknown variant `x`, expected one of `a`, `b`".
std::string unknown_variant(std::string_view found, std::span<const std::string_view> names) {
  std::string m = "unknown variant `" + std::string(found) + "`, expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) m += ", ";
    m += "`" + std::string(names[i]) + "`";
  }
  return m;
}

// Reads the tag's value (the reader stands after `"tag":`) and returns the variant's index, or
// names.size() after recording a tag fault.
std::size_t read_tag(Decoder& d, std::span<const std::string_view> names) {
  std::string value;
  if (d.reader.peek() != Token::string) {
    // Consumes the value, so that the caller can go on with the next member after this fault.
    std::string what = d.found();
    if (d.reader.ok()) d.tag_fail("invalid type: " + what + ", expected variant identifier");
    return names.size();
  }
  if (!d.reader.read_string(value)) return names.size();
  // The position in `names` is used as the variant's index, so the names must stand in the order
  // of the union's alternatives.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == value) return i;
  d.tag_fail(unknown_variant(value, names));
  return names.size();
}

// First pass for a union whose tag is not the first member: finds the tag, checking the syntax
// of the whole text. Returns the variant's index, or names.size() with the fault recorded.
std::size_t find_tag(Decoder& d, std::string_view tag_key,
                     std::span<const std::string_view> names) {
  std::size_t index = names.size();
  bool seen = false;
  std::string_view key;
  d.reader.enter_object();
  while (d.reader.next_member(key)) {
    if (key != tag_key) {
      if (!d.reader.skip_value()) break;
      continue;
    }
    // The first tag keeps its index; a repeat only records the fault, and reading goes on to find
    // syntax faults further on.
    if (seen) {
      d.tag_fail("duplicate field `" + std::string(tag_key) + "`");
      if (!d.reader.skip_value()) break;
      continue;
    }
    seen = true;
    index = read_tag(d, names);
  }
  // Only reported when the object was read to its end; after a syntax fault the tag might simply
  // not have been reached.
  if (d.reader.ok() && !seen) d.tag_fail("missing field `" + std::string(tag_key) + "`");
  d.reader.finish();
  return index;
}

template <class Union, std::size_t N>
[[nodiscard]] Result<Union> decode_tagged(std::string_view text, std::string_view tag_key,
                                          const std::array<std::string_view, N>& names,
                                          std::string_view type_name) {
  Decoder d(text, false);
  // Starts out as the first variant, which therefore must be default-constructible; it also serves
  // as a stand-by target when the tag is bad.
  Union out;
  if (d.reader.peek() != Token::object) {
    std::string what = d.found();
    // Taken before finish(), which moves the reader on past the value.
    std::string at = d.reader.where();
    d.reader.finish();
    if (!d.reader.ok()) return fail(d.error());
    return fail(
        Error::invalid_data("invalid type: " + what + ", expected " + std::string(type_name) + at));
  }
  // Fast path: the tag is the first member, as every encoder of this system writes it.
  JsonReader probe(text);
  std::string_view key;
  probe.enter_object();
  // The probe looks at the first key alone. The decoder's own reader stays at the start of the
  // text, where find_tag needs it if the tag comes later.
  const bool tag_first = probe.next_member(key) && key == tag_key;
  if (tag_first) {
    // Repeats the probe's two steps, which brings this reader to the tag's value.
    d.reader.enter_object();
    d.reader.next_member(key);
    const std::size_t index = read_tag(d, names);
    if (emplace_variant(out, index)) {
      std::visit([&](auto& v) { d.members(v, tag_key, true); }, out);
    } else {
      // Keep reading so that syntax faults and a repeated tag are still reported.
      d.members(std::get<0>(out), tag_key, true);
    }
    d.reader.finish();
    if (d.failed()) return fail(d.error());
    return out;
  }
  // The tag comes later or not at all, as in {"token":"t","rpc":"x"}. The text is read twice: once
  // to learn the variant, then again from the start to fill it.
  const std::size_t index = find_tag(d, tag_key, names);
  if (d.failed()) return fail(d.error());
  Decoder second(text, false);
  // Cannot miss: without a recorded fault the index is below names.size().
  emplace_variant(out, index);
  second.reader.enter_object();
  std::visit([&](auto& v) { second.members(v, tag_key, false); }, out);
  second.reader.finish();
  // Syntax and tag were settled in the first pass, so what is left to report here is a field
  // fault.
  if (second.failed()) return fail(second.error());
  return out;
}

}  // namespace

template <>
Result<Request> decode<Request>(std::string_view text) {
  // The entries of tags::request must match the alternatives of Request in number and order; the
  // same goes for tags::response and Response.
  return decode_tagged<Request>(text, "rpc", tags::request, "internally tagged enum Request");
}

template <>
Result<Response> decode<Response>(std::string_view text) {
  return decode_tagged<Response>(text, "result", tags::response, "internally tagged enum Response");
}

template <>
Result<HistoryEntry> decode<HistoryEntry>(std::string_view text) {
  return decode_plain<HistoryEntry>(text);
}

template <>
Result<SpoolEntry> decode<SpoolEntry>(std::string_view text) {
  return decode_plain<SpoolEntry>(text);
}

template <>
Result<QrPayload> decode<QrPayload>(std::string_view text) {
  return decode_plain<QrPayload>(text);
}

// Finds a string member of the outermost object; members of nested objects are not looked at. If
// the key is repeated, the last one counts: {"a":"x","a":"y"} gives "y", and {"a":"x","a":1} gives
// nothing.
std::optional<std::string> string_member(std::string_view text, std::string_view key) {
  JsonReader r(text);
  std::optional<std::string> found;
  if (!r.enter_object()) return std::nullopt;
  std::string_view k;
  std::string value;
  while (r.next_member(k)) {
    if (k == key) {
      if (r.read_string(value)) {
        found = value;
        continue;
      }
      found.reset();  // a later non-string member replaces an earlier string one
    }
    if (!r.skip_value()) return std::nullopt;
  }
  // A match is not returned early: text that is malformed anywhere gives nothing, even after the
  // key was found.
  if (!r.finish()) return std::nullopt;
  return found;
}

}  // namespace link_proto
