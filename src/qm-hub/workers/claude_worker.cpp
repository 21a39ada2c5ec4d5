#include "qm-hub/workers/claude_worker.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "qm-base/files.hpp"
#include "qm-base/os_error.hpp"
#include "qm-base/utf8.hpp"
#include "qm-base/worker_sandbox.hpp"
#include "qm-hub/conversations/tool_call_links.hpp"
#include "qm-hub/util/random.hpp"
#include "qm-hub/workers/tool_use_summary.hpp"
#include "qm-proto/json_reader.hpp"
#include "qm-proto/json_writer.hpp"
#include "qm-proto/mcp_lines.hpp"

namespace qm::hub {

namespace {

using qm::proto::Object;
using qm::proto::Role;
using qm::proto::Trust;
using qm::proto::Value;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kStderrTailBytes = 2000;
constexpr std::size_t kErrorNoteChars = 400;
constexpr std::size_t kStoppedNoteChars = 300;
// A turn that Claude Code does not take off its input within this long fails; the lock on the
// input is never held longer, so stop and close get through.
constexpr auto kSendDeadline = 10s;
// How long the output thread waits, once the process has gone, for the rest of its error output
// (a grandchild may hold the pipe open).
constexpr auto kStderrSettle = 500ms;
// Between two looks at whether the rest of an ended group has gone.
constexpr auto kGroupPoll = 30ms;
// How long killed members of a group get to be gone.
constexpr auto kGroupSettle = 1s;

const Value* member(const Value& v, std::string_view key) { return v.find(key); }

std::optional<std::string> text_of(const Value* v) {
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}

std::optional<double> number_of(const Value* v) {
  if (!v || !v->is_number()) return std::nullopt;
  switch (v->kind()) {
    case Value::Kind::u64: return static_cast<double>(v->as_u64());
    case Value::Kind::i64: return static_cast<double>(v->as_i64());
    default: return v->as_f64();
  }
}

// Keeps only the last `limit` bytes, never starting inside a character.
void keep_tail(std::string& tail, std::size_t limit) {
  if (tail.size() <= limit) return;
  std::size_t cut = tail.size() - limit;
  while (cut < tail.size() && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80) ++cut;
  tail.erase(0, cut);
}

// Signals a process group whose leader has been reaped: its id stays reserved while any member
// lives, so the number cannot name another group meanwhile.
bool group_alive(pid_t group) { return ::kill(-group, 0) == 0 || errno == EPERM; }

// Reaps the members of the group that were handed to this process (as subreaper) when their
// parent ended.
void reap_group_orphans(pid_t group) {
  siginfo_t info{};
  for (;;) {
    info.si_pid = 0;
    if (::waitid(P_PGID, static_cast<id_t>(group), &info, WEXITED | WNOHANG) != 0 || info.si_pid == 0) return;
  }
}

// Ends what is left of a group after its leader has ended: the grace counts from the SIGTERM.
void finish_group(pid_t group, Clock::time_point until) {
  for (;;) {
    reap_group_orphans(group);
    if (!group_alive(group)) return;
    if (Clock::now() >= until) break;
    std::this_thread::sleep_for(kGroupPoll);
  }
  ::kill(-group, SIGKILL);
  reap_group_orphans(group);
}

// Ends a child's group: SIGTERM to the group, the grace for the leader and then for the rest,
// SIGKILL to whatever is left; the leader is always reaped. In a sandbox the SIGTERM goes to the
// command inside instead, since bwrap ends everything at once when it is signalled itself.
qm::base::ExitStatus end_group(qm::base::Subprocess& child, std::chrono::milliseconds grace, bool sandboxed) {
  const pid_t group = child.pid();
  const auto until = Clock::now() + grace;
  if (sandboxed)
    (void)qm::base::signal_sandboxed_command(group, SIGTERM);
  else
    child.signal(SIGTERM);
  if (!child.wait_ended(qm::base::Deadline::at(until))) {
    // The sandbox's init takes every process inside with it; bwrap then ends by itself.
    if (sandboxed && qm::base::end_sandbox(group)) (void)child.wait_ended(qm::base::Deadline::after(kGroupSettle));
    auto killed = child.kill_and_reap();
    // The rest of the group got the SIGKILL too; those handed to us are reaped as they fall.
    finish_group(group, Clock::now() + kGroupSettle);
    return killed;
  }
  auto status = child.wait(qm::base::Deadline::after(0ms)).value_or(qm::base::ExitStatus{});
  finish_group(group, until);
  return status;
}

}  // namespace

ThreadStarter starter_in(std::shared_ptr<qm::base::TaskGroup> tasks) {
  // The worker's threads end with its process group (their pipes end, the watch is woken): a
  // stop of the group waits for that, it cannot cut them short.
  return [tasks = std::move(tasks)](std::string name, std::function<void()> body) {
    return tasks->start(std::move(name), [body = std::move(body)](std::stop_token) { body(); });
  };
}

ClaudeWorker::ClaudeWorker(std::string conversation, std::string session_dir,
                           std::shared_ptr<ConversationSink> sink, qm::base::Subprocess child, ClaudeTiming timing,
                           bool sandboxed)
    : conversation_(std::move(conversation)),
      session_dir_(std::move(session_dir)),
      sink_(std::move(sink)),
      timing_(timing),
      sandboxed_(sandboxed) {
  stdin_ = std::move(child.stdin_fd());
  out_fd_ = std::move(child.stdout_fd());
  err_fd_ = std::move(child.stderr_fd());
  // Writes carry a deadline, so a process that stops reading cannot hold the input lock for good.
  if (stdin_) (void)qm::base::set_nonblocking(stdin_.get(), true);
  child_.emplace(std::move(child));
  last_activity_ = Clock::now();
}

ClaudeWorker::~ClaudeWorker() {
  // The last reference went without stop or close (a failed start): the child is still ours.
  std::optional<qm::base::Subprocess> child;
  {
    OrderedLock lock(child_mu_);
    child.swap(child_);
  }
  if (child) end_group(*child, timing_.term_grace, sandboxed_);
}

qm::base::Result<void> ClaudeWorker::start(const ThreadStarter& starter) {
  auto self = shared_from_this();
  auto fail_start = [&](int err) -> qm::base::Result<void> {
    // The threads already running end with the group: their pipes reach end of file and the
    // idle watch sees the end at once.
    kill_process_group();
    remove_session_dir();
    return qm::base::fail(qm::base::os_error_text(err));
  };
  auto out = std::make_shared<qm::base::UniqueFd>(std::move(out_fd_));
  if (int err = starter("claude-out", [self, out] { self->read_claude_stream(std::move(*out)); })) {
    // The body never ran: the descriptor is still ours to close.
    return fail_start(err);
  }
  auto err_fd = std::make_shared<qm::base::UniqueFd>(std::move(err_fd_));
  if (int err = starter("claude-err", [self, err_fd] { self->read_claude_stderr(std::move(*err_fd)); }))
    return fail_start(err);
  if (int err = starter("claude-watch", [self] { self->watch_claude_idle(); })) return fail_start(err);
  return {};
}

void ClaudeWorker::touch() {
  OrderedLock lock(activity_mu_);
  last_activity_ = Clock::now();
}

qm::base::Result<void> ClaudeWorker::send(const std::string& text) {
  touch();
  busy_ = true;
  std::string line = qm::proto::to_json(Value(Object{
      {"type", "user"},
      {"message", Value(Object{{"role", "user"},
                               {"content", Value(Value::Array{Value(Object{{"type", "text"}, {"text", text}})})}})}}));
  line.push_back('\n');
  OrderedLock lock(stdin_mu_);
  if (!stdin_) return qm::base::fail("the session has ended");
  if (auto written = qm::base::write_all(stdin_.get(), line, qm::base::Deadline::after(kSendDeadline)); !written)
    return qm::base::fail(
        fmt::format("the session closed its input ({})", qm::base::os_error_text(written.error().code)));
  return {};
}

void ClaudeWorker::kill_process_group() {
  ended_ = true;
  { OrderedLock wake_lock(wake_mu_); }
  wake_.notify_all();
  {
    OrderedLock lock(stdin_mu_);
    stdin_.reset();
  }
  std::optional<qm::base::Subprocess> child;
  {
    OrderedLock lock(child_mu_);
    child.swap(child_);
  }
  if (child) end_group(*child, timing_.term_grace, sandboxed_);
}

void ClaudeWorker::stop() {
  kill_process_group();
  remove_session_dir();
  report_end("stopped");
}

void ClaudeWorker::close() {
  // Nothing is reported: whoever closes has taken the worker out of the map already.
  reported_ = true;
  kill_process_group();
  remove_session_dir();
}

void ClaudeWorker::report_end(const std::string& why) {
  if (reported_.exchange(true)) return;
  sink_->ended(conversation_, shared_from_this(), why);
}

void ClaudeWorker::remove_session_dir() noexcept {
  // Once, and always before the end is reported: after the report the conversation's next
  // message may launch a successor that writes this same directory again.
  // Held over the removal, so that whoever comes second returns only once it is done.
  OrderedLock lock(dir_mu_);
  if (dir_removed_) return;
  dir_removed_ = true;
  const std::string parent = qm::base::parent_of(session_dir_);
  auto dir = qm::base::open_dir(parent);
  if (!dir) return;
  (void)qm::base::remove_tree_at(dir->get(), qm::base::file_name_of(session_dir_));
}

std::optional<int> ClaudeWorker::settle_child() {
  std::optional<qm::base::Subprocess> child;
  {
    OrderedLock lock(child_mu_);
    child.swap(child_);
  }
  if (!child) return std::nullopt;
  // The output has ended; the process may still be on its way out. It gets the grace, then its
  // group is ended, and it is reaped either way: no zombie stays behind.
  const pid_t group = child->pid();
  const auto until = Clock::now() + timing_.term_grace;
  qm::base::ExitStatus status;
  if (child->wait_ended(qm::base::Deadline::at(until))) {
    status = child->wait(qm::base::Deadline::after(0ms)).value_or(qm::base::ExitStatus{});
    // Whatever it left running in its group goes with it.
    ::kill(-group, SIGTERM);
    finish_group(group, Clock::now() + timing_.term_grace);
  } else {
    status = end_group(*child, timing_.term_grace, sandboxed_);
  }
  if (!status.exited()) return std::nullopt;
  return status.code;
}

void ClaudeWorker::read_claude_stream(qm::base::UniqueFd out) {
  std::string message_id = new_id("m");
  std::string pending;
  auto last_delta = Clock::now();
  qm::proto::LineReader reader(out.get());
  ConversationSink& sink = *sink_;

  for (;;) {
    auto next = reader.next();
    if (next.kind == qm::proto::LineReader::Kind::end || next.kind == qm::proto::LineReader::Kind::error) break;
    touch();
    if (next.kind == qm::proto::LineReader::Kind::too_large) continue;
    std::string_view raw = next.bytes;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // A line that is not UTF-8 is read with U+FFFD in place of the bad bytes rather than taken
    // for the end of the output, which would leave the process running unwatched.
    std::string line = qm::base::valid_utf8(raw) ? std::string(raw) : qm::base::to_valid_utf8(raw);
    auto parsed = qm::proto::json_value_from_bytes(line);
    if (!parsed || !parsed->is_object()) continue;
    const Value& msg = *parsed;
    auto type = text_of(member(msg, "type"));
    if (!type) continue;

    if (*type == "system") {
      auto subtype = text_of(member(msg, "subtype"));
      auto session = text_of(member(msg, "session_id"));
      if (subtype == "init" && session) sink.session(conversation_, *session);
    } else if (*type == "stream_event") {
      const Value* event = member(msg, "event");
      if (!event) continue;
      auto event_type = text_of(member(*event, "type"));
      if (event_type == "message_start") {
        pending.clear();
        message_id = new_id("m");
        busy_ = true;
      } else if (event_type == "content_block_delta") {
        const Value* delta = member(*event, "delta");
        if (!delta || text_of(member(*delta, "type")) != "text_delta") continue;
        if (auto piece = text_of(member(*delta, "text"))) pending += *piece;
        auto now = Clock::now();
        if (now - last_delta >= timing_.delta_interval) {
          sink.delta(conversation_, message_id, pending);
          pending.clear();
          last_delta = now;
        }
      }
    } else if (*type == "assistant") {
      if (!pending.empty()) {
        sink.delta(conversation_, message_id, pending);
        pending.clear();
      }
      const Value* message = member(msg, "message");
      const Value* content = message ? member(*message, "content") : nullptr;
      static const Value::Array kNone;
      const Value::Array& items = content && content->is_array() ? content->as_array() : kNone;
      std::string text;
      bool first = true;
      for (const auto& item : items) {
        if (text_of(member(item, "type")) != "text") continue;
        auto piece = text_of(member(item, "text"));
        if (!piece) continue;
        if (!first) text += '\n';
        text += *piece;
        first = false;
      }
      std::string trimmed(qm::base::trim_white_space(text));
      if (!trimmed.empty()) {
        (void)sink.post(conversation_, message_id, Role::assistant, Trust::owner_typed, "claude", trimmed);
        message_id = new_id("m");
      }
      for (const auto& item : items) {
        if (text_of(member(item, "type")) != "tool_use") continue;
        std::string name = text_of(member(item, "name")).value_or("?");
        const Value* input_member = member(item, "input");
        Value input = input_member ? *input_member : Value();
        std::string summary = summarize_tool_use(name, input);
        audit_action(sink, conversation_, name, summary);
        if (tool_use_taints(name, input)) sink.tainted(conversation_);
        sink.tool_use(conversation_, text_of(member(item, "id")).value_or(""), tool_call_key(name, input), name,
                      summary);
      }
    } else if (*type == "user") {
      // The results of the calls that went ahead come back to the model as its next input.
      const Value* message = member(msg, "message");
      const Value* content = message ? member(*message, "content") : nullptr;
      if (!content || !content->is_array()) continue;
      for (const auto& item : content->as_array()) {
        if (text_of(member(item, "type")) != "tool_result") continue;
        if (auto call = text_of(member(item, "tool_use_id")); call && !call->empty()) sink.tool_result(conversation_, *call);
      }
    } else if (*type == "result") {
      busy_ = false;
      std::optional<double> cost = number_of(member(msg, "total_cost_usd"));
      if (!cost) cost = number_of(member(msg, "cost_usd"));
      const Value* subtype_v = member(msg, "subtype");
      const Value* turns = member(msg, "num_turns");
      sink.audited(conversation_, "worker.turn", "claude", "worker",
                   Value(Object{{"subtype", subtype_v ? *subtype_v : Value()},
                                {"cost_usd", cost ? Value(*cost) : Value()},
                                {"turns", turns ? *turns : Value()}}));
      auto subtype = text_of(subtype_v);
      const Value* is_error = member(msg, "is_error");
      bool error =
          (is_error && is_error->is_bool() && is_error->as_bool()) || (subtype && subtype->starts_with("error"));
      if (error) {
        std::string note;
        if (subtype == "error_max_turns")
          note = "It stopped: it reached the most turns a conversation is allowed (hub.claude.max_turns).";
        else if (subtype == "error_max_budget_usd")
          note = "It stopped: it reached the cost cap of this conversation (hub.claude.max_budget_usd).";
        else
          note = fmt::format("It stopped with an error ({}). {}", subtype.value_or(""),
                             text_of(member(msg, "result")).value_or(""));
        (void)sink.post(conversation_, std::nullopt, Role::system, Trust::owner_typed, "hub",
                               qm::base::truncate_text(note, kErrorNoteChars));
      }
      sink.turn_ended(conversation_);
    }
  }
  out.reset();
  busy_ = false;

  if (!ended_) {
    std::optional<int> code = settle_child();
    std::string tail;
    {
      // The error output may still be arriving; it is complete once its reader has ended.
      OrderedLock wait_lock(wake_mu_);
      const auto until = Clock::now() + kStderrSettle;
      while (!stderr_done_ && wake_.wait_until(wake_mu_, until) != std::cv_status::timeout) {
      }
    }
    {
      OrderedLock lock(tail_mu_);
      tail = qm::base::to_valid_utf8(qm::base::trim_white_space(stderr_tail_));
    }
    remove_session_dir();
    // A stop or close that came meanwhile has reported (or silenced) the end itself.
    if (!ended_ && !reported_) {
      if (!tail.empty())
        (void)sink.post(conversation_, std::nullopt, Role::system, Trust::owner_typed, "hub",
                               "Claude Code stopped: " + qm::base::truncate_text(tail, kStoppedNoteChars));
      report_end(code ? fmt::format("exited (Some({}))", *code) : std::string("exited (None)"));
    }
  }
  remove_session_dir();
  // The process is gone: the idle watch has nothing left to watch and ends now, not at its next
  // look (a stop would otherwise wait for it).
  ended_ = true;
  { OrderedLock wake_lock(wake_mu_); }
  wake_.notify_all();
}

void ClaudeWorker::read_claude_stderr(qm::base::UniqueFd err) {
  qm::proto::LineReader reader(err.get(), 65536, 65536);
  for (;;) {
    auto next = reader.next();
    if (next.kind == qm::proto::LineReader::Kind::end || next.kind == qm::proto::LineReader::Kind::error) break;
    std::string_view raw = next.kind == qm::proto::LineReader::Kind::line ? next.bytes : std::string_view();
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    OrderedLock lock(tail_mu_);
    stderr_tail_.append(raw.data(), raw.size());
    stderr_tail_.push_back('\n');
    keep_tail(stderr_tail_, kStderrTailBytes);
  }
  err.reset();
  {
    OrderedLock wake_lock(wake_mu_);
    stderr_done_ = true;
  }
  wake_.notify_all();
}

void ClaudeWorker::watch_claude_idle() {
  for (;;) {
    {
      OrderedLock lock(wake_mu_);
      const auto until = Clock::now() + timing_.idle_period;
      while (!ended_ && wake_.wait_until(wake_mu_, until) != std::cv_status::timeout) {
      }
    }
    if (ended_) return;
    if (busy_) continue;
    Clock::time_point last;
    {
      OrderedLock lock(activity_mu_);
      last = last_activity_;
    }
    if (Clock::now() - last <= timing_.idle_limit) continue;
    auto minutes = std::chrono::duration_cast<std::chrono::minutes>(timing_.idle_limit).count();
    sink_->audited(conversation_, "worker.idle", "hub", "hub",
                   Value(Object{{"minutes", Value(static_cast<std::int64_t>(minutes))}}));
    kill_process_group();
    remove_session_dir();
    report_end("idle");
    return;
  }
}

}  // namespace qm::hub
