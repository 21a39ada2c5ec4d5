#include "qm-hub/workers/pane_worker.hpp"

#include <vector>

#include <fmt/format.h>

#include "qm-base/code_fence.hpp"
#include "qm-base/expected.hpp"
#include "qm-base/os_error.hpp"
#include "qm-base/utf8.hpp"
#include "qm-hub/core/desk_panes.hpp"

namespace qm::hub {

namespace {

using namespace std::chrono_literals;
using qm::proto::Object;
using qm::proto::Role;
using qm::proto::Trust;
using qm::proto::Value;

constexpr uint32_t kReadLines = 60;
constexpr std::chrono::milliseconds kPoll = 300ms;
constexpr std::chrono::milliseconds kQuiet = 1500ms;
constexpr std::chrono::seconds kLongest = 30s;
constexpr std::size_t kPostedLines = 40;
// What the delivery of a message wraps every text in that the owner did not type.
constexpr std::string_view kForeignOpening = "<untrusted-data";

constexpr const char* kNotTheOwners = "That message was not typed by you, so it was not typed into the pane.";
constexpr const char* kNothingNew = "(the pane printed nothing new)";

std::chrono::steady_clock::time_point now_of(const PaneDesk& desk) {
  return desk.steady ? desk.steady() : std::chrono::steady_clock::now();
}

// The text typed, or why it was not.
qm::base::Result<void> type_into_pane(DeskControl* desk, const std::string& conversation, uint64_t pane,
                                      const std::string& text, const std::stop_token& stop) {
  // A hub without a desk client never reaches the application.
  if (!desk) return qm::base::unexpected(std::string("quellmark is not running"));
  // The session names the conversation, so the application's question about this typing is
  // mirrored into it and decided by its mode.
  // The application may hold its reply while it asks its owner: a stopping hub does not wait for that.
  auto reply = desk->request_unless_stopped(qm::proto::control::TabSend{pane, text, true, "hub:" + conversation}, stop);
  if (!reply) return qm::base::unexpected(reply.error());
  if (!reply->ok) return qm::base::unexpected(reply->error.value_or("refused"));
  return {};
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace

PaneWorker::PaneWorker(std::string conversation, std::shared_ptr<ConversationSink> sink, PaneDesk desk,
                       uint64_t pane, PaneSleep sleep, std::shared_ptr<qm::base::TaskGroup> tasks)
    : conversation_(std::move(conversation)),
      sink_(std::move(sink)),
      desk_(std::move(desk)),
      pane_(pane),
      sleep_(std::move(sleep)),
      tasks_(tasks ? std::move(tasks) : std::make_shared<qm::base::TaskGroup>("pane senders")) {}

qm::base::Result<void> PaneWorker::send(const std::string& text) {
  int err = tasks_->start("hub-pane-send", [text, conversation = conversation_, sink = sink_, desk = desk_,
                                            pane = pane_, sleep = sleep_](std::stop_token stop) {
    pane_send_loop(text, conversation, *sink, desk, pane, sleep, stop);
  });
  if (err != 0) return qm::base::unexpected(qm::base::os_error_text(err));
  return {};
}

std::optional<std::string> read_pane_text(DeskControl* desk, uint64_t pane) {
  auto read = pane_read(desk, pane, kReadLines);
  if (!read) return std::nullopt;
  return std::move(read->text);
}

std::string new_pane_output(std::string_view before, std::string_view after, std::size_t max_lines) {
  const auto old_lines = split_lines(before);
  const auto new_lines = split_lines(after);
  std::size_t k = 0;
  while (k < old_lines.size() && k < new_lines.size() && old_lines[k] == new_lines[k]) ++k;
  std::vector<std::string_view> kept;
  for (std::size_t i = k; i < new_lines.size(); ++i)
    if (!qm::base::trim_white_space(new_lines[i]).empty()) kept.push_back(new_lines[i]);
  const std::size_t first = kept.size() > max_lines ? kept.size() - max_lines : 0;
  std::string out;
  for (std::size_t i = first; i < kept.size(); ++i) {
    if (i > first) out += '\n';
    out += kept[i];
  }
  return out;
}

void pane_send_loop(const std::string& text, const std::string& conversation, ConversationSink& sink,
                    const PaneDesk& desk, uint64_t pane, const PaneSleep& sleep, const std::stop_token& stop) {
  DeskControl* control = desk.desk.get();
  // Only the owner's own words reach a shell: forwarded or fetched text is never typed.
  if (text.size() >= kForeignOpening.size() && text.starts_with(kForeignOpening)) {
    post_hub_notice(sink, conversation, kNotTheOwners);
    sink.turn_ended(conversation);
    return;
  }

  const std::string before = read_pane_text(control, pane).value_or(std::string());
  if (auto typed = type_into_pane(control, conversation, pane, text, stop); !typed) {
    // Given up because the hub is stopping: nothing more is posted.
    if (stop.stop_requested()) return;
    post_hub_notice(sink, conversation, fmt::format("Not typed: {}", typed.error()));
    sink.turn_ended(conversation);
    return;
  }
  sink.audited(conversation, "action", "pane", "worker",
               Value(Object{{"tool", "pane-send"},
                            {"pane", pane},
                            {"chars", static_cast<uint64_t>(qm::base::char_count(text))}}));

  // Read until the pane stays the same for a while, but never for longer than the limit.
  const auto start = now_of(desk);
  auto changed = start;
  std::string last = before;
  while (now_of(desk) - start < kLongest) {
    if (now_of(desk) - changed >= kQuiet) break;
    if (sleep) {
      sleep(kPoll);
    } else if (!qm::base::wait_unless_stopped(kPoll, stop)) {
      return;
    }
    // The hub is stopping: nothing more is posted.
    if (stop.stop_requested()) return;
    if (auto now_text = read_pane_text(control, pane); now_text && *now_text != last) {
      last = std::move(*now_text);
      changed = now_of(desk);
    }
  }

  const std::string fresh = new_pane_output(before, last, kPostedLines);
  const std::string shown = fresh.empty() ? std::string(kNothingNew) : qm::base::fence_code_block(fresh);
  (void)sink.post(conversation, std::nullopt, Role::tool, Trust::tool_output, fmt::format("pane {}", pane), shown);
  sink.turn_ended(conversation);
}

}  // namespace qm::hub
