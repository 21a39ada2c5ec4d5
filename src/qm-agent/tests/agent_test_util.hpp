#pragma once
// What the agent's tests share: the built programs, a scripted MCP child, runs of the qm-agent
// program in a private environment, and a curl stand-in that records each call.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qm-base/subprocess.hpp"
#include "qm-proto/json_reader.hpp"
#include "qm-proto/json_writer.hpp"
#include "test_support.hpp"

namespace qm::agent::testing {

// The child or curl going away must show as a failed write, as it does in the program.
inline const bool kSigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

inline std::string agent_binary() { return QM_AGENT_BIN; }
inline std::string test_child() { return QM_AGENT_TEST_CHILD; }

// Writes the scripted child's script into dir and gives the variable that points the child at it.
inline std::string child_script(const std::string& dir, const proto::Value& script) {
  std::string path = dir + "/child-script.json";
  qm::testing::write_file(path, proto::to_json(script));
  return path;
}

inline proto::Value read_json_file(const std::string& path) {
  auto v = proto::json_value_from_str(qm::testing::read_file(path));
  return v ? std::move(*v) : proto::Value();
}

// The lines of a file, without their line feeds.
inline std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::string text = qm::testing::read_file(path), line;
  for (char c : text) {
    if (c == '\n') lines.push_back(std::exchange(line, {}));
    else line += c;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

struct AgentRun {
  int status = -1;
  std::string out, err;
};

// Runs qm-agent with a clean environment rooted in `home` plus `env` ("NAME=value"; a value of
// nullopt leaves the variable out).
inline AgentRun run_agent_program(const std::vector<std::string>& args, const std::string& home,
                                  const std::map<std::string, std::optional<std::string>>& env = {}) {
  std::map<std::string, std::optional<std::string>> vars{
      {"HOME", home},
      {"XDG_CONFIG_HOME", home + "/config"},
      {"XDG_DATA_HOME", home + "/data"},
      {"XDG_STATE_HOME", home + "/state"},
      {"XDG_RUNTIME_DIR", home},
      {"TMPDIR", home},
      {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
      {"ANTHROPIC_API_KEY", "test-key"}};
  if (const char* asan = std::getenv("ASAN_OPTIONS")) vars["ASAN_OPTIONS"] = asan;
  for (const auto& [k, v] : env) vars[k] = v;
  base::RunSpec job;
  job.spawn.argv = {agent_binary()};
  job.spawn.argv.insert(job.spawn.argv.end(), args.begin(), args.end());
  std::vector<std::string> entries;
  for (const auto& [k, v] : vars)
    if (v) entries.push_back(k + "=" + *v);
  job.spawn.env = std::move(entries);
  job.deadline = base::Deadline::after(std::chrono::seconds(60));
  AgentRun run;
  auto ran = base::run(job);
  if (!ran) {
    run.err = ran.error();
    return run;
  }
  run.status = ran->status.exited() ? ran->status.code : 128 + ran->status.signal;
  run.out = std::move(ran->out);
  run.err = std::move(ran->err);
  return run;
}

// A directory holding a "curl" that records each call (its arguments one per line in args.N, its
// own command line in cmdline.N, its standard input in stdin.N, the modes of the body file and
// its folder in mode.N) and then prints out.N with err.N and exit status exit.N when out.N
// exists, else runs the real curl on the same input.
class CurlShim {
 public:
  explicit CurlShim(const std::string& dir) : dir_(dir) {
    auto real = base::locate_program("curl");
    std::string script = "#!/bin/sh\nd='" + dir_ + "'\n" + R"SH(n=$(( $(cat "$d/count" 2>/dev/null || echo 0) + 1 ))
echo $n > "$d/count"
for a in "$@"; do printf '%s\n' "$a"; done > "$d/args.$n"
tr '\0' '\n' < /proc/$$/cmdline > "$d/cmdline.$n"
cat > "$d/stdin.$n"
eval "body=\${8}"
body="${body#@}"
stat -c '%a' "$body" "$(dirname "$body")" 2>/dev/null | tr '\n' ' ' > "$d/mode.$n"
if [ -e "$d/out.$n" ]; then
  cat "$d/out.$n"
  [ -e "$d/err.$n" ] && cat "$d/err.$n" >&2
  exit $(cat "$d/exit.$n" 2>/dev/null || echo 0)
fi
exec )SH" + real.value_or("/usr/bin/curl") + R"SH( "$@" < "$d/stdin.$n"
)SH";
    qm::testing::write_file(dir_ + "/curl", script, 0755);
  }
  // What the n-th call prints (n from 1).
  void script(int n, const std::string& out, const std::string& err = "", int exit_status = 0) const {
    qm::testing::write_file(file("out", n), out);
    if (!err.empty()) qm::testing::write_file(file("err", n), err);
    qm::testing::write_file(file("exit", n), std::to_string(exit_status));
  }
  int calls() const {
    if (::access((dir_ + "/count").c_str(), F_OK) != 0) return 0;
    return std::stoi(qm::testing::read_file(dir_ + "/count"));
  }
  std::string file(const std::string& what, int n) const { return dir_ + "/" + what + "." + std::to_string(n); }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

}  // namespace qm::agent::testing
