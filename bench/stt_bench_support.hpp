/*
 * Shared helpers for the speech benchmarks. run spawns a child with stdout discarded and stderr
 * sent to a file, waits for it, and reports its peak resident size from wait4. whisper_cli uses
 * run to invoke the CLI, then parses the timing lines from that stderr file into an Outcome.
 * make_speech uses run to invoke espeak-ng, reads the samples back, fixes their length, and
 * rewrites them through write_wav16k. Callers must check Outcome.ok before using decode_ms.
 */
#pragma once
// What the speech helper's benchmarks share: 16 kHz WAV files, child processes measured by their
// peak resident size, whisper-cli of the same build, and a minute of espeak-ng speech.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "qm-stt/wav.hpp"

// Declared so posix_spawn can hand this process's environment to the child.
extern char** environ;

namespace stt_bench {

using namespace qm::stt;

struct Outcome {
  bool ok = false;
  double decode_ms = 0;
  long peak_rss_kb = 0;
};

// Appends the low `bytes` bytes of v in little-endian order; put(out, 16000, 4) appends 0x80 0x3E
// 0x00 0x00.
inline void put(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i) & 0xff));
}

// 16 kHz mono 16-bit PCM: both sides read exactly the same samples.
inline bool write_wav16k(const std::string& path, const std::vector<float>& samples) {
  std::string out = "RIFF";
  // The RIFF size excludes the first 8 bytes: 36 more header bytes plus two bytes per sample.
  put(out, static_cast<std::uint32_t>(36 + samples.size() * 2), 4);
  out += "WAVEfmt ";
  put(out, 16, 4);
  put(out, 1, 2);
  put(out, 1, 2);
  put(out, 16000, 4);
  // The byte rate is 16000 samples times 2 bytes; a block align of 2 and 16 bits per sample
  // follow.
  put(out, 32000, 4);
  put(out, 2, 2);
  put(out, 16, 2);
  out += "data";
  put(out, static_cast<std::uint32_t>(samples.size() * 2), 4);
  for (float s : samples) {
    // Clamping keeps the scaled value inside int16, so 1.5 becomes 32767.
    float c = s > 1.0f ? 1.0f : s < -1.0f ? -1.0f : s;
    put(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(c * 32767.0f)), 2);
  }
  std::ofstream f(path, std::ios::binary);
  f << out;
  return static_cast<bool>(f);
}

inline int run(const std::vector<std::string>& argv, const std::string& cwd, const std::string& err_file, long* maxrss) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = 0;
  // args[0] is taken as a path, without a PATH search.
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) < 0) return -1;
  *maxrss = ru.ru_maxrss;
  // Gives -1 when spawning or waiting fails, and 128 plus the signal number when the child was
  // killed.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// whisper-cli's time from the end of its load to the end of its timings: its total less its load.
inline Outcome whisper_cli(const std::string& model, const std::string& wav, int threads, const std::string& dir) {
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
    // Only whisper_print_timings lines containing '=' count; the number is read from just after
    // the '='.
    if (line.find("whisper_print_timings:") == std::string::npos || eq == std::string::npos) continue;
    double v = std::strtod(line.c_str() + eq + 1, nullptr);
    if (line.find("total time") != std::string::npos) total = v;
    if (line.find("load time") != std::string::npos) load = v;
  }
  // Both timings must be found, otherwise ok stays false and decode_ms means nothing.
  o.ok = total >= 0 && load >= 0;
  o.decode_ms = total - load;
  return o;
}

inline bool make_speech(const std::string& dir, const std::string& out) {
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
  // 60 s at 16000 samples per second is 960000 samples.
  samples->resize(60 * 16000, 0.0f);  // padded with silence (or cut) to 60 s
  return write_wav16k(out, *samples);
}

}  // namespace stt_bench
