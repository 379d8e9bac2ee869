// Typed decoding and encoding of the wire records on two samples (a small send request and a
// drained response of about 1.15 MB), each beside baselines that produce the same result:
//
//   decode:  simdjson's DOM parse alone (less work: no records), simdjson DOM building the same
//            records, nlohmann building the same records, nlohmann's parse alone, and a copy of
//            the same records from texts already at hand (records_only: the floor that every
//            decoder here pays for records that own their texts);
//   encode:  a plain loop appending the same bytes (escaping byte by byte), and nlohmann's
//            serializer writing the same records from an ordered_json it builds first.
//
// Decode/... and Encode/... time each way alone; every one also reports its heap allocations per
// entry of the sample (the send request is one entry). Ratio/... runs ours and one baseline in
// alternation and reports the ratio of their CPU times, which holds on a busy machine where the
// single figures drift. Before timing, each baseline's result is compared with ours; a mismatch
// stops that benchmark.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>

#include "base/hex.hpp"
#include "proto/json.hpp"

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

// What a benchmark runs: made once by its setup (which checks its result against ours), then
// called in the timed loop.
using Run = std::function<void()>;
using Make = Run (*)(benchmark::State&, int which);

// Runs `run` in the timed loop; reports the sample's bytes and the allocations per entry.
void timed(benchmark::State& state, int which, const Run& run) {
  const std::size_t before = allocations;
  for (auto _ : state)
    run();
  const auto runs = static_cast<double>(state.iterations());
  const std::string& text = sample(which);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["allocs_per_entry"] = static_cast<double>(allocations - before) / runs /
                                       (which == send_sample ? 1 : drained_entries);
}

std::chrono::nanoseconds thread_cpu_time() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Ours and a baseline in alternation (taking turns to go first), each timed in this thread's CPU
// time, in batches long enough for that clock. On a busy shared machine the single figures drift
// with the load; both sides of a pair see the same load, so their ratio holds.
void paired(benchmark::State& state, int which, const Run& ours, const Run& baseline) {
  const int batch = which == send_sample ? 1000 : 1;
  const Run* sides[2] = {&ours, &baseline};
  std::chrono::nanoseconds spent[2]{};
  std::size_t turn = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < 2; ++k) {
      const std::size_t side = (turn + k) % 2;
      const auto start = thread_cpu_time();
      for (int b = 0; b < batch; ++b)
        (*sides[side])();
      spent[side] += thread_cpu_time() - start;
    }
    ++turn;
  }
  const double runs = static_cast<double>(state.iterations()) * batch;
  state.counters["ours_us"] = static_cast<double>(spent[0].count()) / 1e3 / runs;
  state.counters["baseline_us"] = static_cast<double>(spent[1].count()) / 1e3 / runs;
  state.counters["ratio"] =
      static_cast<double>(spent[0].count()) / static_cast<double>(spent[1].count());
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
std::optional<Record> records_from_simdjson(dom::parser& parser,
                                            const simdjson::padded_string& text) {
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
std::optional<Record> records_from_nlohmann(const std::string& text) {
  try {
    return from_nlohmann(njson::parse(text), Record{});
  } catch (const njson::exception&) {
    return std::nullopt;
  }
}

// ---- decode benchmarks ----

Run ours_decode(benchmark::State& state, int which) {
  const std::string& text = sample(which);
  return with_record_type(which, [&]<class Record>(const Record&) -> Run {
    if (!decode<Record>(text)) state.SkipWithError("sample does not decode");
    return [&text] { benchmark::DoNotOptimize(decode<Record>(text)); };
  });
}

Run simdjson_parse_only(benchmark::State&, int which) {
  auto parser = std::make_shared<dom::parser>();
  auto padded = std::make_shared<const simdjson::padded_string>(sample(which));
  return [parser, padded] { benchmark::DoNotOptimize(parser->parse(*padded).error()); };
}

Run simdjson_records(benchmark::State& state, int which) {
  const std::string& text = sample(which);
  auto parser = std::make_shared<dom::parser>();
  auto padded = std::make_shared<const simdjson::padded_string>(text);
  return with_record_type(which, [&]<class Record>(const Record&) -> Run {
    const auto built = records_from_simdjson<Record>(*parser, *padded);
    if (!built || *built != *decode<Record>(text))
      state.SkipWithError("simdjson records differ from ours");
    return [parser, padded] {
      benchmark::DoNotOptimize(records_from_simdjson<Record>(*parser, *padded));
    };
  });
}

Run nlohmann_records(benchmark::State& state, int which) {
  const std::string& text = sample(which);
  return with_record_type(which, [&]<class Record>(const Record&) -> Run {
    const auto built = records_from_nlohmann<Record>(text);
    if (!built || *built != *decode<Record>(text))
      state.SkipWithError("nlohmann records differ from ours");
    return [&text] { benchmark::DoNotOptimize(records_from_nlohmann<Record>(text)); };
  });
}

Run nlohmann_parse_only(benchmark::State&, int which) {
  const std::string& text = sample(which);
  return [&text] { benchmark::DoNotOptimize(njson::parse(text)); };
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

Run records_only(benchmark::State&, int which) {
  return with_record_type(which, [&]<class Record>(const Record&) -> Run {
    auto record = std::make_shared<const Record>(*decode<Record>(sample(which)));
    return [record] { benchmark::DoNotOptimize(copy_records(*record)); };
  });
}

// ---- encode baselines ----

// The escaping a hand-written serializer does: one byte at a time.
void plain_string(std::string& out, std::string_view text) {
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
          out += linkhost::hex::lower[c >> 4];
          out += linkhost::hex::lower[c & 0xF];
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
std::string encode_with_nlohmann(const Union& record) {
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
Run encoder(benchmark::State& state, int which, Encode encode_record) {
  return with_record_type(which, [&]<class Record>(const Record&) -> Run {
    auto record = std::make_shared<const Record>(*decode<Record>(sample(which)));
    if (encode_record(*record) != sample(which))
      state.SkipWithError("encoding differs from the sample");
    return [record, encode_record] { benchmark::DoNotOptimize(encode_record(*record)); };
  });
}

Run ours_encode(benchmark::State& state, int which) {
  return encoder(state, which, [](const auto& r) { return encode(r); });
}

Run plain_loop_encode(benchmark::State& state, int which) {
  return encoder(state, which, [](const auto& r) { return plain_encode(r); });
}

Run nlohmann_encode(benchmark::State& state, int which) {
  return encoder(state, which, [](const auto& r) { return encode_with_nlohmann(r); });
}

// Each way alone (Decode/..., Encode/...), then ours paired with each baseline (Ratio/...).
void register_all() {
  struct Way {
    std::string name;
    Make make;
  };
  const Way decoders[] = {{"ours", ours_decode},
                          {"simdjson_dom_parse_only", simdjson_parse_only},
                          {"simdjson_dom_records", simdjson_records},
                          {"nlohmann_records", nlohmann_records},
                          {"nlohmann_parse_only", nlohmann_parse_only},
                          {"records_only", records_only}};
  const Way encoders[] = {
      {"ours", ours_encode}, {"plain_loop", plain_loop_encode}, {"nlohmann", nlohmann_encode}};
  for (const auto& [sample_name, which, unit] :
       {std::tuple{"send", send_sample, benchmark::kNanosecond},
        std::tuple{"drained", drained_sample, benchmark::kMicrosecond}}) {
    for (const auto& [kind, ways] :
         {std::pair{std::string("Decode"), std::span<const Way>(decoders)},
          std::pair{std::string("Encode"), std::span<const Way>(encoders)}}) {
      for (const auto& way : ways)
        benchmark::RegisterBenchmark((kind + "/" + way.name + "/" + sample_name).c_str(),
                                     [make = way.make, which](benchmark::State& state) {
                                       timed(state, which, make(state, which));
                                     })
            ->Unit(unit);
      const Make ours = ways[0].make;
      for (const auto& way : ways.subspan(1))
        benchmark::RegisterBenchmark(
            ("Ratio/" + kind + "_ours_vs_" + way.name + "/" + sample_name).c_str(),
            [ours, make = way.make, which](benchmark::State& state) {
              paired(state, which, ours(state, which), make(state, which));
            })
            ->Unit(unit);
    }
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
