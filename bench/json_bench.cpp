// Reading and writing client frames: our record reader and writer against
// nlohmann::ordered_json parsing and dumping the same texts (into a reused buffer, as ours
// writes), and simdjson's DOM parse as the reader's reference, in MB/s. Objects of many keys
// (100,000 distinct, or one key 100,000 times) show how the reader copes with keys.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <array>
#include <random>
#include <string>
#include <vector>

#ifdef QM_BENCH_SIMDJSON
#include <simdjson.h>
#endif

#include "qm-proto/json_engine.hpp"
#include "qm-proto/client_frames.hpp"

namespace {

using namespace qm::proto;

// One call frame of about 1 MiB: a message list such as a history sync returns.
const std::string& big_frame() {
  // The text is built once, on the first call, and the same string is returned to every benchmark
  // after that.
  static const std::string text = [] {
    std::mt19937_64 rng(42);
    Value::Array messages;
    std::string total;
    // The loop stops once the messages' own JSON reaches (1 << 20) - 400 = 1,048,176 bytes, so the
    // whole frame, with its envelope added, comes to about 1 MiB. total only measures that size;
    // its text is not used.
    for (int i = 0; total.size() < (1u << 20) - 400; ++i) {
      Object m;
      m.insert_or_assign("id", Value(fmt::format("m-{:08}", i)));
      m.insert_or_assign("conversation", Value("c-0001"));
      // Any i not divisible by 3 gives "assistant", so two messages in three are the assistant's.
      m.insert_or_assign("role", Value(i % 3 ? "assistant" : "user"));
      // Each text holds a two-byte UTF-8 character, quotes and a tab, so both the reader and the
      // writer must handle escapes and non-ASCII bytes.
      m.insert_or_assign("text", Value(fmt::format("line {} of the answer: caf\xC3\xA9 \"quoted\" and a tab\there, path /tmp/x{}", i, rng() % 1000)));
      m.insert_or_assign("ts", Value(1765000000000u + static_cast<std::uint64_t>(i) * 1000));
      // The rest covers the other value kinds: a double, an array mixing strings with signed
      // integers from -25 to 24, a true and a null.
      m.insert_or_assign("score", Value(static_cast<double>(rng() % 100000) / 997.0));
      m.insert_or_assign("tags", Value(Value::Array{Value("a"), Value("b"), Value(static_cast<std::int64_t>(rng() % 50) - 25)}));
      m.insert_or_assign("meta", Value(Object{{"ok", Value(true)}, {"note", Value()}}));
      total += to_json(Value(m));
      messages.push_back(Value(std::move(m)));
    }
    // The whole message list becomes the "messages" member of the call's args. The frame is then
    // written through the same writer that the Write benchmarks time.
    CallFrame call{"c-42", "history.sync", Value(Object{{"messages", Value(std::move(messages))}}), std::string("k-1")};
    return to_json(ClientFrame(std::move(call)));
  }();
  return text;
}

// 10,000 small frames of the kinds a session sees.
const std::vector<std::string>& small_frames() {
  // i % 4 rotates through four kinds, 2,500 of each: ping, a message.send call with an idempotency
  // key, a snapshot call with empty args, and connect.
  static const std::vector<std::string> frames = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 10000; ++i) {
      switch (i % 4) {
        // The doubled braces are fmt's escape for literal braces in the JSON.
        case 0: out.push_back(fmt::format(R"({{"type":"ping","id":"p{}"}})", i)); break;
        case 1:
          out.push_back(fmt::format(
              R"({{"type":"call","id":"c{}","op":"message.send","args":{{"conversation":"c-7","text":"hello number {}","attachments":[]}},"idempotencyKey":"k{}"}})",
              i, i, i));
          break;
        case 2:
          out.push_back(fmt::format(R"({{"type":"call","id":"c{}","op":"snapshot","args":{{}}}})", i));
          break;
        default:
          out.push_back(fmt::format(
              R"({{"type":"connect","protocol":1,"client":{{"name":"qm-web","version":"0.1.0","kind":"web"}},"device":"d-{}","signature":"c2lnbmF0dXJlLXt7aX19LWJhc2U2NHVybA","lastSeq":{},"epoch":"e-1"}})",
              i, i * 7));
      }
    }
    return out;
  }();
  return frames;
}

// nlohmann's dump into a caller's string, which keeps its capacity across calls.
void nlohmann_dump_into(const nlohmann::ordered_json& j, std::string& out) {
  // clear() keeps the string's capacity, so repeated dumps stop allocating once the buffer has
  // grown to the largest output.
  out.clear();
  // nlohmann's serializer is driven directly because dump() returns a fresh string on every call.
  // The arguments ask for no pretty printing, no ASCII escaping of UTF-8 and an indent step of 0.
  nlohmann::detail::serializer<nlohmann::ordered_json> writer(nlohmann::detail::output_adapter<char>(out), ' ');
  writer.dump(j, false, false, 0);
}

// The sum is recomputed on each call, but only after the timed loop, for the byte count.
std::size_t small_bytes() {
  std::size_t n = 0;
  for (const auto& f : small_frames()) n += f.size();
  return n;
}

void BM_BigFrame_ReadRecord(benchmark::State& state) {
  const std::string& text = big_frame();
  for (auto _ : state) {
    // This reads into the typed frame record. A failure marks the run as skipped rather than
    // hiding the time of an error path.
    auto f = read_json<ClientFrame>(text);
    if (!f) state.SkipWithError(f.error().c_str());
    benchmark::DoNotOptimize(f);
  }
  // The bytes processed are the iterations times the input size; Google Benchmark reports the rate
  // from this figure.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_BigFrame_ReadValue(benchmark::State& state) {
  const std::string& text = big_frame();
  // The same text is read into an untyped value, which separates the cost of building the record
  // from the cost of parsing.
  for (auto _ : state) benchmark::DoNotOptimize(json_value_from_str(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_BigFrame_NlohmannParse(benchmark::State& state) {
  const std::string& text = big_frame();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_BigFrame_Write(benchmark::State& state) {
  // The frame is parsed once, outside the timing. value() assumes this parse succeeds.
  const ClientFrame frame = read_json<ClientFrame>(big_frame()).value();
  std::string out;
  for (auto _ : state) {
    out.clear();
    append_json(out, frame);
    benchmark::DoNotOptimize(out.data());
  }
  // The rate is counted in input bytes, not in the written bytes, so the write and dump figures
  // share one measure with the reads.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_frame().size()));
}

void BM_BigFrame_NlohmannDump(benchmark::State& state) {
  // nlohmann's tree is parsed once, so only the dump is timed.
  const auto j = nlohmann::ordered_json::parse(big_frame());
  std::string out;
  for (auto _ : state) {
    nlohmann_dump_into(j, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_frame().size()));
}

void BM_SmallFrames_ReadRecord(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& text : small_frames()) {
      auto f = read_json<ClientFrame>(text);
      if (!f) state.SkipWithError(f.error().c_str());
      benchmark::DoNotOptimize(f);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * small_bytes()));
}

void BM_SmallFrames_NlohmannParse(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& text : small_frames()) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * small_bytes()));
}

void BM_SmallFrames_Write(benchmark::State& state) {
  std::vector<ClientFrame> frames;
  // All 10,000 records are parsed before timing, so each timed pass only writes.
  for (const auto& text : small_frames()) frames.push_back(read_json<ClientFrame>(text).value());
  std::string out;
  for (auto _ : state) {
    for (const auto& f : frames) {
      out.clear();
      append_json(out, f);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * small_bytes()));
}

void BM_SmallFrames_NlohmannDump(benchmark::State& state) {
  std::vector<nlohmann::ordered_json> frames;
  // nlohmann's trees are also built before timing, which matches the setup of SmallFrames_Write.
  for (const auto& text : small_frames()) frames.push_back(nlohmann::ordered_json::parse(text));
  std::string out;
  for (auto _ : state)
    for (const auto& j : frames) {
      nlohmann_dump_into(j, out);
      benchmark::DoNotOptimize(out.data());
    }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * small_bytes()));
}

#ifdef QM_BENCH_SIMDJSON
// simdjson wants padding past the text; the padded copies are made once, outside the timing.
void BM_BigFrame_SimdjsonDom(benchmark::State& state) {
  const simdjson::padded_string text(big_frame());
  // One parser is reused across iterations, so its internal buffers are allocated once and not on
  // every parse.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element doc;
    if (parser.parse(text).get(doc) != simdjson::SUCCESS) state.SkipWithError("simdjson refused the frame");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_frame().size()));
}

void BM_SmallFrames_SimdjsonDom(benchmark::State& state) {
  std::vector<simdjson::padded_string> texts;
  // Each frame gets its own padded copy here, so padding is never part of the timed loop.
  for (const auto& text : small_frames()) texts.emplace_back(text);
  simdjson::dom::parser parser;
  for (auto _ : state)
    for (const auto& text : texts) {
      simdjson::dom::element doc;
      if (parser.parse(text).get(doc) != simdjson::SUCCESS) state.SkipWithError("simdjson refused a frame");
      benchmark::DoNotOptimize(doc);
    }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * small_bytes()));
}

BENCHMARK(BM_BigFrame_SimdjsonDom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallFrames_SimdjsonDom)->Unit(benchmark::kMillisecond);
#endif

// A mebibyte object of 100,000 keys, all distinct (argument 0) or one repeated (1), read as a
// value and as a call frame's arguments.
const std::string& many_keys(std::int64_t repeated) {
  static const std::array<std::string, 2> texts = [] {
    // In the distinct text, to_string(1000000 + i).substr(1) gives six digits, so i = 42 becomes
    // key "k000042". The repeated text sets "same" 100,000 times between "first" and "last".
    std::string distinct = "{", same = "{\"first\":0";
    for (int i = 0; i < 100000; ++i) {
      // The first entry gets no leading comma, which keeps the object valid JSON.
      distinct += (i ? ",\"k" : "\"k") + std::to_string(1000000 + i).substr(1) + "\":" + std::to_string(i);
      same += ",\"same\":" + std::to_string(i);
    }
    return std::array<std::string, 2>{distinct + "}", same + ",\"last\":1}"};
  }();
  // Only 0 and 1 are valid arguments. Any other range value would index past the two-element
  // array.
  return texts[static_cast<std::size_t>(repeated)];
}

void BM_ManyKeys_ReadValue(benchmark::State& state) {
  const std::string& text = many_keys(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(json_value_from_str(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ManyKeys_ReadCallArgs(benchmark::State& state) {
  // The object is wrapped as a call's args outside the timing. The rate therefore includes the
  // envelope's few bytes.
  const std::string text = R"({"type":"call","id":"c","op":"o","args":)" + many_keys(state.range(0)) + "}";
  for (auto _ : state) {
    auto f = read_json<ClientFrame>(text);
    if (!f) state.SkipWithError(f.error().c_str());
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Arg(0) and Arg(1) pick the distinct-key text and the repeated-key text.
BENCHMARK(BM_ManyKeys_ReadValue)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManyKeys_ReadCallArgs)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BigFrame_ReadRecord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BigFrame_ReadValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BigFrame_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BigFrame_Write)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BigFrame_NlohmannDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallFrames_ReadRecord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallFrames_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallFrames_Write)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallFrames_NlohmannDump)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
