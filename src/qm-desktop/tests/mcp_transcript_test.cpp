// `qm-desktop serve` as an MCP client sees it: request lines in, reply lines out, byte for byte.

#include <gtest/gtest.h>

#include <string>

#include "desktop_process.hpp"
#include "golden_tools.hpp"
#include "mcp_transcript.hpp"
#include "qm-desktop/served_tools.hpp"
#include "test_support.hpp"

namespace qm::desktop {
namespace {

// serve reads the whole transcript on stdin with a fresh home directory, and its stdout is
// compared as one string.
TEST(DesktopMcpTranscript, RepliesByteForByte) {
  qm::testing::TempDir home;
  auto f = testing::run_desktop({"serve", "--tools", "qm"}, qm::testing::mcp_transcript_input(), home.path());
  // Builds the initialize reply for an id and the version the server settles on.
  auto init = [](int id, const char* version) {
    return std::string(R"({"jsonrpc":"2.0","id":)") + std::to_string(id) + R"(,"result":{"protocolVersion":")" +
           version +
           R"(","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"qm-desktop","version":"0.1.0"},"instructions":")" +
           std::string(kServerInstructions) + "\"}}\n";
  };
  // Notifications get no line, parse errors and oversized messages get id null, and invalid UTF-8
  // in an id comes back as replacement characters.
  const std::string want =
      init(1, "2025-06-18") + init(2, "2025-03-26") + init(3, "2024-11-05") + init(4, "2025-06-18") +
      R"({"jsonrpc":"2.0","id":"list","result":{"tools":)" + testing::golden_tools_array(28, 32) + "}}\n" +
      R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"unknown tool \"approve\""}})" "\n"
      R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"unknown tool \"Approve\""}})" "\n"
      R"({"jsonrpc":"2.0","id":7,"result":{}})" "\n"
      R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"method not found: nope"}})" "\n"
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: EOF while parsing a value at line 1 column 33"}})" "\n"
      "{\"jsonrpc\":\"2.0\",\"id\":\"a\xef\xbf\xbd\xef\xbf\xbd\",\"result\":{}}\n"
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: expected value at line 1 column 1"}})" "\n"
      R"({"jsonrpc":"2.0","id":11,"result":{}})" "\n"
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"message too large"}})" "\n"
      R"({"jsonrpc":"2.0","id":10,"result":{}})" "\n";
  // The server ends with status 0 at end of input and writes nothing on stderr.
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.out, want);
  EXPECT_EQ(f.err, "");
}

}  // namespace
}  // namespace qm::desktop
