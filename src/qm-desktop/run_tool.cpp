// One desktop tool call from end to end: a sequence number, the plan, the gate, a second look
// at the target after a person's yes, the action, one record, the reply.

#include <fmt/format.h>

#include <thread>

#include "qm-base/utf8.hpp"
#include "qm-base/worker_query.hpp"
#include "qm-desktop/desktop_server.hpp"

namespace qm::desktop {
namespace {

using namespace std::chrono_literals;
using proto::Value;

// A refusal from the guard after a yes is retried up to ten times, with a 100 ms sleep after each
// refusal, about one second in all.
constexpr int kGuardTries = 10;
constexpr auto kGuardRetry = 100ms;

// A refusal given without asking anyone is put down to the policy; with asking, to the person.
std::string_view verdict_of(const GateReply& reply) {
  if (reply.allow) return reply.asked ? "allowed after a yes" : "allowed";
  return reply.asked ? "refused by the person" : "refused by the policy";
}

}  // namespace

// Works out the risk note for what is under the target now, to compare with the planned note. A
// click with a point and a drag use screenshot coordinates; a click without a point and the button
// presses use the live pointer, and no pointer reading gives no note. Every other action gives
// none, so it never causes a second question.
std::optional<std::string> DesktopServer::note_after_yes(const DesktopAction& action) {
  if (const auto* click = std::get_if<action::Click>(&action); click && click->point) return describe_at(*click->point).note;
  if (std::holds_alternative<action::Click>(action) || std::holds_alternative<action::MouseDown>(action) ||
      std::holds_alternative<action::MouseUp>(action)) {
    auto pointer = backends_.input->pointer_position();
    if (!pointer) return std::nullopt;
    return describe_target(pointer->x, pointer->y).note;
  }
  if (const auto* drag = std::get_if<action::Drag>(&action)) return describe_at(drag->start).note;
  return std::nullopt;
}

GuardOutcome DesktopServer::guard_after_yes(const DesktopAction& action) {
  ShotHandle shot = last_screenshot();
  // The empty Point is never used, since each caller of mapped checks shot first.
  auto mapped = [&](Point64 p) { return shot ? picture_to_screen(*shot, p.x, p.y) : Point{}; };
  auto at_pointer = [&]() -> GuardOutcome {
    auto pointer = backends_.input->pointer_position();
    // When the pointer cannot be read, the action goes on rather than being refused.
    if (!pointer) return GuardOutcome::fine();
    return own_window_guard({*pointer});
  };
  auto at_point_or_pointer = [&](const std::optional<Point64>& point) {
    if (point && shot) return own_window_guard({mapped(*point)});
    return at_pointer();
  };
  return std::visit(
      [&](const auto& a) -> GuardOutcome {
        using A = std::decay_t<decltype(a)>;
        // Click and Scroll use their point when there is one and a screenshot exists; otherwise
        // they use the pointer, where the action will land.
        if constexpr (std::is_same_v<A, action::Click> || std::is_same_v<A, action::Scroll>) {
          return at_point_or_pointer(a.point);
        } else if constexpr (std::is_same_v<A, action::Drag>) {
          // Both ends of a drag are checked; with no screenshot the drag goes ahead.
          if (!shot) return GuardOutcome::fine();
          return own_window_guard({mapped(a.start), mapped(a.end)});
        } else if constexpr (std::is_same_v<A, action::MouseMove>) {
          if (!shot) return GuardOutcome::fine();
          return own_window_guard({mapped(a.point)});
        } else if constexpr (std::is_same_v<A, action::MouseDown> || std::is_same_v<A, action::MouseUp>) {
          return at_pointer();
        } else if constexpr (std::is_same_v<A, action::Type> || std::is_same_v<A, action::Key> ||
                             std::is_same_v<A, action::HoldKey>) {
          // Keyboard actions carry no point, so the guard gets an empty list.
          return own_window_guard({});
        } else if constexpr (std::is_same_v<A, action::A11yAction>) {
          // Only the application recorded when the element was listed is checked, with an empty
          // title.
          if (is_own_window(a.app, "")) return GuardOutcome::refused(own_spot_text(a.app));
          return GuardOutcome::fine();
        } else if constexpr (std::is_same_v<A, action::WindowFocus>) {
          // The window under this id may have become the terminal application's own meanwhile.
          auto listed = base::answer_within<qm::base::Result<std::vector<WindowInfo>>>(
              "qm-own-guard", kGuardLimit, [windows = backends_.windows] { return windows->list(); });
          // A failed or late window list gives caution, not refusal, so the retry loop stops at
          // once and the action goes ahead.
          if (!listed || !*listed) return GuardOutcome::caution();
          auto w = find_window_by_id(**listed, a.id);
          if (w && is_own_window(w->app, w->title)) return GuardOutcome::refused(own_spot_text(w->title));
          return GuardOutcome::fine();
        } else {
          return GuardOutcome::fine();
        }
      },
      action);
}

void DesktopServer::log_action(std::uint32_t seq, const std::string& tool, Value input, std::string_view verdict,
                               std::optional<std::string> reason, std::optional<proto::AgentMode> mode,
                               const ToolReply& reply, std::optional<std::string> thumb, const Plan* plan) {
  if (!log_) return;
  // For type, the recorded input becomes a reduced object. The text is kept only with
  // keep_typed_text and known focus, and a count is always kept. In a password field, a
  // 200-character text records 120 bullets and chars 120.
  if (tool == "type") {
    const Value* text = input.find("text");
    if (text && text->is_string()) {
      // The typed text is kept only when the settings ask for it and the field was surely not
      // a password field; a password is never more than its bullets.
      const bool password = plan && plan->password_field;
      // No plan means a call that failed planning; it counts as unknown focus, so its text is
      // never kept.
      const bool unknown = !plan || plan->focus_unknown;
      const std::string shown = password ? bullets(std::min<std::size_t>(base::char_count(text->as_string()), 120))
                                         : text->as_string();
      proto::Object reduced;
      if (log_->keep_typed_text() && !unknown) reduced.insert_or_assign("text", base::truncate_text(shown, 120));
      reduced.insert_or_assign("chars", static_cast<std::uint64_t>(base::char_count(shown)));
      input = Value(std::move(reduced));
    }
  }
  ActionRecord record;
  record.t = now_ms();
  record.seq = seq;
  record.tool = tool;
  record.input = std::move(input);
  record.verdict = std::string(verdict);
  record.reason = std::move(reason);
  record.mode = mode;
  record.ok = !reply.is_error;
  // Only the first text item of the reply becomes the result, cut to 240.
  for (const auto& item : reply.content)
    if (item.kind == ToolContent::Kind::text) {
      record.result = base::truncate_text(item.data, 240);
      break;
    }
  record.thumb = std::move(thumb);
  log_->append(record);
}

ToolReply DesktopServer::run_tool(const std::string& name, const proto::Value& arguments) {
  // Without a log every call gets sequence 0. With a log, the number is taken before planning, so
  // refused and failed calls get one too.
  const std::uint32_t seq = log_ ? log_->next_seq() : 0;

  auto planned = plan(name, arguments);
  if (!planned) {
    ToolReply reply = ToolReply::error(planned.error());
    log_action(seq, name, arguments, "not run", planned.error(), std::nullopt, reply, std::nullopt, nullptr);
    return reply;
  }
  const Plan& p = *planned;

  // Observe actions skip the gate and run as allowed with "not asked"; asked stays false, so no
  // second look follows.
  GateReply answer{true, std::nullopt, std::nullopt, false};
  std::string_view verdict = "not asked";
  if (p.action_class != proto::ActionClass::observe) {
    answer = gate_->ask(GateQuestion{config_.session, name, p.description, p.note, false, p.action_class});
    verdict = verdict_of(answer);
  }
  if (!answer.allow) {
    const std::string reason = answer.reason.value_or("not allowed");
    ToolReply reply = ToolReply::error(fmt::format(
        "Not done: {}. Planned: {}. Do not retry the same action unchanged; tell the person what you wanted to do, or "
        "take another route.",
        reason, p.description));
    log_action(seq, name, arguments, verdict, reason, answer.mode, reply, std::nullopt, &p);
    return reply;
  }

  if (answer.asked) {
    // What lies under the target may have changed while the person answered.
    if (auto now = note_after_yes(p.action); now && now != p.note) {
      GateReply second = gate_->ask(GateQuestion{config_.session, name,
                                                 p.description + " (what is there changed while this waited)", now,
                                                 false, p.action_class});
      if (!second.allow) {
        const std::string reason = second.reason.value_or("not allowed");
        ToolReply reply = ToolReply::error(fmt::format(
            "Not done: {}. What is under the pointer changed after the first yes. Planned: {}.", reason, p.description));
        log_action(seq, name, arguments, "refused on the second question", reason, second.mode, reply, std::nullopt,
                   &p);
        return reply;
      }
    }
    // The guard runs after every yes, even with no second question. A refusal lasting through all
    // tries stops the call; caution or fine lets it go on.
    GuardOutcome guard;
    for (int attempt = 0; attempt < kGuardTries; ++attempt) {
      guard = guard_after_yes(p.action);
      if (guard.kind != GuardOutcome::Kind::refused) break;
      std::this_thread::sleep_for(kGuardRetry);
    }
    if (guard.kind == GuardOutcome::Kind::refused) {
      ToolReply reply = ToolReply::error(fmt::format("Not done: {}. Planned: {}.", guard.text, p.description));
      log_action(seq, name, arguments, "not run", guard.text, answer.mode, reply, std::nullopt, &p);
      return reply;
    }
  }

  // The same seq goes to perform and to the record. A failed action is logged with the gate's
  // verdict and ok false.
  auto performed = perform(p.action, p.action_class, seq);
  ToolReply reply;
  std::optional<std::string> thumb;
  if (performed) {
    reply.content = std::move(performed->content);
    thumb = std::move(performed->thumb);
  } else {
    reply = ToolReply::error(performed.error());
  }
  log_action(seq, name, arguments, verdict, std::nullopt, answer.mode, reply, std::move(thumb), &p);
  return reply;
}

}  // namespace qm::desktop
