#include "qm-stt/test_clip.hpp"

// The file's bytes go straight into the read-only data of the program (the path comes from the
// build); a symbol marks each end.
__asm__(
    ".pushsection .rodata\n"
    ".balign 16\n"
    "qm_stt_test_clip_begin:\n"
    ".incbin \"" QM_STT_TEST_CLIP "\"\n"
    "qm_stt_test_clip_end:\n"
    ".popsection\n");

extern "C" const std::uint8_t qm_stt_test_clip_begin[];
extern "C" const std::uint8_t qm_stt_test_clip_end[];

namespace qm::stt {

std::span<const std::uint8_t> builtin_test_clip() {
  return {qm_stt_test_clip_begin, static_cast<std::size_t>(qm_stt_test_clip_end - qm_stt_test_clip_begin)};
}

}  // namespace qm::stt
