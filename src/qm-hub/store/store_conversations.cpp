// Conversations, their messages, approvals and uploaded files.

#include "qm-hub/store/store.hpp"
#include "qm-hub/util/text.hpp"

namespace qm::hub {

namespace {

using qm::proto::AgentMode;
using qm::proto::ConversationState;
using qm::proto::TargetKind;
using qm::proto::Value;

// read_conversation reads by position in this list, from 0 for id to 12 for profile, so the two
// must change together.
constexpr const char* kConversationColumns =
    "SELECT id, title, target_kind, target_ref, origin, mode, state, created, updated, last, session, chat, profile "
    "FROM conversations";

// The enum's integer value is used as the index into words. Each words table has to list its words
// in the enum's order.
template <typename E>
std::string word(E e, std::span<const std::string_view> words) {
  return std::string(words[static_cast<size_t>(e)]);
}

// No outcome stays none; otherwise the ApprovalState's word is used.
std::optional<std::string> outcome_word(std::optional<qm::proto::ApprovalState> outcome) {
  if (!outcome) return std::nullopt;
  return word(*outcome, qm::proto::kApprovalStateWords);
}

// Stored words are read as the protocol reads them: exactly, or the column's fallback.
template <typename E>
E stored_word(const std::string& text, qm::base::Result<E> (*reader)(Value), E fallback) {
  // Any word the protocol reader rejects becomes the fallback. An unknown state word, for example,
  // reads as idle.
  auto r = reader(Value(text));
  return r ? *r : fallback;
}

// Every column except target_ref is read before anything is checked. first_error then fails the
// whole row on the first column that could not be read.
[[nodiscard]] qm::base::Result<StoredConversation> read_conversation(const Stmt& st) {
  auto kind = st.get_text(2);
  auto mode = st.get_text(5);
  auto state = st.get_text(6);
  auto session = st.get_opt_text(10);
  auto id = st.get_text(0);
  auto title = st.get_text(1);
  auto origin = st.get_text(4);
  auto created = st.get_int(7);
  auto updated = st.get_int(8);
  auto last = st.get_opt_text(9);
  auto chat = st.get_opt_text(11);
  auto profile = st.get_opt_text(12);
  if (auto err = first_error(kind, mode, state, session, id, title, origin, created, updated, last, chat, profile))
    return qm::base::unexpected(*err);

  StoredConversation c;
  // An unknown kind reads as claude, and the reference then comes from the session column.
  c.info.target.kind = stored_word(*kind, qm::proto::read_target_kind, TargetKind::claude);
  c.session = *session;
  if (c.info.target.kind == TargetKind::claude) {
    // A claude target's reference is its session; target_ref is not looked at.
    c.info.target.reference = *session;
  } else {
    // Only non-claude targets read target_ref, so only for them can an unreadable target_ref fail
    // the row.
    auto ref = st.get_opt_text(3);
    if (!ref) return qm::base::unexpected(ref.error());
    c.info.target.reference = *ref;
  }
  c.info.id = *id;
  c.info.title = *title;
  c.info.origin = *origin;
  // The mode goes through parse_agent_mode rather than stored_word, with ask as the fallback.
  c.info.mode = qm::proto::parse_agent_mode(*mode).value_or(AgentMode::ask);
  c.info.state = stored_word(*state, qm::proto::read_conversation_state, ConversationState::idle);
  c.info.created = *created;
  c.info.updated = *updated;
  c.info.last = *last;
  c.chat = *chat;
  c.profile = *profile;
  return c;
}

// The positions match the SELECT in set_message_outcome and recent_messages: id, conversation,
// role, trust, sender, channel, text, ts, attachments, outcome. The seq column is not read.
[[nodiscard]] qm::base::Result<qm::proto::MessageInfo> read_message(const Stmt& st) {
  auto role = st.get_text(2);
  auto trust = st.get_text(3);
  auto attachments = st.get_text(8);
  auto id = st.get_text(0);
  auto conversation = st.get_text(1);
  auto sender = st.get_text(4);
  auto channel = st.get_text(5);
  auto text = st.get_text(6);
  auto ts = st.get_int(7);
  auto outcome = st.get_opt_text(9);
  if (auto err = first_error(role, trust, attachments, id, conversation, sender, channel, text, ts, outcome))
    return qm::base::unexpected(*err);

  qm::proto::MessageInfo m;
  m.id = *id;
  m.conversation = *conversation;
  // An unknown role reads as system and an unknown trust as forwarded.
  m.role = stored_word(*role, qm::proto::read_role, qm::proto::Role::system);
  m.trust = stored_word(*trust, qm::proto::read_trust, qm::proto::Trust::forwarded);
  m.sender = *sender;
  m.channel = *channel;
  m.text = *text;
  m.ts = *ts;
  // An attachment list that does not parse leaves the message with default attachments instead of
  // failing the row.
  auto list = qm::proto::attachment_list_from_str(*attachments);
  if (list) m.attachments = std::move(*list);
  // A NULL outcome, or a word read_approval_state rejects, leaves m.outcome unset.
  if (*outcome) {
    if (auto state = qm::proto::read_approval_state(Value(**outcome))) m.outcome = *state;
  }
  return m;
}

// The positions follow get_file's SELECT. The ts column is not read.
[[nodiscard]] qm::base::Result<StoredFile> read_file_row(const Stmt& st) {
  auto id = st.get_text(0);
  auto name = st.get_text(1);
  auto mime = st.get_text(2);
  auto size = st.get_int(3);
  auto path = st.get_text(4);
  auto conversation = st.get_text(5);
  if (auto err = first_error(id, name, mime, size, path, conversation)) return qm::base::unexpected(*err);
  return StoredFile{*id, *name, *mime, *size, *path, *conversation};
}

}  // namespace

// The chats counter moves after the write whatever its result, so a failed insert still moves it.
qm::base::Result<void> Store::insert_conversation(const StoredConversation& c) {
  auto done = reporting_write(
      "INSERT INTO conversations(id, title, target_kind, target_ref, origin, mode, state, created, updated, last, "
      "session, chat, profile) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)",
      [&](Stmt& st) {
        st.bind(1, c.info.id).bind(2, c.info.title).bind(3, word(c.info.target.kind, qm::proto::kTargetKindWords));
        // A claude target's reference is written to target_ref too, though reads of claude rows
        // ignore that column.
        st.bind(4, c.info.target.reference).bind(5, c.info.origin);
        st.bind(6, word(c.info.mode, qm::proto::kAgentModeWords));
        st.bind(7, word(c.info.state, qm::proto::kConversationStateWords));
        st.bind(8, c.info.created).bind(9, c.info.updated).bind(10, c.info.last);
        st.bind(11, c.session).bind(12, c.chat).bind(13, c.profile);
      });
  // A reader that found no chat for this id before reads it again.
  conversation_chats_version_.fetch_add(1, std::memory_order_release);
  return done;
}

// Gives none for a missing row, a failed step and an unreadable row alike.
std::optional<StoredConversation> Store::get_conversation(const std::string& id) {
  return single_read<StoredConversation>(std::string(kConversationColumns) + " WHERE id = ?1",
                                         [&](Stmt& st) { st.bind(1, id); }, read_conversation);
}

// The filter compares the stored state word with 'closed' directly. Rows come newest-updated
// first, and unreadable rows are skipped.
std::vector<StoredConversation> Store::list_conversations(bool include_closed) {
  std::string sql = std::string(kConversationColumns) + " " + (include_closed ? "" : "WHERE state != 'closed'") +
                    " ORDER BY updated DESC";
  return tolerant_list<StoredConversation>(sql, nullptr, read_conversation);
}

// conversation_mu_ is held from the read to the write, so two updates of one row cannot
// interleave. The read and the write each take conn_mu_ inside it, which keeps the lock order. A
// missing or unreadable row gives an empty optional with no write. The UPDATE leaves origin,
// created and profile as stored.
ConversationUpdate Store::update_conversation(const std::string& id,
                                              const std::function<void(StoredConversation&)>& change) {
  OrderedLock guard(conversation_mu_);
  auto c = get_conversation(id);
  if (!c) return std::optional<StoredConversation>();
  change(*c);
  // Runs after change, so for a claude target any reference change sets is overwritten. A claude
  // row with session "s1" is written with reference "s1" whatever change put there.
  if (c->info.target.kind == TargetKind::claude) c->info.target.reference = c->session;
  auto written = reporting_write(
      "UPDATE conversations SET title=?2, target_kind=?3, target_ref=?4, mode=?5, state=?6, updated=?7, last=?8, "
      "session=?9, chat=?10 WHERE id=?1",
      [&](Stmt& st) {
        st.bind(1, id).bind(2, c->info.title).bind(3, word(c->info.target.kind, qm::proto::kTargetKindWords));
        st.bind(4, c->info.target.reference).bind(5, word(c->info.mode, qm::proto::kAgentModeWords));
        st.bind(6, word(c->info.state, qm::proto::kConversationStateWords)).bind(7, c->info.updated);
        st.bind(8, c->info.last).bind(9, c->session).bind(10, c->chat);
      });
  // On success the caller gets the row as changed in memory, without reading it back.
  if (!written) return qm::base::unexpected(written.error());
  return c;
}

// The new mode is stamped with the store clock's now().
ConversationUpdate Store::update_conversation_mode(const std::string& id, AgentMode mode) {
  return update_conversation(id, [&](StoredConversation& c) {
    c.info.mode = mode;
    c.info.updated = now();
  });
}

ConversationUpdate Store::update_conversation_on_settle(const std::string& id, const PendingApprovals& pending,
                                                       ConversationState resume) {
  // Asked before the conversation lock: the approval table takes its own lock, and the store
  // never runs a caller's code under one of its locks.
  const bool still_pending = pending && pending(id);
  // A waiting conversation with no pending approval moves to resume; every other state stays. The
  // updated column is not touched.
  return update_conversation(id, [&](StoredConversation& c) {
    if (c.info.state == ConversationState::waiting && !still_pending) c.info.state = resume;
  });
}

// Every state but closed becomes waiting, and updated stays as it was.
ConversationUpdate Store::update_conversation_on_ask(const std::string& id) {
  return update_conversation(id, [](StoredConversation& c) {
    if (c.info.state != ConversationState::closed) c.info.state = ConversationState::waiting;
  });
}

// The state is reset to idle even for a closed conversation. For a claude kind, the reference
// given here is replaced by the session.
ConversationUpdate Store::update_conversation_target(const std::string& id, TargetKind kind,
                                                     const std::optional<std::string>& reference) {
  return update_conversation(id, [&](StoredConversation& c) {
    c.info.target.kind = kind;
    c.info.target.reference = reference;
    c.info.state = ConversationState::idle;
    c.info.updated = now();
  });
}

// The closing time comes from the store clock.
ConversationUpdate Store::update_conversation_closed(const std::string& id) {
  return update_conversation(id, [&](StoredConversation& c) {
    c.info.state = ConversationState::closed;
    c.info.updated = now();
  });
}

// Only a non-closed conversation is set to idle.
ConversationUpdate Store::update_conversation_on_stop(const std::string& id) {
  return update_conversation(id, [](StoredConversation& c) {
    if (c.info.state != ConversationState::closed) c.info.state = ConversationState::idle;
  });
}

// Uses the caller's time in milliseconds instead of the store clock.
ConversationUpdate Store::update_conversation_stopped_at(const std::string& id, int64_t at_ms) {
  return update_conversation(id, [&](StoredConversation& c) { c.info.updated = at_ms; });
}

// For a claude target the reference follows the new session through the rule in
// update_conversation.
ConversationUpdate Store::update_conversation_session(const std::string& id, const std::string& session) {
  return update_conversation(id, [&](StoredConversation& c) { c.session = session; });
}

// moved is set only when change runs, so a missing row never moves the counter. A failed write
// after a real change still moves it. The counter moves after the conversation lock is released.
ConversationUpdate Store::update_conversation_on_inbound(const std::string& id, const std::string& chat) {
  bool moved = false;
  auto row = update_conversation(id, [&](StoredConversation& c) {
    moved = c.chat != chat;
    c.chat = chat;
  });
  if (moved) conversation_chats_version_.fetch_add(1, std::memory_order_release);
  return row;
}

// A closed conversation keeps its state, but its text and updated still change. The text is cut
// with truncate_text at 120.
ConversationUpdate Store::update_conversation_state(const std::string& id, const std::optional<std::string>& text,
                                                    ConversationState state) {
  return update_conversation(id, [&](StoredConversation& c) {
    if (c.info.state != ConversationState::closed) c.info.state = state;
    if (text) c.info.last = truncate_text(*text, 120);
    c.info.updated = now();
  });
}

// Trusted mode drops back to ask, and working or waiting becomes idle. The updated column is not
// touched.
ConversationUpdate Store::update_conversation_at_start(const std::string& id) {
  return update_conversation(id, [](StoredConversation& c) {
    if (c.info.mode == AgentMode::trusted) c.info.mode = AgentMode::ask;
    if (c.info.state == ConversationState::working || c.info.state == ConversationState::waiting)
      c.info.state = ConversationState::idle;
  });
}

// Has no lasting effect on a claude target, whose reference is reset to its session before the
// write.
ConversationUpdate Store::update_conversation_for_work_order(const std::string& id, const std::string& reference) {
  return update_conversation(id, [&](StoredConversation& c) { c.info.target.reference = reference; });
}

// The attachment list is serialized to text before the statement is bound.
qm::base::Result<void> Store::insert_message(const qm::proto::MessageInfo& m, uint64_t seq) {
  std::string attachments;
  qm::proto::write_attachment_list(m.attachments, attachments);
  return reporting_write(
      "INSERT INTO messages(id, conversation, seq, role, trust, sender, channel, text, ts, attachments, outcome) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)",
      [&](Stmt& st) {
        st.bind(1, m.id).bind(2, m.conversation).bind(3, static_cast<int64_t>(seq));
        st.bind(4, word(m.role, qm::proto::kRoleWords)).bind(5, word(m.trust, qm::proto::kTrustWords));
        st.bind(6, m.sender).bind(7, m.channel).bind(8, m.text).bind(9, m.ts).bind(10, attachments);
        st.bind(11, outcome_word(m.outcome));
      });
}

// Two separate statements, each under its own lock. An id with no row returns none without
// reading, and otherwise the row is read back and returned.
std::optional<qm::proto::MessageInfo> Store::set_message_outcome(const std::string& id,
                                                                 std::optional<qm::proto::ApprovalState> outcome) {
  if (!yes_no_write("UPDATE messages SET outcome = ?2 WHERE id = ?1",
                    [&](Stmt& st) { st.bind(1, id).bind(2, outcome_word(outcome)); }))
    return std::nullopt;
  return single_read<qm::proto::MessageInfo>(
      "SELECT id, conversation, role, trust, sender, channel, text, ts, attachments, outcome FROM messages "
      "WHERE id = ?1",
      [&](Stmt& st) { st.bind(1, id); }, read_message);
}

// The inner query takes the newest limit rows by ts and then seq, and the outer query puts them
// oldest first. With five messages and a limit of 2, the last two come back in time order.
std::vector<qm::proto::MessageInfo> Store::recent_messages(const std::string& conversation, uint64_t limit) {
  return tolerant_list<qm::proto::MessageInfo>(
      "SELECT id, conversation, role, trust, sender, channel, text, ts, attachments, outcome FROM "
      "(SELECT * FROM messages WHERE conversation = ?1 ORDER BY ts DESC, seq DESC LIMIT ?2) ORDER BY ts, seq",
      [&](Stmt& st) {
        st.bind(1, conversation);
        // LIMIT takes a signed value, so a larger limit is clamped to INT64_MAX.
        st.bind(2, limit > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(limit));
      },
      read_message);
}

// On a repeated id only state, answered_by and tier are updated; every other column keeps its
// first-inserted value.
qm::base::Result<void> Store::upsert_approval(const qm::proto::ApprovalInfo& a) {
  return reporting_write(
      "INSERT INTO approvals(id, conversation, tier, source, summary, evidence, hash, requester, tainted, created, "
      "expires, state, answered_by) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13) ON CONFLICT(id) DO UPDATE "
      "SET state = excluded.state, answered_by = excluded.answered_by, tier = excluded.tier",
      [&](Stmt& st) {
        st.bind(1, a.id).bind(2, a.conversation).bind(3, static_cast<int64_t>(a.tier));
        st.bind(4, word(a.source, qm::proto::kApprovalSourceWords)).bind(5, a.summary).bind(6, a.evidence);
        st.bind(7, a.hash).bind(8, a.requester).bind(9, static_cast<int64_t>(a.tainted ? 1 : 0));
        st.bind(10, a.created).bind(11, a.expires).bind(12, word(a.state, qm::proto::kApprovalStateWords));
        st.bind(13, a.answered_by);
      });
}

// The size is stored as a signed 64-bit integer.
qm::base::Result<void> Store::insert_file(const qm::proto::AttachmentInfo& file,
                                                    const std::string& conversation, const std::string& path,
                                                    int64_t ts) {
  return reporting_write(
      "INSERT INTO files(id, conversation, name, mime, size, path, ts) VALUES (?1,?2,?3,?4,?5,?6,?7)",
      [&](Stmt& st) {
        st.bind(1, file.id).bind(2, conversation).bind(3, file.name).bind(4, file.mime);
        st.bind(5, static_cast<int64_t>(file.size)).bind(6, path).bind(7, ts);
      });
}

std::optional<StoredFile> Store::get_file(const std::string& id) {
  // Gives none for a missing id, a failed step or an unreadable row.
  return single_read<StoredFile>("SELECT id, name, mime, size, path, conversation FROM files WHERE id = ?1",
                                 [&](Stmt& st) { st.bind(1, id); }, read_file_row);
}

}  // namespace qm::hub
