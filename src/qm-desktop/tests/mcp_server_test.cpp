// The MCP request handling of the server, line by line: which messages get which reply, in what
// order, and what reaches the served object.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qm-desktop/mcp.hpp"
#include "qm-proto/json.hpp"

namespace qm::desktop {
namespace {

using proto::Object;

// A served object with one tool that records every call it gets.
class RecordingTools final : public ToolServer {
 public:
  // Each call as the tool name, a space and the arguments in JSON, so tests see exactly what
  // reached the tool, including key order.
  std::vector<std::string> calls;
  // Returned by every call; tests replace it to shape the result.
  ToolReply next_reply = ToolReply::text("done");

  // The last field becomes readOnlyHint in tools/list: true for probe, false for poke.
  std::vector<Tool> list_tools() override {
    return {Tool{"probe", "Looks.", Value(Object{{"type", "object"}}), true},
            Tool{"poke", "Acts.", Value(Object{{"type", "object"}, {"properties", Object{}}}), false}};
  }
  ToolReply call_tool(const std::string& name, Value arguments) override {
    calls.push_back(name + " " + proto::to_json(arguments));
    return next_reply;
  }
};

class McpServer : public ::testing::Test {
 protected:
  RecordingTools tools;
  // The server holds a pointer to tools; tools is declared first, so it is built before this
  // initializer runs.
  ServerInfo server = [this] {
    ServerInfo s;
    s.tools = &tools;
    return s;
  }();

  // Feeds one input line and returns everything written, each reply on its own newline-terminated
  // line.
  std::string reply(std::string_view line) { return replies_to_line(server, line); }
};

// An id of any JSON type, null included, makes a request and is echoed back verbatim; with no id,
// a method that is not text, no method or a message that is not an object, nothing is written.
TEST_F(McpServer, ReplyRules) {
  struct Case {
    const char* name;
    std::string line;
    std::string replies;  // each reply line, newline-terminated; empty: nothing written
  };
  const std::string ok_null = R"({"jsonrpc":"2.0","id":null,"result":{}})" "\n";
  // Parse errors get id null and code -32700 with the column of the first bad character: the ping
  // object is 24 characters, so after a space the x is column 26, and a second object starts at
  // 25; a batch is answered element by element in order, with no line for notifications,
  // non-objects or nested arrays.
  const Case cases[] = {
      {"no id: a notification", R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {"notification by name", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {"id null is an id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", ok_null},
      {"text id", R"({"id":"abc","method":"ping"})", R"({"jsonrpc":"2.0","id":"abc","result":{}})" "\n"},
      {"negative id", R"({"id":-5,"method":"ping"})", R"({"jsonrpc":"2.0","id":-5,"result":{}})" "\n"},
      {"float id", R"({"id":1.5,"method":"ping"})", R"({"jsonrpc":"2.0","id":1.5,"result":{}})" "\n"},
      {"large id", R"({"id":18446744073709551615,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":18446744073709551615,"result":{}})" "\n"},
      {"bool id", R"({"id":true,"method":"ping"})", R"({"jsonrpc":"2.0","id":true,"result":{}})" "\n"},
      {"array id", R"({"id":[1,"x"],"method":"ping"})", R"({"jsonrpc":"2.0","id":[1,"x"],"result":{}})" "\n"},
      {"object id keeps its key order", R"({"id":{"b":1,"a":2},"method":"ping"})",
       R"({"jsonrpc":"2.0","id":{"b":1,"a":2},"result":{}})" "\n"},
      {"method not text", R"({"id":1,"method":5})", ""},
      {"no method", R"({"id":1})", ""},
      {"not an object", "42", ""},
      {"a text", R"("ping")", ""},
      {"log level", R"({"id":2,"method":"logging/setLevel","params":{"level":"debug"}})",
       R"({"jsonrpc":"2.0","id":2,"result":{}})" "\n"},
      {"resources", R"({"id":3,"method":"resources/list"})", R"({"jsonrpc":"2.0","id":3,"result":{"resources":[]}})" "\n"},
      {"prompts", R"({"id":3,"method":"prompts/list"})", R"({"jsonrpc":"2.0","id":3,"result":{"prompts":[]}})" "\n"},
      {"unknown method", R"({"id":4,"method":"tools/lists"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"method not found: tools/lists"}})" "\n"},
      {"blank line", "", ""},
      {"spaces only", " \t \r", ""},
      {"Unicode spaces around", "\u00a0\u3000" R"({"id":null,"method":"ping"})" "\u2028", ok_null},
      {"empty batch", "[]", ""},
      {"batch of notifications", R"([{"method":"ping"},{"method":"notifications/x"}])", ""},
      {"batch answered in order, one line each",
       R"([{"id":2,"method":"ping"},{"method":"notifications/initialized"},{"id":1,"method":"nope"},7,[{"id":9,"method":"ping"}]])",
       R"({"jsonrpc":"2.0","id":2,"result":{}})" "\n"
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found: nope"}})" "\n"},
      {"trailing characters", R"({"id":1,"method":"ping"} x)",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: trailing characters at line 1 column 26"}})" "\n"},
      {"two values on a line", R"({"id":1,"method":"ping"}{"id":2,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: trailing characters at line 1 column 25"}})" "\n"},
      {"not JSON", "hello",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: expected value at line 1 column 1"}})" "\n"},
      {"invalid UTF-8 inside a string becomes U+FFFD", "{\"id\":\"a\xff\xfe\",\"method\":\"ping\"}",
       "{\"jsonrpc\":\"2.0\",\"id\":\"a\xef\xbf\xbd\xef\xbf\xbd\",\"result\":{}}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(reply(c.line), c.replies) << c.name;
  // None of these messages is a tools/call, so the tool is never reached.
  EXPECT_TRUE(tools.calls.empty());
}

// A known protocol version is echoed; an unknown one, a non-text value or null params get the
// newest of the three.
TEST_F(McpServer, InitializeEchoesOnlyKnownVersions) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2025-11-25"})", "2025-06-18"},
      {R"({"protocolVersion":20250326})", "2025-06-18"},
      {"null", "2025-06-18"},
  };
  // Each reply must also carry the fixed capabilities, server name and version, and
  // kServerInstructions.
  for (auto [params, version] : cases) {
    EXPECT_EQ(reply(std::string(R"({"id":1,"method":"initialize","params":)") + params + "}"),
              std::string(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":")") + version +
                  R"(","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"qm-desktop","version":"0.1.0"},"instructions":")" +
                  std::string(kServerInstructions) + "\"}}\n")
        << params;
  }
  // Without params, and repeated: the same answer each time.
  EXPECT_EQ(reply(R"({"id":1,"method":"initialize"})"), reply(R"({"id":1,"method":"initialize","params":{}})"));
}

// The cursor is ignored and every tool comes back in one page, with openWorldHint false for both.
TEST_F(McpServer, ToolsListEntries) {
  EXPECT_EQ(reply(R"({"id":1,"method":"tools/list","params":{"cursor":"x"}})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)"
            R"({"name":"probe","description":"Looks.","inputSchema":{"type":"object"},"annotations":{"readOnlyHint":true,"openWorldHint":false}},)"
            R"({"name":"poke","description":"Acts.","inputSchema":{"type":"object","properties":{}},"annotations":{"readOnlyHint":false,"openWorldHint":false}}]}})"
            "\n");
}

// A name must be text and match a listed tool exactly, case included; the rejected name is
// JSON-escaped inside the message, which is escaped again in the reply.
TEST_F(McpServer, ToolsCallAdmitsOnlyListedNames) {
  const std::pair<const char*, const char*> refused[] = {
      {R"({"id":1,"method":"tools/call"})", "tools/call needs a name"},
      {R"({"id":1,"method":"tools/call","params":{"name":7}})", "tools/call needs a name"},
      {R"({"id":1,"method":"tools/call","params":{"name":"Probe"}})", R"(unknown tool \"Probe\")"},
      {R"({"id":1,"method":"tools/call","params":{"name":"a\"b\\c\n"}})", R"(unknown tool \"a\\\"b\\\\c\\n\")"},
  };
  for (auto [line, message] : refused) {
    EXPECT_EQ(reply(line), std::string(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":")") + message +
                               "\"}}\n")
        << line;
  }
  EXPECT_TRUE(tools.calls.empty());

  // A call without an id is a notification: the tool is not run.
  EXPECT_EQ(reply(R"({"method":"tools/call","params":{"name":"poke"}})"), "");
  EXPECT_TRUE(tools.calls.empty());

  // Missing arguments reach the tool as an empty object, null stays null, and an object keeps its
  // key order.
  EXPECT_EQ(reply(R"({"id":5,"method":"tools/call","params":{"name":"probe"}})"),
            R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"done"}],"isError":false}})" "\n");
  reply(R"({"id":6,"method":"tools/call","params":{"name":"poke","arguments":null}})");
  reply(R"({"id":7,"method":"tools/call","params":{"name":"poke","arguments":{"b":[1],"a":"x"}}})");
  EXPECT_EQ(tools.calls, (std::vector<std::string>{"probe {}", "poke null", R"(poke {"b":[1],"a":"x"})"}));
}

// Images are base64 text: "ab" gives "YWI=", the six header bytes give eight characters without
// padding, and empty data gives an empty string; isError passes through as set.
TEST_F(McpServer, ToolRepliesCarryTextAndPictures) {
  tools.next_reply = ToolReply{{ToolContent::text("seen"), ToolContent::png(std::string("\x89PNG\r\n", 6)),
                                ToolContent::png("ab"), ToolContent::png("")},
                               true};
  EXPECT_EQ(reply(R"({"id":"x","method":"tools/call","params":{"name":"probe","arguments":{}}})"),
            R"({"jsonrpc":"2.0","id":"x","result":{"content":[{"type":"text","text":"seen"},)"
            R"({"type":"image","data":"iVBORw0K","mimeType":"image/png"},)"
            R"({"type":"image","data":"YWI=","mimeType":"image/png"},)"
            R"({"type":"image","data":"","mimeType":"image/png"}],"isError":true}})" "\n");
}

}  // namespace
}  // namespace qm::desktop
