#pragma once
// The hub database hub.db: one connection behind one lock, one method per statement. No method
// runs a caller's callback while it holds a lock of the store.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qm-base/result.hpp"
#include "qm-hub/store/sqlite.hpp"
#include "qm-hub/util/clock.hpp"
#include "qm-hub/util/lock_order.hpp"
#include "qm-proto/json_value.hpp"
#include "qm-proto/records.hpp"

namespace qm::hub {

inline constexpr int kHubDbVersion = 3;

// "database: {}" around SQLite's text.
std::string db_error(const std::string& sqlite_text);

// One row of devices; times in seconds.
struct StoredDevice {
  std::string id;
  std::string name;
  std::string public_key;  // the raw 65-byte uncompressed P-256 point
  std::optional<std::string> account_sub;
  std::vector<std::string> scope;
  std::string kind;
  int64_t created = 0;
  int64_t last_seen = 0;
  std::optional<int64_t> revoked_at;

  bool operator==(const StoredDevice&) const = default;
};

// One row of chat_accounts; times in seconds.
struct StoredChatAccount {
  std::string channel;
  std::string user_id;
  std::string name;
  std::vector<std::string> scope;
  int64_t created = 0;
  std::optional<int64_t> revoked_at;

  bool operator==(const StoredChatAccount&) const = default;
};

// One row of conversations. Clients see only `info`.
struct StoredConversation {
  qm::proto::ConversationInfo info;
  std::optional<std::string> session;
  std::optional<std::string> chat;
  std::optional<std::string> profile;
};

// One row of files as read back; the upload time is written but not read.
struct StoredFile {
  std::string id;
  std::string name;
  std::string mime;
  int64_t size = 0;
  std::string path;
  std::string conversation;
  bool operator==(const StoredFile&) const = default;
};

// The outcome of a read-change-write of one conversation: the changed row, nothing when there is
// no such (readable) row, or "database: {}".
using ConversationUpdate = qm::base::Result<std::optional<StoredConversation>>;

// Whether the approval table still lists a pending approval of a conversation. Asked before the
// store takes any lock, so it may take the approval table's own.
using PendingApprovals = std::function<bool(const std::string& conversation)>;

// One stored event of the hub's event log; ts in milliseconds.
struct HubEvent {
  uint64_t seq = 0;
  uint64_t ts = 0;
  std::optional<std::string> conversation;
  std::string kind;
  qm::proto::Value data;

  bool operator==(const HubEvent&) const = default;
};

class Store {
 public:
  // Opens (creating when missing) and brings hub.db to the current schema. The clock gives the
  // milliseconds of `updated`; tests pass a fixed one. A log whose newest event number cannot be
  // read fails the open, since numbering must never start again below it.
  [[nodiscard]] static qm::base::Result<std::shared_ptr<Store>> open(const std::string& path, WallClock clock = {});

  // meta
  std::optional<std::string> meta_get(const std::string& key);
  [[nodiscard]] qm::base::Result<void> meta_set(const std::string& key, const std::string& value);

  // conversations and messages
  [[nodiscard]] qm::base::Result<void> insert_conversation(const StoredConversation& c);
  std::optional<StoredConversation> get_conversation(const std::string& id);
  std::vector<StoredConversation> list_conversations(bool include_closed);
  [[nodiscard]] ConversationUpdate update_conversation_mode(const std::string& id, qm::proto::AgentMode mode);
  // A waiting conversation with no approval pending goes back to `resume`.
  [[nodiscard]] ConversationUpdate update_conversation_on_settle(const std::string& id, const PendingApprovals& pending,
                                                                 qm::proto::ConversationState resume);
  [[nodiscard]] ConversationUpdate update_conversation_on_ask(const std::string& id);
  [[nodiscard]] ConversationUpdate update_conversation_target(const std::string& id, qm::proto::TargetKind kind,
                                                              const std::optional<std::string>& reference);
  [[nodiscard]] ConversationUpdate update_conversation_closed(const std::string& id);
  [[nodiscard]] ConversationUpdate update_conversation_on_stop(const std::string& id);
  [[nodiscard]] ConversationUpdate update_conversation_stopped_at(const std::string& id, int64_t at_ms);
  [[nodiscard]] ConversationUpdate update_conversation_session(const std::string& id, const std::string& session);
  [[nodiscard]] ConversationUpdate update_conversation_on_inbound(const std::string& id, const std::string& chat);
  [[nodiscard]] ConversationUpdate update_conversation_state(const std::string& id,
                                                                           const std::optional<std::string>& text,
                                                                           qm::proto::ConversationState state);
  [[nodiscard]] ConversationUpdate update_conversation_at_start(const std::string& id);
  [[nodiscard]] ConversationUpdate update_conversation_for_work_order(const std::string& id,
                                                                                    const std::string& reference);
  [[nodiscard]] qm::base::Result<void> insert_message(const qm::proto::MessageInfo& m, uint64_t seq);
  std::vector<qm::proto::MessageInfo> recent_messages(const std::string& conversation, uint64_t limit);
  // Sets how a tool call's message stands; gives the message as it now reads, or none when it
  // is not there or cannot be written.
  std::optional<qm::proto::MessageInfo> set_message_outcome(const std::string& id,
                                                            std::optional<qm::proto::ApprovalState> outcome);

  // approvals and files
  [[nodiscard]] qm::base::Result<void> upsert_approval(const qm::proto::ApprovalInfo& a);
  [[nodiscard]] qm::base::Result<void> insert_file(const qm::proto::AttachmentInfo& file,
                                                                 const std::string& conversation,
                                                                 const std::string& path, int64_t ts);
  std::optional<StoredFile> get_file(const std::string& id);

  // devices, chat accounts and chats
  [[nodiscard]] qm::base::Result<void> insert_device(const StoredDevice& device);
  std::optional<StoredDevice> get_device(const std::string& id);
  std::vector<StoredDevice> list_devices();
  void touch_device(const std::string& id, int64_t last_seen);
  bool revoke_device(const std::string& id, int64_t at);
  bool set_device_scope(const std::string& id, const std::vector<std::string>& scope);
  [[nodiscard]] qm::base::Result<void> upsert_chat_account(const StoredChatAccount& account);
  std::optional<StoredChatAccount> get_chat_account(const std::string& channel, const std::string& user_id);
  std::vector<StoredChatAccount> list_chat_accounts();
  bool revoke_chat_account(const std::string& channel, const std::string& user_id, int64_t at);
  std::optional<std::string> get_chat_current(const std::string& chat);
  // Move whenever a chat account may have been added, changed or revoked, and whenever a
  // conversation may have been given another chat: the chat senders keep both and read them
  // again only when these move. Every write of those columns moves its counter.
  uint64_t chat_accounts_version() const noexcept { return chat_accounts_version_.load(std::memory_order_acquire); }
  uint64_t conversation_chats_version() const noexcept {
    return conversation_chats_version_.load(std::memory_order_acquire);
  }
  [[nodiscard]] qm::base::Result<void> set_chat_current(const std::string& chat, const std::string& conversation);

  // events
  [[nodiscard]] qm::base::Result<void> append_event(uint64_t seq, uint64_t ts,
                                                                  const std::optional<std::string>& conversation,
                                                                  const std::string& kind,
                                                                  const qm::proto::Value& data);
  [[nodiscard]] qm::base::Result<std::vector<HubEvent>> events_since(uint64_t after, uint64_t limit);
  [[nodiscard]] qm::base::Result<void> trim_events(uint64_t keep);
  // 0 for an empty table.
  [[nodiscard]] qm::base::Result<uint64_t> max_event_seq();
  [[nodiscard]] qm::base::Result<uint64_t> min_event_seq();
  // Numbers handed out to events are reserved in blocks, so that a number given to an event that
  // was never stored is not given again after a restart: the first free number is above both the
  // newest stored event and the reserved mark.
  [[nodiscard]] qm::base::Result<uint64_t> event_seq_floor();
  [[nodiscard]] qm::base::Result<void> reserve_event_seqs(uint64_t up_to);

  // idempotency records
  std::optional<std::string> idem_get(const std::string& key);
  bool idem_put(const std::string& key, const std::string& result, int64_t ts);
  // Puts the record in place of one that no longer reads.
  [[nodiscard]] qm::base::Result<void> idem_replace(const std::string& key, const std::string& result, int64_t ts);
  void purge_idem(int64_t now);
  // Keeps the newest `most` records whose key starts with `prefix`, and of those only as many as
  // fit in `most_bytes` of stored answers; the newest one is always kept.
  void trim_idem(const std::string& prefix, uint64_t most, uint64_t most_bytes);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

 private:
  Store(Db conn, WallClock clock);
  [[nodiscard]] static qm::base::Result<std::shared_ptr<Store>> init(Db conn, WallClock clock);
  int64_t now() const;

  // Runs `fn(const Db&)` under the connection lock; for the query methods.
  template <typename Fn>
  auto with_conn(Fn&& fn) {
    OrderedLock lock(conn_mu_);
    return fn(static_cast<const Db&>(conn_));
  }

  // Tells "no row" (an empty optional) apart from a failed read (an error).
  [[nodiscard]] qm::base::Result<std::optional<std::string>> meta_read(const std::string& key);

  // The shared steps of every conversation update: under the conversation lock, read the row,
  // apply `change`, keep a claude target's reference equal to its session, write it back.
  [[nodiscard]] ConversationUpdate update_conversation(
      const std::string& id, const std::function<void(StoredConversation&)>& change);

  // One statement under the connection lock, in each of the ways a query reports.
  using Binder = std::function<void(Stmt&)>;
  template <typename T>
  using RowReader = std::function<qm::base::Result<T>(const Stmt&)>;

  [[nodiscard]] qm::base::Result<void> reporting_write(std::string_view sql, const Binder& bind);
  // True when the statement changed a row; false for no change and for any failure.
  bool yes_no_write(std::string_view sql, const Binder& bind);
  [[nodiscard]] qm::base::Result<int64_t> counter(std::string_view sql);

  template <typename T>
  std::optional<T> single_read(std::string_view sql, const Binder& bind, const RowReader<T>& read) {
    return with_conn([&](const Db& db) -> std::optional<T> {
      Stmt st(db, sql);
      if (bind) bind(st);
      if (st.step() != Stmt::Step::Row) return std::nullopt;
      auto row = read(st);
      if (!row) return std::nullopt;
      return std::move(*row);
    });
  }

  // Unreadable rows are left out; a failure while stepping ends the list with what was read.
  template <typename T>
  std::vector<T> tolerant_list(std::string_view sql, const Binder& bind, const RowReader<T>& read) {
    return with_conn([&](const Db& db) {
      std::vector<T> out;
      Stmt st(db, sql);
      if (bind) bind(st);
      while (st.step() == Stmt::Step::Row)
        if (auto row = read(st)) out.push_back(std::move(*row));
      return out;
    });
  }

  // All rows or "database: {}".
  template <typename T>
  [[nodiscard]] qm::base::Result<std::vector<T>> strict_list(std::string_view sql, const Binder& bind,
                                                             const RowReader<T>& read) {
    return with_conn([&](const Db& db) -> qm::base::Result<std::vector<T>> {
      std::vector<T> out;
      Stmt st(db, sql);
      if (bind) bind(st);
      while (true) {
        auto step = st.step();
        if (step == Stmt::Step::Done) return out;
        if (step == Stmt::Step::Error) return qm::base::unexpected(db_error(st.error()));
        auto row = read(st);
        if (!row) return qm::base::unexpected(db_error(row.error()));
        out.push_back(std::move(*row));
      }
    });
  }

  // Held across the read, change and write of one conversation row; taken before the
  // connection lock, never while holding it.
  OrderedMutex conversation_mu_{LockRank::store_conversation, "store conversation"};
  OrderedMutex conn_mu_{LockRank::store_connection, "store connection"};
  Db conn_ QM_GUARDED_BY(conn_mu_);
  WallClock clock_;
  std::atomic<uint64_t> chat_accounts_version_{0};
  std::atomic<uint64_t> conversation_chats_version_{0};
};

// Scope words are stored joined by ","; empty pieces are dropped on reading.
std::string join_scopes(const std::vector<std::string>& scopes);
std::vector<std::string> split_scopes(const std::string& text);

}  // namespace qm::hub
