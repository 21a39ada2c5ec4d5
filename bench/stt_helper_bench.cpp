// The speech helper as a whole against whisper-cli from the same whisper.cpp build, with the same
// model, threads and decoding settings (greedy, best_of 1, no VAD), each side its own process:
//
// 1. A generated one-hour 16 kHz mono recording through the request executor (CPU), which reads
//    it in chunks, against whisper-cli, which holds it whole. Goals: peak resident size at most a
//    third of whisper-cli's, wall time within 10 %.
// 2. `qm-stt transcribe --runs 5` on the built-in clip and on a 60 s recording against
//    whisper-cli given the same file five times, in the same working directory, alternating for
//    fifteen rounds, so that the median holds still on a busy machine. Goals: time per run within
//    5 %, peak resident size within 10 % (best of each).
//
// The model is a generated one whose decoder ends every window at once, unless
// QM_STT_BENCH_MODEL names a real model file; QM_STT_BENCH_THREADS sets the threads (default 4).
// QM_STT_BENCH_HOUR_SECS shortens the long recording (default 3600); QM_STT_BENCH_ROUNDS sets the
// rounds (default 15, at least 5).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_dir.hpp"
#include "qm-stt/helper.hpp"
#include "qm-stt/test_clip.hpp"
#include "rounds.hpp"
#include "stt_bench_support.hpp"

namespace {

using namespace qm::stt;
using namespace stt_bench;
using BenchClock = std::chrono::steady_clock;

struct Measured {
  bool ok = false;
  double wall_ms = 0;
  long peak_rss_kb = 0;
};

// A 16 kHz mono 16-bit recording of `secs` seconds: the minute of speech over and over.
bool write_long(const std::string& path, const std::string& minute, std::uint64_t secs) {
  auto speech = read_wav_samples(minute);
  if (!speech) return false;
  std::ofstream f(path, std::ios::binary);
  std::string head = "RIFF";
  const std::uint64_t n = secs * 16000;
  put(head, static_cast<std::uint32_t>(36 + n * 2), 4);
  head += "WAVEfmt ";
  put(head, 16, 4);
  put(head, 1, 2);
  put(head, 1, 2);
  put(head, 16000, 4);
  put(head, 32000, 4);
  put(head, 2, 2);
  put(head, 16, 2);
  head += "data";
  put(head, static_cast<std::uint32_t>(n * 2), 4);
  f << head;
  std::string block;
  for (std::uint64_t i = 0; i < n; ++i) {
    float s = (*speech)[i % speech->size()];
    put(block, static_cast<std::uint16_t>(static_cast<std::int16_t>(s * 32767.0f)), 2);
    if (block.size() >= (1u << 20)) {
      f << block;
      block.clear();
    }
  }
  f << block;
  return static_cast<bool>(f);
}

Measured timed(const std::vector<std::string>& argv, const std::string& cwd, const std::string& err) {
  Measured m;
  auto started = BenchClock::now();
  int code = run(argv, cwd, err, &m.peak_rss_kb);
  m.wall_ms = std::chrono::duration<double, std::milli>(BenchClock::now() - started).count();
  m.ok = code == 0;
  if (!m.ok) std::fprintf(stderr, "%s failed (%d); see %s\n", argv[0].c_str(), code, err.c_str());
  return m;
}

// handle_transcribe in a child process on the CPU.
Measured executor(const std::string& model, const std::string& wav, int threads) {
  Measured m;
  std::fflush(nullptr);
  auto started = BenchClock::now();
  pid_t pid = fork();
  if (pid == 0) {
    setenv("QM_STT_DEVICE", "cpu", 1);
    Helper helper(read_helper_env());
    LoadParams load;
    load.model_id = "bench";
    load.model_path = model;
    load.threads = static_cast<std::uint32_t>(threads);
    load.data_dir = "/nonexistent/qm-stt-bench";
    if (!handle_load(helper, load, {})) _exit(1);
    TranscribeParams t{1, wav, "en", "", false};
    _exit(handle_transcribe(helper, t, RunControl{}, {}, {}) ? 0 : 2);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  m.wall_ms = std::chrono::duration<double, std::milli>(BenchClock::now() - started).count();
  m.peak_rss_kb = ru.ru_maxrss;
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return m;
}

void best(Measured& into, const Measured& m) {
  if (!m.ok) return;
  if (!into.ok || m.wall_ms < into.wall_ms) into.wall_ms = m.wall_ms;
  if (!into.ok || m.peak_rss_kb < into.peak_rss_kb) into.peak_rss_kb = m.peak_rss_kb;
  into.ok = true;
}

void report(const char* what, const Measured& ours, const Measured& cli, double time_goal, double rss_goal,
            double per = 1) {
  if (!ours.ok || !cli.ok) {
    std::printf("%-22s failed\n", what);
    return;
  }
  double t = ours.wall_ms / cli.wall_ms;
  double r = static_cast<double>(ours.peak_rss_kb) / static_cast<double>(cli.peak_rss_kb);
  std::printf("%-22s %9.0f ms vs %9.0f ms (x%.3f, goal <= %.2f %s)   peak RSS %8ld kB vs %8ld kB (x%.3f, goal <= %.2f %s)\n",
              what, ours.wall_ms / per, cli.wall_ms / per, t, time_goal, t <= time_goal ? "met" : "MISSED",
              ours.peak_rss_kb, cli.peak_rss_kb, r, rss_goal, r <= rss_goal ? "met" : "MISSED");
}

}  // namespace

int main() {
  // Both our sides load the CPU plug-ins of the same build that whisper-cli uses.
  setenv("QM_GGML_DIR", (std::string(QM_WHISPER_DIR) + "/ggml").c_str(), 1);
  BenchDir dir("qm-stt-helper-bench");
  const char* threads_env = std::getenv("QM_STT_BENCH_THREADS");
  int threads = threads_env != nullptr ? std::atoi(threads_env) : 4;
  if (threads < 1) threads = 4;
  const char* secs_env = std::getenv("QM_STT_BENCH_HOUR_SECS");
  std::uint64_t hour = secs_env != nullptr ? std::strtoull(secs_env, nullptr, 10) : 3600;
  if (hour == 0) hour = 3600;
  const char* rounds_env = std::getenv("QM_STT_BENCH_ROUNDS");
  const int rounds = std::max(rounds_env != nullptr ? std::atoi(rounds_env) : 15, 5);

  std::string model;
  if (const char* m = std::getenv("QM_STT_BENCH_MODEL")) {
    model = m;
  } else {
    model = dir.path + "/ggml-tiny-random.en.bin";
    long rss = 0;
    if (run({"/usr/bin/python3", QM_STT_MODEL_TOOL, "--english", "--settled", model}, "", dir.path + "/model.err",
            &rss) != 0) {
      std::fprintf(stderr, "could not write the model\n");
      return 1;
    }
  }
  const std::string clip = dir.path + "/clip.wav";
  auto bytes = builtin_test_clip();
  std::ofstream(clip, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  const std::string minute = dir.path + "/speech60.wav", long_wav = dir.path + "/long.wav";
  if (!make_speech(dir.path, minute) || !write_long(long_wav, minute, hour)) return 1;

  const std::string cli = std::string(QM_WHISPER_DIR) + "/bin/whisper-cli";
  const std::string cli_dir = std::string(QM_WHISPER_DIR) + "/ggml/cpu";
  auto cli_args = [&](const std::string& wav, int times) {
    std::vector<std::string> a{cli, "-m", model, "-t", std::to_string(threads), "-bo", "1", "-bs", "1", "-l", "en"};
    for (int i = 0; i < times; ++i) {
      a.push_back("-f");
      a.push_back(wav);
    }
    return a;
  };
  std::printf("speech helper vs whisper-cli %s, model %s, %d threads\n", std::string(whisper_build_version()).c_str(),
              model.c_str(), threads);

  {
    Measured ours = executor(model, long_wav, threads);
    Measured theirs = timed(cli_args(long_wav, 1), cli_dir, dir.path + "/cli-long.err");
    std::string name = "recording " + std::to_string(hour) + " s";
    report(name.c_str(), ours, theirs, 1.10, 1.0 / 3.0);
  }
  // Both sides are whole processes with the same model, threads, language and files, run in
  // alternating order; the ratio is of the time per run, the load included on both sides.
  for (auto [name, wav] : {std::pair{"--runs 5, clip 3 s", clip}, std::pair{"--runs 5, speech 60 s", minute}}) {
    Measured ours, theirs;
    auto ours_once = [&] {
      Measured m = timed({QM_STT_PROGRAM, "transcribe", "--model", model, "--wav", wav, "--runs", "5", "--threads",
                          std::to_string(threads), "--language", "en", "--device", "cpu", "--data-dir", dir.path + "/data"},
                         cli_dir, dir.path + "/ours.err");
      best(ours, m);
      return m.ok ? m.wall_ms / 5 : -1.0;
    };
    auto cli_once = [&] {
      Measured m = timed(cli_args(wav, 5), cli_dir, dir.path + "/cli.err");
      best(theirs, m);
      return m.ok ? m.wall_ms / 5 : -1.0;
    };
    auto ratios = qm::bench::compare_rounds(rounds, ours_once, cli_once);
    if (!ratios) {
      std::printf("%-22s failed\n", name);
      continue;
    }
    qm::bench::print_ratios(std::string(name) + ", time per run against whisper-cli", rounds, *ratios, "<= 1.05");
    report(name, ours, theirs, 1.05, 1.10, 5);
  }
  return 0;
}
