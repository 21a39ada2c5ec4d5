// Chat commands: their syntax, their replies through message.send, the prefix lookup and the
// scopes each command asks of its caller.
#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "conversation_fixture.hpp"
#include "qm-base/expected.hpp"
#include "qm-hub/ops/chat_commands.hpp"
#include "qm-hub/ops/ops_conversations.hpp"

namespace qm::hub {
namespace {

using qm::proto::AgentMode;
using qm::proto::Object;
using qm::proto::Role;
using qm::proto::Trust;
using qm::proto::Value;
using testing::ConversationHub;
using testing::kOwner;
using C = ChatCommand;

// Turns a result into one string that can be compared: the value itself, or the error code's word
// taken from kErrorCodeWords by the enum's index, then a colon and the message, e.g. "not_found:
// no open conversation zzzz; /list shows them".
std::string describe(const qm::base::expected<std::string, OpError>& r) {
  if (r) return *r;
  return std::string(qm::proto::kErrorCodeWords[static_cast<std::size_t>(r.error().code)]) + ": " + r.error().message;
}

struct CommandHub : ConversationHub {
  CommandHub() : ConversationHub() {}
  // The reply of a command sent through message.send.
  std::string reply(const std::string& conversation, const std::string& text, Object more = {}) {
    // insert_or_assign lets conversation and text override any keys of the same name already in
    // more.
    more.insert_or_assign("conversation", conversation);
    more.insert_or_assign("text", text);
    auto r = call(kOwner, "message.send", Value(std::move(more)));
    // A failed call with no error object gives an empty string, and a success whose result has no
    // string reply gives "(no reply)", so the prefix checks fail visibly.
    if (!r.ok) return r.error ? describe(qm::base::unexpected(OpError{r.error->code, r.error->message})) : "";
    const Value* reply = r.result ? r.result->find("reply") : nullptr;
    return reply && reply->is_string() ? reply->as_string() : "(no reply)";
  }
  std::string run(const Caller& caller, const std::optional<std::string>& current, std::string_view text) {
    // Parses the text as owner-typed (false), then runs the command straight against the
    // conversations service without going through message.send.
    auto command = parse_chat_command(text, false);
    EXPECT_TRUE(command) << text;
    if (!command) return "";
    // No current id means no current conversation, which several commands refuse.
    std::optional<StoredConversation> row;
    if (current) row = this->row(*current);
    return describe(run_chat_command(*conversations, caller, row, *command));
  }
  // A conversation stored under a chosen id, copied from one made the ordinary way (closed so it
  // takes no part).
  std::string make(const std::string& id) {
    if (!model) {
      // The model row is read before the original is closed, so every copy keeps the open state
      // read then; only the original ends up closed.
      const std::string made = create();
      model = row(made);
      EXPECT_TRUE(hub->store().update_conversation_closed(made));
    }
    // Each copy differs from the model only in its id, so the prefix tests can choose ids such as
    // c_ab1 and c_ab2.
    StoredConversation c = *model;
    c.info.id = id;
    EXPECT_TRUE(hub->store().insert_conversation(c));
    return id;
  }
  std::optional<StoredConversation> model;
};

TEST(ParseChatCommand, SyntaxTable) {
  struct Case {
    std::string text;
    std::optional<ChatCommand> parsed;
  };
  // Command names are case-insensitive, and a trailing @name, spaces after the slash and extra
  // words are all tolerated. A mode's minute count is read from its leading digits after an
  // optional plus; when it is not a number or overflows, the minutes stay unset. /to, /attach or
  // /mode without an argument is no command at all, while /order and /tail still are. The attach
  // argument is kept as raw text for later checks.
  const Case cases[] = {
      {"/NEW@bot ops extra", C{C::New{"ops"}}},
      {"  / new ", C{C::New{}}},
      {"/", std::nullopt},
      {"/   ", std::nullopt},
      {"/foo", std::nullopt},
      {"/to", std::nullopt},
      {"/attach", std::nullopt},
      {"hello /new", std::nullopt},
      {"/ls", C{C::List{}}},
      {"/to ab", C{C::To{"ab"}}},
      {"/order  fix\tthe  build ", C{C::Order{"fix the build"}}},
      {"/order", C{C::Order{""}}},
      {"/mode trusted 30m", C{C::Mode{AgentMode::trusted, 30}}},
      {"/mode Trusted 30mm", C{C::Mode{AgentMode::trusted, 30}}},
      {"/mode trusted +45", C{C::Mode{AgentMode::trusted, 45}}},
      {"/mode trusted soon", C{C::Mode{AgentMode::trusted, std::nullopt}}},
      {"/mode trusted 99999999999", C{C::Mode{AgentMode::trusted, std::nullopt}}},
      {"/mode ask", C{C::Mode{AgentMode::ask, std::nullopt}}},
      {"/mode fast", std::nullopt},
      {"/mode", std::nullopt},
      {"/stop ALL", C{C::Stop{true}}},
      {"/stop now", C{C::Stop{false}}},
      {"/status", C{C::Status{}}},
      {"/tail 3", C{C::Tail{"3"}}},
      {"/tail", C{C::Tail{}}},
      {"/start", C{C::Help{}}},
      {"/attach -2", C{C::Attach{"-2"}}},
      // Unicode white space (a no-break space) separates pieces too.
      {"/to\u00a0ab", C{C::To{"ab"}}},
  };
  // Whole optionals are compared, so a case expected to be no command fails if anything at all
  // parses.
  for (const auto& c : cases) EXPECT_EQ(parse_chat_command(c.text, false), c.parsed) << c.text;
  // Text that is not owner-typed is never a command.
  EXPECT_EQ(parse_chat_command("/stop", true), std::nullopt);
  // The help line's length is pinned, so any edit to its wording shows up here.
  EXPECT_EQ(kChatHelpLine.size(), 149u);
}

TEST(ChatCommands, RepliesThroughDelivery) {
  CommandHub h;
  const std::string id = h.create();
  struct Case {
    std::string text;
    std::string reply;  // a prefix of the reply or of the refusal
  };
  // Text that does not parse, including malformed commands, goes to the worker and ends as
  // unavailable. "/mode trusted soon" has no minutes and gets ten. Pane 3 passes because the desk
  // lists panes 1 and 3, while pane 2 is not listed.
  const Case cases[] = {
      {"/NEW@bot ops", "Started c_"},
      {"/help", std::string(kChatHelpLine)},
      // Ordinary messages reach the worker; this hub has no launcher.
      {"/foo", "unavailable: no worker can be started on this hub"},
      {"/to", "unavailable: no worker can be started on this hub"},
      {"/", "unavailable: no worker can be started on this hub"},
      {"/mode fast", "unavailable: no worker can be started on this hub"},
      {"/mode trusted 30m", "Trusted for 30 minutes. Deletes, sudo, deploys, payments and messages still ask."},
      {"/mode trusted soon", "Trusted for 10 minutes. Deletes, sudo, deploys, payments and messages still ask."},
      {"/mode watch", "Mode watch."},
      {"/attach -2", "bad_request: the pane is a number: /attach 2 (the panes are in /tail)"},
      {"/attach two", "bad_request: the pane is a number: /attach 2 (the panes are in /tail)"},
      {"/attach +3", id + " is attached to pane 3. What you write is typed there when your mode allows it."},
      {"/attach 2", "not_found"},
      {"/to zzzz", "not_found: no open conversation zzzz; /list shows them"},
  };
  for (const auto& c : cases) {
    const std::string got = h.reply(id, c.text);
    // Only a prefix is compared because new ids and reply details vary.
    EXPECT_EQ(got.substr(0, c.reply.size()), c.reply) << c.text << " -> " << got;
  }
  // The target is set by the last accepted attach, pane 3, and the mode by the last mode command,
  // watch.
  EXPECT_EQ(h.row(id).info.target.kind, qm::proto::TargetKind::pane);
  EXPECT_EQ(h.row(id).info.target.reference, "3");
  EXPECT_EQ(h.conversations->effective_mode(id), AgentMode::watch);
  // Each reply is also in the conversation, as a system message from "hub".
  std::vector<std::string> posted;
  // Replies given through message.send are also posted into the conversation, as system messages
  // from "hub".
  for (const auto& m : h.hub->store().recent_messages(id, 100))
    if (m.role == Role::system && m.sender == "hub") posted.push_back(m.text);
  EXPECT_NE(std::find(posted.begin(), posted.end(), "Mode watch."), posted.end());
  EXPECT_NE(std::find(posted.begin(), posted.end(), std::string(kChatHelpLine)), posted.end());
}

TEST(ChatCommands, StopAllAndAForwardedStop) {
  CommandHub h;
  const std::string a = h.create();
  const std::string b = h.create();
  auto wa = h.add_worker(a);
  auto wb = h.add_worker(b);
  // Forwarded text is a message for the worker, so nothing is stopped.
  h.ok(kOwner, "message.send", Object{{"conversation", a}, {"text", "/stop"}, {"trust", "forwarded"}});
  EXPECT_EQ(wa->calls().back().rfind("send ", 0), 0u);
  // An owner-typed /stop counts only the current conversation's worker, while ALL counts the
  // workers of both conversations.
  EXPECT_EQ(h.reply(a, "/stop"), "Stopped 1.");
  EXPECT_EQ(h.reply(a, "/stop ALL"), "Stopped 2.");
}

TEST(ChatCommands, AttachChecksThePaneBeforeTheConversation) {
  CommandHub h;
  // With no current conversation, a bad pane number is refused first; only a well-formed pane
  // reaches the check that a conversation exists.
  EXPECT_EQ(h.run(kOwner, std::nullopt, "/attach -2"),
            "bad_request: the pane is a number: /attach 2 (the panes are in /tail)");
  EXPECT_EQ(h.run(kOwner, std::nullopt, "/attach 2"), "bad_request: start a conversation first: /new");
  EXPECT_EQ(h.run(kOwner, std::nullopt, "/mode ask"), "bad_request: start a conversation first: /new");
}

TEST(ChatCommands, StatusAndList) {
  CommandHub h;
  EXPECT_EQ(h.run(kOwner, std::nullopt, "/status"), "Not in a conversation yet. 0 open, 0 waiting for you.");
  EXPECT_EQ(h.run(kOwner, std::nullopt, "/list"), "No open conversations. /new starts one.");
  const std::string a = h.create();
  const std::string b = h.create();
  const std::string c = h.create();
  h.ask(b);
  // The approval tied to no conversation still counts as waiting, which gives "2 waiting" below.
  h.ask(std::nullopt);
  (void)h.run(kOwner, b, "/mode watch");
  const auto row = h.row(b);
  EXPECT_EQ(h.run(kOwner, b, "/status"),
            fmt::format("Now in {} ({}): {}, mode watch. 3 open, 2 waiting for you.", b, row.info.title,
                        conversation_state_word(row.info.state)));
  const std::string list = h.run(kOwner, b, "/list");
  // Three open conversations, one per line with no trailing newline, give two newlines; the
  // current one is marked "> " and the others are indented by two spaces.
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 2) << list;
  EXPECT_NE(list.find("> " + b + " \u00b7 "), std::string::npos) << list;
  EXPECT_NE(list.find("  " + a + " \u00b7 "), std::string::npos) << list;
  EXPECT_NE(list.find("  " + c + " \u00b7 "), std::string::npos) << list;
}

TEST(FindConversation, PrefixesWithAndWithoutTheMark) {
  CommandHub h;
  h.make("c_ab1");
  h.make("c_ab2");
  h.make("c_zz9");
  // c_zz9 is closed, so even its exact id or the c_zz prefix finds nothing.
  ASSERT_TRUE(h.hub->store().update_conversation_closed("c_zz9"));
  auto find = [&](std::string_view prefix) {
    auto r = h.conversations->find_open(prefix);
    return r ? r->info.id : describe(qm::base::unexpected(r.error()));
  };
  // A prefix matches with or without the c_ mark, and a prefix shared by two open conversations is
  // refused rather than guessed.
  EXPECT_EQ(find("ab1"), "c_ab1");
  EXPECT_EQ(find("c_ab2"), "c_ab2");
  EXPECT_EQ(find("ab"), "bad_request: ab matches more than one conversation");
  EXPECT_EQ(find("zz9"), "not_found: no open conversation zz9; /list shows them");
  EXPECT_EQ(find("c_zz"), "not_found: no open conversation c_zz; /list shows them");
  // /to answers with the found id first.
  EXPECT_EQ(h.run(kOwner, std::nullopt, "/to ab1").substr(0, 6), "c_ab1 ");
}

TEST(ChatCommands, ScopesOfAChatCaller) {
  CommandHub h;
  const std::string id = h.create();
  const Caller none = testing::chat_caller({});
  const Caller reader = testing::chat_caller({"read"});
  struct Case {
    const Caller* caller;
    std::string text;
    std::string reply;
  };
  // Reading commands need the read scope, and commands that start, steer or stop work need chat.
  // /mode has its own refusal, even for a reader, and /help needs no scope.
  const Case cases[] = {
      {&none, "/status", "forbidden: this connection has no read scope"},
      {&none, "/list", "forbidden: this connection has no read scope"},
      {&none, "/tail", "forbidden: this connection has no read scope"},
      {&none, "/new", "forbidden: this connection has no chat scope"},
      {&none, "/order x", "forbidden: this connection has no chat scope"},
      {&none, "/to c_", "forbidden: this connection has no chat scope"},
      {&none, "/attach 1", "forbidden: this connection has no chat scope"},
      {&none, "/stop", "forbidden: this connection has no chat scope"},
      {&none, "/mode ask", "forbidden: no permission to change the mode"},
      {&none, "/help", std::string(kChatHelpLine)},
      {&reader, "/status", "Now in " + id},
      {&reader, "/list", "> " + id},
      {&reader, "/tail", "1 \u00b7 "},
      {&reader, "/new", "forbidden: this connection has no chat scope"},
      {&reader, "/attach 1", "forbidden: this connection has no chat scope"},
      {&reader, "/mode ask", "forbidden: no permission to change the mode"},
  };
  for (const auto& c : cases) {
    const std::string got = h.run(*c.caller, id, c.text);
    EXPECT_EQ(got.substr(0, c.reply.size()), c.reply) << c.text << " -> " << got;
  }
  // Through delivery a chat caller gets the reply but nothing is posted for it.
  auto r = message_in(*h.conversations, reader, id, "/status", Trust::owner_typed, {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(h.hub->store().recent_messages(id, 100).empty());
  EXPECT_EQ(h.hub->store().list_conversations(false).size(), 1u);
}

}  // namespace
}  // namespace qm::hub
