/*
 * Decides what one incoming chat message does. handle_inbound builds the shared Inbound context
 * and routes it: a paired account that is not revoked goes to paired, a direct "/pair" from anyone
 * else goes to pair, and all else to stranger. paired applies the group rule and rate limits, then
 * runs a chat command or delivers text into the chat's current conversation, starting one when
 * there is none. Each branch records an audit entry or a limit hit, and answers with quiet, a
 * reply text, or the conversation delivered to.
 */
#include "qm-hub/channels/inbound.hpp"

#include <fmt/format.h>

#include "qm-base/ascii.hpp"
#include "qm-base/utf8.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/ops/chat_commands.hpp"
#include "qm-proto/results.hpp"

namespace qm::hub {
namespace {

using qm::proto::Object;
using qm::proto::Trust;
using qm::proto::Value;

constexpr uint32_t kStrangerLimit = 30;
constexpr uint64_t kMinute = 60;
constexpr std::size_t kNameChars = 60;
constexpr std::string_view kStrangerFloodNote =
    "more than 30 messages a minute from people who are not paired; not each recorded";

InboundOutcome quiet() { return {InboundOutcome::Quiet{}}; }
InboundOutcome reply(std::string text) { return {InboundOutcome::Replies{{std::move(text)}}}; }

// Everything the handling of one message shares.
struct Inbound {
  Conversations& conversations;
  Hub& hub;
  const InboundMessage& message;
  uint64_t now = 0;  // seconds
  // "channel:sender": the key of this sender's rate limits and of its audit entries.
  std::string actor;
  // "channel:chat": the key under which the store keeps the chat's current conversation.
  std::string chat_key;

  void audit(const std::string& kind, Value data) const {
    (void)hub.audit(kind, actor, message.channel, std::nullopt, data);
  }
};

// "/pair" (any case, a bot name after "@" allowed) as the first word: the code, or the empty
// text when none follows; nothing when the message is no pairing attempt.
std::optional<std::string> pairing_code(std::string_view text) {
  auto pieces = qm::base::split_white_space(qm::base::trim_white_space(text));
  if (pieces.empty()) return std::nullopt;
  std::string_view first = pieces[0];
  // Example: "/PAIR@somebot 1234" gives "1234", a bare "/pair" gives the empty text, and "hi /pair
  // 1234" is no attempt at all.
  first = first.substr(0, first.find('@'));
  if (!qm::base::ascii_iequals(first, "/pair")) return std::nullopt;
  return pieces.size() > 1 ? pieces[1] : std::string();
}

// Every attempt counts, for its sender alone, before any code is looked at: a sender over the limit
// is refused whatever it sends, the right code included, until the owner makes a new code (which
// clears the counts). Strangers guessing never slow the owner, whose own count stays apart.
InboundOutcome pair(const Inbound& in, const std::string& code) {
  Hub& hub = in.hub;
  if (auto refused = pair_attempt_limit(hub.pair_limiter(), hub.pair_limit(), in.actor, in.now)) {
    hub.audit_coalesced("pair.lockout", in.actor, in.message.channel,
                        Value(Object{{"kind", "chat"}, {"retry_secs", refused->retry_after}}));
    return quiet();
  }
  // A wrong or used code only leaves an audit entry and no reply, so the sender learns nothing of
  // why it failed.
  auto claimed = hub.pairing_codes().claim(PairingCodeKind::chat(in.message.channel), code, hub.clock_ms());
  if (!claimed) {
    in.audit("pair.failed", Value(Object{{"kind", "chat"}}));
    return quiet();
  }
  StoredChatAccount account;
  account.channel = in.message.channel;
  account.user_id = in.message.sender;
  // The name is trimmed and cut to 60 characters; only the code's scopes found in kChatScopes are
  // kept.
  account.name = qm::base::truncate_text(qm::base::trim_white_space(in.message.sender_name), kNameChars);
  account.scope = scopes_listed_in(kChatScopes, claimed->scopes);
  account.created = static_cast<int64_t>(in.now);
  // A store failure ends quietly, with no audit entry and no status event.
  if (!hub.store().upsert_chat_account(account)) return quiet();

  Value::Array scope;
  for (const auto& s : account.scope) scope.emplace_back(s);
  in.audit("pair.chat", Value(Object{{"name", account.name}, {"scope", Value(std::move(scope))}}));
  hub.emit_event(std::nullopt, "status",
                 qm::proto::to_json_value(
                     qm::proto::StatusEvent(qm::proto::ChatPairedStatus{account.channel, account.name})),
                 true);
  return reply(fmt::format("Paired. You can talk to this machine from here now. {}", kChatHelpLine));
}

InboundOutcome stranger(const Inbound& in) {
  const InboundMessage& m = in.message;
  // Counted per channel, not per sender: all strangers on one channel share 30 messages a minute,
  // and past that nothing is recorded but the one flood note when the limiter reports.
  if (auto refused = in.hub.limiter().hit("stranger:" + m.channel, kStrangerLimit, kMinute, in.now)) {
    if (refused->report)
      (void)in.hub.audit("stranger.flood", m.channel, m.channel, std::nullopt,
                         Value(Object{{"note", kStrangerFloodNote}}));
    return quiet();
  }
  // Only whether it was a private chat and its length are kept, never the text.
  in.audit("stranger", Value(Object{{"is_dm", m.direct}, {"chars", qm::base::char_count(m.text)}}));
  return quiet();
}

std::optional<StoredConversation> current_conversation(const Inbound& in) {
  auto id = in.hub.store().get_chat_current(in.chat_key);
  if (!id) return std::nullopt;
  auto row = in.hub.store().get_conversation(*id);
  // A closed conversation counts as none, so the next text starts a new one.
  if (!row || row->info.state == qm::proto::ConversationState::closed) return std::nullopt;
  return row;
}

InboundOutcome deliver_text(const Inbound& in, const Caller& caller, std::optional<StoredConversation> current) {
  const InboundMessage& m = in.message;
  std::string id;
  if (current) {
    id = current->info.id;
  } else {
    // As "/new" makes it; nothing is made for an account that could not deliver into it.
    auto made = in.conversations.start_new(caller, std::nullopt, in.chat_key);
    if (!made) return reply(made.error().message);
    id = made->info.id;
  }
  // Parts go in this order: the quoted message as forwarded, each file as an attachment under a
  // "[name]" line, then the text itself; the first failure becomes the reply, and what was
  // delivered before it stays.
  auto deliver = [&](const std::string& text, Trust trust) -> std::optional<std::string> {
    auto delivered = in.conversations.deliver(caller, id, text, trust, {});
    if (!delivered) return delivered.error().message;
    return std::nullopt;
  };
  if (m.reply_to)
    if (auto failed = deliver(*m.reply_to, Trust::forwarded)) return reply(*failed);
  for (const auto& file : m.files)
    if (auto failed = deliver(fmt::format("[{}]\n{}", file.name, file.text), Trust::attachment)) return reply(*failed);
  if (!qm::base::trim_white_space(m.text).empty())
    if (auto failed = deliver(m.text, m.forwarded ? Trust::forwarded : Trust::owner_typed)) return reply(*failed);
  return {InboundOutcome::Delivered{id}};
}

InboundOutcome paired(const Inbound& in, const StoredChatAccount& account) {
  const InboundMessage& m = in.message;
  Hub& hub = in.hub;
  const Caller caller{Caller::Chat{m.channel, m.sender, account.name, scopes_listed_in(kChatScopes, account.scope)}};

  // Group messages that do not mention the bot are dropped before any limit counts them.
  if (!m.direct && !m.allowed_mention) {
    in.audit("group.ignored", Value(Object{}));
    return quiet();
  }
  const uint32_t per_minute = hub.settings().limits.messages_per_minute;
  if (auto refused = hub.limiter().hit("sender:" + in.actor, per_minute, kMinute, in.now)) {
    in.audit("rate.limited", Value(Object{{"retry_secs", refused->retry_after}}));
    // Only a hit the limiter reports gets a reply; the others are quiet, so a flood does not bring
    // a flood of warnings.
    if (refused->report) return reply(fmt::format("Slow down, try again in {} s.", refused->retry_after));
    return quiet();
  }
  // A ceiling for the whole channel at six times a sender's, e.g. 20 a minute gives 120; its hits
  // are neither replied to nor recorded.
  if (hub.limiter().hit("channel:" + m.channel, per_minute * 6, kMinute, in.now)) return quiet();

  auto current = current_conversation(in);
  // Commands are checked before delivery; the forwarded flag goes to the parser with the text.
  if (auto command = parse_chat_command(m.text, m.forwarded)) {
    auto answered = run_chat_command(in.conversations, caller, current, *command, in.chat_key);
    return reply(answered ? std::move(*answered) : std::move(answered.error().message));
  }
  return deliver_text(in, caller, std::move(current));
}

}  // namespace

InboundOutcome handle_inbound(Conversations& conversations, const InboundMessage& message) {
  Hub& hub = conversations.hub();
  // While remote access is cut, chat messages leave no trace.
  if (hub.is_cut()) return quiet();
  // The clock gives milliseconds; limits and account times use whole seconds.
  Inbound in{conversations, hub, message, static_cast<uint64_t>(hub.clock_ms() / 1000),
             fmt::format("{}:{}", message.channel, message.sender), fmt::format("{}:{}", message.channel, message.chat)};

  auto account = hub.store().get_chat_account(message.channel, message.sender);
  // A revoked account is handled as a stranger, so it can pair again with a new code.
  if (account && !account->revoked_at) return paired(in, *account);

  // Pairing is only accepted in a private chat; a "/pair" in a group counts as a stranger's
  // message.
  if (message.direct)
    if (auto code = pairing_code(message.text)) return pair(in, *code);
  return stranger(in);
}

}  // namespace qm::hub
