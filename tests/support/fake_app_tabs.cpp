// The fake application's tab mode: terminal tabs in memory or in tmux, and typing held as an
// agent question until it is answered.
#include <unistd.h>

#include <map>
#include <stdexcept>
#include <thread>

#include "fake_app.hpp"
#include "qm-base/fd.hpp"
#include "qm-base/subprocess.hpp"
#include "qm-proto/json_reader.hpp"
#include "qm-proto/json_writer.hpp"

namespace qm::testing {

namespace {

using qm::proto::Object;
using qm::proto::Value;

// Gives {"ok":true}, with a "data" member only when data is not null.
std::string ok_reply(Value data = Value()) {
  Object reply{{"ok", true}};
  if (!data.is_null()) reply.insert_or_assign("data", std::move(data));
  return qm::proto::to_json(Value(std::move(reply)));
}

// Gives {"ok":false,"error":error}.
std::string refusal(const std::string& error) {
  return qm::proto::to_json(Value(Object{{"ok", false}, {"error", error}}));
}

// Tab 3 becomes session "tab3", and its tmux target becomes "=tab3:".
std::string session_name(uint64_t tab) { return "tab" + std::to_string(tab); }
// The session's active pane, the session named exactly (not by prefix).
std::string tmux_target(uint64_t tab) { return "=" + session_name(tab) + ":"; }

}  // namespace

// Shared by every tab call through the shared_ptr tabs_. A caller copies that pointer under the
// app's mu_, then works on these fields under the state's own mu. A state replaced by a later
// play_tabs lives on until its last copy is dropped.
struct FakeApp::TabState {
  // A tab-send that is held for an answer. fd is the connection still waiting for the reply, and
  // it stays open here until agent-answer or the destructor closes it.
  struct Question {
    uint64_t id;
    std::string session;
    uint64_t tab;
    std::string text;
    int fd;
  };

  FakeTabs options;
  // Guards screens, typed, questions and next_question. It is mutable so that const readers can
  // lock it.
  mutable std::mutex mu;
  // Each tab's lines, used only when there is no tmux socket. The last line "$ " is the waiting
  // prompt.
  std::map<uint64_t, std::vector<std::string>> screens;  // in memory
  // Every text passed to type_into_tab, in order and in both modes, even when tmux then fails to
  // type it.
  std::vector<std::string> typed;
  std::vector<Question> questions;
  // Starts at 1 and only grows, so an answered id never comes back.
  uint64_t next_question = 1;

  // Questions still held get their connections closed, and a tmux server run on the fake's socket
  // is ended with it.
  ~TabState() {
    for (const auto& q : questions) ::close(q.fd);
    if (!options.tmux_socket.empty()) (void)tmux({"kill-server"});
  }

  // Only the ids given to play_tabs count as tabs.
  bool has_tab(uint64_t tab) const {
    for (uint64_t id : options.ids)
      if (id == tab) return true;
    return false;
  }

  // One tmux command against the fake's own server: its standard output, or nothing.
  std::optional<std::string> tmux(std::vector<std::string> args) const {
    // -f /dev/null keeps any tmux configuration file from being read. -S keeps every command on
    // the fake's own server.
    qm::base::RunSpec run;
    run.spawn.argv = {"tmux", "-f", "/dev/null", "-S", options.tmux_socket};
    run.spawn.argv.insert(run.spawn.argv.end(), args.begin(), args.end());
    // A plain shell, whatever the caller's own settings are.
    const std::string home = options.tmux_socket.substr(0, options.tmux_socket.rfind('/') + 1);
    run.spawn.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home, "TERM=xterm", "ENV=", "LANG=C.UTF-8"};
    run.deadline = qm::base::Deadline::after(std::chrono::seconds(10));
    auto done = qm::base::run(run);
    // A failed start, a timeout or a non-zero exit all come back as nullopt, which callers read as
    // failure.
    if (!done || !done->status.success()) return std::nullopt;
    return done->out;
  }
};

// The new state is fully set up before it is published in tabs_, so no reader sees it half made.
// In memory, each tab starts as a lone prompt. With tmux, each tab is a detached 120x30 session
// running /bin/sh. A missing tmux or any session that fails to start throws.
void FakeApp::play_tabs(FakeTabs tabs) {
  auto state = std::make_shared<TabState>();
  state->options = std::move(tabs);
  if (state->options.tmux_socket.empty()) {
    for (uint64_t id : state->options.ids) state->screens[id] = {"$ "};
  } else {
    if (!qm::base::locate_program("tmux")) throw std::runtime_error("tmux is not installed (scripts/setup installs it)");
    for (uint64_t id : state->options.ids) {
      if (!state->tmux({"new-session", "-d", "-s", session_name(id), "-x", "120", "-y", "30", "/bin/sh"}))
        throw std::runtime_error("tmux could not start the shell of tab " + std::to_string(id));
    }
  }
  {
    std::lock_guard lock(mu_);
    tabs_ = state;
  }
  // Each shell shows its prompt before anything is typed, so a first read is never racing it.
  if (!state->options.tmux_socket.empty()) {
    for (uint64_t id : state->options.ids) {
      // Up to 100 tries 50 ms apart, about 5 s per tab. After that the loop gives up without an
      // error.
      for (int i = 0; i < 100 && read_tab(id, 60).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

// Gives the last `lines` lines joined by newlines, with no newline at the end, or "" before
// play_tabs.
std::string FakeApp::read_tab(uint64_t tab, std::size_t lines) const {
  std::shared_ptr<TabState> state;
  {
    std::lock_guard lock(mu_);
    state = tabs_;
  }
  if (!state) return {};
  std::vector<std::string> shown;
  if (state->options.tmux_socket.empty()) {
    std::lock_guard lock(state->mu);
    auto it = state->screens.find(tab);
    if (it != state->screens.end()) shown = it->second;
  } else {
    // -S -N starts the capture N lines back, in the history. A failed capture reads as "".
    auto out = state->tmux({"capture-pane", "-p", "-t", tmux_target(tab), "-S", "-" + std::to_string(lines)});
    std::string text = out.value_or("");
    std::size_t start = 0;
    // Splits on newlines, keeping the piece after the last one: "a\nb\n" gives "a", "b" and "".
    // The trailing empties are dropped below.
    while (start <= text.size()) {
      std::size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      shown.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    // The screen's unused rows below the cursor are not part of what the tab printed.
    while (!shown.empty() && shown.back().empty()) shown.pop_back();
  }
  std::size_t first = shown.size() > lines ? shown.size() - lines : 0;
  std::string joined;
  for (std::size_t i = first; i < shown.size(); ++i) {
    if (i > first) joined += '\n';
    joined += shown[i];
  }
  return joined;
}

// In tmux, -l sends the text literally and -- keeps a leading '-' from reading as an option. Enter
// goes as a separate key, and it is not sent when the text failed to send. In memory, the output
// callback decides what is printed. Without it, "echo hi" prints "hi" and anything else prints
// nothing. The callback runs before state->mu is taken.
bool FakeApp::type_into_tab(uint64_t tab, const std::string& text) {
  std::shared_ptr<TabState> state;
  {
    std::lock_guard lock(mu_);
    state = tabs_;
  }
  {
    std::lock_guard lock(state->mu);
    state->typed.push_back(text);
  }
  if (!state->options.tmux_socket.empty())
    return state->tmux({"send-keys", "-t", tmux_target(tab), "-l", "--", text}) &&
           state->tmux({"send-keys", "-t", tmux_target(tab), "Enter"});
  std::vector<std::string> printed;
  if (state->options.output) {
    printed = state->options.output(text);
  } else if (text.starts_with("echo ")) {
    printed = {text.substr(5)};
  }
  std::lock_guard lock(state->mu);
  // operator[] gives a tab with no screen yet a new, empty one.
  auto& screen = state->screens[tab];
  // {"$ "} after typing "echo hi" becomes {"$ echo hi", "hi", "$ "}.
  if (!screen.empty() && screen.back() == "$ ") screen.pop_back();
  screen.push_back("$ " + text);
  screen.insert(screen.end(), printed.begin(), printed.end());
  screen.push_back("$ ");
  return true;
}

// Gives the reply to send on fd, or nullopt when the reply is held back. An unknown or missing cmd
// gets a bare ok.
std::optional<std::string> FakeApp::answer_tab_command(int fd, const std::string& request) {
  std::shared_ptr<TabState> state;
  {
    std::lock_guard lock(mu_);
    state = tabs_;
  }
  auto parsed = qm::proto::json_value_from_str(request);
  if (!parsed || !parsed->is_object()) return refusal("unreadable command");
  const Value& command = *parsed;
  // A missing or non-string member reads as "".
  auto text_of = [&](std::string_view key) {
    const Value* v = command.find(key);
    return v && v->is_string() ? v->as_string() : std::string();
  };
  // Only a u64 value counts, so a negative number or the string "3" gives nullopt.
  auto number_of = [&](std::string_view key) -> std::optional<uint64_t> {
    const Value* v = command.find(key);
    if (v && v->kind() == Value::Kind::u64) return v->as_u64();
    return std::nullopt;
  };
  const std::string cmd = text_of("cmd");

  if (cmd == "tab-list") {
    Value::Array tabs;
    for (uint64_t id : state->options.ids)
      tabs.push_back(Value(Object{{"id", id}, {"title", "tab " + std::to_string(id)}, {"session", Value()}}));
    return ok_reply(Value(std::move(tabs)));
  }
  if (cmd == "tab-read") {
    auto tab = number_of("tab");
    if (!tab || !state->has_tab(*tab)) return refusal("no such tab");
    // lines defaults to 60.
    return ok_reply(Value(Object{{"text", read_tab(*tab, number_of("lines").value_or(60))}}));
  }
  if (cmd == "tab-send") {
    auto tab = number_of("tab");
    if (!tab || !state->has_tab(*tab)) return refusal("no such tab");
    const std::string session = text_of("session");
    // Only with hold_questions, and only for a session starting "hub:". The text is queued with
    // the requester's fd and nothing is sent now. The reply reaches that fd when agent-answer
    // settles the question.
    if (state->options.hold_questions && session.starts_with("hub:")) {
      std::lock_guard lock(state->mu);
      state->questions.push_back({state->next_question++, session, *tab, text_of("text"), fd});
      return std::nullopt;
    }
    std::string text = text_of("text");
    if (!type_into_tab(*tab, text)) return refusal("tmux did not type");
    return ok_reply();
  }
  if (cmd == "agent-status") {
    Value::Array pending;
    {
      std::lock_guard lock(state->mu);
      // Pending questions are listed in the order they arrived. The other fields are fixed.
      for (const auto& q : state->questions)
        pending.push_back(Value(Object{{"id", q.id},
                                       {"session", q.session},
                                       {"tool", "tab-send"},
                                       {"summary", "type into tab " + std::to_string(q.tab) + ": " + q.text},
                                       {"why", ""},
                                       {"age_secs", 0}}));
    }
    return ok_reply(Value(Object{{"mode", "ask"},
                                 {"estop", false},
                                 {"pending", Value(std::move(pending))},
                                 {"sessions", Value(Value::Array{})},
                                 {"allowed", 0},
                                 {"denied", 0}}));
  }
  if (cmd == "agent-answer") {
    auto id = number_of("id");
    const Value* yes = command.find("yes");
    std::optional<TabState::Question> question;
    {
      std::lock_guard lock(state->mu);
      // The question is taken out under the lock, but the typing and writing happen after the lock
      // is released. A missing id matches nothing.
      for (auto it = state->questions.begin(); it != state->questions.end(); ++it) {
        if (id && it->id == *id) {
          question = *it;
          state->questions.erase(it);
          break;
        }
      }
    }
    if (!question) return refusal("no such question");
    std::string held_answer = refusal("not allowed");
    // Only a boolean true types the text. A missing yes, false or "true" all give "not allowed".
    if (yes && yes->is_bool() && yes->as_bool())
      held_answer = type_into_tab(question->tab, question->text) ? ok_reply() : refusal("tmux did not type");
    (void)qm::base::write_all(question->fd, held_answer + "\n");
    ::close(question->fd);
    // The answering request is told ok whatever the held reply said.
    return ok_reply();
  }
  return ok_reply();
}

// Up to the last 1000 lines.
std::string FakeApp::tab_text(uint64_t tab) const { return read_tab(tab, 1000); }

// Gives a copy, taken under the lock, or nothing before play_tabs.
std::vector<std::string> FakeApp::typed() const {
  std::shared_ptr<TabState> state;
  {
    std::lock_guard lock(mu_);
    state = tabs_;
  }
  if (!state) return {};
  std::lock_guard lock(state->mu);
  return state->typed;
}

// Counts the questions still waiting for agent-answer, or 0 before play_tabs.
std::size_t FakeApp::held_questions() const {
  std::shared_ptr<TabState> state;
  {
    std::lock_guard lock(mu_);
    state = tabs_;
  }
  if (!state) return 0;
  std::lock_guard lock(state->mu);
  return state->questions.size();
}

}  // namespace qm::testing
