// A scripted stand-in for qm-desktop serve, for the MCP client's odd cases. QM_TEST_CHILD_SCRIPT
// names a JSON file: {"mode": ..., "tools": [...], "calls": [reply members...], "record": path}.
//   mode "normal": answers initialize, tools/list with "tools" and each tools/call with the next
//     entry of "calls" (its members, "result" or "error", go into the reply; the last repeats);
//   "log_first": a line that is not JSON before every reply; "string_id": the id as text;
//   "exit_first": ends before reading anything; "refuse_init": an error reply to initialize;
//   "ignore_close": answers, then ignores the end of its input and SIGTERM for 30 s.
// With "record" it writes {"args": [...], "env": [...]} there at start and appends every line it
// reads to "<record>.lines".

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "qm-base/fd.hpp"
#include "qm-proto/json_reader.hpp"
#include "qm-proto/json_writer.hpp"
#include "qm-proto/mcp_lines.hpp"

extern char** environ;

using qm::proto::Object;
using qm::proto::Value;

namespace {

void send(const std::string& mode, Value id, Object members) {
  std::string out;
  if (mode == "log_first") out += "qm-desktop: a log line, not JSON\n";
  Object reply{{"jsonrpc", "2.0"}, {"id", mode == "string_id" ? Value(qm::proto::to_json(id)) : std::move(id)}};
  for (auto& [k, v] : members) reply.insert_or_assign(k, v);
  qm::proto::append_json_line(out, reply);
  (void)qm::base::write_all(STDOUT_FILENO, out);
}

}  // namespace

int main(int argc, char** argv) {
  Value script = Object{};
  if (const char* path = std::getenv("QM_TEST_CHILD_SCRIPT")) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    if (auto v = qm::proto::json_value_from_str(text.str())) script = std::move(*v);
  }
  auto text_of = [&](std::string_view key, std::string fallback) {
    const Value* v = script.find(key);
    return v && v->is_string() ? v->as_string() : fallback;
  };
  std::string mode = text_of("mode", "normal");
  std::string record = text_of("record", "");
  if (!record.empty()) {
    Value::Array args, env;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::ofstream(record) << qm::proto::to_json(Object{{"args", args}, {"env", env}, {"ppid", ::getppid()}});
  }
  if (mode == "exit_first") return 3;

  const Value* tools = script.find("tools");
  const Value* calls = script.find("calls");
  std::size_t call_index = 0;
  qm::proto::LineReader reader(STDIN_FILENO);
  for (;;) {
    auto next = reader.next();
    if (next.kind != qm::proto::LineReader::Kind::line) break;
    std::string line(next.bytes);
    if (!record.empty()) std::ofstream(record + ".lines", std::ios::app) << line << "\n";
    auto message = qm::proto::json_value_from_str(line);
    if (!message) continue;
    const Value* id = message->find("id");
    const Value* method = message->find("method");
    if (!id || !method || !method->is_string()) continue;
    const std::string& m = method->as_string();
    if (m == "initialize") {
      if (mode == "refuse_init")
        send(mode, *id, Object{{"error", Object{{"code", -32600}, {"message", "not today"}}}});
      else
        send(mode, *id, Object{{"result", Object{{"protocolVersion", "2025-06-18"}}}});
    } else if (m == "tools/list") {
      send(mode, *id, Object{{"result", Object{{"tools", tools ? *tools : Value(Value::Array{})}}}});
    } else if (m == "tools/call") {
      Object reply{{"result", Object{{"content", Value::Array{Object{{"type", "text"}, {"text", "done"}}}}}}};
      if (calls && calls->is_array() && !calls->as_array().empty()) {
        const auto& list = calls->as_array();
        const Value& entry = list[std::min(call_index, list.size() - 1)];
        if (entry.is_object()) reply = entry.as_object();
      }
      ++call_index;
      send(mode, *id, std::move(reply));
    } else {
      send(mode, *id, Object{{"error", Object{{"code", -32601}, {"message", "method not found"}}}});
    }
  }
  if (mode == "ignore_close") {
    ::signal(SIGTERM, SIG_IGN);
    ::sleep(30);
  }
  return 0;
}
