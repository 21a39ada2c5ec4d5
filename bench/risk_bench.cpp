// The risk classifier over a corpus of realistic inputs (bench/gen_risk_corpus.py writes it to
// bench/risk_corpus/): time per call, and the same corpus with every entry doubled in length
// (argument 2) to show that the time grows linearly. Then the worst inputs known: commands of
// the longest rated length made only of quotes, globs and braces, and long texts of one
// repeated piece, which should each read in well under a second.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "qm-agents/command_line.hpp"
#include "qm-agents/hub/tool_call.hpp"
#include "qm-agents/program_rules.hpp"
#include "qm-agents/read_only.hpp"
#include "qm-agents/ui_label.hpp"
#include "qm-agents/write_path.hpp"
#include "qm-proto/json_reader.hpp"
#include "rounds.hpp"

namespace {

using qm::agents::Words;

std::string read_corpus(const char* name) {
  std::string path = fmt::format("{}/{}", QM_RISK_CORPUS_DIR, name);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fmt::print(stderr, "cannot read {}: run bench/gen_risk_corpus.py\n", path);
    std::exit(1);
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find(sep, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

const std::vector<std::string>& lines(const char* name, int factor) {
  static std::vector<std::string> cache[2][3];
  int kind = std::string_view(name) == "paths.txt" ? 0 : 1;
  auto& out = cache[kind][factor];
  if (out.empty()) {
    for (auto& l : split(read_corpus(name), '\n')) {
      std::string entry = l;
      // A path doubled stays a path; a label doubled is two labels side by side.
      for (int i = 1; i < factor; ++i) entry += kind == 0 ? l : " " + l;
      out.push_back(std::move(entry));
    }
  }
  return out;
}

const std::vector<Words>& argument_lists(int factor) {
  static std::vector<Words> cache[3];
  auto& out = cache[factor];
  if (out.empty()) {
    for (auto& l : split(read_corpus("argv.txt"), '\n')) {
      Words w = split(l, '\t');
      Words entry = w;
      for (int i = 1; i < factor; ++i) entry.insert(entry.end(), w.begin() + 1, w.end());
      out.push_back(std::move(entry));
    }
  }
  return out;
}

void per_call(benchmark::State& state, std::size_t calls) {
  state.counters["per_call"] = benchmark::Counter(static_cast<double>(calls),
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}

void BM_classify_write_path(benchmark::State& state) {
  const auto& paths = lines("paths.txt", static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const auto& p : paths) benchmark::DoNotOptimize(qm::agents::classify_write_path(p));
  }
  per_call(state, paths.size());
}

void BM_is_secret_path(benchmark::State& state) {
  const auto& paths = lines("paths.txt", static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const auto& p : paths) benchmark::DoNotOptimize(qm::agents::is_secret_path(p));
  }
  per_call(state, paths.size());
}

void BM_is_device_write_target(benchmark::State& state) {
  const auto& paths = lines("paths.txt", static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const auto& p : paths) benchmark::DoNotOptimize(qm::agents::is_device_write_target(p));
  }
  per_call(state, paths.size());
}

void BM_classify_ui_label(benchmark::State& state) {
  const auto& labels = lines("labels.txt", static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const auto& l : labels) benchmark::DoNotOptimize(qm::agents::classify_ui_label(l));
  }
  per_call(state, labels.size());
}

void BM_classify_tool_args(benchmark::State& state) {
  const auto& lists = argument_lists(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const auto& w : lists) benchmark::DoNotOptimize(qm::agents::classify_tool_args(w, w));
  }
  per_call(state, lists.size());
}

void BM_classify_program_args(benchmark::State& state) {
  const auto& lists = argument_lists(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const auto& w : lists) benchmark::DoNotOptimize(qm::agents::classify_program_args(w));
  }
  per_call(state, lists.size());
}

// Commands are separated by NUL bytes (they hold line feeds). Doubled: the command twice,
// joined as two stages.
const std::vector<std::string>& commands(int factor) {
  static std::vector<std::string> cache[3];
  auto& out = cache[factor];
  if (out.empty()) {
    for (auto& c : split(read_corpus("commands.txt"), '\0')) {
      std::string entry = c;
      for (int i = 1; i < factor; ++i) entry += " ; " + c;
      out.push_back(std::move(entry));
    }
  }
  return out;
}

struct ToolCall {
  std::string name;
  qm::proto::Value input;
};

qm::proto::Value doubled_strings(const qm::proto::Value& v) {
  if (v.is_string()) return qm::proto::Value(v.as_string() + " ; " + v.as_string());
  if (!v.is_object()) return v;
  qm::proto::Object o;
  for (const auto& [k, member] : v.as_object()) o.insert_or_assign(k, doubled_strings(member));
  return qm::proto::Value(std::move(o));
}

// A tool call a line: the name, a tab and the input as JSON, separated by NUL bytes.
const std::vector<ToolCall>& tool_calls(int factor) {
  static std::vector<ToolCall> cache[3];
  auto& out = cache[factor];
  if (out.empty()) {
    for (auto& entry : split(read_corpus("tool_calls.txt"), '\0')) {
      auto tab = entry.find('\t');
      auto input = qm::proto::json_value_from_str(std::string_view(entry).substr(tab + 1));
      if (tab == std::string::npos || !input) {
        fmt::print(stderr, "bad tool call in the corpus: {}\n", entry);
        std::exit(1);
      }
      out.push_back({entry.substr(0, tab), factor > 1 ? doubled_strings(*input) : *input});
    }
  }
  return out;
}

void BM_classify_command(benchmark::State& state) {
  const auto& list = commands(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const auto& c : list) benchmark::DoNotOptimize(qm::agents::classify_command(c));
  }
  per_call(state, list.size());
}

void BM_classify_tool_call(benchmark::State& state) {
  const auto& list = tool_calls(static_cast<int>(state.range(0)));
  const qm::agents::ToolEffects effects = {{"list_projects", "read"}, {"get_status", "none"}};
  for (auto _ : state) {
    for (const auto& c : list) benchmark::DoNotOptimize(qm::agents::classify_tool_call(c.name, c.input, &effects));
  }
  per_call(state, list.size());
}

// Every call of the corpus timed alone, several times over: the median, 90th percentile and
// slowest of all those timings together (a preempted run counts, as it would in use).
template <class Item, class Call>
void time_each(benchmark::State& state, const std::vector<Item>& list, Call call) {
  const int kRuns = qm::bench::rounds_of(20);
  std::vector<double> times;
  for (auto _ : state) {
    times.clear();
    times.reserve(list.size() * kRuns);
    for (const auto& item : list) {
      for (int run = 0; run < kRuns; ++run) {
        auto start = std::chrono::steady_clock::now();
        call(item);
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      }
    }
  }
  std::sort(times.begin(), times.end());
  state.counters["median"] = benchmark::Counter(times[times.size() / 2]);
  state.counters["p90"] = benchmark::Counter(times[times.size() * 9 / 10]);
  state.counters["p99"] = benchmark::Counter(times[times.size() * 99 / 100]);
  state.counters["slowest"] = benchmark::Counter(times.back());
}

void BM_classify_command_each(benchmark::State& state) {
  time_each(state, commands(static_cast<int>(state.range(0))),
            [](const std::string& c) { benchmark::DoNotOptimize(qm::agents::classify_command(c)); });
}

void BM_classify_tool_call_each(benchmark::State& state) {
  time_each(state, tool_calls(static_cast<int>(state.range(0))), [](const ToolCall& c) {
    benchmark::DoNotOptimize(qm::agents::classify_tool_call(c.name, c.input, nullptr));
  });
}

// Each a piece repeated: the hardest spellings for the shell reading.
constexpr std::string_view kHardPieces[] = {"'a'*?\"b\"[c]{d,e}$'\\x41' ", "q''m-h?b ", "{a,b}{c,d}", "${IFS}*",
                                            "\"$(\"'`'", "~/.ss?/id_* "};

std::string repeated(std::string_view piece, std::size_t size) {
  std::string out;
  while (out.size() < size) out += piece;
  out.resize(size);
  return out;
}

// A Bash tool call of 600 characters (the longest command that is rated) of one hard piece.
void BM_worst_command_line(benchmark::State& state) {
  const auto piece = kHardPieces[static_cast<std::size_t>(state.range(0))];
  const qm::proto::Value input(qm::proto::Object{{"command", qm::proto::Value(repeated(piece, 600))}});
  for (auto _ : state) benchmark::DoNotOptimize(qm::agents::classify_tool_call("Bash", input, nullptr));
  state.SetLabel(std::string(piece));
}

// 128 KiB of one hard piece as a command line (read again for each level of nesting).
void BM_long_command(benchmark::State& state) {
  const auto piece = kHardPieces[static_cast<std::size_t>(state.range(0))];
  const std::string text = repeated(piece, 128 * 1024);
  for (auto _ : state) benchmark::DoNotOptimize(qm::agents::classify_command(text));
  state.SetLabel(std::string(piece));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// A mebibyte path and label of one piece.
void BM_mebibyte_path_and_label(benchmark::State& state) {
  const std::string text = repeated("/.config/quellmar", 1 << 20);
  for (auto _ : state) {
    benchmark::DoNotOptimize(qm::agents::classify_write_path(text));
    benchmark::DoNotOptimize(qm::agents::classify_ui_label(text));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * text.size()));
}

BENCHMARK(BM_worst_command_line)->DenseRange(0, static_cast<std::int64_t>(std::size(kHardPieces)) - 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_long_command)->DenseRange(0, static_cast<std::int64_t>(std::size(kHardPieces)) - 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_mebibyte_path_and_label)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_classify_command)->Arg(1)->Arg(2);
BENCHMARK(BM_classify_command_each)->Arg(1)->Arg(2)->Iterations(1);
BENCHMARK(BM_classify_tool_call)->Arg(1)->Arg(2);
BENCHMARK(BM_classify_tool_call_each)->Arg(1)->Arg(2)->Iterations(1);
BENCHMARK(BM_classify_write_path)->Arg(1)->Arg(2);
BENCHMARK(BM_is_secret_path)->Arg(1)->Arg(2);
BENCHMARK(BM_is_device_write_target)->Arg(1)->Arg(2);
BENCHMARK(BM_classify_ui_label)->Arg(1)->Arg(2);
BENCHMARK(BM_classify_tool_args)->Arg(1)->Arg(2);
BENCHMARK(BM_classify_program_args)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
