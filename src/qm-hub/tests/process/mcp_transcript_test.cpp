// `qm-hub mcp` as Claude Code sees it: request lines in, reply lines out, byte for byte.

#include <gtest/gtest.h>

#include <string>

#include "hub_process.hpp"
#include "mcp_transcript.hpp"

namespace qm::hub::testing {
namespace {

// Runs the mcp command for conversation c_1, feeding input to it, and returns once it has
// finished.
Finished run_mcp(const HubHome& home, const std::string& input) {
  return run_hub(home, {"mcp", "--conversation", "c_1"}, {}, input);
}

TEST(HubMcpTranscript, RepliesByteForByte) {
  HubHome home;
  auto f = run_mcp(home, qm::testing::mcp_transcript_input());
  // Builds the reply to an initialize request with the given id and protocol version, advertising
  // tools and the server's own name and version.
  auto init = [](int id, const char* version) {
    return std::string(R"({"jsonrpc":"2.0","id":)") + std::to_string(id) + R"(,"result":{"protocolVersion":")" +
           version + R"(","capabilities":{"tools":{}},"serverInfo":{"name":"qm-hub","version":"0.1.0"}}})" "\n";
  };
  // Expected replies in order: four initialize answers, and a tools list holding only approve.
  // Then a call answered as a deny inside content, and an unknown tool as JSON-RPC invalid params.
  // Then an echoed string id, an oversize message as invalid request with a null id, and an empty
  // result for id 10.
  const std::string want =
      init(1, "2025-06-18") + init(2, "2025-03-26") + init(3, "2024-11-05") + init(4, "2099-01-01") +
      R"({"jsonrpc":"2.0","id":"list","result":{"tools":[{"name":"approve","description":"Ask the owner whether a tool call may run. Used by Claude Code as the permission prompt tool; not meant to be called directly.",)"
      R"("inputSchema":{"type":"object","properties":{"tool_name":{"type":"string","description":"The tool Claude wants to run."},"input":{"type":"object","description":"Its input."},"tool_use_id":{"type":"string"}},"required":["tool_name","input"]}}]}})" "\n"
      R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"{\"behavior\":\"deny\",\"message\":\"no tool named\"}"}]}})" "\n"
      R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"unknown tool"}})" "\n"
      "{\"jsonrpc\":\"2.0\",\"id\":\"a\xef\xbf\xbd\xef\xbf\xbd\",\"result\":{}}\n"
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"message too large"}})" "\n"
      R"({"jsonrpc":"2.0","id":10,"result":{}})" "\n";
  EXPECT_EQ(f.status, 0) << f.err;
  // The whole stdout must match byte for byte, and stderr must stay empty.
  EXPECT_EQ(f.out, want);
  EXPECT_EQ(f.err, "");
}

// With no hub, the approve call still exits 0 and answers deny, with the reason naming the socket
// under the home's runtime directory.
TEST(HubMcpTranscript, ACallWithNoHubRunningIsANo) {
  HubHome home;
  auto f = run_mcp(home, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"approve","arguments":{"tool_name":"Bash","input":{"command":"ls"}}}})" "\n");
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.out, R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"behavior\":\"deny\",\"message\":\"the hub cannot be reached, so the answer is no (the hub is not running ()" +
                       home.runtime + R"(/quellmark-hub.sock: No such file or directory (os error 2)))\"}"}]}})" "\n");
}

}  // namespace
}  // namespace qm::hub::testing
