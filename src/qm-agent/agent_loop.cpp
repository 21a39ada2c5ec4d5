/*
 * Runs one task as a loop of Messages API steps. The client's tool list becomes the request's
 * tools, and each step sends the whole conversation through call_api. Each step adds one assistant
 * message and, when tools were used, one user message of tool results. Text and (optionally)
 * thinking blocks are printed, and tool_use blocks are run in order through the client. The loop
 * ends when the stop reason ends the run or max_steps is used up.
 */
#include "qm-agent/agent_loop.hpp"

#include <fmt/format.h>

#include "qm-agent/curl_transport.hpp"
#include "qm-agent/messages_request.hpp"
#include "qm-base/ascii.hpp"
#include "qm-base/message_text.hpp"
#include "qm-base/utf8.hpp"
#include "qm-proto/json_writer.hpp"

namespace qm::agent {

using qm::base::Result;

namespace {

using proto::Value;

// Null when the member is absent or not a string, so callers need no kind check.
const std::string* string_member(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

// The first line of a result's first text item, at most 120 characters.
std::string shown_result(const ToolCallResult& result) {
  // Items other than text are skipped; a result with no text item gives an empty string.
  for (const ToolContent& item : result.content) {
    const auto* text = std::get_if<TextContent>(&item);
    if (!text) continue;
    std::string_view line = text->text;
    line = line.substr(0, line.find('\n'));
    // The carriage return is dropped only when a line feed followed it: "ok\r\nmore" shows as
    // "ok", while a text "ok\r" with no line feed keeps it.
    if (line.ends_with('\r') && text->text.size() > line.size()) line.remove_suffix(1);
    return std::string(base::first_chars(line, 120));
  }
  return {};
}

// One step's body, sent with the transport's retries.
ApiOutcome send_step(const AgentOptions& options, const Value& tools, const MessagesJson& messages) {
  return call_api(options.request_dir, options.base_url, options.key, request_body_json(options, tools, messages),
                  options.fallbacks_on, options.retry_pauses);
}

// Only called with an HttpError or Unreachable outcome; std::get would throw on an Answer.
std::string failure_text(const ApiOutcome& outcome) {
  if (const auto* e = std::get_if<HttpError>(&outcome)) return fmt::format("the API answered {}: {}", e->status, e->message);
  return fmt::format("cannot reach the API: {}", std::get<Unreachable>(outcome).text);
}

}  // namespace

Result<RunSummary> run_agent(AgentOptions& options, McpClient& client, std::string_view task,
                             const LinePrinter& print) {
  auto listed = client.list_tools();
  if (!listed) return base::fail(listed.error());
  const Value tools = build_tools(*listed);
  MessagesJson messages;
  messages.add("user", Value(task));

  RunSummary summary;
  // With max_steps 0 no request is sent, and the run fails at once with "stopped after 0 steps".
  for (std::uint64_t step = 1; step <= options.max_steps; ++step) {
    ApiOutcome outcome = send_step(options, tools, messages);
    // A 400 naming the fallback option is retried once without it. options is changed in place, so
    // every later step also leaves it out. Any non-answer of that retry, a 401 included, ends the
    // run with the generic failure text.
    if (const auto* e = std::get_if<HttpError>(&outcome);
        e && e->status == 400 && options.fallbacks_on && base::ascii_lower(e->message).find("fallback") != std::string::npos) {
      print("note: the API refused the refusal-fallback option; going on without it");
      options.fallbacks_on = false;
      outcome = send_step(options, tools, messages);
      if (!std::holds_alternative<Answer>(outcome)) return base::fail(failure_text(outcome));
    }
    if (const auto* e = std::get_if<HttpError>(&outcome); e && e->status == 401)
      return base::fail("the API key was refused (401): check ANTHROPIC_API_KEY");
    if (!std::holds_alternative<Answer>(outcome)) return base::fail(failure_text(outcome));
    Value answer = std::move(std::get<Answer>(outcome).body);

    const Value* content = answer.find("content");
    if (!content || !content->is_array()) return base::fail("the answer has no content");
    messages.add("assistant", *content);

    // Pointers into answer, which lives to the end of this step, so they stay valid while the
    // tools run.
    std::vector<const Value*> pending;
    for (const Value& block : content->as_array()) {
      const std::string* type = string_member(block, "type");
      if (!type) continue;
      if (*type == "thinking") {
        const std::string* thinking = string_member(block, "thinking");
        if (options.show_thinking && thinking && !thinking->empty()) print(fmt::format("(thinking) {}", *thinking));
      } else if (*type == "text") {
        const std::string* text = string_member(block, "text");
        // Each text block replaces the last, so the summary keeps the final text block of the
        // latest step.
        summary.last_text = text ? *text : std::string();
        print(summary.last_text);
      } else if (*type == "tool_use") {
        pending.push_back(&block);
      }
    }

    const std::string* reason = string_member(answer, "stop_reason");
    summary.stop_reason = reason ? *reason : std::string();
    summary.steps = step;
    const std::string& stop = summary.stop_reason;
    if (stop == "end_turn" || stop == "stop_sequence") return summary;
    if (stop == "refusal") {
      const Value* details = answer.find("stop_details");
      const std::string* category = details ? string_member(*details, "category") : nullptr;
      return base::fail(fmt::format("the model declined this request ({})", category ? *category : "policy"));
    }
    if (stop == "max_tokens") return base::fail("the answer was cut off at max_tokens; raise --max-tokens");
    if (stop != "tool_use")
      return base::fail(fmt::format("the model stopped for an unexpected reason: {}", base::quote_for_message(stop)));
    if (pending.empty()) return base::fail("the model asked for a tool but sent no tool_use block");

    Value::Array results;
    results.reserve(pending.size());
    // Once a call reports an error, the remaining tool_use blocks of this turn are not run. They
    // are answered with kNotExecuted as errors, so every tool_use still gets a result.
    bool earlier_failure = false;
    for (const Value* use : pending) {
      if (earlier_failure) {
        results.push_back(tool_result_block(*use, Value(kNotExecuted), true));
        continue;
      }
      const std::string* name_member = string_member(*use, "name");
      std::string name = name_member ? *name_member : std::string();
      const Value* input_member = use->find("input");
      Value input = input_member ? *input_member : Value();
      print(fmt::format("step {}: {} {}", step, name, base::truncate_text(proto::to_json(input), 100)));
      auto result = client.call_tool(name, std::move(input));
      // A failure of the client itself, such as the child gone or silent, ends the run; a tool's
      // own error is only flagged.
      if (!result) return base::fail(result.error());
      print(fmt::format("  -> {}{}", result->is_error ? "refused or failed: " : "", shown_result(*result)));
      results.push_back(tool_result_block(*use, tool_content_blocks(result->content), result->is_error));
      ++summary.tool_calls;
      earlier_failure = result->is_error;
    }
    // All results of the step go back as one user message, in the order of their tool_use blocks.
    messages.add("user", Value(std::move(results)));
  }
  return base::fail(fmt::format("stopped after {} steps without an answer (--max-steps)", options.max_steps));
}

}  // namespace qm::agent
