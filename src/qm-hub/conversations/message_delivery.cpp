// The one road of an owner's message into a conversation.
#include <fmt/format.h>

#include "qm-base/expected.hpp"
#include "qm-base/overload.hpp"
#include "qm-hub/conversations/conversations.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/util/random.hpp"
#include "qm-hub/util/text.hpp"

namespace qm::hub {
namespace {

using qm::proto::ConversationState;
using qm::proto::ErrorCode;
using qm::proto::MessageInfo;
using qm::proto::Object;
using qm::proto::Role;
using qm::proto::Trust;
using qm::proto::Value;

// admit compares the text's size in bytes, so exactly 65536 bytes passes and 65537 is refused.
constexpr std::size_t kMaxMessageBytes = 65536;
constexpr std::string_view kNoLauncher = "no worker can be started on this hub";
constexpr std::string_view kWorkersTarget = "qm_hub::workers";

// Gives the sender and channel stamped on the message: a device by its name on "web", a chat user
// by its name on its own channel, and the desk as "desk" on "desk".
std::pair<std::string, std::string> sender_and_channel(const Caller& caller) {
  return std::visit(qm::base::Overload{[](const Caller::Device& d) {
                                         return std::pair<std::string, std::string>{d.name, "web"};
                                       },
                                       [](const Caller::Chat& c) {
                                         return std::pair<std::string, std::string>{c.name, c.channel};
                                       },
                                       [](const Caller::Desk&) {
                                         return std::pair<std::string, std::string>{"desk", "desk"};
                                       }},
                    caller.who);
}

}  // namespace

// Of two launches that raced, the later closes its own worker and delivers to the one already in
// the map.
qm::base::Result<std::shared_ptr<Worker>> Conversations::find_or_launch(const StoredConversation& row) {
  // An existing worker is reused; only when none runs is the launcher asked, and a missing
  // launcher, a launch error or an empty worker each become an error string.
  if (auto running = workers_.find(row.info.id)) return running;
  if (!launcher_) return qm::base::unexpected(std::string(kNoLauncher));
  auto launched = launcher_->launch(shared_from_this(), row);
  if (!launched) return qm::base::unexpected(launched.error());
  if (!*launched) return qm::base::unexpected(std::string("the launcher gave no worker"));
  // insert_if_absent returns whichever worker ends up in the map; when another launch got there
  // first, the worker just launched is closed and the one already there is returned.
  auto kept = workers_.insert_if_absent(row.info.id, *launched);
  if (kept != *launched) (*launched)->close();
  return kept;
}

// Checks run in order (existence, closed, size), so a closed conversation with an over-long text
// reports conflict rather than bad_request.
OpOutcome<StoredConversation> Conversations::admit(const std::string& conversation, const std::string& text) {
  auto row = hub_->store().get_conversation(conversation);
  if (!row)
    return qm::base::unexpected(op_error(ErrorCode::not_found, fmt::format("no conversation {}", conversation)));
  if (row->info.state == ConversationState::closed)
    return qm::base::unexpected(op_error(ErrorCode::conflict, "the conversation is closed"));
  if (text.size() > kMaxMessageBytes)
    return qm::base::unexpected(op_error(ErrorCode::bad_request, "the message is too long (64 KiB at most)"));
  return std::move(*row);
}

OpOutcome<Delivered> Conversations::deliver(const Caller& caller, const std::string& conversation,
                                            const std::string& text, Trust trust,
                                            const std::vector<std::string>& files) {
  Hub& hub = *hub_;
  auto row = admit(conversation, text);
  if (!row) return qm::base::unexpected(row.error());

  // Checked here rather than by the dispatcher: a caller with "read" alone may still run the
  // reading chat commands, but never hands a message to a worker.
  if (auto refused = require_scope(caller, "chat")) return qm::base::unexpected(*refused);

  auto [sender, channel] = sender_and_channel(caller);
  MessageInfo m;
  m.id = new_id("m");
  m.conversation = conversation;
  m.role = Role::user;
  m.trust = trust;
  m.sender = sender;
  m.channel = channel;
  m.text = text;
  m.ts = hub.clock_ms();
  // Only files that exist and belong to this same conversation become attachments; other ids are
  // dropped silently, though every given id still goes into the audit record.
  for (const auto& id : files) {
    auto file = hub.store().get_file(id);
    if (file && file->conversation == conversation)
      m.attachments.push_back(qm::proto::AttachmentInfo{file->id, file->name, file->mime,
                                                        static_cast<uint64_t>(file->size)});
  }

  Value::Array file_ids(files.begin(), files.end());
  auto audited = hub.audit("message.in", caller.actor(), caller.channel(), conversation,
                           Value(Object{{"trust", qm::proto::trust_to_value(trust)},
                                        {"text", text},
                                        {"files", Value(std::move(file_ids))}}));
  // A failed audit write stops the message before it is announced, stored or sent.
  if (!audited)
    return qm::base::unexpected(op_error(
        ErrorCode::internal,
        fmt::format("the audit log is not writable, so the message was not acted on ({})", audited.error())));

  // The event's sequence number is obtained first and stored with the message; the insert's own
  // result is ignored.
  const uint64_t seq = hub.emit_event(conversation, "message.in", qm::proto::serialize_message_info(m), true);
  (void)hub.store().insert_message(m, seq);

  // Any trust other than owner_typed marks the turn tainted; an owner-typed message clears the
  // taint only when no turn is working, so one typed during a running turn leaves earlier outside
  // content marked.
  if (trust != Trust::owner_typed)
    turn_taint_.mark(conversation);
  else if (row->info.state != ConversationState::working)
    turn_taint_.clear(conversation);

  // Attachment lines go only to non-pane targets, as a second block wrapped with attachment trust,
  // one line per file with its saved path, which is empty if the file's row is gone.
  std::string composed = wrap_untrusted(channel, sender, trust, text);
  if (row->info.target.kind != qm::proto::TargetKind::pane && !m.attachments.empty()) {
    std::string lines;
    for (const auto& a : m.attachments) {
      auto file = hub.store().get_file(a.id);
      if (!lines.empty()) lines += '\n';
      lines += fmt::format("attached file {} ({}, {} bytes), saved at {}", a.name, a.mime, a.size,
                           file ? file->path : std::string());
    }
    composed += '\n';
    composed += wrap_untrusted(channel, sender, Trust::attachment, lines);
  }

  // The worker is found or launched only after the message is stored and announced, so a launch
  // failure leaves the message stored while the owner gets a notice and the caller unavailable.
  auto worker = find_or_launch(*row);
  if (!worker) {
    // The owner sees the notice; whoever sets the machine up reads the log.
    hub.log(LogLevel::warn, kWorkersTarget,
            fmt::format("conversation {}: cannot start the worker: {}", conversation, worker.error()));
    post_notice(conversation, fmt::format("Cannot start the worker: {}", worker.error()));
    return qm::base::unexpected(op_error(ErrorCode::unavailable, worker.error()));
  }

  // The running-turn flag and the working state are set before the send and undone below if it
  // fails.
  running_turns_.set(conversation);
  set_state(conversation, ConversationState::working, text);

  // On a failed send, the worker is removed only if it is still the one in the map, its turn flag
  // is cleared, it is closed, the conversation goes back to idle, and the failure is logged and
  // posted; the message itself stays stored.
  if (auto sent = (*worker)->send(composed); !sent) {
    (void)workers_.remove_if(conversation, *worker);
    running_turns_.clear(conversation);
    (*worker)->close();
    set_state(conversation, ConversationState::idle, std::nullopt);
    hub.log(LogLevel::warn, kWorkersTarget,
            fmt::format("conversation {}: the worker stopped: {}", conversation, sent.error()));
    post_notice(conversation, fmt::format("The worker stopped: {}", sent.error()));
    return qm::base::unexpected(op_error(ErrorCode::unavailable, sent.error()));
  }
  // The caller gets the new message's id and the sequence number of its "message.in" event.
  return Delivered{m.id, seq};
}

}  // namespace qm::hub
