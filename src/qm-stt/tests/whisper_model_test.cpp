// The cached whisper.cpp build with our generated random-weight models and the built-in clip:
// the models load, and a transcription pass and a voice-activity pass run to their end. What the
// random models hear is not looked at.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <whisper.h>

#include <cstring>
#include <vector>

#include "qm-stt/ggml_runtime.hpp"
#include "qm-stt/test_clip.hpp"
#include "test_support.hpp"

namespace qm::stt {
namespace {

// Little-endian 32-bit read; the top byte is widened to unsigned before the shift by 24 so it
// cannot reach the sign bit of int.
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
// Little-endian 16-bit read; the caller keeps at + 1 inside the span.
std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
// A view of the four bytes at `at`; the caller keeps at + 4 inside the span.
std::string_view tag_at(std::span<const std::uint8_t> b, std::size_t at) {
  return {reinterpret_cast<const char*>(b.data()) + at, 4};
}

// The stated sizes agree: the RIFF size 96036 is 36 plus the data size 96000, and 96000 bytes at 2
// bytes a sample make 48000 samples, which is three seconds at 16 kHz.
TEST(TestClip, PlainWavOfThreeSeconds) {
  auto clip = builtin_test_clip();
  ASSERT_EQ(clip.size(), kTestClipBytes);
  EXPECT_EQ(tag_at(clip, 0), "RIFF");
  EXPECT_EQ(u32_at(clip, 4), 96036u);
  EXPECT_EQ(tag_at(clip, 8), "WAVE");
  EXPECT_EQ(tag_at(clip, 12), "fmt ");
  EXPECT_EQ(u32_at(clip, 16), 16u);
  EXPECT_EQ(u16_at(clip, 20), 1u);       // PCM
  EXPECT_EQ(u16_at(clip, 22), 1u);       // mono
  EXPECT_EQ(u32_at(clip, 24), 16000u);   // samples per second
  EXPECT_EQ(u32_at(clip, 28), 32000u);   // bytes per second
  EXPECT_EQ(u16_at(clip, 32), 2u);       // block alignment
  EXPECT_EQ(u16_at(clip, 34), 16u);      // bits per sample
  EXPECT_EQ(tag_at(clip, 36), "data");
  EXPECT_EQ(u32_at(clip, 40), 96000u);
  // The program holds the file that is kept with the sources, byte for byte.
  std::string file = testing::read_file(testing::source_dir() + "/src/qm-stt/assets/test_clip.wav");
  // The size is compared first, so memcmp never reads past the shorter buffer.
  EXPECT_TRUE(file.size() == clip.size() && std::memcmp(file.data(), clip.data(), clip.size()) == 0);
}

// Skips the 44-byte header and scales each signed 16-bit sample by 1/32768; the at + 1 bound stops
// before a lone trailing byte.
std::vector<float> clip_samples() {
  auto clip = builtin_test_clip();
  std::vector<float> pcm;
  for (std::size_t at = 44; at + 1 < clip.size(); at += 2)
    pcm.push_back(static_cast<float>(static_cast<std::int16_t>(u16_at(clip, at))) / 32768.0f);
  return pcm;
}

TEST(WhisperBuild, VersionOfTheLibraryInUse) {
  EXPECT_EQ(whisper_build_version(), whisper_version());
}

class WhisperModel : public ::testing::Test {
 protected:
  // Runs once for the suite: the log hooks go in before the CPU plugins load, and any problem in
  // loading them fails the setup.
  static void SetUpTestSuite() {
    install_log_hooks();
    auto load = load_plugins_once(std::string(QM_GGML_CACHED_DIR) + "/cpu");
    ASSERT_THAT(load.problems, ::testing::IsEmpty());
  }
};

TEST_F(WhisperModel, LoadsAndTranscribesTheClip) {
  auto pcm = clip_samples();
  ASSERT_EQ(pcm.size(), 48000u);
  // Each model file, paired with what whisper_is_multilingual must report for it.
  const std::pair<const char*, bool> models[] = {{"ggml-tiny-random.en.bin", false}, {"ggml-tiny-random.bin", true}};
  for (const auto& [file, multilingual] : models) {
    std::string path = std::string(QM_STT_TEST_MODELS) + "/" + file;
    whisper_context_params cparams = whisper_context_default_params();
    // Keeps the run on the CPU plugin loaded in setup.
    cparams.use_gpu = false;
    whisper_context* ctx = whisper_init_from_file_with_params_no_state(path.c_str(), cparams);
    ASSERT_NE(ctx, nullptr) << path;
    EXPECT_EQ(whisper_is_multilingual(ctx) != 0, multilingual) << path;
    // The state is made apart from the context and is freed before it.
    whisper_state* state = whisper_init_state(ctx);
    ASSERT_NE(state, nullptr) << path;

    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.n_threads = 2;
    params.language = "en";
    params.print_progress = false;
    // Starts at -1, so if the callback never fires the check for 100 fails.
    int progress = -1;
    // A lambda with no captures converts to the C callback pointer; the progress value reaches it
    // through the user-data pointer.
    params.progress_callback = [](whisper_context*, whisper_state*, int p, void* seen) { *static_cast<int*>(seen) = p; };
    params.progress_callback_user_data = &progress;
    EXPECT_EQ(whisper_full_with_state(ctx, state, params, pcm.data(), static_cast<int>(pcm.size())), 0) << path;
    // Only a non-negative count is checked, since the text from random weights is not examined.
    EXPECT_GE(whisper_full_n_segments_from_state(state), 0);
    EXPECT_EQ(progress, 100) << path;

    whisper_free_state(state);
    whisper_free(ctx);
  }
}

TEST_F(WhisperModel, VoiceActivityModelRuns) {
  auto pcm = clip_samples();
  whisper_vad_context_params vparams = whisper_vad_default_context_params();
  vparams.n_threads = 2;
  vparams.use_gpu = false;
  std::string path = std::string(QM_STT_TEST_MODELS) + "/ggml-tiny-random-vad.bin";
  // The VAD model also loads on the CPU with two threads.
  whisper_vad_context* vad = whisper_vad_init_from_file_with_params(path.c_str(), vparams);
  ASSERT_NE(vad, nullptr) << path;
  whisper_vad_segments* segments =
      whisper_vad_segments_from_samples(vad, whisper_vad_default_params(), pcm.data(), static_cast<int>(pcm.size()));
  ASSERT_NE(segments, nullptr);
  // As with transcription, only that the pass ran to its end is checked.
  EXPECT_GE(whisper_vad_segments_n_segments(segments), 0);
  whisper_vad_free_segments(segments);
  whisper_vad_free(vad);
}

}  // namespace
}  // namespace qm::stt
