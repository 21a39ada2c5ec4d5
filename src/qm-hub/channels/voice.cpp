#include "qm-hub/channels/voice.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>

#include "qm-base/files.hpp"
#include "qm-base/subprocess.hpp"
#include "qm-base/trusted_program.hpp"
#include "qm-base/utf8.hpp"
#include "qm-hub/util/random.hpp"
#include "qm-proto/json_reader.hpp"

namespace qm::hub {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kOutputLimit = 4u << 20;
constexpr std::size_t kErrorLimit = 64u << 10;
constexpr std::string_view kTooLong = "took too long";
// gst-launch can stay up for good after it has reported that it cannot read a stream (an error
// while prerolling: about one run in fifteen on a file of no known type), so its report settles it.
constexpr std::string_view kGstreamerFailed = "ERROR:";

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct ChildRun {
  bool success = false;
  std::string output;  // standard output, empty when it is not UTF-8
  std::string said;    // the last line of its standard error, when kept and UTF-8
};

// The last line with something on it.
std::string last_line(std::string_view text) {
  std::string_view rest = qm::base::trim_white_space(text);
  const auto newline = rest.find_last_of('\n');
  if (newline != std::string_view::npos) rest = rest.substr(newline + 1);
  return std::string(qm::base::trim_white_space(rest));
}

enum class Errors { dropped, kept };

// A child with nothing on its standard input and its output bounded; killed with its group at
// the limit. Its standard error is dropped unless kept, or `failed_on` is given: once that shows
// there, the child has failed and gets a moment to end.
qm::base::Result<ChildRun> run_with_deadline(std::vector<std::string> argv, std::chrono::seconds limit,
                                             std::string_view failed_on = {}, Errors errors = Errors::dropped) {
  qm::base::RunSpec job;
  job.spawn.argv = std::move(argv);
  job.spawn.in = qm::base::StdStream::null;
  job.spawn.out = qm::base::StdStream::pipe;
  job.spawn.err = failed_on.empty() && errors == Errors::dropped ? qm::base::StdStream::null
                                                                 : qm::base::StdStream::pipe;
  job.output_limit = kOutputLimit;
  job.error_limit = kErrorLimit;
  job.deadline = qm::base::Deadline::after(limit);
  job.settle_on = std::string(failed_on);
  auto ran = qm::base::run(job);
  if (!ran) return qm::base::unexpected(ran.error());
  if (ran->timed_out) return qm::base::unexpected(std::string(kTooLong));
  ChildRun out;
  out.success = ran->status.success() && !ran->settled;
  if (qm::base::valid_utf8(ran->out)) out.output = std::move(ran->out);
  if (errors == Errors::kept && qm::base::valid_utf8(ran->err)) out.said = last_line(ran->err);
  return out;
}

// Removes the file when the scope ends, whatever the outcome.
struct RemovedAtEnd {
  std::string path;
  ~RemovedAtEnd() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

std::string words_of(const qm::proto::Value& answer) {
  const auto* runs = answer.find("runs");
  if (!runs || !runs->is_array() || runs->as_array().empty()) return {};
  const auto* text = runs->as_array().front().find("text");
  if (!text || !text->is_string()) return {};
  return std::string(qm::base::trim_white_space(text->as_string()));
}

}  // namespace

qm::base::Result<void> convert_audio(const std::string& input, const std::string& output, std::chrono::seconds limit) {
  // The converters run outside the workers' sandbox: only from folders root alone can change.
  auto ffmpeg = qm::base::locate_trusted_program("ffmpeg");
  if (ffmpeg && *ffmpeg) {
    auto ran = run_with_deadline({**ffmpeg, "-nostdin", "-y", "-v", "error", "-protocol_whitelist", "file", "-i", input,
                                  "-ar", "16000", "-ac", "1", "-f", "wav", output},
                                 limit);
    if (!ran) return qm::base::unexpected(ran.error());
    if (!ran->success) return qm::base::unexpected(std::string("ffmpeg could not read that audio"));
    return {};
  }
  auto gst = qm::base::locate_trusted_program("gst-launch-1.0");
  if (gst && *gst) {
    auto ran = run_with_deadline({**gst, "-q", "filesrc", "location=" + input, "!", "decodebin", "!", "audioconvert",
                                  "!", "audioresample", "!", "audio/x-raw,rate=16000,channels=1,format=S16LE", "!",
                                  "wavenc", "!", "filesink", "location=" + output},
                                 limit, kGstreamerFailed);
    if (!ran) return qm::base::unexpected(ran.error());
    if (!ran->success || !is_regular_file(output))
      return qm::base::unexpected(std::string("GStreamer could not read that audio"));
    return {};
  }
  // Found only where others than root could have put them: say which was refused and why.
  if (!ffmpeg) return qm::base::unexpected(std::move(ffmpeg).error());
  if (!gst) return qm::base::unexpected(std::move(gst).error());
  return qm::base::unexpected(
      std::string("voice notes need ffmpeg or GStreamer on this machine, and neither is installed"));
}

qm::base::Result<std::string> SpeechHelper::transcribe(const std::string& audio, const std::string& mime) {
  std::string why;  // what the log gets beyond the words the chat gets
  auto words = transcribe_once(audio, mime, why);
  if (watch_) watch_(words ? std::nullopt : std::optional<std::string>(why.empty() ? words.error() : why));
  return words;
}

qm::base::Result<std::string> SpeechHelper::transcribe_once(const std::string& audio, const std::string&,
                                                            std::string& why) {
  if (auto made = qm::base::create_dirs(data_dir_, 0777); !made) return qm::base::unexpected(made.error().text);
  const RemovedAtEnd wav{(fs::path(data_dir_) / (random_token(6) + ".wav")).string()};
  if (auto converted = convert_audio(audio, wav.path, limits_.convert); !converted)
    return qm::base::unexpected(converted.error());
  auto ran = run_with_deadline({stt_, "transcribe", "--model", model_, "--wav", wav.path, "--device", device_, "--json",
                                "--data-dir", data_dir_},
                               limits_.recognise, {}, Errors::kept);
  if (!ran) return qm::base::unexpected(ran.error());
  if (!ran->success) {
    const std::string failed = "the speech helper failed";
    why = ran->said.empty() ? failed + " and said nothing" : fmt::format("{}: {}", failed, ran->said);
    return qm::base::unexpected(failed);
  }
  auto answer = qm::proto::json_value_from_str(qm::base::trim_white_space(ran->output));
  if (!answer) return qm::base::unexpected(std::string("the speech helper's answer was not readable"));
  std::string words = words_of(*answer);
  if (words.empty()) return qm::base::unexpected(std::string("no words were heard"));
  return words;
}

qm::base::Result<std::optional<std::string>> find_stt_helper() {
  // It runs outside the workers' sandbox, so it is taken only where a worker cannot have put it.
  if (const char* set = std::getenv("QM_STT_BIN"); set && *set) {
    if (!qm::base::valid_utf8(set)) return qm::base::fail(std::string("QM_STT_BIN is not valid text"));
    if (*set != '/') return qm::base::fail(fmt::format("QM_STT_BIN must be an absolute path, not {}", set));
    return qm::base::locate_trusted_program(set);
  }
  // The hub's own folder: a worker sees it read-only, and whoever can write it can change the hub.
  if (auto self = qm::base::own_executable()) {
    const std::string beside = (fs::path(*self).parent_path() / "qm-stt").string();
    if (is_regular_file(beside) && ::access(beside.c_str(), X_OK) == 0) return std::optional<std::string>(beside);
  }
  return qm::base::locate_trusted_program("qm-stt");
}

std::optional<std::string> find_speech_model(const qm::config::Settings& settings, const qm::config::Paths& paths) {
  const std::string& named_file = settings.hub.voice.model_file;
  if (!named_file.empty()) return is_regular_file(named_file) ? std::optional<std::string>(named_file) : std::nullopt;

  std::vector<std::string> dirs{paths.models_dir()};
  dirs.insert(dirs.end(), settings.models.extra_dirs.begin(), settings.models.extra_dirs.end());
  if (const std::string& name = settings.dictation.model; !name.empty()) {
    for (const auto& dir : dirs) {
      std::string path = (fs::path(dir) / fmt::format("ggml-{}.bin", name)).string();
      if (is_regular_file(path)) return path;
    }
  }

  struct Candidate {
    uint64_t size = 0;
    fs::path path;
  };
  std::vector<Candidate> candidates;
  for (const auto& dir : dirs) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.starts_with("ggml-") || !name.ends_with(".bin")) continue;
      // Voice-activity models share the prefix but hear no words.
      if (name.find("silero") != std::string::npos || name.find("vad") != std::string::npos) continue;
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      candidates.push_back({static_cast<uint64_t>(st.st_size), it->path()});
    }
  }
  if (candidates.empty()) return std::nullopt;
  auto best = std::min_element(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.size != b.size ? a.size < b.size : a.path < b.path;
  });
  return best->path.string();
}

qm::base::expected<std::shared_ptr<Transcriber>, std::string> start_voice(const qm::config::Settings& settings,
                                                                         const qm::config::Paths& paths,
                                                                         VoiceWatch watch) {
  if (!settings.hub.voice.enabled)
    return qm::base::unexpected(std::string("voice notes are switched off (hub.voice.enabled)"));
  auto stt = find_stt_helper();
  if (!stt) return qm::base::unexpected(std::move(stt).error());
  if (!*stt) return qm::base::unexpected(std::string("qm-stt (the speech helper) was not found"));
  auto model = find_speech_model(settings, paths);
  if (!model)
    return qm::base::unexpected(std::string("no speech model was found: download one in Quellmark's settings"));
  return std::shared_ptr<Transcriber>(std::make_shared<SpeechHelper>(
      std::move(**stt), std::move(*model), settings.hub.voice.device,
      (fs::path(paths.hub_data_dir()) / "stt").string(), VoiceLimits{}, std::move(watch)));
}

}  // namespace qm::hub
