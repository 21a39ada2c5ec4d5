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
#include "qm-stt/engine.hpp"
#include "qm-stt/ggml_runtime.hpp"
#include "qm-stt/test_clip.hpp"
#include "qm-stt/wav.hpp"

extern char** environ;

namespace {

using namespace qm::stt;

struct Outcome {
  bool ok = false;
  double decode_ms = 0;
  long peak_rss_kb = 0;
};

void put(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i) & 0xff));
}

// 16 kHz mono 16-bit PCM: both sides read exactly the same samples.
bool write_wav16k(const std::string& path, const std::vector<float>& samples) {
  std::string out = "RIFF";
  put(out, static_cast<std::uint32_t>(36 + samples.size() * 2), 4);
  out += "WAVEfmt ";
  put(out, 16, 4);
  put(out, 1, 2);
  put(out, 1, 2);
  put(out, 16000, 4);
  put(out, 32000, 4);
  put(out, 2, 2);
  put(out, 16, 2);
  out += "data";
  put(out, static_cast<std::uint32_t>(samples.size() * 2), 4);
  for (float s : samples) {
    float c = s > 1.0f ? 1.0f : s < -1.0f ? -1.0f : s;
    put(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(c * 32767.0f)), 2);
  }
  std::ofstream f(path, std::ios::binary);
  f << out;
  return static_cast<bool>(f);
}

int run(const std::vector<std::string>& argv, const std::string& cwd, const std::string& err_file, long* maxrss) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) < 0) return -1;
  *maxrss = ru.ru_maxrss;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// whisper-cli's time from the end of its load to the end of its timings: its total less its load.
Outcome whisper_cli(const std::string& model, const std::string& wav, int threads, const std::string& dir) {
  Outcome o;
  std::string cli = std::string(QM_WHISPER_DIR) + "/bin/whisper-cli";
  std::string err = dir + "/cli.err";
  int code = run({cli, "-m", model, "-f", wav, "-t", std::to_string(threads), "-bo", "1", "-bs", "1", "-l", "en"},
                 std::string(QM_WHISPER_DIR) + "/ggml/cpu", err, &o.peak_rss_kb);
  if (code != 0) {
    std::fprintf(stderr, "whisper-cli failed (%d); see %s\n", code, err.c_str());
    return o;
  }
  std::ifstream f(err);
  std::string line;
  double total = -1, load = -1;
  while (std::getline(f, line)) {
    auto eq = line.find('=');
    if (line.find("whisper_print_timings:") == std::string::npos || eq == std::string::npos) continue;
    double v = std::strtod(line.c_str() + eq + 1, nullptr);
    if (line.find("total time") != std::string::npos) total = v;
    if (line.find("load time") != std::string::npos) load = v;
  }
  o.ok = total >= 0 && load >= 0;
  o.decode_ms = total - load;
  return o;
}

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

bool make_speech(const std::string& dir, const std::string& out) {
  const std::string text =
      "The quick brown fox jumps over the lazy dog. A speech helper turns recordings into text. "
      "It runs on the processor or on a graphics card, whichever is faster on this machine. "
      "This sentence is here so that the recording has enough words to fill most of a minute.";
  std::string raw = dir + "/espeak.wav";
  long rss = 0;
  if (run({"/usr/bin/espeak-ng", "-w", raw, text}, "", dir + "/espeak.err", &rss) != 0) {
    std::fprintf(stderr, "espeak-ng failed: is it installed?\n");
    return false;
  }
  auto samples = read_wav_samples(raw);
  if (!samples) return false;
  samples->resize(60 * 16000, 0.0f);  // padded with silence (or cut) to 60 s
  return write_wav16k(out, *samples);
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
    for (int round = 0; round < 3; ++round) {
      best(ours, engine(model, wav, threads));
      best(cli, whisper_cli(model, wav, threads, dir.path));
    }
    report(name, ours, cli);
  }
  return 0;
}
