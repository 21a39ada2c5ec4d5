#pragma once
// The fake desktop: every capability answers from data in memory and records what it was asked,
// so the whole tool server runs with no display, no bus and no outside program. Each fake's
// mutable parts share its one lock, which is held only to read or change them. The setters exist for tests; the program never calls them.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "qm-base/lock_order.hpp"
#include "qm-desktop/desktop.hpp"

namespace qm::desktop {

class FakeCapture final : public ScreenCapture {
 public:
  explicit FakeCapture(std::vector<Image> frames) : frames_(std::move(frames)) {}
  std::string name() const override { return "fake"; }
  // Plays the frames once in order, then keeps answering the last one.
  [[nodiscard]] qm::base::Result<Image> capture() override;

  std::uint32_t captures() const;
  void set_frames(std::vector<Image> frames);
  void set_failure(std::optional<std::string> failure);

 private:
  mutable base::OrderedMutex mu_{base::LockRank::desktop_fake, "fake capture"};
  std::vector<Image> frames_ QM_GUARDED_BY(mu_);
  std::optional<std::string> failure_ QM_GUARDED_BY(mu_);
  std::uint32_t captures_ QM_GUARDED_BY(mu_) = 0;
};

class FakeInput final : public InputBackend {
 public:
  std::string name() const override { return "fake"; }
  [[nodiscard]] qm::base::Result<void> move_to(std::int32_t x, std::int32_t y) override;
  [[nodiscard]] qm::base::Result<void> button(MouseButton button, bool down) override;
  [[nodiscard]] qm::base::Result<void> scroll(std::int32_t dx, std::int32_t dy) override;
  [[nodiscard]] qm::base::Result<void> key(std::uint32_t keysym, bool down) override;
  [[nodiscard]] qm::base::Result<void> type_char(char32_t c) override;
  void refresh_keymap() override {}
  [[nodiscard]] qm::base::Result<Point> pointer_position() override;
  std::optional<Size> input_size() override;
  void release_all() override;

  // Appends one event line, or fails with "injected failure" once fail_after lines are recorded.
  [[nodiscard]] qm::base::Result<void> record_event(std::string line);

  std::vector<std::string> events() const;
  void set_fail_after(std::optional<std::size_t> n);
  void set_input_size(std::optional<Size> size);

 private:
  mutable base::OrderedMutex mu_{base::LockRank::desktop_fake, "fake input"};
  std::vector<std::string> events_ QM_GUARDED_BY(mu_);
  std::optional<std::size_t> fail_after_ QM_GUARDED_BY(mu_);
  Point pointer_ QM_GUARDED_BY(mu_);
  std::optional<Size> input_size_ QM_GUARDED_BY(mu_);
};

class FakeWindows final : public WindowsBackend {
 public:
  explicit FakeWindows(std::vector<WindowInfo> windows) : windows_(std::move(windows)) {}
  std::string name() const override { return "fake"; }
  [[nodiscard]] qm::base::Result<std::vector<WindowInfo>> list() override;
  [[nodiscard]] qm::base::Result<void> focus(
      const std::string& id) override;  // logged; the focused flags stay as they are
  [[nodiscard]] qm::base::Result<std::optional<WindowInfo>> active() override;

  std::vector<std::string> focus_requests() const;

 private:
  mutable base::OrderedMutex mu_{base::LockRank::desktop_fake, "fake windows"};
  std::vector<WindowInfo> windows_ QM_GUARDED_BY(mu_);
  std::vector<std::string> focus_requests_ QM_GUARDED_BY(mu_);
};

class FakeAccessibility final : public AccessibilityBackend {
 public:
  explicit FakeAccessibility(std::vector<A11yNode> nodes, std::optional<ElementInfo> focused)
      : nodes_(std::move(nodes)), focused_(std::move(focused)) {}
  std::string name() const override { return "fake"; }
  A11yBusStatus status() override;
  [[nodiscard]] qm::base::Result<std::vector<A11yNode>> tree(const TreeQuery& query) override;
  [[nodiscard]] qm::base::Result<std::vector<A11yNode>> find(const FindQuery& query) override;
  [[nodiscard]] qm::base::Result<std::string> action(const std::string& ref, const std::string& action) override;
  std::optional<ElementInfo> element_at(std::int32_t x, std::int32_t y) override;
  std::optional<ElementInfo> focused_element() override { return focused_; }
  std::optional<ElementInfo> element_info(const std::string& ref) override;
  [[nodiscard]] qm::base::Result<std::vector<WindowInfo>> windows() override;

  std::vector<std::pair<std::string, std::string>> action_log() const;
  void set_point_override(std::optional<ElementInfo> info);
  void set_reachable(bool reachable);

 private:
  const std::vector<A11yNode> nodes_;
  const std::optional<ElementInfo> focused_;
  mutable base::OrderedMutex mu_{base::LockRank::desktop_fake, "fake accessibility"};
  std::vector<std::pair<std::string, std::string>> action_log_ QM_GUARDED_BY(mu_);
  std::optional<ElementInfo> point_override_ QM_GUARDED_BY(mu_);
  bool reachable_ QM_GUARDED_BY(mu_) = true;
};

class FakeOcr final : public OcrEngine {
 public:
  FakeOcr(std::vector<OcrWord> words, bool available) : words_(std::move(words)), available_(available) {}
  std::string name() const override { return "fake"; }
  [[nodiscard]] qm::base::Result<void> check() override;
  [[nodiscard]] qm::base::Result<std::vector<OcrWord>> recognize(const Image& image) override;

 private:
  const std::vector<OcrWord> words_;
  const bool available_;
};

class FakeSpeech final : public SpeechEngine {
 public:
  [[nodiscard]] qm::base::Result<std::string> speak(const std::string& text) override;
  std::vector<std::string> spoken() const;

 private:
  mutable base::OrderedMutex mu_{base::LockRank::desktop_fake, "fake speech"};
  std::vector<std::string> spoken_ QM_GUARDED_BY(mu_);
};

class FakeA11ySetting final : public A11ySetting {
 public:
  // The stored value, or "false" for one never set.
  [[nodiscard]] qm::base::Result<std::string> get(const std::string& schema, const std::string& key) override;
  [[nodiscard]] qm::base::Result<void> set(const std::string& schema, const std::string& key,
                                           const std::string& value) override;
  std::vector<std::tuple<std::string, std::string, std::string>> set_log() const;

 private:
  mutable base::OrderedMutex mu_{base::LockRank::desktop_fake, "fake setting"};
  std::map<std::pair<std::string, std::string>, std::string> values_ QM_GUARDED_BY(mu_);
  std::vector<std::tuple<std::string, std::string, std::string>> set_log_ QM_GUARDED_BY(mu_);
};

// The 1280x800 picture with the "Dark style" button's block, as the only frame.
std::shared_ptr<FakeCapture> fake_screenshot();
// w1 "Settings" (focused, with a rectangle) and w2 "Terminal".
std::shared_ptr<FakeWindows> fake_windows();
A11yNode fake_node(std::string ref, std::string role, std::string name, std::int32_t depth, std::optional<ScreenRect> rect,
                   std::vector<std::string> actions);
// The four-node tree of the Settings window, the toggle button focused.
std::shared_ptr<FakeAccessibility> fake_tree();

// The whole fake desktop, described as "fake desktop (data only)".
Desktop fake_desktop();

}  // namespace qm::desktop
