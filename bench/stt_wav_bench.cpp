// One hour of 44.1 kHz stereo 16-bit WAV to 16 kHz mono: the speech helper's conversion, read in
// chunks of 600 s as a long dictation is, against sox on the same file in the same run: its default
// (`sox in.wav -r 16000 -c 1 out.wav`, a filtering resampler writing a file) and the nearest to the
// same work (`rate -q`, interpolation without a filter, to sox's null output so no file is written;
// sox has no linear resampler, its quick one is cubic). Each side runs as its own process so that
// its peak resident size is its own.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "qm-stt/wav.hpp"
#include "rounds.hpp"

extern char** environ;

namespace {

constexpr std::uint32_t kRate = 44100;
constexpr std::uint64_t kSeconds = 3600;
constexpr std::size_t kChunk = 9'600'000;  // 600 s at 16 kHz

void put(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i) & 0xff));
}

// Speech-like enough for the resamplers: two tones and a little noise, different per channel.
bool write_input(const std::string& path) {
  const std::uint64_t frames = kSeconds * kRate;
  const std::uint64_t bytes = frames * 4;
  std::string head = "RIFF";
  put(head, static_cast<std::uint32_t>(36 + bytes), 4);
  head += "WAVEfmt ";
  put(head, 16, 4);
  put(head, 1, 2);
  put(head, 2, 2);
  put(head, kRate, 4);
  put(head, kRate * 4, 4);
  put(head, 4, 2);
  put(head, 16, 2);
  head += "data";
  put(head, static_cast<std::uint32_t>(bytes), 4);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::fwrite(head.data(), 1, head.size(), f);
  std::vector<std::int16_t> block(2 * kRate);
  std::uint32_t noise = 1;
  for (std::uint64_t s = 0; s < kSeconds; ++s) {
    for (std::uint32_t i = 0; i < kRate; ++i) {
      const double t = static_cast<double>(s * kRate + i) / kRate;
      noise = noise * 1664525u + 1013904223u;
      const double n = static_cast<double>(noise >> 16) / 65536.0 - 0.5;
      block[2 * i] = static_cast<std::int16_t>(9000 * std::sin(2 * M_PI * 220 * t) + 2000 * n);
      block[2 * i + 1] = static_cast<std::int16_t>(7000 * std::sin(2 * M_PI * 3100 * t) + 2000 * n);
    }
    std::fwrite(block.data(), sizeof(std::int16_t), block.size(), f);
  }
  return std::fclose(f) == 0;
}

// The child's side: convert, handing out 600 s chunks, and keep nothing.
int convert(const std::string& path) {
  auto c = qm::stt::WavConverter::open(path);
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().c_str());
    return 1;
  }
  qm::stt::Samples chunk;
  chunk.reserve(kChunk + 32768);
  std::uint64_t total = 0;
  double sum = 0;
  for (;;) {
    auto more = c->next(chunk);
    if (!more) {
      std::fprintf(stderr, "%s\n", more.error().c_str());
      return 1;
    }
    if (chunk.size() >= kChunk || !*more) {
      for (float s : chunk) sum += s;
      total += chunk.size();
      chunk.clear();
    }
    if (!*more) break;
  }
  if (total != static_cast<std::uint64_t>(std::llround(kSeconds * kRate * 16000.0 / kRate))) {
    std::fprintf(stderr, "wrong sample count %llu\n", static_cast<unsigned long long>(total));
    return 1;
  }
  return sum == sum ? 0 : 1;
}

struct Run {
  double seconds = 0;
  long peak_kb = 0;
  bool ok = false;
};

Run run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Run r;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return r;
  int status = 0;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peak_kb = usage.ru_maxrss;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

void report(const char* name, const Run& r) {
  std::printf("%-34s %8.2f s  %8.0f s of audio per s  peak %7.1f MiB\n", name, r.seconds, kSeconds / r.seconds,
              static_cast<double>(r.peak_kb) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--convert") return convert(argv[2]);

  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/qm-stt-bench-XXXXXX";
  if (!mkdtemp(dir.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string in = dir + "/in.wav";
  const std::string out = dir + "/out.wav";
  const std::string sox = "/usr/bin/sox";
  int rc = 0;
  if (access(sox.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "qm_stt_wav_bench needs sox (%s)\n", sox.c_str());
    rc = 1;
  } else if (!write_input(in)) {
    std::fprintf(stderr, "cannot write %s\n", in.c_str());
    rc = 1;
  } else {
    std::printf("one hour of 44.1 kHz stereo 16-bit WAV (%.0f MiB) to 16 kHz mono, best of 2\n",
                static_cast<double>(std::filesystem::file_size(in)) / (1 << 20));
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    Run ours, theirs, quick;
    for (int round = 0; round < qm::bench::rounds_of(2); ++round) {
      Run a = run({self, "--convert", in});
      Run b = run({sox, in, "-r", "16000", "-c", "1", out});
      Run q = run({sox, in, "-n", "channels", "1", "rate", "-q", "16000"});
      if (!a.ok || !b.ok || !q.ok) {
        std::fprintf(stderr, "a conversion failed (qm-stt %d, sox %d, sox -q %d)\n", a.ok, b.ok, q.ok);
        rc = 1;
        break;
      }
      if (round == 0 || a.seconds < ours.seconds) ours = a;
      if (round == 0 || b.seconds < theirs.seconds) theirs = b;
      if (round == 0 || q.seconds < quick.seconds) quick = q;
    }
    if (rc == 0) {
      report("qm-stt conversion, 600 s chunks", ours);
      report("sox rate -q, no file written", quick);
      report("sox -r 16000 -c 1 (default)", theirs);
    }
  }
  std::filesystem::remove_all(dir);
  return rc;
}
