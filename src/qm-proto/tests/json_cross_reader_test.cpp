// The writer against independent readers: Python's json module and Node's JSON.parse read back
// every value written, integers exactly, floats bit for bit, keys in order.

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "qm-base/subprocess.hpp"
#include "qm-proto/json.hpp"
#include "test_support.hpp"

extern char** environ;

namespace qm::proto {
namespace {

struct ChildResult {
  // `status` stays -1 also when the spawn itself fails, and `failure` then says why.
  int status = -1;  // exit code, or -1 when it did not end normally or in time
  std::string out;
  std::string failure;
};

// Runs argv[0] (looked up on PATH, no shell) and collects its standard output, within deadline.
ChildResult run_child(const std::vector<std::string>& argv, std::chrono::seconds deadline) {
  ChildResult result;
  qm::base::RunSpec job;
  job.spawn.argv = argv;
  job.spawn.err = qm::base::StdStream::inherit;
  job.deadline = qm::base::Deadline::after(deadline);
  auto run = qm::base::run(job);
  if (!run) {
    result.failure = run.error();
    return result;
  }
  result.out = std::move(run->out);
  // The time-out is checked first. A child killed by a signal leaves `status` at -1 with no
  // `failure` text, and the caller's status check reports it.
  if (run->timed_out)
    result.failure = fmt::format("{} did not finish within {} s", argv[0], deadline.count());
  else if (run->status.exited())
    result.status = run->status.code;
  return result;
}

// Lowercase, two digits per byte: "é" (C3 A9) becomes "c3a9".
std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// The form both reader scripts print: kinds made explicit, floats as their bits, texts as hex.
std::string canonical(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean: return v.as_bool() ? "true" : "false";
    case Value::Kind::u64: return fmt::format("i{}", v.as_u64());
    case Value::Kind::i64: return fmt::format("i{}", v.as_i64());
    case Value::Kind::f64: return fmt::format("f{:016x}", std::bit_cast<std::uint64_t>(v.as_f64()));
    case Value::Kind::string: return "s" + hex(v.as_string());
    case Value::Kind::array: {
      std::string out = "[";
      // A comma goes before every element except the first: after the first append, `out` is
      // longer than the single "[".
      for (const auto& e : v.as_array()) out += (out.size() > 1 ? "," : "") + canonical(e);
      return out + "]";
    }
    case Value::Kind::object: {
      std::string out = "{";
      // Keys are printed in stored order. The Python reader keeps the pairs in order through
      // `object_pairs_hook`.
      for (const auto& [k, e] : v.as_object()) out += (out.size() > 1 ? "," : "") + hex(k) + ":" + canonical(e);
      return out + "}";
    }
  }
  // Reached only if `kind()` returns a value outside the enumerators.
  return {};
}

// Booleans are tested before int because Python's bool is a subclass of int. Opening the file with
// newline="\n" means only LF ends a line.
constexpr const char* kPython = R"PY(
import json, struct, sys
class Pairs(list): pass
def canon(v):
    if v is None: return "null"
    if v is True: return "true"
    if v is False: return "false"
    if isinstance(v, int): return "i" + str(v)
    if isinstance(v, float): return "f" + struct.pack(">d", v).hex()
    if isinstance(v, str): return "s" + v.encode("utf-8").hex()
    if isinstance(v, Pairs): return "{" + ",".join(k.encode("utf-8").hex() + ":" + canon(x) for k, x in v) + "}"
    if isinstance(v, list): return "[" + ",".join(canon(x) for x in v) + "]"
    raise TypeError(type(v))
with open(sys.argv[1], encoding="utf-8", newline="\n") as f:
    for line in f:
        print(canon(json.loads(line, object_pairs_hook=Pairs)))
)PY";

// The source-text access of JSON.parse lets Node see integers beyond 2^53 exactly.
constexpr const char* kNode = R"JS(
const fs = require('fs');
const hex = s => Buffer.from(s, 'utf8').toString('hex');
for (const line of fs.readFileSync(process.argv[1], 'utf8').split('\n')) {
  if (!line) continue;
  console.log(JSON.parse(line, function (key, value, ctx) {
    if (typeof value === 'number') {
      if (/[.eE]/.test(ctx.source)) { const b = Buffer.alloc(8); b.writeDoubleBE(value); return 'f' + b.toString('hex'); }
      return 'i' + BigInt(ctx.source).toString();
    }
    if (typeof value === 'string') return 's' + hex(value);
    if (value === null) return 'null';
    if (value === true || value === false) return String(value);
    if (Array.isArray(value)) return '[' + value.join(',') + ']';
    return '{' + Object.keys(value).map(k => hex(k) + ':' + value[k]).join(',') + '}';
  }));
}
)JS";

class CrossReaders : public ::testing::Test {
 protected:
  // The values cover all 128 ASCII codes including control characters, and multibyte and separator
  // characters. They include integers past 2^53 that a double cannot hold exactly, the edges of
  // u64 and i64, and float edge cases. Forty lines of 100 random doubles come from a fixed seed,
  // so runs repeat exactly.
  void SetUp() override {
    std::string all_ascii;
    for (int c = 0; c < 128; ++c) all_ascii.push_back(static_cast<char>(c));
    values_.push_back(Value(all_ascii));
    values_.push_back(Value("a\x01/\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xE2\x80\xA8\xE2\x80\xA9 \xEF\xBF\xBF \xC2\x85"));
    values_.push_back(Value(""));
    values_.push_back(Value(Value::Array{Value(0u), Value(1u), Value(9007199254740993u), Value(UINT64_MAX),
                                         Value(INT64_MIN), Value(-1), Value(-9007199254740993LL)}));
    values_.push_back(Value(Value::Array{Value(0.0), Value(-0.0), Value(2.0), Value(0.1), Value(1e15), Value(1e16),
                                         Value(1e-5), Value(1e-7), Value(5e-324), Value(DBL_MAX), Value(-DBL_MIN),
                                         Value(18446744073709551616.0), Value(123.456)}));
    Object inner{{"\xC3\xA9", Value("x")}, {"", Value(Object{})}, {"a b", Value(Value::Array{})}};
    values_.push_back(Value(Object{{"zeta", Value(1u)},
                                   {"alpha", Value(Value::Array{Value(true), Value(false), Value()})},
                                   {"mid", Value(inner)},
                                   {"quote\"key\\", Value(-5)}}));
    values_.push_back(Value(true));
    values_.push_back(Value());
    std::mt19937_64 rng(7);
    for (int line = 0; line < 40; ++line) {
      Value::Array doubles;
      while (doubles.size() < 100) {
        // Random 64-bit patterns read as doubles. NaN and infinity are skipped because JSON cannot
        // hold them.
        double d = std::bit_cast<double>(rng());
        if (std::isfinite(d)) doubles.push_back(Value(d));
      }
      values_.push_back(Value(std::move(doubles)));
    }
    // Each value is written by `append_json` on its own line, and its canonical form is added to
    // `expected_` in the same order.
    std::string text;
    for (const auto& v : values_) {
      append_json(text, v);
      text.push_back('\n');
      expected_ += canonical(v) + "\n";
    }
    path_ = dir_ / "values.jsonl";
    qm::testing::write_file(path_, text);
  }

  void check(const std::vector<std::string>& argv) {
    ChildResult r = run_child(argv, std::chrono::seconds(60));
    ASSERT_TRUE(r.failure.empty()) << r.failure;
    ASSERT_EQ(r.status, 0) << argv[0] << " could not read the written values";
    // Compares line by line, so a failure names the line. When one side runs out, `find` returns
    // npos and `substr` takes the rest, which exposes extra or missing output. The loop breaks
    // after that comparison.
    std::size_t line = 0, a = 0, b = 0;
    while (a < expected_.size() || b < r.out.size()) {
      std::size_t ea = expected_.find('\n', a), eb = r.out.find('\n', b);
      ASSERT_EQ(r.out.substr(b, eb - b), expected_.substr(a, ea - a)) << argv[0] << ", line " << line + 1;
      if (ea == std::string::npos || eb == std::string::npos) break;
      a = ea + 1;
      b = eb + 1;
      ++line;
    }
    // Counts only lines that ended in a line feed on both sides, so this equals the number of
    // values only when the reader printed one line per value.
    EXPECT_EQ(line, values_.size());
  }

  qm::testing::TempDir dir_;
  std::string path_;
  std::vector<Value> values_;
  std::string expected_;
};

TEST_F(CrossReaders, PythonJsonModule) { check({"/usr/bin/python3", "-c", kPython, path_}); }

// The flag turns on the third `ctx` argument of the reviver, which the script needs for the source
// text of numbers.
TEST_F(CrossReaders, NodeJsonParse) { check({"node", "--harmony-json-parse-with-source", "-e", kNode, path_}); }

}  // namespace
}  // namespace qm::proto
