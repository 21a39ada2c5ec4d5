/*
 * Loads a whisper.cpp model onto a chosen ggml device and transcribes 16 kHz float samples with
 * it. A load opens the model file once, rejects non-regular files and weight types the library
 * cannot run, and feeds whisper.cpp through a descriptor-backed reader. It then makes one decoding
 * state and, for a GPU, confirms from whisper.cpp's log that the requested backend was used. A
 * transcription may first cut the audio down to voiced spans with a VAD model. It then runs one
 * greedy pass under the engine's state mutex, with an abort callback for cancellation, the
 * deadline and injected test faults, and builds the text and segments from the state. A pass that
 * ends by exception leaves the state marked broken, so every later pass is refused.
 */
#include "qm-stt/engine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <ggml-backend.h>
#include <whisper.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <thread>
#include <utility>

#include "qm-base/fd.hpp"
#include "qm-base/message_text.hpp"
#include "qm-base/os_error.hpp"
#include "qm-base/utf8.hpp"
#include "qm-stt/log.hpp"

namespace qm::stt {

using base::fail;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "qm_stt::engine";
constexpr std::string_view kModule = "qm_stt::engine";
constexpr std::string_view kBlankMarker = "[BLANK_AUDIO]";

constexpr LogSite log_at{kTarget, kModule};

// A negative difference counts as 0.
std::uint64_t ms_since(Clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::string trimmed(std::string_view s) { return std::string(base::trim_white_space(s)); }

// whisper.cpp tells why a call failed only in its log: the first problem line it wrote since
// the mark, else the fallback.
std::string binding_error(std::uint64_t mark, std::string fallback) {
  for (auto& line : log_lines_since(mark)) {
    if (is_problem_line(line)) return std::move(line);
  }
  return fallback;
}

// Used by injected faults that must not return; the thread sleeps in one-hour steps until the
// process ends.
[[noreturn]] void sleep_forever() {
  for (;;) std::this_thread::sleep_for(3600s);
}

}  // namespace

// Cancelled and timed-out errors have fixed texts; only a failure carries its own.
std::string EngineError::message() const {
  switch (kind) {
    case Kind::cancelled: return "cancelled";
    case Kind::timed_out: return "it ran past its time limit";
    case Kind::failed: break;
  }
  return text;
}

// Calls into whisper.cpp go through this object, and a load seam can install a different binding
// in its place.
int WhisperBinding::full_with_state(whisper_context* ctx, whisper_state* state, const whisper_full_params& params,
                                    const float* samples, int count) const {
  return whisper_full_with_state(ctx, state, params, samples, count);
}

whisper_vad_context* WhisperBinding::vad_init(const char* path, const whisper_vad_context_params& params) const {
  return whisper_vad_init_from_file_with_params(path, params);
}

// Holds the two routines that set and read the Engine's private members directly; engine_load, its
// testing variant and engine_transcribe all go through it.
struct EngineAccess {
  [[nodiscard]] static qm::base::expected<EngineRun, EngineError> transcribe(Engine& engine,
                                                                             std::span<const float> samples,
                                                                             std::string_view language,
                                                                             std::string_view prompt, bool vad,
                                                                             const RunControl& control);
  static qm::base::Result<EngineRef> load(const std::string& model_path, const std::string& model_id,
                                          const DeviceInfo& device, std::int32_t threads,
                                          const std::optional<std::string>& vad_model, Fault fault,
                                          const testing::LoadSeam* seam);
};

// The state is freed before the context it was made from.
Engine::~Engine() {
  if (state_ != nullptr) whisper_free_state(state_);
  if (ctx_ != nullptr) whisper_free(ctx_);
}

// --- The model file ------------------------------------------------------------------------

namespace {

// Compared with the file's first four bytes read little-endian. A file that does not start with it
// is not checked further here.
constexpr std::uint32_t kGgmlMagic = 0x67676d6c;
constexpr std::size_t kHeaderBytes = 48;  // magic, ten hyper-parameters, the weight type

// Reads a little-endian 32-bit value at byte offset at. The caller must ensure at + 4 fits within
// b.
std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// The weight types whisper.cpp 1.9.1 maps without aborting (ggml_ftype_to_ggml_type asserts on
// every other value, 4 included), F32 (0) apart: with it the loader makes the convolution
// kernels F32 as well, and ggml's CPU convolution aborts on those.
bool weight_type_runs(std::int32_t kind) { return kind == 1 || kind == 2 || kind == 3 || (kind >= 7 && kind <= 27); }

// A header that is too short or has another magic passes, leaving the file for whisper.cpp to
// judge. The weight type is the 32-bit field at offset 44, after the magic and ten four-byte
// hyper-parameters. Example: a field of 2001 gives kind 1, which runs; kind 0 gets its own
// message; kind 4 is reported as unknown.
[[nodiscard]] qm::base::Result<void> check_header_bytes(std::string_view header, const std::string& shown) {
  if (header.size() < kHeaderBytes || le32(header, 0) != kGgmlMagic) return {};
  auto ftype = static_cast<std::int32_t>(le32(header, 44));
  // The loader reads the weight type modulo the quantisation-version factor, as C does.
  std::int32_t kind = ftype % 1000;
  if (kind == 0)
    return fail(fmt::format("{}: its weights are F32, which whisper.cpp {} cannot run (the CPU convolution needs F16 "
                            "kernels); use an F16 or quantized model",
                            shown, whisper_build_version()));
  if (!weight_type_runs(kind)) return fail(fmt::format("{}: unknown weight type {}", shown, ftype));
  return {};
}

// The model file, opened once: checked through this descriptor and read by whisper.cpp from it,
// so the file checked is the file loaded.
struct ModelFile {
  base::UniqueFd fd;
  // A 64 KiB buffer in which at..len is the part not yet handed out. eof is set once a read
  // returns 0 or fails.
  char buf[1 << 16];
  std::size_t at = 0;
  std::size_t len = 0;
  bool eof = false;

  // whisper.cpp's read callback. It serves bytes from the buffer and refills the buffer for small
  // requests. Once the buffer is drained, it reads a request at least as large as the buffer
  // straight into the output. EINTR is retried, and end of file or an error ends the loop.
  static size_t read(void* ctx, void* output, size_t size) {
    auto* f = static_cast<ModelFile*>(ctx);
    auto* out = static_cast<char*>(output);
    std::size_t done = 0;
    while (done < size) {
      if (f->at == f->len) {
        if (f->eof) break;
        // Large reads go straight into the tensor; small ones through the buffer.
        if (size - done >= sizeof(f->buf)) {
          ssize_t n = ::read(f->fd.get(), out + done, size - done);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {
            f->eof = true;
            break;
          }
          done += static_cast<std::size_t>(n);
          continue;
        }
        ssize_t n = ::read(f->fd.get(), f->buf, sizeof(f->buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          f->eof = true;
          break;
        }
        f->at = 0;
        f->len = static_cast<std::size_t>(n);
      }
      std::size_t take = std::min(size - done, f->len - f->at);
      std::memcpy(out + done, f->buf + f->at, take);
      f->at += take;
      done += take;
    }
    // Like whisper.cpp's own stream reader, the rest of a short read stays as it was; the loader
    // finds the missing tensors by itself.
    return size;
  }
  // Reports the end only when the buffer is drained and a fresh read returns nothing. A successful
  // look-ahead fills the buffer for the next read.
  static bool at_eof(void* ctx) {
    auto* f = static_cast<ModelFile*>(ctx);
    if (f->at < f->len) return false;
    if (f->eof) return true;
    // Look ahead once so that the end is seen before the loader reads past it.
    for (;;) {
      ssize_t n = ::read(f->fd.get(), f->buf, sizeof(f->buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        f->eof = true;
        return true;
      }
      f->at = 0;
      f->len = static_cast<std::size_t>(n);
      return false;
    }
  }
  // Does nothing: the descriptor belongs to the UniqueFd and closes with the ModelFile.
  static void close(void*) {}
};

// pread at offset 0 leaves the descriptor's position untouched, so the loader still starts at byte
// 0. A short file yields fewer bytes, which check_header_bytes lets through, and a failed read
// yields an empty string.
std::string header_of(int fd) {
  char header[kHeaderBytes];
  ssize_t n;
  do {
    n = ::pread(fd, header, sizeof(header), 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? std::string(header, static_cast<std::size_t>(n)) : std::string();
}

// O_NONBLOCK keeps the open of a FIFO from hanging before fstat can reject it.
[[nodiscard]] qm::base::Result<std::unique_ptr<ModelFile>> open_model(const std::string& path) {
  auto file = std::make_unique<ModelFile>();
  file->fd = base::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file->fd) return fail(fmt::format("{}: {}", path, base::os_error_text(errno)));
  struct stat st {};
  if (::fstat(file->fd.get(), &st) != 0) return fail(fmt::format("{}: {}", path, base::os_error_text(errno)));
  // A FIFO or a device would block the loader or never end.
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("{}: not a regular file", path));
  if (auto ok = check_header_bytes(header_of(file->fd.get()), path); !ok) return fail(ok.error());
  return file;
}

}  // namespace

// The same header check by path, without keeping the file; unlike open_model it does not reject
// non-regular files.
qm::base::Result<void> check_model_header(const std::string& model_path) {
  base::UniqueFd fd(::open(model_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  // A file that does not open is whisper.cpp's to report.
  if (!fd) return {};
  return check_header_bytes(header_of(fd.get()), model_path);
}

// --- Loading -------------------------------------------------------------------------------

bool flash_attn_for(const std::optional<std::string>& setting, bool gpu) {
  // Only the exact texts "1" and "0" override the default. Unset or any other text means on for
  // the CPU and off for a GPU.
  if (setting == "1") return true;
  if (setting == "0") return false;
  return !gpu;
}

// The order matters: a backend that failed to start, or a missing GPU, is reported ahead of the
// generic message, even when a "using" line also appears.
qm::base::Result<void> check_backend_used(const std::vector<std::string>& lines, std::string_view device_id) {
  for (const auto& line : lines) {
    if (line.find("failed to initialize") != std::string::npos && line.find("backend") != std::string::npos)
      return fail(trimmed(line));
  }
  for (const auto& line : lines) {
    if (line.find("no GPU found") != std::string::npos)
      return fail("whisper.cpp found no GPU at the ordinal it was asked for");
  }
  // whisper.cpp 1.9.1 says "whisper_backend_init_gpu: using Vulkan0 backend"; the whole phrase
  // keeps Vulkan1 from passing on a line about Vulkan10.
  std::string phrase = fmt::format("using {} backend", device_id);
  for (const auto& line : lines) {
    if (line.find(phrase) != std::string::npos) return {};
  }
  return fail(fmt::format("whisper.cpp did not report using {}", device_id));
}

qm::base::Result<EngineRef> EngineAccess::load(const std::string& model_path, const std::string& model_id,
                                               const DeviceInfo& device, std::int32_t threads,
                                               const std::optional<std::string>& vad_model, Fault fault,
                                               const testing::LoadSeam* seam) {
  // Injected faults apply only to GPU loads, and gpu_load_hang never returns.
  bool gpu = device.kind != DeviceKind::cpu;
  if (gpu && fault == Fault::gpu_init)
    return fail(fmt::format("{}: injected fault: the GPU backend refused to start", device.name));
  if (gpu && fault == Fault::gpu_load_hang) sleep_forever();

  // Without a CPU back end whisper.cpp aborts the process instead of failing the load.
  if (ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU) == nullptr)
    return fail("loading the model failed: no CPU back end of ggml is loaded (are its plug-ins installed?)");

  // The mark is taken before the file opens, so only whisper.cpp lines from this load are searched
  // for errors and for the backend line.
  std::uint64_t mark = log_mark();
  auto started = Clock::now();

  auto file = open_model(model_path);
  if (!file) return fail(fmt::format("loading the model failed: {}", file.error()));

  whisper_context_params cparams = whisper_context_default_params();
  // With a test seam the GPU is not used for real, and the seam's backend_lines are checked
  // instead of the log.
  cparams.use_gpu = gpu && seam == nullptr;
  // A GPU without an ordinal, and every CPU load, uses device 0.
  cparams.gpu_device = gpu && device.gpu_ordinal ? *device.gpu_ordinal : 0;
  cparams.flash_attn = flash_attn_for(ProcessEnv().var("QM_STT_FLASH_ATTN"), gpu);
  cparams.dtw_token_timestamps = false;

  EngineRef engine(new Engine());
  Engine& e = *engine;
  whisper_model_loader loader{};
  // loader.context points into file, which must stay alive until the init call returns.
  loader.context = file->get();
  loader.read = &ModelFile::read;
  loader.eof = &ModelFile::at_eof;
  loader.close = &ModelFile::close;
  // Exceptions from whisper.cpp become load errors here, and the engine frees whatever was built
  // when it goes out of scope.
  try {
    e.ctx_ = whisper_init_with_params_no_state(&loader, cparams);
  } catch (const std::exception& ex) {
    return fail(fmt::format("loading the model failed: {}", ex.what()));
  }
  // The reader is not needed after init, so the descriptor and buffer are released before the rest
  // of the load.
  file->reset();
  if (e.ctx_ == nullptr)
    return fail(fmt::format("loading the model failed: {}",
                            binding_error(mark, fmt::format("whisper.cpp could not load {}", model_path))));
  e.multilingual_ = whisper_is_multilingual(e.ctx_) != 0;
  {
    // Nobody else has the engine yet; the lock is taken as every later use takes it.
    base::OrderedLock lock(e.state_mu_);
    try {
      e.state_ = whisper_init_state(e.ctx_);
    } catch (const std::exception& ex) {
      return fail(fmt::format("whisper state: {}", ex.what()));
    }
    if (e.state_ == nullptr)
      return fail(fmt::format("whisper state: {}", binding_error(mark, "whisper.cpp could not make a decoding state")));
  }
  // load_ms covers opening the file through making the state; the backend check below is not
  // included.
  e.load_ms_ = ms_since(started);

  if (gpu) {
    // The engine (and with it the state and the context) is freed on the way out.
    auto used = check_backend_used(seam != nullptr ? seam->backend_lines : log_lines_since(mark), device.id);
    // On a mismatch the load fails even though whisper.cpp loaded, so a model that ended up
    // elsewhere is not reported as running on this GPU.
    if (!used) return fail(fmt::format("{}: {}", device.name, used.error()));
  }

  e.device_ = device;
  e.model_id_ = model_id;
  e.vad_model_ = vad_model;
  e.threads_ = threads;
  // A seam without its own binding still gets the real one.
  e.binding_ = seam != nullptr && seam->binding ? seam->binding : std::make_shared<const WhisperBinding>();
  return engine;
}

// The ordinary path, with no seam.
qm::base::Result<EngineRef> engine_load(const std::string& model_path, const std::string& model_id,
                                        const DeviceInfo& device, std::int32_t threads,
                                        const std::optional<std::string>& vad_model, Fault fault) {
  return EngineAccess::load(model_path, model_id, device, threads, vad_model, fault, nullptr);
}

qm::base::Result<EngineRef> testing::engine_load_with(const std::string& model_path, const std::string& model_id,
                                                      const DeviceInfo& device, std::int32_t threads,
                                                      const std::optional<std::string>& vad_model, Fault fault,
                                                      const LoadSeam& seam) {
  return EngineAccess::load(model_path, model_id, device, threads, vad_model, fault, &seam);
}

// --- Language, abort check, VAD ------------------------------------------------------------

std::optional<std::string> engine_language(bool multilingual, std::string_view requested) {
  // An English-only model always gets en, whatever was asked.
  if (!multilingual) return "en";
  std::string lang = trimmed(requested);
  if (lang.empty() || lang == "auto") return std::nullopt;
  // An embedded NUL would cut the string short at whisper_lang_id, so such text is rejected before
  // the lookup. Unknown languages fall back to auto-detection with a warning. The quoted form
  // drops its first and last characters for the message.
  if (lang.find('\0') != std::string::npos || whisper_lang_id(lang.c_str()) < 0) {
    std::string shown = base::quote_for_message(lang);
    log_at(LogLevel::warn, fmt::format("unknown language {}: using auto-detection", shown.substr(1, shown.size() - 2)));
    return std::nullopt;
  }
  return lang;
}

// Returns true to make whisper.cpp stop, and cancel must point to a live flag. Cancellation is
// checked first, then any GPU fault. gpu_error aborts once 150 ms have passed and sets its flag.
// gpu_hang waits in 20 ms steps until cancelled or past the deadline. gpu_freeze blocks for ever.
// A passed deadline sets timed_out.
bool engine_abort_check(const AbortState& s) {
  auto deadline_passed = [&] { return s.deadline && Clock::now() >= *s.deadline; };
  if (s.cancel->load()) return true;
  switch (s.fault) {
    case Fault::gpu_error:
      if (Clock::now() - s.started >= 150ms) {
        s.gpu_error->store(true);
        return true;
      }
      break;
    case Fault::gpu_hang:
      while (!s.cancel->load() && !deadline_passed()) std::this_thread::sleep_for(20ms);
      break;
    case Fault::gpu_freeze: sleep_forever();
    default: break;
  }
  if (deadline_passed()) {
    s.timed_out->store(true);
    return true;
  }
  return s.cancel->load();
}

// Joins the voiced spans into one buffer with 1600 zero samples between them, and each span but
// the last also keeps 1600 samples of real audio past its end. Example: 100000 samples with spans
// 100..200 and 300..400 give 16000..33600, 1600 zeros, then 48000..64000, 35200 samples in all.
// Empty or inverted spans add nothing, and a wholly empty result gives nullopt.
std::optional<std::vector<float>> collect_speech(std::span<const float> samples, std::span<const VadSpan> spans) {
  const std::size_t n_samples = samples.size();
  constexpr std::size_t kGap = 1600;  // 0.1 s at 16 kHz
  // A time in 10 ms units as a sample index, rounded half up, negative as 0, at most `cap`.
  auto index = [](double t, double extra, std::size_t cap) -> std::size_t {
    // Example: t = 150 is 1.5 s, and 150 / 100 x 16000 = 24000.
    double x = std::floor(t / 100.0 * 16000.0 + 0.5);
    if (!(x > 0)) x = 0;  // negative, or not a number
    x += extra;
    return x >= static_cast<double>(cap) ? cap : static_cast<std::size_t>(x);
  };
  std::vector<float> out;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    bool last = i + 1 == spans.size();
    std::size_t start = index(spans[i].t0, 0, n_samples);
    std::size_t end = index(spans[i].t1, last ? 0 : static_cast<double>(kGap), n_samples);
    if (end > start) {
      out.insert(out.end(), samples.begin() + static_cast<std::ptrdiff_t>(start),
                 samples.begin() + static_cast<std::ptrdiff_t>(end));
      if (!last) out.insert(out.end(), kGap, 0.0f);
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

qm::base::Result<std::optional<std::vector<float>>> engine_vad(std::span<const float> samples,
                                                               const std::string& vad_model,
                                                               const WhisperBinding& binding) {
  // The VAD always runs on the CPU with four threads, whatever device the engine uses.
  whisper_vad_context_params cparams = whisper_vad_default_context_params();
  cparams.n_threads = 4;
  cparams.use_gpu = false;
  cparams.gpu_device = 0;
  std::uint64_t mark = log_mark();
  whisper_vad_context* vctx = nullptr;
  try {
    vctx = binding.vad_init(vad_model.c_str(), cparams);
  } catch (const std::exception& ex) {
    return fail(fmt::format("VAD init: {}", ex.what()));
  }
  if (vctx == nullptr)
    return fail(fmt::format("VAD init: {}", binding_error(mark, fmt::format("whisper.cpp could not load {}", vad_model))));
  std::unique_ptr<whisper_vad_context, decltype(&whisper_vad_free)> owned(vctx, &whisper_vad_free);

  // whisper.cpp takes the sample count as an int.
  if (samples.size() > static_cast<std::size_t>(INT_MAX)) return fail("VAD segmentation: the recording is too long");
  whisper_vad_params params = whisper_vad_default_params();
  params.threshold = 0.5f;
  params.min_speech_duration_ms = 250;
  params.min_silence_duration_ms = 100;
  params.max_speech_duration_s = std::numeric_limits<float>::max();
  params.speech_pad_ms = 30;
  params.samples_overlap = 0.1f;
  whisper_vad_segments* segs = nullptr;
  try {
    segs = whisper_vad_segments_from_samples(vctx, params, samples.data(), static_cast<int>(samples.size()));
  } catch (const std::exception& ex) {
    return fail(fmt::format("VAD segmentation: {}", ex.what()));
  }
  if (segs == nullptr)
    return fail(fmt::format("VAD segmentation: {}", binding_error(mark, "whisper.cpp found no segments")));
  std::unique_ptr<whisper_vad_segments, decltype(&whisper_vad_free_segments)> owned_segs(segs,
                                                                                         &whisper_vad_free_segments);
  std::vector<VadSpan> spans;
  int count = whisper_vad_segments_n_segments(segs);
  for (int i = 0; i < count; ++i)
    spans.push_back({whisper_vad_segments_get_segment_t0(segs, i), whisper_vad_segments_get_segment_t1(segs, i)});
  // No segments means no speech. That is reported as an empty optional rather than an error, and
  // the caller then transcribes the raw audio.
  if (spans.empty()) return std::optional<std::vector<float>>();
  return collect_speech(samples, spans);
}

// --- Results -------------------------------------------------------------------------------

namespace {

// Removes every occurrence of the blank marker and keeps the text around it, so "a [BLANK_AUDIO]
// b" gives "a  b".
std::string without_marker(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = text.find(kBlankMarker, at)) != std::string_view::npos; at = hit + kBlankMarker.size())
    out.append(text.substr(at, hit - at));
  out.append(text.substr(at));
  return out;
}

// whisper.cpp's segment times are in 10 ms units, so ten times them is milliseconds. An
// overflowing product saturates at the int64 limit with the input's sign.
std::int64_t times_ten(std::int64_t t) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(t, 10, &out)) return t < 0 ? INT64_MIN : INT64_MAX;
  return out;
}

}  // namespace

// A segment made of nothing but blank markers and white space has no words.
bool segment_has_words(std::string_view text) { return !base::trim_white_space(without_marker(text)).empty(); }

void drop_blank_segments(std::vector<Segment>& segments) {
  std::erase_if(segments, [](const Segment& s) { return !segment_has_words(s.text); });
}

// Segments without text are skipped. The run text is the raw concatenation, with markers removed
// and only its ends trimmed, so the spacing whisper.cpp put between segments stays. Each segment's
// text is trimmed but keeps any marker, and segments with nothing else in them are dropped.
BuiltRun build_run(const std::vector<RawSegment>& raw) {
  BuiltRun run;
  std::string whole;
  for (const auto& seg : raw) {
    if (!seg.text) continue;
    whole += *seg.text;
    run.segments.push_back({times_ten(seg.t0), times_ten(seg.t1), trimmed(*seg.text)});
  }
  run.text = trimmed(without_marker(whole));
  drop_blank_segments(run.segments);
  return run;
}

// --- Transcribing --------------------------------------------------------------------------

namespace {

struct PassFlags {
  std::atomic<bool> timed_out{false};
  std::atomic<bool> gpu_error{false};
};

// An exception from the check aborts the pass instead of crossing into C code.
bool abort_trampoline(void* data) {
  try {
    return engine_abort_check(*static_cast<const AbortState*>(data));
  } catch (...) {
    return true;
  }
}

// whisper.cpp calls this with the percentage; data is the RunControl's sink.
void progress_trampoline(whisper_context*, whisper_state*, int pct, void* data) {
  try {
    (*static_cast<const ProgressSink*>(data))(pct);
  } catch (...) {
    // A sink that fails loses one progress event, not the pass.
  }
}

// Builds the parameters of one pass and runs it; the binding's error text on failure.
[[nodiscard]] qm::base::Result<void> engine_params(const Engine& engine, whisper_context* ctx, whisper_state* state,
                                                   const std::optional<std::string>& language, std::string_view prompt,
                                                   const RunControl& control, Fault fault, PassFlags& flags,
                                                   const WhisperBinding& binding, std::span<const float> samples) {
  // Every pointer put into params (the prompt, the abort state, the progress sink) lives in this
  // frame or in control, so each outlives the full_with_state call below. The sample count must
  // fit in an int.
  if (samples.size() > static_cast<std::size_t>(INT_MAX)) return fail("the recording is too long");
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.greedy.best_of = 1;
  params.n_threads = engine.threads();
  params.translate = false;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.vad = false;
  params.language = language ? language->c_str() : nullptr;
  params.detect_language = false;  // true would stop after detecting; no language detects and goes on
  std::string initial = trimmed(prompt);
  // An embedded NUL would end the C string early, so it becomes a space.
  std::replace(initial.begin(), initial.end(), '\0', ' ');
  if (!initial.empty()) params.initial_prompt = initial.c_str();
  if (control.progress) {
    params.progress_callback = &progress_trampoline;
    // whisper.cpp's user data is a non-const pointer; the sink is only ever called through the
    // trampoline.
    params.progress_callback_user_data = const_cast<ProgressSink*>(&control.progress);
  }
  AbortState abort{Clock::now(), control.deadline, control.cancel.get(), &flags.timed_out, &flags.gpu_error, fault};
  params.abort_callback = &abort_trampoline;
  params.abort_callback_user_data = &abort;

  std::uint64_t mark = log_mark();
  int rc = binding.full_with_state(ctx, state, params, samples.data(), static_cast<int>(samples.size()));
  // A non-zero code takes the first problem line logged during this pass as its message.
  if (rc != 0) return fail(binding_error(mark, fmt::format("whisper.cpp stopped with code {}", rc)));
  return {};
}

}  // namespace

qm::base::expected<EngineRun, EngineError> engine_transcribe(Engine& engine, std::span<const float> samples,
                                                             std::string_view language, std::string_view prompt,
                                                             bool vad, const RunControl& control) {
  return EngineAccess::transcribe(engine, samples, language, prompt, vad, control);
}

qm::base::expected<EngineRun, EngineError> EngineAccess::transcribe(Engine& engine, std::span<const float> samples,
                                                                    std::string_view language, std::string_view prompt,
                                                                    bool vad, const RunControl& control) {
  // No audio gives an empty run, without taking the lock or touching the state.
  if (samples.empty()) return EngineRun{};
  // Injected faults act only on GPU engines.
  Fault fault = engine.device_.kind == DeviceKind::cpu ? Fault::none : control.fault;
  const WhisperBinding& binding = *engine.binding_;
  auto started = Clock::now();
  std::span<const float> chosen = samples;
  std::vector<float> speech;
  bool vad_used = false;
  // VAD has three outcomes. A failure is logged and the raw audio is used, and finding no speech
  // also uses the raw audio. Finding speech replaces the input with the joined spans, which are
  // held in speech so that chosen can point at them.
  if (vad && engine.vad_model_) {
    auto found = engine_vad(samples, *engine.vad_model_, binding);
    if (!found) {
      log_at(LogLevel::warn, fmt::format("VAD failed ({}): transcribing without it", found.error()));
    } else if (!*found) {
      log_at(LogLevel::info, "VAD heard no speech: transcribing the raw audio instead");
    } else {
      speech = std::move(**found);
      chosen = speech;
      vad_used = true;
    }
  }
  EngineRun run;
  run.vad_used = vad_used;
  // vad_ms is measured from the start, so without VAD it is only the time taken to get here.
  run.vad_ms = ms_since(started);
  auto decode_started = Clock::now();
  std::optional<std::string> lang = engine_language(engine.multilingual_, language);

  base::OrderedLock lock(engine.state_mu_);
  // A previous pass ended by exception, and the state is refused from then on.
  if (engine.state_broken_) return qm::base::unexpected(EngineError::failed("the whisper state is poisoned"));
  // Marked broken until the pass and the result building have ended normally.
  engine.state_broken_ = true;
  try {
    PassFlags flags;
    auto pass = engine_params(engine, engine.ctx_, engine.state_, lang, prompt, control, fault, flags, binding, chosen);
    // Retries once on the raw audio when the VAD-filtered pass failed for a reason of its own; a
    // cancel, a timeout or an injected GPU error is not retried. The flags are all false on this
    // path, so the retry starts with them clear.
    if (!pass && vad_used && !control.cancel->load() && !flags.timed_out.load() && !flags.gpu_error.load()) {
      log_at(LogLevel::warn,
             fmt::format("transcribing the VAD-filtered audio failed ({}): retrying on the raw audio", pass.error()));
      pass = engine_params(engine, engine.ctx_, engine.state_, lang, prompt, control, fault, flags, binding, samples);
    }
    if (!pass) {
      // A pass that returned an error code leaves the state usable. The error kind is chosen in
      // this order: cancel, timeout, injected GPU error, then the binding's text.
      engine.state_broken_ = false;
      if (control.cancel->load()) return qm::base::unexpected(EngineError::cancelled());
      if (flags.timed_out.load()) return qm::base::unexpected(EngineError::timed_out());
      if (flags.gpu_error.load())
        return qm::base::unexpected(
            EngineError::failed("injected fault: the GPU reported an error during the transcription"));
      return qm::base::unexpected(EngineError::failed(fmt::format("transcription failed: {}", pass.error())));
    }
    std::vector<RawSegment> raw;
    // Segments are read from the engine's own state while the lock is still held.
    int count = whisper_full_n_segments_from_state(engine.state_);
    for (int i = 0; i < count; ++i) {
      const char* text = whisper_full_get_segment_text_from_state(engine.state_, i);
      raw.push_back({text != nullptr ? std::optional<std::string>(base::to_valid_utf8(text)) : std::nullopt,
                     whisper_full_get_segment_t0_from_state(engine.state_, i),
                     whisper_full_get_segment_t1_from_state(engine.state_, i)});
    }
    BuiltRun built = build_run(raw);
    run.text = std::move(built.text);
    run.segments = std::move(built.segments);
    run.decode_ms = ms_since(decode_started);
    engine.state_broken_ = false;
    return run;
  } catch (const std::exception& ex) {
    // The state stays marked broken: whatever whisper.cpp left in it is not to be trusted.
    return qm::base::unexpected(EngineError::failed(fmt::format("transcription failed: {}", ex.what())));
  }
}

}  // namespace qm::stt
