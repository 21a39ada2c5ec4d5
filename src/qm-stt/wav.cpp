/*
 * Reads WAV, WAVEX and RF64 recordings through libsndfile, from a file or from memory, and turns
 * them into 16 kHz mono float samples. WavFile opens the recording and then walks the RIFF chunks
 * itself to learn the data chunk's stated size and any samples of an incomplete last frame, which
 * libsndfile does not hand out. WavConverter reads blocks of kBlockFrames frames, averages their
 * channels, adds the tail samples as one more frame on the last block, and resamples by linear
 * interpolation step by step with the same arithmetic as mix_down and resample_to_16k.
 * read_wav_samples and read_wav_bytes drive a converter until it reports no more.
 */
#include "qm-stt/wav.hpp"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "qm-base/fd.hpp"
#include "qm-base/os_error.hpp"

namespace qm::stt {

namespace {

// Frames per read; the converter's buffer holds this many frames times the channel count.
constexpr std::size_t kBlockFrames = 16384;

// libsndfile's texts are sentences ("Format not recognised."); ours are clauses.
std::string sndfile_text(const char* text) {
  // A null text becomes "unknown error"; trailing periods, spaces and newlines are stripped.
  std::string s = text ? text : "unknown error";
  while (!s.empty() && (s.back() == '.' || s.back() == ' ' || s.back() == '\n')) s.pop_back();
  // The first letter is lowered only when the second is lowercase, so "Format not recognised."
  // becomes "format not recognised" while a leading acronym stays as it is.
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  // A text that was all punctuation falls back to "unknown error".
  return s.empty() ? std::string("unknown error") : s;
}

// Bytes of one stored sample for the formats whose samples we can read by hand; 0 otherwise.
std::uint32_t bytes_per_sample(int subtype) {
  // Only these uncompressed subtypes have a fixed width; every other subtype gives 0, which turns
  // off the tail scan.
  switch (subtype) {
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_S8:
      return 1;
    case SF_FORMAT_PCM_16:
      return 2;
    case SF_FORMAT_PCM_24:
      return 3;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
      return 4;
    case SF_FORMAT_DOUBLE:
      return 8;
    default:
      return 0;
  }
}

// One little-endian stored sample, scaled as the reader scales whole frames.
float sample_from_bytes(const unsigned char* p, int subtype) {
  switch (subtype) {
    case SF_FORMAT_PCM_U8:
      // Unsigned 8-bit samples are centred on 128: 0 gives -1, 128 gives 0 and 255 gives 127/128.
      return static_cast<float>(static_cast<int>(p[0]) - 128) / 128.0f;
    case SF_FORMAT_PCM_S8:
      return static_cast<float>(static_cast<std::int8_t>(p[0])) / 128.0f;
    case SF_FORMAT_PCM_16:
      return static_cast<float>(static_cast<std::int16_t>(p[0] | p[1] << 8)) / 32768.0f;
    case SF_FORMAT_PCM_24: {
      // The three bytes go into the top of an int32, and the shift right by 8 carries the sign
      // down, so ff ff ff gives -1.
      std::int32_t v = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) << 8 |
                                                 static_cast<std::uint32_t>(p[1]) << 16 |
                                                 static_cast<std::uint32_t>(p[2]) << 24) >>
                       8;
      return static_cast<float>(v) / 8388608.0f;
    }
    case SF_FORMAT_PCM_32: {
      std::uint32_t u = p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
      // Dividing by 2^31 maps INT32_MIN to exactly -1.
      return static_cast<float>(static_cast<std::int32_t>(u)) / 2147483648.0f;
    }
    case SF_FORMAT_FLOAT: {
      std::uint32_t u = p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
      float f;
      std::memcpy(&f, &u, sizeof f);
      return f;
    }
    case SF_FORMAT_DOUBLE: {
      std::uint64_t u = 0;
      // Builds the value from the last byte down, so p[0] ends up lowest.
      for (int i = 7; i >= 0; --i) u = u << 8 | p[i];
      double d;
      std::memcpy(&d, &u, sizeof d);
      return static_cast<float>(d);
    }
    default:
      return 0.0f;
  }
}

std::uint32_t le32(const unsigned char* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Linear interpolation from a at index j towards b at j + 1, by the fraction pos - j.
float interpolate(float a, float b, double pos, std::uint64_t j) {
  return a + (b - a) * static_cast<float>(pos - static_cast<double>(j));
}

// round(n x ratio), half away from zero.
std::uint64_t resampled_count(std::uint64_t n, double ratio) {
  return static_cast<std::uint64_t>(std::round(static_cast<double>(n) * ratio));
}

}  // namespace

// Exactly one source is in use: fd is set for a file and left empty for memory. size is that
// source's length in bytes, and the chunk scan relies on it.
struct WavFile::State {
  base::UniqueFd fd;       // the file, when reading one
  std::string_view bytes;  // the bytes, when reading from memory
  sf_count_t pos = 0;      // the memory reader's position
  std::uint64_t size = 0;
  SNDFILE* sf = nullptr;
  // The file offset where the incomplete last frame begins; it is set only when finish_open finds
  // one.
  std::uint64_t tail_offset = 0;

  // Members are destroyed after this body runs, so sf_close runs while the descriptor is still
  // open.
  ~State() {
    if (sf) sf_close(sf);
  }

  // Up to len bytes at offset; fewer at the end; false on a failed read.
  bool read_at(std::uint64_t offset, unsigned char* out, std::size_t len, std::size_t& got) {
    // From memory, an offset at or past the end gives 0 bytes, which still counts as success.
    got = 0;
    if (!fd) {
      if (offset >= bytes.size()) return true;
      got = std::min<std::size_t>(len, bytes.size() - offset);
      std::memcpy(out, bytes.data() + offset, got);
      return true;
    }
    // pread may return fewer bytes than asked, so it is looped; EINTR is retried, and 0 means end
    // of file, which leaves got below len.
    while (got < len) {
      ssize_t n = ::pread(fd.get(), out + got, len - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  // libsndfile's virtual I/O callbacks over the byte view; `user` is the State and pos is the
  // cursor.
  static sf_count_t v_len(void* user) { return static_cast<sf_count_t>(static_cast<State*>(user)->bytes.size()); }
  static sf_count_t v_seek(sf_count_t offset, int whence, void* user) {
    auto* s = static_cast<State*>(user);
    // Any whence other than SEEK_CUR or SEEK_END counts from 0. A negative target is refused; a
    // target past the end is allowed, and v_read then returns 0.
    sf_count_t base = whence == SEEK_CUR ? s->pos : whence == SEEK_END ? v_len(user) : 0;
    sf_count_t to = base + offset;
    if (to < 0) return -1;
    s->pos = to;
    return to;
  }
  static sf_count_t v_read(void* ptr, sf_count_t count, void* user) {
    auto* s = static_cast<State*>(user);
    sf_count_t size = v_len(user);
    if (count <= 0 || s->pos >= size) return 0;
    sf_count_t n = std::min(count, size - s->pos);
    std::memcpy(ptr, s->bytes.data() + s->pos, static_cast<std::size_t>(n));
    s->pos += n;
    return n;
  }
  static sf_count_t v_tell(void* user) { return static_cast<State*>(user)->pos; }
};

// These are defined here, where State is a complete type, as std::unique_ptr<State> requires.
WavFile::WavFile(std::unique_ptr<State> s) : s_(std::move(s)) {}
WavFile::WavFile(WavFile&&) noexcept = default;
WavFile& WavFile::operator=(WavFile&&) noexcept = default;
WavFile::~WavFile() = default;

namespace {

// Finds the data chunk of a RIFF/WAVE header: its offset and stated size.
struct DataChunk {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// Checks for "RIFF" at 0 and "WAVE" at 8, then walks chunk headers from 12, each a tag and a
// little-endian size, with odd sizes padded by one byte. For example, a 16-byte fmt chunk at 12
// puts the data chunk at 36, so the data starts at 44. A short read, a lack of room for another
// header, or no data chunk gives nullopt.
template <class ReadAt>
std::optional<DataChunk> find_data_chunk(ReadAt&& read_at, std::uint64_t file_size) {
  unsigned char head[12];
  if (read_at(0, head, sizeof head) != sizeof head) return std::nullopt;
  if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) return std::nullopt;
  std::uint64_t at = 12;
  while (at + 8 <= file_size) {
    unsigned char chunk[8];
    if (read_at(at, chunk, sizeof chunk) != sizeof chunk) return std::nullopt;
    std::uint64_t size = le32(chunk + 4);
    if (std::memcmp(chunk, "data", 4) == 0) return DataChunk{at + 8, size};
    // The sum is 64-bit, so a stated size near 2^32 cannot wrap.
    at += 8 + size + (size & 1);
  }
  return std::nullopt;
}

}  // namespace

qm::base::Result<WavFile> WavFile::finish_open(std::unique_ptr<State> s, const SF_INFO& info) {
  WavFormat format;
  const int major = info.format & SF_FORMAT_TYPEMASK;
  // libsndfile opens other formats too, such as Sun audio; they are refused here.
  if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX && major != SF_FORMAT_RF64) {
    return base::fail("open recording: not a WAV file");
  }
  // Zero or negative values from libsndfile become 0; a rate of 0 later means no resampling.
  format.rate = info.samplerate > 0 ? static_cast<std::uint32_t>(info.samplerate) : 0;
  format.channels = info.channels > 0 ? static_cast<std::uint32_t>(info.channels) : 0;
  format.subtype = info.format & SF_FORMAT_SUBMASK;
  format.frames = info.frames > 0 ? static_cast<std::uint64_t>(info.frames) : 0;

  // What the header states and any incomplete last frame: libsndfile hands out whole frames
  // only, and trims its count to what the file holds.
  const std::uint32_t width = bytes_per_sample(format.subtype);
  if (width > 0 && major != SF_FORMAT_RF64) {
    // A failed read counts as 0 bytes, which find_data_chunk treats as too short.
    auto read_at = [&](std::uint64_t offset, unsigned char* out, std::size_t len) -> std::size_t {
      std::size_t got = 0;
      return s->read_at(offset, out, len, got) ? got : 0;
    };
    if (auto data = find_data_chunk(read_at, s->size)) {
      // Counted from the stated size, so it can exceed what the file holds.
      format.declared_samples = data->size / width;
      // The bytes actually present: the stated size, capped by what follows the data offset.
      const std::uint64_t held = std::min(data->size, s->size > data->offset ? s->size - data->offset : 0);
      const std::uint64_t block = std::uint64_t{std::max<std::uint32_t>(format.channels, 1)} * width;
      // A tail is taken only for multichannel files whose frame count equals the whole frames
      // held. Example: stereo 16-bit with 14 bytes gives a block of 4 and 3 frames, so 14 % 4 / 2
      // = 1 tail sample at offset + 12.
      if (format.channels > 1 && held / block == format.frames) {
        format.tail_samples = static_cast<std::uint32_t>(held % block / width);
        s->tail_offset = data->offset + format.frames * block;
      }
    }
  }
  WavFile f(std::move(s));
  f.format_ = format;
  return f;
}

qm::base::Result<WavFile> WavFile::open(const std::string& path) {
  auto s = std::make_unique<State>();
  // Non-blocking so that a FIFO given as a recording cannot stall the open; it is refused below.
  s->fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!s->fd) return base::fail(fmt::format("open recording: {}", base::os_error_text(errno)));
  struct stat st {};
  if (::fstat(s->fd.get(), &st) != 0) return base::fail(fmt::format("open recording: {}", base::os_error_text(errno)));
  // fstat catches FIFOs and directories before libsndfile reads anything.
  if (!S_ISREG(st.st_mode)) return base::fail("open recording: not a regular file");
  s->size = static_cast<std::uint64_t>(st.st_size);
  // Blocking mode is restored before libsndfile reads from the descriptor.
  if (!base::set_nonblocking(s->fd.get(), false)) {
    return base::fail(fmt::format("open recording: {}", base::os_error_text(errno)));
  }
  SF_INFO info{};
  // SF_FALSE leaves closing the descriptor to the UniqueFd.
  s->sf = sf_open_fd(s->fd.get(), SFM_READ, &info, SF_FALSE);
  // With a null handle, sf_strerror gives the text of the last failed open.
  if (!s->sf) return base::fail(fmt::format("open recording: {}", sndfile_text(sf_strerror(nullptr))));
  return finish_open(std::move(s), info);
}

qm::base::Result<WavFile> WavFile::open_bytes(std::string_view bytes) {
  auto s = std::make_unique<State>();
  s->bytes = bytes;
  s->size = bytes.size();
  // The table is static so it outlives every handle. Write is null because reading is all that is
  // done. State is on the heap, so the user pointer stays valid when the unique_ptr moves into
  // WavFile.
  static SF_VIRTUAL_IO io{&State::v_len, &State::v_seek, &State::v_read, nullptr, &State::v_tell};
  SF_INFO info{};
  // The view is not copied, so the caller's bytes must outlive the WavFile.
  s->sf = sf_open_virtual(&io, SFM_READ, &info, s.get());
  if (!s->sf) return base::fail(fmt::format("open recording: {}", sndfile_text(sf_strerror(nullptr))));
  return finish_open(std::move(s), info);
}

// out must hold frames × channels floats. A short count with no error marks the end of the data; a
// short count with an error fails.
qm::base::Result<std::size_t> WavFile::read_frames(float* out, std::size_t frames) {
  sf_count_t got = sf_readf_float(s_->sf, out, static_cast<sf_count_t>(frames));
  if (got < 0 || (static_cast<std::size_t>(got) < frames && sf_error(s_->sf) != SF_ERR_NO_ERROR)) {
    return base::fail(fmt::format("read recording: {}", sndfile_text(sf_strerror(s_->sf))));
  }
  return static_cast<std::size_t>(got);
}

// Reads tail_samples × width bytes at tail_offset and decodes only the whole samples it received.
qm::base::Result<Samples> WavFile::read_tail() {
  Samples tail;
  if (format_.tail_samples == 0) return tail;
  const std::uint32_t width = bytes_per_sample(format_.subtype);
  std::vector<unsigned char> raw(std::size_t{format_.tail_samples} * width);
  std::size_t got = 0;
  if (!s_->read_at(s_->tail_offset, raw.data(), raw.size(), got)) {
    return base::fail(fmt::format("read recording: {}", base::os_error_text(errno)));
  }
  for (std::size_t i = 0; i + width <= got; i += width) tail.push_back(sample_from_bytes(raw.data() + i, format_.subtype));
  return tail;
}

// Zero or one channel gives a copy. Otherwise each frame, including a partial last one, is summed
// and divided by the full channel count, e.g. {1, 0, 0.5} with 2 channels gives {0.5, 0.25}.
Samples mix_down(std::span<const float> interleaved, std::uint32_t channels) {
  if (channels <= 1) return Samples(interleaved.begin(), interleaved.end());
  const float count = static_cast<float>(channels);
  Samples out;
  out.reserve((interleaved.size() + channels - 1) / channels);
  for (std::size_t at = 0; at < interleaved.size(); at += channels) {
    const std::size_t end = std::min<std::size_t>(at + channels, interleaved.size());
    float sum = 0.0f;
    for (std::size_t k = at; k < end; ++k) sum += interleaved[k];
    out.push_back(sum / count);
  }
  return out;
}

// Makes round(n × ratio) outputs; output i stands at input position i / ratio and interpolates
// between floor(pos) and the next sample. Past the end, b repeats a. For example, at 8000 Hz the
// ratio is 2, so i = 5 gives pos 2.5 and j = 2, and the output is the last input, 0.25.
Samples resample_to_16k(std::span<const float> mono, std::uint32_t rate) {
  if (mono.empty()) return {};
  if (rate == kSampleRate || rate == 0) return Samples(mono.begin(), mono.end());
  const double ratio = static_cast<double>(kSampleRate) / rate;
  const std::uint64_t n = mono.size();
  const std::uint64_t count = resampled_count(n, ratio);
  Samples out;
  out.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const double pos = static_cast<double>(i) / ratio;
    const auto j = static_cast<std::uint64_t>(std::floor(pos));
    const float a = j < n ? mono[j] : 0.0f;
    const float b = j + 1 < n ? mono[j + 1] : a;
    out.push_back(interpolate(a, b, pos, j));
  }
  return out;
}

// A ratio of 0 means the samples pass through: the rate is 16 kHz, or it is unknown.
WavConverter::WavConverter(WavFile file) : file_(std::move(file)) {
  const WavFormat& f = file_.format();
  channels_ = std::max<std::uint32_t>(f.channels, 1);
  ratio_ = f.rate == kSampleRate || f.rate == 0 ? 0.0 : static_cast<double>(kSampleRate) / f.rate;
}

qm::base::Result<WavConverter> WavConverter::open(const std::string& path) {
  auto f = WavFile::open(path);
  if (!f) return base::fail(std::move(f.error()));
  return WavConverter(std::move(*f));
}

qm::base::Result<WavConverter> WavConverter::open_bytes(std::string_view bytes) {
  auto f = WavFile::open_bytes(bytes);
  if (!f) return base::fail(std::move(f.error()));
  return WavConverter(std::move(*f));
}

// A tail adds one mono sample before rounding; convert_all uses this count only to reserve space.
std::uint64_t WavConverter::expected_samples() const noexcept {
  const WavFormat& f = file_.format();
  const std::uint64_t n = f.frames + (f.tail_samples > 0 ? 1 : 0);
  return ratio_ == 0.0 ? n : resampled_count(n, ratio_);
}

// Returns true while more calls may add samples. Once done, or when the last block added nothing,
// it returns false.
qm::base::Result<bool> WavConverter::next(Samples& out) {
  if (done_) return false;
  frames_.resize(kBlockFrames * channels_);
  auto got = file_.read_frames(frames_.data(), kBlockFrames);
  if (!got) return base::fail(std::move(got.error()));
  // A short read is the end; when the frame count is an exact multiple of kBlockFrames, the end
  // comes one call later with 0 frames.
  const bool last = *got < kBlockFrames;

  mono_.clear();
  if (channels_ == 1) {
    mono_.assign(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(*got));
  } else {
    const float count = static_cast<float>(channels_);
    const float* f = frames_.data();
    for (std::size_t i = 0; i < *got; ++i, f += channels_) {
      float sum = 0.0f;
      for (std::uint32_t c = 0; c < channels_; ++c) sum += f[c];
      mono_.push_back(sum / count);
    }
  }
  // The tail is mixed as one partial frame and divided by the full channel count, as mix_down
  // does.
  if (last) {
    auto tail = file_.read_tail();
    if (!tail) return base::fail(std::move(tail.error()));
    if (!tail->empty()) {
      float sum = 0.0f;
      for (float s : *tail) sum += s;
      mono_.push_back(sum / static_cast<float>(channels_));
    }
  }

  const std::size_t before = out.size();
  if (ratio_ == 0.0) {
    out.insert(out.end(), mono_.begin(), mono_.end());
    seen_ += mono_.size();
  } else {
    // pending_ holds the input from absolute index base_ onwards.
    pending_.insert(pending_.end(), mono_.begin(), mono_.end());
    seen_ += mono_.size();
    resample(out, last);
  }
  if (last) done_ = true;
  return !last || out.size() > before;
}

// The same arithmetic as resample_to_16k over the input seen so far: an output sample is made
// once both of its input samples are in, and never beyond the count the input so far promises.
void WavConverter::resample(Samples& out, bool last) {
  const std::uint64_t avail = seen_;
  const std::uint64_t limit = resampled_count(avail, ratio_);
  for (std::uint64_t i = produced_; i < limit; ++i) {
    const double pos = static_cast<double>(i) / ratio_;
    const auto j = static_cast<std::uint64_t>(std::floor(pos));
    if (!last && j + 1 >= avail) break;
    const float a = j < avail ? pending_[j - base_] : 0.0f;
    const float b = j + 1 < avail ? pending_[j + 1 - base_] : a;
    out.push_back(interpolate(a, b, pos, j));
    produced_ = i + 1;
  }
  // Input below floor(produced_ / ratio_), the j of the next output, is no longer needed and is
  // dropped; base_ moves up to match.
  const std::uint64_t keep =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(std::floor(static_cast<double>(produced_) / ratio_)), avail);
  if (keep > base_) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(keep - base_));
    base_ = keep;
  }
}

namespace {

// Failures of the open or of any block are passed on; otherwise next is called until it returns
// false.
[[nodiscard]] qm::base::Result<Samples> convert_all(qm::base::Result<WavConverter> c) {
  if (!c) return base::fail(std::move(c.error()));
  Samples out;
  out.reserve(c->expected_samples());
  for (;;) {
    auto more = c->next(out);
    if (!more) return base::fail(std::move(more.error()));
    if (!*more) break;
  }
  return out;
}

}  // namespace

[[nodiscard]] qm::base::Result<Samples> read_wav_samples(const std::string& path) {
  return convert_all(WavConverter::open(path));
}

[[nodiscard]] qm::base::Result<Samples> read_wav_bytes(std::string_view bytes) {
  return convert_all(WavConverter::open_bytes(bytes));
}

}  // namespace qm::stt
