#pragma once
// One session of an MCP client, as request lines, that both MCP programs' transcript tests send:
// initialize with each version understood and one not, a notification, tools/list, calls, a
// batch, a line that is not JSON, invalid UTF-8 inside and outside a string, a blank line, Unicode
// white space around a request, a line over the 16 MiB cap and a last line without its newline.

#include <string>

namespace qm::testing {

inline std::string mcp_transcript_input() {
  std::string in;
  auto line = [&](const std::string& text) { in += text + "\n"; };
  line(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
  line(R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})");
  line(R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})");
  line(R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})");
  line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  line(R"({"jsonrpc":"2.0","id":"list","method":"tools/list"})");
  line(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"approve","arguments":{"tool_name":"","input":{"b":1,"a":2}}}})");
  line(R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"Approve"}})");
  line(R"({"jsonrpc":"2.0","method":"ping"})");
  line(R"([{"jsonrpc":"2.0","id":7,"method":"ping"},{"jsonrpc":"2.0","method":"ping"},{"jsonrpc":"2.0","id":8,"method":"nope"}])");
  line(R"({"jsonrpc":"2.0","id":9,"method":)");
  line("{\"jsonrpc\":\"2.0\",\"id\":\"a\xff\xfe\",\"method\":\"ping\"}");
  line("\xff");
  line("   ");
  line("\u00a0" R"({"jsonrpc":"2.0","id":11,"method":"ping"})" "\u3000");
  line("\"" + std::string(16777216, 'x') + "\"");
  in += R"({"jsonrpc":"2.0","id":10,"method":"ping"})";
  return in;
}

}  // namespace qm::testing
