#pragma once
// Long recordings read a chunk at a time, cut at the quietest place near the wanted length, so
// that an hour of speech is never held whole.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "qm-stt/wav.hpp"

namespace qm::stt {

// Cuts are searched with windows of 0.2 s at steps of 0.05 s; a rest this short is handed out whole.
inline constexpr std::size_t kCutWindow = 3200;
inline constexpr std::size_t kCutStep = 800;
inline constexpr std::size_t kShortestCut = 6400;

struct RecordingChunks {
  Samples buffer;            // read but not yet handed out; never beyond target + slack
  WavFile reader;            // positioned after the samples read so far
  std::uint64_t read = 0;    // samples taken from the file so far
  std::uint64_t total = 0;   // samples in the file, as its header states
  bool ended = false;        // the file is used up, or gave fewer samples than asked for
};

// Chunked reading only for 16 kHz mono 16-bit files longer than `seconds`; none means: read the
// file whole with read_wav_samples.
[[nodiscard]] qm::base::Result<std::optional<RecordingChunks>> open_long_recording(
    const std::string& path, std::uint32_t seconds);

// The next chunk of about `target` samples (cut within `slack` of it), or none once the recording
// is used up.
[[nodiscard]] qm::base::Result<std::optional<Samples>> read_recording_chunks(RecordingChunks& chunks,
                                                                                           std::size_t target,
                                                                                           std::size_t slack);

}  // namespace qm::stt
