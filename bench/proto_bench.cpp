// Typed decoding and encoding of the wire records on two samples (a small send request and a
// drained response of about 1.15 MB), each beside baselines that produce the same result:
//
//   decode:  simdjson's DOM parse alone (less work: no records), simdjson DOM building the same
//            records, nlohmann building the same records, nlohmann's parse alone;
//   encode:  a plain loop appending the same bytes (escaping byte by byte), and nlohmann's
//            serializer writing the same records from an ordered_json it builds first.
//
// Before timing, each baseline's result is compared with ours; a mismatch stops that benchmark.
// Decode/records_only copies the same records from texts already at hand, without parsing: the
// floor that every decoder here pays for records that own their texts. Every benchmark also
// reports its heap allocations per entry of the sample (the send request is one entry).
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>

#include "link_proto/json.hpp"

// Heap allocations so far, counted by the replacement of operator new below. The benchmarks run
// on one thread.
std::size_t allocations = 0;

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using namespace link_proto;

enum Sample : int { send_sample = 0, drained_sample = 1 };

std::string send_text() {
  request::Send send{"Jq3lI0bR8m1xZ9y2Vw5kTtP4uQe7sN6aC0dF1gH2iJ3", "weather-bot", "alice-phone",
                     R"({"msg-id":"5a1b2c3d","lang":"en"})", "What is the forecast for Lisbon?"};
  return encode(Request{send});
}

constexpr int drained_entries = 5000;

std::string drained_text() {
  response::Drained drained;
  for (int i = 0; i < drained_entries; ++i) {
    drained.entries.push_back(
        SpoolEntry{"0b7c6f1e-3a5d-4c2b-9e8f-" + std::to_string(100000000000 + i),
                   1765650000000u + i, "agent-" + std::to_string(i % 17), "msg",
                   "Status update number " + std::to_string(i) +
                       ": the nightly build finished and all 412 tests passed.",
                   R"({"msg-id":"x","prio":2})"});
  }
  return encode(Response{drained});
}

const std::string& sample(int which) {
  static const std::string small = send_text();
  static const std::string big = drained_text();
  return which == send_sample ? small : big;
}

// Runs `run` in the timed loop; reports the sample's bytes and the allocations per entry.
template <class Run>
void timed(benchmark::State& state, int which, Run&& run) {
  const std::size_t before = allocations;
  for (auto _ : state)
    benchmark::DoNotOptimize(run());
  const auto runs = static_cast<double>(state.iterations());
  const std::string& text = sample(which);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["allocs_per_entry"] = static_cast<double>(allocations - before) / runs /
                                       (which == send_sample ? 1 : drained_entries);
}

// Request for the send sample, Response for the drained one.
template <class F>
auto with_record_type(int which, F&& f) {
  if (which == send_sample) return f(Request{});
  return f(Response{});
}

// ---- simdjson DOM building the records ----

namespace dom = simdjson::dom;

bool dom_text(dom::element e, std::string& out) {
  std::string_view v;
  if (e.get(v)) return false;
  out.assign(v);
  return true;
}

bool dom_text(dom::element e, std::optional<std::string>& out) {
  if (e.is_null()) {
    out.reset();
    return true;
  }
  return dom_text(e, out.emplace());
}

bool dom_fields(dom::object o, request::Send& r) {
  for (auto [key, value] : o) {
    bool ok = true;
    if (key == "rpc") continue;
    if (key == "token") ok = dom_text(value, r.token);
    if (key == "target") ok = dom_text(value, r.target);
    if (key == "from") ok = dom_text(value, r.from);
    if (key == "json_payload") ok = dom_text(value, r.json_payload);
    if (key == "body") ok = dom_text(value, r.body);
    if (!ok) return false;
  }
  return true;
}

bool dom_fields(dom::object o, SpoolEntry& r) {
  for (auto [key, value] : o) {
    bool ok = true;
    if (key == "msg_id") ok = dom_text(value, r.msg_id);
    if (key == "ts_ms") ok = !value.get(r.ts_ms);
    if (key == "from") ok = dom_text(value, r.from);
    if (key == "kind") ok = dom_text(value, r.kind);
    if (key == "body") ok = dom_text(value, r.body);
    if (key == "json") ok = dom_text(value, r.json);
    if (!ok) return false;
  }
  return true;
}

bool dom_fields(dom::object o, response::Drained& r) {
  dom::array entries;
  if (o["entries"].get(entries)) return false;
  r.entries.reserve(entries.size());
  for (dom::element e : entries) {
    dom::object entry;
    if (e.get(entry) || !dom_fields(entry, r.entries.emplace_back())) return false;
  }
  return true;
}

std::optional<Request> from_dom(dom::object o, const Request&) {
  std::string_view tag;
  request::Send send;
  if (o["rpc"].get(tag) || tag != "send" || !dom_fields(o, send)) return std::nullopt;
  return Request{std::move(send)};
}

std::optional<Response> from_dom(dom::object o, const Response&) {
  std::string_view tag;
  response::Drained drained;
  if (o["result"].get(tag) || tag != "drained" || !dom_fields(o, drained)) return std::nullopt;
  return Response{std::move(drained)};
}

template <class Record>
std::optional<Record> simdjson_records(dom::parser& parser, const simdjson::padded_string& text) {
  dom::object o;
  if (parser.parse(text).get(o)) return std::nullopt;
  return from_dom(o, Record{});
}

// ---- nlohmann building the records ----

using njson = nlohmann::json;

void nl_text(const njson& v, std::string& out) {
  out = v.get_ref<const std::string&>();
}

void nl_text(const njson& v, std::optional<std::string>& out) {
  if (v.is_null())
    out.reset();
  else
    out = v.get_ref<const std::string&>();
}

void nl_fields(const njson& o, request::Send& r) {
  for (const auto& [key, value] : o.items()) {
    if (key == "token") nl_text(value, r.token);
    if (key == "target") nl_text(value, r.target);
    if (key == "from") nl_text(value, r.from);
    if (key == "json_payload") nl_text(value, r.json_payload);
    if (key == "body") nl_text(value, r.body);
  }
}

void nl_fields(const njson& o, SpoolEntry& r) {
  for (const auto& [key, value] : o.items()) {
    if (key == "msg_id") nl_text(value, r.msg_id);
    if (key == "ts_ms") r.ts_ms = value.get<std::uint64_t>();
    if (key == "from") nl_text(value, r.from);
    if (key == "kind") nl_text(value, r.kind);
    if (key == "body") nl_text(value, r.body);
    if (key == "json") nl_text(value, r.json);
  }
}

std::optional<Request> from_nlohmann(const njson& j, const Request&) {
  if (j.at("rpc") != "send") return std::nullopt;
  request::Send send;
  nl_fields(j, send);
  return Request{std::move(send)};
}

std::optional<Response> from_nlohmann(const njson& j, const Response&) {
  if (j.at("result") != "drained") return std::nullopt;
  response::Drained drained;
  const auto& entries = j.at("entries");
  drained.entries.reserve(entries.size());
  for (const auto& e : entries)
    nl_fields(e, drained.entries.emplace_back());
  return Response{std::move(drained)};
}

// Exceptions stay inside: a failure is an empty result.
template <class Record>
std::optional<Record> nlohmann_records(const std::string& text) {
  try {
    return from_nlohmann(njson::parse(text), Record{});
  } catch (const njson::exception&) {
    return std::nullopt;
  }
}

// ---- decode benchmarks ----

void BM_Decode(benchmark::State& state, int which) {
  const auto& text = sample(which);
  with_record_type(which, [&]<class Record>(const Record&) {
    if (!decode<Record>(text)) state.SkipWithError("sample does not decode");
    timed(state, which, [&] { return decode<Record>(text); });
    return 0;
  });
}

void BM_SimdjsonDomParse(benchmark::State& state, int which) {
  const auto& text = sample(which);
  dom::parser parser;
  const simdjson::padded_string padded(text);
  timed(state, which, [&] { return parser.parse(padded).error(); });
}

void BM_SimdjsonRecords(benchmark::State& state, int which) {
  const auto& text = sample(which);
  dom::parser parser;
  const simdjson::padded_string padded(text);
  with_record_type(which, [&]<class Record>(const Record&) {
    const auto built = simdjson_records<Record>(parser, padded);
    if (!built || *built != *decode<Record>(text))
      state.SkipWithError("simdjson records differ from ours");
    timed(state, which, [&] { return simdjson_records<Record>(parser, padded); });
    return 0;
  });
}

void BM_NlohmannRecords(benchmark::State& state, int which) {
  const auto& text = sample(which);
  with_record_type(which, [&]<class Record>(const Record&) {
    const auto built = nlohmann_records<Record>(text);
    if (!built || *built != *decode<Record>(text))
      state.SkipWithError("nlohmann records differ from ours");
    timed(state, which, [&] { return nlohmann_records<Record>(text); });
    return 0;
  });
}

// Copies of the decoded records, made and freed the way a decoder makes them: entry by entry,
// into a vector reserved up front.
Request copy_records(const Request& r) {
  return Request{std::get<request::Send>(r)};
}

Response copy_records(const Response& r) {
  const auto& from = std::get<response::Drained>(r).entries;
  response::Drained out;
  out.entries.reserve(from.size());
  for (const auto& e : from) {
    auto& c = out.entries.emplace_back();
    if (e.msg_id) c.msg_id.emplace(std::string_view(*e.msg_id));
    c.ts_ms = e.ts_ms;
    c.from.assign(e.from);
    c.kind.assign(e.kind);
    c.body.assign(e.body);
    if (e.json) c.json.emplace(std::string_view(*e.json));
  }
  return out;
}

void BM_RecordsOnly(benchmark::State& state, int which) {
  const auto& text = sample(which);
  with_record_type(which, [&]<class Record>(const Record&) {
    const Record record = *decode<Record>(text);
    timed(state, which, [&] { return copy_records(record); });
    return 0;
  });
}

void BM_NlohmannParse(benchmark::State& state, int which) {
  const auto& text = sample(which);
  timed(state, which, [&] { return njson::parse(text); });
}

// ---- encode baselines ----

// The escaping a hand-written serializer does: one byte at a time.
void plain_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void plain_member(std::string& out, std::string_view key, std::string_view value) {
  out += ",\"";
  out += key;
  out += "\":";
  plain_string(out, value);
}

void plain_encode(std::string& out, const request::Send& r) {
  out += R"({"rpc":"send")";
  plain_member(out, "token", r.token);
  plain_member(out, "target", r.target);
  plain_member(out, "from", r.from);
  plain_member(out, "json_payload", r.json_payload);
  plain_member(out, "body", r.body);
  out += '}';
}

void plain_encode(std::string& out, const SpoolEntry& e) {
  out += '{';
  if (e.msg_id) {
    out += R"("msg_id":)";
    plain_string(out, *e.msg_id);
    out += ',';
  }
  out += R"("ts_ms":)";
  out += std::to_string(e.ts_ms);
  plain_member(out, "from", e.from);
  plain_member(out, "kind", e.kind);
  plain_member(out, "body", e.body);
  if (e.json) plain_member(out, "json", *e.json);
  out += '}';
}

void plain_encode(std::string& out, const response::Drained& r) {
  out += R"({"result":"drained","entries":[)";
  for (std::size_t i = 0; i < r.entries.size(); ++i) {
    if (i) out += ',';
    plain_encode(out, r.entries[i]);
  }
  out += "]}";
}

template <class Union>
std::string plain_encode(const Union& record) {
  std::string out;
  std::visit(
      [&](const auto& r) {
        if constexpr (requires { plain_encode(out, r); }) plain_encode(out, r);
      },
      record);
  return out;
}

using ojson = nlohmann::ordered_json;

void nl_member(ojson& o, const char* key, const std::optional<std::string>& value) {
  if (value) o[key] = *value;
}

ojson to_nlohmann(const request::Send& r) {
  return ojson{{"rpc", "send"},
               {"token", r.token},
               {"target", r.target},
               {"from", r.from},
               {"json_payload", r.json_payload},
               {"body", r.body}};
}

ojson to_nlohmann(const SpoolEntry& e) {
  ojson o = ojson::object();
  nl_member(o, "msg_id", e.msg_id);
  o["ts_ms"] = e.ts_ms;
  o["from"] = e.from;
  o["kind"] = e.kind;
  o["body"] = e.body;
  nl_member(o, "json", e.json);
  return o;
}

ojson to_nlohmann(const response::Drained& r) {
  ojson entries = ojson::array();
  entries.get_ref<ojson::array_t&>().reserve(r.entries.size());
  for (const auto& e : r.entries)
    entries.push_back(to_nlohmann(e));
  return ojson{{"result", "drained"}, {"entries", std::move(entries)}};
}

template <class Union>
std::string nlohmann_encode(const Union& record) {
  std::string out;
  std::visit(
      [&](const auto& r) {
        if constexpr (requires { to_nlohmann(r); }) out = to_nlohmann(r).dump();
      },
      record);
  return out;
}

// ---- encode benchmarks ----

template <class Encode>
void run_encode(benchmark::State& state, int which, Encode encode_record) {
  const auto& text = sample(which);
  with_record_type(which, [&]<class Record>(const Record&) {
    const Record record = *decode<Record>(text);
    if (encode_record(record) != text) state.SkipWithError("encoding differs from the sample");
    timed(state, which, [&] { return encode_record(record); });
    return 0;
  });
}

void BM_Encode(benchmark::State& state, int which) {
  run_encode(state, which, [](const auto& r) { return encode(r); });
}

void BM_PlainLoopEncode(benchmark::State& state, int which) {
  run_encode(state, which, [](const auto& r) { return plain_encode(r); });
}

void BM_NlohmannEncode(benchmark::State& state, int which) {
  run_encode(state, which, [](const auto& r) { return nlohmann_encode(r); });
}

void register_all() {
  struct Entry {
    const char* name;
    void (*run)(benchmark::State&, int);
  };
  const Entry decoders[] = {{"Decode/ours", BM_Decode},
                            {"Decode/simdjson_dom_parse_only", BM_SimdjsonDomParse},
                            {"Decode/simdjson_dom_records", BM_SimdjsonRecords},
                            {"Decode/nlohmann_records", BM_NlohmannRecords},
                            {"Decode/nlohmann_parse_only", BM_NlohmannParse},
                            {"Decode/records_only", BM_RecordsOnly}};
  const Entry encoders[] = {{"Encode/ours", BM_Encode},
                            {"Encode/plain_loop", BM_PlainLoopEncode},
                            {"Encode/nlohmann", BM_NlohmannEncode}};
  for (const auto& [suffix, which, unit] :
       {std::tuple{"send", send_sample, benchmark::kNanosecond},
        std::tuple{"drained", drained_sample, benchmark::kMicrosecond}}) {
    for (const auto& list : {std::span<const Entry>(decoders), std::span<const Entry>(encoders)})
      for (const auto& e : list)
        benchmark::RegisterBenchmark((std::string(e.name) + "/" + suffix).c_str(), e.run, which)
            ->Unit(unit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
