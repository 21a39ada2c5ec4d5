#pragma once
// How error texts show what was found in a document, shared by the JSON and TOML readers:
// quoted strings, the found-value descriptions and plain shortest float digits.

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::base {

// A string as messages quote it (its string-literal form): in double quotes, with \" \\ \n \r \t
// \0 and \u{..} for the other control characters (C1 included); ill-formed bytes show as U+FFFD.
[[nodiscard]] std::string quote_for_message(std::string_view s);

// The shortest decimal digits that read back to the same value, in positional notation without an
// exponent and without a ".0" on whole numbers; "NaN", "inf", "-inf".
std::string plain_float_text(double x);
std::string plain_float_text(float x);

// Shortest round-trip digits of a finite, non-zero |d| and the decimal point's position:
// |d| = 0.DIGITS x 10^point. Returns the number of digits written (at most 17).
int shortest_digits(double d, char* digits, int& point);

// The found-value descriptions of "invalid type: {found}, expected {what}".
namespace found {
std::string integer(std::int64_t n);
std::string integer(std::uint64_t n);
// "floating point `2.0`": plain digits, a whole value keeps ".0".
std::string floating(double x);
std::string boolean(bool b);
std::string string(std::string_view s);  // "string \"x\""
inline constexpr std::string_view unit = "unit value";
inline constexpr std::string_view sequence = "sequence";
inline constexpr std::string_view map = "map";
}  // namespace found

// "invalid type: {found}, expected {what}"
std::string invalid_type_text(std::string_view found, std::string_view what);

}  // namespace qm::base
