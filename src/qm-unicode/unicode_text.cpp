/*
 * Lower- and upper-cases UTF-8 text and tests single characters for letters and numbers, taking
 * Unicode's rules from ICU. Text made only of ASCII bytes is mapped byte by byte without ICU.
 * Other text is first made valid UTF-8, then passed through ICU's root-locale case map, cut into
 * pieces when it is too long for ICU's 32-bit counts. The case map is opened on first use and
 * shared by every later call.
 */
#include "qm-unicode/unicode_text.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "qm-base/utf8.hpp"

namespace qm::unicode {
namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* m) const noexcept { ucasemap_close(m); }
};

// The root locale's case map: language-neutral lower-casing. Opened once, only read afterwards.
const UCaseMap* root_case_map() {
  // A function-local static, so the map is built once even under concurrent first calls and closed
  // through CaseMapCloser at program exit.
  static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &err);
    if (U_FAILURE(err) || m == nullptr) std::abort();  // ICU's root data is part of the library
    return std::unique_ptr<UCaseMap, CaseMapCloser>(m);
  }();
  return map.get();
}

using CaseMapper = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string map_valid(CaseMapper mapper, std::string_view text) {
  std::string out;
  // Most texts keep their length; a longer result is asked for again with the size it needs.
  out.resize(text.size() * 3 / 2 + 16);
  // The first try offers 1.5 times the input plus 16 bytes: a 10-byte text gets 31 bytes.
  for (;;) {
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = mapper(root_case_map(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                     static_cast<int32_t>(text.size()), &err);
    // On overflow ICU reports in n the length it needs, so the buffer is grown to exactly that and
    // the call repeated.
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(n));
      continue;
    }
    // Any other ICU failure returns the text unmapped rather than a partial result.
    if (U_FAILURE(err)) return std::string(text);
    // n is the length actually written, which trims the spare room of the first guess.
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
}

bool is_ascii(std::string_view text) noexcept {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string map_case(CaseMapper mapper, std::string_view text) {
  // ICU counts in 32 bits; a text this long is mapped in pieces cut between characters.
  constexpr std::size_t kPiece = std::size_t{1} << 28;
  // The cut point is moved forward over UTF-8 continuation bytes (10xxxxxx), so no character is
  // split between pieces: a cut landing on the second byte of "ö" moves one byte on.
  if (text.size() > kPiece) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = std::min(text.size(), at + kPiece);
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
      out += map_case(mapper, text.substr(at, end - at));
      at = end;
    }
    return out;
  }
  // Ill-formed bytes are replaced first, so ICU only ever sees valid UTF-8.
  if (!qm::base::valid_utf8(text)) return map_valid(mapper, qm::base::to_valid_utf8(text));
  return map_valid(mapper, text);
}

}  // namespace

std::string lower_case(std::string_view text) {
  // Only A to Z change here and each byte stays one byte, so the result has the input's length.
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return out;
  }
  return map_case(ucasemap_utf8ToLower, text);
}

std::string upper_case(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    }
    return out;
  }
  return map_case(ucasemap_utf8ToUpper, text);
}

bool is_alphanumeric(char32_t c) noexcept {
  // ASCII is decided by ranges alone: letters and digits are true, and '_', '-' and NUL are false.
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  auto u = static_cast<UChar32>(c);
  // Beyond ASCII: Alphabetic, or general category Nd, Nl or No; for example ٣ is Nd, Ⅻ is Nl and ½
  // is No.
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace qm::unicode
