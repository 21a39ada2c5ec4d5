/*
 * Decides whether a WAV recording is read in pieces, then hands those pieces out one call at a
 * time. open_long_recording accepts only 16 kHz mono 16-bit PCM files longer than the given number
 * of seconds; for anything else it returns none and the caller reads the file whole.
 * read_recording_chunks is called repeatedly on the same RecordingChunks until it returns none.
 * Each call tops the buffer up to target + slack, then either returns everything left at the end
 * or cuts at the quietest window near target. The remainder stays buffered for the next call.
 */
#include "qm-stt/chunks.hpp"

#include <sndfile.h>

#include <algorithm>
#include <utility>

namespace qm::stt {

[[nodiscard]] qm::base::Result<std::optional<RecordingChunks>> open_long_recording(const std::string& path,
                                                                                   std::uint32_t seconds) {
  auto file = WavFile::open(path);
  if (!file) return base::fail(std::move(file.error()));
  const WavFormat& f = file->format();
  // libsndfile trims its count to what the file holds; the header's own count may promise more.
  const std::uint64_t total = std::max(f.declared_samples.value_or(0), f.frames);
  // The length threshold is computed in 64 bits, so a large `seconds` times the rate cannot wrap.
  const bool long_plain = f.rate == kSampleRate && f.channels == 1 && f.subtype == SF_FORMAT_PCM_16 &&
                          total > std::uint64_t{seconds} * kSampleRate;
  if (!long_plain) return std::optional<RecordingChunks>();
  // Starts with an empty buffer, the opened reader moved in, nothing read and not ended.
  return std::optional<RecordingChunks>(RecordingChunks{{}, std::move(*file), 0, total, false});
}

namespace {

// Where to cut a full buffer: the middle of the quietest 0.2 s window in the band around target.
std::size_t quietest_cut(const Samples& buffer, std::size_t target, std::size_t slack) {
  // Only called with more than kShortestCut samples buffered, so `limit` cannot wrap. For a buffer
  // of 19200 with target 16000 and slack 3200, lo is 12800 and hi is clamped to 16000, so five
  // windows are tried, with cuts from 14400 to 17600.
  const std::size_t upto = target + slack;
  const std::size_t limit = buffer.size() - kCutWindow;
  std::size_t lo = target > slack ? target - slack : 0;
  lo = std::min(lo, limit);
  std::size_t hi = std::min(upto, limit);
  // Keeps hi at or above lo, so at least one window is scored and best_cut is always set.
  hi = std::max(hi, lo);

  auto distance = [&](std::size_t cut) { return cut > target ? cut - target : target - cut; };
  bool have = false;
  double best_energy = 0.0;
  std::size_t best_cut = 0;
  for (std::size_t w = lo; w <= hi; w += kCutStep) {
    double energy = 0.0;
    for (std::size_t k = w; k < w + kCutWindow; ++k) energy += static_cast<double>(buffer[k]) * buffer[k];
    const std::size_t cut = w + kCutWindow / 2;
    // Energies within 1e-9 count as equal; then the cut nearer target wins, and on equal distance
    // the earlier one stays.
    const bool replace = !have || energy < best_energy - 1e-9 ||
                         (std::abs(energy - best_energy) <= 1e-9 && distance(cut) < distance(best_cut));
    if (replace) {
      have = true;
      best_energy = energy;
      best_cut = cut;
    }
  }
  return best_cut;
}

}  // namespace

[[nodiscard]] qm::base::Result<std::optional<Samples>> read_recording_chunks(RecordingChunks& c, std::size_t target,
                                                                             std::size_t slack) {
  const std::size_t upto = target + slack;
  // Reserves the full band once, so later top-ups do not reallocate.
  if (!c.ended && c.buffer.capacity() < upto) c.buffer.reserve(upto);
  while (c.buffer.size() < upto && !c.ended) {
    // A request never goes past the header's total; once nothing is left to ask for, the file
    // counts as ended.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(upto - c.buffer.size(), c.total - c.read));
    if (want == 0) {
      c.ended = true;
      break;
    }
    const std::size_t before = c.buffer.size();
    c.buffer.resize(before + want);
    auto got = c.reader.read_frames(c.buffer.data() + before, want);
    // On a failed read the buffer is shrunk back to what it held before, so earlier samples are
    // not lost.
    if (!got) {
      c.buffer.resize(before);
      return base::fail(std::move(got.error()));
    }
    c.buffer.resize(before + *got);
    c.read += *got;
    if (*got < want || c.read >= c.total) c.ended = true;
  }

  if (c.buffer.empty()) return std::optional<Samples>();
  // Everything left is returned whole at the end of the file, and also whenever at most
  // kShortestCut samples remain.
  if ((c.ended && c.buffer.size() <= upto) || c.buffer.size() <= kShortestCut) {
    Samples last = std::move(c.buffer);
    c.buffer = Samples();
    return std::optional<Samples>(std::move(last));
  }
  const std::size_t cut = quietest_cut(c.buffer, target, slack);
  const auto at = c.buffer.begin() + static_cast<std::ptrdiff_t>(cut);
  Samples chunk(c.buffer.begin(), at);
  // Samples after the cut stay buffered and lead the next chunk.
  c.buffer.erase(c.buffer.begin(), at);
  return std::optional<Samples>(std::move(chunk));
}

}  // namespace qm::stt
