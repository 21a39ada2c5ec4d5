// The risk classifier over a corpus of realistic inputs (bench/gen_risk_corpus.py writes it to
// bench/risk_corpus/): time per call, and the same corpus with every entry doubled in length
// (argument 2) to show that the time grows linearly.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qm-agents/program_rules.hpp"
#include "qm-agents/read_only.hpp"
#include "qm-agents/ui_label.hpp"
#include "qm-agents/write_path.hpp"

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

BENCHMARK(BM_classify_write_path)->Arg(1)->Arg(2);
BENCHMARK(BM_is_secret_path)->Arg(1)->Arg(2);
BENCHMARK(BM_is_device_write_target)->Arg(1)->Arg(2);
BENCHMARK(BM_classify_ui_label)->Arg(1)->Arg(2);
BENCHMARK(BM_classify_tool_args)->Arg(1)->Arg(2);
BENCHMARK(BM_classify_program_args)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
