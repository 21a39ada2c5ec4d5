// Devices, chat accounts and the conversation each chat talks to.
#include "qm-hub/store/store.hpp"

namespace qm::hub {

namespace {

// Column order here fixes the indexes read_device uses (0 to 8); callers append a WHERE or ORDER
// BY clause to this text.
constexpr const char* kDeviceColumns =
    "SELECT id, name, public, account_sub, scope, kind, created, last_seen, revoked_at FROM devices";
// Column order fixes the indexes read_chat_account uses (0 to 5); queries append their own WHERE
// or ORDER BY.
constexpr const char* kChatAccountColumns = "SELECT channel, user_id, name, scope, created, revoked_at FROM chat_accounts";

// Reads every column into its own Result first, so one failed column rejects the whole row;
// account_sub and revoked_at are read as optional values, and the stored scope text is split back
// into a list.
[[nodiscard]] qm::base::Result<StoredDevice> read_device(const Stmt& st) {
  auto id = st.get_text(0);
  auto name = st.get_text(1);
  auto public_key = st.get_blob(2);
  auto account_sub = st.get_opt_text(3);
  auto scope = st.get_text(4);
  auto kind = st.get_text(5);
  auto created = st.get_int(6);
  auto last_seen = st.get_int(7);
  auto revoked_at = st.get_opt_int(8);
  // first_error looks at the results in the order given and returns the first failure, so that is
  // the error the caller sees.
  if (auto err = first_error(id, name, public_key, account_sub, scope, kind, created, last_seen, revoked_at))
    return qm::base::unexpected(*err);
  return StoredDevice{*id,   *name,    *public_key, *account_sub, split_scopes(*scope),
                      *kind, *created, *last_seen,  *revoked_at};
}

// Same pattern as read_device: a single bad column fails the row, revoked_at may be absent, and
// the scope text is split into words.
[[nodiscard]] qm::base::Result<StoredChatAccount> read_chat_account(const Stmt& st) {
  auto channel = st.get_text(0);
  auto user_id = st.get_text(1);
  auto name = st.get_text(2);
  auto scope = st.get_text(3);
  auto created = st.get_int(4);
  auto revoked_at = st.get_opt_int(5);
  if (auto err = first_error(channel, user_id, name, scope, created, revoked_at)) return qm::base::unexpected(*err);
  return StoredChatAccount{*channel, *user_id, *name, split_scopes(*scope), *created, *revoked_at};
}

}  // namespace

// Binds all nine fields in the same order as the column list; the scope list is joined into one
// text value, which split_scopes in read_device turns back into a list.
qm::base::Result<void> Store::insert_device(const StoredDevice& d) {
  return reporting_write(
      "INSERT INTO devices(id, name, public, account_sub, scope, kind, created, last_seen, revoked_at) VALUES "
      "(?1,?2,?3,?4,?5,?6,?7,?8,?9)",
      [&](Stmt& st) {
        st.bind(1, d.id).bind(2, d.name).bind_blob(3, d.public_key).bind(4, d.account_sub);
        st.bind(5, join_scopes(d.scope)).bind(6, d.kind).bind(7, d.created).bind(8, d.last_seen);
        st.bind(9, d.revoked_at);
      });
}

// Uses the shared column list so read_device's fixed indexes line up with the selected columns.
std::optional<StoredDevice> Store::get_device(const std::string& id) {
  return single_read<StoredDevice>(std::string(kDeviceColumns) + " WHERE id = ?1",
                                   [&](Stmt& st) { st.bind(1, id); }, read_device);
}

// Ordered by creation time; the query has no parameters, so no binder is passed.
std::vector<StoredDevice> Store::list_devices() {
  return tolerant_list<StoredDevice>(std::string(kDeviceColumns) + " ORDER BY created", nullptr, read_device);
}

// The write's result is dropped; an unknown id simply matches no row.
void Store::touch_device(const std::string& id, int64_t last_seen) {
  (void)reporting_write("UPDATE devices SET last_seen = ?2 WHERE id = ?1",
                        [&](Stmt& st) { st.bind(1, id).bind(2, last_seen); });
}

// The revoked_at IS NULL condition makes revocation happen once: a second call matches no row and
// leaves the first revocation time unchanged.
bool Store::revoke_device(const std::string& id, int64_t at) {
  return yes_no_write("UPDATE devices SET revoked_at = ?2 WHERE id = ?1 AND revoked_at IS NULL",
                      [&](Stmt& st) { st.bind(1, id).bind(2, at); });
}

// Returns false for an unknown id, an unreadable row, a widening request or a failed write; an
// empty new scope clears every word and is always accepted once the row reads.
bool Store::set_device_scope(const std::string& id, const std::vector<std::string>& scope) {
  // The check and the write under one hold of the connection, so two narrowings at once cannot
  // bring back a word that one of them removed.
  return with_conn([&](const Db& db) {
    // Starts as an error so the variable has a value before the read fills it; the inner block
    // ends the read statement before the write statement is prepared on the same connection.
    qm::base::Result<StoredDevice> device = qm::base::unexpected(std::string());
    {
      Stmt read(db, std::string(kDeviceColumns) + " WHERE id = ?1");
      read.bind(1, id);
      // No row means no device with this id.
      if (read.step() != Stmt::Step::Row) return false;
      device = read_device(read);
    }
    // A row whose columns failed to read is treated like a missing device.
    if (!device) return false;
    // A scope may only be narrowed: every new word must already be held.
    if (!scope.empty()) {
      // A device that holds no words can only be set to empty. Example: held {"read","chat"},
      // asking for {"read"} passes, asking for {"read","admin"} fails on "admin".
      if (device->scope.empty()) return false;
      for (const auto& word : scope)
        if (std::find(device->scope.begin(), device->scope.end(), word) == device->scope.end()) return false;
    }
    // The row is updated without a revoked_at check, so a revoked device's scope can still be
    // narrowed.
    Stmt write(db, "UPDATE devices SET scope = ?2 WHERE id = ?1");
    write.bind(1, id).bind(2, join_scopes(scope));
    return write.run().has_value();
  });
}

// On a repeat (channel, user_id) the row keeps its original created time but takes the new name
// and scope, and revoked_at is cleared, so pairing a revoked account again brings it back.
qm::base::Result<void> Store::upsert_chat_account(const StoredChatAccount& a) {
  auto done = reporting_write(
      "INSERT INTO chat_accounts(channel, user_id, name, scope, created, revoked_at) VALUES (?1,?2,?3,?4,?5,NULL)\n"
      "ON CONFLICT(channel, user_id) DO UPDATE SET name = excluded.name, scope = excluded.scope, revoked_at = NULL",
      [&](Stmt& st) {
        st.bind(1, a.channel).bind(2, a.user_id).bind(3, a.name).bind(4, join_scopes(a.scope)).bind(5, a.created);
      });
  // The counter is bumped whether or not the write succeeded; release ordering makes the write
  // visible to any thread that reads the new count with acquire ordering.
  chat_accounts_version_.fetch_add(1, std::memory_order_release);
  return done;
}

// The pair (channel, user_id) is the key, matching the conflict target used in
// upsert_chat_account.
std::optional<StoredChatAccount> Store::get_chat_account(const std::string& channel, const std::string& user_id) {
  return single_read<StoredChatAccount>(std::string(kChatAccountColumns) + " WHERE channel = ?1 AND user_id = ?2",
                                        [&](Stmt& st) { st.bind(1, channel).bind(2, user_id); }, read_chat_account);
}

// Ordered by creation time; the query has no parameters.
std::vector<StoredChatAccount> Store::list_chat_accounts() {
  return tolerant_list<StoredChatAccount>(std::string(kChatAccountColumns) + " ORDER BY created", nullptr,
                                          read_chat_account);
}

// As with devices, only a live account is revoked, so the first revocation time is kept; the
// version counter is bumped either way.
bool Store::revoke_chat_account(const std::string& channel, const std::string& user_id, int64_t at) {
  auto done = yes_no_write(
      "UPDATE chat_accounts SET revoked_at = ?3 WHERE channel = ?1 AND user_id = ?2 AND revoked_at IS NULL",
      [&](Stmt& st) { st.bind(1, channel).bind(2, user_id).bind(3, at); });
  chat_accounts_version_.fetch_add(1, std::memory_order_release);
  return done;
}

// Holds at most one conversation per chat, the one that set_chat_current last recorded.
std::optional<std::string> Store::get_chat_current(const std::string& chat) {
  return single_read<std::string>("SELECT conversation FROM chat_current WHERE chat = ?1",
                                  [&](Stmt& st) { st.bind(1, chat); },
                                  [](const Stmt& st) { return st.get_text(0); });
}

// One row per chat: a second call for the same chat replaces its conversation instead of adding a
// row.
qm::base::Result<void> Store::set_chat_current(const std::string& chat, const std::string& conversation) {
  return reporting_write(
      "INSERT INTO chat_current(chat, conversation) VALUES (?1, ?2) ON CONFLICT(chat) DO UPDATE SET conversation = "
      "excluded.conversation",
      [&](Stmt& st) { st.bind(1, chat).bind(2, conversation); });
}

}  // namespace qm::hub
