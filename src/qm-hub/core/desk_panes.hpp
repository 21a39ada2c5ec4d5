#pragma once
// The terminal application's panes as the hub reads them: its tabs, a tab's text, and whether a
// pane exists. Shared by the read operations, the chat commands, conversation targets and the
// pane worker.

#include <cstdint>
#include <optional>
#include <string_view>

#include "qm-hub/core/desk_control.hpp"
#include "qm-hub/core/op_error.hpp"
#include "qm-proto/json_value.hpp"
#include "qm-proto/results.hpp"

namespace qm::hub {

// A pane number as a conversation's target reference or a chat command names it: decimal digits
// with one optional leading "+", at most 2^64 - 1; nothing for any other text.
std::optional<uint64_t> pane_number(std::string_view text);

// One command to the terminal application (none: the hub has no desk client); its data (null
// when absent), or unavailable with the desk client's text, the application's reason, or "the
// shell refused".
[[nodiscard]] OpOutcome<qm::proto::Value> pane_request(DeskControl* desk, const qm::proto::ControlCommand& command);
// The tabs, each as a `TabEntry`, as a JSON array.
[[nodiscard]] OpOutcome<qm::proto::Value> pane_list(DeskControl* desk);
// A tab's last `lines` lines without their terminal escapes.
[[nodiscard]] OpOutcome<qm::proto::PaneReadResult> pane_read(DeskControl* desk, uint64_t tab, uint32_t lines);
// Succeeds when the terminal application lists a tab with this id; the listing's own failure
// comes back unchanged, else not_found "no pane {}".
[[nodiscard]] OpOutcome<void> ensure_pane_exists(DeskControl* desk, uint64_t pane);

}  // namespace qm::hub
