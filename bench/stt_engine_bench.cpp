// One transcription pass of the speech helper's engine over the built-in clip and over a 60 s
// recording (espeak-ng speech padded with silence), against whisper-cli from the same whisper.cpp
// build with the same model, threads and decoding settings (greedy, best_of 1, no VAD), in the
// same run. Each side runs as its own process so that its peak resident size is its own.
// Goals: decode time within 5 % of whisper-cli's, peak resident size within 10 %.
//
// The model is a generated one whose decoder ends every window at once (random weights otherwise
// send greedy decoding on a random walk whose length differs between any two runs), unless
// QM_STT_BENCH_MODEL names a real model file; QM_STT_BENCH_THREADS sets the threads (default 4).
// The two sides take turns for three rounds and the best of each is compared, so that a busy
// machine slows both alike.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_dir.hpp"
#include "stt_bench_support.hpp"
#include "qm-stt/engine.hpp"
#include "qm-stt/ggml_runtime.hpp"
#include "qm-stt/test_clip.hpp"
#include "qm-stt/wav.hpp"
#include "rounds.hpp"


namespace {

using namespace qm::stt;
using namespace stt_bench;

// Our engine in a child process; the decode time comes back through a pipe.
Outcome engine(const std::string& model, const std::string& wav, int threads) {
  Outcome o;
  int fds[2];
  if (pipe(fds) != 0) return o;
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    install_log_hooks();
    load_plugins_once(std::string(QM_WHISPER_DIR) + "/ggml/cpu");
    DeviceInfo cpu{"CPU", "CPU", "cpu", DeviceKind::cpu, 0, 0, std::nullopt};
    auto e = engine_load(model, "bench", cpu, threads, std::nullopt, Fault::none);
    auto samples = read_wav_samples(wav);
    if (!e || !samples) _exit(1);
    auto r = engine_transcribe(**e, *samples, "en", "", false, RunControl{});
    if (!r) _exit(2);
    std::string ms = std::to_string(r->decode_ms);
    if (write(fds[1], ms.data(), ms.size()) < 0) _exit(3);
    _exit(0);
  }
  close(fds[1]);
  char buf[64] = {};
  ssize_t n = read(fds[0], buf, sizeof(buf) - 1);
  close(fds[0]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  o.peak_rss_kb = ru.ru_maxrss;
  o.ok = n > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  o.decode_ms = o.ok ? std::strtod(buf, nullptr) : 0;
  return o;
}

void report(const char* what, const Outcome& ours, const Outcome& cli) {
  if (!ours.ok || !cli.ok) {
    std::printf("%-14s failed (engine %s, whisper-cli %s)\n", what, ours.ok ? "ok" : "failed", cli.ok ? "ok" : "failed");
    return;
  }
  double time_ratio = cli.decode_ms > 0 ? ours.decode_ms / cli.decode_ms : 0;
  double rss_ratio =
      cli.peak_rss_kb > 0 ? static_cast<double>(ours.peak_rss_kb) / static_cast<double>(cli.peak_rss_kb) : 0;
  std::printf("%-14s decode %8.0f ms vs %8.0f ms (x%.3f, goal <= 1.05 %s)   peak RSS %8ld kB vs %8ld kB (x%.3f, goal <= 1.10 %s)\n",
              what, ours.decode_ms, cli.decode_ms, time_ratio, time_ratio <= 1.05 ? "met" : "MISSED",
              ours.peak_rss_kb, cli.peak_rss_kb, rss_ratio, rss_ratio <= 1.10 ? "met" : "MISSED");
}

}  // namespace

int main() {
  BenchDir dir("qm-stt-bench");
  const char* threads_env = std::getenv("QM_STT_BENCH_THREADS");
  int threads = threads_env != nullptr ? std::atoi(threads_env) : 4;
  if (threads < 1) threads = 4;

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

  std::string clip = dir.path + "/clip.wav";
  auto bytes = builtin_test_clip();
  std::ofstream(clip, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  std::string speech = dir.path + "/speech60.wav";
  if (!make_speech(dir.path, speech)) return 1;

  std::printf("speech engine vs whisper-cli %s, model %s, %d threads (ours first)\n",
              std::string(whisper_build_version()).c_str(), model.c_str(), threads);
  auto best = [](Outcome& into, const Outcome& o) {
    if (!o.ok) return;
    if (!into.ok || o.decode_ms < into.decode_ms) into.decode_ms = o.decode_ms;
    if (!into.ok || o.peak_rss_kb < into.peak_rss_kb) into.peak_rss_kb = o.peak_rss_kb;
    into.ok = true;
  };
  for (auto [name, wav] : {std::pair{"clip 3 s", clip}, std::pair{"speech 60 s", speech}}) {
    Outcome ours, cli;
    for (int round = 0; round < qm::bench::rounds_of(3); ++round) {
      best(ours, engine(model, wav, threads));
      best(cli, whisper_cli(model, wav, threads, dir.path));
    }
    report(name, ours, cli);
  }
  return 0;
}
