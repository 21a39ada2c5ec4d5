/*
 * Reads and runs slash commands typed by the owner. message_in first admits the text to the
 * conversation, then parse_chat_command turns "/word args" into one ChatCommand alternative; text
 * that is no command is delivered to the worker. run_chat_command checks the scope that
 * kCommandScope gives the command, then dispatches to a handler. The handler calls Conversations,
 * the store or the desk panes and returns one reply string or an OpError. A chat key, when given,
 * makes "/new", "/order" and "/to" bind that chat and word their replies for it.
 */
#include "qm-hub/ops/chat_commands.hpp"

#include <fmt/format.h>

#include <limits>

#include "qm-base/ascii.hpp"
#include "qm-base/code_fence.hpp"
#include "qm-base/expected.hpp"
#include "qm-base/overload.hpp"
#include "qm-base/utf8.hpp"
#include "qm-hub/core/desk_panes.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/ops/ops_conversations.hpp"
#include "qm-proto/json_writer.hpp"

namespace qm::hub {
namespace {

using qm::proto::ErrorCode;
using qm::proto::Object;
using qm::proto::Value;

using Reply = qm::base::expected<std::string, OpError>;

// Any trailing run of m or M is dropped, so "15m" and "15M" both read 15; the number must fit
// uint32_t.
std::optional<uint32_t> mode_minutes(std::string_view text) {
  while (!text.empty() && (text.back() == 'm' || text.back() == 'M')) text.remove_suffix(1);
  auto n = qm::base::parse_unsigned(text, std::numeric_limits<uint32_t>::max());
  if (!n) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

// Error for commands that need a current conversation when there is none.
OpError no_current() { return op_error(ErrorCode::bad_request, "start a conversation first: /new"); }

// The fallback is used both when the key is missing and when its value is not a string.
std::string string_field(const Value& v, std::string_view key, std::string_view fallback) {
  const Value* f = v.find(key);
  return f && f->is_string() ? f->as_string() : std::string(fallback);
}

// One line per open conversation; the current id is passed so its line can be told apart.
Reply run_list(Hub& hub, const std::optional<StoredConversation>& current) {
  auto open = hub.store().list_conversations(false);
  if (open.empty()) return std::string("No open conversations. /new starts one.");
  std::optional<std::string> current_id;
  if (current) current_id = current->info.id;
  std::string out;
  for (const auto& c : open) {
    if (!out.empty()) out += '\n';
    out += conversation_list_line(c.info, current_id);
  }
  return out;
}

// Example reply: "Now in c1 (Fix build): idle, mode ask. 3 open, 1 waiting for you."; the waiting
// count is every listed approval, not just the current conversation's.
Reply run_status(Conversations& conversations, const std::optional<StoredConversation>& current) {
  Hub& hub = conversations.hub();
  const std::size_t open = hub.store().list_conversations(false).size();
  const std::size_t waiting = hub.approvals().list().size();
  std::string now = "Not in a conversation yet.";
  if (current)
    now = fmt::format("Now in {} ({}): {}, mode {}.", current->info.id, current->info.title,
                      conversation_state_word(current->info.state),
                      qm::base::word_of(conversations.effective_mode(current->info.id)));
  return fmt::format("{} {} open, {} waiting for you.", now, open, waiting);
}

// Pane choice: the argument if it reads as a pane number, else the current conversation's pane
// target, else a list of all panes.
Reply run_tail(Hub& hub, const std::optional<StoredConversation>& current, const ChatCommand::Tail& t) {
  std::optional<uint64_t> pane;
  // An argument that is no pane number leaves pane empty, so the current conversation's pane is
  // used instead.
  if (t.pane) pane = pane_number(*t.pane);
  if (!pane && current && current->info.target.kind == qm::proto::TargetKind::pane && current->info.target.reference)
    pane = pane_number(*current->info.target.reference);
  if (pane) {
    auto read = pane_read(hub.desk().get(), *pane, 40);
    if (!read) return qm::base::unexpected(read.error());
    std::string text = std::move(read->text);
    // Only the end is trimmed: leading spaces are part of the screen's layout.
    std::string_view kept = qm::base::trim_white_space(text);
    // Example: "  ls\n\n" keeps "ls" at offset 2, so the text is cut to length 4, "  ls"; a text
    // of only white space becomes empty.
    text.resize(kept.empty() ? 0 : static_cast<std::size_t>(kept.data() - text.data()) + kept.size());
    // Cut to 3500 before fencing, so the fence itself is never cut off.
    return qm::base::fence_code_block(qm::base::truncate_text(text, 3500));
  }
  auto listed = pane_list(hub.desk().get());
  if (!listed) return qm::base::unexpected(listed.error());
  // A pane list that is not an array is treated the same as no panes.
  const Value* tabs = listed->is_array() ? &*listed : nullptr;
  if (!tabs || tabs->as_array().empty()) return std::string("No panes are open.");
  std::string out;
  for (const auto& tab : tabs->as_array()) {
    if (!out.empty()) out += '\n';
    const Value* id = tab.find("id");
    // Each line is "id · profile · title": the id in JSON form, "null" when missing, "?" for a
    // missing profile and an empty title when none.
    out += fmt::format("{} \u00b7 {} \u00b7 {}", id ? qm::proto::to_json(*id) : std::string("null"),
                       string_field(tab, "profile", "?"), string_field(tab, "title", ""));
  }
  return out;
}

// The scope each command asks of its caller, the same the operation behind it asks of a
// connection; none: everyone may (help), or the command checks for itself (mode), or the
// conversations do ("/new", "/order", "/to").
template <class C>
constexpr std::optional<std::string_view> kCommandScope = std::nullopt;
template <>
constexpr std::optional<std::string_view> kCommandScope<ChatCommand::List> = "read";
template <>
constexpr std::optional<std::string_view> kCommandScope<ChatCommand::Status> = "read";
template <>
constexpr std::optional<std::string_view> kCommandScope<ChatCommand::Tail> = "read";
template <>
constexpr std::optional<std::string_view> kCommandScope<ChatCommand::Attach> = "chat";
template <>
constexpr std::optional<std::string_view> kCommandScope<ChatCommand::Stop> = "chat";

}  // namespace

// An unknown word, or a missing required argument for /to, /attach or /mode, gives no command, so
// the text goes to the worker as an ordinary message.
std::optional<ChatCommand> parse_chat_command(std::string_view text, bool outside) {
  if (outside) return std::nullopt;
  text = qm::base::trim_white_space(text);
  if (text.empty() || text.front() != '/') return std::nullopt;
  auto pieces = qm::base::split_white_space(text.substr(1));
  if (pieces.empty()) return std::nullopt;
  std::string_view first = pieces[0];
  // A suffix after '@' is dropped, so "/list@somename" reads as "list"; with no '@' the whole word
  // stays.
  first = first.substr(0, first.find('@'));
  const std::string word = qm::base::ascii_lower(first);
  const std::vector<std::string> args(pieces.begin() + 1, pieces.end());
  auto arg = [&](std::size_t i) -> std::optional<std::string> {
    return i < args.size() ? std::optional<std::string>(args[i]) : std::nullopt;
  };

  if (word == "new") return ChatCommand{ChatCommand::New{arg(0)}};
  if (word == "list" || word == "ls") return ChatCommand{ChatCommand::List{}};
  if (word == "to") {
    if (!arg(0)) return std::nullopt;
    return ChatCommand{ChatCommand::To{*arg(0)}};
  }
  if (word == "attach") {
    if (!arg(0)) return std::nullopt;
    return ChatCommand{ChatCommand::Attach{*arg(0)}};
  }
  // The arguments are joined by single spaces, so runs of white space collapse; "/order" alone
  // gives an empty task.
  if (word == "order") {
    std::string task;
    for (const auto& a : args) {
      if (!task.empty()) task += ' ';
      task += a;
    }
    return ChatCommand{ChatCommand::Order{std::move(task)}};
  }
  if (word == "mode") {
    if (!arg(0)) return std::nullopt;
    auto mode = qm::proto::parse_agent_mode(*arg(0));
    if (!mode) return std::nullopt;
    // An unreadable minutes argument does not reject the command; minutes is just left empty.
    std::optional<uint32_t> minutes;
    if (arg(1)) minutes = mode_minutes(*arg(1));
    return ChatCommand{ChatCommand::Mode{*mode, minutes}};
  }
  // Only "all", in any case, sets all; any other argument is ignored.
  if (word == "stop") return ChatCommand{ChatCommand::Stop{arg(0) && qm::base::ascii_iequals(*arg(0), "all")}};
  if (word == "status") return ChatCommand{ChatCommand::Status{}};
  if (word == "tail") return ChatCommand{ChatCommand::Tail{arg(0)}};
  if (word == "help" || word == "start") return ChatCommand{ChatCommand::Help{}};
  return std::nullopt;
}

qm::base::expected<std::string, OpError> run_chat_command(Conversations& conversations, const Caller& caller,
                                                          const std::optional<StoredConversation>& current,
                                                          const ChatCommand& command,
                                                          const std::optional<std::string>& chat) {
  Hub& hub = conversations.hub();
  // The scope check runs before any handler; for commands whose kCommandScope is empty, if
  // constexpr leaves no check at all.
  auto refused = std::visit(
      [&](const auto& c) -> std::optional<OpError> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (kCommandScope<C>.has_value()) return require_scope(caller, *kCommandScope<C>);
        return std::nullopt;
      },
      command.v);
  // A refusal stops here, so no handler runs for a caller without the scope.
  if (refused) return qm::base::unexpected(*refused);
  return std::visit(
      qm::base::Overload{
          [&](const ChatCommand::Help&) -> Reply { return std::string(kChatHelpLine); },
          [&](const ChatCommand::List&) -> Reply {
            return run_list(hub, current);
          },
          [&](const ChatCommand::Status&) -> Reply {
            return run_status(conversations, current);
          },
          [&](const ChatCommand::New& n) -> Reply {
            auto made = conversations.start_new(caller, n.profile, chat);
            if (!made) return qm::base::unexpected(made.error());
            if (!chat) return fmt::format("Started {}.", made->info.id);
            // The profile is echoed only when one was given and it is not "default".
            const std::string profile = n.profile && *n.profile != "default" ? fmt::format(" ({})", *n.profile) : "";
            return fmt::format("Started {}{}. Send your first message.", made->info.id, profile);
          },
          [&](const ChatCommand::Order& o) -> Reply {
            auto made = conversations.start_order(caller, o.task, chat);
            if (!made) return qm::base::unexpected(made.error());
            if (!chat) return fmt::format("Work order {} started.", made->info.id);
            return fmt::format("Work order {} started. Its progress comes here.", made->info.id);
          },
          [&](const ChatCommand::To& t) -> Reply {
            auto row = conversations.talk_to(caller, t.prefix, chat);
            if (!row) return qm::base::unexpected(row.error());
            if (!chat) return fmt::format("{} ({})", row->info.id, row->info.title);
            return fmt::format("Talking to {} ({}).", row->info.id, row->info.title);
          },
          [&](const ChatCommand::Attach& a) -> Reply {
            auto pane = pane_number(a.pane);
            if (!pane)
              return qm::base::unexpected(
                  op_error(ErrorCode::bad_request, "the pane is a number: /attach 2 (the panes are in /tail)"));
            if (!current) return qm::base::unexpected(no_current());
            auto bound =
                bind_conversation(conversations, caller, qm::proto::ConversationBindArgs{current->info.id, "pane", *pane});
            if (!bound) return qm::base::unexpected(bound.error());
            return fmt::format("{} is attached to pane {}. What you write is typed there when your mode allows it.",
                               current->info.id, *pane);
          },
          [&](const ChatCommand::Mode& m) -> Reply {
            if (!current) return qm::base::unexpected(no_current());
            // The desk may always change the mode; any other caller needs the chat scope.
            if (!std::holds_alternative<Caller::Desk>(caller.who) && !caller.has_scope("chat"))
              return qm::base::unexpected(op_error(ErrorCode::forbidden, "no permission to change the mode"));
            // The minutes as mode.set reads them: 10 when not given, at most 120.
            const uint32_t minutes = m.minutes ? std::min<uint32_t>(*m.minutes, 120) : 10;
            auto set = conversations.set_mode(caller, current->info.id, std::string(qm::base::word_of(m.mode)), minutes);
            if (!set) return qm::base::unexpected(set.error());
            // A message from set_mode takes the place of the usual reply.
            if (set->message) return *set->message;
            if (m.mode == qm::proto::AgentMode::trusted)
              return fmt::format(
                  "Trusted for {} minutes. Deletes, sudo, deploys, payments and messages still ask.",
                  m.minutes.value_or(10));
            return fmt::format("Mode {}.", qm::base::word_of(m.mode));
          },
          [&](const ChatCommand::Stop& s) -> Reply {
            std::optional<std::string> which;
            // With no current conversation, which stays empty, just as for "/stop all".
            if (!s.all && current) which = current->info.id;
            auto stopped = conversations.stop(caller, which);
            // The reply counts what was stopped, e.g. "Stopped 2.".
            return fmt::format("Stopped {}.", stopped.stopped.size());
          },
          [&](const ChatCommand::Tail& t) -> Reply {
            return run_tail(hub, current, t);
          },
      },
      command.v);
}

OpResult message_in(Conversations& conversations, const Caller& caller, const std::string& conversation,
                    const std::string& text, qm::proto::Trust trust, const std::vector<std::string>& files) {
  // A text for no open conversation, or too long, is refused before it can be a command.
  auto row = conversations.admit(conversation, text);
  if (!row) return qm::base::unexpected(row.error());
  // Only owner-typed text can be a command; anything else is passed as outside and delivered.
  if (auto command = parse_chat_command(text, trust != qm::proto::Trust::owner_typed)) {
    // The admitted row becomes the current conversation for the command.
    std::optional<StoredConversation> current = std::move(*row);
    // No chat key is given, so commands sent into a conversation never bind a chat.
    auto reply = run_chat_command(conversations, caller, current, *command);
    if (!reply) return qm::base::unexpected(reply.error());
    // Callers other than chat accounts get the reply posted into the conversation as a notice as
    // well.
    if (!std::holds_alternative<Caller::Chat>(caller.who)) conversations.post_notice(conversation, *reply);
    return Value(Object{{"command", true}, {"reply", *reply}});
  }
  auto delivered = conversations.deliver(caller, conversation, text, trust, files);
  if (!delivered) return qm::base::unexpected(delivered.error());
  return Value(Object{{"message", delivered->message}, {"seq", delivered->seq}});
}

}  // namespace qm::hub
