// The JSON value reader and the compact writer: number classification, syntax errors with
// their positions, nesting, repeated keys, escapes and float texts.

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "qm-proto/json.hpp"

namespace qm::proto {
namespace {

// Gives the parser's error message for text that should fail, or the marker <read> when it parses,
// so a case that wrongly succeeds still fails the comparison with a readable value instead of
// calling error() on a success.
std::string read_error(std::string_view text) {
  auto v = json_value_from_str(text);
  return v ? std::string("<read>") : v.error();
}

// Unsigned integer texts that fit 64 bits come back as u64, and negative ones that fit come back
// as i64. One step past either range, any fraction or exponent, and negative zero all give f64.
// For example 18446744073709551615 is UINT64_MAX and stays u64, while 18446744073709551616 is one
// more and turns into a float. Underflow such as 1e-400 rounds to a zero that keeps its sign
// rather than failing.
TEST(JsonNumbers, ClassifiedAsUnsignedSignedOrFloat) {
  struct Case {
    const char* text;
    Value::Kind kind;
    Value value;
  };
  const Case cases[] = {
      {"0", Value::Kind::u64, Value(0u)},
      {"18446744073709551615", Value::Kind::u64, Value(UINT64_MAX)},
      {"18446744073709551616", Value::Kind::f64, Value(18446744073709551616.0)},
      {"-1", Value::Kind::i64, Value(-1)},
      {"-9223372036854775808", Value::Kind::i64, Value(INT64_MIN)},
      {"-9223372036854775809", Value::Kind::f64, Value(-9223372036854775809.0)},
      {"-0", Value::Kind::f64, Value(-0.0)},
      {"2.0", Value::Kind::f64, Value(2.0)},
      {"1E+2", Value::Kind::f64, Value(100.0)},
      {"1e-400", Value::Kind::f64, Value(0.0)},
      {"-1e-400", Value::Kind::f64, Value(-0.0)},
      {"123456789012345678901234567890", Value::Kind::f64, Value(1.2345678901234568e29)},
      {"0.1", Value::Kind::f64, Value(0.1)},
      {"5e-324", Value::Kind::f64, Value(5e-324)},
  };
  for (const auto& c : cases) {
    auto v = json_value_from_str(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_EQ(v->kind(), c.kind) << c.text;
    EXPECT_EQ(*v, c.value) << c.text;
    // Plain double comparison counts 0.0 and -0.0 as equal, so the sign bit is checked on its own;
    // that is what tells the results of -0 and -1e-400 from positive zero.
    if (v->kind() == Value::Kind::f64) {
      EXPECT_EQ(std::signbit(v->as_f64()), std::signbit(c.value.as_f64())) << c.text;
    }
  }
}

// Each position is the column of the last character read when the fault was seen. 1e400 has five
// characters, so the overflow is reported at column 5. In [1.] the missing digit shows up at the ]
// in column 4, while 1. at the end of input is an EOF instead. A leading minus commits to a
// number, so -Infinity fails at column 2. +1, NaN and .5 fail at column 1 because no value starts
// with those characters. 0x10 reads the 0 and then meets x as trailing.
TEST(JsonNumbers, MalformedAndOutOfRange) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"1.8e308", "number out of range at line 1 column 7"},
      {"01", "invalid number at line 1 column 2"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[1e]", "invalid number at line 1 column 4"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {"0x10", "trailing characters at line 1 column 2"},
      {"NaN", "expected value at line 1 column 1"},
      {"-Infinity", "invalid number at line 1 column 2"},
      {".5", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(JsonSyntax, EveryMessageWithItsPosition) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {" \n ", "EOF while parsing a value at line 2 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\f", "trailing characters at line 1 column 3"},
      {"{}\xC2\xA0", "trailing characters at line 1 column 3"},
      {"[1]\n[2]", "trailing characters at line 2 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\u00", "EOF while parsing a string at line 1 column 5"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"fals", "EOF while parsing a value at line 1 column 4"},
      {"True", "expected value at line 1 column 1"},
      {"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
      {"x", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

// Only space, tab, CR and LF are skipped, before, between and after tokens, and none of them
// survive in the compact output.
TEST(JsonSyntax, WhiteSpaceIsSpaceTabLfCrOnly) {
  auto v = json_value_from_str(" \t\r\n{ \"a\" :\t[ 1 , 2 ] }\r\n\t ");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(to_json(*v), R"({"a":[1,2]})");
}

TEST(JsonStrings, EscapesDecode) {
  auto v = json_value_from_str(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20ac", "\ud83d\ude00", "\u0000"])");
  ASSERT_TRUE(v) << v.error();
  const auto& a = v->as_array();
  EXPECT_EQ(a[0].as_string(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(a[1].as_string(), "\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(a[2].as_string(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(a[3].as_string(), std::string(1, '\0'));
}

// Raw bytes are checked as UTF-8, keys included, and in every case here the error column is that
// of the string's closing quote. In the last case the bad byte is column 8 and its closing quote
// is column 9, which is what gets reported.
TEST(JsonStrings, BytesMustBeUtf8) {
  struct Case {
    std::string text;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {"\"caf\xC3\xA9\"", nullptr},
      {"\"\xF0\x9F\x98\x80\"", nullptr},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4"},            // overlong
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},        // surrogate
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},    // past U+10FFFF
      {"{\"k\xE2\x82\":1}", "invalid unicode code point at line 1 column 6"},       // in a key
      {"[\"ok\",\"\xC3\"]", "invalid unicode code point at line 1 column 9"},
  };
  for (const auto& c : cases) {
    auto v = json_value_from_bytes(c.text);
    if (c.error) {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error(), c.error);
    } else {
      EXPECT_TRUE(v) << v.error();
    }
  }
}

TEST(JsonNesting, LimitIs127Levels) {
  // Builds n opening levels around inner and then n closers; an object level is the five
  // characters {"a": and its closer is a single }.
  auto nested = [](int n, char open, char close, const char* inner) {
    std::string s;
    for (int i = 0; i < n; ++i) s += open == '{' ? std::string("{\"a\":") : std::string(1, open);
    s += inner;
    for (int i = 0; i < n; ++i) s += close;
    return s;
  };
  EXPECT_TRUE(json_value_from_str(nested(127, '[', ']', "")));
  // The 128th [ is column 128, where the limit trips.
  EXPECT_EQ(read_error(nested(128, '[', ']', "")), "recursion limit exceeded at line 1 column 128");
  EXPECT_TRUE(json_value_from_str(nested(127, '{', '}', "1")));
  // 127 object levels take 127 × 5 = 635 characters, so the 128th { sits at column 636.
  EXPECT_EQ(read_error(nested(128, '{', '}', "1")), "recursion limit exceeded at line 1 column 636");
  // The limit counts open levels, not levels seen: siblings do not add up.
  std::string wide = "[" + nested(126, '[', ']', "") + "," + nested(126, '[', ']', "") + "]";
  // Each sibling reaches 127 open levels counting the outer array, and the text holds 253 opening
  // brackets in all, yet it reads.
  EXPECT_TRUE(json_value_from_str(wide));
}

// A repeated key keeps the slot of its first appearance and takes the value of its last, and the
// object does not grow.
TEST(JsonObjects, RepeatedKeyKeepsFirstPositionTakesLaterValue) {
  auto v = json_value_from_str(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_json(*v), R"({"a":3,"b":2})");

  // The same past the size where objects switch to their hash index.
  std::string text = "{";
  // Keys k0 to k39 fill 40 slots; the repeats of k3 and k39 that follow must neither add slots nor
  // move k3 from index 3.
  for (int i = 0; i < 40; ++i) text += fmt::format("\"k{}\":{},", i, i);
  text += R"("k3":"again","k39":null})";
  v = json_value_from_str(text);
  ASSERT_TRUE(v);
  const Object& o = v->as_object();
  ASSERT_EQ(o.size(), 40u);
  EXPECT_EQ(*o.find("k3"), Value("again"));
  EXPECT_EQ(std::next(o.begin(), 3)->first, "k3");
  EXPECT_TRUE(o.find("k39")->is_null());
  // find hands back a pointer to the value, or null for a missing key.
  EXPECT_EQ(o.find("k40"), nullptr);
}

// erase reports whether a key was removed, so the second erase of k10 gives false. Assigning
// through operator[] to a missing key appends it, so k10 returns at the end, not at its old place.
// The copy must compare equal and still find keys through its own lookup.
TEST(JsonObjects, EditingKeepsOrderAndIndex) {
  Object o;
  for (int i = 0; i < 50; ++i) o.insert_or_assign(fmt::format("k{}", i), Value(i));
  EXPECT_TRUE(o.erase("k10"));
  EXPECT_FALSE(o.erase("k10"));
  EXPECT_EQ(o.size(), 49u);
  EXPECT_EQ(*o.find("k11"), Value(11));
  o["k10"] = Value("back");
  EXPECT_EQ(std::prev(o.end())->first, "k10");
  Object copy = o;
  EXPECT_EQ(copy, o);
  EXPECT_EQ(*copy.find("k49"), Value(49));
}

TEST(JsonWriter, StringEscapes) {
  EXPECT_EQ(to_json(Value(std::string("a\x01/\xC3\xA9"))), "\"a\\u0001/\xC3\xA9\"");
  EXPECT_EQ(to_json(Value(std::string("\x1F\x7F"))), "\"\\u001f\x7F\"");
  EXPECT_EQ(to_json(Value(std::string("\"\\\b\t\n\f\r\x0B"))), R"("\"\\\b\t\n\f\r\u000b")");
  EXPECT_EQ(to_json(Value(std::string("\0x", 2))), R"("\u0000x")");
}

// append_json_f64 writes the shortest text that reads back to the same double. It always marks the
// text as a float with .0 or an exponent, so it never reads back as an integer. Here 1e15 is still
// plain but 1e16 takes an exponent, 1e-5 is plain but 1e-7 is not, and NaN and both infinities are
// written as null.
TEST(JsonWriter, FloatsAreShortestAndStillFloats) {
  struct Case {
    double d;
    const char* text;
  };
  const Case cases[] = {
      {2.0, "2.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-2.5e-3, "-0.0025"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.2345e17, "1.2345e17"},
      {1e-5, "0.00001"},
      {1e-7, "1e-7"},
      {1.2345e-7, "1.2345e-7"},
      {5e-324, "5e-324"},
      {DBL_MAX, "1.7976931348623157e308"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_f64(out, c.d);
    EXPECT_EQ(out, c.text) << c.d;
  }
}

// Members come out in insertion order z, a, m rather than sorted, and both integer extremes are
// written exactly.
TEST(JsonWriter, ValuesCompactInStoredOrder) {
  Object o;
  o.insert_or_assign("z", Value(UINT64_MAX));
  o.insert_or_assign("a", Value(INT64_MIN));
  o.insert_or_assign("m", Value(Value::Array{Value(), Value(true), Value(false), Value(Object{})}));
  EXPECT_EQ(to_json(Value(o)), R"({"z":18446744073709551615,"a":-9223372036854775808,"m":[null,true,false,{}]})");
  // A Value built from NaN is null rather than an f64.
  EXPECT_TRUE(Value(std::nan("")).is_null());
}

// Random 64-bit patterns reinterpreted as doubles cover subnormals, both zeros and the largest
// exponents. Non-finite ones are skipped because they are written as null. Each remaining double
// must read back as f64 with identical bits, so the shortest text loses nothing.
TEST(JsonWriter, RandomDoublesRoundTripBitExactly) {
  std::mt19937_64 rng(20261213);
  for (int i = 0; i < 20000; ++i) {
    double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    std::string text = to_json(Value(d));
    auto back = json_value_from_str(text);
    ASSERT_TRUE(back) << text << ": " << back.error();
    ASSERT_EQ(back->kind(), Value::Kind::f64) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back->as_f64()), std::bit_cast<std::uint64_t>(d)) << text;
  }
}

}  // namespace
}  // namespace qm::proto
