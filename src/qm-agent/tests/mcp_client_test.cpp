/*
 * Tests McpClient against the scripted child. That child writes every line it reads into
 * record.json.lines and writes its arguments and environment into record.json. The tests check the
 * JSON-RPC lines and their id order, the mapping of tools/list and tools/call answers into McpTool
 * and tool results, the error text for each way the child can fail, the timed kill on close, and
 * what environment the child inherits.
 */
#include "qm-agent/mcp_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "agent_test_util.hpp"
#include "scoped_env.hpp"
#include "timing.hpp"

namespace qm::agent {

using qm::base::Result;
namespace {

using namespace std::chrono_literals;
using proto::Object;
using proto::Value;
using qm::testing::TempDir;

class McpClientTest : public ::testing::Test {
 protected:
  // Starts the scripted child with this script.
  Result<std::unique_ptr<McpClient>> start(Object script, McpLimits limits = {}) {
    // The record path is added to every script so that lines_read and read_json_file always find
    // the child's records.
    script.insert_or_assign("record", record());
    std::string path = testing::child_script(dir.path(), script);
    return McpClient::start(testing::test_child(), {"serve", "--session", "s"}, {{"QM_TEST_CHILD_SCRIPT", path}},
                            limits);
  }
  std::string record() const { return dir / "record.json"; }
  std::vector<std::string> lines_read() const { return testing::read_lines(record() + ".lines"); }
  TempDir dir;
};

// A tool whose name is not a string gets an empty name, and a missing inputSchema gives a null
// input_schema. The initialize, list and call requests take ids 1, 2 and 3, while the notification
// between them carries no id.
TEST_F(McpClientTest, InitializesListsAndCallsInIdOrder) {
  Value tools = Value::Array{Object{{"name", "screenshot"}, {"description", "look"}, {"inputSchema", Object{{"type", "object"}}}},
                             Object{{"name", 5}}};
  auto client = start(Object{{"mode", "log_first"}, {"tools", tools}});
  ASSERT_TRUE(client) << client.error();
  auto listed = (*client)->list_tools();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "screenshot");
  EXPECT_EQ((*listed)[0].description, "look");
  EXPECT_EQ((*listed)[0].input_schema, (Value(Object{{"type", "object"}})));
  EXPECT_EQ((*listed)[1].name, "");
  EXPECT_TRUE((*listed)[1].input_schema.is_null());
  auto called = (*client)->call_tool("screenshot", Object{});
  ASSERT_TRUE(called) << called.error();
  (*client)->close();
  auto lines = lines_read();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
            R"("clientInfo":{"name":"qm-agent","version":"0.1.0"}}})");
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})");
  EXPECT_EQ(lines[3], R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"screenshot","arguments":{}}})");
}

// Of the five items, the resource and the item with no type are dropped, leaving 3. An image
// without mimeType defaults to image/png, and an isError that is not a boolean counts as false. A
// JSON-RPC error becomes an is_error result with the text "error: " plus its message, or "?" when
// there is no message.
TEST_F(McpClientTest, ToolResultsBecomeTextAndImageItems) {
  Value calls = Value::Array{
      Object{{"result", Object{{"content", Value::Array{Object{{"type", "text"}, {"text", "a"}},
                                                        Object{{"type", "resource"}, {"resource", Object{}}},
                                                        Object{{"type", "image"}, {"data", "AAAA"}},
                                                        Object{{"type", "image"}, {"data", "BB"}, {"mimeType", "image/jpeg"}},
                                                        Object{{"text", "no type"}}}},
                               {"isError", "yes"}}}},
      Object{{"result", Object{{"content", Value::Array{}}, {"isError", true}}}},
      Object{{"error", Object{{"code", -32602}, {"message", "unknown tool \"x\""}}}},
      Object{{"error", Object{{"code", -32602}}}},
  };
  auto client = start(Object{{"calls", calls}});
  ASSERT_TRUE(client) << client.error();
  auto first = (*client)->call_tool("a", Value());
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->is_error);
  ASSERT_EQ(first->content.size(), 3u);
  EXPECT_EQ(std::get<TextContent>(first->content[0]).text, "a");
  EXPECT_EQ(std::get<ImageContent>(first->content[1]).data, "AAAA");
  EXPECT_EQ(std::get<ImageContent>(first->content[1]).media_type, "image/png");
  EXPECT_EQ(std::get<ImageContent>(first->content[2]).media_type, "image/jpeg");
  auto second = (*client)->call_tool("b", Value());
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->is_error);
  EXPECT_TRUE(second->content.empty());
  for (std::string want : {"error: unknown tool \"x\"", "error: ?"}) {
    auto refused = (*client)->call_tool("x", Value());
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->is_error);
    ASSERT_EQ(refused->content.size(), 1u);
    EXPECT_EQ(std::get<TextContent>(refused->content[0]).text, want);
  }
}

TEST_F(McpClientTest, FailuresOfTheChild) {
  // With McpLimits{1, 1, 1}, the string_id mode ends in the 1 s initialize timeout rather than a
  // successful start.
  auto string_id = start(Object{{"mode", "string_id"}}, McpLimits{1, 1, 1});
  ASSERT_FALSE(string_id);
  EXPECT_EQ(string_id.error(), "qm-desktop did not answer initialize in 1 s");

  auto exited = start(Object{{"mode", "exit_first"}});
  ASSERT_FALSE(exited);
  // Either message is accepted, depending on whether the exit is noticed before or after the
  // write.
  EXPECT_TRUE(std::regex_match(exited.error(), std::regex("qm-desktop exited|qm-desktop is gone: .*"))) << exited.error();

  auto refused = start(Object{{"mode", "refuse_init"}});
  ASSERT_FALSE(refused);
  // The child's error object is shown verbatim as compact JSON.
  EXPECT_EQ(refused.error(), R"(qm-desktop refused to start: {"code":-32600,"message":"not today"})");

  auto no_tools = start(Object{{"tools", "none"}});
  ASSERT_TRUE(no_tools);
  auto listed = (*no_tools)->list_tools();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "tools/list gave no tools");

  // A program that cannot be started gives the OS error text, including its number.
  auto missing = McpClient::start(dir / "no-such-desktop", {}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot start " + dir / "no-such-desktop" + ": No such file or directory (os error 2)");
}

// A child that ignores its closed input is killed after about 2 s, so close returns within that
// window plus the allowed lateness and the process is gone. Every later call fails the same way,
// not only the first.
TEST_F(McpClientTest, CloseKillsAChildThatIgnoresItsInputAndLaterRequestsFail) {
  auto client = start(Object{{"mode", "ignore_close"}});
  ASSERT_TRUE(client) << client.error();
  pid_t pid = (*client)->pid();
  auto started = std::chrono::steady_clock::now();
  (*client)->close();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 2s + qm::testing::kLateness);
  EXPECT_TRUE(qm::testing::process_not_running(pid));
  for (int i = 0; i < 2; ++i) {
    auto after = (*client)->call_tool("screenshot", Object{});
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), "qm-desktop is closed");
  }
}

// ANTHROPIC_API_KEY and ANTHROPIC_AUTH_TOKEN are stripped from the child's environment while other
// variables pass through. The arguments reach the child exactly as given to start.
TEST_F(McpClientTest, TheChildGetsNeitherKeyButTheRestOfTheEnvironment) {
  qm::testing::EnvGuard env;
  env.set("ANTHROPIC_API_KEY", "secret-key");
  env.set("ANTHROPIC_AUTH_TOKEN", "secret-token");
  env.set("QM_AGENT_TEST_MARK", "kept");
  auto client = start(Object{});
  ASSERT_TRUE(client) << client.error();
  (*client)->close();
  Value seen = testing::read_json_file(record());
  std::string env_text = proto::to_json(*seen.find("env"));
  EXPECT_EQ(env_text.find("secret"), std::string::npos);
  EXPECT_NE(env_text.find("QM_AGENT_TEST_MARK=kept"), std::string::npos);
  EXPECT_EQ(*seen.find("args"), (Value(Value::Array{"serve", "--session", "s"})));
}

}  // namespace
}  // namespace qm::agent
