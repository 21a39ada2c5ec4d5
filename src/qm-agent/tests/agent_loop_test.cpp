/*
 * Drives run_agent end to end against a FakeMessagesApi that is scripted one answer per request,
 * plus the scripted MCP child. The child answers tools/call with the fixture's "calls" in order
 * and records every request line it reads. Each test checks the RunSummary or its error, the lines
 * handed to the printer, the request bodies the API received, and which tool calls reached the
 * child.
 */
#include "qm-agent/agent_loop.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent_test_util.hpp"
#include "fake_messages_api.hpp"
#include "scoped_env.hpp"

namespace qm::agent {

using qm::base::Result;
namespace {

using namespace std::chrono_literals;
using proto::Object;
using proto::Value;
using qm::testing::FakeAnswer;
using qm::testing::FakeMessagesApi;
using qm::testing::text_block;
using qm::testing::tool_use_block;

// This is a scripted child answer for one tools/call: a result holding a single text item and its
// isError flag.
Value text_result(std::string text, bool error = false) {
  return Object{{"result", Object{{"content", Value::Array{Object{{"type", "text"}, {"text", std::move(text)}}}},
                                  {"isError", error}}}};
}

class AgentLoop : public ::testing::Test {
 protected:
  // XDG_RUNTIME_DIR points at the temp home so that private_request_dir lands inside it. Zero
  // retry pauses let retried requests run without waiting. Fallbacks are off so that no body
  // carries "fallbacks" unless a test turns it on.
  void SetUp() override {
    env.set("XDG_RUNTIME_DIR", home.path());
    options.base_url = api.base_url();
    options.key = "test-key";
    options.retry_pauses = {0ms, 0ms, 0ms};
    options.system = "sys";
    options.fallbacks_on = false;
    auto dir = private_request_dir();
    ASSERT_TRUE(dir);
    options.request_dir = *dir;
  }
  // Runs the loop with the scripted child answering tool calls with `calls` in order.
  Result<RunSummary> run(Value calls = Value::Array{}, Value tools = Value::Array{}) {
    // The child finds its script through QM_TEST_CHILD_SCRIPT, and "record" names the file whose
    // .lines companion tool_calls reads.
    std::string script = testing::child_script(
        home.path(), Object{{"calls", std::move(calls)}, {"tools", std::move(tools)}, {"record", home / "child.json"}});
    auto client = McpClient::start(testing::test_child(), {"serve"}, {{"QM_TEST_CHILD_SCRIPT", script}});
    if (!client) return base::fail(client.error());
    // The printer callback collects every line the loop prints into `printed`.
    return run_agent(options, **client, "do the task", [this](std::string_view l) { printed.emplace_back(l); });
  }
  // The tools/call requests the child received.
  std::vector<Value> tool_calls() const {
    std::vector<Value> out;
    // If the lines file is missing, the child never got a request.
    if (!std::filesystem::exists(home / "child.json.lines")) return out;
    for (const auto& line : testing::read_lines(home / "child.json.lines")) {
      auto v = proto::json_value_from_str(line);
      if (v && v->find("method") && v->find("method")->as_string() == "tools/call") out.push_back(*v->find("params"));
    }
    return out;
  }
  // The requests are stored in a mutable member so the returned reference stays valid after this
  // call. Each call refreshes them from the API.
  const Value& messages_of(std::size_t request) const {
    requests = api.requests();
    return *requests.at(request).json.find("messages");
  }
  qm::testing::TempDir home;
  qm::testing::EnvGuard env;
  FakeMessagesApi api;
  AgentOptions options;
  std::vector<std::string> printed;
  mutable std::vector<qm::testing::RecordedRequest> requests;
};

// The first answer asks for a screenshot and the child returns one PNG image; the second answer
// ends the run, so there are 2 steps and 1 tool call. The result line is "  -> " with nothing
// after it because an image has no text. Request 1 carries three messages: the prompt, the
// assistant turn and the tool_result. Its mimeType becomes media_type and "toolset_name" is echoed
// as computer.
TEST_F(AgentLoop, RunsToolUsesAndSendsTheirResultsBack) {
  api.answer(FakeAnswer::message({text_block("Looking."), tool_use_block("tu1", "screenshot", Object{})}, "tool_use"));
  api.answer(FakeAnswer::message({text_block("Done: dark style is on.")}, "end_turn"));
  Value calls = Value::Array{Object{{"result", Object{{"content", Value::Array{Object{{"type", "image"}, {"data", "iVBOR"},
                                                                                         {"mimeType", "image/png"}}}}}}}};
  auto summary = run(calls, Value::Array{Object{{"name", "screenshot"}}, Object{{"name", "windows_list"}}});
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->steps, 2u);
  EXPECT_EQ(summary->tool_calls, 1u);
  EXPECT_EQ(summary->last_text, "Done: dark style is on.");
  EXPECT_EQ(printed, (std::vector<std::string>{"Looking.", "step 1: screenshot {}", "  -> ", "Done: dark style is on."}));
  const Value& history = messages_of(1);
  ASSERT_EQ(history.as_array().size(), 3u);
  EXPECT_EQ(proto::to_json(history.as_array()[0]), R"({"role":"user","content":"do the task"})");
  EXPECT_EQ(*history.as_array()[1].find("role"), Value("assistant"));
  EXPECT_EQ(proto::to_json(history.as_array()[2]),
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"tu1","content":[{"type":"image",)"
            R"("source":{"type":"base64","media_type":"image/png","data":"iVBOR"}}],"toolset_name":"computer"}]})");
  // The toolset stands for screenshot; the server's other tools follow it.
  EXPECT_EQ(proto::to_json(*requests[0].json.find("tools")),
            R"([{"type":"computer_toolset_20260801"},{"name":"windows_list","description":"","input_schema":null}])");
  // problems() lists whatever the API found wrong in the requests it received, so an empty list
  // means every body was accepted.
  EXPECT_TRUE(api.problems().empty()) << api.problems().front();
}

// The left_click succeeds (its empty result becomes "OK") and the type is refused with isError, so
// the child only ever sees 2 calls. Tool use "c" is answered locally with a fixed "Not executed"
// error and carries no toolset_name. The printed error shows only the first line of the refusal
// text, but the tool_result keeps the whole text.
TEST_F(AgentLoop, AFailedActionStopsTheRestOfItsTurn) {
  api.answer(FakeAnswer::message({tool_use_block("a", "left_click", Object{{"coordinate", Value::Array{1, 2}}}),
                                  tool_use_block("b", "type", Object{{"text", "x"}}),
                                  tool_use_block("c", "windows_list", Object{}, false)},
                                 "tool_use"));
  // An end_turn answer with no content blocks finishes the run successfully.
  api.answer(FakeAnswer::message({}, "end_turn"));
  auto summary = run(Value::Array{Object{{"result", Object{{"content", Value::Array{}}}}},
                                  text_result("refused: the person said no\nmore", true)});
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->tool_calls, 2u);
  EXPECT_EQ(tool_calls().size(), 2u);
  EXPECT_EQ(printed, (std::vector<std::string>{"step 1: left_click {\"coordinate\":[1,2]}", "  -> ",
                                               "step 1: type {\"text\":\"x\"}",
                                               "  -> refused or failed: refused: the person said no"}));
  EXPECT_EQ(proto::to_json(*messages_of(1).as_array().back().find("content")),
            R"([{"type":"tool_result","tool_use_id":"a","content":[{"type":"text","text":"OK"}],"toolset_name":"computer"},)"
            R"({"type":"tool_result","tool_use_id":"b","content":[{"type":"text","text":"refused: the person said no\nmore"}],)"
            R"("toolset_name":"computer","is_error":true},)"
            R"({"type":"tool_result","tool_use_id":"c","content":"Not executed: an earlier computer action in this turn failed.",)"
            R"("is_error":true}])");
}

// With end_turn, the tool_use block is ignored and nothing reaches the child. Only the thinking
// with text is printed, as "(thinking) hmm". The empty thinking prints nothing, and a text block
// without "text" prints an empty line.
TEST_F(AgentLoop, EndTurnRunsNoToolAndThinkingShowsOnlyWhenAsked) {
  options.show_thinking = true;
  api.answer(FakeAnswer::message({Object{{"type", "thinking"}, {"thinking", "hmm"}, {"signature", "s"}},
                                  Object{{"type", "thinking"}, {"thinking", ""}}, Object{{"type", "text"}},
                                  tool_use_block("a", "screenshot", Object{})},
                                 "end_turn"));
  auto summary = run();
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->tool_calls, 0u);
  EXPECT_TRUE(tool_calls().empty());
  EXPECT_EQ(printed, (std::vector<std::string>{"(thinking) hmm", ""}));
  EXPECT_TRUE(api.requests()[0].json.find("thinking"));
}

// The shown input is at most 100 characters. 89 a's plus the 11 surrounding characters make
// exactly 100 and are shown whole. 90 b's make 101, so the first 99 characters plus an ellipsis
// are shown, cutting off the closing quote and brace. A result shows only its first line ("first"
// out of "first\r\nsecond") and is cut to 120 characters with no ellipsis.
TEST_F(AgentLoop, ShownInputAndResultAreCut) {
  // {"text":"…"} is 11 characters around the text.
  std::string exact(89, 'a'), over(90, 'b');
  std::string long_line(130, 'r');
  api.answer(FakeAnswer::message({tool_use_block("a", "type", Object{{"text", exact}}),
                                  tool_use_block("b", "type", Object{{"text", over}})},
                                 "tool_use"));
  // stop_sequence also ends the run without an error.
  api.answer(FakeAnswer::message({}, "stop_sequence"));
  auto summary = run(Value::Array{text_result("first\r\nsecond"), text_result(long_line)});
  ASSERT_TRUE(summary) << summary.error();
  ASSERT_EQ(printed.size(), 4u);
  EXPECT_EQ(printed[0], "step 1: type {\"text\":\"" + exact + "\"}");
  EXPECT_EQ(printed[1], "  -> first");
  EXPECT_EQ(printed[2], "step 1: type {\"text\":\"" + over + "\xe2\x80\xa6");
  EXPECT_EQ(printed[3], "  -> " + std::string(120, 'r'));
}

// Every way a run fails before any tool call, each case against its own API. A refusal names its
// stop_details category and falls back to "policy" when there is none. Only 401 gets the API-key
// hint. The 400 that mentions fallbacks is reported as a plain error because fallbacks are off
// here. The non-JSON 500 is sent 4 times, once plus one retry for each of the three retry pauses.
TEST_F(AgentLoop, WaysARunEnds) {
  struct Case {
    std::vector<FakeAnswer> answers;
    std::string error;
    std::size_t requests;
  } cases[] = {
      {{FakeAnswer::message({}, "refusal", Object{{"stop_details", Object{{"category", "cyber"}}}})},
       "the model declined this request (cyber)", 1},
      {{FakeAnswer::message({}, "refusal")}, "the model declined this request (policy)", 1},
      {{FakeAnswer::message({}, "max_tokens")}, "the answer was cut off at max_tokens; raise --max-tokens", 1},
      {{FakeAnswer::message({}, "")}, "the model stopped for an unexpected reason: \"\"", 1},
      {{FakeAnswer::message({}, "pause_turn")}, "the model stopped for an unexpected reason: \"pause_turn\"", 1},
      {{FakeAnswer::message({text_block("hm")}, "tool_use")}, "the model asked for a tool but sent no tool_use block", 1},
      {{FakeAnswer::json(Object{{"content", "x"}, {"stop_reason", "end_turn"}})}, "the answer has no content", 1},
      {{FakeAnswer::error(401, "invalid x-api-key")}, "the API key was refused (401): check ANTHROPIC_API_KEY", 1},
      {{FakeAnswer::error(404, "model: not found")}, "the API answered 404: model: not found", 1},
      {{FakeAnswer::error(400, "FallBack is not allowed")}, "the API answered 400: FallBack is not allowed", 1},
      {{FakeAnswer::raw(500, "oops"), FakeAnswer::raw(500, "oops"), FakeAnswer::raw(500, "oops"),
        FakeAnswer::raw(500, "oops")},
       "cannot reach the API: the answer is not JSON (status 500): oops", 4},
  };
  for (const Case& c : cases) {
    FakeMessagesApi fresh;
    for (const auto& a : c.answers) fresh.answer(a);
    // Pointing base_url at the fresh API for each case keeps the fixture's api untouched and lets
    // each case count only its own requests.
    options.base_url = fresh.base_url();
    auto summary = run();
    ASSERT_FALSE(summary) << c.error;
    EXPECT_EQ(summary.error(), c.error);
    EXPECT_EQ(fresh.requests().size(), c.requests) << c.error;
    EXPECT_TRUE(tool_calls().empty());
  }
}

// max_steps 0 sends no request at all. With max_steps 1, the one tool_use answer is acted on (1
// request, 1 tool call) and the run then stops with the step-limit error instead of asking again.
TEST_F(AgentLoop, TheStepLimit) {
  options.max_steps = 0;
  auto none = run();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "stopped after 0 steps without an answer (--max-steps)");
  EXPECT_TRUE(api.requests().empty());

  options.max_steps = 1;
  api.answer(FakeAnswer::message({tool_use_block("a", "screenshot", Object{})}, "tool_use"));
  auto one = run();
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error(), "stopped after 1 steps without an answer (--max-steps)");
  EXPECT_EQ(api.requests().size(), 1u);
  EXPECT_EQ(tool_calls().size(), 1u);
}

// A 400 whose text mentions fallback, in either letter case, prints a note and resends the same
// step without "fallbacks". Every later request also leaves the key out, so the fake answers 3
// requests in total.
TEST_F(AgentLoop, AFallbackRefusalIsAnsweredOnceWithoutFallbacks) {
  options.fallbacks_on = true;
  api.answer(FakeAnswer::error(400, "the FallBack option is not available"));
  api.answer(FakeAnswer::message({tool_use_block("a", "screenshot", Object{})}, "tool_use"));
  api.answer(FakeAnswer::message({}, "end_turn"));
  auto summary = run();
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(printed.front(), "note: the API refused the refusal-fallback option; going on without it");
  auto sent = api.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[0].json.find("fallbacks"));
  EXPECT_FALSE(sent[1].json.find("fallbacks"));
  EXPECT_FALSE(sent[2].json.find("fallbacks"));
  EXPECT_TRUE(api.problems().empty()) << api.problems().front();

  // The resend gets no second chance and no special 401 text.
  FakeMessagesApi twice;
  // The resend's 401 is reported with the plain status text, and no third request is made.
  twice.answer(FakeAnswer::error(400, "fallback?"));
  twice.answer(FakeAnswer::error(401, "fallback? still no"));
  options.base_url = twice.base_url();
  options.fallbacks_on = true;
  auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the API answered 401: fallback? still no");
  EXPECT_EQ(twice.requests().size(), 2u);
}

// A client closed before the run makes run_agent fail with the client's "closed" error once the
// first tool use asks for a screenshot.
TEST_F(AgentLoop, ATroubledChildEndsTheRun) {
  api.answer(FakeAnswer::message({tool_use_block("a", "screenshot", Object{})}, "tool_use"));
  std::string script = testing::child_script(home.path(), Object{});
  auto client = McpClient::start(testing::test_child(), {}, {{"QM_TEST_CHILD_SCRIPT", script}});
  ASSERT_TRUE(client);
  (*client)->close();
  auto summary = run_agent(options, **client, "t", [](std::string_view) {});
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error(), "qm-desktop is closed");
}

}  // namespace
}  // namespace qm::agent
