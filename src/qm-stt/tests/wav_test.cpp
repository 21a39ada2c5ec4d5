// WAV recordings into 16 kHz mono samples: scaling of every sample width, mixdown, resampling.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "qm-stt/wav.hpp"
#include "test_support.hpp"
#include "wav_files.hpp"

namespace qm::stt {
namespace {

using namespace qm::stt::testing;
using qm::testing::TempDir;
using qm::testing::write_file;

Samples read_file_samples(const std::string& path) {
  auto r = read_wav_samples(path);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : Samples{};
}

TEST(WavConversion, KnownSamplesOfEveryWidth) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string file;
    Samples want;
  };
  const std::vector<Case> cases = {
      // Unsigned 8-bit samples are centred on 128.
      {"u8", wav_bytes(kPcm, 1, 16000, 8, std::string("\x00\x40\x80\xc0\xff", 5)), {-1.0f, -0.5f, 0.0f, 0.5f, 127.0f / 128}},
      {"s16", wav_bytes(kPcm, 1, 16000, 16, pcm16({-32768, -16384, 0, 1, 16384, 32767})),
       {-1.0f, -0.5f, 0.0f, 1.0f / 32768, 0.5f, 32767.0f / 32768}},
      {"s24", wav_bytes(kPcm, 1, 16000, 24, pcm24({-8388608, -1, 1, 4194304, 8388607})),
       {-1.0f, -1.0f / 8388608, 1.0f / 8388608, 0.5f, 8388607.0f / 8388608}},
      {"s32", wav_bytes(kPcm, 1, 16000, 32, pcm32({INT32_MIN, -1073741824, 0, 1073741824})), {-1.0f, -0.5f, 0.0f, 0.5f}},
      // Floats are taken as stored, also beyond -1..1.
      {"f32", wav_bytes(kFloat, 1, 16000, 32, f32({0.25f, -1.5f, 3.0f, 1e-7f})), {0.25f, -1.5f, 3.0f, 1e-7f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / (c.name + ".wav");
    write_file(path, c.file);
    EXPECT_EQ(read_file_samples(path), c.want);
    auto from_bytes = read_wav_bytes(c.file);
    ASSERT_TRUE(from_bytes) << from_bytes.error();
    EXPECT_EQ(*from_bytes, c.want);
  }
}

TEST(WavConversion, StereoMixesDownIncludingAnIncompleteLastFrame) {
  TempDir dir;
  // Frames (0.5, 0), (-1, -1), (1 - 2^-15, -(1 - 2^-15)), then a lone left sample of 0.5.
  const std::string data = pcm16({16384, 0, -32768, -32768, 32767, -32767, 16384});
  write_file(dir / "s.wav", wav_bytes(kPcm, 2, 16000, 16, data));
  EXPECT_EQ(read_file_samples(dir / "s.wav"), (Samples{0.25f, -1.0f, 0.0f, 0.25f}));

  // Three channels: the lone pair of the last frame is still divided by three.
  const std::string three = f32({0.3f, 0.3f, 0.3f, 0.6f, 0.3f});
  write_file(dir / "t.wav", wav_bytes(kFloat, 3, 16000, 32, three));
  const Samples got = read_file_samples(dir / "t.wav");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FLOAT_EQ(got[0], 0.3f);
  EXPECT_FLOAT_EQ(got[1], 0.3f);

  EXPECT_EQ(mix_down(Samples{1.0f, 0.0f, 0.5f}, 2), (Samples{0.5f, 0.25f}));
  EXPECT_EQ(mix_down(Samples{1.0f, 0.5f}, 0), (Samples{1.0f, 0.5f}));
}

TEST(WavConversion, ResampledLengthAndValues) {
  TempDir dir;
  // 44.1 kHz stereo float, n frames: a ramp on the left, silence on the right.
  const std::size_t n = 1000;
  std::vector<float> frames;
  Samples mono;
  for (std::size_t i = 0; i < n; ++i) {
    frames.push_back(static_cast<float>(i) / n);
    frames.push_back(0.0f);
    mono.push_back(static_cast<float>(i) / n / 2);
  }
  write_file(dir / "cd.wav", wav_bytes(kFloat, 2, 44100, 32, f32(frames)));
  const Samples got = read_file_samples(dir / "cd.wav");
  ASSERT_EQ(got.size(), static_cast<std::size_t>(std::llround(n * 16000.0 / 44100)));  // 363
  EXPECT_EQ(got, resample_to_16k(mono, 44100));
  EXPECT_EQ(got[0], 0.0f);
  // Output sample i stands at input position i x 44100 / 16000 on the ramp.
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], static_cast<double>(i) * 44100.0 / 16000 / n / 2, 1e-6) << i;

  // 16 kHz keeps its length and its samples.
  std::vector<std::int16_t> plain;
  for (int i = 0; i < 12345; ++i) plain.push_back(static_cast<std::int16_t>(i * 7 - 40000 / 2));
  write_file(dir / "plain.wav", wav_bytes(kPcm, 1, 16000, 16, pcm16(plain)));
  const Samples kept = read_file_samples(dir / "plain.wav");
  ASSERT_EQ(kept.size(), plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) ASSERT_EQ(kept[i], plain[i] / 32768.0f);
}

TEST(WavConversion, ResampleRules) {
  EXPECT_TRUE(resample_to_16k({}, 8000).empty());
  const Samples s{0.5f, -0.5f, 0.25f};
  EXPECT_EQ(resample_to_16k(s, 0), s);
  EXPECT_EQ(resample_to_16k(s, 16000), s);
  // Up: every other sample lies half-way; the last one past the end repeats its left neighbour.
  EXPECT_EQ(resample_to_16k(s, 8000), (Samples{0.5f, 0.0f, -0.5f, -0.125f, 0.25f, 0.25f}));
  // Down by 3: round(4 / 3) = 1; round(5 / 3) = 2 (half away from zero is not reached).
  EXPECT_EQ(resample_to_16k(Samples{1, 2, 3, 4}, 48000), (Samples{1}));
  EXPECT_EQ(resample_to_16k(Samples{1, 2, 3, 4, 5}, 48000), (Samples{1, 4}));
  // 3 samples at 32 kHz: 1.5 rounds away from zero to 2.
  EXPECT_EQ(resample_to_16k(Samples{1, 2, 3}, 32000), (Samples{1, 3}));
}

// The block-by-block conversion gives bit for bit what the whole-buffer rules give.
TEST(WavConversion, StreamingMatchesWholeBuffer) {
  TempDir dir;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (std::uint32_t rate : {8000u, 11025u, 22050u, 44100u, 48000u, 96000u, 4000u}) {
    SCOPED_TRACE(rate);
    for (std::size_t n : {std::size_t{1}, std::size_t{16383}, std::size_t{16384}, std::size_t{50001}}) {
      SCOPED_TRACE(n);
      Samples mono(n);
      for (float& x : mono) x = dist(rng);
      const std::string path = dir / "r.wav";
      write_file(path, wav_bytes(kFloat, 1, rate, 32, f32(mono)));
      EXPECT_EQ(read_file_samples(path), resample_to_16k(mono, rate));
    }
  }
}

TEST(WavConversion, EspeakRecordingReads) {
  const std::string espeak = "/usr/bin/espeak-ng";
  ASSERT_EQ(::access(espeak.c_str(), X_OK), 0) << "this test needs espeak-ng (" << espeak << ")";
  TempDir dir;
  const std::string path = dir / "speech.wav";
  pid_t pid = qm::testing::spawn({espeak, "-w", path, "the quick brown fox"});
  ASSERT_GT(pid, 0);
  ASSERT_EQ(qm::testing::reap_child(pid), 0);

  auto file = WavFile::open(path);
  ASSERT_TRUE(file) << file.error();
  const WavFormat f = file->format();
  ASSERT_GT(f.frames, 1000u);
  auto samples = read_wav_samples(path);
  ASSERT_TRUE(samples) << samples.error();
  EXPECT_EQ(samples->size(), static_cast<std::size_t>(std::llround(static_cast<double>(f.frames) * 16000.0 / f.rate)));
  double energy = 0;
  for (float s : *samples) {
    ASSERT_LE(std::fabs(s), 1.0f);
    energy += double{s} * s;
  }
  EXPECT_GT(energy, 1.0);
}

TEST(WavConversion, OpenAndReadFailures) {
  TempDir dir;
  auto missing = read_wav_samples(dir / "none.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "open recording: No such file or directory (os error 2)");

  write_file(dir / "junk.wav", "this is no recording at all, just words");
  auto junk = read_wav_samples(dir / "junk.wav");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().rfind("open recording: ", 0), 0u) << junk.error();

  auto bytes = read_wav_bytes("RIFF");
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().rfind("open recording: ", 0), 0u) << bytes.error();

  // A Sun audio file reads with libsndfile but is no WAV.
  std::string au = ".snd";
  for (std::uint32_t v : {24u, 4u, 3u, 16000u, 1u}) {
    au.push_back(static_cast<char>(v >> 24));
    au.push_back(static_cast<char>(v >> 16 & 0xff));
    au.push_back(static_cast<char>(v >> 8 & 0xff));
    au.push_back(static_cast<char>(v & 0xff));
  }
  au += std::string(4, '\0');
  write_file(dir / "x.au", au);
  auto sun = read_wav_samples(dir / "x.au");
  ASSERT_FALSE(sun);
  EXPECT_EQ(sun.error(), "open recording: not a WAV file");

  ASSERT_EQ(::mkfifo((dir / "fifo.wav").c_str(), 0600), 0);
  auto fifo = read_wav_samples(dir / "fifo.wav");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), "open recording: not a regular file");

  auto directory = read_wav_samples(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), "open recording: not a regular file");

  // No samples at all is an empty recording, not a failure.
  write_file(dir / "empty.wav", wav_bytes(kPcm, 2, 44100, 16, ""));
  auto empty = read_wav_samples(dir / "empty.wav");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace qm::stt
