/*
 * Lists, narrows and revokes the hub's paired devices and chat accounts, and registers the three
 * operations. Entries are built from stored rows, with a chat account named "channel:user id".
 * Narrowing and revoking both change the store first; only on success do they audit and end the
 * device's live sessions, though a refused narrowing is audited too. Revoking also drops the file
 * tickets granted to the id and announces a status event.
 */
#include "qm-hub/ops/ops_devices.hpp"


#include <fmt/format.h>

#include "qm-hub/core/hub.hpp"

namespace qm::hub {

namespace {

using qm::proto::ErrorCode;
using qm::proto::Object;
using qm::proto::Value;

// Turns scope words into a JSON array for the audit data.
Value words(const std::vector<std::string>& list) {
  Value::Array out;
  for (const auto& w : list) out.emplace_back(w);
  return Value(std::move(out));
}

}  // namespace

qm::proto::DeviceEntry device_entry(const StoredDevice& d) {
  // Revocation is reported as a flag: whether a revoke time is stored.
  return {d.id, d.name, d.kind, d.scope, d.created, d.last_seen, d.revoked_at.has_value()};
}

qm::proto::ChatAccountEntry chat_account_entry(const StoredChatAccount& a) {
  // The id joins channel and user id with a colon, the same form op_device_revoke splits at its
  // first colon.
  return {a.channel + ":" + a.user_id, a.name, a.channel, a.scope, a.created, a.revoked_at.has_value()};
}

qm::proto::DeviceListResult op_device_list(Hub& hub) {
  qm::proto::DeviceListResult r;
  for (const auto& d : hub.store().list_devices()) r.devices.push_back(device_entry(d));
  for (const auto& a : hub.store().list_chat_accounts()) r.chat.push_back(chat_account_entry(a));
  return r;
}

OpOutcome<qm::proto::DeviceNarrowResult> op_device_narrow(Hub& hub, const Caller& caller,
                                                          const qm::proto::DeviceNarrowArgs& args) {
  const std::string* id = &args.id;
  const auto* self = caller.device();
  // A caller changing its own device needs no scope; any other id needs admin, and so does a
  // caller that has no device.
  const bool own = self && self->id == *id;
  if (!own) {
    if (auto refused = require_scope(caller, "admin")) return qm::base::unexpected(*refused);
  }
  const std::vector<std::string>& asked = args.scope;

  // The store refuses a scope that is not narrower; that refusal is audited as scope.denied with
  // the asked words and answered as forbidden.
  if (!hub.store().set_device_scope(*id, asked)) {
    (void)hub.audit("scope.denied", caller.actor(), caller.channel(), std::nullopt,
                    Value(Object{{"device", *id}, {"asked", words(asked)}}));
    return qm::base::unexpected(op_error(ErrorCode::forbidden, "a scope can only get narrower"));
  }
  (void)hub.audit("scope.narrowed", caller.actor(), caller.channel(), std::nullopt,
                  Value(Object{{"device", *id}, {"scope", words(asked)}}));
  // Sessions are kicked only after a narrowing succeeds, so the device signs in again under the
  // new scope.
  hub.sessions().kick_device(*id, "scope changed: sign in again");
  return qm::proto::DeviceNarrowResult{*id, asked};
}

OpOutcome<qm::proto::DeviceRevokeResult> op_device_revoke(Hub& hub, const Caller& caller, const std::string& id) {
  // Revocation times are stored in whole seconds.
  const int64_t now = hub.clock_ms() / 1000;
  bool changed = false;
  // An id with a colon is a chat account, split at its first colon: "chan:42" revokes user 42 on
  // channel chan. Anything else is a device, whose sessions are kicked only when the revoke
  // changed something.
  if (auto colon = id.find(':'); colon != std::string::npos) {
    changed = hub.store().revoke_chat_account(id.substr(0, colon), id.substr(colon + 1), now);
  } else {
    changed = hub.store().revoke_device(id, now);
    if (changed) hub.sessions().kick_device(id, "revoked");
  }
  // When the store changed nothing the answer is not_found, and no tickets are dropped and no
  // audit or event follows.
  if (!changed)
    return qm::base::unexpected(op_error(ErrorCode::not_found, fmt::format("no live device or chat account {}", id)));
  // What it was granted goes with it: a ticket is authority of its own, checked against nothing else.
  hub.file_tickets().drop_granted_to(id.find(':') != std::string::npos ? id : "device:" + id);
  (void)hub.audit("revoked", caller.actor(), caller.channel(), std::nullopt, Value(Object{{"id", id}}));
  // Announced with no conversation, as a DeviceRevokedStatus carrying the id exactly as given.
  hub.emit_event(std::nullopt, "status", qm::proto::to_json_value(qm::proto::StatusEvent(qm::proto::DeviceRevokedStatus{id})),
                 true);
  return qm::proto::DeviceRevokeResult{id};
}

std::vector<std::string> keep_listed_scopes(const std::vector<std::string>& allowed) {
  return scopes_listed_in(kChatScopes, allowed);
}

void add_device_operations(OperationRegistry& ops) {
  using namespace qm::proto;
  ops.add<NoArgs, DeviceListResult>("device.list", "read",
                                    [](Hub& hub, const Caller&, const NoArgs&) { return op_device_list(hub); });
  // Narrowing one's own device needs no scope; any other needs admin, checked by the handler.
  ops.add<DeviceNarrowArgs, DeviceNarrowResult>("device.narrow", std::nullopt, op_device_narrow);
  // The admin scope is checked at registration, so op_device_revoke makes no scope check of its
  // own.
  ops.add<IdArgs, DeviceRevokeResult>(
      "device.revoke", "admin", [](Hub& hub, const Caller& caller, const IdArgs& args) {
        return op_device_revoke(hub, caller, args.id);
      });
}

}  // namespace qm::hub
