#pragma once
// A hub whose launcher is the Claude Code launcher, over a private runtime directory, with a
// scripted stand-in for Claude Code chosen by FAKE_CLAUDE_MODE.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "conversation_fixture.hpp"
#include "qm-hub/workers/claude_launcher.hpp"
#include "timing.hpp"

namespace qm::hub::testing {

// Answers each input line by its mode; logs its pid, its arguments (NUL-separated), its working
// directory and every input line next to FAKE_CLAUDE_LOG.
inline constexpr std::string_view kStandIn = R"SH(#!/bin/sh
log="$FAKE_CLAUDE_LOG"
echo "$$" > "$log.pid"
printf '%s\0' "$@" > "$log.args.tmp" && mv "$log.args.tmp" "$log.args"
pwd > "$log.cwd"
env > "$log.env"
case "$FAKE_CLAUDE_MODE" in
idle) while IFS= read -r line; do :; done; exit 0 ;;
gone) exec 0<&- 1>&- 2>&-; exit 0 ;;
stubborn)
  trap '' TERM
  sh -c 'echo $$ > "$0.grandchild"; while :; do sleep 1; done' "$log" &
  while :; do sleep 1; done ;;
esac
printf '{"type":"system","subtype":"init","session_id":"%s"}\n' "${FAKE_SESSION:-s-init}"
while IFS= read -r line; do
  printf '%s\n' "$line" >> "$log.in"
  case "$FAKE_CLAUDE_MODE" in
  turn)
    printf '{"type":"stream_event","event":{"type":"message_start"}}\n'
    for piece in "Hel" "lo, " "owner"; do
      printf '{"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"%s"}}}\n' "$piece"
    done
    printf 'not json\n\n'
    printf '{"type":"assistant","message":{"content":[{"type":"text","text":" Hello, "},{"type":"text","text":"owner \\n"},{"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"curl -s x"}},{"type":"tool_use","input":{}}]}}\n'
    printf '{"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"x"}]}}\n'
    printf '{"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read","input":{"file_path":"/etc/hosts"}}]}}\n'
    printf '{"type":"result","subtype":"success","is_error":false,"cost_usd":0.25,"num_turns":2,"result":"Hello"}\n' ;;
  error)
    printf '{"type":"result","subtype":"success","is_error":true,"num_turns":1,"result":"boom"}\n'
    printf '{"type":"result","subtype":"error_max_turns","total_cost_usd":3,"num_turns":40}\n' ;;
  stderr)
    head -c 5000 /dev/zero | tr '\0' 'e' >&2
    printf '\nthe last line\n' >&2
    exit 1 ;;
  badutf8)
    printf '\377\376 not even json\n'
    printf '{"type":"assistant","message":{"content":[{"type":"text","text":"caf\351 ok"}]}}\n'
    exit 0 ;;
  esac
done
)SH";

// Launches through the conversations by delegating to a launcher set after the hub is made.
class DeferredLauncher final : public Launcher {
 public:
  std::shared_ptr<Launcher> target;
  qm::base::Result<std::shared_ptr<Worker>> launch(std::shared_ptr<ConversationSink> sink,
                                                   const StoredConversation& conversation) override {
    return target->launch(std::move(sink), conversation);
  }
};

inline void put_file(const std::string& path, std::string_view bytes, mode_t mode = 0644) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  ::chmod(path.c_str(), mode);
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = qm::testing::kEventually) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Whether a process has gone for good (no zombie left either).
inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

struct ClaudeHub {
  qm::testing::TempDir tmp;
  std::shared_ptr<DeferredLauncher> deferred = std::make_shared<DeferredLauncher>();
  ConversationHub h{{}, deferred};
  qm::config::Paths paths;
  qm::config::Settings settings;
  std::vector<std::pair<std::string, std::string>> env;
  std::shared_ptr<ClaudeLauncher> launcher;
  std::string home = tmp / "home";
  std::string bin = tmp / "bin";
  std::string log = tmp / "claude";

  ClaudeHub() {
    paths.config = tmp / "config";
    paths.data = tmp / "data";
    paths.state = tmp / "state";
    paths.runtime = tmp / "run";
    ::mkdir(home.c_str(), 0700);
    ::mkdir(bin.c_str(), 0755);
    ::mkdir(paths.runtime.c_str(), 0700);
    put_file(bin + "/claude", kStandIn, 0755);
    env = {{"PATH", bin + ":/usr/bin:/bin"}, {"HOME", home}, {"FAKE_CLAUDE_LOG", log}, {"FAKE_CLAUDE_MODE", "turn"}};
    // These launches are the hub's own, without the sandbox (its tests are the sandbox's).
    settings.hub.claude.run_unisolated = true;
  }

  // Workers hold the conversations: whatever still runs is closed, as the hub's stop does.
  ~ClaudeHub() {
    const auto workers = h.conversations->workers().take_all();
    for (const auto& worker : workers) worker->close();
    // Their threads hold them until they end; the test's process must not end under them.
    for (const auto& worker : workers) (void)wait_for([&] { return worker.use_count() == 1; });
  }

  // The launcher over the environment and settings as they are now.
  std::shared_ptr<ClaudeLauncher> make(std::optional<ClaudeTiming> timing = std::nullopt) {
    launcher =
        std::make_shared<ClaudeLauncher>(paths, settings, "/opt/qm/qm-hub", "/opt/qm/qm-desktop", CapturedEnv(env));
    ClaudeTiming t;
    t.idle_limit = std::chrono::seconds(60);
    t.term_grace = std::chrono::milliseconds(3000);
    launcher->set_timing_for_tests(timing.value_or(t));
    deferred->target = launcher;
    return launcher;
  }
  void set_env(const std::string& name, const std::string& value) {
    for (auto& [n, v] : env)
      if (n == name) {
        v = value;
        return;
      }
    env.emplace_back(name, value);
  }

  // A new conversation whose first turn has gone to a stand-in of this mode.
  std::string started(const std::string& mode, std::optional<ClaudeTiming> timing = std::nullopt) {
    set_env("FAKE_CLAUDE_MODE", mode);
    make(timing);
    const std::string id = h.create();
    EXPECT_EQ(send(id, "hi"), "");
    return id;
  }
  // The texts of the conversation's messages from one sender, oldest first.
  std::vector<std::string> texts_by(const std::string& conversation, const std::string& sender) {
    std::vector<std::string> out;
    for (const auto& m : messages(conversation))
      if (m.sender == sender) out.push_back(m.text);
    return out;
  }

  std::string send(const std::string& conversation, const std::string& text) {
    auto r = h.call(kOwner, "message.send", qm::proto::Object{{"conversation", conversation}, {"text", text}});
    return r.ok ? "" : (r.error ? r.error->message : "?");
  }
  // A pid the stand-in wrote to `log` + suffix, once it is complete (its line feed written).
  pid_t logged_pid(const std::string& suffix = ".pid") {
    std::string text;
    EXPECT_TRUE(wait_for([&] {
      text = slurp(log + suffix);
      return text.ends_with('\n');
    })) << suffix;
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
  }
  pid_t pid() { return logged_pid(); }
  std::vector<std::string> args() {
    std::vector<std::string> out;
    std::string all = slurp(log + ".args");
    for (std::size_t start = 0; start < all.size();) {
      auto end = all.find('\0', start);
      out.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }
  std::vector<AuditEntry> ended(const std::string& conversation) {
    std::vector<AuditEntry> out;
    for (auto& e : h.audited("worker.ended"))
      if (e.conversation == conversation) out.push_back(std::move(e));
    return out;
  }
  std::vector<qm::proto::MessageInfo> messages(const std::string& conversation) {
    auto m = h.hub->store().recent_messages(conversation, 100);
    return m;
  }
};

}  // namespace qm::hub::testing
