// Notifications and stops of agents in the terminal application's panes, as alerts for the owner.

#include <fmt/format.h>

#include "qm-base/utf8.hpp"
#include "qm-hub/ops/admin_requests.hpp"
#include "qm-hub/core/hub.hpp"
#include "qm-hub/util/ansi.hpp"
#include "qm-hub/util/text.hpp"
#include "qm-proto/json_writer.hpp"
#include "qm-proto/results.hpp"

namespace qm::hub {

namespace {

using qm::proto::Object;
using qm::proto::Value;

// Session keys are cut to 60 characters before the tab lookup, the limiter keys and the audit
// entries.
constexpr std::size_t kSessionKeyChars = 60;
constexpr std::size_t kTitleChars = 40;
constexpr std::size_t kMessageChars = 200;
// At most 6 events per pane and 20 across all panes in each 60-second window.
constexpr uint32_t kPerPane = 6;
constexpr uint32_t kAllPanes = 20;
constexpr uint64_t kWindow = 60;

// The tab whose "session" is the key, when the terminal application answers with one.
std::optional<Value> find_tab(Hub& hub, const std::string& key) {
  // Without a key or a connection to the terminal application, no tab can match.
  if (key.empty() || !hub.desk()) return std::nullopt;
  auto reply = hub.desk()->request(qm::proto::ControlCommand(qm::proto::control::TabList{}));
  // A failed request, a reply that is not ok or data that is not an array all count as no tab.
  if (!reply || !reply->ok || !reply->data.is_array()) return std::nullopt;
  for (const auto& tab : reply->data.as_array()) {
    const Value* session = tab.find("session");
    // The first tab whose session string equals the key is returned whole.
    if (session && session->is_string() && session->as_string() == key) return tab;
  }
  return std::nullopt;
}

std::string pane_name(const Value& tab) {
  const Value* id = tab.find("id");
  const Value* title = tab.find("title");
  std::string shown_title = title && title->is_string() ? truncate_text(title->as_string(), kTitleChars) : "";
  // The id is written as JSON, so id 3 with title "build" gives Pane 3 (build), and a string id
  // keeps its quotes.
  return fmt::format("Pane {} ({})", qm::proto::to_json(id ? *id : Value()), shown_title);
}

}  // namespace

void pane_event(Hub& hub, const std::string& session, const std::string& kind,
                const std::optional<std::string>& message) {
  const uint64_t now = static_cast<uint64_t>(hub.clock_ms()) / 1000;
  // Because the key is cut first, a session longer than 60 characters only matches a tab whose
  // session is the cut form.
  const std::string key = truncate_text(session, kSessionKeyChars);

  auto tab = find_tab(hub, key);
  if (!tab) {
    hub.audit_coalesced("pane.event.ignored", key, "pane",
                        Value(Object{{"kind", kind}, {"why", "no pane of this shell has that session"}}));
    return;
  }
  // The per-pane count is hit first; the shared count is hit only when it passes, so an event
  // refused for one pane uses none of the shared budget.
  bool over = hub.limiter().hit("pane-event:" + key, kPerPane, kWindow, now).has_value();
  if (!over) over = hub.limiter().hit("pane-event:all", kAllPanes, kWindow, now).has_value();
  if (over) {
    hub.audit_coalesced("pane.event.limited", key, "pane", Value(Object{{"kind", kind}}));
    return;
  }

  std::optional<std::string> cleaned;
  // ANSI sequences go first, then control characters, then the cut to 200, so the limit counts the
  // remaining text.
  if (message) cleaned = truncate_text(strip_control_chars(strip_ansi(*message)), kMessageChars);
  const std::string name = pane_name(*tab);

  std::string text;
  // Only stop and notification make an alert; any other kind returns here without an audit entry,
  // though it was already counted by the limiter.
  if (kind == "stop") {
    text = fmt::format("{} finished and is waiting for your next message.", name);
  } else if (kind == "notification") {
    // A message of only white space is treated like no message.
    if (cleaned && !qm::base::trim_white_space(*cleaned).empty()) {
      text = fmt::format("{} is waiting for you. Its words: \"{}\"", name, *cleaned);
    } else {
      text = fmt::format("{} is waiting for you.", name);
    }
  } else {
    return;
  }
  (void)hub.audit("pane.event", key, "pane", std::nullopt,
                  Value(Object{{"kind", kind}, {"message", cleaned ? Value(*cleaned) : Value()}}));
  hub.emit_event(std::nullopt, "alert", qm::proto::to_json_value(qm::proto::AlertEvent{"pane", key, kind, text}), true);
}

}  // namespace qm::hub
