/*
 * Reads the terminal application's tabs through a DeskControl, one command per call. pane_request
 * turns every kind of failure into an unavailable error and otherwise yields the reply's data.
 * pane_list and pane_read build on it, and ensure_pane_exists builds on pane_list, so each fails
 * with that same error when the application cannot be asked.
 */
#include "qm-hub/core/desk_panes.hpp"

#include <limits>

#include <fmt/format.h>

#include "qm-base/ascii.hpp"
#include "qm-base/expected.hpp"
#include "qm-hub/util/ansi.hpp"

namespace qm::hub {

namespace {

using qm::proto::ErrorCode;
using qm::proto::Value;

qm::proto::TabEntry tab_entry(const Value& entry) {
  // A field missing from the entry, or an entry that is not an object, becomes a default Value, so
  // every tab carries all six fields.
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

OpOutcome<Value> pane_request(DeskControl* desk, const qm::proto::ControlCommand& command) {
  // A hub built without a desk client never reaches the application.
  if (!desk) return qm::base::unexpected(op_error(ErrorCode::unavailable, "quellmark is not running"));
  auto reply = desk->request(command);
  if (!reply) return qm::base::unexpected(op_error(ErrorCode::unavailable, reply.error()));
  if (!reply->ok) return qm::base::unexpected(op_error(ErrorCode::unavailable, reply->error.value_or("the shell refused")));
  return std::move(reply->data);
}

OpOutcome<Value> pane_list(DeskControl* desk) {
  auto data = pane_request(desk, qm::proto::control::TabList{});
  if (!data) return data;
  std::vector<qm::proto::TabEntry> tabs;
  // Data that is not an array yields an empty list, not an error.
  if (data->is_array())
    for (const auto& entry : data->as_array()) tabs.push_back(tab_entry(entry));
  return qm::proto::list_to_value(tabs);
}

OpOutcome<qm::proto::PaneReadResult> pane_read(DeskControl* desk, uint64_t tab, uint32_t lines) {
  auto data = pane_request(desk, qm::proto::control::TabRead{tab, lines});
  if (!data) return qm::base::unexpected(data.error());
  const Value* text = data->find("text");
  // A missing or non-string text gives an empty string, and the tab number is echoed back as it
  // was asked.
  return qm::proto::PaneReadResult{tab, text && text->is_string() ? strip_ansi(text->as_string()) : std::string()};
}

OpOutcome<void> ensure_pane_exists(DeskControl* desk, uint64_t pane) {
  auto listing = pane_list(desk);
  if (!listing) return qm::base::unexpected(listing.error());
  if (listing->is_array())
    for (const auto& tab : listing->as_array()) {
      const Value* id = tab.is_object() ? tab.find("id") : nullptr;
      // Only an id of kind u64 matches, so an id of another kind, such as the string "3", is never
      // taken for pane 3.
      if (id && id->kind() == Value::Kind::u64 && id->as_u64() == pane) return {};
    }
  return qm::base::unexpected(op_error(ErrorCode::not_found, fmt::format("no pane {}", pane)));
}

}  // namespace qm::hub
