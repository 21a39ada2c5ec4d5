/*
 * Keeps a Socket Mode connection to Slack and turns what arrives on it into hub actions.
 * slack_socket_link wraps dial_socket in a link, and each dial runs prepare until it first passes.
 * The dial then asks apps.connections.open for an address using the app token, connects, and reads
 * until the socket closes, a disconnect envelope arrives or a stop is asked, then opens again at
 * once. Each envelope carrying an envelope_id is acknowledged before handle_slack_envelope sees
 * it. Envelopes from another workspace are dropped, while events, slash commands and button
 * presses become inbound messages or presses whose replies are posted back through the Web API.
 * The SocketLoop is shared by the link's dial and wait closures.
 */
#include "qm-hub/channels/slack_socket.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <stop_token>
#include <utility>
#include <variant>

#include "qm-base/utf8.hpp"
#include "qm-hub/channels/chat_approvals.hpp"
#include "qm-hub/channels/chat_text.hpp"
#include "qm-hub/conversations/conversations.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/core/hub_links.hpp"
#include "qm-hub/net/ws_client.hpp"
#include "qm-proto/json_reader.hpp"
#include "qm-proto/json_writer.hpp"

namespace qm::hub {

namespace {

using qm::proto::Object;
using qm::proto::Value;

// The back-off doubles from 1 s up to this bound.
constexpr std::chrono::seconds kLongestBackoff{30};
constexpr std::chrono::seconds kLongestPause{60};
constexpr const char* kReconnecting = "reconnecting";
constexpr const char* kSlackTarget = "qm_hub::channels::slack";

// Missing, null or non-string fields give a reference to one static empty string, so callers
// compare without checks.
const std::string& text_at(const Value* v, std::string_view key) {
  static const std::string empty;
  const Value* field = v ? v->find(key) : nullptr;
  return field && field->is_string() ? field->as_string() : empty;
}

// Tries team_id, then team.id, then the first authorization's team_id; the first one found wins.
std::optional<std::string> payload_team(const Value& payload) {
  if (auto team = slack_text(&payload, "team_id")) return team;
  if (auto team = slack_text(payload.find("team"), "id")) return team;
  const Value* authorizations = payload.find("authorizations");
  if (authorizations && authorizations->is_array() && !authorizations->as_array().empty())
    return slack_text(&authorizations->as_array().front(), "team_id");
  return std::nullopt;
}

// Removes every mention of the app and trims, and a leading "pair " or "Pair " becomes a chat
// command: "<@U1> pair 123 " gives "/pair 123". An empty user_id skips the removal.
std::string clean_mention_text(const std::string& text, const std::string& user_id) {
  std::string out = text;
  if (!user_id.empty()) replace_every(out, fmt::format("<@{}>", user_id), "");
  std::string trimmed(qm::base::trim_white_space(out));
  if (trimmed.starts_with("pair ") || trimmed.starts_with("Pair "))
    return fmt::format("/pair {}", qm::base::trim_white_space(std::string_view(trimmed).substr(5)));
  return trimmed;
}

// Takes only message and app_mention events and drops posts by bots, by the app's own user, and
// edits or deletions.
void handle_event(const SlackSocketParts& parts, const Value& payload) {
  const Value* event = payload.find("event");
  const std::string& type = text_at(event, "type");
  if (type != "message" && type != "app_mention") return;
  if (slack_text(event, "bot_id")) return;
  auto user = slack_text(event, "user");
  if (user && *user == parts.user_id) return;
  const std::string& subtype = text_at(event, "subtype");
  if (subtype == "bot_message" || subtype == "message_changed" || subtype == "message_deleted") return;
  const std::string& channel = text_at(event, "channel");
  const bool direct = type == "message";
  // A plain message counts only in a direct message; in channels only app_mention is taken.
  if (direct && text_at(event, "channel_type") != "im") return;

  auto thread_ts = slack_text(event, "thread_ts");
  // Without thread_ts the message's own ts is used, so a reply to a mention starts a thread under
  // it.
  const std::string thread = thread_ts ? *thread_ts : text_at(event, "ts");
  InboundMessage message;
  message.channel = "slack";
  message.sender = user.value_or("");
  message.sender_name = message.sender;
  // A direct message is keyed by its channel, and a mention by channel and thread, e.g.
  // "C1/1700.1", so each thread is its own chat.
  message.chat = direct ? channel : fmt::format("{}/{}", channel, thread);
  message.text = clean_mention_text(text_at(event, "text"), parts.user_id);
  message.direct = direct;
  // A mention counts as allowed only in a channel listed in the options.
  message.allowed_mention =
      !direct && std::find(parts.options->channels.begin(), parts.options->channels.end(), channel) !=
                     parts.options->channels.end();
  auto outcome = handle_inbound(*parts.conversations, message);
  // Direct replies go into a thread only when the message came from one, while mention replies
  // always do.
  slack_reply(parts.api, channel, direct ? thread_ts : std::optional<std::string>(thread), outcome);
}

// The command's own name is dropped and its text becomes a command: text " status " gives
// "/status". A channel id starting with 'D' marks it direct, and replies are never threaded.
void handle_slash_command(const SlackSocketParts& parts, const Value& payload) {
  InboundMessage message;
  message.channel = "slack";
  message.sender = text_at(&payload, "user_id");
  message.sender_name = slack_text(&payload, "user_name").value_or(message.sender);
  message.chat = text_at(&payload, "channel_id");
  message.text = fmt::format("/{}", qm::base::trim_white_space(text_at(&payload, "text")));
  message.direct = message.chat.starts_with('D');
  auto outcome = handle_inbound(*parts.conversations, message);
  slack_reply(parts.api, message.chat, std::nullopt, outcome);
}

// The press counts only in a direct message with the app, whose channel id begins with "D". The
// reply goes where the press came from.
void handle_button(const SlackSocketParts& parts, const Value& payload) {
  // Only the first action's value is used. The press is answered before the channel check, so a
  // press with no channel still counts but gets no reply. The notice is posted first, then the
  // optional message.
  const std::string& channel = text_at(payload.find("channel"), "id");
  ChatPress press;
  press.channel = "slack";
  press.presser = text_at(payload.find("user"), "id");
  press.direct = channel.starts_with('D');
  const Value* actions = payload.find("actions");
  if (actions && actions->is_array() && !actions->as_array().empty())
    press.value = text_at(&actions->as_array().front(), "value");
  const PressReply reply = answer_chat_press(*parts.conversations, press);
  if (channel.empty()) return;
  (void)slack_post_message(parts.api, channel, std::nullopt, reply.notice, std::nullopt);
  if (reply.message) (void)slack_post_message(parts.api, channel, std::nullopt, *reply.message, std::nullopt);
}

// Queues the acknowledgement and gives it half a second to leave; false when it could not.
bool acknowledge(WsClient& client, const std::string& envelope_id) {
  if (!client.send(OutText{qm::proto::to_json(Value(Object{{"envelope_id", envelope_id}}))})) return false;
  auto flushed = client.flush();
  if (flushed && *flushed) return true;
  if (!flushed) return false;
  client.wait(kSlackSocketTurn, true);
  flushed = client.flush();
  return flushed && *flushed && client.unsent() == 0;
}

// What the loop keeps between attempts; touched by the dialling thread only.
struct SocketLoop {
  // prepared turns true once prepare passes, so later dials skip it.
  SlackSocketParts parts;
  bool prepared = false;
};

// Any of three stops counts: the dial's, the channel's, which lives in parts.api, or the hub
// shutting down.
bool should_leave(const SocketLoop& loop, const std::stop_token& stop) {
  return stop.stop_requested() || loop.parts.api.stop.stop_requested() || loop.parts.conversations->hub().is_stopping();
}

// Reads envelopes until the connection ends; the stop wakes the wait.
void read_envelopes(SocketLoop& loop, WsClient& client, const std::stop_token& stop) {
  // The stop callback wakes a wait in progress, so a stop does not wait out the 500 ms turn.
  auto waker = client.waker();
  std::stop_callback wake_on_stop(stop, [waker] {
    if (waker) waker->wake();
  });
  while (!should_leave(loop, stop)) {
    auto got = client.recv();
    if (std::holds_alternative<RecvIdle>(got)) {
      client.wait(kSlackSocketTurn, false);
      continue;
    }
    if (std::holds_alternative<RecvClosed>(got)) return;
    const auto* text = std::get_if<RecvText>(&got);
    if (!text) continue;  // pings, pongs and binary messages
    auto parsed = qm::proto::json_value_from_str(text->text);
    // Text that is not JSON becomes a null Value, which has no type, so handle_slack_envelope
    // returns true and it is skipped.
    const Value envelope = parsed ? std::move(*parsed) : Value();
    // The acknowledgement goes out before handling; a failed acknowledgement or a disconnect ends
    // this connection.
    if (auto id = slack_text(&envelope, "envelope_id"); id && !acknowledge(client, *id)) return;
    if (!handle_slack_envelope(loop.parts, envelope)) return;
  }
}

// Connections one after another, each opened again at once when an established one ends; a
// failure to open one goes back to the link for its pause.
qm::base::LinkResult dial_socket(SocketLoop& loop, qm::base::LinkDial& dial) {
  SlackSocketParts& parts = loop.parts;
  Hub& hub = parts.conversations->hub();
  // A failed prepare returns its failure to the link, which pauses and runs it again on the next
  // dial.
  if (!loop.prepared && parts.prepare) {
    if (auto ready = parts.prepare(parts, dial.stop()); !ready) return ready;
  }
  loop.prepared = true;
  // A call the link's stop (or a cut) asks to end is cut short.
  SlackApi api = parts.api;
  // The copy's calls stop at the dial's stop, which is asked for on a cut. should_leave still
  // watches the channel's stop through loop.parts.
  api.stop = dial.stop();
  for (;;) {
    if (should_leave(loop, dial.stop())) return {};
    auto opened = slack_api_call(api, "apps.connections.open", api.app_token, Value(Object{}));
    if (!opened) {
      // A failure caused by the stop ends the dial as a success, so no back-off or error is
      // reported.
      if (should_leave(loop, dial.stop())) return {};  // cut short by the stop
      return qm::base::unexpected(slack_failure(opened.error(), "apps.connections.open", "app token"));
    }
    // A reply without a url gives an empty address, and the connect fails.
    const std::string url = text_at(&*opened, "url");
    auto connected = ws_connect(url, {}, kSlackSocketConnectLimit);
    qm::base::Result<std::unique_ptr<WsClient>> client =
        connected ? WsClient::make_waitable(std::move(connected->client))
                  : qm::base::Result<std::unique_ptr<WsClient>>(qm::base::fail(connected.error()));
    if (!client) {
      std::string error = mask_slack_tokens(parts.api, client.error());
      // The address is replaced in the error as well as the tokens.
      replace_every(error, url, "the Socket Mode address");
      return qm::base::unexpected(qm::base::LinkFailure(fmt::format("cannot open Socket Mode: {}", error)));
    }
    dial.up("connected (Socket Mode)");
    (void)hub.audit("channel.up", "slack", "slack", std::nullopt, Value(Object{}));
    // When reading ends, the connection is closed, the status shows "reconnecting", and the loop
    // opens a new one without any pause.
    read_envelopes(loop, **client, dial.stop());
    (*client)->close("");
    (void)(*client)->flush();
    hub.links().set("slack", kReconnecting);
  }
}

// Slack's answers that say the token itself is no good (the wrong kind included).
constexpr std::array<std::string_view, 6> kRefusals = {"invalid_auth",  "not_authed",    "account_inactive",
                                                       "token_revoked", "token_expired", "not_allowed_token_type"};

// Compares the message's first word: "invalid_auth (HTTP 200)" is a refusal, but an unanswered
// call never is.
bool is_slack_refusal(const SlackError& error) {
  if (error.unanswered) return false;
  const std::string_view word = std::string_view(error.message).substr(0, error.message.find(' '));
  return std::find(kRefusals.begin(), kRefusals.end(), word) != kRefusals.end();
}

}  // namespace

// A refusal is lasting. Otherwise Slack's pause is kept, capped at 3600 s before becoming
// milliseconds, so retry_after 7200 asks for 3600 s.
qm::base::LinkFailure slack_failure(const SlackError& error, std::string_view method, std::string_view token) {
  if (is_slack_refusal(error)) return qm::base::LinkFailure::lasting(fmt::format("Slack refused the {}: {}", token, error.message));
  std::optional<std::chrono::milliseconds> asked;
  if (error.retry_after) asked = std::chrono::seconds(std::min<std::uint64_t>(*error.retry_after, 3600));
  return qm::base::LinkFailure(error.text(method), asked);
}

// A payload naming a workspace other than the app's is foreign. Otherwise a configured team must
// equal the app's: configured "T1" with the app in "T2" rejects every payload.
bool is_own_slack_team(const std::string& configured_team, const std::string& team_id, const Value& payload) {
  if (auto team = payload_team(payload); team && *team != team_id) return false;
  return configured_team.empty() || configured_team == team_id;
}

// Only a Replies outcome posts anything. Escaping comes before the split, so each posted part
// stays within 3000 characters after escaping. Post failures are ignored.
void slack_reply(const SlackApi& api, const std::string& channel, const std::optional<std::string>& thread_ts,
                 const InboundOutcome& outcome) {
  const auto* replies = std::get_if<InboundOutcome::Replies>(&outcome.v);
  if (!replies) return;
  for (const auto& text : replies->texts)
    for (const auto& part : split_chat_text(escape_slack_markup(text), kSlackTextLimit))
      (void)slack_post_message(api, channel, thread_ts, part, std::nullopt);
}

// Only disconnect ends the connection, and unknown envelope types are passed over. Interactive
// envelopes count only as block_actions. The payload is copied, and a missing one is null.
bool handle_slack_envelope(const SlackSocketParts& parts, const Value& envelope) {
  const std::string& type = text_at(&envelope, "type");
  if (type == "disconnect") return false;
  if (type != "events_api" && type != "slash_commands" && type != "interactive") return true;
  const Value* found = envelope.find("payload");
  const Value payload = found ? *found : Value();
  if (type == "interactive" && text_at(&payload, "type") != "block_actions") return true;
  if (!is_own_slack_team(parts.options->team, parts.team_id, payload)) return true;
  if (type == "events_api")
    handle_event(parts, payload);
  else if (type == "slash_commands")
    handle_slash_command(parts, payload);
  else
    handle_button(parts, payload);
  return true;
}

// The hub is held weakly for reporting.
std::shared_ptr<qm::base::Link> slack_socket_link(SlackSocketParts parts) {
  auto loop = std::make_shared<SocketLoop>();
  loop->parts = std::move(parts);
  std::weak_ptr<Hub> hub = loop->parts.conversations->hub().shared_from_this();
  qm::base::LinkParts link;
  link.name = "slack";
  link.dial = [loop](qm::base::LinkDial& dial) { return dial_socket(*loop, dial); };
  report_to_hub(link, hub, kSlackTarget);
  link.cut_text = kReconnecting;
  link.thread = "slack-socket";
  link.backoff = qm::base::Backoff{std::chrono::seconds(1), kLongestBackoff, 2};
  link.most_asked_pause = kLongestPause;
  // A pause counts as finished only if the channel's own stop has not been asked for as well.
  link.wait = [loop](std::chrono::milliseconds pause, std::stop_token stop) {
    return loop->parts.wait(pause, stop) && !loop->parts.api.stop.stop_requested();
  };
  return std::make_shared<qm::base::Link>(std::move(link));
}

}  // namespace qm::hub
