// The driving agent's own cost per step, and what sending one step's body costs next to a plain
// curl of the same body. Modes:
//   serve            the fake Messages API answering every request after 50 ms; prints its address
//   body FILE        writes the body of step 30 (a 30-step history of 1280x800 screenshots) as JSON
//   steps            the agent's own work per step at step 30 (building, writing and reading the
//                    JSON of the step, not the API's wait nor the tool call), as a median over runs
//   send FILE URL    sends the JSON in FILE as the agent's transport does (run_curl), once
//   plain FILE URL   reads FILE the same way, then runs a plain curl --data-binary @FILE
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fake_messages_api.hpp"
#include "qm-agent/agent_options.hpp"
#include "qm-agent/curl_transport.hpp"
#include "qm-agent/messages_request.hpp"
#include "qm-base/encoding.hpp"
#include "qm-base/files.hpp"
#include "qm-base/subprocess.hpp"
#include "qm-proto/json_reader.hpp"
#include "qm-proto/json_writer.hpp"
#include "rounds.hpp"

namespace {

using namespace std::chrono_literals;
using qm::proto::Object;
using qm::proto::Value;
namespace agent = qm::agent;

constexpr int kSteps = 30;
// A 1280x800 desktop compresses to a few hundred kilobytes of PNG; random bytes of that size stand
// for it (they do not compress, so the JSON carries all of it).
constexpr std::size_t kScreenshotBytes = 300 * 1024;

std::string screenshot_base64() { return qm::base::base64_encode(qm::base::random_bytes(kScreenshotBytes)); }

// The answer of one step (a click) and the tool result answering it (a screenshot).
Value answer_of(int step) {
  Object use{{"type", "tool_use"}, {"id", fmt::format("toolu_{:04}", step)}, {"name", "left_click"},
             {"input", Object{{"coordinate", Value::Array{480, 320}}}}, {"toolset_name", "computer"}};
  return Object{{"id", "msg"}, {"type", "message"}, {"role", "assistant"},
                {"content", Value::Array{Object{{"type", "text"}, {"text", "Clicking the switch."}}, std::move(use)}},
                {"stop_reason", "tool_use"}};
}

agent::AgentOptions options() {
  agent::AgentOptions o;
  o.system = "You are driving this computer for the user through Quellmark's tools.";
  o.fallbacks_on = true;
  return o;
}

Value tools() {
  std::vector<agent::McpTool> list;
  for (int i = 0; i < 20; ++i)
    list.push_back({fmt::format("tool_{}", i), "a tool of the desktop", Object{{"type", "object"}}});
  return agent::build_tools(list);
}

agent::MessagesJson history(int steps, const std::string& picture) {
  agent::MessagesJson messages;
  messages.add("user", "switch on dark style");
  for (int s = 1; s <= steps; ++s) {
    Value answer = answer_of(s);
    messages.add("assistant", *answer.find("content"));
    agent::ToolCallResult result{{agent::ImageContent{picture, "image/png"}}, false};
    Value block = agent::tool_result_block(answer.find("content")->as_array()[1],
                                           agent::tool_content_blocks(result.content), false);
    messages.add("user", Value::Array{std::move(block)});
  }
  return messages;
}

int serve() {
  qm::testing::FakeMessagesApi api;
  api.keep_bodies(false);
  auto answer = qm::testing::FakeAnswer::json(answer_of(1));
  answer.delay = 50ms;
  api.fallback(answer);
  std::printf("%s\n", api.base_url().c_str());
  std::fflush(stdout);
  // Until our input ends.
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}

int body(const char* file) {
  std::string picture = screenshot_base64();
  auto written = qm::base::replace_file(file, agent::request_body_json(options(), tools(), history(kSteps, picture)), 0600);
  return written ? 0 : 1;
}

// One step's own work: the body built from the history, written as JSON to the body file, the
// answer read and added, the screenshot result made into blocks and added.
int steps() {
  std::string picture = screenshot_base64();
  Value tool_list = tools();
  auto o = options();
  auto dir = agent::private_request_dir();
  if (!dir) return 1;
  std::string answer_json = qm::proto::to_json(answer_of(kSteps));
  std::string reply_json = qm::proto::to_json(Object{
      {"jsonrpc", "2.0"}, {"id", 3},
      {"result", Object{{"content", Value::Array{Object{{"type", "image"}, {"data", picture}, {"mimeType", "image/png"}}}},
                        {"isError", false}}}});
  std::vector<double> ms;
  for (int run = 0; run < qm::bench::rounds_of(25); ++run) {
    agent::MessagesJson messages = history(kSteps - 1, picture);
    auto started = std::chrono::steady_clock::now();
    std::string text = agent::request_body_json(o, tool_list, messages);
    {
      std::string path = agent::request_body_path(*dir);
      ::unlink(path.c_str());
      qm::base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      (void)qm::base::write_all(fd.get(), text);
      (void)fd.close();
      ::unlink(path.c_str());
    }
    auto answer = qm::proto::json_value_from_str(answer_json);
    messages.add("assistant", *answer->find("content"));
    auto reply = qm::proto::json_value_from_str(reply_json);
    std::vector<agent::ToolContent> items;
    for (const Value& item : reply->find("result")->find("content")->as_array())
      if (auto c = agent::convert_tool_content(item)) items.push_back(std::move(*c));
    Value block = agent::tool_result_block(answer->find("content")->as_array()[1], agent::tool_content_blocks(items), false);
    messages.add("user", Value::Array{std::move(block)});
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    if (run == 0) std::printf("body at step %d: %zu bytes\n", kSteps, text.size());
  }
  ::rmdir(dir->c_str());
  std::sort(ms.begin(), ms.end());
  double median = ms[ms.size() / 2];
  std::printf("the agent's own work per step at step %d: median %.2f ms, fastest %.2f ms, slowest %.2f ms (%s 30 ms)\n",
              kSteps, median, ms.front(), ms.back(), median <= 30 ? "within" : "OVER");
  return 0;
}

int send(const char* file, const char* url) {
  auto text = qm::base::read_regular_file(file, 1u << 30);
  if (!text) return 1;
  auto dir = agent::private_request_dir();
  if (!dir) return 1;
  auto outcome = agent::run_curl(*dir, url, "bench-key", text->bytes, true);
  ::rmdir(dir->c_str());
  return std::holds_alternative<agent::Answer>(outcome) ? 0 : 1;
}

// The same body file read the same way, then a plain curl of it: what the agent's transport is
// measured against, with the same cost of starting and reading.
int plain(const char* file, const char* url) {
  auto text = qm::base::read_regular_file(file, 1u << 30);
  if (!text) return 1;
  qm::base::RunSpec job;
  job.spawn.argv = {"curl", "--silent", "--data-binary", std::string("@") + file, "-H", "content-type: application/json",
                    "-o", "/dev/null", std::string(url) + "/v1/messages"};
  auto ran = qm::base::run(job);
  return ran && ran->status.success() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") return serve();
  if (mode == "body" && argc == 3) return body(argv[2]);
  if (mode == "steps") return steps();
  if (mode == "send" && argc == 4) return send(argv[2], argv[3]);
  if (mode == "plain" && argc == 4) return plain(argv[2], argv[3]);
  std::fprintf(stderr, "usage: qm_agent_step_bench serve | body FILE | steps | send FILE URL | plain FILE URL\n");
  return 2;
}
