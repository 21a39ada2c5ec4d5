// The MCP server engine, line by line: which messages get which reply, in what order, what
// reaches the served object, and what each option changes.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qm-proto/json.hpp"
#include "qm-proto/mcp_server.hpp"

namespace qm::proto {
namespace {

// Sent back as the instructions field of every initialize result; the expected texts below splice
// it in.
constexpr std::string_view kInstructions = "Look first.";

// A served object with one tool that records every call it gets.
class RecordingTools final : public ToolServer {
 public:
  // One entry per call, made of the tool name and its arguments in compact JSON, such as "poke
  // null", so a test sees both which tool ran and exactly what it was given.
  std::vector<std::string> calls;
  // Returned from every call; a test replaces it before a call to shape the content and error flag
  // of the result.
  ToolReply next_reply = ToolReply::text("done");

  // Two tools in a fixed order: probe is marked read-only by the fourth field and poke is not;
  // tools/list shows that field as readOnlyHint.
  std::vector<Tool> list_tools() override {
    return {Tool{"probe", "Looks.", Value(Object{{"type", "object"}}), true},
            Tool{"poke", "Acts.", Value(Object{{"type", "object"}, {"properties", Object{}}}), false}};
  }
  ToolReply call_tool(const std::string& name, Value arguments) override {
    calls.push_back(name + " " + to_json(arguments));
    return next_reply;
  }
};

// The fixture builds a ServerInfo that points at its own recorder. Members initialize in
// declaration order, so tools must stay above server for &tools to name a constructed object.
class McpServer : public ::testing::Test {
 protected:
  RecordingTools tools;
  ServerInfo server = [this] {
    ServerInfo s;
    s.instructions = std::string(kInstructions);
    s.tools = &tools;
    s.name = "qm-test";
    s.version = "0.1.0";
    return s;
  }();

  // All the replies that replies_to_line produces for one input line, each ending in a newline; an
  // empty string means nothing would be written.
  std::string reply(std::string_view line) { return replies_to_line(server, line); }
};

// A message with an id gets one reply echoing that id unchanged, whatever JSON value it is,
// including null, arrays and objects. Without an id it is a notification and gets nothing. Text
// that parses but is not an object with a text method is dropped silently, while text that fails
// to parse is answered with -32700 and a null id. In a batch each element is handled as a single
// message; elements that are not requests, such as 7 or a nested array, give nothing, and replies
// keep element order.
TEST_F(McpServer, ReplyRules) {
  struct Case {
    const char* name;
    std::string line;
    std::string replies;  // each reply line, newline-terminated; empty: nothing written
  };
  // The reply to ping is an empty result object; this one carries the null id.
  const std::string ok_null = R"({"jsonrpc":"2.0","id":null,"result":{}})" "\n";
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
  // None of these lines reaches a tool, so the recorder must stay empty.
  EXPECT_TRUE(tools.calls.empty());
}

// A batch is counted before it is parsed: past the limit one error answers the whole line and
// nothing in it runs; commas and brackets inside strings and nested values do not count.
TEST_F(McpServer, BatchElementLimit) {
  // The oversize reply is a single -32600 error with a null id.
  const std::string too_large =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"batch too large"}})" "\n";
  auto batch = [](std::size_t n, const std::string& element) {
    std::string line = "[";
    for (std::size_t i = 0; i < n; ++i) line += (i ? "," : "") + element;
    return line + "]";
  };
  // The string argument holds commas and brackets, so a naive count would see extra elements. At
  // the limit every element still runs, giving kMcpBatchLimit reply lines and kMcpBatchLimit
  // calls.
  const std::string call = R"({"id":1,"method":"tools/call","params":{"name":"probe","arguments":{"s":"a,b],[{"}}})";
  std::string at_limit = reply(batch(kMcpBatchLimit, call));
  EXPECT_EQ(static_cast<std::size_t>(std::count(at_limit.begin(), at_limit.end(), '\n')), kMcpBatchLimit);
  EXPECT_EQ(tools.calls.size(), kMcpBatchLimit);
  tools.calls.clear();
  EXPECT_EQ(reply(batch(kMcpBatchLimit + 1, call)), too_large);
  // Spaces around the line do not hide a huge batch from the count, so 600000 pings still get the
  // one error.
  EXPECT_EQ(reply(" " + batch(600000, R"({"id":1,"method":"ping"})") + " "), too_large);
  // Elements that would give no reply, such as 7, still count toward the limit.
  EXPECT_EQ(reply(batch(kMcpBatchLimit + 1, "7")), too_large);
  EXPECT_TRUE(tools.calls.empty());
  // One element holding many: counted once.
  EXPECT_EQ(reply("[" + batch(5000, "1") + R"(,{"id":2,"method":"ping"}])"),
            R"({"jsonrpc":"2.0","id":2,"result":{}})" "\n");
  // A malformed batch is still the parser's to refuse.
  EXPECT_EQ(reply(batch(kMcpBatchLimit, "1") + ",").substr(0, 58),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message)");
  // With batches unanswered, an oversize batch writes nothing and runs none of its calls.
  server.options.answer_batches = false;
  EXPECT_EQ(reply(batch(kMcpBatchLimit + 1, call)), "");
  EXPECT_TRUE(tools.calls.empty());
}

// The three versions in the first rows are echoed back. Any other text, a non-text value or params
// of null gets the first version in this list. The rest of the result is fixed: the tools
// capability with listChanged false, the server's name and version, and the instructions.
TEST_F(McpServer, InitializeEchoesOnlyKnownVersions) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2025-11-25"})", "2025-06-18"},
      {R"({"protocolVersion":20250326})", "2025-06-18"},
      {"null", "2025-06-18"},
  };
  for (auto [params, version] : cases) {
    EXPECT_EQ(reply(std::string(R"({"id":1,"method":"initialize","params":)") + params + "}"),
              std::string(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":")") + version +
                  R"(","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"qm-test","version":"0.1.0"},"instructions":")" +
                  std::string(kInstructions) + "\"}}\n")
        << params;
  }
  // Without params, and repeated: the same answer each time.
  EXPECT_EQ(reply(R"({"id":1,"method":"initialize"})"), reply(R"({"id":1,"method":"initialize","params":{}})"));
}

// The cursor in params is ignored. Each entry carries name, description and inputSchema from the
// Tool, plus annotations with readOnlyHint taken from its fourth field and openWorldHint false for
// both.
TEST_F(McpServer, ToolsListEntries) {
  EXPECT_EQ(reply(R"({"id":1,"method":"tools/list","params":{"cursor":"x"}})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)"
            R"({"name":"probe","description":"Looks.","inputSchema":{"type":"object"},"annotations":{"readOnlyHint":true,"openWorldHint":false}},)"
            R"({"name":"poke","description":"Acts.","inputSchema":{"type":"object","properties":{}},"annotations":{"readOnlyHint":false,"openWorldHint":false}}]}})"
            "\n");
}

// A call needs params.name as text. A missing or non-text name gets -32602, and so does a text not
// among the listed tools; matching is case-sensitive, so Probe is refused. None of these reaches
// call_tool. The unknown name is quoted and escaped inside the message, and the message is escaped
// again on output, which is why the last case doubles its backslashes.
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

  // With the default reply, the result wraps the text in one content entry and writes isError
  // false.
  EXPECT_EQ(reply(R"({"id":5,"method":"tools/call","params":{"name":"probe"}})"),
            R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"done"}],"isError":false}})" "\n");
  reply(R"({"id":6,"method":"tools/call","params":{"name":"poke","arguments":null}})");
  reply(R"({"id":7,"method":"tools/call","params":{"name":"poke","arguments":{"b":[1],"a":"x"}}})");
  // The recorder shows that missing arguments became {}, explicit null stayed null, and the key
  // order b, a was kept as sent.
  EXPECT_EQ(tools.calls, (std::vector<std::string>{"probe {}", "poke null", R"(poke {"b":[1],"a":"x"})"}));
}

// Each picture becomes an image entry whose data is the base64 of its bytes, with image/png as
// mimeType, and an empty picture gives empty data. Text stays a text entry, entries keep their
// order, and the reply's error flag comes out as isError true.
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

// Each option in both settings: the same line, the reply with the option as the full server has
// it and with the option switched.
TEST_F(McpServer, EachOptionInBothSettings) {
  struct Case {
    const char* name;
    // Changes one field of a McpOptions in place; the loop applies it only to a copy, so the
    // fixture's server keeps the defaults for the next case.
    void (*flip)(McpOptions&);
    std::string line;
    std::string full;     // replies with the default options
    std::string flipped;  // replies with this one option switched
  };
  const std::string init_head = R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":)";
  const std::string init_tail =
      R"(,"capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"qm-test","version":"0.1.0"},"instructions":"Look first."}})"
      "\n";
  // Under the defaults only known versions are echoed, listChanged is announced as false, tools
  // are annotated and isError is written. Unicode spaces are trimmed, and parse errors and batches
  // are answered. A notifications/ method sent with an id gets method not found, and an empty
  // method is answered. The logging, resources and prompts methods are answered, and error
  // messages carry details.
  const Case cases[] = {
      {"echo any protocol version", [](McpOptions& o) { o.echo_any_protocol_version = true; },
       R"({"id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})",
       init_head + R"("2025-06-18")" + init_tail, init_head + R"("2099-01-01")" + init_tail},
      {"announce list changed", [](McpOptions& o) { o.announce_list_changed = false; },
       R"({"id":1,"method":"initialize"})", init_head + R"("2025-06-18")" + init_tail,
       init_head + R"("2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"qm-test","version":"0.1.0"},"instructions":"Look first."}})" "\n"},
      {"annotate tools", [](McpOptions& o) { o.annotate_tools = false; },
       R"({"id":1,"method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)"
       R"({"name":"probe","description":"Looks.","inputSchema":{"type":"object"},"annotations":{"readOnlyHint":true,"openWorldHint":false}},)"
       R"({"name":"poke","description":"Acts.","inputSchema":{"type":"object","properties":{}},"annotations":{"readOnlyHint":false,"openWorldHint":false}}]}})" "\n",
       R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)"
       R"({"name":"probe","description":"Looks.","inputSchema":{"type":"object"}},)"
       R"({"name":"poke","description":"Acts.","inputSchema":{"type":"object","properties":{}}}]}})" "\n"},
      {"write isError", [](McpOptions& o) { o.write_is_error = false; },
       R"({"id":1,"method":"tools/call","params":{"name":"probe"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"done"}],"isError":false}})" "\n",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"done"}]}})" "\n"},
      {"trim Unicode white space", [](McpOptions& o) { o.trim_unicode_white_space = false; },
       "\u00a0" R"({"id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: expected value at line 1 column 1"}})" "\n"},
      {"answer parse errors", [](McpOptions& o) { o.answer_parse_errors = false; }, "{",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: EOF while parsing an object at line 1 column 1"}})" "\n",
       ""},
      {"answer batches", [](McpOptions& o) { o.answer_batches = false; },
       R"([{"id":1,"method":"ping"},{"id":2,"method":"ping"}])",
       R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n" R"({"jsonrpc":"2.0","id":2,"result":{}})" "\n", ""},
      {"never answer notifications", [](McpOptions& o) { o.never_answer_notifications = true; },
       R"({"id":1,"method":"notifications/cancelled"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found: notifications/cancelled"}})" "\n",
       ""},
      {"ignore empty method", [](McpOptions& o) { o.ignore_empty_method = true; }, R"({"id":1,"method":""})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found: "}})" "\n", ""},
      {"answer logging, resources and prompts", [](McpOptions& o) { o.answer_logging_resources_prompts = false; },
       R"({"id":1,"method":"resources/list"})", R"({"jsonrpc":"2.0","id":1,"result":{"resources":[]}})" "\n",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found: resources/list"}})" "\n"},
      {"detailed errors: method", [](McpOptions& o) { o.detailed_errors = false; }, R"({"id":1,"method":"nope"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found: nope"}})" "\n",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found"}})" "\n"},
      {"detailed errors: no name", [](McpOptions& o) { o.detailed_errors = false; },
       R"({"id":1,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"tools/call needs a name"}})" "\n",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"unknown tool"}})" "\n"},
      {"detailed errors: unknown tool", [](McpOptions& o) { o.detailed_errors = false; },
       R"({"id":1,"method":"tools/call","params":{"name":"x"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"unknown tool \"x\""}})" "\n",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"unknown tool"}})" "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reply(c.line), c.full) << c.name;
    // The copy keeps the tools pointer, so calls made under either setting land in the same
    // recorder.
    ServerInfo flipped = server;
    c.flip(flipped.options);
    EXPECT_EQ(replies_to_line(flipped, c.line), c.flipped) << c.name;
  }
  // Only the isError case calls a tool, once per setting and without arguments, hence two probe {}
  // entries.
  EXPECT_EQ(tools.calls, std::vector<std::string>({"probe {}", "probe {}"}));
}

// By default a tools/call without an id is neither answered nor run. With run_requests_without_id
// the tool runs, but there is still no reply because there is no id to echo.
TEST_F(McpServer, RequestsWithoutIdRunOnlyWhenAsked) {
  const std::string call = R"({"method":"tools/call","params":{"name":"poke","arguments":{"a":1}}})";
  EXPECT_EQ(reply(call), "");
  EXPECT_TRUE(tools.calls.empty());
  server.options.run_requests_without_id = true;
  EXPECT_EQ(reply(call), "");
  EXPECT_EQ(tools.calls, std::vector<std::string>{R"(poke {"a":1})"});
  // Whatever it runs, a message without a method is still nothing.
  EXPECT_EQ(reply(R"({"params":{"name":"poke"}})"), "");
  // The message without a method ran nothing, so the count stays at one.
  EXPECT_EQ(tools.calls.size(), 1u);
}

// ToolTable lists entries in construction order, b before a rather than by name, and keeps each
// Tool's gate. call_tool runs the function of the entry with the given name and returns its reply.
// An unknown name returns an error reply whose text quotes the name in JSON form, here with its
// newline escaped, and runs nothing.
TEST(McpToolTable, ListsInOrderAndRunsTheNamedEntry) {
  std::vector<std::string> ran;
  ToolTable table({
      {Tool{"b", "B.", Value(Object{}), true, ToolGate::none},
       [&](Value args) { ran.push_back("b " + to_json(args)); return ToolReply::text("from b"); }},
      {Tool{"a", "A.", Value(Object{}), false, ToolGate::by_plan},
       [&](Value) { ran.push_back("a"); return ToolReply::error("from a"); }},
  });
  auto listed = table.list_tools();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "b");
  EXPECT_EQ(listed[1].gate, ToolGate::by_plan);
  EXPECT_EQ(table.call_tool("a", Value()).is_error, true);
  EXPECT_EQ(table.call_tool("b", Value(Object{{"x", 1}})).content[0].data, "from b");
  auto unknown = table.call_tool("c\n", Value());
  EXPECT_TRUE(unknown.is_error);
  EXPECT_EQ(unknown.content[0].data, R"(unknown tool "c\n")");
  // Only the two known calls ran, in call order, with b receiving its arguments as given.
  EXPECT_EQ(ran, (std::vector<std::string>{"a", R"(b {"x":1})"}));
}

}  // namespace
}  // namespace qm::proto
