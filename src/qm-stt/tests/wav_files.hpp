/*
 * Builds WAV files in memory byte by byte so tests know every header field and sample. wav_bytes
 * writes a 44-byte header (RIFF, a 16-byte fmt chunk, then the data chunk header) in front of
 * sample bytes made by pcm16, pcm24, pcm32 or f32, all little-endian. write_silence writes only
 * that header and then lengthens the file with truncate, so the samples read back as zero bytes.
 */
#pragma once
// WAV files written byte by byte, so that every header field and sample is known.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace qm::stt::testing {

// Low byte first; bits above 16 are dropped, e.g. 0x1234 becomes 34 12.
inline void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8 & 0xff));
}
// Two little-endian halves, low half first, e.g. 0x00010002 becomes 02 00 01 00.
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// WAV format tags for integer PCM and IEEE float samples.
inline constexpr std::uint16_t kPcm = 1;
inline constexpr std::uint16_t kFloat = 3;

// A RIFF/WAVE file; `declared` overrides the data chunk's size field.
inline std::string wav_bytes(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                             const std::string& data, std::optional<std::uint32_t> declared = std::nullopt) {
  // A declared size lets a test state more or fewer data bytes than it appends.
  const std::uint32_t size = declared.value_or(static_cast<std::uint32_t>(data.size()));
  // Bytes per frame, e.g. stereo 16-bit gives 4 and mono 8-bit gives 1.
  const std::uint16_t align = static_cast<std::uint16_t>(channels * bits / 8);
  std::string out = "RIFF";
  // Counts everything after this field: "WAVE" (4), the fmt chunk (8 + 16) and the data chunk
  // header (8), which is 36, plus the data.
  put32(out, 36 + size);
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, tag);
  put16(out, channels);
  put32(out, rate);
  // Byte rate, e.g. 16000 × 2 = 32000 for mono 16-bit.
  put32(out, rate * align);
  put16(out, align);
  put16(out, bits);
  out += "data";
  put32(out, size);
  return out + data;
}

inline std::string pcm16(const std::vector<std::int16_t>& samples) {
  std::string out;
  // The cast keeps the two's-complement bits, so -1 is stored as ff ff.
  for (std::int16_t s : samples) put16(out, static_cast<std::uint16_t>(s));
  return out;
}
inline std::string pcm24(const std::vector<std::int32_t>& samples) {
  std::string out;
  for (std::int32_t s : samples) {
    // Only the low three bytes are kept, so values outside -8388608..8388607 lose their top bits.
    const auto u = static_cast<std::uint32_t>(s);
    out.push_back(static_cast<char>(u & 0xff));
    out.push_back(static_cast<char>(u >> 8 & 0xff));
    out.push_back(static_cast<char>(u >> 16 & 0xff));
  }
  return out;
}
inline std::string pcm32(const std::vector<std::int32_t>& samples) {
  std::string out;
  for (std::int32_t s : samples) put32(out, static_cast<std::uint32_t>(s));
  return out;
}
inline std::string f32(const std::vector<float>& samples) {
  std::string out;
  for (float s : samples) {
    std::uint32_t u;
    // Copies the float's bit pattern so it can be written as a 32-bit integer.
    std::memcpy(&u, &s, sizeof u);
    put32(out, u);
  }
  return out;
}

// A 16 kHz mono 16-bit file of n samples of silence, made sparse so that hours cost no disk.
inline void write_silence(const std::string& path, std::uint64_t n, std::optional<std::uint32_t> declared = {}) {
  // The header states n × 2 data bytes unless `declared` says otherwise, but no sample bytes are
  // written.
  qm::testing::write_file(path, wav_bytes(kPcm, 1, 16000, 16, "", declared.value_or(static_cast<std::uint32_t>(n * 2))));
  // Lengthens the file to the 44 header bytes plus n × 2 zero bytes, which read as 16-bit silence.
  if (::truncate(path.c_str(), static_cast<off_t>(44 + n * 2)) != 0) throw std::runtime_error("truncate " + path);
}

}  // namespace qm::stt::testing
