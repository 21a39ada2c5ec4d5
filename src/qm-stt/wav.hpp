#pragma once
// WAV recordings as the engine takes them: 16 kHz mono f32 samples in -1..1. libsndfile parses
// the file; the conversion rules (scaling, mixdown, resampling) are ours.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qm-base/result.hpp"

struct SF_INFO;

namespace qm::stt {

using Samples = std::vector<float>;

inline constexpr std::uint32_t kSampleRate = 16000;

// The whole recording. Failures read "open recording: {}" or "read recording: {}".
[[nodiscard]] qm::base::Result<Samples> read_wav_samples(const std::string& path);
// The same from WAV bytes held in memory (the built-in test clip).
[[nodiscard]] qm::base::Result<Samples> read_wav_bytes(std::string_view bytes);

// Linear interpolation to 16 kHz, no filtering: round(n x 16000 / rate) samples, rounded half
// away from zero. Rate 16000 or 0 keeps the samples as they are.
Samples resample_to_16k(std::span<const float> mono, std::uint32_t rate);

// The mean of each frame's channels. A last, incomplete frame is divided by the full count too;
// 0 channels count as 1.
Samples mix_down(std::span<const float> interleaved, std::uint32_t channels);

// The format of an open recording as its header gives it.
struct WavFormat {
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
  int subtype = 0;           // libsndfile's SF_FORMAT_SUBMASK part
  std::uint64_t frames = 0;  // whole frames the reader hands out
  // Samples of the data chunk as its size field states them (may exceed what the file holds);
  // none when the header could not be walked.
  std::optional<std::uint64_t> declared_samples;
  std::uint32_t tail_samples = 0;  // samples of an incomplete last frame after the whole frames
};

// One open WAV source over libsndfile: a file (read through the descriptor this opened) or
// bytes in memory.
class WavFile {
 public:
  [[nodiscard]] static qm::base::Result<WavFile> open(const std::string& path);
  [[nodiscard]] static qm::base::Result<WavFile> open_bytes(std::string_view bytes);
  WavFile(WavFile&&) noexcept;
  WavFile& operator=(WavFile&&) noexcept;
  ~WavFile();

  const WavFormat& format() const noexcept { return format_; }
  // Up to `frames` whole frames of interleaved samples scaled to -1..1 (8-bit re-centred,
  // 16-bit / 32768, other integer widths / 2^(bits-1), floats as stored); fewer at the end.
  [[nodiscard]] qm::base::Result<std::size_t> read_frames(float* out, std::size_t frames);
  // The samples of an incomplete last frame, scaled the same way (empty when there is none).
  [[nodiscard]] qm::base::Result<Samples> read_tail();

 private:
  struct State;
  explicit WavFile(std::unique_ptr<State> s);
  [[nodiscard]] static qm::base::Result<WavFile> finish_open(std::unique_ptr<State> s, const SF_INFO& info);
  std::unique_ptr<State> s_;
  WavFormat format_;
};

// The streaming form of the conversion: the same samples as read_wav_samples, a block at a time,
// so that a long recording in any format need not be held whole.
class WavConverter {
 public:
  [[nodiscard]] static qm::base::Result<WavConverter> open(const std::string& path);
  [[nodiscard]] static qm::base::Result<WavConverter> open_bytes(std::string_view bytes);

  // Appends the 16 kHz mono samples of the next block to out; false once the recording is used
  // up (nothing appended then).
  [[nodiscard]] qm::base::Result<bool> next(Samples& out);
  // How many samples the whole conversion gives, as far as the header tells.
  std::uint64_t expected_samples() const noexcept;

 private:
  explicit WavConverter(WavFile file);

  WavFile file_;
  std::uint32_t channels_;
  double ratio_;  // output per input sample; 0 when the rate is kept
  std::vector<float> frames_;
  Samples mono_;
  Samples pending_;            // input samples from index base_ on that outputs still need
  std::uint64_t base_ = 0;     // input index of pending_[0]
  std::uint64_t seen_ = 0;     // input samples so far
  std::uint64_t produced_ = 0;  // output samples so far
  bool done_ = false;

  void resample(Samples& out, bool last);
};

}  // namespace qm::stt
