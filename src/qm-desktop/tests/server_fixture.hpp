/*
 * Test doubles for DesktopServer: FakeParts holds one shared pointer per backend, and desktop()
 * copies those pointers into a Desktop marked as fake, so a test keeps typed handles on the very
 * fakes the server drives and can inspect them after a call. make_server fills in an allow-all
 * gate and a test session when none is given. SlowAccessibility and ScriptedWindows replace single
 * parts to make answers arrive late or fail, for the time-limit tests. args turns JSON text into a
 * call's arguments, and first_text picks the first text item out of a reply.
 */
#pragma once
// A DesktopServer over the fake desktop, with typed handles on the fakes, and backends that hang
// for the tests of the time limits.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qm-desktop/backend/fake.hpp"
#include "qm-desktop/desktop_server.hpp"
#include "qm-proto/json.hpp"
#include "test_support.hpp"

namespace qm::desktop::testing {

// The fake tree, but every query sleeps first (an application that does not answer).
class SlowAccessibility final : public AccessibilityBackend {
 public:
  // Forwards every query to the wrapped backend after sleeping for the delay, so results are the
  // inner tree's, unchanged, only late; name and status answer at once.
  SlowAccessibility(std::shared_ptr<AccessibilityBackend> inner, std::chrono::milliseconds delay)
      : inner_(std::move(inner)), delay_(delay) {}
  std::string name() const override { return inner_->name(); }
  A11yBusStatus status() override { return inner_->status(); }
  [[nodiscard]] qm::base::Result<std::vector<A11yNode>> tree(const TreeQuery& q) override {
    // Comma operator: the void wait() runs first, then the inner call's result is returned.
    return wait(), inner_->tree(q);
  }
  [[nodiscard]] qm::base::Result<std::vector<A11yNode>> find(const FindQuery& q) override {
    return wait(), inner_->find(q);
  }
  [[nodiscard]] qm::base::Result<std::string> action(const std::string& r, const std::string& a) override {
    return wait(), inner_->action(r, a);
  }
  std::optional<ElementInfo> element_at(std::int32_t x, std::int32_t y) override { return wait(), inner_->element_at(x, y); }
  std::optional<ElementInfo> focused_element() override { return wait(), inner_->focused_element(); }
  std::optional<ElementInfo> element_info(const std::string& r) override { return wait(), inner_->element_info(r); }
  [[nodiscard]] qm::base::Result<std::vector<WindowInfo>> windows() override { return wait(), inner_->windows(); }

 private:
  // Sleeps the whole delay on the calling thread; nothing can cut it short.
  void wait() const { std::this_thread::sleep_for(delay_); }
  std::shared_ptr<AccessibilityBackend> inner_;
  std::chrono::milliseconds delay_;
};

// A window list that comes late, or the given windows at once.
class ScriptedWindows final : public WindowsBackend {
 public:
  // The delay defaults to zero, so list answers at once unless a delay is given.
  explicit ScriptedWindows(std::vector<WindowInfo> windows, std::chrono::milliseconds delay = {})
      : windows_(std::move(windows)), delay_(delay) {}
  std::string name() const override { return "scripted"; }
  [[nodiscard]] qm::base::Result<std::vector<WindowInfo>> list() override {
    // Sleeps before taking the lock, so set_failure and set_windows from another thread are not
    // held up by a slow list.
    std::this_thread::sleep_for(delay_);
    std::lock_guard lock(mu_);
    // While a failure text is set it wins over the windows; set_failure(std::nullopt) brings the
    // list back.
    if (fail_) return base::fail(*fail_);
    return windows_;
  }
  [[nodiscard]] qm::base::Result<void> focus(const std::string&) override { return {}; }
  // Takes neither the delay nor the failure into account; it only looks for the focused entry in
  // the current windows under the lock.
  [[nodiscard]] qm::base::Result<std::optional<WindowInfo>> active() override {
    std::lock_guard lock(mu_);
    return find_focused_window(windows_);
  }
  void set_failure(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    fail_ = std::move(text);
  }
  void set_windows(std::vector<WindowInfo> windows) {
    std::lock_guard lock(mu_);
    windows_ = std::move(windows);
  }

 private:
  std::mutex mu_;
  std::vector<WindowInfo> windows_;
  const std::chrono::milliseconds delay_;
  std::optional<std::string> fail_;
};

// The terminal application's window over the middle of the screen.
inline WindowInfo own_window(bool focused = false) {
  // Not focused by default, so it counts as the active window only when a test passes true.
  return WindowInfo{"q1", "Quellmark", "quellmark", "fake", 77, ScreenRect{500, 400, 200, 100}, focused};
}

// The fake desktop, taken apart so that each piece can be swapped or inspected.
struct FakeParts {
  // Every part is a shared pointer: copies of FakeParts and each Desktop made from it share the
  // same fakes.
  std::shared_ptr<FakeCapture> capture = fake_screenshot();
  std::shared_ptr<FakeInput> input = std::make_shared<FakeInput>();
  std::shared_ptr<WindowsBackend> windows = fake_windows();
  std::shared_ptr<AccessibilityBackend> a11y = fake_tree();
  std::shared_ptr<OcrEngine> ocr = std::make_shared<FakeOcr>(std::vector<OcrWord>{}, false);
  std::shared_ptr<FakeSpeech> speech = std::make_shared<FakeSpeech>();
  std::shared_ptr<FakeA11ySetting> setting = std::make_shared<FakeA11ySetting>();

  // Copies the pointers, not the fakes. The description is the text the serve banner prints after
  // the session name.
  Desktop desktop() const {
    Desktop d;
    d.description = "fake desktop (data only)";
    d.capture = capture;
    d.input = input;
    d.windows = windows;
    d.a11y = a11y;
    d.ocr = ocr;
    d.speech = speech;
    d.a11y_setting = setting;
    d.is_fake = true;
    return d;
  }
};

// A null gate becomes an allow-all FixedGate, and an empty session becomes "s-test"; a null log is
// passed on as it is.
inline std::unique_ptr<DesktopServer> make_server(const FakeParts& parts, ServeConfig config = {},
                                                  std::shared_ptr<const Gate> gate = nullptr,
                                                  std::unique_ptr<ActionLog> log = nullptr) {
  if (!gate) gate = std::make_shared<FixedGate>(FixedGate::allow_all());
  if (config.session.empty()) config.session = "s-test";
  return std::make_unique<DesktopServer>(parts.desktop(), std::move(gate), std::move(log), std::move(config));
}

// The arguments of a call, written as JSON.
inline proto::Value args(std::string_view json) {
  auto v = proto::json_value_from_str(json);
  // Throws with the text in the message, so a typo in a test's JSON fails the test instead of
  // calling with an empty value.
  if (!v) throw std::invalid_argument("bad test JSON: " + std::string(json));
  return *v;
}

// Returns the data of the first text item, or "" when the reply holds no text item at all.
inline std::string first_text(const ToolReply& reply) {
  for (const auto& c : reply.content)
    if (c.kind == ToolContent::Kind::text) return c.data;
  return "";
}

}  // namespace qm::desktop::testing
