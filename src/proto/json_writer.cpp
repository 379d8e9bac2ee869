/*
 * Turns requests, responses, stored entries and the QR payload into compact JSON, appended to a
 * string the caller owns. An encode_to overload opens an ObjectWriter on that string; for a
 * variant it writes the tag and then visits the held record with the matching fields overload.
 * Lists call encode_to again for each entry, so nested objects grow in the same string without
 * temporary copies. The closing brace comes from the writer's destructor, so an object is whole
 * only once its writer has gone out of scope.
 */
#include <charconv>

#include "base/hex.hpp"
#include "proto/json.hpp"
#include "proto/scan.hpp"
#include "proto/tags.hpp"

namespace link_proto {
namespace {

// Writes compact JSON objects: keys in call order, optional members left out when empty.
class ObjectWriter {
 public:
  // Appends rather than replaces: what `out` already holds stays in front, which is what lets an
  // entry be written in the middle of a list.
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ~ObjectWriter() { out_.push_back('}'); }

  void text(std::string_view key, std::string_view value) {
    name(key);
    append_json_string(out_, value);
  }
  // An absent value writes no member at all, not null; a value that is present but an empty string
  // is still written, as "".
  void optional_text(std::string_view key, const std::optional<std::string>& value) {
    if (value) text(key, std::string_view(*value));
  }
  void number(std::string_view key, std::uint64_t value) {
    name(key);
    // The largest 64-bit value has 20 digits, so the conversion always fits and `ec` needs no
    // check.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, end);
  }
  void optional_number(std::string_view key, const std::optional<std::uint64_t>& value) {
    if (value) number(key, *value);
  }
  void boolean(std::string_view key, bool value) {
    name(key);
    out_.append(value ? "true" : "false");
  }
  // Each entry gets a writer of its own through encode_to, with its own `first_`, so the commas
  // inside an entry and those between entries do not mix. No entries gives `[]`.
  template <class Entry>
  void list(std::string_view key, const std::vector<Entry>& entries) {
    name(key);
    out_.push_back('[');
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i) out_.push_back(',');
      encode_to(out_, entries[i]);
    }
    out_.push_back(']');
  }

 private:
  // Keys are fixed ASCII names that need no escaping.
  void name(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(key);
    out_.append("\":");
  }

  std::string& out_;
  bool first_ = true;
};

// In these overloads the order of the calls is the order on the wire. The tag is left to
// encode_to, which has written it before any of them runs.
void fields(ObjectWriter& w, const request::Pair& r) {
  w.text("token", r.token);
  w.text("device", r.device);
}
void fields(ObjectWriter& w, const request::Ping& r) {
  w.text("token", r.token);
}
void fields(ObjectWriter& w, const request::ListEndpoints& r) {
  w.text("token", r.token);
}
void fields(ObjectWriter& w, const request::Send& r) {
  w.text("token", r.token);
  w.text("target", r.target);
  w.text("from", r.from);
  w.text("json_payload", r.json_payload);
  w.text("body", r.body);
}
void fields(ObjectWriter& w, const request::DigestSnapshot& r) {
  w.text("token", r.token);
  w.text("endpoint", r.endpoint);
  w.optional_number("after", r.after);
}
void fields(ObjectWriter& w, const request::DigestFollow& r) {
  w.text("token", r.token);
  w.text("endpoint", r.endpoint);
}
void fields(ObjectWriter& w, const request::HistoryFetch& r) {
  w.text("token", r.token);
  w.text("endpoint", r.endpoint);
  w.number("limit", std::uint64_t{r.limit});
}
void fields(ObjectWriter& w, const request::SpoolDrain& r) {
  w.text("token", r.token);
  w.text("device", r.device);
  w.optional_number("ack", r.ack);
  // Holds 32 bits, so it is unwrapped here and widened by the call; a wait of 0 is written, an
  // absent one is not.
  if (r.wait) w.number("wait", *r.wait);
}
void fields(ObjectWriter& w, const request::PushKey& r) {
  w.text("token", r.token);
}
void fields(ObjectWriter& w, const request::PushSubscribe& r) {
  w.text("token", r.token);
  w.text("subscription", r.subscription);
}
void fields(ObjectWriter& w, const request::PushUnsubscribe& r) {
  w.text("token", r.token);
  w.text("endpoint", r.endpoint);
}

void fields(ObjectWriter& w, const response::Paired& r) {
  w.text("endpoint", r.endpoint);
  w.text("host_version", r.host_version);
  w.optional_text("device_token", r.device_token);
}
// Nothing follows the tag, yet the overload must exist: std::visit compiles the call for each
// alternative of the variant.
void fields(ObjectWriter&, const response::Pong&) {}
void fields(ObjectWriter& w, const response::Endpoints& r) {
  // The member is itself JSON text and travels as a string, so its quotes are escaped: {"a":1}
  // becomes "{\"a\":1}".
  w.text("json", r.json);
}
void fields(ObjectWriter& w, const response::SendResult& r) {
  w.text("outcome", r.outcome);
  w.boolean("success", r.success);
}
void fields(ObjectWriter& w, const response::Digest& r) {
  w.text("json", r.json);
}
void fields(ObjectWriter& w, const response::History& r) {
  w.list("entries", r.entries);
}
void fields(ObjectWriter& w, const response::Drained& r) {
  w.list("entries", r.entries);
  w.optional_number("cursor", r.cursor);
}
void fields(ObjectWriter& w, const response::DigestDelta& r) {
  w.text("delta", r.delta);
}
void fields(ObjectWriter& w, const response::Error& r) {
  w.text("message", r.message);
}
void fields(ObjectWriter& w, const response::PushKey& r) {
  w.text("key", r.key);
}
void fields(ObjectWriter&, const response::PushSubscribed&) {}
void fields(ObjectWriter&, const response::PushUnsubscribed&) {}

}  // namespace

// Copies whole runs that need no escaping and stops only at the bytes that do. For a, newline, b
// the first stop is 1: `a` is copied, `\n` is written and `i` becomes 2; the next stop is 3, the
// end, so `b` is copied and the loop breaks before reading past the text.
void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  const char* base = text.data();
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t stop = scan::skip_unescaped(base, i, text.size());
    out.append(base + i, stop - i);
    if (stop == text.size()) break;
    const unsigned char c = static_cast<unsigned char>(base[stop]);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default: {
        const char esc[6] = {
            '\\', 'u', '0', '0', linkhost::hex::lower[c >> 4], linkhost::hex::lower[c & 0xF]};
        out.append(esc, 6);
      }
    }
    i = stop + 1;
  }
  out.push_back('"');
}

// The tag is written before the visit, so it is the first member whatever the variant holds.
void encode_to(std::string& out, const Request& record) {
  ObjectWriter w(out);
  w.text("rpc", tag_of(record));
  std::visit([&](const auto& r) { fields(w, r); }, record);
}

void encode_to(std::string& out, const Response& record) {
  ObjectWriter w(out);
  w.text("result", tag_of(record));
  std::visit([&](const auto& r) { fields(w, r); }, record);
}

void encode_to(std::string& out, const HistoryEntry& e) {
  ObjectWriter w(out);
  // When this is absent, ts_ms becomes the first member; the writer's own flag keeps a comma from
  // leading the object.
  w.optional_text("msg_id", e.msg_id);
  w.number("ts_ms", e.ts_ms);
  w.text("dir", std::string_view(e.dir == Direction::In ? "in" : "out"));
  w.text("from", e.from);
  w.text("body", e.body);
  w.optional_text("json", e.json);
}

void encode_to(std::string& out, const SpoolEntry& e) {
  ObjectWriter w(out);
  w.optional_text("msg_id", e.msg_id);
  w.number("ts_ms", e.ts_ms);
  w.text("from", e.from);
  w.text("kind", e.kind);
  w.text("body", e.body);
  w.optional_text("json", e.json);
}

void encode_to(std::string& out, const QrPayload& q) {
  ObjectWriter w(out);
  w.number("v", std::uint64_t{q.v});
  w.text("node", q.node);
  w.text("endpoint", q.endpoint);
  w.text("token", q.token);
}

}  // namespace link_proto
