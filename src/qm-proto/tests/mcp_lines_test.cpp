// The capped line reader over a real pipe: where the cap falls, how an overlong line is skipped,
// and what the end of input and a read error look like.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "qm-proto/mcp_lines.hpp"

namespace qm::proto {
namespace {

// Feeds bytes into a pipe from a thread and collects what the reader hands out.
std::vector<std::string> read_all_lines(const std::string& input, std::size_t limit, std::size_t chunk = 3) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  std::thread writer([&] {
    std::size_t at = 0;
    while (at < input.size()) {
      ssize_t n = ::write(p[1], input.data() + at, input.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(p[1]);
  });
  std::vector<std::string> seen;
  LineReader reader(p[0], limit, chunk);
  for (;;) {
    auto next = reader.next();
    if (next.kind == LineReader::Kind::end) break;
    if (next.kind == LineReader::Kind::error) {
      seen.push_back("error");
      break;
    }
    seen.push_back(next.kind == LineReader::Kind::too_large ? "TOO LARGE" : std::string(next.bytes));
  }
  writer.join();
  ::close(p[0]);
  return seen;
}

using Lines = std::vector<std::string>;

TEST(LineReader, CapCountsTheNewlineAndSkipsTheRestOfTheLine) {
  struct Case {
    const char* name;
    std::string input;
    Lines expected;
  };
  // Limit 8: seven bytes and a newline fit, eight do not.
  const Case cases[] = {
      {"fits with its newline", "1234567\nab\n", {"1234567", "ab"}},
      {"one byte over", "12345678\nab\n", {"TOO LARGE", "ab"}},
      {"far over, skipped in pieces", std::string(100, 'x') + "\nab\n", {"TOO LARGE", "ab"}},
      {"over and input ends while skipping", std::string(100, 'x'), {"TOO LARGE"}},
      {"last line without newline at the limit", "12345678", {"12345678"}},
      {"last line without newline over the limit", "123456789", {"TOO LARGE"}},
      {"blank lines are lines", "\n\nz", {"", "", "z"}},
      {"carriage return kept for the caller", "a\r\n", {"a\r"}},
      {"two overlong lines in a row", std::string(9, 'x') + "\n" + std::string(20, 'y') + "\nok\n",
       {"TOO LARGE", "TOO LARGE", "ok"}},
      {"empty input", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_all_lines(c.input, 8), c.expected) << c.name;
}

TEST(LineReader, LongLinesAcrossManyReads) {
  // Lines longer than one read, up to the real limit's shape at a smaller scale.
  std::string big(200000, 'b');
  EXPECT_EQ(read_all_lines(big + "\n" + big + "c\nd", 200001, 4096), (Lines{big, "TOO LARGE", "d"}));
}

TEST(LineReader, ReadErrorIsReported) {
  LineReader reader(-1);
  auto next = reader.next();
  EXPECT_EQ(next.kind, LineReader::Kind::error);
  EXPECT_EQ(next.err, EBADF);
}

TEST(LineReader, JsonLineIsCompactWithOneNewline) {
  std::string out;
  append_json_line(out, Value(Object{{"a", Value::Array{1, "x"}}}));
  EXPECT_EQ(out, "{\"a\":[1,\"x\"]}\n");
}

}  // namespace
}  // namespace qm::proto
