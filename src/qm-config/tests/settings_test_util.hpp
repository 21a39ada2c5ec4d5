#pragma once
// Helpers the settings tests share: documents from text, and Python's tomllib as an independent
// reader of what the writer produces.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qm-base/subprocess.hpp"
#include "qm-config/settings_io.hpp"
#include "qm-config/toml_value.hpp"

extern char** environ;

namespace qm::config::testing {

inline TomlValue doc(const std::string& text) {
  auto d = parse_toml(text);
  EXPECT_TRUE(d.has_value()) << "not TOML: " << text << "\n" << (d ? "" : d.error());
  return d ? *d : TomlValue::table();
}

// The value of `v = <literal>`.
inline TomlValue value(const std::string& literal) {
  TomlValue root = doc("v = " + literal);
  const TomlValue* v = root.find("v");
  return v ? *v : TomlValue::table();
}

[[nodiscard]] inline ReadResult<Settings> read_settings_text(const std::string& text) {
  return deserialize_settings(doc(text));
}

// The message of the error that reading `text` gives ("" when it reads).
inline std::string read_error(const std::string& text) {
  auto s = read_settings_text(text);
  return s ? std::string() : s.error().message;
}

inline std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// One line per value, depth first in the written text's order: "<path> <kind> <payload>". Keys and strings in
// hex, floats as the bytes of the double, so the comparison with Python is exact.
inline void dump(const TomlValue& v, const std::string& path, std::string& out) {
  switch (v.kind()) {
    case TomlValue::Kind::boolean: out += fmt::format("{} bool {}\n", path, v.as_boolean()); break;
    case TomlValue::Kind::integer: out += fmt::format("{} int {}\n", path, v.as_integer()); break;
    case TomlValue::Kind::floating: {
      double x = v.as_float();
      if (x != x) {
        out += path + " float nan\n";
      } else {
        unsigned char b[8];
        std::memcpy(b, &x, 8);
        out += fmt::format("{} float {}\n", path, hex(std::string_view(reinterpret_cast<char*>(b), 8)));
      }
      break;
    }
    case TomlValue::Kind::string: out += fmt::format("{} str {}\n", path, hex(v.text())); break;
    case TomlValue::Kind::date_time: out += fmt::format("{} date {}\n", path, v.text()); break;
    case TomlValue::Kind::array:
      out += fmt::format("{} array {}\n", path, v.items().size());
      for (std::size_t i = 0; i < v.items().size(); ++i) dump(v.items()[i], fmt::format("{}/{}", path, i), out);
      break;
    case TomlValue::Kind::table: {
      out += fmt::format("{} table {}\n", path, v.entries().size());
      // In the order the text holds them, which is the order a reader sees: the writer puts a table's
      // plain keys first and its sub-tables and arrays of tables after them.
      auto nested = [](const TomlValue& x) {
        if (x.is_table()) return true;
        if (!x.is_array() || x.items().empty()) return false;
        for (const auto& item : x.items())
          if (!item.is_table()) return false;
        return true;
      };
      for (bool second : {false, true})
        for (const auto& e : v.entries())
          if (nested(e.value) == second) dump(e.value, path + "/" + hex(e.key), out);
      break;
    }
  }
}

inline std::string dump(const TomlValue& v) {
  std::string out;
  dump(v, ".", out);
  return out;
}

inline constexpr const char* kPythonDump = R"PY(
import struct, sys, tomllib
def emit(path, v):
    if isinstance(v, bool): print(path, "bool", "true" if v else "false")
    elif isinstance(v, int): print(path, "int", v)
    elif isinstance(v, float): print(path, "float", "nan" if v != v else struct.pack("<d", v).hex())
    elif isinstance(v, str): print(path, "str", v.encode().hex())
    elif isinstance(v, list):
        print(path, "array", len(v))
        for i, x in enumerate(v): emit(path + "/" + str(i), x)
    elif isinstance(v, dict):
        print(path, "table", len(v))
        for k, x in v.items(): emit(path + "/" + k.encode().hex(), x)
    else: print(path, "date", v.isoformat())
with open(sys.argv[1], "rb") as f:
    emit(".", tomllib.load(f))
)PY";

struct ChildOutput {
  int status = -1;
  std::string out;
  std::string failure;  // why the child could not be run
};

// Runs /usr/bin/python3 with tomllib on a file and returns its dump (same format as dump()).
inline ChildOutput python_toml_dump(const std::string& file) {
  ChildOutput r;
  const char* python = "/usr/bin/python3";
  if (::access(python, X_OK) != 0) {
    r.failure = "/usr/bin/python3 is missing: the tomllib cross-check needs Debian's python3 (3.11 or later)";
    return r;
  }
  qm::base::RunSpec job;
  job.spawn.argv = {python, "-c", kPythonDump, file};
  job.spawn.err = qm::base::StdStream::inherit;
  job.deadline = qm::base::Deadline::after(std::chrono::seconds(30));
  auto run = qm::base::run(job);
  if (!run) {
    r.failure = run.error();
    return r;
  }
  r.out = std::move(run->out);
  r.status = run->status.signal ? 128 + run->status.signal : run->status.code;
  if (run->timed_out) r.failure = "python3 did not finish within 30 s";
  if (r.failure.empty() && r.status != 0)
    r.failure = fmt::format("python3 with tomllib exited with status {} (is tomllib there? it needs 3.11)", r.status);
  return r;
}

}  // namespace qm::config::testing
