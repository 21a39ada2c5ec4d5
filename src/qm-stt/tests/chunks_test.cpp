// Long recordings in chunks: when chunking starts, where the cuts fall, the end of a short file
// and the bound on what is held.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "qm-stt/chunks.hpp"
#include "test_support.hpp"
#include "wav_files.hpp"

namespace qm::stt {
namespace {

using namespace qm::stt::testing;
using qm::testing::TempDir;
using qm::testing::write_file;

constexpr std::uint32_t kLimitSeconds = 900;
constexpr std::size_t kTarget = 9'600'000;
constexpr std::size_t kSlack = 480'000;

RecordingChunks open_chunked(const std::string& path, std::uint32_t seconds) {
  auto r = open_long_recording(path, seconds);
  if (!r) throw std::runtime_error(r.error());
  if (!*r) throw std::runtime_error(path + " was not chunked");
  return std::move(**r);
}

// Every chunk's length, in order, checking the buffer after each call.
std::vector<std::size_t> chunk_lengths(RecordingChunks& c, std::size_t target, std::size_t slack,
                                       Samples* all = nullptr) {
  std::vector<std::size_t> lengths;
  for (;;) {
    auto chunk = read_recording_chunks(c, target, slack);
    if (!chunk) throw std::runtime_error(chunk.error());
    EXPECT_LE(c.buffer.capacity(), target + slack);
    if (!*chunk) break;
    lengths.push_back((*chunk)->size());
    if (all) all->insert(all->end(), (*chunk)->begin(), (*chunk)->end());
  }
  return lengths;
}

TEST(LongRecording, WholeReadUpToTheLimitChunkedOneSamplePast) {
  TempDir dir;
  write_silence(dir / "exact.wav", 14'400'000);
  auto exact = open_long_recording(dir / "exact.wav", kLimitSeconds);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_FALSE(exact->has_value());

  write_silence(dir / "over.wav", 14'400'001);
  auto over = open_long_recording(dir / "over.wav", kLimitSeconds);
  ASSERT_TRUE(over) << over.error();
  ASSERT_TRUE(over->has_value());
  EXPECT_EQ((*over)->total, 14'400'001u);
  EXPECT_EQ((*over)->read, 0u);
  EXPECT_FALSE((*over)->ended);
  EXPECT_TRUE((*over)->buffer.empty());

  // Only 16 kHz mono 16-bit files are chunked; others are read whole whatever their length.
  write_file(dir / "stereo.wav", wav_bytes(kPcm, 2, 16000, 16, pcm16(std::vector<std::int16_t>(4000))));
  write_file(dir / "rate.wav", wav_bytes(kPcm, 1, 8000, 16, pcm16(std::vector<std::int16_t>(4000))));
  write_file(dir / "float.wav", wav_bytes(kFloat, 1, 16000, 32, f32(std::vector<float>(4000))));
  for (const char* name : {"stereo.wav", "rate.wav", "float.wav"}) {
    auto r = open_long_recording(dir / name, 0);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->has_value()) << name;
  }
  auto missing = open_long_recording(dir / "none.wav", kLimitSeconds);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "open recording: No such file or directory (os error 2)");
}

// An hour of silence: every energy is 0, so every cut is the candidate nearest the target, and
// no more than target + slack samples are ever held.
TEST(LongRecording, HourOfSilenceCutsAtTheTargetWithinTheBound) {
  TempDir dir;
  write_silence(dir / "hour.wav", 3600ull * 16000);
  RecordingChunks c = open_chunked(dir / "hour.wav", kLimitSeconds);
  const auto lengths = chunk_lengths(c, kTarget, kSlack);
  EXPECT_EQ(lengths, std::vector<std::size_t>(6, kTarget));
  EXPECT_EQ(c.read, 3600ull * 16000);
  EXPECT_TRUE(c.ended);

  // Not a whole number of chunks: the rest after the last cut, however short, comes last.
  write_silence(dir / "odd.wav", 20'000'000);
  RecordingChunks odd = open_chunked(dir / "odd.wav", kLimitSeconds);
  EXPECT_EQ(chunk_lengths(odd, kTarget, kSlack), (std::vector<std::size_t>{kTarget, kTarget, 800'000}));
}

std::vector<std::int16_t> noise(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(-16000, 16000);
  std::vector<std::int16_t> out(n);
  for (auto& s : out) s = static_cast<std::int16_t>(dist(rng));
  return out;
}

TEST(LongRecording, QuietGapInTheBandMovesTheCut) {
  TempDir dir;
  // target 16000, slack 4000: windows start at 12000, 12800, ... 16800 (the buffer's end limits
  // the band). A silent window at 12800 puts the cut at its middle, 14400.
  std::vector<std::int16_t> samples = noise(40000, 1);
  for (std::size_t i = 12800; i < 12800 + kCutWindow; ++i) samples[i] = 0;
  write_file(dir / "gap.wav", wav_bytes(kPcm, 1, 16000, 16, pcm16(samples)));
  RecordingChunks c = open_chunked(dir / "gap.wav", 1);
  Samples all;
  const auto lengths = chunk_lengths(c, 16000, 4000, &all);
  ASSERT_FALSE(lengths.empty());
  EXPECT_EQ(lengths[0], 14400u);
  // Nothing lost or repeated across the cuts.
  ASSERT_EQ(all.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(all[i], samples[i] / 32768.0f) << i;

  // Without the gap, noise decides, but the cut stays in the band.
  write_file(dir / "noise.wav", wav_bytes(kPcm, 1, 16000, 16, pcm16(noise(40000, 2))));
  RecordingChunks n = open_chunked(dir / "noise.wav", 1);
  auto first = read_recording_chunks(n, 16000, 4000);
  ASSERT_TRUE(first && *first);
  EXPECT_GE((*first)->size(), 13600u);
  EXPECT_LE((*first)->size(), 18400u);
  EXPECT_NE((*first)->size(), 14400u);
}

TEST(LongRecording, HeaderPromisingMoreThanTheFileHoldsEndsWithTheRest) {
  TempDir dir;
  const std::vector<std::int16_t> samples = noise(30000, 3);
  write_file(dir / "cut.wav", wav_bytes(kPcm, 1, 16000, 16, pcm16(samples), 50000 * 2));
  RecordingChunks c = open_chunked(dir / "cut.wav", 1);
  EXPECT_EQ(c.total, 50000u);
  Samples all;
  chunk_lengths(c, 16000, 4000, &all);
  EXPECT_TRUE(c.ended);
  EXPECT_EQ(c.read, 30000u);
  ASSERT_EQ(all.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(all[i], samples[i] / 32768.0f) << i;
}

TEST(LongRecording, ShortRestIsHandedOutWhole) {
  TempDir dir;
  // Small target and slack: 6400 samples or fewer are never cut.
  write_file(dir / "short.wav", wav_bytes(kPcm, 1, 16000, 16, pcm16(noise(20000, 4))));
  RecordingChunks c = open_chunked(dir / "short.wav", 1);
  const auto lengths = chunk_lengths(c, 3000, 1000);
  std::size_t sum = 0;
  for (std::size_t l : lengths) sum += l;
  EXPECT_EQ(sum, 20000u);
  for (std::size_t l : lengths) EXPECT_LE(l, 4000u);
}

}  // namespace
}  // namespace qm::stt
