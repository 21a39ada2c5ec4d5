/*
 * Turns each Telegram update into hub work. A message from a bot, or one with no sender id, is
 * dropped. Any other message becomes an InboundMessage and is passed to handle_inbound, with its
 * attachment taken first when may_attach allows it. A callback query becomes a ChatPress and is
 * answered through answer_chat_press. Taking an attachment runs getFile, a download from the file
 * endpoint, a new file under the hub's inbox/telegram directory, an audit line and then a readable
 * form: a transcript, the text itself, or where the file was saved. Attachment notes and the
 * replies go back to the chat in parts, and a code-fenced part that answers a /tail is registered
 * in ctx.views as a live view.
 */
#include "qm-hub/channels/telegram_inbound.hpp"

#include <fcntl.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "qm-base/ascii.hpp"
#include "qm-base/fd.hpp"
#include "qm-base/files.hpp"
#include "qm-base/utf8.hpp"
#include "qm-hub/channels/chat_approvals.hpp"
#include "qm-hub/channels/chat_text.hpp"
#include "qm-hub/channels/telegram_sender.hpp"
#include "qm-hub/conversations/conversations.hpp"
#include "qm-hub/core/desk_panes.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/ops/chat_commands.hpp"
#include "qm-hub/util/random.hpp"
#include "qm-hub/util/text.hpp"

namespace qm::hub {
namespace {

using qm::proto::Object;
using qm::proto::Value;

constexpr std::chrono::seconds kCallbackDeadline{10};
constexpr std::chrono::seconds kGetFileDeadline{15};
constexpr std::chrono::seconds kDownloadDeadline{60};

// A key counts only when the value is an object and the key holds something other than JSON null,
// so the helpers below treat null and absent alike.
const Value* member(const Value& v, std::string_view key) {
  const Value* m = v.is_object() ? v.find(key) : nullptr;
  return m && !m->is_null() ? m : nullptr;
}

std::optional<std::string> string_member(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  return m && m->is_string() ? std::optional<std::string>(m->as_string()) : std::nullopt;
}

// The static empty Value stands in for an absent or non-object member, so lookups can be chained
// without null checks, as in object_member(object_member(query, "message"), "chat").
const Value& object_member(const Value& v, std::string_view key) {
  static const Value none;
  const Value* m = member(v, key);
  return m && m->is_object() ? *m : none;
}

// An absent or null member reaches telegram_integer as nullptr.
std::optional<int64_t> integer_member(const Value& v, std::string_view key) { return telegram_integer(member(v, key)); }

// The result of sendChatAction is dropped, so a failed typing sign changes nothing else.
void send_typing(const TelegramApi& api, int64_t chat) {
  (void)telegram_api_call(api, "sendChatAction", Value(Object{{"chat_id", chat}, {"action", "typing"}}),
                          kTelegramActionDeadline);
}

// First and last name are joined by a space and then trimmed, so a missing half leaves no stray
// space: first "Ann" with no last name gives "Ann". With neither name the username is used, and
// with no username the fixed label.
std::string sender_name(const Value& from) {
  const std::string first = string_member(from, "first_name").value_or("");
  const std::string last = string_member(from, "last_name").value_or("");
  std::string name(qm::base::trim_white_space(first + " " + last));
  if (!name.empty()) return name;
  if (auto user = string_member(from, "username")) return *user;
  return "Telegram user";
}

// Any one of these fields, present and not null, marks the message as forwarded. The flag is
// passed to command parsing and keeps forwarded voice notes from being transcribed.
bool is_forwarded(const Value& message) {
  constexpr std::array<std::string_view, 5> keys = {"forward_origin", "forward_from", "forward_from_chat",
                                                    "forward_date", "forward_sender_name"};
  return std::any_of(keys.begin(), keys.end(), [&](std::string_view k) { return member(message, k) != nullptr; });
}

// A photo or file message carries its words in caption, not text; text wins when both are present.
std::optional<std::string> text_or_caption(const Value& message) {
  if (auto text = string_member(message, "text")) return text;
  return string_member(message, "caption");
}

// Attachments only from a direct chat with a paired account that may chat, while the remote
// access stands: an account that could never be answered must not fill the inbox.
bool may_attach(Hub& hub, const InboundMessage& in) {
  // Group chats and a cut remote access take nothing, and no store lookup is made for them.
  if (!in.direct || hub.is_cut()) return false;
  auto account = hub.store().get_chat_account("telegram", in.sender);
  if (!account || account->revoked_at) return false;
  // The account's scope must list "chat" exactly; other scopes alone allow no attachment.
  return std::find(account->scope.begin(), account->scope.end(), "chat") != account->scope.end();
}

// The pane a "/tail" reply shows, when the message is one.
std::optional<uint64_t> tail_pane(Hub& hub, const InboundMessage& in) {
  // Only a direct message that parses as a Tail command yields a pane.
  if (!in.direct) return std::nullopt;
  auto command = parse_chat_command(in.text, in.forwarded);
  if (!command) return std::nullopt;
  const auto* tail = std::get_if<ChatCommand::Tail>(&command->v);
  if (!tail) return std::nullopt;
  // A pane named in the command wins. Otherwise the pane comes from the target reference of the
  // conversation currently selected for "telegram:<chat>", and a missing conversation or reference
  // gives nothing.
  if (tail->pane) return pane_number(*tail->pane);
  auto current = hub.store().get_chat_current("telegram:" + in.chat);
  if (!current) return std::nullopt;
  auto row = hub.store().get_conversation(*current);
  if (!row || !row->info.target.reference) return std::nullopt;
  return pane_number(*row->info.target.reference);
}

// The press counts only in the presser's private chat with the bot, whose id is the presser's own.
void answer_press(const TelegramContext& ctx, const Value& query) {
  // An absent query id becomes an empty string, which is still passed to telegram_answer_callback.
  const std::string id = string_member(query, "id").value_or("");
  const auto from = integer_member(object_member(query, "from"), "id");
  const Value& chat_object = object_member(object_member(query, "message"), "chat");
  const int64_t chat = integer_member(chat_object, "id").value_or(0);
  ChatPress press;
  press.channel = "telegram";
  press.presser = from ? format_chat_id(*from) : std::string();
  // Both tests must hold: the chat id must equal the presser's user id, and the chat must be
  // private. A press from a group never counts as direct.
  press.direct = format_chat_id(chat) == press.presser && string_member(chat_object, "type") == "private";
  press.value = string_member(query, "data").value_or("");
  const PressReply reply = answer_chat_press(*ctx.conversations, press);
  // The callback is answered before any message is posted. The optional message goes, not rich and
  // with no buttons, to the chat the button was in.
  telegram_answer_callback(ctx.api, id, reply.notice, reply.must_see);
  if (reply.message) (void)telegram_send_message(ctx.api, chat, *reply.message, false, std::nullopt);
}

// The chosen attachment and its kind.
struct Attachment {
  // Points into the message Value, so the message must outlive the Attachment.
  const Value* file = nullptr;
  std::string kind;
};

// The first of voice, audio, document and video_note that is present wins, in that order. A photo
// is tried last and uses the array's last entry, so of three entries the third is taken.
std::optional<Attachment> find_attachment(const Value& message) {
  for (const char* kind : {"voice", "audio", "document", "video_note"})
    if (const Value* m = member(message, kind)) return Attachment{m, kind};
  const Value* photo = member(message, "photo");
  if (photo && photo->is_array() && !photo->as_array().empty()) return Attachment{&photo->as_array().back(), "photo"};
  return std::nullopt;
}

// The saved file's full path; nothing when the inbox or the file cannot be made.
std::optional<std::string> save_in_inbox(Hub& hub, const std::string& name, std::string_view bytes) {
  // Files land in <hub data dir>/inbox/telegram, which is created with mode 0700 when it is
  // missing.
  const std::string inbox = qm::base::join_path(qm::base::join_path(hub.paths().hub_data_dir(), "inbox"), "telegram");
  if (!qm::base::create_dirs(inbox, 0700)) return std::nullopt;
  // The random prefix keeps two files of the same name apart; an empty name becomes "file".
  const std::string path = qm::base::join_path(inbox, random_token(5) + "-" + (name.empty() ? "file" : name));
  // O_EXCL makes an existing path fail rather than be overwritten, O_NOFOLLOW fails on a symlink
  // at the path, and mode 0600 leaves the file to the owner alone.
  qm::base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::nullopt;
  if (!qm::base::write_all(fd.get(), bytes)) return std::nullopt;
  return path;
}

// Adds exactly one thing to out: either a note, or the transcript as an InboundFile named
// kTranscribedName.
void take_voice(const TelegramContext& ctx, TakenAttachment& out, const std::string& path, const std::string& mime,
                int64_t chat, bool forwarded) {
  if (forwarded) {
    out.notes.emplace_back(
        "That voice note was forwarded, so it is saved but not opened. Send it again yourself if you want it read.");
    return;
  }
  if (!ctx.transcriber) {
    out.notes.emplace_back(
        "I cannot transcribe voice notes on this machine yet (the speech model or helper is missing).");
    return;
  }
  // The typing sign is sent before transcribe is called, so the chat shows activity while the
  // transcription runs.
  send_typing(ctx.api, chat);
  auto words = ctx.transcriber->transcribe(path, mime);
  if (!words) out.notes.push_back(fmt::format("I could not read that voice note: {}", words.error()));
  else out.files.push_back(InboundFile{std::string(kTranscribedName), std::move(*words)});
}

}  // namespace

// Only the part after the last dot counts, lowered first. "Notes.TXT" gives "txt" and matches,
// "archive.tar.gz" gives "gz" and does not, and a name with no dot never matches. A trailing dot
// leaves an empty extension, which matches nothing.
bool is_text_like_file(std::string_view name) {
  const std::string lower = qm::base::ascii_lower(name);
  const auto dot = lower.rfind('.');
  if (dot == std::string::npos) return false;
  constexpr std::array<std::string_view, 10> kinds = {"json", "yaml", "yml", "toml", "log",
                                                      "md",   "csv",  "diff", "patch", "txt"};
  const std::string_view ext = std::string_view(lower).substr(dot + 1);
  return std::find(kinds.begin(), kinds.end(), ext) != kinds.end();
}

void telegram_answer_callback(const TelegramApi& api, const std::string& query, std::string_view text, bool show_alert) {
  (void)telegram_api_call(api, "answerCallbackQuery",
                          Value(Object{{"callback_query_id", query},
                                       {"text", qm::base::truncate_text(text, kCallbackAnswerChars)},
                                       {"show_alert", show_alert}}),
                          kCallbackDeadline);
}

// An update that has both keys is handled as a message; one that has neither is dropped.
void telegram_handle_update(const TelegramContext& ctx, const Value& update) {
  if (const Value* message = member(update, "message")) telegram_handle_message(ctx, *message);
  else if (const Value* query = member(update, "callback_query")) answer_press(ctx, *query);
}

void telegram_handle_message(const TelegramContext& ctx, const Value& message) {
  Hub& hub = ctx.conversations->hub();
  const Value& from = object_member(message, "from");
  const Value* is_bot = member(from, "is_bot");
  // Only an explicit true for is_bot drops the message; a missing or non-boolean value lets it
  // through.
  if (is_bot && is_bot->is_bool() && is_bot->as_bool()) return;
  if (!member(from, "id")) return;

  const Value& chat_object = object_member(message, "chat");
  // A message without a chat id gets chat 0.
  const int64_t chat = integer_member(chat_object, "id").value_or(0);
  InboundMessage in;
  in.channel = "telegram";
  const auto sender = integer_member(from, "id");
  in.sender = sender ? format_chat_id(*sender) : std::string();
  in.sender_name = sender_name(from);
  in.chat = format_chat_id(chat);
  in.text = text_or_caption(message).value_or("");
  // The text or caption of the replied-to message, when there is one.
  in.reply_to = text_or_caption(object_member(message, "reply_to_message"));
  in.direct = string_member(chat_object, "type") == "private";
  in.forwarded = is_forwarded(message);

  std::vector<std::string> notes;
  // The attachment is taken before handle_inbound, so its files and notes travel with this
  // message.
  if (may_attach(hub, in)) {
    auto taken = telegram_take_attachment(ctx, message, in.sender, chat, in.forwarded);
    in.files = std::move(taken.files);
    notes = std::move(taken.notes);
  }

  // The slash test runs on trimmed text and decides only one thing: a delivered slash command gets
  // no typing sign.
  const bool slash = qm::base::trim_white_space(in.text).starts_with('/');
  const auto pane = tail_pane(hub, in);
  const InboundOutcome outcome = handle_inbound(*ctx.conversations, in);
  // Replies are appended after the attachment notes, so the notes go out first. A message
  // delivered to a conversation gets the typing sign instead of replies.
  if (const auto* replies = std::get_if<InboundOutcome::Replies>(&outcome.v))
    notes.insert(notes.end(), replies->texts.begin(), replies->texts.end());
  else if (std::holds_alternative<InboundOutcome::Delivered>(outcome.v) && !slash)
    send_typing(ctx.api, chat);

  for (const auto& note : notes) {
    // Each note is split into parts of at most kChatPartChars, and each part is sent rich.
    for (const auto& part : split_chat_text(note, kChatPartChars)) {
      const auto sent = telegram_send_message(ctx.api, chat, part, true, std::nullopt);
      // A part becomes a live view only when the message was a /tail, Telegram accepted the part
      // and the part opens with a code fence. The view keeps the sent message id and the pane, so
      // later passes can edit that message in place.
      if (!pane || !sent || !part.starts_with("```")) continue;
      const SteadyTime now = hub.monotonic_now();
      ctx.views->add(TailView{part, now + kTailViewLife, now, chat, *sent, *pane});
    }
  }
}

TakenAttachment telegram_take_attachment(const TelegramContext& ctx, const Value& message, const std::string& sender,
                                         int64_t chat, bool forwarded) {
  TakenAttachment out;
  auto attachment = find_attachment(message);
  // No attachment, or one without a file_id, yields no files and no notes, so the message goes on
  // as plain text.
  if (!attachment) return out;
  const Value& file = *attachment->file;
  auto file_id = string_member(file, "file_id");
  if (!file_id) return out;
  // A declared size over the limit is refused before any call. When no size is declared, the
  // download goes ahead and is itself capped at kTelegramFileLimit bytes.
  if (auto size = integer_member(file, "file_size"); size && *size > static_cast<int64_t>(kTelegramFileLimit)) {
    out.notes.emplace_back("That file is over 20 MB, which is the most Telegram lets a bot download.");
    return out;
  }
  auto got = telegram_api_call(ctx.api, "getFile", Value(Object{{"file_id", *file_id}}), kGetFileDeadline);
  if (!got) {
    out.notes.push_back(fmt::format("I could not get that file from Telegram: {}", got.error().description));
    return out;
  }
  auto file_path = string_member(*got, "file_path");
  // A getFile answer without a file_path ends with no note.
  if (!file_path) return out;

  // Slashes are trimmed on both sides of the join so exactly one separates the parts: base "B/"
  // and path "/voice/a.oga" give "B/file/bot<token>/voice/a.oga".
  std::string_view base = ctx.api.api_base;
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string_view relative = *file_path;
  while (relative.starts_with('/')) relative.remove_prefix(1);
  auto reply = http_request("GET", fmt::format("{}/file/bot{}/{}", base, ctx.api.token, relative), {}, std::nullopt,
                            kDownloadDeadline, kTelegramFileLimit, ctx.api.stop);
  if (!reply) {
    // The error passes through mask_token with the api before it reaches the chat, since the URL
    // holds the token.
    out.notes.push_back(fmt::format("I could not download that file: {}", mask_token(ctx.api, reply.error())));
    return out;
  }
  if (reply->status != 200) {
    out.notes.push_back(fmt::format("I could not download that file: Telegram answered {} for the file", reply->status));
    return out;
  }

  // Without a file_name, the last segment of file_path is used: "photos/file_3.jpg" gives
  // "file_3.jpg". A path with no slash is taken whole, because npos plus one wraps to zero.
  const std::string name =
      string_member(file, "file_name").value_or(file_path->substr(file_path->rfind('/') + 1));
  // Without a mime_type, a photo counts as image/jpeg and anything else as
  // application/octet-stream.
  const std::string mime = string_member(file, "mime_type")
                               .value_or(attachment->kind == "photo" ? "image/jpeg" : "application/octet-stream");
  // The sanitized name is the one saved, audited and shown to the conversation.
  const std::string kept = sanitize_name_telegram(name);
  const auto path = save_in_inbox(ctx.conversations->hub(), kept, reply->body);
  // A failed save returns with no note and no file.
  if (!path) return out;
  const std::size_t size = reply->body.size();
  (void)ctx.conversations->hub().audit(
      "file.in", "telegram:" + sender, "telegram", std::nullopt,
      Value(Object{{"name", kept}, {"mime", mime}, {"size", size}, {"kind", attachment->kind}}));

  const bool audio = mime.starts_with("audio");
  // A voice is always sent for transcription. Audio and video_note go there only when their MIME
  // type starts with "audio".
  if (attachment->kind == "voice" || ((attachment->kind == "audio" || attachment->kind == "video_note") && audio)) {
    take_voice(ctx, out, *path, mime, chat, forwarded);
  } else if (size <= kReadInLimit && (mime.starts_with("text/") || is_text_like_file(kept))) {
    out.files.push_back(InboundFile{kept, qm::base::to_valid_utf8(reply->body)});
  } else {
    out.files.push_back(InboundFile{kept, fmt::format("a file of {} bytes ({}) was saved at {}", size, mime, *path)});
  }
  return out;
}

}  // namespace qm::hub
