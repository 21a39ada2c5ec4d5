#pragma once
// Voice notes as text, on this machine: the audio converted to a 16 kHz mono WAV by ffmpeg (or
// GStreamer), then the speech helper run once on it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qm-base/expected.hpp"
#include "qm-base/result.hpp"
#include "qm-config/paths.hpp"
#include "qm-config/settings.hpp"

namespace qm::hub {

class Transcriber {
 public:
  virtual ~Transcriber() = default;
  // The words of the audio file (only read; the caller deletes it), or a text for the person.
  // Blocks for the conversion and the recognition.
  [[nodiscard]] virtual qm::base::Result<std::string> transcribe(const std::string& audio,
                                                                 const std::string& mime) = 0;
};

// How long each child may run.
struct VoiceLimits {
  std::chrono::seconds convert{60};
  std::chrono::seconds recognise{300};
};

// Told after each note: nothing when it was read, else why not, in more words than the chat gets
// (the speech helper's own reason, for the log).
using VoiceWatch = std::function<void(const std::optional<std::string>& failure)>;

// The speech helper `qm-stt`, run once per note; immutable, so notes may be transcribed at once.
class SpeechHelper final : public Transcriber {
 public:
  SpeechHelper(std::string stt, std::string model, std::string device, std::string data_dir, VoiceLimits limits = {},
               VoiceWatch watch = {})
      : stt_(std::move(stt)),
        model_(std::move(model)),
        device_(std::move(device)),
        data_dir_(std::move(data_dir)),
        limits_(limits),
        watch_(std::move(watch)) {}
  [[nodiscard]] qm::base::Result<std::string> transcribe(const std::string& audio, const std::string& mime) override;

  const std::string& stt() const noexcept { return stt_; }
  const std::string& model() const noexcept { return model_; }
  const std::string& device() const noexcept { return device_; }
  const std::string& data_dir() const noexcept { return data_dir_; }

 private:
  const std::string stt_;
  const std::string model_;
  const std::string device_;
  const std::string data_dir_;  // the temporary WAV files, one per note
  const VoiceLimits limits_;
  const VoiceWatch watch_;

  qm::base::Result<std::string> transcribe_once(const std::string& audio, const std::string& mime, std::string& why);
};

// The transcriber of the hub, or why there is none (voice notes switched off, no helper, no model).
[[nodiscard]] qm::base::expected<std::shared_ptr<Transcriber>, std::string> start_voice(
    const qm::config::Settings& settings, const qm::config::Paths& paths, VoiceWatch watch = {});

// The helper runs outside the workers' sandbox, so it comes only from where a worker cannot put
// it: QM_STT_BIN, when set, decides alone and must be an absolute path root alone can change;
// else `qm-stt` beside this program; else the first in a folder of PATH that root alone can
// change (base::locate_trusted_program). Nothing when there is none; why, when one was refused.
[[nodiscard]] qm::base::Result<std::optional<std::string>> find_stt_helper();
// hub.voice.model_file decides alone; else the dictation model by name in the model
// directories; else the smallest "ggml-*.bin" there that is no voice-activity model.
[[nodiscard]] std::optional<std::string> find_speech_model(const qm::config::Settings& settings,
                                                           const qm::config::Paths& paths);
// The audio as a 16 kHz mono 16-bit WAV at `output`.
[[nodiscard]] qm::base::Result<void> convert_audio(const std::string& input, const std::string& output,
                                                   std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace qm::hub
