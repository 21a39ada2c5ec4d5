#pragma once
// The built-in test clip: 3.0 s of English speech as a WAV file (16 kHz mono 16-bit PCM,
// 48 000 samples, a 44-byte header), held in the program for timing devices against each other.

#include <cstddef>
#include <cstdint>
#include <span>

namespace qm::stt {

inline constexpr std::size_t kTestClipBytes = 96044;

// The whole WAV file.
std::span<const std::uint8_t> builtin_test_clip();

}  // namespace qm::stt
