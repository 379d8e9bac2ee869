// Typed decoding and encoding of the wire records, beside two general JSON parsers on the same
// bytes: a small send request and a drained response of about 1 MiB.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <nlohmann/json.hpp>

#include "link_proto/json.hpp"

namespace {

using namespace link_proto;

std::string send_text() {
  request::Send send{"Jq3lI0bR8m1xZ9y2Vw5kTtP4uQe7sN6aC0dF1gH2iJ3", "weather-bot", "alice-phone",
                     R"({"msg-id":"5a1b2c3d","lang":"en"})", "What is the forecast for Lisbon?"};
  return encode(Request{send});
}

std::string drained_text() {
  response::Drained drained;
  for (int i = 0; i < 5000; ++i) {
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
  return which == 0 ? small : big;
}

void set_bytes(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_DecodeSend(benchmark::State& state) {
  const auto& text = sample(0);
  for (auto _ : state)
    benchmark::DoNotOptimize(decode<Request>(text));
  set_bytes(state, text);
}

void BM_EncodeSend(benchmark::State& state) {
  const auto request = *decode<Request>(sample(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(encode(request));
  set_bytes(state, sample(0));
}

void BM_DecodeDrained(benchmark::State& state) {
  const auto& text = sample(1);
  for (auto _ : state)
    benchmark::DoNotOptimize(decode<Response>(text));
  set_bytes(state, text);
}

void BM_EncodeDrained(benchmark::State& state) {
  const auto response = *decode<Response>(sample(1));
  for (auto _ : state)
    benchmark::DoNotOptimize(encode(response));
  set_bytes(state, sample(1));
}

void BM_NlohmannParse(benchmark::State& state) {
  const auto& text = sample(static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(nlohmann::json::parse(text));
  set_bytes(state, text);
}

void BM_SimdjsonDomParse(benchmark::State& state) {
  const auto& text = sample(static_cast<int>(state.range(0)));
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(text);
  for (auto _ : state) {
    auto doc = parser.parse(padded);
    benchmark::DoNotOptimize(doc.error());
  }
  set_bytes(state, text);
}

}  // namespace

BENCHMARK(BM_DecodeSend);
BENCHMARK(BM_EncodeSend);
BENCHMARK(BM_NlohmannParse)->Arg(0)->Name("BM_NlohmannParse/send");
BENCHMARK(BM_SimdjsonDomParse)->Arg(0)->Name("BM_SimdjsonDomParse/send");
BENCHMARK(BM_DecodeDrained)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeDrained)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NlohmannParse)
    ->Arg(1)
    ->Name("BM_NlohmannParse/drained")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SimdjsonDomParse)
    ->Arg(1)
    ->Name("BM_SimdjsonDomParse/drained")
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
