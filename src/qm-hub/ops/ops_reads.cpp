#include "qm-hub/ops/ops_reads.hpp"

#include <limits>

#include <fmt/format.h>

#include "qm-base/ascii.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/util/ansi.hpp"

namespace qm::hub {

namespace {

using qm::proto::ErrorCode;
using qm::proto::Value;

qm::proto::TabEntry tab_entry(const Value& entry) {
  auto take = [&](std::string_view key) {
    const Value* v = entry.is_object() ? entry.find(key) : nullptr;
    return v ? *v : Value();
  };
  return {take("id"), take("title"), take("profile"), take("agent"), take("active"), take("exited")};
}

}  // namespace

std::optional<uint64_t> pane_number(std::string_view text) {
  return qm::base::parse_unsigned(text, std::numeric_limits<uint64_t>::max());
}

OpError error_tab_required() { return op_error(ErrorCode::bad_request, "tab is required"); }

OpResult pane_request(Hub& hub, const qm::proto::ControlCommand& command) {
  // A hub built without a desk client never reaches the application.
  if (!hub.desk()) return qm::base::unexpected(op_error(ErrorCode::unavailable, "quellmark is not running"));
  auto reply = hub.desk()->request(command);
  if (!reply) return qm::base::unexpected(op_error(ErrorCode::unavailable, reply.error()));
  if (!reply->ok) return qm::base::unexpected(op_error(ErrorCode::unavailable, reply->error.value_or("the shell refused")));
  return std::move(reply->data);
}

OpResult op_pane_list(Hub& hub) {
  auto data = pane_request(hub, qm::proto::control::TabList{});
  if (!data) return data;
  std::vector<qm::proto::TabEntry> tabs;
  if (data->is_array())
    for (const auto& entry : data->as_array()) tabs.push_back(tab_entry(entry));
  return qm::proto::list_to_value(tabs);
}

OpResult op_pane_read(Hub& hub, uint64_t tab, uint32_t lines) {
  auto data = pane_request(hub, qm::proto::control::TabRead{tab, lines});
  if (!data) return data;
  const Value* text = data->find("text");
  return qm::proto::to_json_value(
      qm::proto::PaneReadResult{tab, text && text->is_string() ? strip_ansi(text->as_string()) : std::string()});
}

qm::base::expected<std::vector<qm::proto::MessageInfo>, OpError> op_conversation_history(Hub& hub, const std::string& id,
                                                                                  uint64_t limit) {
  if (!hub.store().get_conversation(id))
    return qm::base::unexpected(op_error(ErrorCode::not_found, fmt::format("no conversation {}", id)));
  if (limit == 0) return std::vector<qm::proto::MessageInfo>{};
  return hub.store().recent_messages(id, limit);
}

qm::proto::AuditEntryInfo audit_entry_info(const AuditEntry& e) {
  return {e.id, e.ts, e.kind, e.actor, e.channel, e.conversation, e.data};
}

std::vector<qm::proto::AuditEntryInfo> op_audit_tail(Hub& hub, uint64_t limit, std::optional<uint64_t> after) {
  std::vector<qm::proto::AuditEntryInfo> out;
  const auto& log = hub.audit_log();
  if (!log || limit == 0) return out;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // An id beyond every stored one leaves nothing to show.
  if (after && *after >= kMax) return out;
  for (const auto& e : log->list(static_cast<int64_t>(std::min(limit, kMax)),
                                 static_cast<int64_t>(after.value_or(0))))
    out.push_back(audit_entry_info(e));
  return out;
}

void add_read_operations(OperationRegistry& ops) {
  ops.add("pane.list", {"read", [](Hub& hub, const Caller&, const Value&) { return op_pane_list(hub); }});
  ops.add("pane.read", {"read", [](Hub& hub, const Caller&, const Value& args) -> OpResult {
                          auto tab = optional_int_arg(args, "tab");
                          if (!tab) return qm::base::unexpected(error_tab_required());
                          auto lines = static_cast<uint32_t>(int_arg(args, "lines", 60, 2000));
                          return op_pane_read(hub, *tab, lines);
                        }});
  ops.add("conversation.history", {"read", [](Hub& hub, const Caller&, const Value& args) -> OpResult {
                                     auto id = require_str_arg(args, "id");
                                     if (!id) return qm::base::unexpected(id.error());
                                     auto history = op_conversation_history(hub, *id, int_arg(args, "limit", 200, 1000));
                                     if (!history) return qm::base::unexpected(history.error());
                                     return qm::proto::list_to_value(*history);
                                   }});
  ops.add("audit.tail", {"read", [](Hub& hub, const Caller&, const Value& args) -> OpResult {
                           auto limit = int_arg(args, "limit", 100, 500);
                           return qm::proto::list_to_value(op_audit_tail(hub, limit, optional_int_arg(args, "after")));
                         }});
}

}  // namespace qm::hub
