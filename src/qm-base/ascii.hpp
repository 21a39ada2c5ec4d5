#pragma once
// ASCII-only case and class tests and decimal numbers: for protocol words, header names, key
// names and numbers on command lines and in headers, where other bytes must stay as they are.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::base {

// A decimal number of at most `max`: digits only, one optional leading "+", no white space, no
// overflow; nothing for any other text. Each caller decides what a bad text means.
[[nodiscard]] constexpr std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > max / 10 || digit > max - value * 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// A signed decimal number within [min, max]: one optional leading "+" or "-", then digits only.
[[nodiscard]] constexpr std::optional<std::int64_t> parse_signed(std::string_view text, std::int64_t min,
                                                                 std::int64_t max) noexcept {
  bool negative = false;
  if (text.starts_with('-') || text.starts_with('+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.starts_with('+')) return std::nullopt;
  const std::uint64_t limit = negative ? (min < 0 ? 0 - static_cast<std::uint64_t>(min) : 0)
                                       : (max < 0 ? 0 : static_cast<std::uint64_t>(max));
  auto magnitude = parse_unsigned(text, limit);
  if (!magnitude) return std::nullopt;
  const auto value = static_cast<std::int64_t>(negative ? 0 - *magnitude : *magnitude);
  if (value < min || value > max) return std::nullopt;
  return value;
}

// The same for hexadecimal digits of either case: at most 64 bits.
[[nodiscard]] constexpr std::optional<std::uint64_t> parse_hex_unsigned(std::string_view text) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0 || value > (UINT64_MAX >> 4)) return std::nullopt;
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return value;
}

constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr bool is_ascii_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alnum(char c) noexcept { return is_ascii_alpha(c) || is_ascii_digit(c); }

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

constexpr bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace qm::base
